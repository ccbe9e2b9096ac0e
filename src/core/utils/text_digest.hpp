// What a memo keeps of a text in place of a copy: its size and its 128-bit digest.
#pragma once
#include <xxhash.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace ql::core::utils {

namespace hash_detail {
// Texts shorter than this are hashed by the same code whatever vectors the processor has: XXH3 reads no
// stripe of vectors below it, and picking them would only add to a short text's cost.
inline constexpr size_t kWideFrom = 241;
uint64_t wide_xxh3_64(std::string_view text);
XXH128_hash_t wide_xxh3_128(std::string_view text);
}  // namespace hash_detail

// XXH3 of `text` in 64 and in 128 bits: what XXH3_64bits and XXH3_128bits give, on every processor. A long
// text is read through the widest vectors the processor has (which the library picks once), rather than
// the 128-bit ones every x86-64 processor has.
inline uint64_t xxh3_64(std::string_view text) {
  return text.size() >= hash_detail::kWideFrom ? hash_detail::wide_xxh3_64(text) : XXH3_64bits(text.data(), text.size());
}
inline XXH128_hash_t xxh3_128(std::string_view text) {
  return text.size() >= hash_detail::kWideFrom ? hash_detail::wide_xxh3_128(text) : XXH3_128bits(text.data(), text.size());
}

// Two texts with equal digests are taken to be the same text: a memo that keeps one per thread keeps a few
// bytes, however long the texts it is asked about.
struct TextDigest {
  size_t size = 0;
  XXH128_hash_t hash{};

  static TextDigest of(std::string_view text) { return {text.size(), xxh3_128(text)}; }
  friend bool operator==(const TextDigest& a, const TextDigest& b) {
    return a.size == b.size && XXH128_isEqual(a.hash, b.hash) != 0;
  }
};

// What `work` (a test of `text` alone, with no other input) answers about `text`, asked again of the text
// it answered last on this thread: a slice is detected and then compressed, and both steps ask the same
// question of it. Each call site's `work` (a lambda of its own type) keeps its own answer.
template <typename F>
auto answer_once_per_text(std::string_view text, F&& work) {
  using Answer = decltype(work());
  struct Kept {
    TextDigest text;
    Answer answer;
  };
  thread_local std::optional<Kept> kept;
  const TextDigest digest = TextDigest::of(text);
  if (kept && kept->text == digest) return kept->answer;
  Answer answer = std::forward<F>(work)();
  kept = Kept{digest, answer};
  return answer;
}

}  // namespace ql::core::utils
