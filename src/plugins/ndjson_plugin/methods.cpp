/*
 * Recognises newline-delimited JSON and shortens it along one of two paths. With go_test_mode on,
 * a text that holds a test event goes through parse_go_test_events, aggregate_go_test_events and
 * render_go_test_summary: lines become events, events become per-package records, and the records
 * become a report. Other text goes to compress_generic_ndjson, which copies selected lines and
 * counts the gaps. Either result gets the input's ending back before it meets the length guard.
 * The aggregation accepts a test's output before or after the result that creates its entry.
 */
#include <cstdio>
#include <utility>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/summary_note.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/ndjson_plugin/types.hpp"
#include "plugins/structured_common/types.hpp"

namespace ql::plugins::ndjson_plugin {

namespace utils = core::utils;
namespace sc = structured_common;
using json = nlohmann::json;

namespace {

// The pattern allows no blank after the colon, so `"Action": "run"` does not match and a log
// written that way takes the generic path.
const utils::Regex& go_test_re() {
  static const utils::Regex re(R"re("Action":"(run|pass|fail|skip|output)")re");
  return re;
}

// Lists the characters itself instead of calling std::isspace, so the answer depends on no locale
// and negative char values need no cast.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The result is a view into the same characters, so it must not outlive the text behind `s`. A
// text of white space alone gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A string member, absent or null; false for any other type.
bool read_text(const json& object, const char* key, std::optional<std::string>& out) {
  // Absent and null both succeed and leave `out` untouched, so a caller that requires the member
  // has to test `out` as well, as read_go_test_event does for "Action".
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// "\n    <text>" for the first `kMaxFailureOutputLines` texts, each trimmed, then the count of the rest.
void append_output_lines(std::string& out, const std::vector<std::string>& output) {
  // The limit counts texts, not line feeds inside them. With 13 texts, ten are written and the
  // note reads "... 3 more lines truncated ...".
  const size_t shown = std::min(output.size(), kMaxFailureOutputLines);
  for (size_t i = 0; i < shown; ++i) out.append("\n    ").append(trim(output[i]));
  if (output.size() > shown) out += "\n    ... " + std::to_string(output.size() - shown) + " more lines truncated ...";
}

std::string seconds(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

}  // namespace

// Keeps passed + failed + skipped equal to tests.size(). A new test raises one counter; a repeated
// result with another status moves the test from its old counter to the new one. A test that
// passes and later fails leaves passed at 0, failed at 1 and a single entry.
void PackageInfo::update_test(const std::string& test, TestStatus status, std::optional<double> elapsed) {
  auto count = [this](TestStatus s) -> size_t& {
    return s == TestStatus::Passed ? passed : s == TestStatus::Failed ? failed : skipped;
  };
  auto it = tests.find(test);
  if (it == tests.end()) {
    std::vector<std::string> output;
    // Output that arrived before the result moves into the new entry. The held list is then
    // erased, and add_test_output finds the entry from now on.
    if (auto early = early_output.find(test); early != early_output.end()) {
      output = std::move(early->second);
      early_output.erase(early);
    }
    tests.emplace(test, TestInfo{test, elapsed, std::move(output), status});
    ++count(status);
    return;
  }
  TestInfo& info = it->second;
  if (info.status != status) {
    size_t& old = count(info.status);
    if (old > 0) --old;
    ++count(status);
    info.status = status;
  }
  // The latest result wins here too, even when it carries no time and so clears an earlier one.
  info.elapsed = elapsed;
}

// A test's lines wait in early_output until update_test creates its entry; after that they go
// straight to the entry, which keeps them in arrival order.
void PackageInfo::add_test_output(const std::string& test, std::string output) {
  auto it = tests.find(test);
  if (it != tests.end()) {
    it->second.output.push_back(std::move(output));
  } else {
    early_output[test].push_back(std::move(output));
  }
}

// One listed member of the wrong type rejects the whole event, not just that member. Apart from
// "Action", members that are absent or null are accepted and stay empty.
std::optional<GoTestEvent> read_go_test_event(std::string_view object) {
  std::optional<json> doc = sc::read_json_document(object);
  if (!doc || !doc->is_object()) return std::nullopt;
  GoTestEvent event;
  std::optional<std::string> action, time;
  if (!read_text(*doc, "Action", action) || !action) return std::nullopt;
  event.action = std::move(*action);
  // "Time" is read for its type check alone; the value is dropped, since GoTestEvent has no field
  // for it.
  if (!read_text(*doc, "Time", time) || !read_text(*doc, "Package", event.package) ||
      !read_text(*doc, "Test", event.test) || !read_text(*doc, "Output", event.output)) {
    return std::nullopt;
  }
  auto it = doc->find("Elapsed");
  if (it != doc->end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    event.elapsed = it->get<double>();
  }
  return event;
}

// Looks only at the first and last character of each trimmed line and parses no JSON. Four object
// lines out of five give 0.8 and a claim; three out of four give 0.75 and no claim, though the
// ratio is still returned as the score.
pd::Detection NdjsonPlugin::is_ndjson(std::string_view text) {
  if (text.find('{') == std::string_view::npos) return {false, 0.0f};  // no object line: the ratio is 0
  size_t kept = 0;
  size_t objects = 0;
  utils::for_each_line(trim(text), [&](const utils::TextLine& line) {
    const std::string_view t = trim(line.content);
    if (t.empty()) return true;
    ++kept;
    if (t.front() == '{' && t.back() == '}') ++objects;
    return true;
  });
  // This comes before the division: it rules out a zero divisor, and a single object line, whose
  // ratio would be a perfect 1.
  if (kept < 2) return {false, 0.0f};
  const float ratio = static_cast<float>(objects) / static_cast<float>(kept);
  if (ratio < 0.8f) return {false, ratio};
  return {true, is_go_test_json(trim(text)) ? 0.95f : 0.85f};
}

// Every match holds `Action":"`: a text without it (most JSON logs) is not read by the pattern, whose own
// pass stops at each of a JSON text's many quotes.
bool NdjsonPlugin::is_go_test_json(std::string_view text) {
  return text.find(R"(Action":")") != std::string_view::npos && go_test_re().is_match(text);
}

pd::Detection NdjsonPlugin::detect(const pd::Slice& slice) const { return is_ndjson(slice.view()); }

// A line without an object, or whose object is not a test event, is skipped without ending the
// parse, so other tool output may be mixed into the stream.
std::vector<GoTestEvent> NdjsonPlugin::parse_go_test_events(std::string_view text) {
  std::vector<GoTestEvent> events;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view piece = trim(line.content);
    if (piece.empty()) return true;
    auto span = utils::json::extract_json_object(piece);
    if (!span) return true;
    if (auto event = read_go_test_event(span->object)) events.push_back(std::move(*event));
    return true;
  });
  return events;
}

// Events without a package share the entry "unknown". A result without a test name belongs to the
// package itself: a failure sets run_failed, and the counters stay counts of tests.
std::map<std::string, PackageInfo> NdjsonPlugin::aggregate_go_test_events(const std::vector<GoTestEvent>& events) const {
  std::map<std::string, PackageInfo> packages;
  for (const GoTestEvent& event : events) {
    const std::string name = event.package.value_or("unknown");
    auto [it, fresh] = packages.try_emplace(name);
    if (fresh) it->second.name = name;
    PackageInfo& package = it->second;
    const std::string& action = event.action;
    if (action == "fail" && !event.test) package.run_failed = true;
    if (action == "output" && !event.test && event.output && options_.keep_failure_output) {
      // Only a bare "FAIL" or "PASS" is dropped here. "FAIL\t<pkg>..." is kept, because whether it
      // adds anything depends on the final failure count, which render_go_test_summary knows.
      const std::string_view said = trim(*event.output);
      if (!said.empty() && said != "FAIL" && said != "PASS" && !said.starts_with("ok ") && !said.starts_with("=== ")) {
        package.package_output.push_back(*event.output);
      }
    }
    if ((action == "pass" || action == "fail" || action == "skip") && event.test) {
      const TestStatus status =
          action == "pass" ? TestStatus::Passed : action == "fail" ? TestStatus::Failed : TestStatus::Skipped;
      package.update_test(*event.test, status, event.elapsed);
    } else if (action == "output" && event.test && event.output && options_.keep_failure_output) {
      // go test's own "=== RUN"/"=== CONT" lines and the test's own result line say nothing the report
      // does not.
      const std::string_view said = trim(*event.output);
      // "--- FAIL: ", "--- PASS: " and "--- SKIP: " are ten characters each, so the test name
      // starts at offset 10. The size test comes first because substr throws when the offset lies
      // past the end. The " (" after the name keeps TestA from matching "--- FAIL: TestAB
      // (0.00s)".
      const bool own_result = said.starts_with("--- ") && said.size() > 10 &&
                              said.substr(10).starts_with(*event.test + " (");
      if (!said.starts_with("=== ") && !own_result) package.add_test_output(*event.test, *event.output);
    }
  }
  return packages;
}

// Both maps iterate in name order, so packages and tests are listed sorted by name, not in the
// order they finished. Skipped tests show up in the counts alone.
std::string NdjsonPlugin::render_go_test_summary(const std::map<std::string, PackageInfo>& packages,
                                                 const core::dictionary_engine::DictionaryEngine& dict) const {
  std::string out = "go test -json";
  size_t tests = 0, passed = 0, failed = 0, skipped = 0;
  for (const auto& [name, package] : packages) {
    out += "\nPKG: " + dict.add_path_layered(name) + " | " + std::to_string(package.tests.size()) + " tests, " +
           std::to_string(package.passed) + " passed, " + std::to_string(package.failed) + " failed, " +
           std::to_string(package.skipped) + " skipped";
    if (package.run_failed) {
      // "FAIL\t<pkg>\t0.01s" repeats what the failed tests say; "FAIL\t<pkg> [build failed]" is the reason.
      std::vector<std::string> said;
      for (const std::string& text : package.package_output) {
        if (package.failed == 0 || !trim(text).starts_with("FAIL\t")) said.push_back(text);
      }
      append_output_lines(out, said);
    }
    tests += package.tests.size();
    passed += package.passed;
    failed += package.failed;
    skipped += package.skipped;
    for (const auto& [test, info] : package.tests) {
      if (info.status == TestStatus::Failed) {
        out += "\n  \xE2\x9C\x97 " + test;
        if (info.elapsed) out += " (" + seconds(*info.elapsed) + "s)";
        if (options_.keep_failure_output) append_output_lines(out, info.output);
      } else if (info.status == TestStatus::Passed && info.elapsed && *info.elapsed > 1.0) {
        out += "\n  \xE2\x9C\x93 " + test + " (" + seconds(*info.elapsed) + "s)";
      }
    }
  }
  out += "\nSUMMARY: " + std::to_string(packages.size()) + " packages, " + std::to_string(tests) + " tests, " +
         std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " + std::to_string(skipped) +
         " skipped";
  return out;
}

std::optional<std::string> NdjsonPlugin::compress_generic_ndjson(std::string_view text) {
  const std::vector<std::string_view> lines = utils::line_contents(text);
  if (lines.size() <= 2 * kKeepHeadTail) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < kKeepHeadTail; ++i) {
    out.append(lines[i]);
    out.push_back('\n');
  }
  // Between head and tail, every line reporting a problem ("level":"error", a timeout, an exception) stays
  // in its place; each run of lines left out between them is counted.
  size_t dropped = 0;
  for (size_t i = kKeepHeadTail; i < lines.size() - kKeepHeadTail; ++i) {
    if (!utils::is_problem_line(lines[i])) {
      ++dropped;
      continue;
    }
    if (dropped > 0) out += "... " + std::to_string(dropped) + " lines truncated ...\n";
    dropped = 0;
    out.append(lines[i]);
    out.push_back('\n');
  }
  // Each tail line brings its own leading line feed. The closing note is therefore written without
  // one, and when the middle ended with a kept line, that line's feed is taken off again;
  // otherwise a blank line would appear before the tail.
  if (dropped > 0) {
    out += "... " + std::to_string(dropped) + " lines truncated ...";
  } else {
    out.pop_back();
  }
  for (size_t i = lines.size() - kKeepHeadTail; i < lines.size(); ++i) {
    out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::string NdjsonPlugin::compress_text(std::string_view text,
                                        const core::dictionary_engine::DictionaryEngine& dict) const {
  std::optional<std::string> candidate;
  // One match anywhere in the text selects the report, and the generic cut is then not tried.
  if (options_.go_test_mode && is_go_test_json(text)) {
    candidate = render_go_test_summary(aggregate_go_test_events(parse_go_test_events(text)), dict);
  } else {
    candidate = compress_generic_ndjson(text);
  }
  if (!candidate) return std::string(text);
  // The ending is added before the guard so that the guard compares complete texts.
  candidate->append(sc::text_ending(text));
  return utils::roi::prefer_non_expanding(text, std::move(*candidate));
}

pd::CompressOutcome NdjsonPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                                           core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_text(slice.view(), dict)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string NdjsonPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

}  // namespace ql::plugins::ndjson_plugin
