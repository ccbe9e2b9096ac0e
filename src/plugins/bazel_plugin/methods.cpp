#include <optional>
#include <string>
#include <vector>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/summary_note.hpp"
#include "core/utils/tool_signs.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/bazel_plugin/types.hpp"
#include "plugins/infra_tools_common/span.hpp"
#include "core/utils/text_utils.hpp"

namespace ql::plugins::bazel_plugin {

namespace utils = core::utils;

namespace {

// Words that mark a build or test run (also what detection looks for).
const itc::AsciiWords& detection_words() {
  static const itc::AsciiWords kWords = {"bazel build", "bazel test", "info: analyzed", "build completed"};
  return kWords;
}

// Claims on Bazel's own lines, each opening a line: its command, "INFO: Analyzed"/"INFO: Build completed"
// and result rows of test targets; the summary keeps targets' results and errors and loses progress.
const utils::ToolSigns& detection_signs() {
  static const utils::ToolSigns kSigns = {
      R"((?:\$ )?bazel(?:isk)? (?:build|test|run|coverage|query|version)\b)",
      R"(INFO: (?:Analyzed \d+ targets?|Analyzed target|Build completed|Found \d+ (?:test )?targets?))",
      R"(//\S*:\S+\s+(?:\(cached\) )?(?:PASSED|FAILED|NO STATUS|TIMEOUT|FLAKY)\b)", R"((?:FAIL|ERROR): //)",
      R"(ERROR: Build did NOT complete)"};
  return kSigns;
}

// What each sign holds within its line: the command's name, "INFO: ", a target's "//" or the failed build's words.
const itc::AsciiWords& sign_words() {
  static const itc::AsciiWords kWords = {"bazel", "info: ", "//", "build did not complete"};
  return kWords;
}

// The rest of the first trimmed line that begins with `prefix`.
std::optional<std::string_view> first_after(std::string_view text, std::string_view prefix) {
  std::optional<std::string_view> found;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim(line.content);
    if (!t.starts_with(prefix)) return true;
    found = t.substr(prefix.size());
    return false;
  });
  return found;
}

using core::utils::starts_with_any;

bool starts_with_white_space(std::string_view raw) {
  if (raw.empty()) return false;
  size_t pos = 0;
  return utils::is_white_space(utils::decode_utf8(raw, pos));
}

// The version record; nothing when the text holds no "Build label: " line.
std::optional<std::string> version_record(std::string_view text) {
  const auto label = first_after(text, "Build label: ");
  if (!label) return std::nullopt;
  std::string record = "VER " + std::string(*label);
  if (const auto target = first_after(text, "Build target: ")) {
    record += " target=";
    record.append(*target);
  }
  return record;
}

// The query record; nothing when no target line is present.
std::optional<std::string> targets_record(std::string_view text) {
  std::vector<std::string_view> targets;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim(line.content);
    if (t.size() >= 2 && t.starts_with("//")) targets.push_back(t);
    return true;
  });
  if (targets.empty()) return std::nullopt;
  std::string record = "TARGETS[" + std::to_string(targets.size()) + "]: ";
  for (size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) record += ", ";
    record.append(targets[i]);
  }
  return record;
}

// The build/test line pass. `skip_version_lines`: the version is already in a record of its own.
// Whether a line reports a problem: rollbacks and panics too, and whole words such as "FAIL:", "Failure"
// and "fails" (a test verdict, a gtest assertion, Bazel's closing test count).
// Whether a test target's line holds a verdict word standing alone: after a blank, before a blank, a comma or
// the line's end ("PASSED in 0.4s", "FLAKY, failed in 1 out of 2", "NO STATUS").
bool any_verdict(std::string_view t) {
  for (const std::string_view word : {" PASSED", " FAILED", " TIMEOUT", " FLAKY", " NO STATUS"}) {
    for (size_t at = t.find(word); at != std::string_view::npos; at = t.find(word, at + 1)) {
      const size_t end = at + word.size();
      if (end == t.size() || t[end] == ' ' || t[end] == ',') return true;
    }
  }
  return false;
}

