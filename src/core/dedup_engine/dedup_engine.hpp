// Cross-slice deduplication: a long text met a second time becomes one dictionary reference.
//
// The first sighting of a text only remembers its content hash; from the second sighting on the text is
// answered with a DictRef to its macro key ($M<n>, from the dictionary manager), which rehydration resolves
// back to the whole text. A hash hit is never trusted alone: the key found is checked to stand for exactly
// the text at hand, so two texts that share a hash never share a reference.
//
// DedupEngine belongs to one road and one thread. SharedDedupEngine is shared by every road and parallel
// chunk of a call; each road keeps its own LocalDedupCache in front of it.
#pragma once
#include <algorithm>
#include <functional>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/output/types.hpp"
#include "core/utils/arena.hpp"
#include "core/utils/sharded_map.hpp"

namespace ql::core::dedup_engine {

struct DedupConfig {
  size_t min_tokens = 3;         // texts shorter than 4 * min_tokens bytes are never deduplicated
  size_t seen_limit = 1000000;   // the set of hashes seen once is emptied when it holds this many
  size_t known_limit = 200000;   // no new key once this many texts have one
};

// The tokens that replace a deduplicated text: exactly one DictRef to its key.
struct DedupResult {
  std::vector<output::Token> tokens;
  size_t count = 1;
};

// 64-bit content hash of a text (XXH3); in-process only.
uint64_t content_hash(std::string_view text);
// Replaceable hash function, so tests can force two texts onto one hash.
using ContentHashFn = uint64_t (*)(std::string_view);

// A road's own cache in front of the shared engine: content hash -> key, and where the text the key stands
// for is kept (the manager's stored value, which lives as long as the manager and never changes), so that
// a hit is checked against its text without asking the shared manager again. One road, one thread. A
// DedupEngine keeps its own keys in one too.
class LocalDedupCache {
 public:
  using Entry = std::pair<uint64_t, std::string>;  // content hash, key

  struct Hit {
    const std::string* key;
    const std::string* text;  // nullptr: the key is the text itself (no manager)
    // Whether the key stands for `text`: the key was checked against its text when it was cached, so
    // comparing the texts is the same check.
    bool stands_for(std::string_view other) const { return *key == other || (text != nullptr && *text == other); }
  };

  // Room for this many entries without moving them.
  void reserve(size_t entries);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The entries in the order they were first stored.
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  std::optional<Hit> find(uint64_t hash) const;
  void insert_or_assign(uint64_t hash, std::string key, const std::string* text);

 private:
  struct Slot {
    uint64_t hash = 0;
    uint32_t index = 0;  // entry index + 1; 0: empty slot
  };
  size_t slot_of(uint64_t hash) const { return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ULL) >> shift_); }
  void grow();

  std::vector<Entry> entries_;
  std::vector<const std::string*> texts_;  // beside entries_
  std::vector<Slot> slots_;                // open addressing, linear probing, at most half full
  unsigned shift_ = 64;
};

class DedupEngine {
 public:
  explicit DedupEngine(DedupConfig config = {}, ContentHashFn hash = content_hash);

  // nullopt for a short text, a first sighting, a text `keep_out` names, or when no key can be given;
  // otherwise the reference.
  std::optional<DedupResult> dedup_cross_slice(std::string_view text, const dictionary_engine::DictionaryEngine& dict,
                                               const std::function<bool(std::string_view)>& keep_out = {});
  // dedup_cross_slice in two steps, so that texts can be hashed on any thread and decided in order: a text
  // shorter than `min_bytes()` is never a reference and changes nothing; `hash_of` gives a longer text's
  // hash, and `dedup_key_hashed` the key of its reference (the same decision, the same state after it),
  // with the manager's stored text for the key (nullptr when the key is the text itself).
  size_t min_bytes() const;
  uint64_t hash_of(std::string_view text) const { return hash_(text); }
  std::optional<dictionary_manager::StoredKey> dedup_key_hashed(std::string_view text, uint64_t hash,
                                              const dictionary_engine::DictionaryEngine& dict,
                                              const std::function<bool(std::string_view)>& keep_out = {});

  // Room for the first sightings of `texts` texts, when the texts to come are counted ahead.
  void reserve_sightings(size_t texts) { seen_.reserve(std::min(texts, config_.seen_limit)); }

  const DedupConfig& config() const { return config_; }
  size_t seen_size() const { return seen_.size(); }
  size_t known_size() const { return known_.size(); }

 private:
  DedupConfig config_;
  ContentHashFn hash_;
  LocalDedupCache known_;  // hash -> key, with the text the key stands for
  utils::FlatU64Set seen_;
};

// A test on a text; an empty one holds for nothing.
using TextPredicate = std::function<bool(std::string_view)>;

class SharedDedupEngine {
 public:
  // Who calls the engine: many threads at once, or one thread at a time (its maps then take no locks).
  enum class Callers : uint8_t { many_threads, one_thread };

  explicit SharedDedupEngine(DedupConfig config = {}, ContentHashFn hash = content_hash,
                             Callers callers = Callers::many_threads);
  static std::shared_ptr<SharedDedupEngine> create(DedupConfig config = {}) {
    return std::make_shared<SharedDedupEngine>(config);
  }

  // The rules of DedupEngine::dedup_cross_slice over the shared maps, with the road's local cache in front.
  // Safe to call from many threads at once unless made for one; `arena` is the road's scratch arena.
  // `keep_out`, when given, names texts that must never become references (they are left to the slices).
  std::optional<DedupResult> dedup_cross_slice_with_local(std::string_view text,
                                                          const dictionary_engine::DictionaryEngine& dict,
                                                          utils::Arena& arena, LocalDedupCache& local,
                                                          const TextPredicate& keep_out = {}) const;
  // The same decision, answered with the key alone (no token list built): the road's per-line form.
  std::optional<std::string> dedup_key_with_local(std::string_view text, const dictionary_engine::DictionaryEngine& dict,
                                                  LocalDedupCache& local, const TextPredicate& keep_out = {}) const;

  // Room for the first sightings of about `texts` texts, when the texts to come are counted ahead: each
  // shard's set is laid out once at about its share, not grown by doubling as the sightings come.
  void reserve_sightings(size_t texts);

  const DedupConfig& config() const { return config_; }
  size_t seen_size() const { return seen_count_.load(std::memory_order_relaxed); }
  size_t known_size() const { return known_count_.load(std::memory_order_relaxed); }

 private:
  DedupConfig config_;
  ContentHashFn hash_;
  bool one_thread_;  // made for Callers::one_thread
  // Thread-safe state of a logically read-only engine.
  // Every line of every parallel chunk passes through these: more shards than the default keep the
  // workers off each other's locks.
  static constexpr size_t kShards = 256;
  mutable utils::ShardedMap<uint64_t, std::string, utils::U64Hash, kShards> known_;  // hash -> key
  mutable utils::ShardedTable<uint64_t, utils::FlatU64Set, utils::U64Hash, kShards> seen_;
  // Entry counts kept beside the shards (approximate under concurrency, as the limits are).
  mutable std::atomic<size_t> seen_count_{0};
  mutable std::atomic<size_t> known_count_{0};
};

}  // namespace ql::core::dedup_engine
