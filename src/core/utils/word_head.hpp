// A word's first eight bytes read as one number, so that one compare tells whether the word may stand at
// a place of a text: most places a search tries hold no word, and are turned away without a byte-wise
// compare.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ql::core::utils {

struct WordHead {
  // The text's eight bytes where the word would start, read as a little-endian number, OR `fold` (0x20 on
  // the letters of a word matched in either case) and masked by `mask` (the bytes the word covers), equal
  // `head` where the word's first eight bytes stand (in either case when folded).
  uint64_t head = 0;
  uint64_t fold = 0;
  uint64_t mask = 0;

  // Whether this processor reads the bytes as the compare needs; elsewhere callers compare byte by byte.
  static constexpr bool kReadable = std::endian::native == std::endian::little;

  // The head of `word`, lower-cased already when `any_case`.
  static WordHead of(std::string_view word, bool any_case) {
    WordHead h;
    for (size_t k = 0; k < std::min<size_t>(word.size(), 8); ++k) {
      const auto b = static_cast<unsigned char>(word[k]);
      h.head |= uint64_t{b} << (8 * k);
      if (any_case && b >= 'a' && b <= 'z') h.fold |= uint64_t{0x20} << (8 * k);
      h.mask |= uint64_t{0xFF} << (8 * k);
    }
    return h;
  }
  // Whether the eight bytes from `p` hold the word's first bytes (all of a shorter word).
  bool agrees(const unsigned char* p) const {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return ((v | fold) & mask) == head;
  }
};

}  // namespace ql::core::utils
