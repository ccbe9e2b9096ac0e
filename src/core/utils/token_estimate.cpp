#include "core/utils/token_estimate.hpp"

#include <tbb/blocked_range.h>
#include <tbb/concurrent_unordered_map.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <utility>

#include "core/utils/call_memo.hpp"
#include "core/utils/scratch_buffer.hpp"
#include "core/utils/text_digest.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QL_PIECES_WIDE 1
#endif

namespace ql::core::utils {
namespace {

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

Cls class_of(char32_t cp) {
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
size_t word_end(const Reader& r, size_t at) {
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
size_t piece_end(const Reader& r, std::string_view text, size_t at) {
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

// The end of a word whose letters end at `i`: after a contraction, or npos when a non-ASCII byte ends them.
[[gnu::always_inline]] inline size_t ascii_word_tail(const unsigned char* s, size_t n, size_t i) {
  if (i < n) {
    if (s[i] >= 0x80) return std::string_view::npos;
    if (s[i] == '\'') {
      const char a = static_cast<char>((i + 1 < n ? s[i + 1] : 0) | 0x20);
      const char b = static_cast<char>((i + 2 < n ? s[i + 2] : 0) | 0x20);
      if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
      if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
    }
  }
  return i;
}

// The end of the word (capitals, then small letters, then a contraction) from `i` on, or npos when a
// non-ASCII byte ends its letters.
[[gnu::always_inline]] inline size_t ascii_word_end(const unsigned char* s, size_t n, size_t i) {
  while (i < n && static_cast<unsigned char>(s[i] - 'A') < 26) ++i;
  // Small letters eight at a time while eight bytes are left: the high bit of each byte of `outside` says
  // whether that byte is no small letter.
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, s + i, 8);
    constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
    const uint64_t set = word | kHigh;  // no byte borrows from the next
    const uint64_t outside = ~((set - kOnes * 'a') & ~(set - kOnes * ('z' + 1)) & ~word) & kHigh;
    if (outside != 0) return ascii_word_tail(s, n, i + static_cast<size_t>(std::countr_zero(outside) >> 3));
  }
  while (i < n && static_cast<unsigned char>(s[i] - 'a') < 26) ++i;
  return ascii_word_tail(s, n, i);
}

// The end of the piece at `at` when every byte it reads is ASCII, else npos (the caller reads it again
// with piece_end). Follows piece_end step by step; `c` is the class of the byte at `at`, an ASCII one.
[[gnu::always_inline]] inline size_t ascii_piece_end(const unsigned char* s, size_t n, size_t at, uint8_t c) {
  constexpr size_t kNone = std::string_view::npos;
  constexpr uint8_t kEnd = NonAscii + 1;
  auto cls = [&](size_t i) __attribute__((always_inline)) -> uint8_t { return i < n ? kBytes[s[i]] : kEnd; };
  if (c == Upper || c == Lower) return ascii_word_end(s, n, at);
  if (c == Digit) {
    size_t i = at + 1;
    if (cls(i) == Digit) ++i;
    if (cls(i) == Digit) ++i;
    return cls(i) == NonAscii ? kNone : i;
  }
  const uint8_t next = cls(at + 1);
  if (next == NonAscii) return kNone;
  if (c != LineEnd && (next == Upper || next == Lower)) return ascii_word_end(s, n, at + 1);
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

// Texts from this size on are remembered (hashing is far cheaper than counting).
constexpr size_t kRememberedBytes = 256;

// Record tags this system writes whose capitals a model reads in more pieces than a word: "$NINJA" and
// "$TOML" read as four (the '$' and three), not two. Counted as read, a guard refuses a record that
// saves less than its tag costs.
uint64_t tag_pieces(std::string_view capitals) {
  return capitals == "NINJA" || capitals == "TOML" ? 2 : 0;
}

// What a piece opened by a '$' before capitals ("$M", "$PK", "$HOME") adds: it is no merged token, the
// reader pays for the '$' apart, and for a record tag's capitals as it reads them.
inline uint64_t dollar_pieces(std::string_view piece) {
  return 1 + (piece.size() == 5 || piece.size() == 6 ? tag_pieces(piece.substr(1)) : 0);
}

// The end of the piece at `at`, read byte by byte, and its count added to `pieces`.
[[gnu::always_inline]] inline size_t bytewise_piece(const Reader& r, std::string_view text, size_t at, uint64_t& pieces) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  ++pieces;
  const uint8_t c = kBytes[s[at]];
  const size_t end = c != NonAscii ? ascii_piece_end(s, n, at, c) : std::string_view::npos;
  const size_t next = end != std::string_view::npos ? end : piece_end(r, text, at);
  if (s[at] == '$' && at + 1 < n && s[at + 1] >= 'A' && s[at + 1] <= 'Z') {
    pieces += dollar_pieces(text.substr(at, next - at));
  }
  return next;
}

// The counter one byte at a time.
uint64_t bytewise_pieces(std::string_view text, uint64_t limit = UINT64_MAX, bool* whole = nullptr, uint64_t pieces = 0,
                         size_t* resume = nullptr) {
  const Reader r(text);
  size_t at = resume != nullptr ? *resume : 0;
  if (whole) *whole = true;
  while (at < text.size()) {
    if (pieces > limit) {
      if (whole) *whole = false;
      break;
    }
    at = bytewise_piece(r, text, at, pieces);
  }
  if (resume != nullptr) *resume = at;
  return pieces;
}

#if defined(QL_PIECES_WIDE)
// The functions that read windows, built for the instructions wide_supported() checks for.
#define QL_WIDE __attribute__((target("avx2,bmi,bmi2")))

// The end of the piece at `at` read byte by byte, its count added to `pieces`: a call of its own, so that
// the wide counter's loop keeps its state in registers.
struct ReadPiece {
  size_t end;
  uint64_t pieces;
};
[[gnu::noinline]] ReadPiece bytewise_piece_apart(const Reader& r, std::string_view text, size_t at, uint64_t pieces) {
  const size_t end = bytewise_piece(r, text, at, pieces);
  return {end, pieces};
}

// What the counter reads of up to 64 bytes of a text, one bit per byte (bit i for the byte at the
// window's start + i). Places past the text's end are in no class.
struct Window {
  uint64_t upper, lower, digit;
  uint64_t word;       // a letter, or a character before one that opens a word with it
  uint64_t lead;       // the latter
  uint64_t marks;      // the start of a run of marks: a mark, or a space before one
  uint64_t space;      // ' '
  // Marks: ASCII, neither blank, line end, letter nor number (nor a slash a run of marks takes in).
  uint64_t other;
  uint64_t blank;      // blanks and line ends (but those a run of marks takes in)
  uint64_t line_end;
  uint64_t mark_tail;  // line ends and slashes, which a run of marks takes in after it
  uint64_t apostrophe;
  uint64_t dollar;     // a '$' before a capital, counted apart
  uint64_t word_start;  // where a letter run or a capital after a small letter begins a word
  uint64_t words_stop;  // after a letter and no lead of a further word of the same kind (see windowed_pieces)
  uint64_t high;       // bytes from 0x80 up
  // Bytes whose pieces read_stretch counts at once: ASCII but an apostrophe after a letter (a contraction
  // may follow), a '$' before a capital, and a line end before a blank that is none (unless a run of
  // marks takes it in, or the window shows where the piece after it opens: see blank_starts).
  uint64_t stretch;
  // Where a piece opens inside runs of blanks: at a run's first byte, at its last (which leads what
  // follows it) unless that is a line end or the text's last byte, and at the blank after the last line
  // end of a run that goes on past it ("\n  x" opens pieces at the line feed and at each space) when the
  // window holds the end of that run.
  uint64_t blank_starts;
};

// The byte compares a window is made of, built once per count.
struct WindowReader {
  // The rows of repeated bytes, read from memory as the compares' operands: the window's loop needs every
  // vector register, and a row made from its byte again in each window costs three instructions. Never
  // written: a variable only so that the compiler reads them rather than making them anew.
  enum Row { kUpper, kUpperN, kLower, kLowerN, kDigit, kDigitN, kVertical, kVerticalN, kCr, kLf, kSpace, kSlash,
             kApostrophe, kDollar, kRows };
  struct alignas(32) Bytes {
    char b[32];
  };
  static constexpr Bytes repeated(char c) {
    Bytes r{};
    for (char& x : r.b) x = c;
    return r;
  }
  // A range's first byte shifted to -128 (so that the range starts at -128), and -128 plus its length.
  static constexpr char shift(char low) { return static_cast<char>(0x80 - low); }
  static constexpr char length(char low, char high) { return static_cast<char>(-128 + (high - low + 1)); }
  static inline Bytes rows[kRows] = {
      repeated(shift('A')), repeated(length('A', 'Z')), repeated(shift('a')),  repeated(length('a', 'z')),
      repeated(shift('0')), repeated(length('0', '9')), repeated(shift('\t')), repeated(length('\t', '\r')),
      repeated('\r'),       repeated('\n'),             repeated(' '),         repeated('/'),
      repeated('\''),       repeated('$')};
  QL_WIDE static __m256i row(Row r) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(rows[r].b)); }

