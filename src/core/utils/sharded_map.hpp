// A hash map split into shards, each behind its own reader-writer lock.
//
// At most one shard lock is held by any operation here; callers that nest two maps take them in a fixed
// order of their own. Whole-map reads (for_each, size, clear) visit the shards one after the other, so
// they see each shard as it stands at that moment, not a consistent picture of the whole map.
// Each shard is made by the first write to it: a map of many shards that holds a few entries (a short
// text's) makes, visits and lets go of those few shards alone, and whole-map reads skip the others
// without a lock.
#pragma once
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/utils/made_once.hpp"

namespace ql::core::utils {

// A text with its TextHash worked out once: a sharded map picks the shard and then the bucket by the same
// hash, and a lookup that goes on to an insert reads the text's bytes for it once instead of up to four
// times.
struct HashedText {
  std::string_view text;
  size_t hash;
  explicit HashedText(std::string_view t) : text(t), hash(static_cast<size_t>(XXH3_64bits(t.data(), t.size()))) {}
  // A text whose XXH3 hash the caller worked out already (the same function, the same seed): the text is
  // not read again. A wrong hash makes the text unfindable by its own bytes, so only that hash may be given.
  HashedText(std::string_view t, uint64_t xxh3) : text(t), hash(static_cast<size_t>(xxh3)) {}
  explicit HashedText(std::string&&) = delete;  // the view would outlive the string
  HashedText(std::string&&, uint64_t) = delete;
  friend bool operator==(const HashedText& a, const std::string& b) { return a.text == b; }
  friend bool operator==(const HashedText& a, std::string_view b) { return a.text == b; }
};

// Transparent text hash (XXH3): lookups by std::string_view need no temporary std::string, and lookups by
// HashedText none of the hashing.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return static_cast<size_t>(XXH3_64bits(text.data(), text.size()));
  }
  size_t operator()(const HashedText& text) const noexcept { return text.hash; }
};

// Spreads a 64-bit number (often itself a hash) over all bits before it picks a shard or a bucket.
struct U64Hash {
  size_t operator()(uint64_t v) const noexcept {
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdULL;
    v ^= v >> 33;
    v *= 0xc4ceb9fe1a85ec53ULL;
    v ^= v >> 33;
    return static_cast<size_t>(v);
  }
};

template <typename Key>
struct DefaultShardHash {
  using type = std::hash<Key>;
};
template <>
struct DefaultShardHash<std::string> {
  using type = TextHash;
};
template <>
struct DefaultShardHash<uint64_t> {
  using type = U64Hash;
};

inline constexpr size_t kDefaultShardCount = 32;

// Shared implementation of the sharded containers: `Table` is the per-shard standard container.
template <typename Key, typename Table, typename Hash, size_t Shards>
class ShardedTable {
  static_assert((Shards & (Shards - 1)) == 0, "shard count must be a power of two");

 public:
  // A cache line's room on either side of the lock and the table, so that threads working on neighbouring
  // shards (or on whatever the heap put beside one) do not contend. Padded rather than aligned: a shard is
  // made by a short text's first write to it, and an aligned allocation costs several plain ones.
  struct Shard {
    char before[64];
    mutable std::shared_mutex mutex;
    Table table;
    char after[64];
  };

  ShardedTable() = default;
  // `locking` false: the owner reads and writes the table from one thread at a time, and no shard lock
  // is taken.
  explicit ShardedTable(bool locking) : locking_(locking) {}
  ShardedTable(const ShardedTable&) = delete;
  ShardedTable& operator=(const ShardedTable&) = delete;
  ~ShardedTable() {
    ShardSlots* slots = shards_.load(std::memory_order_acquire);
    if (slots == nullptr) return;
    for (auto& slot : *slots) delete slot.load(std::memory_order_acquire);
    delete slots;
  }

  // The shard a write to `key` goes to.
  template <typename K>
  Shard& shard_for(const K& key) {
    return written_shard(index_of(key));
  }
  // The shard a read of `key` looks in: an empty one of its own while nothing was written to it.
  template <typename K>
  const Shard& shard_for(const K& key) const {
    const Shard* s = shard_at(index_of(key));
    return s == nullptr ? empty_shard() : *s;
  }

  template <typename K>
  bool contains(const K& key) const {
    const Shard& s = shard_for(key);
    auto lock = this->read_lock(s);
    return s.table.find(key) != s.table.end();
  }

  // Runs `fn(table)` on the key's shard under its exclusive lock and returns what `fn` returns.
  template <typename K, typename Fn>
  decltype(auto) with_exclusive(const K& key, Fn&& fn) {
    Shard& s = shard_for(key);
    auto lock = this->write_lock(s);
    return fn(s.table);
  }

  // Sum of the shard sizes, each read under its shared lock in turn.
  size_t size() const {
    size_t n = 0;
    for_each_shard(0, Shards, [&](const Shard& s) {
      auto lock = this->read_lock(s);
      n += s.table.size();
    });
    return n;
  }

