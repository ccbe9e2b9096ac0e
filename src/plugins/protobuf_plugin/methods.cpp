#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/summary_note.hpp"
#include "core/utils/tool_signs.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/span.hpp"
#include "plugins/protobuf_plugin/types.hpp"

namespace ql::plugins::protobuf_plugin {

namespace utils = core::utils;

namespace {

// file.proto:line[:column]: [warning|error:] message. protoc writes most errors without a kind word
// ("a.proto:12:3: \"Money\" is not defined."); those are errors too.
const utils::Regex& diag_re() {
  static const utils::Regex re(R"re(^([^:\s]+\.proto):(\d+):(?:(\d+):)?\s*(?:(warning|error):\s*)?(.+)$)re");
  return re;
}

const itc::AsciiWords& detection_words() {
  static const itc::AsciiWords kWords = {"protoc", ".proto:", "warning: field", "type \""};
  return kWords;
}

// Claims on protoc's own lines: its command or version line, or a "file.proto:" diagnostic opening a line;
// the summary keeps diagnostics and error lines and loses the rest.
const utils::ToolSigns& detection_signs() {
  static const utils::ToolSigns kSigns = {R"((?:\$ )?protoc\b)", R"(libprotoc \d)", R"([^:\s]+\.proto:(?:\d+:|\s))"};
  return kSigns;
}

// What each sign holds within its line: the tool's name or a diagnostic's ".proto:".
const itc::AsciiWords& sign_words() {
  static const itc::AsciiWords kWords = {"protoc", ".proto:"};
  return kWords;
}

// Each run opens with its echoed command; several runs in one text are summarised one by one.
const utils::ToolSigns& run_heads() {
  static const utils::ToolSigns kHeads = {itc::echoed_command(R"(protoc(?:[ \t]|$))")};
  return kHeads;
}

// A message opening with a kind word in another case ("Warning: ...", "ERROR: ...") is not a protoc
// diagnostic of ours: it is left to the error-line rule.
bool opens_with_other_kind(std::string_view message) {
  std::string low;
  itc::ascii_lower_into(message.substr(0, 8), low);
  return low.starts_with("warning:") || low.starts_with("error:");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

size_t skip_spaces(std::string_view t, size_t i) {
  while (i < t.size() && itc::is_ascii_space(t[i])) ++i;
  return i;
}
size_t skip_digits(std::string_view t, size_t i) {
  while (i < t.size() && is_digit(t[i])) ++i;
  return i;
}

// The diagnostic pattern read directly on an ASCII line (the same groups, the same choices).
std::optional<Diagnostic> parse_ascii_diagnostic(std::string_view t) {
  const size_t colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view file = t.substr(0, colon);
  constexpr std::string_view kExt = ".proto";
  if (file.size() <= kExt.size() || !file.ends_with(kExt) ||
      std::any_of(file.begin(), file.end(), itc::is_ascii_space)) {
    return std::nullopt;
  }
  const size_t line_end = skip_digits(t, colon + 1);
  if (line_end == colon + 1 || line_end == t.size() || t[line_end] != ':') return std::nullopt;
  Diagnostic d{file, t.substr(colon + 1, line_end - colon - 1), std::nullopt, {}};
  // The message after `from`: a kind word and its colon first when a message still follows them.
  // Where ".+" starts after white space from `from`: past all of it, unless that leaves nothing, when the
  // last white-space character is the message.
  auto after_spaces = [&](size_t from) {
    const size_t start = skip_spaces(t, from);
    return start == t.size() && start > from ? start - 1 : start;
  };
  auto message_from = [&](size_t from) -> bool {
    const size_t start = after_spaces(from);
    for (std::string_view kind : {std::string_view("warning"), std::string_view("error")}) {
      if (!t.substr(start).starts_with(kind) || t.substr(start + kind.size()).substr(0, 1) != ":") continue;
      const size_t rest = after_spaces(start + kind.size() + 1);
      if (rest < t.size()) {
        d.kind = kind;
        d.message = t.substr(rest);
        return true;
      }
    }
    if (start >= t.size()) return false;
    d.kind.reset();
    d.message = t.substr(start);
    return true;
  };
  const size_t column_end = skip_digits(t, line_end + 1);
  if (column_end > line_end + 1 && column_end < t.size() && t[column_end] == ':' && message_from(column_end + 1)) {
    return d;
  }
  if (message_from(line_end + 1)) return d;
  return std::nullopt;
}

}  // namespace

std::optional<Diagnostic> parse_diagnostic(std::string_view line) {
  if (utils::is_ascii(line)) {
    return parse_ascii_diagnostic(line);
  }
  auto caps = diag_re().captures(line);
  if (!caps) return std::nullopt;
  return Diagnostic{(*caps)[1], (*caps)[2], caps->get(4), (*caps)[5]};
}

namespace {

// The one line that still says what a run without diagnostics did; nothing when none applies.
std::optional<std::string> fallback_line(std::string_view text) {
  uint64_t generated = 0;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    if (line.content.starts_with("Generated ")) ++generated;
    return true;
  });
  if (generated > 0) return "GENERATED: " + std::to_string(generated) + " files";
  std::optional<std::string> found;
  if (text.find("Writing descriptor set") != std::string_view::npos) {
    found = "DESCRIPTOR: files=?";
    utils::for_each_line(text, [&](const utils::TextLine& line) {
      constexpr std::string_view kIncluded = "Included files: ";
      if (!line.content.starts_with(kIncluded)) return true;
      found = "DESCRIPTOR: files=" + std::string(line.content.substr(kIncluded.size()));
      return false;
    });
    return found;
  }
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    if (!line.content.starts_with("libprotoc ")) return true;
    found = std::string(line.content);
    return false;
  });
  return found;
}