  // Whether each byte lies in a range: shifted so that the range starts at -128, it lies below -128 plus
  // the range's length (bytes from 0x80 up land above it). With `Half`, the window is its first 32 bytes
  // alone (a short text): `hi` is not read, so that the compiler drops all that makes it.
  template <bool Half>
  QL_WIDE static uint64_t within(__m256i lo, __m256i hi, Row shift, Row length) {
    return both<Half>(_mm256_cmpgt_epi8(row(length), _mm256_add_epi8(lo, row(shift))),
                      _mm256_cmpgt_epi8(row(length), _mm256_add_epi8(hi, row(shift))));
  }
  template <bool Half>
  QL_WIDE static uint64_t equal(__m256i lo, __m256i hi, Row c) {
    return both<Half>(_mm256_cmpeq_epi8(lo, row(c)), _mm256_cmpeq_epi8(hi, row(c)));
  }
  template <bool Half>
  QL_WIDE static uint64_t both(__m256i lo, __m256i hi) {
    const uint64_t low = static_cast<uint32_t>(_mm256_movemask_epi8(lo));
    if constexpr (Half) return low;
    return low | uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(hi))} << 32;
  }

  // Copies the `length` bytes from `p` (fewer than `Bytes`, or 32 at most when `Bytes` is 32) to the start
  // of `copy`, zeros after them: two reads of a fixed size that may overlap, no call for a copy of any length.
  template <size_t Bytes>
  [[gnu::always_inline]] QL_WIDE static void copy_short(unsigned char* copy, const unsigned char* p, size_t length) {
    const __m256i zero = _mm256_setzero_si256();
    for (size_t i = 0; i < Bytes; i += 32) _mm256_store_si256(reinterpret_cast<__m256i*>(copy + i), zero);
    if (Bytes > 32 && length >= 32) {
      copy_two<32>(copy, p, length);
    } else if (length >= 16) {
      copy_two<16>(copy, p, length);
    } else if (length >= 8) {
      copy_two<8>(copy, p, length);
    } else if (length >= 4) {
      copy_two<4>(copy, p, length);
    } else if (length > 0) {
      copy[0] = p[0];
      copy[length / 2] = p[length / 2];
      copy[length - 1] = p[length - 1];
    }
  }
  // The first and the last `Size` bytes of the `length` from `p` (at least `Size`) copied to `copy`.
  template <size_t Size>
  [[gnu::always_inline]] static void copy_two(unsigned char* copy, const unsigned char* p, size_t length) {
    unsigned char head[Size], tail[Size];
    std::memcpy(head, p, Size);
    std::memcpy(tail, p + length - Size, Size);
    std::memcpy(copy, head, Size);
    std::memcpy(copy + length - Size, tail, Size);
  }

  // The window of the `length` bytes from `p` (at most 64; fewer only at the text's end, and then read
  // as the last of the 64 bytes before the end when the text holds them). With `Half`, a short text of 32
  // bytes at most, read from its first byte: the same window, made of half the compares.
  template <bool Half = false>
  [[gnu::always_inline]] QL_WIDE Window at(const unsigned char* p, size_t length, bool room_before) const {
    alignas(32) unsigned char copy[64];
    size_t skip = 0;
    if constexpr (Half) {
      copy_short<32>(copy, p, length);
      p = copy;
    } else if (length < 64) {
      if (room_before) {
        skip = 64 - length;
        p -= skip;
      } else {  // a short text: copied after zeros
        copy_short<64>(copy, p, length);
        p = copy;
      }
    }
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    Window w;
    w.upper = within<Half>(lo, hi, kUpper, kUpperN) >> skip;
    w.lower = within<Half>(lo, hi, kLower, kLowerN) >> skip;
    w.digit = within<Half>(lo, hi, kDigit, kDigitN) >> skip;
    w.high = both<Half>(lo, hi) >> skip;
    w.line_end = both<Half>(_mm256_or_si256(_mm256_cmpeq_epi8(lo, row(kCr)), _mm256_cmpeq_epi8(lo, row(kLf))),
                      _mm256_or_si256(_mm256_cmpeq_epi8(hi, row(kCr)), _mm256_cmpeq_epi8(hi, row(kLf)))) >> skip;
    w.space = equal<Half>(lo, hi, kSpace) >> skip;
    w.blank = w.space | within<Half>(lo, hi, kVertical, kVerticalN) >> skip;
    w.mark_tail = w.line_end | equal<Half>(lo, hi, kSlash) >> skip;
    // Apostrophes and dollars are rare: one test for either, each looked for only in a window that has one.
    const __m256i rare_lo = _mm256_or_si256(_mm256_cmpeq_epi8(lo, row(kApostrophe)), _mm256_cmpeq_epi8(lo, row(kDollar)));
    const __m256i rare_hi = _mm256_or_si256(_mm256_cmpeq_epi8(hi, row(kApostrophe)), _mm256_cmpeq_epi8(hi, row(kDollar)));
    const __m256i rare = Half ? rare_lo : _mm256_or_si256(rare_lo, rare_hi);
    if (_mm256_testz_si256(rare, rare) != 0) {
      w.apostrophe = 0;
      w.dollar = 0;
    } else {
      w.apostrophe = equal<Half>(lo, hi, kApostrophe) >> skip;
      w.dollar = equal<Half>(lo, hi, kDollar) >> skip & (w.upper >> 1);
    }
    const uint64_t present = length < 64 ? (uint64_t{1} << length) - 1 : ~uint64_t{0};
    const uint64_t letter = w.upper | w.lower;
    w.other = present & ~(letter | w.digit | w.blank | w.high);
    w.lead = present & ~(letter | w.digit | w.line_end) & (letter >> 1);
    w.word = letter | w.lead;
    w.marks = (w.other | (w.space & (w.other >> 1))) & ~w.lead;
    w.word_start = (letter & ~(letter << 1)) | (w.upper & (w.lower << 1));
    w.words_stop = (letter << 1) & ~letter & ~(w.lead & ~w.apostrophe & ~w.dollar);
    // A line end is taken in unless blanks that are no line end follow it, or when a run of marks takes it
    // in: those from a line end after a mark on, through the line ends and slashes that follow (the
    // carries of the sum reach through each run of them from its first such line end, and stop at its
    // end). What a run of marks takes in is then neither a mark nor a blank that opens a piece.
    uint64_t open_line_end = w.line_end & ~((w.blank & ~w.line_end) >> 1);
    if (const uint64_t after_mark = w.line_end & (w.other << 1); after_mark != 0) {
      const uint64_t mark_end = (((w.mark_tail + after_mark) ^ w.mark_tail ^ after_mark) & w.mark_tail) | after_mark;
      open_line_end |= w.line_end & mark_end;
      w.other &= ~mark_end;
      w.blank &= ~mark_end;
    }
    const uint64_t ends_text = length < 64 ? uint64_t{1} << (length - 1) : 0;
    w.blank_starts = (w.blank & ~(w.blank << 1)) | (w.blank & (w.blank << 1) & ~(w.blank >> 1) & ~w.line_end & ~ends_text);
    // A line end before blanks that are none: the blanks after it open a piece when no line end follows
    // them in their run (the run up to the last line end is one piece). Each such run of blanks ends at
    // the bit the sum carries into; the ends inside the window, at a byte neither a line end nor from
    // 0x80 up (which may be a blank), are paired in order with the runs' first blanks (the last run's end
    // may lie past the window). Those line ends are then read inside a stretch too.
    if (const uint64_t closed = w.line_end & ~open_line_end; closed != 0) {
      const uint64_t plain_blank = w.blank & ~w.line_end;
      const uint64_t first = plain_blank & (closed << 1);
      const uint64_t ends = (plain_blank + first) & ~plain_blank;
      const uint64_t known = ends & ~(w.line_end | w.high);
      const uint64_t after_line_end = _pdep_u64(_pext_u64(known, ends), first);
      w.blank_starts |= after_line_end;
      open_line_end |= after_line_end >> 1;
    }
    w.stretch = present & ~(w.high | (w.line_end & ~open_line_end) | w.dollar | (w.apostrophe & (letter << 1)));
    return w;
  }
};

// The first place from `i` on whose byte is not in `mask`, or some place from 64 on when there is none in
// the window (as there is none from 64 on, whatever the mask).
[[gnu::always_inline]] inline size_t run_end(uint64_t mask, size_t i) {
  return i + static_cast<size_t>(std::countr_zero(~mask >> (i & 63)));
}

// The first byte from 0x80 up at or after `o`, 64 when the window holds none.
[[gnu::always_inline]] inline size_t high_from(const Window& w, size_t o) {
  const uint64_t high = o < 64 ? w.high >> o : 0;
  return high != 0 ? o + static_cast<size_t>(std::countr_zero(high)) : 64;
}

// The places in `range` (a stretch of `w`, from its first byte `bit` on) where a piece
// opens, as the bytewise reading has it (see read_stretch).
[[gnu::always_inline]] QL_WIDE inline uint64_t stretch_starts(const Window& w, uint64_t bit, uint64_t range) {
  const uint64_t letters = (w.upper | w.lower) & range, digits = w.digit & range, marks = w.other & range;
  const uint64_t blanks = w.blank & range, spaces = w.space & range;
  const uint64_t words = (letters & ~(letters << 1)) | (w.upper & range & (w.lower << 1));
  const uint64_t mark_runs = marks & ~(marks << 1) & ~(spaces << 1);
  const uint64_t leads = (blanks & ~w.line_end) | (mark_runs & ~(marks >> 1));
  const uint64_t firsts = digits & ~(digits << 1);
  uint64_t starts = bit | (words & ~(leads << 1)) | firsts | mark_runs | (w.blank_starts & range);
  const uint64_t triples = digits & (digits << 1) & (digits << 2);
  for (uint64_t t = firsts; (t = (t << 3) & triples) != 0;) starts |= t;
  return starts;
}

// Adds to `pieces` the pieces opening at `starts`, up to the first that opens once the count passes `limit`
// (the count is at most the limit before): that one's place is where the reading stops, given back; none
// when every piece is counted.
[[gnu::always_inline]] QL_WIDE inline std::optional<size_t> count_starts(uint64_t starts, uint64_t& pieces,
                                                                         uint64_t limit) {
  const auto count = static_cast<uint64_t>(std::popcount(starts));
  if (pieces + count - 1 > limit) {
    const uint64_t room = limit - pieces + 1;
    pieces += room;
    return static_cast<size_t>(std::countr_zero(_pdep_u64(uint64_t{1} << room, starts)));
  }
  pieces += count;
  return std::nullopt;
}

// What read_stretch did: nothing, read the pieces of a stretch, or read those of one that runs past the
// window up to the last that opens in it (from which a window of its own reads on).
enum class Stretch : uint8_t { None, Read, ReadOpen };