bool is_problem(std::string_view t) { return itc::is_error_line(t) || utils::is_problem_line(t); }

void line_pass(std::string_view text, std::vector<std::string>& out, bool skip_version_lines) {
  bool general = true;
  bool in_assertion = false;  // the lines of a gtest "<file>:<line>: Failure" up to the next "[" marker
  std::string l;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view r = line.content;
    const std::string_view t = utils::trim(r);
    if (t.empty()) {
      general = true;
      in_assertion = false;
      return true;
    }
    if (in_assertion && !t.starts_with("[")) {
      out.push_back(itc::compact_spaces(t));
      return true;
    }
    in_assertion = t.ends_with(": Failure");
    if (t.size() >= 7 && t.starts_with("Target ") &&
        (t.find(" up-to-date") != std::string_view::npos || t.ends_with(" built"))) {
      out.push_back(itc::compact_spaces(t));
      general = false;
      return true;
    }
    itc::ascii_lower_into(t, l);
    if (!general && !l.starts_with("info:")) {
      // Inside a target block: its indented output files stay; an error line ends the block and stays.
      if (starts_with_white_space(r)) {
        out.push_back(itc::compact_spaces(t));
        return true;
      }
      if (!is_problem(t)) return true;
    }
    bool keep = starts_with_any(l, {"info: analyzed", "info: found", "info: elapsed time", "info: build completed",
                                    "info: build did not complete"});
    if (!keep) {
      keep = l.find("processes:") != std::string::npos || l.find("undefined:") != std::string::npos;
      if (!keep && !skip_version_lines) keep = starts_with_any(l, {"build label:", "build target:"});
    }
    if (!keep && t.starts_with("//")) {
      // Every verdict of a test target stays: a timed-out, flaky or unfinished test is as telling as a failed one.
      keep = any_verdict(t);
    }
    if (!keep) keep = is_problem(t);
    if (keep) out.push_back(itc::compact_spaces(t));
    general = true;
    return true;
  });
}

}  // namespace

std::string compact_bazel(std::string_view text) {
  itc::TimingSpan span("compact_bazel");
  std::vector<std::string> out;
  itc::push_anchor(out, text);
  std::string low;
  itc::ascii_lower_into(text, low);
  const bool has_run = detection_words().found_in(text);

  // A version or query record comes first; a build or test run in the same text is summarised after it.
  bool version_written = false;
  if (low.find("bazel version") != std::string::npos) {
    if (auto record = version_record(text)) {
      out.push_back(std::move(*record));
      version_written = true;
    }
  }
  if (!version_written && low.find("bazel query") != std::string::npos) {
    if (auto record = targets_record(text)) {
      out.push_back(std::move(*record));
      if (!has_run) return itc::fallback_if_anchor_only(std::move(out), text);
    }
  }
  if (version_written && !has_run) return itc::fallback_if_anchor_only(std::move(out), text);

  line_pass(text, out, version_written);

  if (out.size() <= 1) {
    if (low.find("bazel query") != std::string::npos) {
      out.push_back("TARGETS: 0");
    } else if (low.find("bazel sync") != std::string::npos) {
      out.push_back("SYNC: repositories up-to-date");
    } else if (low.find("bazel clean") != std::string::npos) {
      out.push_back("CLEAN: output base removed");
    } else {
      utils::for_each_line(text, [&](const utils::TextLine& line) {
        if (line.content.size() < 12 || !line.content.starts_with("Build label:")) return true;
        out.emplace_back(line.content);
        return false;
      });
    }
  }
  return itc::fallback_if_anchor_only(std::move(out), text);
}

BazelPlugin::BazelPlugin()
    : ToolSummaryPlugin({.name = kName, .priority = kPriority, .sign_words = &sign_words()}, detection_words(),
                        detection_signs()) {}

}  // namespace ql::plugins::bazel_plugin
