// Signs that a text is one tool's output, read in the shape the tool writes them. A lossy plugin claims a
// text on these, never on a word found anywhere in it: a sign stands at the start of a line (after the
// line's blanks), and a sign whose last character is a letter, a digit or "_" ends a word there.
#pragma once
#include <array>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utils/made_once.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"

namespace ql::core::utils {

class ToolSigns {
 public:
  // Each sign is a pattern fragment matched from a line start, spaces and tabs before it allowed; a fragment
  // opening with "^" allows none. Case is matched as written ("(?i:...)" inside a fragment for either case).
  // Build each set once (a function-local static); a fragment that does not compile aborts. The patterns
  // are compiled on the set's first look at a text, not here: most sets of the registry's plugins are
  // never read in a process whose texts are none of their tools'.
  ToolSigns(std::initializer_list<std::string_view> signs);
  ToolSigns(const ToolSigns&) = delete;
  ToolSigns& operator=(const ToolSigns&) = delete;

  // Whether any line of `text` opens with a sign. Only the lines whose first byte, or first byte after
  // their blanks, may open one of the signs are read with the pattern; the others are passed over.
  bool found_in(std::string_view text) const;
  // Whether the line starting at `line` (0 or just past a line feed) opens with a sign.
  bool opens_at(std::string_view text, size_t line) const { return compiled().opens_at(text, line); }
  // found_in for a set whose every sign holds, within the line it opens, a place `next` finds: `next(from)`
  // gives the first such place at or after `from` (npos when none is left). Only the lines holding one are
  // read with the pattern.
  template <class Next>
  bool found_in_lines_at(std::string_view text, Next&& next) const {
    constexpr size_t npos = std::string_view::npos;
    size_t at = next(size_t{0});
    if (at == npos) return false;
    const Compiled& signs = compiled();
    while (at != npos) {
      if (signs.opens_at(text, line_start_at(text, at))) return true;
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

  // The bytes a match of one sign may open with, read where its line's blanks end: read off the sign when
  // every match of it opens with one plain byte, else what its own pattern tells (a compile of it).
  static std::array<bool, 256> opening_bytes_of(std::string_view sign);
  // The same always from the sign's own pattern: what opening_bytes_of agrees with.
  static std::array<bool, 256> opening_bytes_by_pattern(std::string_view sign);

 private:
  struct Compiled {
    explicit Compiled(const ToolSigns& set);
    ~Compiled() { delete re_.load(std::memory_order_acquire); }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    // Whether a match may start at the line starting at `line`, by the line's first bytes.
    bool may_open(std::string_view text, size_t line) const;
    bool opens_at(std::string_view text, size_t line) const {
      return may_open(text, line) && re().matches_at(text, line);
    }
    // The whole set's pattern, compiled when a line that may open a sign is first read: a text none of
    // whose lines opens with a sign's byte never needs it.
    const Regex& re() const {
      return made_once(re_, [this] { return std::make_unique<const Regex>(pattern); });
    }
    const std::string& pattern;
    mutable std::atomic<const Regex*> re_{nullptr};
    // The bytes a sign may open with; both blanks when either is one.
    std::array<bool, 256> opens{};
  };
  static std::string build(std::initializer_list<std::string_view> signs);
  static std::string build_one(std::string_view sign, bool at_line_start);
  // The least and the greatest byte a match of `sign` (its "^" taken off) may open with, when the sign is
  // built so that they can be read off it (plain bytes and groups); nullopt when not.
  static std::optional<std::pair<unsigned char, unsigned char>> plain_openings(std::string_view sign);
  // The set's patterns, compiled by the first caller; every thread reads the same.
  const Compiled& compiled() const {
    if (const Compiled* c = compiled_.load(std::memory_order_acquire)) return *c;
    return compile();
  }
  const Compiled& compile() const;
  std::string pattern_;              // the whole set's pattern
  std::vector<std::string> signs_;  // each sign, read for the bytes it may open with
  mutable std::mutex compiling_;
  mutable std::unique_ptr<const Compiled> owned_;
  mutable std::atomic<const Compiled*> compiled_{nullptr};
};

}  // namespace ql::core::utils