// Counts at once the pieces of the stretch of `w.stretch` bytes that opens at `o`, a piece's start in `w`
// (of `length` bytes; `high` is the first byte from 0x80 up at or after `o`, or 64), moving `o` past them
// and adding them to `pieces`. When the window cannot tell where the stretch's last piece ends (a
// contraction, a '$' before capitals, a byte from 0x80 up or the window's end follows it), the pieces
// before the last place in it that surely opens one are counted and `o` moves there. When the count
// passes `limit` inside the stretch, `o` moves to the piece at which the reading stops. Changes neither
// and returns None when no place that surely opens a piece lies past `o`.
//
// As the bytewise reading has it, a piece opens at each word but one that a lead opens (a blank other than
// a line end, or a mark that opens a piece and is its run's only one), at each run of numbers and every
// third number of it, at each run of marks but one that a space leads, and at a run of blanks and at its
// last byte (which leads what follows it) unless the run ends the text or in a line end, and after a
// run's last line end when blanks follow it (see Window::blank_starts). The line ends and slashes a run
// of marks takes in open nothing, and its piece ends where they do. A line end the stretch does not take
// in ends it: a run of blanks before it holds it.
[[gnu::always_inline]] QL_WIDE inline Stretch read_stretch(const Window& w, size_t& o, size_t high,
                                                           size_t length, uint64_t limit, uint64_t& pieces) {
  const uint64_t bit = uint64_t{1} << o;
  const auto at = [](uint64_t mask, size_t i) { return ((mask >> i) & 1) != 0; };
  size_t stop = std::min<size_t>(run_end(w.stretch, o), 64);
  size_t end = stop;
  bool exact = false;  // whether the last piece ends at `end`
  if (stop < high && stop < length) {
    if (at(w.line_end, stop)) {
      exact = true;
      if (at(w.blank, stop - 1)) {
        const uint64_t before = ~w.blank & ((uint64_t{1} << stop) - 1) & ~(bit - 1);
        if (before == 0) return Stretch::None;
        stop = end = 64 - static_cast<size_t>(std::countl_zero(before));
      }
    } else if (at(w.mark_tail & ~(w.other | w.blank), stop - 1)) {
      // The line ends and slashes a run of marks takes in end its piece.
      exact = true;
    }
  } else if (stop < high && stop == length) {  // the text's end (a window holds it only when shorter)
    exact = true;
  }
  const uint64_t range = (stop >= 64 ? ~uint64_t{0} : (uint64_t{1} << stop) - 1) & ~(bit - 1);
  uint64_t starts = stretch_starts(w, bit, range);
  Stretch read = Stretch::Read;
  if (!exact) {
    // What opens at the stretch's last byte may depend on the byte after it.
    const uint64_t sure = starts & ~((bit << 1) - 1) & ((uint64_t{1} << (stop - 1)) - 1);
    if (sure == 0) return Stretch::None;
    end = 63 - static_cast<size_t>(std::countl_zero(sure));
    starts &= (uint64_t{1} << end) - 1;
    if (stop >= 64) read = Stretch::ReadOpen;
  }
  // Past the limit, the reading stops at the piece that passes it: the caller stops there.
  if (const auto stop = count_starts(starts, pieces, limit)) {
    o = *stop;
    return Stretch::Read;
  }
  o = end;
  return read;
}

// The counter reading the classes of 64 bytes at once. A window opens at a piece's start and serves the
// pieces that start in it; one that runs past its end is read again from a window that opens at its
// start, and read byte by byte when it is longer than that, reads a byte from 0x80 up or is a word that
// meets an apostrophe (a contraction may follow). A window holds the text's end only when fewer than 64
// bytes are left, so a run that reaches its last place always goes on past it.
QL_WIDE uint64_t windowed_pieces(std::string_view text, uint64_t limit, bool* whole, uint64_t pieces,
                                 size_t* resume) {
  constexpr size_t kPast = 64;  // a piece the window cannot end
  const Reader r(text);
  const WindowReader reader;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t at = resume != nullptr ? *resume : 0;
  if (whole) *whole = true;
  while (at < n) {
    const size_t base = at;
    const bool to_end = n - at < 64;
    const size_t length = to_end ? n - at : 64;
    const Window w = reader.at(s + at, length, n >= 64);
    // Pieces (and the two to four a '$' adds) are far fewer than this many below the limit: no window
    // then needs to look at it.
    const bool near_limit = pieces >= limit || limit - pieces < 256;
    size_t high = high_from(w, 0);
    size_t o = 0;
    while (o < length) {
      if (near_limit && pieces > limit) {
        if (whole) *whole = false;
        if (resume != nullptr) *resume = base + o;
        return pieces;
      }
      // The end of the piece at `o`; from 64 on when the window cannot end it.
      const uint64_t bit = uint64_t{1} << o;
      size_t e = kPast;
      size_t seen = kPast;  // the last byte the piece's reading looks at: the one that ends its last run
      Stretch stretch;
      if (((w.stretch >> o) & (w.stretch >> 1 >> o) & 1) != 0 &&
          (stretch = read_stretch(w, o, high, length, limit, pieces)) != Stretch::None) {
        if (stretch == Stretch::ReadOpen) break;  // read on from a window that opens there
        continue;
      } else if ((w.word & bit) != 0) {
        // Words that follow one another, each after a lead (" and then", "a/b.c") or a small letter
        // ("camelCase"), are counted at once, one per first letter, up to the first place after a letter
        // that leads no further word; an apostrophe (a contraction) or a '$' before capitals stops them.
        if ((w.dollar & bit) == 0) {
          const size_t stop = static_cast<size_t>(std::countr_zero(w.words_stop & (~uint64_t{1} << o)));
          const size_t first = o + ((w.lead >> o) & 1);
          const uint64_t later = w.word_start & (~uint64_t{1} << first);  // first letters after this word's
          // Counted at once only when the reading would not stop before the last of them.
          if (stop < high && ((w.apostrophe >> (stop & 63)) & 1) == 0) {
            // This word, then one per first letter up to the stop.
            const uint64_t words = 1 + static_cast<uint64_t>(std::popcount(later & ((uint64_t{1} << stop) - 1)));
            if (pieces + words - 1 <= limit) {
              pieces += words;
              o = stop;
              continue;
            }
          } else if (stop == 64 && high == 64 && !to_end && later != 0) {
            // The words go on past the window: those before the last that begins in it are counted, and
            // the reading goes on from that one (at its lead, unless it begins after a small letter).
            const size_t last = 63 - static_cast<size_t>(std::countl_zero(later));
            const uint64_t words = 1 + static_cast<uint64_t>(std::popcount(later & ((uint64_t{1} << last) - 1)));
            if (pieces + words - 1 <= limit) {
              pieces += words;
              o = last - ((w.lead >> (last - 1)) & 1);
              continue;
            }
          }
        }
        e = run_end(w.lower, run_end(w.upper, o + ((w.lead >> o) & 1)));
        if (((w.apostrophe >> (e & 63)) & 1) != 0) {
          e = kPast;
        } else if ((w.dollar & bit) != 0 && e < high) {
          pieces += dollar_pieces(text.substr(base + o, e - o));
        }
      } else if ((w.digit & bit) != 0) {  // up to three numbers
        e = o + 1;
        if (((w.digit >> (e & 63)) & 1) != 0) ++e;
        if (((w.digit >> (e & 63)) & 1) != 0) ++e;
      } else if ((w.marks & bit) != 0) {  // then the line ends and slashes after them
        e = run_end(w.mark_tail, run_end(w.other, (w.space & bit) != 0 ? o + 2 : o + 1));
      } else if ((w.blank & bit) != 0) {
        // Up to the last line end of the run when it holds one; else the whole run when it ends the text
        // or is one byte long, else all but its last byte (which leads the next piece).
        const size_t i = run_end(w.blank, o);
        seen = i;
        if (i < 64) {
          const uint64_t line_ends = w.line_end & ((uint64_t{1} << i) - 1) & (~uint64_t{0} << o);
          if (line_ends != 0) {
            e = 64 - static_cast<size_t>(std::countl_zero(line_ends));
          } else {
            e = base + i >= n || i == o + 1 ? i : i - 1;
          }
        }
      }
      // Served by the masks when no byte it reads is from 0x80 up.
      if (seen == kPast) seen = e;
      if (seen < high) {
        ++pieces;
        o = e;
        continue;
      }
      if (e >= kPast && o > 0 && high == 64) break;  // read again from a window of its own
      const ReadPiece read = bytewise_piece_apart(r, text, base + o, pieces);
      pieces = read.pieces;
      o = read.end - base;
      high = high_from(w, o);
    }
    at = base + o;
  }
  if (resume != nullptr) *resume = at;
  return pieces;
}

// What counted_pieces gives for a text shorter than a window that is one stretch from its start to its end
// (but for the '$'s before capitals in it, and the line ends a closing run of marks takes in), read from
// `pieces` on: what windowed_pieces reads, its window's only stretch counted at once (most lines a guard
// weighs alone are such), stopping where read_stretch stops once the count passes `limit`. None when the
// text is no such stretch, or holds such a '$' and its count passes the limit: the caller then reads it as
// any other text.
QL_WIDE std::optional<uint64_t> short_stretch_pieces(std::string_view text, uint64_t limit, bool* whole, uint64_t pieces,
                                                    size_t* resume) {
  const size_t n = text.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const Window w = n <= 32 ? WindowReader().at<true>(s, n, false) : WindowReader().at(s, n, false);
  const uint64_t present = (uint64_t{1} << n) - 1;
  // A '$' before a capital ("$NINJA 12/40 CXX", a record's tag) ends no stretch here: the text's end is
  // known, so the word it opens is read to its end from the masks.
  if ((present & ~(w.stretch | w.dollar)) != 0) return std::nullopt;
  size_t stop = n;
  if (pieces > limit) {
    stop = 0;
  } else if (const uint64_t starts = stretch_starts(w, 1, present); (starts & w.dollar) == 0) {
    stop = count_starts(starts, pieces, limit).value_or(n);
  } else {
    // What each piece a '$' opens adds; counted at once only when the count stays within the limit (the
    // reading then stops at no piece).
    uint64_t added = 0;
    for (uint64_t dollars = starts & w.dollar; dollars != 0; dollars &= dollars - 1) {
      const auto o = static_cast<size_t>(std::countr_zero(dollars));
      const size_t e = run_end(w.lower, run_end(w.upper, o + 1));
      added += dollar_pieces(text.substr(o, e - o));
    }
    const uint64_t count = static_cast<uint64_t>(std::popcount(starts)) + added;
    if (count > limit - pieces) return std::nullopt;
    pieces += count;
  }
  if (whole) *whole = stop == n;
  if (resume != nullptr) *resume = stop;
  return pieces;
}

