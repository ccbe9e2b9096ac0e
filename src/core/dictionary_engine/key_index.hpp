// Finds the entries of one map of a document's dictionary by their keys without an ordered-map search.
//
// A key the counter issued is the map's prefix and a number ("$M12"): such keys are found by their number
// in a table, any other key in a hash table. Built once over a map that then keeps its entries while the
// index is read (any number of threads may read it at once).
#pragma once
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tbb/parallel_for.h>

#include "core/dictionary_engine/dictionary.hpp"
#include "core/utils/sharded_map.hpp"

namespace ql::core::dictionary_engine {

// The number of a key's digits as the counter writes numbers: decimal digits without a leading zero,
// never 0, nor past the largest 64-bit number. Every pass over a finished document reads each key it
// names through here: the digits are summed in a plain loop (a key has a few), and only a twenty-digit
// one can overflow, so only it is checked.
inline std::optional<uint64_t> issued_key_number(std::string_view digits) {
  constexpr size_t kMostDigits = 20;
  if (digits.empty() || digits.front() == '0' || digits.size() > kMostDigits) return std::nullopt;
  uint64_t n = 0;
  for (size_t i = 0; i + 1 < digits.size(); ++i) {
    const auto digit = static_cast<unsigned char>(digits[i] - '0');
    if (digit > 9) return std::nullopt;
    n = n * 10 + digit;
  }
  const auto last = static_cast<unsigned char>(digits.back() - '0');
  if (last > 9) return std::nullopt;
  if (digits.size() == kMostDigits) {
    if (__builtin_mul_overflow(n, uint64_t{10}, &n) || __builtin_add_overflow(n, uint64_t{last}, &n)) return std::nullopt;
    return n;
  }
  return n * 10 + last;
}

// The entries are numbered in the map's order from 0 (their slots), so that a reader may keep what it
// learns of each entry in a plain array.
template <typename Map>
class BasicKeyIndex {
 public:
  using Iterator = decltype(std::declval<Map&>().begin());

  BasicKeyIndex(Map& map, std::string_view prefix) : map_(&map), prefix_(prefix) {
    entries_.reserve(map.size());
    std::vector<std::pair<uint64_t, uint32_t>> numbered;
    numbered.reserve(map.size());
    std::vector<uint32_t> unnumbered;
    // A large map is read in stretches on the pool, each read from its first key on: reading its nodes one
    // after the other waits on each, as they lie all over the heap.
    if (map.size() >= kReadOnPool) {
      read_in_stretches(map, numbered, unnumbered);
    } else {
      for (auto it = map.begin(); it != map.end(); ++it) {
        const auto slot = static_cast<uint32_t>(entries_.size());
        entries_.push_back(it);
        if (auto n = number_of(it->first)) {
          numbered.emplace_back(*n, slot);
        } else {
          unnumbered.push_back(slot);
        }
      }
    }
    uint64_t least = UINT64_MAX, most = 0;
    for (const auto& [n, slot] : numbered) {
      least = std::min(least, n);
      most = std::max(most, n);
    }
    for (uint32_t slot : unnumbered) others_.emplace(entries_[slot]->first, slot);
    // Numbers drawn in blocks leave gaps: a table at most a few times the entries' count, else hashed.
    if (!numbered.empty() && most - least <= 4 * numbered.size() + 4096) {
      first_ = least;
      table_.assign(static_cast<size_t>(most - least + 1), kNone);
      for (const auto& [n, slot] : numbered) table_[static_cast<size_t>(n - least)] = slot;
    } else {
      for (const auto& [n, slot] : numbered) others_.emplace(entries_[slot]->first, slot);
    }
  }

  // The slot of `key`'s entry, if the map holds it.
  std::optional<size_t> slot(std::string_view key) const {
    if (!table_.empty()) {
      if (auto n = number_of(key)) return table_slot(*n);
    }
    if (others_.empty()) return std::nullopt;
    auto it = others_.find(key);
    if (it == others_.end()) return std::nullopt;
    return it->second;
  }

