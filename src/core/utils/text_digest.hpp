// What a memo keeps of a text in place of a copy: its size and its 128-bit digest.
#pragma once
#include <xxhash.h>

#include <cstddef>
#include <string_view>

namespace ql::core::utils {

// Two texts with equal digests are taken to be the same text: a memo that keeps one per thread keeps a few
// bytes, however long the texts it is asked about.
struct TextDigest {
  size_t size = 0;
  XXH128_hash_t hash{};

  static TextDigest of(std::string_view text) { return {text.size(), XXH3_128bits(text.data(), text.size())}; }
  friend bool operator==(const TextDigest& a, const TextDigest& b) {
    return a.size == b.size && XXH128_isEqual(a.hash, b.hash) != 0;
  }
};

}  // namespace ql::core::utils
