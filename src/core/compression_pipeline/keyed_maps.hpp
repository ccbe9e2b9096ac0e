// The dictionary maps whose keys a finished document's texts name as whole tokens, indexed by key.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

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
      : maps{&d.paths, &d.packages, &d.macros, &d.directories, &d.flags},
        indexes{dictionary_engine::KeyIndex(d.paths, "$P"), dictionary_engine::KeyIndex(d.packages, "$PK"),
                dictionary_engine::KeyIndex(d.macros, "$M"), dictionary_engine::KeyIndex(d.directories, "$D"),
                dictionary_engine::KeyIndex(d.flags, "$C")} {
    for (size_t k = 0; k < maps.size(); ++k) first_slot[k + 1] = first_slot[k] + indexes[k].size();
  }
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
};

}  // namespace ql::core::compression_pipeline