bool wide_supported() {
  static const bool supported =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return supported;
}

#undef QL_WIDE
#endif

// count_pieces, kept in this file so that each caller here gets a copy fitted to its arguments.
uint64_t counted_pieces(std::string_view text, uint64_t limit = UINT64_MAX, bool* whole = nullptr, uint64_t pieces = 0,
                        size_t* resume = nullptr) {
#if defined(QL_PIECES_WIDE)
  // A text this short reads faster one byte at a time than its window is made. A text shorter than a
  // window is mostly one stretch: its window is made with what that takes alone, from a shorter length on
  // (half a window for a text of 32 bytes at most).
  constexpr size_t kWideFrom = 24;
  constexpr size_t kStretchFrom = 8;
  const size_t from = resume != nullptr ? *resume : 0;
  if (text.size() < 64 && text.size() >= kStretchFrom && from == 0 && wide_supported()) {
    if (const auto counted = short_stretch_pieces(text, limit, whole, pieces, resume)) return *counted;
  }
  if (text.size() >= from + kWideFrom && wide_supported()) {
    return windowed_pieces(text, limit, whole, pieces, resume);
  }
#endif
  return bytewise_pieces(text, limit, whole, pieces, resume);
}

}  // namespace

uint64_t count_pieces(std::string_view text, uint64_t limit, bool* whole, uint64_t pieces, size_t* resume) {
  return counted_pieces(text, limit, whole, pieces, resume);
}

uint64_t count_pieces_bytewise(std::string_view text, uint64_t limit, bool* whole, uint64_t pieces, size_t* resume) {
  return bytewise_pieces(text, limit, whole, pieces, resume);
}

// The guards weigh the same texts more than once (a plugin's own guard, then the dispatcher's; a region's
// trial, then its road): the counts of longer views into the call's text are kept in the call's memo, found
// by their place there, and the last few counts of other longer texts per thread, found by the text's
// bytes (by its hash and length when it is long).
uint64_t estimate_tokens(std::string_view text) { return estimate_tokens_up_to(text, UINT64_MAX); }

namespace {

// Texts of the call's own from this size on are kept in the call's memo: a region's text is weighed by the
// guards of its trial and again by those of its road, on whichever thread reads it.
constexpr size_t kPlacedBytes = size_t{4} << 10;

// The parts a long text is counted ahead in (PartCounts): small enough that a guard's slice of it (some
// 128 KiB) holds several whole.
constexpr size_t kAheadPartBytes = size_t{32} << 10;

// The parts of the call's text counted ahead that this thread's counts of views into it take, while a
// PartCounts::Lent lasts.
constinit thread_local const PartCounts* lent_parts = nullptr;

// A count of a text, whole or stopped early.
struct KeptCount {
  uint64_t pieces = 0;
  bool whole = false;
  size_t stopped_at = 0;  // where a count that stopped early stopped
};

// estimate_tokens_up_to(text, limit) from what `count` already holds of the text, which it then holds: a
// count that stopped early serves any later limit it still exceeds, and a higher one goes on from where it
// stopped.
uint64_t count_on(KeptCount& count, std::string_view text, uint64_t limit) {
  if (count.whole || count.pieces > limit) return count.pieces;
  bool whole = true;
  count.pieces = counted_pieces(text, limit, &whole, count.pieces, &count.stopped_at);
  count.whole = whole;
  return count.pieces;
}

bool adds_up_at(std::string_view text, size_t at);

// The counts of the views into the call's text counted so far, by their place there (offset and size,
// the longer first of those at one offset): a view counted for the first time starts from those inside it
// (the guards weigh each slice, the bound on the document the whole text). Added to and read under its lock
// through a const value, as the memo shares its values; some thousands at most.
struct PlacedCounts {
  explicit PlacedCounts(size_t text_bytes) : most(1024 + text_bytes / 1024) {}
  struct Place {
    size_t offset, size;
    bool operator<(const Place& other) const {
      return offset != other.offset ? offset < other.offset : size > other.size;
    }
  };
  using Counts = std::vector<std::pair<Place, KeptCount>>;

  void keep(Place place, const KeptCount& count) const {
    const std::lock_guard lock(mutex);
    if (counts.size() < most || counts.contains(place)) counts[place] = count;
  }
  // The counts of the views inside [offset, offset + size) but that one, in their order.
  Counts inside(size_t offset, size_t size) const {
    Counts found;
    const std::lock_guard lock(mutex);
    for (auto it = counts.lower_bound({offset, size}); it != counts.end() && it->first.offset < offset + size; ++it) {
      const Place& place = it->first;
      if (place.offset + place.size <= offset + size && (place.offset != offset || place.size != size)) found.push_back(*it);
    }
    return found;
  }

  const size_t most;
  mutable std::mutex mutex;
  mutable std::map<Place, KeptCount> counts;
};

// The last place at or after `from` where counts add up in `text`, a few lines before its end at most, or
// npos.
size_t last_cut_from(std::string_view text, size_t from) {
  constexpr int kTries = 4;
  size_t end = text.size();
  for (int tries = 0; tries < kTries && end > from; ++tries) {
    const void* lf = memrchr(text.data() + from, '\n', end - from - 1);
    if (lf == nullptr) break;
    end = static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1;
    if (adds_up_at(text, end)) return end;
    --end;
  }
  return std::string_view::npos;
}

// A view of a text whose kept count is taken: [begin, end) of the text, `count` its pieces read so far.
struct CountedView {
  size_t begin, end;
  size_t spared;  // the bytes its count read
  const KeptCount* count;
};

// Of the kept counts of views inside `text` (at `offset` in the call's text), those whose ends are places
// where counts add up (or the text's own ends) and that overlap none another and spare the most bytes of
// reading, in their order. A count that stopped early before a place where counts add up both in the view
// and in the text (a slice weighed without its last line feed) is taken as one of the view up to there.
std::vector<CountedView> taken_views(std::string_view text, size_t offset, const PlacedCounts::Counts& inner) {
  using View = CountedView;
  std::vector<View> views;
  for (const auto& [place, kept] : inner) {
    const size_t begin = place.offset - offset;
    size_t end = begin + place.size;
    if (place.size == 0 || (begin != 0 && !adds_up_at(text, begin))) continue;
    if (end != text.size() && !adds_up_at(text, end)) {
      // A count that stopped early before a place where counts add up both in the view and in the text
      // (a slice weighed without its last line feed) is one of the text up to that place.
      if (kept.whole) continue;
      end = last_cut_from(text.substr(0, end), begin + kept.stopped_at);
      if (end == std::string_view::npos || !adds_up_at(text, end)) continue;
    }
    views.push_back({begin, end, kept.whole ? place.size : kept.stopped_at, &kept});
  }
  if (views.empty()) return {};
  // The most bytes spared by the first i views (by their ends), none overlapping another: by the last of
  // them taken, after the most spared by those that end before it begins, or not taken.
  std::sort(views.begin(), views.end(), [](const View& a, const View& b) { return a.end < b.end; });
  auto before = [&](size_t i) {
    return static_cast<size_t>(std::upper_bound(views.begin(), views.begin() + static_cast<ptrdiff_t>(i), views[i].begin,
                                                [](size_t at, const View& v) { return at < v.end; }) -
                               views.begin());
  };
  std::vector<size_t> most(views.size() + 1, 0);
  for (size_t i = 0; i < views.size(); ++i) most[i + 1] = std::max(most[i], views[i].spared + most[before(i)]);
  std::vector<View> taken;
  for (size_t i = views.size(); i > 0;) {
    if (most[i] == most[i - 1]) {
      --i;
    } else {
      taken.push_back(views[i - 1]);
      i = before(i - 1);
    }
  }
  std::reverse(taken.begin(), taken.end());
  return taken;
}

// A first count of `text` (at `offset` in the call's text) made of the kept counts of the views
// taken_views takes. The pieces between two are counted, and a view's count that stopped early is read on
// to its end, until the count passes `limit`: it then stops where the reading did, as count_on's would.
KeptCount count_around(std::string_view text, size_t offset, const PlacedCounts::Counts& inner, uint64_t limit) {
  // Read on up to each view's start, then from where its count stopped up to its end; once past the limit
  // the count stops where the reading did.
  KeptCount count;  // of text[0, count.stopped_at)
  for (const CountedView& view : taken_views(text, offset, inner)) {
    bool whole = true;
    count.pieces = counted_pieces(text.substr(0, view.begin), limit, &whole, count.pieces, &count.stopped_at);
    if (!whole) return count;
    count.pieces += view.count->pieces;
    count.stopped_at = view.begin + (view.count->whole ? view.end - view.begin : view.count->stopped_at);
    count.pieces = counted_pieces(text.substr(0, view.end), limit, &whole, count.pieces, &count.stopped_at);
    if (!whole) return count;
  }
  return count;
}

// The tag of the call's placed counts in its memo.
constexpr char kPlacedTag = 0;

// The count of a view into the call's text, kept in the call's memo by its place there, and among the
// call's placed counts from which a longer view counted later starts.
uint64_t placed_count(CallMemo& memo, std::string_view text, uint64_t limit) {
  static constexpr char kMemoTag = 0;
  const std::string_view held = memo.held_text();
  const auto kept = memo.find_placed<KeptCount>(&kMemoTag, text);
  const auto placed = memo.find_or_keep_lasting<PlacedCounts>(&kPlacedTag, TextDigest{}, sizeof(PlacedCounts),
                                                              [&] { return std::make_shared<const PlacedCounts>(held.size()); });
  const size_t offset = static_cast<size_t>(text.data() - held.data());
  KeptCount count;
  bool ahead_whole = false;
  std::optional<uint64_t> ahead;
  if (kept) {
    count = *kept;
  } else if (lent_parts != nullptr && (ahead = lent_parts->count_up_to_within(text, limit, ahead_whole))) {
    // The parts counted ahead inside the view stand for their bytes. A count past the limit is no count of
    // the view from its start: it is not kept.
    if (!ahead_whole) return *ahead;
    count = {*ahead, true, text.size()};
  } else {
    count = count_around(text, offset, placed->inside(offset, text.size()), limit);
  }
  const uint64_t pieces = count_on(count, text, limit);
  if (!kept || kept->pieces != count.pieces) {
    memo.keep_placed(&kMemoTag, text, std::make_shared<const KeptCount>(count), sizeof(KeptCount));
    placed->keep({offset, text.size()}, count);
  }
  return pieces;
}

}  // namespace