  // The slot of the key the counter writes for `number` (the map's prefix and the number's digits).
  std::optional<size_t> slot_of_number(uint64_t number) const {
    if (!table_.empty() && number != 0) return table_slot(number);
    // Every key the table does not hold is hashed: with none hashed (an empty map among them), no key is
    // written out to be looked for. A text's own keys, never stored, are drawn by the thousand in a
    // kind whose map is empty.
    if (others_.empty()) return std::nullopt;
    // Written on the stack: the prefixes are a few bytes.
    std::array<char, 48> key{};
    if (prefix_.size() > key.size() - 20) return slot(std::string(prefix_) + std::to_string(number));
    std::copy(prefix_.begin(), prefix_.end(), key.begin());
    const auto written = std::to_chars(key.data() + prefix_.size(), key.data() + key.size(), number).ptr;
    return slot(std::string_view(key.data(), static_cast<size_t>(written - key.data())));
  }

  // The entry of `key`, or the map's end.
  Iterator find(std::string_view key) const {
    const auto at = slot(key);
    return at ? entries_[*at] : map_->end();
  }

  Iterator at(size_t slot) const { return entries_[slot]; }
  size_t size() const { return entries_.size(); }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr size_t kReadOnPool = 4096;

  // Reads the map into entries_ and the lists as the loop over it does, in stretches cut before the
  // prefix and two digits ("$M10" to "$M99": the counter's keys fall across them about evenly), each
  // stretch found and read by a task of the pool, then put one after the other.
  void read_in_stretches(Map& map, std::vector<std::pair<uint64_t, uint32_t>>& numbered,
                         std::vector<uint32_t>& unnumbered) {
    constexpr size_t kCuts = 90;
    struct Stretch {
      std::vector<Iterator> entries;
      std::vector<std::pair<uint64_t, uint32_t>> numbered;  // slots within the stretch
      std::vector<uint32_t> unnumbered;
    };
    std::vector<Iterator> cuts(kCuts + 2);
    cuts.front() = map.begin();
    cuts.back() = map.end();
    std::vector<Stretch> stretches(kCuts + 1);
    tbb::parallel_for(size_t{0}, kCuts, [&](size_t c) {
      std::string cut(prefix_);
      cut.push_back(static_cast<char>('1' + c / 10));
      cut.push_back(static_cast<char>('0' + c % 10));
      cuts[c + 1] = map.lower_bound(cut);
    });
    tbb::parallel_for(size_t{0}, stretches.size(), [&](size_t i) {
      Stretch& stretch = stretches[i];
      for (auto it = cuts[i]; it != cuts[i + 1]; ++it) {
        const auto slot = static_cast<uint32_t>(stretch.entries.size());
        stretch.entries.push_back(it);
        if (auto n = number_of(it->first)) {
          stretch.numbered.emplace_back(*n, slot);
        } else {
          stretch.unnumbered.push_back(slot);
        }
      }
    });
    for (const Stretch& stretch : stretches) {
      const auto first = static_cast<uint32_t>(entries_.size());
      entries_.insert(entries_.end(), stretch.entries.begin(), stretch.entries.end());
      for (const auto& [n, slot] : stretch.numbered) numbered.emplace_back(n, first + slot);
      for (uint32_t slot : stretch.unnumbered) unnumbered.push_back(first + slot);
    }
  }

  // The slot the table holds for an issued number.
  std::optional<size_t> table_slot(uint64_t n) const {
    if (n < first_ || n - first_ >= table_.size() || table_[static_cast<size_t>(n - first_)] == kNone) {
      return std::nullopt;
    }
    return table_[static_cast<size_t>(n - first_)];
  }

  std::optional<uint64_t> number_of(std::string_view key) const {
    if (!key.starts_with(prefix_)) return std::nullopt;
    return issued_key_number(key.substr(prefix_.size()));
  }

  Map* map_;
  std::string_view prefix_;
  std::vector<Iterator> entries_;
  uint64_t first_ = 0;
  std::vector<uint32_t> table_;
  std::unordered_map<std::string_view, uint32_t, utils::TextHash, std::equal_to<>> others_;
};

using KeyIndex = BasicKeyIndex<StringMap>;

}  // namespace ql::core::dictionary_engine
