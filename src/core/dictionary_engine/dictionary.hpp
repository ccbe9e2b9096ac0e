// The dictionary that travels with a document: eight maps from dictionary tokens to the text they stand for.
#pragma once
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/utils/expected.hpp"

namespace ql::core::dictionary_engine {

// Ordered maps: iteration (and so the written document) is deterministic.
using StringMap = std::map<std::string, std::string, std::less<>>;

// The end of the token that starts with the '$' at `dollar`: the longest run of letters, numbers (Unicode
// Alphabetic, Nd, Nl, No) and '_' after it. Resolution reads exactly this run as one token, so a key written
// into a text must not be followed by a character that continues it.
size_t token_end(std::string_view text, size_t dollar);

// Writes a numbered key, `prefix` then `number` in decimal ("$P" and 12 give "$P12"), into
// [out, out + capacity). Returns the bytes written, or 0 when the key does not fit.
inline size_t write_numbered_key(std::string_view prefix, uint64_t number, char* out, size_t capacity) {
  if (prefix.size() >= capacity) return 0;
  std::memcpy(out, prefix.data(), prefix.size());
  const auto [end, error] = std::to_chars(out + prefix.size(), out + capacity, number);
  return error == std::errc{} ? static_cast<size_t>(end - out) : 0;
}

struct Dictionary {
  StringMap paths;
  StringMap packages;
  StringMap macros;
  StringMap files;
  StringMap directories;
  StringMap flags;
  std::map<std::string, StringMap, std::less<>> custom;
  StringMap aliases;

  // One lookup of a whole token in the map of its kind; no recursion.
  std::optional<std::string> resolve_one_level(std::string_view token) const;
  // The size of what resolve_one_level gives (charged the same), without a copy.
  std::optional<size_t> one_level_value_size(std::string_view token) const;
  // The size of `text` with every whole token found replaced once by its value (no recursion, no copy).
  uint64_t one_level_size(std::string_view text) const;
  // resolve_one_level, with a found value that holds '$' resolved recursively.
  std::optional<std::string> resolve(std::string_view token) const;
  // Every token in the text resolved, repeatedly (at most 10 passes); unknown tokens stay.
  std::string resolve_recursive(std::string_view text) const;
  // resolve_recursive for a text holding '$', an unchanged copy otherwise.
  std::string resolve_or_self(std::string_view text) const;
  // The AI reading mode's variant: routine macros dropped, directory tokens kept.
  std::string resolve_for_ai(std::string_view text) const;

  // Output budget of resolution. Values may hold further tokens, so ten passes over values that repeat a
  // token ("$M1" -> "$M2$M2" -> ...) can multiply the text beyond any memory; a document read from outside
  // is untrusted. The bounded forms stop with an error detail as soon as the text being built would pass
  // `max_output_bytes`. The default budget is max(64 MiB, 64 x the input's size), far above any honest
  // expansion (a path or macro value stands for a few hundred bytes at most).
  static constexpr size_t kResolveBudgetFloor = size_t{64} << 20;
  static constexpr size_t kResolveBudgetFactor = 64;
  static size_t default_resolve_budget(size_t input_size);
  utils::Expected<std::string, std::string> resolve_recursive_bounded(std::string_view text,
                                                                      size_t max_output_bytes) const;
  // resolve_recursive_bounded, nothing when no token of the text resolved (the text stays as it is).
  utils::Expected<std::optional<std::string>, std::string> resolve_recursive_bounded_if_changed(
      std::string_view text, size_t max_output_bytes) const;
  utils::Expected<std::string, std::string> resolve_for_ai_bounded(std::string_view text,
                                                                   size_t max_output_bytes) const;
  // The unbounded-looking forms above (resolve, resolve_recursive, resolve_or_self, resolve_for_ai) run
  // with the default budget; when it trips they return the text as it stood before the pass that would
  // have passed it (every token of that text is resolved as far as the budget allowed).

  bool operator==(const Dictionary&) const = default;
};

}  // namespace ql::core::dictionary_engine
