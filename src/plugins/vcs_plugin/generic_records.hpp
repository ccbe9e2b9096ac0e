// Line-by-line parsers shared by the tool modules whose commands have no parser of their own (Fossil,
// Darcs): a log-style and a status-style reading, and the diff-line classifier, each with the steps a
// tool adds or changes given as parameters. Records are the template's (tool_record.hpp).
#pragma once
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/vcs_plugin/lines.hpp"
#include "plugins/vcs_plugin/tool_record.hpp"

namespace ql::plugins::vcs_plugin::tool_record {

// ---- Line helpers of the tool compactors ----

// Whether the line holds "conflict", "error:", "failed" or "rejected" (ASCII case ignored).
bool holds_error_keyword(std::string_view line);
// The line behind a "!" (once).
std::string flag_error_line(std::string_view line);

// The first trimmed line that begins with `command` (the tool word and a blank) passes as it is; every
// other non-empty trimmed line goes through `step`, which gives its output line or nothing to drop it.
template <class Step>
std::string command_then(std::string_view text, std::string_view command, Step&& step) {
  std::vector<std::string> out;
  bool command_seen = false;
  for (std::string_view l : trimmed_vcs_lines(text)) {
    if (!command_seen && l.starts_with(command)) {
      command_seen = true;
      out.emplace_back(l);
    } else if (auto kept = step(l)) {
      out.push_back(std::move(*kept));
    }
  }
  return join_vcs_lines(out);
}

// Each non-empty trimmed line: lines beginning with `command` (the echoed command) pass, the others go
// through `step`, which gives the output line or nothing to drop it.
template <class Step>
std::string command_lines_then(std::string_view text, std::string_view command, Step&& step) {
  std::vector<std::string> out;
  for (std::string_view l : trimmed_vcs_lines(text)) {
    if (l.starts_with(command)) {
      out.emplace_back(l);
    } else if (auto kept = step(l)) {
      out.push_back(std::move(*kept));
    }
  }
  return join_vcs_lines(out);
}

// The parts written one after another.
std::string concat(std::initializer_list<std::string_view> parts);

// The subcommand of the echoed command on the text's first non-blank line when its tool word is `tool`,
// read through the current route like every other command test.
std::optional<std::string> anchor_subcommand(std::string_view text, std::string_view tool);

// The printed records of a parse, blank lines at the ends taken off; the text itself when there is no
// document or its records print nothing.
std::string printed_or_text(std::string_view text, const std::optional<VcsDocument>& doc, RecordStyle style);

// A compactor that runs one stateless parser through its module's `process_parser` (`Print`).
template <class Parser, auto Print>
std::string run_parser(std::string_view text) {
  static const Parser parser;
  return Print(parser, text);
}

// ---- Parsers ----

// Lower-case command prefixes that mark the echoed command line (dropped).
using ToolWords = std::span<const std::string_view>;
// A tool's own reading of a trimmed line, or nothing to go on with the shared steps.
using LineStep = std::optional<VcsRecord> (*)(std::string_view trimmed);

// Author ("Author: x" kept whole for the record line), date (the value after the first colon),
// indented text, path and plain lines; separators and the echoed command dropped. Kind 1.
std::optional<VcsDocument> parse_generic_log_for_tool(std::string_view text, ToolWords tool_words);

// Status codes ("M  a.c", "?? b"), status words ("modified: a.c"), then `own_line` when given, then path
// and plain lines; the echoed command dropped. Kind 0.
std::optional<VcsDocument> parse_generic_status_for_tool(std::string_view text, ToolWords tool_words,
                                                         LineStep own_line = nullptr);

// How one tool's diff differs: its echoed command (tested on the lower-cased trimmed line), its reading
// of an "Index: <path>" line (nothing: the line goes on), and a reading of other lines tried before the
// path test.
struct DiffSteps {
  bool (*echoed_command)(std::string_view lowered);
  LineStep index_line;
  LineStep own_line = nullptr;
};

// File, index and hunk headers, body lines as written, path and plain lines; blank lines, separators
// outside a hunk and the echoed command dropped. Kind 2.
std::optional<VcsDocument> parse_diff_for_tool(std::string_view text, const DiffSteps& steps);

// The body of the current hunk, by the line counts of its header: inside it every line is a body line
// and stays as written, even one that looks like a separator or a file header ("----" removes "---").
class HunkBody {
 public:
  // Starts a hunk at its "@@ -a,b +c,d @@" header; a header without readable counts starts none.
  void start(std::string_view header);
  // Whether `raw` is a body line of the current hunk (and counts it).
  bool take(std::string_view raw);

 private:
  uint64_t old_left_ = 0, new_left_ = 0;
};

}  // namespace ql::plugins::vcs_plugin::tool_record
