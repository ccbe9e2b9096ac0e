// The piece counter as it read every text before its fast path was rewritten, kept as the measure the
// rewritten one must match on any text, limit and resumed reading.
#pragma once
#include <unicode/uchar.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "core/utils/unicode.hpp"

namespace ql_test::reference_count {

using ql::core::utils::decode_utf8;
using ql::core::utils::is_white_space;

// The pre-tokeniser's classes of a character. A word is an optional lead character (anything but a line
// end, letter or number), then upper-class letters, then lower-class letters, then an English
// contraction; `Both` letters (modifier and other letters, marks) belong to either class.
enum Cls : uint8_t { Upper, Lower, Both, Digit, Space, LineEnd, Other };

constexpr bool is_letter(Cls c) { return c == Upper || c == Lower || c == Both; }
constexpr bool is_space(Cls c) { return c == Space || c == LineEnd; }

constexpr std::array<Cls, 128> kAscii = [] {
  std::array<Cls, 128> t{};
  for (auto& c : t) c = Other;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = Upper;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = Lower;
  for (int c = '0'; c <= '9'; ++c) t[c] = Digit;
  for (int c : {' ', '\t', '\v', '\f'}) t[c] = Space;
  t['\r'] = LineEnd;
  t['\n'] = LineEnd;
  return t;
}();

inline Cls class_of(char32_t cp) {
  if (cp < 0x80) return kAscii[cp];
  if (is_white_space(cp)) return Space;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_TITLECASE_LETTER: return Upper;
    case U_LOWERCASE_LETTER: return Lower;
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK: return Both;
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return Digit;
    default: return Other;
  }
}

// Reads the text one character at a time: `cls` and `next` describe the character at `pos`.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool done() const { return pos_ >= text_.size(); }
  size_t pos() const { return pos_; }
  // The class of the character at `at` and the offset after it; `at` must be inside the text.
  Cls peek(size_t at, size_t& after) const {
    const auto b = static_cast<unsigned char>(text_[at]);
    if (b < 0x80) {
      after = at + 1;
      return kAscii[b];
    }
    after = at;
    return class_of(decode_utf8(text_, after));
  }
  Cls peek_at(size_t at) const {
    size_t after = 0;
    return at < text_.size() ? peek(at, after) : Other;
  }
  bool at_end(size_t at) const { return at >= text_.size(); }
  char byte(size_t at) const { return at < text_.size() ? text_[at] : '\0'; }
  void seek(size_t at) { pos_ = at; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// The end of the word (letters and contraction) that starts at `at`, its first character a letter.
inline size_t word_end(const Reader& r, size_t at) {
  size_t after = 0;
  Cls c = r.peek(at, after);
  while (c == Upper || c == Both) {  // the upper-class run
    at = after;
    if (r.at_end(at)) return at;
    c = r.peek(at, after);
  }
  while (c == Lower || c == Both) {  // the lower-class run
    at = after;
    if (r.at_end(at)) return at;
    c = r.peek(at, after);
  }
  if (r.byte(at) == '\'') {
    const char a = static_cast<char>(r.byte(at + 1) | 0x20);
    const char b = static_cast<char>(r.byte(at + 2) | 0x20);
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return at + 2;
    if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return at + 3;
  }
  return at;
}

// The end of the piece that starts at `at`, for any text.
inline size_t piece_end(const Reader& r, std::string_view text, size_t at) {
  const size_t n = text.size();
  size_t after = 0;
  const Cls c = r.peek(at, after);
  if (is_letter(c)) return word_end(r, at);
  if (c == Digit) {  // up to three numbers
    at = after;
    for (int k = 1; k < 3 && at < n; ++k) {
      size_t next = 0;
      if (r.peek(at, next) != Digit) break;
      at = next;
    }
    return at;
  }
  // A lead character before a letter opens a word.
  if (c != LineEnd && after < n && is_letter(r.peek_at(after))) return word_end(r, after);
  // Punctuation: an optional space, a run of characters that are neither spaces, letters nor numbers,
  // then any line ends and slashes.
  if (c == Other || (text[at] == ' ' && after < n && r.peek_at(after) == Other)) {
    size_t p = c == Other ? at : after;
    size_t next = 0;
    while (p < n && r.peek(p, next) == Other) p = next;
    while (p < n && (text[p] == '\r' || text[p] == '\n' || text[p] == '/')) ++p;
    return p;
  }
  // Spaces: up to the last line end of the run when it holds one; else the whole run when it ends the
  // text, else all but its last character (which leads the next piece), and at least one character.
  size_t last_line_end = std::string_view::npos;
  size_t last_start = at;
  size_t p = at;
  size_t next = 0;
  while (p < n) {
    const Cls s = r.peek(p, next);
    if (!is_space(s)) break;
    if (s == LineEnd) last_line_end = next;
    last_start = p;
    p = next;
  }
  if (last_line_end != std::string_view::npos) return last_line_end;
  if (p >= n || last_start == at) return p;
  return last_start;
}

// Byte classes for the ASCII fast path; every byte from 0x80 up is `NonAscii`.
constexpr uint8_t NonAscii = 7;
constexpr std::array<uint8_t, 256> kBytes = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = b < 0x80 ? kAscii[b] : NonAscii;
  return t;
}();

