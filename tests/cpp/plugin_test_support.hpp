// Helpers for plugin tests: a slice over a text and one compress call that yields a single Text token.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/dedup_engine/dedup_engine.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/regex.hpp"

namespace ql::test {

inline core::text_slicer::Slice slice_of(std::string_view text) {
  core::text_slicer::Slice slice;
  slice.text = core::utils::CowText::borrowed(text);
  return slice;
}

struct SingleText {
  std::string text;
  std::optional<std::string_view> plugin_name;
};

// Compresses `text` with `plugin`, expecting success, no metadata and exactly one Text token.
inline SingleText compress_single_text(const core::plugin_dispatcher::Plugin& plugin, std::string_view text,
                                       core::dictionary_engine::DictionaryEngine& dict) {
  core::dedup_engine::DedupEngine dedup;
  core::utils::Arena arena;
  auto outcome = plugin.compress(slice_of(text), dict, dedup, arena);
  EXPECT_TRUE(outcome.ok());
  if (!outcome.ok()) return {};
  auto& result = outcome.value();
  EXPECT_FALSE(result.metadata.has_value());
  EXPECT_EQ(result.tokens.size(), 1u);
  if (result.tokens.size() != 1) return {};
  EXPECT_TRUE(result.tokens[0].is_text());
  return {std::string(result.tokens[0].value()), result.plugin_name};
}

inline SingleText compress_single_text(const core::plugin_dispatcher::Plugin& plugin, std::string_view text) {
  core::dictionary_engine::DictionaryEngine bare;
  return compress_single_text(plugin, text, bare);
}

// A plugin compressing through a dictionary manager, and restoring with that manager's snapshot.
template <class P>
struct ManagedRoad {
  P plugin;
  std::shared_ptr<core::dictionary_manager::DictionaryManager> manager =
      core::dictionary_manager::DictionaryManager::create();
  core::dictionary_engine::DictionaryEngine dict = core::dictionary_engine::DictionaryEngine::with_manager(manager);

  std::string compress(std::string_view text) { return compress_single_text(plugin, text, dict).text; }
  std::string restore(std::string_view text) const { return plugin.decompress(text, manager->snapshot()); }
};

// Calls `line` with every text made of one choice from each slot, in turn; returns how many it made.
template <class Fn>
size_t for_each_combination(const std::vector<std::vector<std::string>>& slots, Fn&& line) {
  size_t made = 0;
  std::vector<size_t> pick(slots.size(), 0);
  while (true) {
    std::string text;
    for (size_t k = 0; k < slots.size(); ++k) text += slots[k][pick[k]];
    line(text);
    ++made;
    size_t k = 0;
    while (k < slots.size() && ++pick[k] == slots[k].size()) pick[k++] = 0;
    if (k == slots.size()) return made;
  }
}

// Every line of up to four of `chunks` gets the same answer from `reading` as from `pattern`, and more
// than `least` of them match.
template <class Reading>
void expect_reading_agrees(const std::vector<std::string>& chunks, const core::utils::Regex& pattern, Reading reading,
                           size_t least) {
  size_t matched = 0;
  for_each_combination({chunks, chunks, chunks, chunks}, [&](const std::string& line) {
    const bool want = pattern.is_match(line);
    ASSERT_EQ(reading(line), want) << line;
    matched += want ? 1 : 0;
  });
  EXPECT_GT(matched, least);
}

// `text` as written, with its ASCII letters upper-cased, and lower-cased: for tests of case-blind searches.
inline std::vector<std::string> ascii_case_variants(std::string_view text) {
  std::string upper(text), lower(text);
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return {std::string(text), upper, lower};
}

// A random line of up to `max_pieces` pieces drawn from `pieces`: first the count, then each piece.
template <size_t N>
std::string random_line(std::mt19937& rng, const std::string_view (&pieces)[N], int max_pieces) {
  std::string s;
  const int n = static_cast<int>(rng() % static_cast<unsigned>(max_pieces + 1));
  for (int i = 0; i < n; ++i) s += pieces[rng() % N];
  return s;
}

}  // namespace ql::test
