// Short runs of bytes handled in registers: no call, no loop.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ql::core::utils {

// A text of up to kMaxBytes bytes as two words read from its ends: its first and last eight bytes (four,
// or three of them, in a shorter one; overlapping where it is shorter than the two). With its length they
// hold every byte of it, so two texts of one length are equal when their words are.
struct EndWords {
  static constexpr size_t kMaxBytes = 16;
  uint64_t head = 0;
  uint64_t tail = 0;

  EndWords() = default;
  explicit EndWords(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    if (n >= 8) {
      std::memcpy(&head, p, 8);
      std::memcpy(&tail, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t a = 0, b = 0;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      head = a;
      tail = b;
    } else if (n > 0) {
      head = uint64_t{static_cast<unsigned char>(p[0])} | uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
             uint64_t{static_cast<unsigned char>(p[n - 1])} << 16;
    }
  }
  friend bool operator==(const EndWords&, const EndWords&) = default;
};

// Copies `n` bytes to `to` from `from`, which may overlap: a run of up to 32 bytes is read whole before any
// of it is written, without a call; a longer one goes to memmove.
inline void move_bytes(char* to, const char* from, size_t n) {
  if (n > 32) {
    std::memmove(to, from, n);
  } else if (n >= 16) {
    uint64_t a[2], b[2];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + n - 16, 16);
    std::memcpy(to, a, 16);
    std::memcpy(to + n - 16, b, 16);
  } else if (n >= 8) {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a = 0, b = 0;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    const char a = from[0], b = from[n / 2], c = from[n - 1];
    to[0] = a;
    to[n / 2] = b;
    to[n - 1] = c;
  }
}

}  // namespace ql::core::utils
