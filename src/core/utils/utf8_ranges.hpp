// A long UTF-8 text measured and widened to fixed-width characters in ranges on the pool.
//
// A text is cut into ranges of about the same size, each cut moved forward to the start of a character,
// so that every range is whole characters: a range is read alone, and the ranges together are the text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ql::core::utils {

// What a UTF-8 text holds, range by range.
struct Utf8Ranges {
  // False when the bytes are not strict UTF-8 (an overlong form, a surrogate, past U+10FFFF, a cut or
  // stray byte); the rest is then not to be read.
  bool valid = true;
  size_t chars = 0;       // characters of the whole text
  uint32_t max_char = 0;  // the largest of them past ASCII, 0 when all are ASCII
  // Range r is bytes [byte_at[r], byte_at[r + 1]), its first character the text's char_at[r]-th.
  std::vector<size_t> byte_at;
  std::vector<size_t> char_at;
};

// The text's characters, largest character and ranges; a long text is read on the pool.
Utf8Ranges measure_utf8(std::string_view text);

// Writes the characters of a text that `measure_utf8` found valid to `out`, one unit per character (of
// a width that holds `ranges.max_char`), each range on the pool.
void widen_utf8(std::string_view text, const Utf8Ranges& ranges, uint8_t* out);
void widen_utf8(std::string_view text, const Utf8Ranges& ranges, uint16_t* out);
void widen_utf8(std::string_view text, const Utf8Ranges& ranges, uint32_t* out);

}  // namespace ql::core::utils
