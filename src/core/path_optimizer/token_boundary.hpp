// Path keys ("$P<n>") found and replaced only where they end: at a key boundary.
//
// An occurrence of a key counts when the byte right after it is not an ASCII letter, digit, '-' or '_', or
// when the key ends the text. Nothing is required of the byte before it: "$P1" counts in "$P1/src", "x$P1"
// and "($P1)", not in "$P12" or "$P1-b". Plugins that write path keys into their own records (version
// control, compiler logs) use these two calls to expand or look for a key without touching longer keys.
#pragma once
#include <string.h>  // memmem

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

// What std::string_view::find_first_of gives for a handful of `bytes`, in one pass over the text (the
// library searches the set once per byte of the text).
size_t find_any_byte(std::string_view text, std::string_view bytes, size_t from = 0);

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
