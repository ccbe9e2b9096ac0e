// Signs that a text is one tool's output, read in the shape the tool writes them. A lossy plugin claims a
// text on these, never on a word found anywhere in it: a sign stands at the start of a line (after the
// line's blanks), and a sign whose last character is a letter, a digit or "_" ends a word there.
#pragma once
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"

namespace ql::core::utils {

class ToolSigns {
 public:
  // Each sign is a pattern fragment matched from a line start, spaces and tabs before it allowed; a fragment
  // opening with "^" allows none. Case is matched as written ("(?i:...)" inside a fragment for either case).
  // Build each set once (a function-local static); a fragment that does not compile aborts.
  ToolSigns(std::initializer_list<std::string_view> signs);

  // Whether any line of `text` opens with a sign. Only the lines whose first byte, or first byte after
  // their blanks, may open one of the signs are read with the pattern; the others are passed over.
  bool found_in(std::string_view text) const;
  // Whether the line starting at `line` (0 or just past a line feed) opens with a sign.
  bool opens_at(std::string_view text, size_t line) const { return may_open(text, line) && re_.matches_at(text, line); }
  // found_in for a set whose every sign holds, within the line it opens, a place `next` finds: `next(from)`
  // gives the first such place at or after `from` (npos when none is left). Only the lines holding one are
  // read with the pattern.
  template <class Next>
  bool found_in_lines_at(std::string_view text, Next&& next) const {
    constexpr size_t npos = std::string_view::npos;
    for (size_t at = next(size_t{0}); at != npos;) {
      if (opens_at(text, line_start_at(text, at))) return true;
      const size_t lf = text.find('\n', at);
      if (lf == npos) return false;
      at = next(lf + 1);
    }
    return false;
  }
  // Where each line of `text` opening with a sign starts, in order.
  std::vector<size_t> line_starts(std::string_view text) const;
  // The same for a set whose every sign lies within its line and holds the byte `a` or `b` (the same
  // byte twice for one): only the lines holding one are read with the pattern, the rest of the text is
  // passed over with memchr.
  std::vector<size_t> line_starts_holding(std::string_view text, char a, char b) const;

 private:
  static std::string build(std::initializer_list<std::string_view> signs);
  static std::string build_one(std::string_view sign, bool at_line_start);
  // Whether a match may start at the line starting at `line`, by the line's first bytes.
  bool may_open(std::string_view text, size_t line) const;
  Regex re_;
  // The bytes a sign may open with; both blanks when either is one.
  std::array<bool, 256> opens_{};
};

}  // namespace ql::core::utils
