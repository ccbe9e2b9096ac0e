// Unicode helpers over ICU, each with an ASCII fast path.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/cow_text.hpp"

namespace ql::core::utils {

// Decodes the code point at `pos` (advancing it); an invalid byte yields U+FFFD and advances by one.
char32_t decode_utf8(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t cp);

bool is_white_space(char32_t cp);  // the White_Space property
bool is_alphabetic(char32_t cp);   // the Alphabetic property
bool is_numeric(char32_t cp);      // general category Nd, Nl or No
inline bool is_alphanumeric(char32_t cp) { return is_alphabetic(cp) || is_numeric(cp); }
// The regex wrapper's \w: general category L, M, Nd or Pc.
bool is_word_char_slow(char32_t cp);
inline bool is_word_char(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z') || cp == '_';
  return is_word_char_slow(cp);
}

// Strips leading and trailing White_Space characters.
std::string_view trim(std::string_view text);
// trim_start of a text that opens with white space or a byte past ASCII.
std::string_view trim_start_slow(std::string_view text);
inline std::string_view trim_start(std::string_view text) {
  // Most lines open with an ASCII byte that is no white space: nothing to trim, told here.
  if (text.empty()) return text;
  const auto c = static_cast<unsigned char>(text[0]);
  if (c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D)) return text;
  return trim_start_slow(text);
}
std::string_view trim_end(std::string_view text);
// The runs of the text between White_Space characters, in order; no empty run.
std::vector<std::string_view> split_white_space(std::string_view text);
// The first of those runs at or after `pos`, `pos` moved past it; empty when none is left.
std::string_view next_white_space_run(std::string_view text, size_t& pos);
// The end of the run of White_Space characters from `pos` (`pos` itself when none starts there), and the
// end of the run of other characters from `pos` (an invalid byte counts as one such character), the latter
// read eight bytes at a time where it can: for long runs, such as names.
size_t white_space_end(std::string_view text, size_t pos);
size_t non_white_space_end(std::string_view text, size_t pos);

// Full (locale-independent) case mapping; a character may map to several.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
bool is_ascii(std::string_view text);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Length of the longest prefix that is valid UTF-8 (the whole size when all of it is).
size_t valid_utf8_prefix(std::string_view bytes);
// A view of `bytes` when they are valid UTF-8, else an owned copy with U+FFFD replacements.
CowText view_or_repaired(std::string_view bytes);

}  // namespace ql::core::utils