uint64_t estimate_tokens_up_to(std::string_view text, uint64_t limit) {
  if (text.size() < kRememberedBytes) return counted_pieces(text, limit);
  if (CallMemo* memo = active_call_memo(); memo != nullptr && text.size() >= kPlacedBytes && memo->holds(text)) {
    return placed_count(*memo, text, limit);
  }
  // A remembered text shorter than kCopiedBytes is found again by its bytes (a copy and a comparison read
  // less than a hash does, and a text of another size is passed over unread); a longer one by its hash,
  // so that a thread keeps no large copies.
  constexpr size_t kCopiedBytes = size_t{64} << 10;
  struct Remembered {
    size_t size = 0;
    uint64_t hash = 0;  // for a text of kCopiedBytes on
    std::string bytes;  // for a shorter one
    KeptCount count;
  };
  thread_local std::array<Remembered, 4> remembered{};
  thread_local size_t next = 0;
  const bool copied = text.size() < kCopiedBytes;
  std::optional<uint64_t> hash;
  auto hash_of_text = [&] {
    if (!hash) hash = xxh3_64(text);
    return *hash;
  };
  for (Remembered& r : remembered) {
    if (r.size == text.size() && (copied ? std::string_view(r.bytes) == text : r.hash == hash_of_text())) {
      return count_on(r.count, text, limit);
    }
  }
  Remembered& r = remembered[next];
  next = (next + 1) % remembered.size();
  r.size = text.size();
  r.hash = copied ? 0 : hash_of_text();
  if (copied) {
    r.bytes.assign(text);
  } else {
    r.bytes.clear();
  }
  r.count = {};
  return count_on(r.count, text, limit);
}

namespace {

// Whether the pieces of `text` add up across a cut at `at`: a line feed comes before it and, after it, an
// ASCII byte that is neither a blank, a line end nor a slash, or such a byte after spaces and tabs (an
// indented line), or a slash when an ASCII letter or number comes before the line feed. The piece holding
// the line feed then ends there (a run of blanks and line ends ends at its last line end, and the spaces
// after this one run into no further line end; punctuation takes in line ends and slashes only, and a line
// feed after a letter or number opens a run of its own; a line end leads no word) and no piece reads back
// past it.
bool adds_up_at(std::string_view text, size_t at) {
  if (at == 0 || at >= text.size() || text[at - 1] != '\n') return false;
  auto c = static_cast<unsigned char>(text[at]);
  if (c == '/') return at >= 2 && kBytes[static_cast<unsigned char>(text[at - 2])] <= Digit;
  for (size_t i = at + 1; c == ' ' || c == '\t'; ++i) {
    if (i == text.size()) return false;
    c = static_cast<unsigned char>(text[i]);
  }
  return c < 0x80 && !(c >= '\t' && c <= '\r');
}

// Offsets that cut the text into parts of about `part_bytes` whose counts add up to the whole text's:
// 0, each cut, then the text's size.
std::vector<size_t> part_cuts(std::string_view text, size_t part_bytes) {
  std::vector<size_t> cuts{0};
  for (size_t at = part_bytes; at < text.size();) {
    const size_t cut = next_count_cut(text, at + 1);
    if (cut == std::string_view::npos) break;
    cuts.push_back(cut);
    at = cut + part_bytes;
  }
  cuts.push_back(text.size());
  return cuts;
}

// The length of the run both texts close with, no longer than `most`.
size_t shared_suffix(std::string_view a, std::string_view b, size_t most) {
  const char* ea = a.data() + a.size();
  const char* eb = b.data() + b.size();
  size_t length = 0;
  for (; length + 8 <= most; length += 8) {
    uint64_t x, y;
    std::memcpy(&x, ea - length - 8, 8);
    std::memcpy(&y, eb - length - 8, 8);
    if (x != y) return length + static_cast<size_t>(std::countl_zero(x ^ y) >> 3);
  }
  while (length < most && ea[-1 - static_cast<ptrdiff_t>(length)] == eb[-1 - static_cast<ptrdiff_t>(length)]) ++length;
  return length;
}

}  // namespace

bool counts_add_up_at(std::string_view text, size_t at) { return adds_up_at(text, at); }

bool bounds_counted_part(std::string_view text, size_t at, size_t from) {
  return at == from || at == text.size() || (at >= from + 2 && adds_up_at(text, at));
}

size_t next_count_cut(std::string_view text, size_t from) {
  for (size_t lf = text.find('\n', from == 0 ? 0 : from - 1); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
    if (adds_up_at(text, lf + 1)) return lf + 1;
  }
  return std::string_view::npos;
}

std::pair<std::string_view, std::string_view> differing_middles(std::string_view input, std::string_view candidate) {
  const size_t prefix = shared_prefix_length(input, candidate);
  const size_t suffix = shared_suffix(input, candidate, std::min(input.size(), candidate.size()) - prefix);
  // The last cut inside the shared opening that is one of both texts: the byte after it is shared, but the
  // blanks that open its line may run up to where the texts part.
  size_t head = 0;
  for (size_t end = prefix < 2 ? 0 : prefix - 1; end > 0;) {  // a line feed before `end`
    const void* lf = memrchr(input.data(), '\n', end);
    if (lf == nullptr) break;
    end = static_cast<size_t>(static_cast<const char*>(lf) - input.data());
    if (adds_up_at(input, end + 1) && adds_up_at(candidate, end + 1)) {
      head = end + 1;
      break;
    }
  }
  // The first cut inside the shared closing, a line feed of it before and a byte of it after.
  const std::string_view closing = input.substr(input.size() - suffix);
  const size_t cut = next_count_cut(closing, 1);
  const size_t tail = cut == std::string_view::npos ? 0 : suffix - cut;
  return {input.substr(head, input.size() - head - tail), candidate.substr(head, candidate.size() - head - tail)};
}

namespace {

// A guard that weighs a long rewrite counts it by chunks and keeps each chunk's count for the rest of the
// call, found by the chunk's digest: the bound on the document weighs the kept rewrite again inside a token
// of the document (the rewrites of a road's slices joined), and finds there the chunks it holds. Chunks are
// cut where counts add up and where the bytes about the line feed choose, so the same lines are cut alike
// in any text that holds them, and a chunk's count is that of its bytes alone.
constexpr size_t kCarriedBytes = size_t{4} << 10;

// The chunks' counts of one call, kept in its memo as one value: the guards on every road add to it and the
// bound's workers read it without taking the memo's lock for each chunk (which kept them waiting on one
// another). Counts are added only while they are at most one per 256 bytes of the call's text.
struct ChunkCounts {
  struct Hash {
    size_t operator()(const TextDigest& d) const { return static_cast<size_t>(d.hash.low64); }
  };
  explicit ChunkCounts(size_t text_bytes) : most(4096 + text_bytes / 256) {}
  const size_t most;
  // Added to through a const value: the memo shares its values as such.
  mutable tbb::concurrent_unordered_map<TextDigest, uint64_t, Hash> counts;
};
constexpr char kChunkTag = 0;

// The call's chunk counts when a guard kept any.
std::shared_ptr<const ChunkCounts> kept_chunks(const CallMemo& memo) { return memo.find<ChunkCounts>(&kChunkTag, TextDigest{}); }

// How many bits of a line start's hash must be zero for a cut to be chosen there: one line start in 64, in
// fewer for a long input (some thousand chunks at most). The same all through a call.
int chunk_bits(const CallMemo& memo) { return 6 + static_cast<int>(std::bit_width(memo.held_text().size() >> 22)); }
// The least length of a chunk: chunks begun at different places (a rewrite's start, a token's) soon meet
// at the same cut, from which on they are cut alike.
constexpr size_t kChunkLeast = 512;

// The first place from `from` on where the eight bytes on either side of a line feed choose a cut and
// counts add up, or npos. The choice is made first: it costs less than asking whether counts add up.
// The line feeds are found 64 bytes at a time (any_line_feed), not by a byte search per line.
size_t next_chunk_cut(std::string_view text, size_t from, int bits) {
  const char* s = text.data();
  const size_t n = text.size();
  // Line feeds from the one before the first place tried, up to the last that leaves eight bytes after it.
  const size_t first = std::max<size_t>(from, 8);
  if (first + 8 > n) return std::string_view::npos;
  const size_t begin = first - 1;
  size_t cut = std::string_view::npos;
  any_line_feed(text.substr(begin, n - 8 - begin), [&](size_t lf) {
    const size_t at = begin + lf + 1;
    uint64_t before, after;
    std::memcpy(&before, s + at - 8, 8);
    std::memcpy(&after, s + at, 8);
    if (((before ^ (after * 0x9E3779B97F4A7C15)) * 0xC2B2AE3D27D4EB4F) >> (64 - bits) != 0 || !adds_up_at(text, at)) {
      return false;
    }
    cut = at;
    return true;
  });
  return cut;
}

// The count of `text`, chunk by chunk: a chunk's count kept in `chunks` is taken, and another is counted
// and, when `keep`, kept there.
uint64_t chunked_count(std::string_view text, int bits, const ChunkCounts& chunks, bool keep) {
  uint64_t total = 0;
  for (size_t begin = 0; begin < text.size();) {
    const size_t cut = begin + kChunkLeast < text.size() ? next_chunk_cut(text, begin + kChunkLeast, bits) : std::string_view::npos;
    const size_t end = cut == std::string_view::npos ? text.size() : cut;
    const std::string_view chunk = text.substr(begin, end - begin);
    const TextDigest digest = TextDigest::of(chunk);
    if (const auto known = chunks.counts.find(digest); known != chunks.counts.end()) {
      total += known->second;
    } else {
      const uint64_t count = counted_pieces(chunk);
      total += count;
      if (keep && chunks.counts.size() < chunks.most) chunks.counts.emplace(digest, count);
    }
    begin = end;
  }
  return total;
}

// The count of a part of a candidate a guard weighs: one of kCarriedBytes on is counted by chunks, each
// kept for the bound.
uint64_t carried_count(std::string_view part) {
  CallMemo* memo = active_call_memo();
  if (memo == nullptr || part.size() < kCarriedBytes) return estimate_tokens(part);
  const size_t text_bytes = memo->held_text().size();
  const auto chunks = memo->find_or_keep_lasting<ChunkCounts>(&kChunkTag, TextDigest{}, sizeof(ChunkCounts),
                                                              [text_bytes] { return std::make_shared<const ChunkCounts>(text_bytes); });
  return chunked_count(part, chunk_bits(*memo), *chunks, true);
}

// The length of the line of `text` that starts at `at`, its line feed included.
size_t line_length(std::string_view text, size_t at) {
  const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
  return lf == nullptr ? text.size() - at : static_cast<size_t>(static_cast<const char*>(lf) - (text.data() + at)) + 1;
}

// How far apart two lines that differ are looked for a line both share again: the candidate's lines (a
// rewrite seldom writes more than it reads), and the input's (a rewrite may drop a long run).
constexpr size_t kCandidateReach = 16;
constexpr size_t kInputReach = 1024;
constexpr size_t kNear = 8;
// How many line starts are tried, from either end of a shared run, for a place that bounds a part.
constexpr size_t kCutTries = 8;
// Middles shorter than this are counted whole: looking for shared lines would cost more than it saves.
constexpr size_t kSharedRunsFrom = 512;
// Once the walk is past this many bytes of the input's middle, the runs must have left out one byte in
// kRunsWorthFrom of them for the walk to go on; otherwise both middles are counted whole.
constexpr size_t kRunsWeighedAfter = size_t{32} << 10;
constexpr size_t kRunsWorthFrom = 2;

// The lines of a text from some start on, at most `Reach` of them, each found when first asked for and
// once however many times the walk comes back to it: a window moved on to one of its own line starts keeps
// the lines it already holds from there.
struct HeldLine {
  size_t start, length;
};
template <size_t Reach>
class LineWindow {
 public:
  explicit LineWindow(std::string_view text) : text_(text) {}

