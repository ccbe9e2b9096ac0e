// A map from texts (views the caller keeps alive) to small values, in one open-addressed array.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <xxhash.h>

namespace ql::core::utils {

// Texts viewed where they lie, each with its XXH3 hash and a value, in one array probed linearly (at most
// three quarters full): no entry is allocated on its own, and growing moves the entries by the hashes they
// keep, never reading a text's bytes again. A caller that worked out a text's hash already hands it in.
// The texts must outlive the map.
template <class Value>
class FlatTextMap {
 public:
  struct Found {
    Value& value;
    bool fresh;  // the text was not in the map: its value is the one given
  };

  // Room for `texts` entries without growing.
  void reserve(size_t texts) {
    size_t capacity = std::max<size_t>(slots_.size(), 16);
    while (texts * 4 > capacity * 3) capacity *= 2;
    if (capacity != slots_.size()) grow(capacity);
  }
  // The entry of `text`, made with `value` when the text is new. The reference holds until the next call.
  Found try_emplace(std::string_view text, Value value = Value{}) {
    return try_emplace_hashed(text, XXH3_64bits(text.data(), text.size()), std::move(value));
  }
  // The same for a text whose XXH3 hash (the same function, the same seed) is `hash`.
  Found try_emplace_hashed(std::string_view text, uint64_t hash, Value value = Value{}) {
    if ((size_ + 1) * 4 > slots_.size() * 3) grow(slots_.empty() ? 16 : slots_.size() * 2);
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.used) {
        slot = Slot{hash, text, std::move(value), true};
        ++size_;
        return {slot.value, true};
      }
      if (slot.hash == hash && slot.text == text) return {slot.value, false};
    }
  }
  size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t hash = 0;
    std::string_view text;
    Value value{};
    bool used = false;
  };

  void grow(size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    const size_t mask = capacity - 1;
    for (Slot& slot : old) {
      if (!slot.used) continue;
      size_t i = static_cast<size_t>(slot.hash) & mask;
      while (slots_[i].used) i = (i + 1) & mask;
      slots_[i] = std::move(slot);
    }
  }

  std::vector<Slot> slots_;  // a power of two long, or empty
  size_t size_ = 0;
};

}  // namespace ql::core::utils
