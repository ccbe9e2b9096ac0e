// What a memo keeps of a text in place of a copy: its size and its 128-bit digest.
#pragma once
#include <xxhash.h>

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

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