  // Holds the lines from `at` on (`at` a line start or the text's end).
  void from(size_t at) {
    size_t i = begin_;
    const size_t end = begin_ + count_;
    while (i < end && lines_[i].start < at) ++i;
    if (i < end && lines_[i].start == at) {
      count_ -= i - begin_;
      begin_ = i;
    } else {
      begin_ = count_ = 0;
      next_ = at;
    }
    if (begin_ + Reach > lines_.size()) {
      std::copy_n(lines_.begin() + static_cast<ptrdiff_t>(begin_), count_, lines_.begin());
      begin_ = 0;
    }
  }

  // Whether there is an `i`th line (from 0) within reach.
  bool has(size_t i) {
    for (; count_ <= i && count_ < Reach && next_ < text_.size(); ++count_) {
      const size_t length = line_length(text_, next_);
      lines_[begin_ + count_] = {next_, length};
      next_ += length;
    }
    return i < count_;
  }
  // How many lines are held: all there are within reach up to the last asked for, or more.
  size_t held() const { return count_; }
  // How many lines there are within reach.
  size_t size() {
    has(Reach - 1);
    return count_;
  }
  const HeldLine& operator[](size_t i) const { return lines_[begin_ + i]; }

 private:
  std::string_view text_;
  std::array<HeldLine, 4 * Reach> lines_{};
  size_t begin_ = 0, count_ = 0;
  size_t next_ = 0;  // where the line after the last held begins
};

// The counts a guard kept for the dispatcher's guard that follows it on this thread, found again by the
// texts' differing middles, of which alone the counts are made: a plugin's own guard and the dispatcher's
// weigh the same rewrite of the same slice, and a trial of a plugin on a whole region is weighed as its
// run on the region's slice is, the two texts one shared line end longer. Taken by the next pair weighed,
// whichever it is. The candidate middle's bytes are copied and compared, not hashed: the next pair is
// mostly the same one, which a hash would read in full twice and a comparison reads once (a different
// candidate of the same size mostly differs early).
// An input that is a view into the call's text is kept as that view (valid while the same holding of the
// text lasts), not copied: it is compared, byte for byte when it is not the same view.
struct Kept {
  bool filled = false;
  const char* input_at = nullptr;
  uint64_t holding = 0;
  std::string input;      // the input middle's bytes when it is no view into the call's text
  std::string candidate;  // the candidate middle's bytes
  size_t input_size = 0;  // the input middle's
  std::optional<uint64_t> candidate_tokens;
  std::optional<uint64_t> input_tokens;
  uint64_t input_limit = 0;
};
thread_local Kept kept;
// Copies longer than this are let go once taken: a thread keeps no large buffer after one large slice.
constexpr size_t kKeptCapacity = size_t{1} << 20;

// The holding of the call's text that `text` is a view into, or 0.
uint64_t holding_of(std::string_view text) {
  const CallMemo* memo = active_call_memo();
  return memo != nullptr && memo->holds(text) ? memo->holding() : 0;
}

// Whether the kept input is `input` (of the kept input's size).
bool kept_input_is(std::string_view input) {
  if (kept.input_at == nullptr) return std::string_view(kept.input) == input;
  const CallMemo* memo = active_call_memo();
  if (memo == nullptr || memo->holding() != kept.holding) return false;
  return input.data() == kept.input_at || std::memcmp(input.data(), kept.input_at, input.size()) == 0;
}

// Sets `buffer` to `text`, or lets go of a large buffer when `text` is empty.
void keep_bytes(std::string& buffer, std::string_view text) {
  if (text.empty() && buffer.capacity() > kKeptCapacity) {
    std::string().swap(buffer);
  } else {
    buffer.assign(text);
  }
}

}  // namespace

DifferingSpans::DifferingSpans(std::string_view input, std::string_view candidate) : input_(input), candidate_(candidate) {
  if (!kept.filled) return;
  kept.filled = false;
  const auto& [in, out] = middles();
  const bool same = kept.input_size == in.size() && kept.candidate.size() == out.size() &&
                    std::string_view(kept.candidate) == out && kept_input_is(in);
  keep_bytes(kept.candidate, {});
  keep_bytes(kept.input, {});
  if (!same) return;
  candidate_tokens_ = kept.candidate_tokens;
  input_tokens_ = kept.input_tokens;
  input_limit_ = kept.input_limit;
}

void DifferingSpans::keep() {
  // Short texts count for less than they copy: a line's rewrite weighed line by line keeps nothing for
  // the next line's.
  if (input_.size() + candidate_.size() < kRememberedBytes) return;
  const auto& [in, out] = middles();
  const uint64_t holding = holding_of(in);
  kept.filled = true;
  kept.input_at = holding != 0 ? in.data() : nullptr;
  kept.holding = holding;
  keep_bytes(kept.input, holding != 0 ? std::string_view() : in);
  keep_bytes(kept.candidate, out);
  kept.input_size = in.size();
  kept.candidate_tokens = candidate_tokens_;
  kept.input_tokens = input_tokens_;
  kept.input_limit = input_limit_;
}

const std::pair<std::string_view, std::string_view>& DifferingSpans::middles() {
  if (!middles_) middles_ = differing_middles(input_, candidate_);
  return *middles_;
}

const std::pair<std::string_view, std::string_view>* DifferingSpans::sole_part() {
  const auto& both = middles();
  return both.first.size() + both.second.size() < kSharedRunsFrom ? &both : nullptr;
}

