// The small text tests every hg parser shares: its line walk and case-folded comparisons.
#pragma once
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "core/utils/unicode.hpp"
#include "plugins/vcs_plugin/lines.hpp"

namespace ql::plugins::vcs_hg_plugin {

// Calls fn(line) for each line: the pieces between "\n", every "\r" at a piece's end removed, a final
// "\n" opening no empty last line.
template <class Fn>
void for_each_hg_line(std::string_view text, Fn&& fn) {
  vcs_plugin::any_vcs_line(text, [&](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    return false;
  });
}

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
           return lo(x) == lo(y);
         });
}

inline bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// The text after `prefix`, trimmed; nothing unless `t` starts with it.
inline std::optional<std::string_view> trimmed_rest(std::string_view t, std::string_view prefix) {
  if (!t.starts_with(prefix)) return std::nullopt;
  return core::utils::trim(t.substr(prefix.size()));
}

inline std::string_view without_trailing_dots(std::string_view t) {
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  return t;
}

// Calls fn(t) for the trimmed form t of each line that is not blank and not the echo line `echo`
// (compared ignoring ASCII case).
template <class Fn>
void for_each_output_line(std::string_view text, std::string_view echo, Fn&& fn) {
  for_each_hg_line(text, [&](std::string_view line) {
    const std::string_view t = core::utils::trim(line);
    if (t.empty() || ascii_iequals(t, echo)) return;
    fn(t);
  });
}

}  // namespace ql::plugins::vcs_hg_plugin
