/*
 * Regroups interleaved build output by giving each line a key and buffering it under that key.
 * process_line() picks the key, from a build command first and the pattern rules second, appends
 * the line to its group, and calls evict() once the buffer passes its limit; flush() empties what
 * is left. The current key carries over between calls, so lines must arrive in their original
 * order. groups_ holds the lines, group_order_ the age of each group and buffered_lines_ their
 * total, and the three must change together.
 */
#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "core/log_reorderer/types.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::log_reorderer {

namespace {

// Has to equal the header's initial current_key_, because flush() returns the reorderer to that
// state with it.
constexpr std::string_view kDefaultKey = "default";

// Texts whose presence in the lower-cased line marks a compiler, linker, archiver or packager command.
constexpr std::array<std::string_view, 20> kToolMarkers = {
    "gcc",   "g++", "clang", "cc",    "c++",  "cl.exe", "link.exe", "lib.exe",  "ld ",      "ar ",
    "javac", "d8",  "r8",    "aapt2", "jar ", "rustc",  "cargo ",   "go build", "go run",   "swiftc",
};

constexpr std::array<std::string_view, 13> kInputExtensions = {
    ".c", ".cc", ".cpp", ".cxx", ".m", ".mm", ".java", ".kt", ".o", ".obj", ".swift", ".rs", ".go",
};

// Markers match anywhere in the line, even inside a longer word, so a hit alone gives no key:
// build_target_key() must still find an output or an input.
bool is_tool_command(std::string_view line) {
  const std::string lower = utils::to_lower(line);
  return std::any_of(kToolMarkers.begin(), kToolMarkers.end(),
                     [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

bool has_input_extension(std::string_view lower_token) {
  return std::any_of(kInputExtensions.begin(), kInputExtensions.end(),
                     [&](std::string_view ext) { return lower_token.ends_with(ext); });
}

using Group = std::pair<std::string, std::vector<ReorderLine>>;

// Leaves `lines` with moved-from content, so callers drop or clear the source group afterwards.
void append_lines(std::vector<ReorderLine>& out, std::vector<ReorderLine>&& lines) {
  if (out.empty()) {
    out = std::move(lines);
    return;
  }
  out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

void sort_groups(std::vector<Group>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.first < b.first; });
}

}  // namespace

// Order matters, as rule_key() stops at the first rule that yields a key. The number is the
// capture group used: xcode_task takes 2, the target, because group 1 is the task name. The
// patterns are static since the rules keep only pointers to them.
const std::vector<ReorderRule>& default_rules() {
  static const utils::Regex xcode_task(R"(^(?P<task>[A-Z][a-zA-Z0-9_]+)\s+.*\(in target '(?P<target>[^']+)')");
  static const utils::Regex make_id(R"(make\[(?P<id>\d+)\])");
  static const utils::Regex shell_trace(R"(^\+ (?P<cmd>[\w\-_]+))");
  static const utils::Regex android_log(R"(^\d+-\d+\s+\d+:\d+:\d+\.\d+\s+(?P<pid>\d+))");
  static const utils::Regex bracket_tag(R"(^\[(?P<tag>[a-zA-Z0-9_\-]+)\])");
  static const std::vector<ReorderRule> DEFAULT_RULES = {
      {"xcode_task", &xcode_task, 2},   {"make_id", &make_id, 1},         {"shell_trace", &shell_trace, 1},
      {"android_log", &android_log, 1}, {"bracket_tag", &bracket_tag, 1},
  };
  return DEFAULT_RULES;
}

bool is_continuation_line(std::string_view line) {
  if (line.starts_with("    ")) return true;
  std::string_view rest = utils::trim_start(line);
  return rest.starts_with('|') || rest.starts_with('^');
}

// The last output named wins, but the first input does. "gcc -c a.c -o a.o" gives
// "build_target:a.o|a.c", and "ar rcs libx.a a.o b.o" gives "build_target:libx.a|a.o".
std::optional<std::string> build_target_key(std::string_view line) {
  if (!is_tool_command(line)) return std::nullopt;
  const std::vector<std::string_view> tokens = utils::split_white_space(line);
  if (tokens.empty()) return std::nullopt;
  const std::string_view first = tokens.front();
  const bool archiver = first == "ar" || first.ends_with("ar.exe");
  const bool packager = first == "jar" || first.ends_with("jar.exe");

  std::string output;
  std::string input;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    const bool has_next = i + 1 < tokens.size();
    const std::string lower = utils::to_lower(token);
    // The prefixes below are ASCII, and only ASCII letters lower-case to them, so the bytes they cover
    // in the lower-cased token are the same number of bytes in the token as written.
    if ((token == "-o" || token == "-out" || token == "--output") && has_next) {
      output = tokens[i + 1];
    } else if (lower.starts_with("/out:")) {
      // Cut from the token as written, so the key keeps its case: "/OUT:App.exe" gives "App.exe".
      output = token.substr(5);
    } else if ((lower.starts_with("/fo") || lower.starts_with("/fe")) && token.size() > 3) {
      output = token.substr(3);
    } else if (token.starts_with("-o") && token.size() > 2) {
      output = token.substr(2);
    } else if (archiver && (token.starts_with("cr") || token.starts_with("rc")) && has_next) {
      // Archive tools name their output right after the mode letters, so this is tried only when
      // the first token is such a tool.
      output = tokens[i + 1];
    } else if (packager && (token.starts_with("cf") || token.starts_with("cvf")) && has_next) {
      output = tokens[i + 1];
    }
    // The extension is tested in lower case, yet the token is stored as written.
    if (input.empty() && has_input_extension(lower)) input = token;
  }
  if (output.empty() && input.empty()) return std::nullopt;
  std::string key = "build_target:";
  if (!output.empty() && !input.empty()) {
    key += output;
    key += '|';
    key += input;
  } else {
    key += output.empty() ? input : output;
  }
  return key;
}

std::optional<std::string> rule_key(std::string_view line, const std::vector<ReorderRule>& rules) {
  for (const ReorderRule& rule : rules) {
    // A rule without a pattern, without a match or whose group took no part passes the line on to
    // the next rule. "make[2]: Entering directory" ends up as "make_id:2".
    if (rule.pattern == nullptr) continue;
    auto caps = rule.pattern->captures(line);
    if (!caps) continue;
    auto group = caps->get(rule.key_group);
    if (!group) continue;
    std::string key = rule.name;
    key += ':';
    key.append(*group);
    return key;
  }
  return std::nullopt;
}

LogReorderer::LogReorderer(LogReorderSettings settings) : settings_(settings) {}

// Build commands come before the rules: "+ gcc -c a.c -o a.o" is keyed by its target, not as
// "shell_trace:gcc".
std::optional<std::string> LogReorderer::key_for(std::string_view text) const {
  if (auto key = build_target_key(text)) return key;
  return rule_key(text, rules_.empty() ? default_rules() : rules_);
}

std::vector<ReorderLine> LogReorderer::process_line(std::string line) {
  return process_line(ReorderLine{std::move(line), LineEnd::None});
}

std::vector<ReorderLine> LogReorderer::process_line(ReorderLine line) {
  if (!settings_.enabled) {
    std::vector<ReorderLine> out;
    out.push_back(std::move(line));
    return out;
  }
  // Continuation lines skip the key lookup, so an indented line that looks like a command still
  // stays with the message above it.
  if (!is_continuation_line(line.text)) {
    if (auto key = key_for(line.text)) {
      current_key_ = std::move(*key);
    } else if (!settings_.keep_current_group) {
      current_key_ = kDefaultKey;
    }
  }

  auto it = groups_.find(current_key_);
  if (it == groups_.end()) {
    group_order_.push_back(current_key_);
    it = groups_.emplace(current_key_, std::vector<ReorderLine>{}).first;
  }
  // Both flags must be up to date before evict() runs, which reads them to decide whether this
  // line is held back.
  last_line_open_ = line.line_end == LineEnd::None;
  if (!last_line_open_) seen_line_end_ = true;
  it->second.push_back(std::move(line));
  ++buffered_lines_;

  if (buffered_lines_ <= settings_.max_buffered_lines) return {};
  return evict();
}

// Moves a group out of groups_ and lowers the line count; removing the key from group_order_ is
// left to the caller.
void LogReorderer::take_group(const std::string& key, std::vector<Group>& out) {
  auto node = groups_.extract(key);
  if (node.empty()) return;
  std::vector<ReorderLine>& lines = node.mapped();
  buffered_lines_ -= lines.size();
  out.emplace_back(std::move(node.key()), std::move(lines));
}

std::vector<ReorderLine> LogReorderer::evict() {
  std::vector<Group> evicted;
  // About half of the groups leave at a time, oldest first; the current group stays.
  size_t passes = std::max<size_t>(1, group_order_.size() / 2);
  for (size_t pass = 0; pass < passes && !group_order_.empty(); ++pass) {
    std::string key = std::move(group_order_.front());
    group_order_.pop_front();
    // Meeting the current group uses up a pass. With A, B, C, D and A current, two passes move A
    // to the back and evict B, leaving C, D, A.
    if (key == current_key_) {
      group_order_.push_back(std::move(key));
    } else {
      take_group(key, evicted);
    }
  }
  // Still over the limit (the evicted groups were small): go on with the oldest groups until the
  // buffer fits or only the current group is left.
  for (size_t i = 0; buffered_lines_ > settings_.max_buffered_lines && i < group_order_.size();) {
    if (group_order_[i] == current_key_) {
      ++i;
      continue;
    }
    // The key is passed by reference into group_order_, so it may be erased only after the group
    // is taken.
    take_group(group_order_[i], evicted);
    group_order_.erase(group_order_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (settings_.sort_by_key && evicted.size() >= 2) sort_groups(evicted);

  std::vector<ReorderLine> out;
  for (Group& g : evicted) append_lines(out, std::move(g.second));

  // The current group alone exceeds the limit: hand on what it holds so that memory stays bounded,
  // last, next to the lines of the same group still to come. A final line without line end stays
  // held so that it can still close the output.
  if (buffered_lines_ > settings_.max_buffered_lines) {
    auto it = groups_.find(current_key_);
    if (it != groups_.end()) {
      std::vector<ReorderLine>& lines = it->second;
      // The newest line is always last in the current group, so keeping one line keeps exactly the
      // open one.
      size_t keep = (last_line_open_ && seen_line_end_ && !lines.empty()) ? 1 : 0;
      size_t give = lines.size() - keep;
      for (size_t i = 0; i < give; ++i) out.push_back(std::move(lines[i]));
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(give));
      buffered_lines_ -= give;
      // An emptied group leaves both containers, while current_key_ stays, so a following
      // continuation line opens the group again under the same key.
      if (lines.empty()) {
        groups_.erase(it);
        group_order_.erase(std::find(group_order_.begin(), group_order_.end(), current_key_));
      }
    }
  }
  return out;
}

std::vector<ReorderLine> LogReorderer::flush() {
  std::vector<std::string> order(std::make_move_iterator(group_order_.begin()),
                                 std::make_move_iterator(group_order_.end()));
  if (settings_.sort_by_key && order.size() >= 2) std::stable_sort(order.begin(), order.end());
  // A last line without line end must end the output, or it would run into the line after it.
  if (last_line_open_ && seen_line_end_) {
    // The last line taken went to the current group, so that group moves to the end and the others
    // keep their order: a, b, c with a current becomes b, c, a.
    auto it = std::find(order.begin(), order.end(), current_key_);
    if (it != order.end()) std::rotate(it, it + 1, order.end());
  }
  std::vector<ReorderLine> out;
  out.reserve(buffered_lines_);
  for (const std::string& key : order) {
    auto it = groups_.find(key);
    if (it != groups_.end()) append_lines(out, std::move(it->second));
  }
  // The keys here were moved into `order` and the lines into `out`, so both containers are cleared
  // before reuse.
  group_order_.clear();
  groups_.clear();
  buffered_lines_ = 0;
  seen_line_end_ = false;
  last_line_open_ = false;
  current_key_ = kDefaultKey;
  return out;
}

}  // namespace ql::core::log_reorderer