const std::vector<std::pair<std::string_view, std::string_view>>& DifferingSpans::parts() {
  if (parts_) return *parts_;
  auto& parts = parts_.emplace();
  if (const auto* sole = sole_part()) {
    parts.push_back(*sole);
    return parts;
  }
  const std::string_view in = middles().first, out = middles().second;
  // Lines both middles share at places that differ (a run of lines the rewrite left alone between two it
  // changed) count the same in both as well: each run, cut where counts add up on both sides, is left out,
  // and the parts between runs are what is counted. The middles are walked line by line; where lines
  // differ, the input's lines on are held against the candidate's next few until one of them recurs.
  size_t p = 0, q = 0;                // the lines compared next
  size_t part_in = 0, part_out = 0;  // where the part being gathered began
  size_t left_out = 0;               // the input's bytes the runs so far leave out
  bool weighed = false;              // whether the walk was weighed (see kRunsWeighedAfter)
  LineWindow<kCandidateReach> ahead(out);
  LineWindow<kNear> near(in);
  while (p < in.size() && q < out.size()) {
    ahead.from(q);
    near.from(p);
    // Near lines first, pair by pair (a line changed, a few dropped or added), then the input's further lines
    // against all of the candidate's held (a long run dropped). Lines are found only as far as compared.
    auto same = [&](const HeldLine& a, const HeldLine& b) {
      return a.length == b.length && std::memcmp(in.data() + a.start, out.data() + b.start, a.length) == 0;
    };
    bool found = false;
    for (size_t d = 0; !found && d < 2 * kNear; ++d) {
      near.has(std::min(d, kNear - 1));
      ahead.has(d);
      const size_t near_lines = near.held(), lines = ahead.held();
      for (size_t a = d < lines ? 0 : d - lines + 1; a <= std::min(d, near_lines - 1) && a < near_lines; ++a) {
        if (!same(near[a], ahead[d - a])) continue;
        p = near[a].start, q = ahead[d - a].start, found = true;
        break;
      }
    }
    const size_t lines = found ? 0 : ahead.size(), near_lines = found ? 0 : near.size();
    // The held lines' lengths by their low bits: most of the input's lines further on match none by length.
    uint64_t held_lengths = 0;
    for (size_t b = 0; b < lines; ++b) held_lengths |= uint64_t{1} << (ahead[b].length & 63);
    for (size_t at = p, a = 0; !found && a < kInputReach && at < in.size(); ++a) {
      const size_t length = a < near_lines ? near[a].length : line_length(in, at);
      for (size_t b = 0; (held_lengths >> (length & 63) & 1) != 0 && b < lines; ++b) {
        if (ahead[b].length != length || std::memcmp(in.data() + at, out.data() + ahead[b].start, length) != 0) continue;
        p = at, q = ahead[b].start, found = true;
        break;
      }
      at += length;
    }
    if (!found) break;
    // The run of whole lines shared from (p, q), and the first and last places in it, a few lines from
    // either end at most, that can bound a part on both sides.
    const size_t shared = shared_prefix_length(in.substr(p), out.substr(q));
    size_t run = shared;
    if (p + shared < in.size() || q + shared < out.size()) {
      const void* lf = memrchr(in.data() + p, '\n', shared);
      run = lf == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(lf) - (in.data() + p)) + 1;
    }
    auto bounds = [&](size_t at) {
      return bounds_counted_part(in, p + at, part_in) && bounds_counted_part(out, q + at, part_out);
    };
    size_t first = std::string_view::npos, last = std::string_view::npos;
    for (size_t at = 0, tries = 0; at < run && tries < kCutTries; at += line_length(in, p + at), ++tries) {
      if (bounds(at)) {
        first = at;
        break;
      }
    }
    for (size_t at = run, tries = 0; first != std::string_view::npos && at >= first + 2 && tries < kCutTries; ++tries) {
      if (bounds(at)) {
        last = at;
        break;
      }
      const void* lf = at < 2 ? nullptr : memrchr(in.data() + p, '\n', at - 1);
      if (lf == nullptr) break;
      at = static_cast<size_t>(static_cast<const char*>(lf) - (in.data() + p)) + 1;
    }
    if (last != std::string_view::npos) {  // found only at least two bytes past `first`
      if (p + first > part_in || q + first > part_out) {
        parts.emplace_back(in.substr(part_in, p + first - part_in), out.substr(part_out, q + first - part_out));
      }
      part_in = p + last, part_out = q + last;
      left_out += last - first;
    }
    p += run, q += run;
    if (!weighed && p >= kRunsWeighedAfter) {
      // Middles that share few lines (a rewrite of most lines) are counted whole: the walk would cost
      // about what it spares, and whole counts are the ones the guards after this one and the bound on
      // the document find again.
      weighed = true;
      if (left_out * kRunsWorthFrom < p) {
        parts.assign(1, middles());
        return parts;
      }
    }
  }
  if (part_in < in.size() || part_out < out.size()) parts.emplace_back(in.substr(part_in), out.substr(part_out));
  return parts;
}

uint64_t DifferingSpans::candidate_tokens() {
  if (candidate_tokens_) return *candidate_tokens_;
  uint64_t tokens = 0;
  if (const auto* sole = sole_part()) {
    tokens = estimate_tokens(sole->second);
  } else {
    for (const auto& part : parts()) tokens += carried_count(part.second);
  }
  candidate_tokens_ = tokens;
  return tokens;
}

uint64_t DifferingSpans::input_tokens_up_to(uint64_t limit) {
  // A count that stopped early is a lower bound of the whole one: it serves any limit it exceeds.
  if (input_tokens_ && (*input_tokens_ <= input_limit_ || *input_tokens_ > limit)) return *input_tokens_;
  uint64_t tokens = 0;
  if (const auto* sole = sole_part()) {
    tokens = estimate_tokens_up_to(sole->first, limit);
  } else {
    for (const auto& part : parts()) {
      if (tokens > limit) break;
      tokens += estimate_tokens_up_to(part.first, limit - tokens);
    }
  }
  input_tokens_ = tokens;
  input_limit_ = limit;
  return tokens;
}

namespace {

// Parts small enough that a text of half a megabyte is already counted by more than one worker.
constexpr size_t kPartBytes = size_t{256} << 10;

// The sum of count(part) over the parts of a text of 2 * kPartBytes on, counted on the pool.
template <typename Count>
uint64_t sum_over_parts(std::string_view text, Count count) {
  const std::vector<size_t> cuts = part_cuts(text, kPartBytes);
  return tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, cuts.size() - 1, 1), uint64_t{0},
      [&](const tbb::blocked_range<size_t>& parts, uint64_t sum) {
        for (size_t i = parts.begin(); i != parts.end(); ++i) sum += count(text.substr(cuts[i], cuts[i + 1] - cuts[i]));
        return sum;
      },
      std::plus<>());
}

}  // namespace

uint64_t estimate_tokens_in_parts(std::string_view text) {
  if (text.size() < 2 * kPartBytes) return estimate_tokens(text);
  return sum_over_parts(text, [](std::string_view part) { return counted_pieces(part); });
}

uint64_t estimate_tokens_in_parts(std::string_view text, const CallMemo* memo) {
  // A text shorter than a chunk (most of a document's tokens) is counted as it stands: no guard kept its
  // count, and a copy kept for the guards' next weighing would outlast its use.
  if (text.size() < kCarriedBytes) return counted_pieces(text);
  const auto chunks = memo != nullptr ? kept_chunks(*memo) : nullptr;
  if (chunks == nullptr) {
    // A text of the call's own may have a count kept by its place. Another (a token the plugins wrote) was
    // weighed by the guards by its differing spans alone: no whole count of it is kept on this thread, and
    // keeping one (a copy, or a hash of a long text) would outlast its use.
    if (memo != nullptr && !memo->holds(text) && text.size() < 2 * kPartBytes) return counted_pieces(text);
    return estimate_tokens_in_parts(text);
  }
  const int bits = chunk_bits(*memo);
  if (text.size() < 2 * kPartBytes) return chunked_count(text, bits, *chunks, false);
  return sum_over_parts(text, [&](std::string_view part) { return chunked_count(part, bits, *chunks, false); });
}

namespace {

// A stretch of a text left to count: the pieces of `text` from `from` on, as a reading of `text` that
// stopped there goes on (a piece is read from its own first byte on, so the bytes before `from` are only
// looked back at).
struct PartRead {
  std::string_view text;
  size_t from = 0;
};

// Adds to `reads` the pieces of `text` from `from` on, cut where counts add up into parts of about
// kPartBytes (the first read on from `from`, the others from their start), as part_cuts cuts a text.
void add_reads(std::vector<PartRead>& reads, std::string_view text, size_t from) {
  for (size_t begin = 0; from < text.size();) {
    const size_t cut = next_count_cut(text, from + kPartBytes + 1);
    const size_t end = cut == std::string_view::npos ? text.size() : cut;
    reads.push_back({text.substr(begin, end - begin), from - begin});
    begin = from = end;
  }
}

// The stretches `reads` counted on the pool up to `limit` after `counted` pieces already: the whole count
// when at most `limit`, otherwise some number above it. Each stretch is read by one worker some pieces at a
// time (a reading that stops goes on where it stopped), each go added to the shared count: the counts so
// far are a lower bound of the whole text's, so once they pass the limit every worker stops, the stretches
// read side by side too.
uint64_t count_parts_up_to(const std::vector<PartRead>& reads, uint64_t counted_before, uint64_t limit) {
  constexpr uint64_t kStretchPieces = uint64_t{8} << 10;
  if (counted_before > limit || reads.empty()) return counted_before;
  std::atomic<uint64_t> counted{counted_before};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, reads.size(), 1), [&](const tbb::blocked_range<size_t>& parts) {
    for (size_t i = parts.begin(); i != parts.end(); ++i) {
      const std::string_view part = reads[i].text;
      uint64_t pieces = 0;
      size_t resume = reads[i].from;
      for (bool whole = false; !whole;) {
        const uint64_t so_far = counted.load(std::memory_order_relaxed);
        if (so_far > limit) return;
        whole = true;
        const uint64_t before = pieces;
        // No stretch longer than what the limit still takes: the workers side by side read little past it
        // (a short document's bound is passed by the input's first lines).
        const uint64_t stretch = limit - so_far < kStretchPieces ? limit - so_far + 1 : kStretchPieces;
        pieces = counted_pieces(part, pieces + stretch, &whole, pieces, &resume);
        counted.fetch_add(pieces - before, std::memory_order_relaxed);
      }
    }
  });
  return counted.load();
}

// Adds to `reads` what is left to read of `text`, a view into the call's text held by `memo`, once the
// counts the guards kept of views inside it are taken (their sum added to `known`): the stretches between
// those views, and each view from where its count stopped. With no such view, the whole text.
void add_reads_around_kept(std::vector<PartRead>& reads, const CallMemo* memo, std::string_view text, uint64_t& known) {
  const auto placed = memo != nullptr && memo->holds(text) ? memo->find<PlacedCounts>(&kPlacedTag, TextDigest{}) : nullptr;
  if (placed == nullptr) {
    add_reads(reads, text, 0);
    return;
  }
  const size_t offset = static_cast<size_t>(text.data() - memo->held_text().data());
  const PlacedCounts::Counts inner = placed->inside(offset, text.size());
  size_t head = 0;  // where the last view taken ends
  for (const CountedView& view : taken_views(text, offset, inner)) {
    add_reads(reads, text.substr(head, view.begin - head), 0);
    known += view.count->pieces;
    if (!view.count->whole) add_reads(reads, text.substr(view.begin, view.end - view.begin), view.count->stopped_at);
    head = view.end;
  }
  add_reads(reads, text.substr(head), 0);
}

}  // namespace

uint64_t estimate_tokens_up_to_in_parts(std::string_view text, uint64_t limit) {
  const CallMemo* memo = active_call_memo();
  if (text.size() < 2 * kPartBytes) {
    // A limit of one piece per 64 bytes (a short document weighed against its input) is passed within a
    // short stretch of most texts: sooner than a text that is no view of the call's own is hashed whole to
    // find a count kept of it.
    if (limit < text.size() / 64 && (memo == nullptr || !memo->holds(text))) return counted_pieces(text, limit);
    return estimate_tokens_up_to(text, limit);
  }
  // The guards kept counts of the call's text (a plugin weighs a whole slice, most often stopped once it
  // outnumbers the rewrite): those taken, only the rest is read.
  uint64_t known = 0;
  std::vector<PartRead> reads;
  add_reads_around_kept(reads, memo, text, known);
  return count_parts_up_to(reads, known, limit);
}