  // Empties the shards one after the other, each under its exclusive lock; returns how many entries went.
  size_t clear() {
    size_t removed = 0;
    for_each_shard(0, Shards, [&](Shard& s) {
      auto lock = this->write_lock(s);
      removed += s.table.size();
      s.table.clear();
    });
    return removed;
  }

  static constexpr size_t shard_count() { return Shards; }

  // Runs `fn(table)` on every shard, made now if nothing was written to it yet, each under its exclusive
  // lock: for laying out the tables of a map whose size is known ahead.
  template <typename Fn>
  void for_every_table(Fn&& fn) {
    for (size_t i = 0; i < Shards; ++i) {
      Shard& s = written_shard(i);
      auto lock = this->write_lock(s);
      fn(s.table);
    }
  }

  // Sum of the sizes of the shards [begin, end) (all of them by default) read without their locks, for an
  // owner that alone holds the map.
  size_t size_unlocked(size_t begin = 0, size_t end = Shards) const {
    size_t n = 0;
    for_each_shard(begin, end, [&](const Shard& s) { n += s.table.size(); });
    return n;
  }

  // Empties the shards [begin, end) without their locks: for an owner that alone holds the map, as when it
  // lets it go. Different ranges may be emptied by different threads at once.
  void clear_unlocked(size_t begin, size_t end) {
    for_each_table_unlocked(begin, end, [](Table& table) { Table().swap(table); });
  }

  // Calls `fn(entry)` for every entry, shard by shard under shared locks; `fn` must not touch this map.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for_each_in(0, Shards, fn);
  }

  // Calls `fn(entry)` for every entry of the shards [begin, end), as for_each does: threads reading
  // different ranges at once read a large map in parts.
  template <typename Fn>
  void for_each_in(size_t begin, size_t end, Fn&& fn) const {
    for_each_shard(begin, end, [&](const Shard& s) {
      auto lock = this->read_lock(s);
      for (const auto& entry : s.table) fn(entry);
    });
  }

 protected:
  // Calls `fn(table)` for each shard of [begin, end) that was ever written, without its lock.
  template <typename Fn>
  void for_each_table_unlocked(size_t begin, size_t end, Fn&& fn) {
    for_each_shard(begin, end, [&](Shard& s) { fn(s.table); });
  }

  std::shared_lock<std::shared_mutex> read_lock(const Shard& s) const {
    return locking_ ? std::shared_lock(s.mutex) : std::shared_lock<std::shared_mutex>();
  }
  std::unique_lock<std::shared_mutex> write_lock(Shard& s) const {
    return locking_ ? std::unique_lock(s.mutex) : std::unique_lock<std::shared_mutex>();
  }

 private:
  // A place for each shard, empty until its first write.
  using ShardSlots = std::array<std::atomic<Shard*>, Shards>;

  template <typename K>
  static size_t index_of(const K& key) {
    return (Hash{}(key) >> 7) & (Shards - 1);
  }
  static const Shard& empty_shard() {
    static const Shard empty{};
    return empty;
  }
  // Calls `fn(shard)` for each shard of [begin, end) that was ever written, in order.
  template <typename Fn>
  void for_each_shard(size_t begin, size_t end, Fn&& fn) const {
    ShardSlots* slots = shards_.load(std::memory_order_acquire);
    if (slots == nullptr) return;
    for (size_t i = begin; i < end && i < Shards; ++i) {
      if (Shard* s = (*slots)[i].load(std::memory_order_acquire)) fn(*s);
    }
  }
  // The shard at `i`, or nullptr while nothing was written to it.
  Shard* shard_at(size_t i) const {
    ShardSlots* slots = shards_.load(std::memory_order_acquire);
    return slots == nullptr ? nullptr : (*slots)[i].load(std::memory_order_acquire);
  }
  // The shard at `i`, made by the first write to it. The slots are made by the map's first write: a map
  // that is never written (most of a call's maps, on a short text) costs one pointer to make, read and
  // drop. Threads that make a shard or the slots at once keep one of them.
  Shard& written_shard(size_t i) {
    ShardSlots& slots = made_once(shards_, [] { return std::make_unique<ShardSlots>(); });
    return made_once(slots[i], [] { return std::make_unique<Shard>(); });
  }


  // On a cache line of its own: every operation reads it, and the counters an owner keeps beside its maps
  // are written from many threads. A line's room on either side keeps it there, as for the shards: an
  // aligned member would make every owner (a call's dictionary store among them) an aligned allocation.
  char before_slots_[64] = {};
  std::atomic<ShardSlots*> shards_{nullptr};
  char after_slots_[64] = {};
  bool locking_ = true;
};

template <typename Key, typename Value, typename Hash = typename DefaultShardHash<Key>::type,
          size_t Shards = kDefaultShardCount>
