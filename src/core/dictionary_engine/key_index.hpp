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
#include <iterator>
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
    // Each entry's number, by slot (0 for a key the counter did not issue: it issues no 0). Both lists
    // are made here at their full size, on this thread: the tasks that fill them take no memory of their own.
    entries_.resize(map.size());
    std::vector<uint64_t> numbers(map.size());
    // A large map is read in stretches on the pool, each read from its first key on: reading its nodes one
    // after the other waits on each, as they lie all over the heap.
    if (map.size() >= kReadOnPool) {
      read_in_stretches(map, numbers);
    } else {
      size_t slot = 0;
      for (auto it = map.begin(); it != map.end(); ++it, ++slot) {
        entries_[slot] = it;
        numbers[slot] = number_of(it->first).value_or(0);
      }
    }
    index_numbers(numbers);
  }

  // The index of a map whose entries, in its order, and their numbers (as above) the caller knows already:
  // the map is not read.
  BasicKeyIndex(Map& map, std::string_view prefix, std::vector<Iterator> entries, const std::vector<uint64_t>& numbers)
      : map_(&map), prefix_(prefix), entries_(std::move(entries)) {
    index_numbers(numbers);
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
    std::array<char, 48> key;
    const size_t written = write_numbered_key(prefix_, number, key.data(), key.size());
    if (written == 0) return slot(std::string(prefix_) + std::to_string(number));
    return slot(std::string_view(key.data(), written));
  }

  // The entry of `key`, or the map's end.
  Iterator find(std::string_view key) const {
    const auto at = slot(key);
    return at ? entries_[*at] : map_->end();
  }

  Iterator at(size_t slot) const { return entries_[slot]; }
  // Whether every key is found by its number: no look-up then reads the map, whose keys may change meanwhile.
  bool numbered_only() const { return others_.empty(); }
  size_t size() const { return entries_.size(); }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr size_t kReadOnPool = 4096;

  // Reads the map into entries_ and `numbers` as the loop over it does, in stretches cut before the
  // prefix and two digits ("$M10" to "$M99": the counter's keys fall across them about evenly), each
  // stretch found and counted by a task of the pool, then read by one into its place.
  void read_in_stretches(Map& map, std::vector<uint64_t>& numbers) {
    constexpr size_t kCuts = 90;
    std::array<Iterator, kCuts + 2> cuts;
    cuts.front() = map.begin();
    cuts.back() = map.end();
    tbb::parallel_for(size_t{0}, kCuts, [&](size_t c) {
      std::array<char, 48> cut{};
      const size_t lead = std::min(prefix_.size(), cut.size() - 2);
      std::copy_n(prefix_.begin(), lead, cut.begin());
      cut[lead] = static_cast<char>('1' + c / 10);
      cut[lead + 1] = static_cast<char>('0' + c % 10);
      cuts[c + 1] = map.lower_bound(std::string_view(cut.data(), lead + 2));
    });
    std::array<size_t, kCuts + 2> starts{};
    tbb::parallel_for(size_t{0}, kCuts + 1, [&](size_t i) {
      starts[i + 1] = static_cast<size_t>(std::distance(cuts[i], cuts[i + 1]));
    });
    for (size_t i = 0; i + 1 < starts.size(); ++i) starts[i + 1] += starts[i];
    tbb::parallel_for(size_t{0}, kCuts + 1, [&](size_t i) {
      size_t slot = starts[i];
      for (auto it = cuts[i]; it != cuts[i + 1]; ++it, ++slot) {
        entries_[slot] = it;
        numbers[slot] = number_of(it->first).value_or(0);
      }
    });
  }

  // Indexes the entries by their numbers, by slot (0 for a key the counter did not write).
  void index_numbers(const std::vector<uint64_t>& numbers) {
    uint64_t least = UINT64_MAX, most = 0;
    size_t numbered = 0;
    for (const uint64_t n : numbers) {
      if (n == 0) continue;
      least = std::min(least, n);
      most = std::max(most, n);
      ++numbered;
    }
    // Numbers drawn in blocks leave gaps: a table at most a few times the entries' count, else hashed.
    const bool tabled = numbered != 0 && most - least <= 4 * numbered + 4096;
    if (tabled) {
      first_ = least;
      table_.assign(static_cast<size_t>(most - least + 1), kNone);
    }
    for (size_t slot = 0; slot < numbers.size(); ++slot) {
      const uint64_t n = numbers[slot];
      if (n != 0 && tabled) {
        table_[static_cast<size_t>(n - least)] = static_cast<uint32_t>(slot);
      } else {
        others_.emplace(entries_[slot]->first, static_cast<uint32_t>(slot));
      }
    }
  }

  // The slot the table holds for an issued number.
  std::optional<size_t> table_slot(uint64_t n) const {
    if (n < first_ || n - first_ >= table_.size() || table_[static_cast<size_t>(n - first_)] == kNone) {
      return std::nullopt;
    }
    return table_[static_cast<size_t>(n - first_)];
  }

  // The prefix is compared byte by byte: it is two or three bytes, and a call to the library's compare
  // for each key named in a document cost more than the comparison.
  std::optional<uint64_t> number_of(std::string_view key) const {
    if (key.size() < prefix_.size()) return std::nullopt;
    for (size_t i = 0; i < prefix_.size(); ++i) {
      if (key[i] != prefix_[i]) return std::nullopt;
    }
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