// The end of the piece at `at` when every byte it reads is ASCII, else npos (the caller reads it again
// with piece_end). Follows piece_end step by step.
inline size_t ascii_piece_end(const unsigned char* s, size_t n, size_t at) {
  constexpr size_t kNone = std::string_view::npos;
  constexpr uint8_t kEnd = NonAscii + 1;
  auto cls = [&](size_t i) -> uint8_t { return i < n ? kBytes[s[i]] : kEnd; };
  auto word = [&](size_t i) -> size_t {
    uint8_t c = cls(i);
    while (c == Upper) c = cls(++i);
    while (c == Lower) c = cls(++i);
    if (c == NonAscii) return kNone;
    if (i < n && s[i] == '\'') {
      const char a = static_cast<char>((i + 1 < n ? s[i + 1] : 0) | 0x20);
      const char b = static_cast<char>((i + 2 < n ? s[i + 2] : 0) | 0x20);
      if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
      if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
    }
    return i;
  };
  const uint8_t c = kBytes[s[at]];
  if (c == Upper || c == Lower) return word(at);
  if (c == Digit) {
    size_t i = at + 1;
    if (cls(i) == Digit) ++i;
    if (cls(i) == Digit) ++i;
    return cls(i) == NonAscii ? kNone : i;
  }
  const uint8_t next = cls(at + 1);
  if (next == NonAscii) return kNone;
  if (c != LineEnd && (next == Upper || next == Lower)) return word(at + 1);
  if (c == Other || (s[at] == ' ' && next == Other)) {
    size_t i = c == Other ? at + 1 : at + 2;
    uint8_t k;
    while ((k = cls(i)) == Other) ++i;
    if (k == NonAscii) return kNone;
    while (i < n && (s[i] == '\r' || s[i] == '\n' || s[i] == '/')) ++i;
    return i;
  }
  size_t last_line_end = kNone;
  size_t i = at;
  uint8_t k;
  while ((k = cls(i)) == Space || k == LineEnd) {
    if (k == LineEnd) last_line_end = i + 1;
    ++i;
  }
  if (k == NonAscii) return kNone;
  if (last_line_end != kNone) return last_line_end;
  if (i >= n || i == at + 1) return i;
  return i - 1;
}

// Record tags this system writes whose capitals a model reads in more pieces than a word: "$NINJA" and
// "$TOML" read as four (the '$' and three), not two. Counted as read, a guard refuses a record that
// saves less than its tag costs.
inline uint64_t tag_pieces(std::string_view capitals) {
  return capitals == "NINJA" || capitals == "TOML" ? 2 : 0;
}

// The pieces of `text`, read from its start; the reading stops once they are more than `limit` (the count
// then is some number above `limit`, and `whole` is false). The pieces read are those of the whole text.
// A piece is read from its own first byte on, never before it: a reading that stopped at `*at` with
// `pieces` counted goes on from there as if it had never stopped (`at` then says where it stops again).
inline uint64_t count_pieces(std::string_view text, uint64_t limit = UINT64_MAX, bool* whole = nullptr,
                             uint64_t pieces = 0, size_t* resume = nullptr) {
  const Reader r(text);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t at = resume != nullptr ? *resume : 0;
  if (whole) *whole = true;
  while (at < n) {
    if (pieces > limit) {
      if (whole) *whole = false;
      break;
    }
    ++pieces;
    const size_t end = kBytes[s[at]] != NonAscii ? ascii_piece_end(s, n, at) : std::string_view::npos;
    const size_t next = end != std::string_view::npos ? end : piece_end(r, text, at);
    // A '$' leading capitals ("$M", "$PK", "$HOME") is no merged token: the reader pays for the '$' apart.
    if (s[at] == '$' && at + 1 < n && s[at + 1] >= 'A' && s[at + 1] <= 'Z') {
      ++pieces;
      if (next - at == 5 || next - at == 6) pieces += tag_pieces(text.substr(at + 1, next - at - 1));
    }
    at = next;
  }
  if (resume != nullptr) *resume = at;
  return pieces;
}

}  // namespace ql_test::reference_count
