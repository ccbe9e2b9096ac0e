// Optional pre-pass that regroups interleaved build output: lines of parallel compilers, targets,
// tasks or processes are buffered per key and handed on group after group, each group in arrival
// order. A reorder only changes the order of lines: every line taken in comes out exactly once, with
// its text and line end untouched.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/stream_reader/types.hpp"
#include "core/utils/regex.hpp"

namespace ql::core::log_reorderer {

using stream_reader::LineEnd;

struct LogReorderSettings {
  uint64_t max_buffered_lines = 100000;  // the most lines held before an eviction
  bool enabled = false;                  // off: every line passes straight through
  bool keep_current_group = true;        // a line without a key joins the current group, else "default"
  bool sort_by_key = true;               // groups emitted together are ordered by key
};

// One line as the stream reader yields it: the text without its terminator and what ended it.
struct ReorderLine {
  std::string text;
  LineEnd line_end = LineEnd::None;

  bool operator==(const ReorderLine&) const = default;
};

// One recognition rule: the first capture of `key_group` in a match completes the key "<name>:<text>".
struct ReorderRule {
  std::string name;
  const utils::Regex* pattern = nullptr;  // process-wide compiled pattern, or one owned by the caller
  size_t key_group = 0;
};

// The five built-in rules, compiled once per process on first use.
const std::vector<ReorderRule>& default_rules();

// Key of a line that names a build target through a compiler, linker, archiver or packager command
// ("build_target:<output>|<input>", "build_target:<output>" or "build_target:<input>"); nothing when
// the line is no tool command or names neither.
std::optional<std::string> build_target_key(std::string_view line);
// Key given by the first rule that matches with its key group taking part ("<rule>:<captured>").
std::optional<std::string> rule_key(std::string_view line, const std::vector<ReorderRule>& rules);
// A continuation line ('|' or '^' after leading white space, or four leading spaces) joins the
// current group whatever its content.
bool is_continuation_line(std::string_view line);

class LogReorderer {
 public:
  explicit LogReorderer(LogReorderSettings settings);

  // Takes one line and returns the lines to hand on now, often none. Disabled: the line itself.
  // Past `max_buffered_lines` the oldest half of the groups leaves, sorted by key when `sort_by_key`;
  // then older groups until the buffer fits; and when the current group alone is too large, its lines
  // follow last. After each call at most max(`max_buffered_lines`, 1) lines are held.
  std::vector<ReorderLine> process_line(ReorderLine line);
  // Same for a bare line without line end.
  std::vector<ReorderLine> process_line(std::string line);
  // Every line still held, groups ordered by key when `sort_by_key` (else first-seen order); when the
  // last line taken has no line end (a text's final line), its group comes last. Then the reorderer
  // is as after construction.
  std::vector<ReorderLine> flush();

  // Replaces the built-in rules (an empty list means the built-in ones).
  void set_rules(std::vector<ReorderRule> rules) { rules_ = std::move(rules); }

  const LogReorderSettings& settings() const { return settings_; }
  const std::string& current_key() const { return current_key_; }
  const std::deque<std::string>& group_order() const { return group_order_; }
  uint64_t buffered_lines() const { return buffered_lines_; }

 private:
  std::optional<std::string> key_for(std::string_view text) const;
  void take_group(const std::string& key, std::vector<std::pair<std::string, std::vector<ReorderLine>>>& out);
  std::vector<ReorderLine> evict();

  std::vector<ReorderRule> rules_;
  std::deque<std::string> group_order_;  // oldest first; evictions take from the front
  std::string current_key_ = "default";
  LogReorderSettings settings_;
  std::map<std::string, std::vector<ReorderLine>, std::less<>> groups_;
  uint64_t buffered_lines_ = 0;
  // Lines of a text arrive with their line ends, and only its last line may lack one. That line is
  // held back to the end so that it cannot run into a line after it.
  bool seen_line_end_ = false;   // a line with a line end arrived since the last flush
  bool last_line_open_ = false;  // the most recent line has no line end
};

}  // namespace ql::core::log_reorderer
