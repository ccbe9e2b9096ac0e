// Small text helpers shared by the engine and the plugins: the non-expanding guard, terminal-escape
// stripping and JSON-object extraction. All lengths and offsets are in bytes.
#pragma once
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utils/regex.hpp"

namespace ql::core::utils {

// ESC followed by one of '@'..'Z', '-', '_', by a control sequence '[' params intermediates final, or by an
// operating system command ']' (a window title, a hyperlink's target) ended on its line by BEL or ESC '\'.
const Regex& ansi_re();
// Where ansi_re first matches in `text` at or after `from`: the sequence's start and end, or nothing. The
// ESC bytes are found by a byte search (memchr) and the sequences read by hand (an operating system
// command, rare, by the pattern): one pattern search per sequence would cost far more.
std::optional<std::pair<size_t, size_t>> find_terminal_escape(std::string_view text, size_t from = 0);
// A colour code that has lost its ESC byte: '[', digits or ';', 'm'.
const Regex& naked_csi_re();
// Where naked_csi_re first matches in `text` at or after `from`: the code's start and end, or nothing.
// Read by hand, a byte search (memchr) from one '[' to the next: the pattern's search reads every byte.
std::optional<std::pair<size_t, size_t>> find_bare_colour_code(std::string_view text, size_t from = 0);

// Removes terminal escape sequences, then colour codes without their ESC byte. A bare code directly
// followed by ']' (and that ']' not followed by '[') is kept, so texts such as "window [5m]" survive, and
// so is one right after an escape written out ("\033[01;32m" in a prompt or a printf).
std::string strip_ansi(std::string_view text);
// What strip_ansi gives, or nothing when it takes nothing out: a text that keeps every byte is not copied.
std::optional<std::string> strip_ansi_if_any(std::string_view text);

// Where blocks of about `block_bytes` of `text` start, for work shared out over whole lines: the first at
// 0, each next one just after the first line feed `block_bytes` or more past the one before (none at the
// text's end).
std::vector<size_t> line_block_starts(std::string_view text, size_t block_bytes);

// text.starts_with(prefix), always inline: the library's member is called out of line in this build, and
// a line pass that asks it of every line (a few literal heads each) pays more for the call than for the
// compare. The first bytes are compared before the rest is.
[[gnu::always_inline]] inline bool begins_with(std::string_view text, std::string_view prefix) {
  if (prefix.empty()) return true;
  return text.size() >= prefix.size() && text.front() == prefix.front() &&
         __builtin_memcmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Whether `text` starts with one of `prefixes` (any range of string views: a list, an array, a vector).
template <class Prefixes>
bool starts_with_any(std::string_view text, const Prefixes& prefixes) {
  for (std::string_view p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}
inline bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return starts_with_any<std::initializer_list<std::string_view>>(text, prefixes);
}

// A set of bytes looked for in a text by one table lookup per byte: the library's find_first_of asks
// memchr over the set for every byte of the text.
class ByteSet {
 public:
  constexpr ByteSet(std::string_view bytes) {  // NOLINT: built from a literal where it is used
    for (char c : bytes) bits_[static_cast<unsigned char>(c)] = true;
  }
  constexpr bool has(char c) const { return bits_[static_cast<unsigned char>(c)]; }
  // The first offset from `from` on whose byte is in the set, or npos: text.find_first_of(bytes, from).
  constexpr size_t find_in(std::string_view text, size_t from = 0) const {
    for (size_t i = from; i < text.size(); ++i) {
      if (bits_[static_cast<unsigned char>(text[i])]) return i;
    }
    return std::string_view::npos;
  }

 private:
  bool bits_[256] = {};
};

// The places of either of two bytes in a text, in order, each byte found by its own byte search (memchr)
// whose answer is kept until passed: where both are rare, far fewer steps than a loop over every byte.
class EitherByte {
 public:
  EitherByte(std::string_view text, char a, char b)
      : text_(text), a_(a), b_(b), next_a_(text.find(a)), next_b_(a == b ? std::string_view::npos : text.find(b)) {}
  // The next place of either byte, npos once none is left.
  size_t next() {
    const size_t at = next_a_ < next_b_ ? next_a_ : next_b_;
    if (at == std::string_view::npos) return at;
    if (at == next_a_) {
      next_a_ = text_.find(a_, at + 1);
    } else {
      next_b_ = text_.find(b_, at + 1);
    }
    return at;
  }
  // Passes over every place before `from`: the next place given is at or after it.
  void skip_to(size_t from) {
    if (next_a_ < from) next_a_ = text_.find(a_, from);
    if (next_b_ < from) next_b_ = text_.find(b_, from);
  }

 private:
  std::string_view text_;
  char a_, b_;
  size_t next_a_, next_b_;
};

// Whether `visit(at)` is true at some place of either of two bytes in a text, each byte first or-ed with
// `mask`, asked at each in order until one is: sixteen bytes are compared at a time.
template <class Visit>
bool any_place_of_either_masked(std::string_view text, char a, char b, char mask, Visit&& visit) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(a), second = _mm_set1_epi8(b), ored = _mm_set1_epi8(mask);
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i)), ored);
    const __m128i either = _mm_or_si128(_mm_cmpeq_epi8(v, first), _mm_cmpeq_epi8(v, second));
    auto places = static_cast<unsigned>(_mm_movemask_epi8(either));
    for (; places != 0; places &= places - 1) {
      if (visit(i + static_cast<size_t>(std::countr_zero(places)))) return true;
    }
  }
