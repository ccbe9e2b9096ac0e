// Path keys ("$P<n>") found and replaced only where they end: at a key boundary.
//
// An occurrence of a key counts when the byte right after it is not an ASCII letter, digit, '-' or '_', or
// when the key ends the text. Nothing is required of the byte before it: "$P1" counts in "$P1/src", "x$P1"
// and "($P1)", not in "$P12" or "$P1-b". Plugins that write path keys into their own records (version
// control, compiler logs) use these two calls to expand or look for a key without touching longer keys.
#pragma once
#include <string.h>  // memmem
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <string>
#include <string_view>

namespace ql::core::path_optimizer::token_boundary {

// Plain substring search from `from`, linear in the text whatever the needle.
inline size_t find_bytes(std::string_view text, std::string_view needle, size_t from) {
  if (from > text.size() || needle.size() > text.size() - from) return std::string_view::npos;
  // memmem sets up tables on every call. A needle of a few bytes, or a short text, goes to the search of
  // the first byte then a compare: linear for such needles, and bounded by the text times the needle.
  if (needle.size() <= 4 || text.size() - from <= 256) return text.find(needle, from);
  const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
}

// find_any_byte past its first sixteen places, for a set of one to eight bytes.
size_t find_any_byte_scan(std::string_view text, std::string_view bytes, size_t from);

// What std::string_view::find_first_of gives for a handful of `bytes`, in one pass over the text (the
// library searches the set once per byte of the text).
inline size_t find_any_byte(std::string_view text, std::string_view bytes, size_t from = 0) {
#if defined(__SSE2__)
  // A set of one to eight bytes: the first sixteen places here, each compared with the whole set at once;
  // many searches end in them, and a call would cost more than the compares.
  if (!bytes.empty() && bytes.size() <= 8 && from <= text.size() && text.size() - from >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
    __m128i hit = _mm_cmpeq_epi8(v, _mm_set1_epi8(bytes[0]));
    for (size_t k = 1; k < bytes.size(); ++k) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(bytes[k])));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) return from + static_cast<size_t>(__builtin_ctz(mask));
    return find_any_byte_scan(text, bytes, from + 16);
  }
#endif
  // Fewer than sixteen places (or a larger set): a byte at a time.
  for (size_t i = from; i < text.size(); ++i) {
    for (const char b : bytes) {
      if (text[i] == b) return i;
    }
  }
  return std::string_view::npos;
}

// `text` with every occurrence of `needle` that `ends_well(text, end)` accepts (`end` the position right
// after it) replaced by `value`. Occurrences are found left to right without overlap, the scan resuming
// after each one whether replaced or not. An empty needle gives a copy.
template <class EndsWell>
std::string replace_bounded(std::string_view text, std::string_view needle, std::string_view value,
                            EndsWell&& ends_well) {
  if (needle.empty()) return std::string(text);
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  while ((pos = find_bytes(text, needle, pos)) != std::string_view::npos) {
    const size_t end = pos + needle.size();
    if (ends_well(text, end)) {
      if (copied == 0) out.reserve(text.size() + value.size());
      out.append(text.substr(copied, pos - copied)).append(value);
      copied = end;
    }
    pos = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// Whether the byte at `pos` of `text` lets a key ending there count (end of text, or not [A-Za-z0-9_-]).
bool is_key_boundary(std::string_view text, size_t pos);

// `text` with every occurrence of `key` that sits at a key boundary replaced by `value`. Occurrences are
// found left to right without overlap; the scan resumes after each one, so an inserted value is never
// searched again. An empty key gives an unchanged copy.
std::string replace_path_token_boundary(std::string_view text, std::string_view key, std::string_view value);

// Whether any occurrence of `key`, found the same way, sits at a key boundary.
bool contains_path_token_boundary(std::string_view text, std::string_view key);

}  // namespace ql::core::path_optimizer::token_boundary