class ShardedMap
    : public ShardedTable<Key, std::unordered_map<Key, Value, Hash, std::equal_to<>>, Hash, Shards> {
 public:
  using ShardedTable<Key, std::unordered_map<Key, Value, Hash, std::equal_to<>>, Hash, Shards>::ShardedTable;
  using Table = std::unordered_map<Key, Value, Hash, std::equal_to<>>;
  using Node = typename Table::node_type;

  // An entry made apart from any map, for `table.insert(std::move(node))` under a shard's lock: its
  // allocations (the node, the key's and the value's own) are made before the lock is taken, so a
  // writer holds it only to link the node in. The key may still be set through `node.key()`.
  static Node make_node(Key key, Value value) {
    // Made in a map of the thread's own that stays empty, so that its bucket array is made once.
    thread_local Table maker;
    return maker.extract(maker.try_emplace(std::move(key), std::move(value)).first);
  }

  // A copy of the value stored under `key`, read under the shard's shared lock.
  template <typename K>
  std::optional<Value> get(const K& key) const {
    const auto& s = this->shard_for(key);
    auto lock = this->read_lock(s);
    auto it = s.table.find(key);
    if (it == s.table.end()) return std::nullopt;
    return it->second;
  }

  // Hands every entry of the shards [begin, end) to `fn(key&&, value&&)` and lets its node go at once,
  // without the shards' locks: for an owner that alone holds the map and has no more use for it. What
  // `fn` keeps is moved, not copied, and the map shrinks as the entries leave it. Different ranges may be
  // taken by different threads at once.
  template <typename Fn>
  void take_unlocked(size_t begin, size_t end, Fn&& fn) {
    this->for_each_table_unlocked(begin, end, [&](Table& table) {
      while (!table.empty()) {
        Node node = table.extract(table.begin());
        fn(std::move(node.key()), std::move(node.mapped()));
      }
      Table().swap(table);
    });
  }

  // Stores key -> value, replacing any value already there; true when the key was new.
  bool insert_or_assign(Key key, Value value) {
    auto& s = this->shard_for(key);
    auto lock = this->write_lock(s);
    return s.table.insert_or_assign(std::move(key), std::move(value)).second;
  }
};

// A set of 64-bit numbers in one open-addressed array (linear probing, at most three quarters full):
// no allocation per entry, one cache line per lookup in the common case. Not thread-safe; as the table
// of a ShardedTable shard it is used under the shard's lock.
class FlatU64Set {
 public:
  bool contains(uint64_t v) const {
    if (v == 0) return has_zero_;
    if (slots_.empty()) return false;
    for (size_t i = slot_of(v);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == v) return true;
      if (slots_[i] == 0) return false;
    }
  }
  // True when `v` was not there before.
  bool insert(uint64_t v) {
    if (v == 0) {
      if (has_zero_) return false;
      has_zero_ = true;
      ++size_;
      return true;
    }
    if ((size_ + 1) * 4 > slots_.size() * 3) grow();
    size_t i = slot_of(v);
    for (; slots_[i] != 0; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == v) return false;
    }
    slots_[i] = v;
    ++size_;
    return true;
  }
  size_t size() const { return size_; }
  // Asks for the cache line where a look for `v` starts, so that its fetch overlaps other work.
  void prefetch(uint64_t v) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slot_of(v)]);
  }
  // Room for `values` numbers in all without growing: a set whose size is known ahead is laid out once,
  // not copied into an array twice as long each time it fills.
  void reserve(size_t values) {
    size_t capacity = std::max<size_t>(slots_.size(), 16);
    while (values * 4 > capacity * 3) capacity *= 2;
    if (capacity != slots_.size()) grow(capacity);
  }
  // Empties the set; its array is kept for what comes next.
  void clear() {
    std::fill(slots_.begin(), slots_.end(), uint64_t{0});
    size_ = 0;
    has_zero_ = false;
  }

 private:
  // Fibonacci hashing on the high bits: independent of the bits U64Hash gives the shard choice.
  size_t slot_of(uint64_t v) const { return static_cast<size_t>((v * 0x9E3779B97F4A7C15ULL) >> shift_); }
  void grow() { grow(slots_.empty() ? 16 : slots_.size() * 2); }
  void grow(size_t capacity) {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(capacity, 0);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (uint64_t v : old) {
      if (v == 0) continue;
      size_t i = slot_of(v);
      while (slots_[i] != 0) i = (i + 1) & (capacity - 1);
      slots_[i] = v;
    }
  }

  std::vector<uint64_t> slots_;  // 0: empty slot (the number 0 itself is kept in has_zero_)
  unsigned shift_ = 64;
  size_t size_ = 0;
  bool has_zero_ = false;
};

template <typename Key, typename Hash = typename DefaultShardHash<Key>::type, size_t Shards = kDefaultShardCount>
class ShardedSet : public ShardedTable<Key, std::unordered_set<Key, Hash, std::equal_to<>>, Hash, Shards> {};

}  // namespace ql::core::utils