#endif
  for (; i < text.size(); ++i) {
    const char c = static_cast<char>(text[i] | mask);
    if ((c == a || c == b) && visit(i)) return true;
  }
  return false;
}

// Whether `visit(at)` is true at some place of either of two bytes in a text, asked at each in order until
// one is: for bytes too common for EitherByte's byte searches (blanks, line feeds), sixteen bytes are
// compared at a time.
template <class Visit>
bool any_place_of_either(std::string_view text, char a, char b, Visit&& visit) {
  return any_place_of_either_masked(text, a, b, 0, std::forward<Visit>(visit));
}

// Whether `visit(at)` is true at some line feed of `text`, asked at each in order until one is. The line
// feeds are found 64 bytes at a time, one compare per sixteen: for a pass that visits every line, far
// fewer steps than a byte search (memchr) per line.
template <class Visit>
bool any_line_feed(std::string_view text, Visit&& visit) {
  const char* const data = text.data();
  const size_t n = text.size();
  size_t pos = 0;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  for (; pos + 64 <= n; pos += 64) {
    uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos + 16 * k));
      mask |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, newline)))) << (16 * k);
    }
    for (; mask != 0; mask &= mask - 1) {
      if (visit(pos + static_cast<size_t>(std::countr_zero(mask)))) return true;
    }
  }
#endif
  for (; pos < n; ++pos) {
    if (data[pos] == '\n' && visit(pos)) return true;
  }
  return false;
}

// The first line start of `text` in [from, end) (`from` a line start, `end` at most the text's size) where
// `holds(start)` is true, or npos, the line feeds found by any_line_feed: a pass that reads only some
// lines' first bytes does not pay a byte search (memchr) per line.
template <class Holds>
size_t first_line_start_where(std::string_view text, size_t from, size_t end, Holds&& holds) {
  if (from >= end) return std::string_view::npos;
  if (holds(from)) return from;
  size_t found = std::string_view::npos;
  any_line_feed(text.substr(from, end - from), [&](size_t nl) {
    const size_t start = from + nl + 1;
    if (start >= end || !holds(start)) return false;
    found = start;
    return true;
  });
  return found;
}

// Whether `visit(at)` is true at some place of byte `c` in a text, asked at each in order until one is, for
// a byte that may stand far apart or close together (a log's dashes: none in some lines, several in a
// date and a version): the sixteen bytes after each place are compared at once, and the library's byte
// search (memchr) looks further only when they hold none.
template <class Visit>
bool any_place_of(std::string_view text, char c, Visit&& visit) {
  const size_t n = text.size();
  for (size_t at = text.find(c); at != std::string_view::npos;) {
    if (visit(at)) return true;
    size_t from = at + 1;
#if defined(__SSE2__)
    if (from + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
      if (const auto places = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c))));
          places != 0) {
        at = from + static_cast<size_t>(std::countr_zero(places));
        continue;
      }
      from += 16;
    }
#endif
    at = text.find(c, from);
  }
  return false;
}

// The same for two lower-case ASCII letters in either case: each byte is lowered (| 0x20) before the
// compare, which only the letter's two cases pass.
template <class Visit>
bool any_place_of_either_letter(std::string_view text, char a, char b, Visit&& visit) {
  return any_place_of_either_masked(text, a, b, 0x20, std::forward<Visit>(visit));
}

// The first `count` lines of `text` as cut at line feeds, with their line ends: the whole text when it has
// no more lines.
inline std::string_view opening_lines(std::string_view text, size_t count) {
  size_t end = 0;
  for (size_t n = 0; n < count && end < text.size(); ++n) {
    const size_t feed = text.find('\n', end);
    if (feed == std::string_view::npos) return text;
    end = feed + 1;
  }
  return text.substr(0, end);
}

