// The dictionary maps whose keys a finished document's texts name as whole tokens, indexed by key.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include <tbb/parallel_for.h>

#include "core/dictionary_engine/dictionary.hpp"
#include "core/dictionary_engine/key_index.hpp"

namespace ql::core::compression_pipeline {

// The maps whose keys a text names as whole tokens, in the order rehydration looks them up, each with an
// index of its keys (the maps keep their entries while it is read). The entries of all maps are
// numbered one after the other in the maps' order: what is learnt of each entry is kept in arrays.
struct KeyedMaps {
  std::array<dictionary_engine::StringMap*, 5> maps;
  std::array<dictionary_engine::KeyIndex, 5> indexes;
  std::array<size_t, 6> first_slot{};
  explicit KeyedMaps(dictionary_engine::Dictionary& d)
      : KeyedMaps(d, index_maps(maps_of(d), std::make_index_sequence<5>{})) {}
  // The maps of `d` with their indexes built already, in the order of maps_of.
  KeyedMaps(dictionary_engine::Dictionary& d, std::array<dictionary_engine::KeyIndex, 5> built)
      : maps(maps_of(d)), indexes(std::move(built)) {
    for (size_t k = 0; k < maps.size(); ++k) first_slot[k + 1] = first_slot[k] + indexes[k].size();
  }
  // The maps as KeyedMaps orders them, with no index built.
  static std::array<dictionary_engine::StringMap*, 5> maps_of(dictionary_engine::Dictionary& d) {
    return {&d.paths, &d.packages, &d.macros, &d.directories, &d.flags};
  }
  // Each map's keys: its prefix, then the counter's number.
  static constexpr std::array<std::string_view, 5> kPrefixes = {"$P", "$PK", "$M", "$D", "$C"};
  size_t slots() const { return first_slot.back(); }
  size_t kind_of(std::string_view token) const {
    if (token.starts_with("$PK")) return 1;
    switch (token.size() > 1 ? token[1] : '\0') {
      case 'P': return 0;
      case 'M': return 2;
      case 'D': return 3;
      case 'C': return 4;
      default: return maps.size();
    }
  }
  // The slot of the entry a whole token names.
  std::optional<size_t> slot_of(std::string_view token) const {
    const size_t k = kind_of(token);
    if (k == maps.size()) return std::nullopt;
    auto at = indexes[k].slot(token);
    if (!at) return std::nullopt;
    return first_slot[k] + *at;
  }
  dictionary_engine::StringMap::value_type& entry(size_t slot) const {
    size_t k = 0;
    while (slot >= first_slot[k + 1]) ++k;
    return *indexes[k].at(slot - first_slot[k]);
  }

 private:
  // Maps holding at least this many entries in all have their indexes built on the pool, one task each;
  // smaller ones on the calling thread, where the tasks would cost more than they save.
  static constexpr size_t kIndexedOnPool = 4096;

  template <size_t... K>
  static std::array<dictionary_engine::KeyIndex, 5> index_maps(const std::array<dictionary_engine::StringMap*, 5>& maps,
                                                              std::index_sequence<K...>) {
    const size_t entries = (maps[K]->size() + ...);
    if (entries < kIndexedOnPool) return {dictionary_engine::KeyIndex(*maps[K], kPrefixes[K])...};
    std::array<std::optional<dictionary_engine::KeyIndex>, 5> built;
    tbb::parallel_for(size_t{0}, maps.size(), [&](size_t k) { built[k].emplace(*maps[k], kPrefixes[k]); });
    return {std::move(*built[K])...};
  }
};

}  // namespace ql::core::compression_pipeline
