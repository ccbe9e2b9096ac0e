// Lines as the version-control plugin reads them: the pieces between "\n", a "\r" right before the "\n"
// belonging to neither, a final "\n" opening no empty last line.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/unicode.hpp"

namespace ql::plugins::vcs_plugin {

// Calls fn(line) for each line; stops and answers true as soon as fn does.
template <class Fn>
bool any_vcs_line(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn(line)) return true;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return false;
}

inline std::vector<std::string_view> vcs_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  any_vcs_line(text, [&](std::string_view line) {
    lines.push_back(line);
    return false;
  });
  return lines;
}

// The lines trimmed of white space at both ends, those left empty dropped.
inline std::vector<std::string_view> trimmed_vcs_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  any_vcs_line(text, [&](std::string_view line) {
    if (std::string_view t = core::utils::trim(line); !t.empty()) lines.push_back(t);
    return false;
  });
  return lines;
}

// Whether a trimmed diff line opens a hunk: "@@ " (unified), or a range line of the context layout
// ("*** 1,3 ****", "--- 1,3 ----").
inline bool opens_diff_hunk(std::string_view line) {
  if (line.starts_with("@@ ")) return true;
  const bool old_range = line.starts_with("*** ") && line.ends_with(" ****");
  const bool new_range = line.starts_with("--- ") && line.ends_with(" ----");
  return (old_range || new_range) && line.size() > 9 && line[4] >= '0' && line[4] <= '9';
}

// Whether a raw line inside a hunk is one of its body lines: context, added, removed or changed text, or
// the "\ No newline" note. Such a line is content, kept as written.
inline bool is_hunk_body_line(std::string_view raw) {
  return !raw.empty() && (raw[0] == ' ' || raw[0] == '+' || raw[0] == '-' || raw[0] == '!' || raw[0] == '\\');
}

// The lines joined by "\n", no final line feed.
inline std::string join_vcs_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// Every occurrence of `from` (left to right, never overlapping) replaced by `to`; an empty `from` changes
// nothing.
inline std::string replace_every(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string out;
  size_t copied = 0;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + from.size())) {
    out.append(text, copied, pos - copied).append(to);
    copied = pos + from.size();
  }
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace ql::plugins::vcs_plugin