PartCounts::PartCounts(std::string_view text)
    : text_(text), cuts_(part_cuts(text, kAheadPartBytes)), counts_(cuts_.size() - 1, 0), counted_(cuts_.size() - 1) {}

PartCounts::Lent::Lent(const PartCounts& parts) : before_(std::exchange(lent_parts, &parts)) {}

PartCounts::Lent::~Lent() { lent_parts = before_; }

void PartCounts::count_ahead(const std::atomic<bool>& stop, uint64_t enough) {
  tbb::parallel_for(tbb::blocked_range<size_t>(0, counts_.size(), 1), [&](const tbb::blocked_range<size_t>& parts) {
    for (size_t i = parts.begin(); i != parts.end(); ++i) {
      if (stop.load(std::memory_order_relaxed) || ahead_.load(std::memory_order_relaxed) > enough) return;
      counts_[i] = counted_pieces(text_.substr(cuts_[i], cuts_[i + 1] - cuts_[i]));
      counted_[i].store(1, std::memory_order_release);
      ahead_.fetch_add(counts_[i], std::memory_order_relaxed);
    }
  });
}

std::optional<PartCounts::Inside> PartCounts::inside(std::string_view view) const {
  if (view.size() < 2 * kAheadPartBytes || !lies_within(view, text_)) return std::nullopt;
  const size_t begin = static_cast<size_t>(view.data() - text_.data());
  const size_t end = begin + view.size();
  // The first part that starts inside the view, and the counted parts that follow it inside the view.
  const size_t first = static_cast<size_t>(std::lower_bound(cuts_.begin(), cuts_.end(), begin) - cuts_.begin());
  size_t last = first;
  uint64_t middle = 0;
  while (last + 1 < cuts_.size() && cuts_[last + 1] <= end && counted_[last].load(std::memory_order_acquire)) {
    middle += counts_[last++];
  }
  if (last == first) return std::nullopt;
  // The parts add up to the count of the stretch they cover, as they do to the text's; the view's bytes
  // before and after that stretch add to it where the view's counts add up at its two ends.
  const size_t head = cuts_[first] - begin;
  const size_t tail = cuts_[last] - begin;
  const auto ends_part = [&](size_t at) { return at == 0 || at == view.size() || (at >= 2 && adds_up_at(view, at)); };
  if (!ends_part(head) || !ends_part(tail)) return std::nullopt;
  return Inside{head, tail, middle};
}

std::optional<uint64_t> PartCounts::count_within(std::string_view view, const CallMemo* memo) const {
  const auto parts = inside(view);
  if (!parts) return std::nullopt;
  return estimate_tokens_in_parts(view.substr(0, parts->head), memo) + parts->pieces +
         estimate_tokens_in_parts(view.substr(parts->tail), memo);
}

std::optional<uint64_t> PartCounts::count_up_to_within(std::string_view view, uint64_t limit, bool& whole) const {
  const auto parts = inside(view);
  if (!parts) return std::nullopt;
  // The parts' count is a lower bound of the view's: past the limit, it is the answer.
  uint64_t pieces = parts->pieces;
  whole = pieces <= limit;
  if (whole) pieces = counted_pieces(view.substr(0, parts->head), limit, &whole, pieces);
  if (whole) pieces = counted_pieces(view.substr(parts->tail), limit, &whole, pieces);
  return pieces;
}

uint64_t PartCounts::up_to(uint64_t limit) {
  // The parts counted ahead, then each run of parts left, which takes the counts the guards kept of views
  // inside it as estimate_tokens_up_to_in_parts does.
  const CallMemo* memo = active_call_memo();
  uint64_t counted = 0;
  std::vector<PartRead> reads;
  for (size_t i = 0; i < counts_.size();) {
    if (counted_[i].load(std::memory_order_relaxed)) {
      counted += counts_[i++];
      continue;
    }
    const size_t first = i;
    while (i < counts_.size() && !counted_[i].load(std::memory_order_relaxed)) ++i;
    add_reads_around_kept(reads, memo, text_.substr(cuts_[first], cuts_[i] - cuts_[first]), counted);
  }
  return count_parts_up_to(reads, counted, limit);
}

namespace {

// The counts of a short pair, whole: the candidate's, then the input's up to it. Finding where the texts
// differ costs more than it saves on a line's rewrite, and the lines they share count the same in both,
// so the whole counts compare as the differing parts' do.
std::pair<uint64_t, uint64_t> counted_pair(std::string_view input, std::string_view candidate) {
  const uint64_t after = counted_pieces(candidate);
  return {after, counted_pieces(input, after)};
}

// Whether `a` and `b` are alike but for which ASCII digit stands where both hold one. The counter tells
// ASCII digits apart from other bytes only, never from one another, so such texts read the same pieces:
// the same count, and the same number past a limit where the reading stops.
bool alike_but_digits(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const size_t n = a.size();
  size_t i = 0;
  constexpr uint64_t kEach = 0x0101010101010101, kHigh = 0x8080808080808080;
  // The high bit of each byte that is an ASCII digit (see DigitShape::first_misfit).
  auto digits = [](uint64_t w) {
    const uint64_t up = w | kHigh;
    return (up - kEach * '0') & ~(up - kEach * ':') & ~w & kHigh;
  };
#if defined(QL_PIECES_WIDE)
  // Sixteen bytes at a time (the last sixteen over some read already): alike where equal or both digits.
  if (n >= 16) {
    const __m128i below = _mm_set1_epi8('0' - 1), above = _mm_set1_epi8('9' + 1);
    auto alike = [&](size_t at) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a.data() + at));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.data() + at));
      // Signed compares: bytes from 0x80 up are below '0'.
      const __m128i dx = _mm_and_si128(_mm_cmpgt_epi8(x, below), _mm_cmplt_epi8(x, above));
      const __m128i dy = _mm_and_si128(_mm_cmpgt_epi8(y, below), _mm_cmplt_epi8(y, above));
      const __m128i ok = _mm_or_si128(_mm_cmpeq_epi8(x, y), _mm_and_si128(dx, dy));
      return _mm_movemask_epi8(ok) == 0xFFFF;
    };
    for (; i + 16 <= n; i += 16) {
      if (!alike(i)) return false;
    }
    return i == n || alike(n - 16);
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    const uint64_t differ = x ^ y;
    if (differ == 0) continue;
    const uint64_t differing = (((differ & ~kHigh) + ~kHigh) | differ) & kHigh;
    if ((differing & ~(digits(x) & digits(y))) != 0) return false;
  }
  for (; i < n; ++i) {
    if (a[i] != b[i] && !(is_ascii_digit(a[i]) && is_ascii_digit(b[i]))) return false;
  }
  return true;
}

// The last short pair counted on this thread and its counts: a rewrite of one line after another weighs
// pairs that mostly differ only in their numbers (times, ids), which then count the same.
struct LastPair {
  std::array<char, kRememberedBytes> bytes;  // the input, then the candidate
  size_t input_size = 0, candidate_size = 0;
  std::pair<uint64_t, uint64_t> counts;
  bool held = false;
};
thread_local LastPair last_pair;

// counted_pair of a short pair (of fewer than kRememberedBytes bytes together), from the last pair's
// counts when the two are alike but for their digits.
std::pair<uint64_t, uint64_t> short_pair_counts(std::string_view input, std::string_view candidate) {
  LastPair& last = last_pair;
  const std::string_view last_input(last.bytes.data(), last.input_size);
  const std::string_view last_candidate(last.bytes.data() + last.input_size, last.candidate_size);
  if (last.held && alike_but_digits(input, last_input) && alike_but_digits(candidate, last_candidate)) {
    return last.counts;
  }
  last.counts = counted_pair(input, candidate);
  if (!input.empty()) std::memcpy(last.bytes.data(), input.data(), input.size());
  if (!candidate.empty()) std::memcpy(last.bytes.data() + input.size(), candidate.data(), candidate.size());
  last.input_size = input.size();
  last.candidate_size = candidate.size();
  last.held = true;
  return last.counts;
}

// Whether a pair is short enough for short_pair_counts: what DifferingSpans::keep() would not keep.
bool short_pair(std::string_view input, std::string_view candidate) {
  return input.size() + candidate.size() < kRememberedBytes;
}

}  // namespace

bool reads_no_more(std::string_view input, std::string_view candidate) {
  if (short_pair(input, candidate)) {
    const auto [after, before] = short_pair_counts(input, candidate);
    return after < before || (after == before && candidate.size() <= input.size());
  }
  // Only where the texts differ (the lines they share count the same in both); the input is read only as
  // far as it takes to outnumber the candidate (most rewrites are far shorter).
  DifferingSpans differing(input, candidate);
  const uint64_t after = differing.candidate_tokens();
  const uint64_t before = differing.input_tokens_up_to(after);
  differing.keep();
  return after < before || (after == before && candidate.size() <= input.size());
}

bool reads_fewer(std::string_view input, std::string_view candidate) {
  if (short_pair(input, candidate)) {
    const auto [after, before] = short_pair_counts(input, candidate);
    return after < before;
  }
  DifferingSpans differing(input, candidate);
  const uint64_t after = differing.candidate_tokens();
  const bool fewer = after < differing.input_tokens_up_to(after);
  differing.keep();
  return fewer;
}

uint64_t estimate_entry_tokens(std::string_view key, std::string_view value) {
  // Most entries are short: their line is put together on the stack, only a long one on the heap.
  const size_t size = key.size() + value.size() + 2;
  ScratchBuffer<char, 256> buffer(size);
  char* line = buffer.data();
  std::memcpy(line, key.data(), key.size());
  line[key.size()] = '=';
  std::memcpy(line + key.size() + 1, value.data(), value.size());
  line[size - 1] = '\n';
  return estimate_tokens(std::string_view(line, size));
}

}  // namespace ql::core::utils
