// A fixed line shape of ASCII digits and literal bytes ("dddd-dd-dd dd:dd:dd"), tested eight bytes at a
// time.
//
// The shape is turned into masks when the program is compiled: each eight-byte chunk of it (the last one
// laid to end with the shape, over the bytes of the chunk before) keeps which of its bytes must be digits
// and which must equal a given byte. A text is then read with one load per chunk and a few word operations,
// in place of a byte loop that asks per byte which kind the shape wants there.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ql::core::utils {

class DigitShape {
 public:
  static constexpr size_t kMaxSize = 32;

  // 'd' stands for an ASCII digit, any other byte (ASCII) for itself; from 1 to kMaxSize bytes. The
  // constructor runs at compile time only: a shape is written where it is used, as s.shape("dd:dd").
  consteval DigitShape(const char* shape) : size_(std::string_view(shape).size()) {
    const std::string_view s(shape);
    if (s.empty() || s.size() > kMaxSize) throw "a shape holds 1 to 32 bytes";
    for (char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) throw "a shape is ASCII";
    }
    for (size_t k = 0; k < s.size(); ++k) text_[k] = s[k];
    chunks_ = s.size() < 8 ? 0 : (s.size() + 7) / 8;
    for (size_t c = 0; c < chunks_; ++c) {
      const size_t at = c + 1 == chunks_ ? s.size() - 8 : 8 * c;
      at_[c] = at;
      for (size_t b = 0; b < 8; ++b) {
        const uint64_t byte = uint64_t{0xFF} << (8 * b);
        if (s[at + b] == 'd') {
          digit_[c] |= byte & kHigh;
        } else {
          literal_mask_[c] |= byte;
          literal_[c] |= static_cast<uint64_t>(static_cast<unsigned char>(s[at + b])) << (8 * b);
        }
      }
    }
  }

  size_t size() const { return size_; }

  // Where `text` first parts from the shape: the offset of the first byte that does not fit (a byte of
  // 0x80 or above never fits), or size() when the text opens with the shape. `text` holds size() bytes
  // or more.
  // Always inlined, so that the masks are constants in the caller's code.
  [[gnu::always_inline]] size_t first_misfit(std::string_view text) const {
    if constexpr (std::endian::native == std::endian::little) {
      if (chunks_ != 0) {
        for (size_t c = 0; c < chunks_; ++c) {
          uint64_t w;
          std::memcpy(&w, text.data() + at_[c], 8);
          // Each byte with its high bit set and less '0' (or less ':'): the high bit of the result stays
          // set when the byte's low seven bits reach '0' (reach ':').
          const uint64_t up = w | kHigh;
          const uint64_t from_zero = up - kEach * '0';
          const uint64_t past_nine = up - kEach * ':';
          const uint64_t not_digit = ~(from_zero & ~past_nine) & digit_[c];
          const uint64_t differ = (w ^ literal_[c]) & literal_mask_[c];
          const uint64_t literal_misfit = (((differ & ~kHigh) + ~kHigh) | differ) & kHigh;
          const uint64_t misfit = not_digit | literal_misfit | (w & kHigh);
          if (misfit != 0) return at_[c] + static_cast<size_t>(std::countr_zero(misfit) / 8);
        }
        return size_;
      }
    }
    for (size_t k = 0; k < size_; ++k) {
      const char b = text[k];
      if (text_[k] == 'd' ? !(b >= '0' && b <= '9') : b != text_[k]) return k;
    }
    return size_;
  }

  // Whether `text` opens with the shape.
  [[gnu::always_inline]] bool opens(std::string_view text) const { return text.size() >= size_ && first_misfit(text) == size_; }

 private:
  static constexpr uint64_t kEach = 0x0101010101010101ULL;
  static constexpr uint64_t kHigh = 0x8080808080808080ULL;

  size_t size_ = 0;
  size_t chunks_ = 0;
  size_t at_[kMaxSize / 8] = {};
  uint64_t digit_[kMaxSize / 8] = {};         // the high bit of each byte that must be a digit
  uint64_t literal_mask_[kMaxSize / 8] = {};  // all bits of each byte that must equal literal_'s
  uint64_t literal_[kMaxSize / 8] = {};
  char text_[kMaxSize] = {};
};

}  // namespace ql::core::utils