// Where the line holding byte `at` of `text` starts, reading back no further than `floor`: just past the
// last line feed in [floor, at), `floor` when none stands there. memrchr reads back many bytes at a time,
// where rfind steps byte by byte over the whole line.
inline size_t line_start_at(std::string_view text, size_t at, size_t floor = 0) {
  if (at <= floor) return floor;
  const void* lf = memrchr(text.data() + floor, '\n', at - floor);
  return lf == nullptr ? floor : static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1;
}

// text.find(needle, from), also fast where the needle's first byte is common in the text (a '[' of log
// lines): the library's search stops at each first byte, this one then looks at sixteen places at a time
// for the first two bytes together.
size_t find_text(std::string_view text, std::string_view needle, size_t from = 0);

// How many times `byte` stands in `text`: std::count, sixteen bytes at a time (the library's loop reads one
// at a time), for the counts of a whole text's line feeds.
size_t count_byte(std::string_view text, char byte);

// `c` lowered in ASCII (bytes other than A-Z unchanged); without a branch, so loops over it vectorise.
inline char ascii_lower_byte(char c) {
  return static_cast<char>(c | (static_cast<unsigned char>(c - 'A') < 26 ? 0x20 : 0));
}

// Whether `text` holds `lower_needle` (lower-case ASCII) with its letters in either case: what
// ascii_lower(text).find(lower_needle) tells, without the copy.
bool contains_any_case(std::string_view text, std::string_view lower_needle);
// Whether `text` holds any of `lower_words` (at most eight, each lower-case ASCII and not empty) with its
// letters in either case: contains_any_case for each word, in one pass over the text.
bool contains_any_case_of(std::string_view text, std::span<const std::string_view> lower_words);

// One line of a text as cut at line feeds: its body and the line end that follows it, both views into
// the text. The end is "\n" or "\r\n"; the last line's end may also be a lone "\r" or empty.
struct LineView {
  std::string_view body;
  std::string_view end;
};

// A rewritten line and the line end to write after it. A line left as read borrows its bytes from the
// text (`borrowed`), so that a pass over a text's lines allocates for the lines it changes only; a
// rewritten line is the string handed in, moved, never copied.
class LineText {
 public:
  LineText() = default;
  LineText(std::string text, std::string_view end) : end(end), owned_(std::move(text)), owns_(true) {}
  static LineText borrowed(std::string_view text, std::string_view end) {
    LineText line;
    line.view_ = text;
    line.end = end;
    return line;
  }
  std::string_view text() const { return owns_ ? std::string_view(owned_) : view_; }
  void set(std::string text) {
    owned_ = std::move(text);
    owns_ = true;
  }
  // The line's bytes as a string of their own (the owned one, moved out).
  std::string take() && { return owns_ ? std::move(owned_) : std::string(view_); }

  std::string_view end;

 private:
  std::string owned_;
  std::string_view view_;
  bool owns_ = false;
};

// Cuts `text` at '\n'. A '\r' right before a '\n' belongs to the line end, a '\r' ending the text is the
// last line's end, and a final line feed opens no empty last line; every other '\r' stays in its line.
std::vector<LineView> cut_lines(std::string_view text);
// The line of `text` that starts at `pos` (a line start before the text's end), cut as cut_lines cuts it;
// `pos` moves on to the next line's start.
LineView line_view_at(std::string_view text, size_t& pos);
// What follows the last line of a cut text: "", "\n", "\r\n" or "\r".
inline std::string_view text_ending(const std::vector<LineView>& lines) {
  return lines.empty() ? std::string_view{} : lines.back().end;
}
// Writes the lines, each followed by its own end except the last, which takes `text_end` (the ending of
// the text they came from), so dropping or folding lines never adds or removes a final line end. With an
// empty `text_end`, empty lines at the end are dropped first: they would read as a final line feed.
// No lines give an empty text.
std::string join_lines(std::vector<LineText> lines, std::string_view text_end);

// What the patterns' \s match among ASCII bytes: blank, tab, line feed, vertical tab, form feed and
// carriage return.
// Whether `view` lies within `source`: its bytes are some of source's (an empty view may stand at its end).
inline bool lies_within(std::string_view view, std::string_view source) {
  const auto at = reinterpret_cast<uintptr_t>(view.data()), from = reinterpret_cast<uintptr_t>(source.data());
  return source.data() != nullptr && at >= from && at - from <= source.size() &&
         view.size() <= source.size() - (at - from);
}