// Whether `fallback_line` stands for the line: it counts generated files and names the descriptor set's
// files and protoc's version.
bool read_by_fallback_line(std::string_view t) {
  return t.starts_with("Generated ") || t.starts_with("Included files: ") || t.starts_with("libprotoc ") ||
         t.find("Writing descriptor set") != std::string_view::npos;
}

}  // namespace

std::string compact_protobuf(std::string_view text, itc::DictionaryEngine& dict) {
  itc::TimingSpan span("compact_protobuf");
  std::vector<std::string> lines;
  itc::push_anchor(lines, text);
  uint64_t errors = 0, warnings = 0;
  // Lines neither kept nor counted in the PROTOC head (the anchor and blank lines aside): the summary says
  // how many it left out.
  uint64_t unseen = 0;
  bool anchor_read = false;
  std::vector<std::string> diags;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim(line.content);
    const bool anchor = !anchor_read && !t.empty();
    anchor_read = anchor_read || anchor;
    if (t.find(".proto:") != std::string_view::npos) {
      auto diag = parse_diagnostic(t);
      if (diag && (diag->kind || !opens_with_other_kind(diag->message))) {
        const bool warning = diag->kind == "warning";
        if (warning) {
          ++warnings;
          if (diags.size() >= kWarningListLimit) return true;
        } else {
          ++errors;
        }
        std::string line_out = warning ? "warning " : "error ";
        line_out += dict.add_path_layered(diag->file);
        line_out += ':';
        line_out += diag->line;
        line_out += ": ";
        line_out += itc::compact_spaces(diag->message);
        diags.push_back(std::move(line_out));
        return true;
      }
    }
    if (itc::is_error_line(t)) {
      diags.emplace_back(t);
    } else if (!anchor && !t.empty() && !read_by_fallback_line(t)) {
      ++unseen;
    }
    return true;
  });
  if (errors + warnings > 0) {
    lines.push_back("PROTOC: " + std::to_string(errors) + " errors, " + std::to_string(warnings) + " warnings");
  }
  for (std::string& d : diags) lines.push_back(std::move(d));
  if (lines.size() < 2) {
    if (auto extra = fallback_line(text)) lines.push_back(std::move(*extra));
  }
  if (lines.size() >= 2 && unseen > 0) lines.push_back(utils::more_not_shown(unseen, "lines"));
  return itc::fallback_if_anchor_only(std::move(lines), text);
}

ProtobufPlugin::ProtobufPlugin()
    : ToolSummaryPlugin({.name = kName, .priority = kPriority, .sign_words = &sign_words()}, detection_words(),
                        detection_signs(), run_heads()) {}

}  // namespace ql::plugins::protobuf_plugin