// The first eight bytes of `text` read as one big-endian number, zero bytes standing past its end. Of two
// texts whose leads differ, the one of the lesser lead comes first in byte order; texts of equal leads
// are ordered by their bytes. A sort of many short texts compares the leads, held beside the texts'
// places, instead of reading the texts where they lie.
inline uint64_t leading_bytes_key(std::string_view text) {
  uint64_t lead = 0;
  const size_t n = std::min<size_t>(text.size(), 8);
  for (size_t i = 0; i < n; ++i) lead |= uint64_t{static_cast<unsigned char>(text[i])} << (56 - 8 * i);
  return lead;
}

inline bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// ASCII classes of a byte, the same under every locale: the <cctype> functions follow the process's
// (an interpreter sets it from the environment), where a Latin-1 one makes letters of bytes past ASCII and
// a Turkish one lowers 'I' to a dotless i; a document must not depend on that.
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_letter(char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }
inline bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_letter(c); }
inline bool is_ascii_hex_digit(char c) { return is_ascii_digit(c) || static_cast<unsigned char>((c | 0x20) - 'a') < 6; }

// An ASCII letter, digit or '_': the bytes of a dictionary key after its '$'.
inline bool is_ascii_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

// The length of the run both texts open with.
size_t shared_prefix_length(std::string_view a, std::string_view b);
// The same length, the texts compared in blocks on the pool past an opening compared on this thread: for
// texts that may share megabytes.
size_t shared_prefix_length_on_pool(std::string_view a, std::string_view b);

// Calls fn(begin, end) for each '$' in `text` and the run of ASCII letters, digits and '_' after it: the
// shape in which the engine looks for dictionary keys ("$P3", "$PK12").
template <typename Fn>
void for_each_dollar_word(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  while ((pos = text.find('$', pos)) != std::string_view::npos) {
    size_t end = pos + 1;
    while (end < text.size() && is_ascii_word_byte(static_cast<unsigned char>(text[end]))) ++end;
    fn(pos, end);
    pos = end;
  }
}

namespace roi {

// Keeps `candidate` when a model reads fewer tokens of it than of the input (estimate_tokens), or as
// many and it is no longer in bytes; otherwise returns a copy of `input`. The dictionary lines of keys
// the candidate names are counted once more, for the whole result, by the dispatcher (reads_no_more).
std::string prefer_non_expanding(std::string_view input, std::string candidate);

}  // namespace roi

namespace json {

struct JsonObjectSpan {
  std::string_view object;  // a view into the searched text
  size_t start = 0;         // offset of the opening '{'
  size_t end = 0;           // one past the closing '}'
};

// The first complete JSON object in `text`: it starts at the first '{' outside a JSON string (or, when
// every '{' lies in a string, at the first '{'), and ends where its braces balance, braces inside strings
// not counted. Nothing when the text has no '{' or ends before the object closes.
std::optional<JsonObjectSpan> extract_json_object(std::string_view text);

// The deepest nesting of arrays and objects in a JSON text, brackets inside strings not counted; counting
// stops once it passes `cap` (the result is then above `cap`). Lets a reader refuse deep documents before
// building a tree.
size_t nesting_depth(std::string_view text, size_t cap);
// Whether arrays and objects in a JSON text (brackets inside strings not counted) nest deeper than `cap`;
// a reader checks this before handing outside input to a JSON parser.
bool nesting_exceeds(std::string_view text, size_t cap);
// Whether a byte outside JSON strings (quotes not counted) is one no JSON text holds there: anything but
// blanks, brackets, braces, colons, commas, the bytes of numbers and the letters of true, false and null.
// A byte order mark opening the text is passed over, as readers do; only the first `limit` bytes are read.
// A text for which this holds is surely no JSON document.
bool holds_stray_byte(std::string_view text, size_t limit);

}  // namespace json

// A text quoted as a debug rendering shows it: in double quotes, with \" \\ \n \r \t \0 escaped, other
// control characters as \u{x}, and bytes that are not valid UTF-8 as \xNN.
std::string debug_quoted(std::string_view bytes);

// How much of an outside text an error message quotes: its first kExcerptChars characters (a byte that is
// not valid UTF-8 counts as one), followed by "…" when the text is longer. Messages quote documents and
// files whose strings may be megabytes long.
inline constexpr size_t kExcerptChars = 80;
std::string excerpt(std::string_view text);

}  // namespace ql::core::utils
