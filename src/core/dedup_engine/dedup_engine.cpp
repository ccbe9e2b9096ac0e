#include "core/dedup_engine/dedup_engine.hpp"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <utility>

namespace ql::core::dedup_engine {

using dictionary_engine::DictionaryEngine;
using dictionary_manager::KeyKind;
using dictionary_manager::StoredKey;

namespace {

// 4 * min_tokens, saturating instead of wrapping.
size_t min_bytes(const DedupConfig& config) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  return config.min_tokens > kMax / 4 ? kMax : config.min_tokens * 4;
}

// The manager's stored text for a macro key (stable for the manager's life), or nullptr.
const std::string* stored_text(const DictionaryEngine& dict, std::string_view key) {
  return dict.manager() ? dict.manager()->stored_value(KeyKind::Macro, key) : nullptr;
}

// `key`, found under the text's hash, with its stored text, when it really stands for `text`: without a
// manager the key is the text itself, with one it must be the manager's macro key for exactly this text.
std::optional<StoredKey> key_standing_for(const DictionaryEngine& dict, std::string key, std::string_view text) {
  const std::string* stored = stored_text(dict, key);
  if (key != text && (stored == nullptr || *stored != text)) return std::nullopt;
  return StoredKey{std::move(key), stored};
}

// The manager's new key for a text seen a second time, with its stored text. `h` is the text's hash by
// `hash`: when that is the manager's own text hash, the manager takes it rather than reading the text again.
StoredKey add_reference(const DictionaryEngine& dict, std::string_view text, uint64_t h, ContentHashFn hash) {
  if (hash == content_hash) return dict.add_macro_hashed(text, h);
  std::string key = dict.add_macro(text);
  const std::string* stored = stored_text(dict, key);
  return {std::move(key), stored};
}

DedupResult reference(std::string key) {
  DedupResult result;
  result.tokens.push_back(output::Token::dict_ref(utils::CowText::owned(std::move(key))));
  return result;
}

}  // namespace

uint64_t content_hash(std::string_view text) { return XXH3_64bits(text.data(), text.size()); }

DedupEngine::DedupEngine(DedupConfig config, ContentHashFn hash) : config_(config), hash_(hash) {}

std::optional<DedupResult> DedupEngine::dedup_cross_slice(std::string_view text, const DictionaryEngine& dict,
                                                          const std::function<bool(std::string_view)>& keep_out) {
  if (text.size() < dedup_engine::min_bytes(config_)) return std::nullopt;
  std::optional<StoredKey> key = dedup_key_hashed(text, hash_(text), dict, keep_out);
  if (!key) return std::nullopt;
  return reference(std::move(key->key));
}

size_t DedupEngine::min_bytes() const { return dedup_engine::min_bytes(config_); }

std::optional<StoredKey> DedupEngine::dedup_key_hashed(std::string_view text, uint64_t h, const DictionaryEngine& dict,
                                                       const std::function<bool(std::string_view)>& keep_out) {
  if (auto hit = known_.find(h)) {
    // A different text under the same hash is left alone rather than given the other text's key.
    if (!hit->stands_for(text)) return std::nullopt;
    return StoredKey{*hit->key, hit->text};
  }
  if (seen_.size() >= config_.seen_limit) {
    seen_.clear();
    seen_.insert(h);
    return std::nullopt;
  }
  // One look at the set: a first sighting is noted by the look itself.
  if (seen_.insert(h)) return std::nullopt;
  if (keep_out && keep_out(text)) return std::nullopt;
  if (known_.size() >= config_.known_limit) return std::nullopt;
  StoredKey made = add_reference(dict, text, h, hash_);
  known_.insert_or_assign(h, made.key, made.value);
  return made;
}

SharedDedupEngine::SharedDedupEngine(DedupConfig config, ContentHashFn hash, Callers callers)
    : config_(config),
      hash_(hash),
      one_thread_(callers == Callers::one_thread),
      known_(callers == Callers::many_threads),
      seen_(callers == Callers::many_threads) {}

std::optional<DedupResult> SharedDedupEngine::dedup_cross_slice_with_local(std::string_view text,
                                                                           const DictionaryEngine& dict,
                                                                           utils::Arena& /*arena*/,
                                                                           LocalDedupCache& local,
                                                                           const TextPredicate& keep_out) const {
  std::optional<std::string> key = dedup_key_with_local(text, dict, local, keep_out);
  if (!key) return std::nullopt;
  return reference(std::move(*key));
}

std::optional<std::string> SharedDedupEngine::dedup_key_with_local(std::string_view text, const DictionaryEngine& dict,
                                                                   LocalDedupCache& local,
                                                                   const TextPredicate& keep_out) const {
  if (text.size() < min_bytes(config_)) return std::nullopt;
  const uint64_t h = hash_(text);
  // Most lines the cache misses are first sightings, looked up in the set next: its line is fetched
  // while the cache is read. One caller alone reads the set without its lock.
  if (one_thread_) seen_.shard_for(h).table.prefetch(h);

  if (auto hit = local.find(h)) {
    if (!hit->stands_for(text)) return std::nullopt;
    return *hit->key;
  }
  // The cache is filled from the shared map alone, and the map is never emptied: the cache's keys are
  // some of the map's. With one caller and a cache as large as the map they are all of them, and a text
  // the cache misses is in neither (a road's first sighting of a line, most lines): the map is not asked.
  const bool cache_holds_all = one_thread_ && local.size() == known_count_.load(std::memory_order_relaxed);
  if (!cache_holds_all) {
    if (std::optional<std::string> found = known_.get(h)) {
      std::optional<StoredKey> key = key_standing_for(dict, std::move(*found), text);
      if (!key) return std::nullopt;
      local.insert_or_assign(h, key->key, key->value);
      return std::move(key->key);
    }
  }

  if (seen_count_.load(std::memory_order_relaxed) >= config_.seen_limit) {
    seen_count_.fetch_sub(seen_.clear(), std::memory_order_relaxed);
  }
  const bool second_sighting = seen_.with_exclusive(h, [&](utils::FlatU64Set& table) {
    if (!table.insert(h)) return true;
    seen_count_.fetch_add(1, std::memory_order_relaxed);
    return false;
  });
  if (!second_sighting) return std::nullopt;
  if (keep_out && keep_out(text)) return std::nullopt;

  if (known_count_.load(std::memory_order_relaxed) >= config_.known_limit) return std::nullopt;
  StoredKey made = add_reference(dict, text, h, hash_);
  // Another thread may have stored this hash meanwhile: for the same text it holds the same key.
  if (known_.insert_or_assign(h, made.key)) known_count_.fetch_add(1, std::memory_order_relaxed);
  local.insert_or_assign(h, made.key, made.value);
  return std::move(made.key);
}

void SharedDedupEngine::reserve_sightings(size_t texts) {
  // A shard takes its share of the hashes and a quarter more: shares spread around the mean. A short
  // text's few sightings are left to the shards they fall in.
  const size_t share = std::min(texts, config_.seen_limit) / kShards;
  if (share < 8) return;
  seen_.for_every_table([&](utils::FlatU64Set& table) { table.reserve(share + share / 4); });
}

void LocalDedupCache::reserve(size_t entries) {
  // The entries only: the slot table doubles as entries come, so a short road never clears a large one.
  entries_.reserve(entries);
  texts_.reserve(entries);
}

void LocalDedupCache::grow() {
  const size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
  slots_.assign(capacity, Slot{});
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  for (size_t e = 0; e < entries_.size(); ++e) {
    size_t i = slot_of(entries_[e].first);
    while (slots_[i].index != 0) i = (i + 1) & (capacity - 1);
    slots_[i] = Slot{entries_[e].first, static_cast<uint32_t>(e + 1)};
  }
}

std::optional<LocalDedupCache::Hit> LocalDedupCache::find(uint64_t hash) const {
  if (slots_.empty()) return std::nullopt;
  for (size_t i = slot_of(hash);; i = (i + 1) & (slots_.size() - 1)) {
    const Slot& slot = slots_[i];
    if (slot.index == 0) return std::nullopt;
    if (slot.hash == hash) return Hit{&entries_[slot.index - 1].second, texts_[slot.index - 1]};
  }
}

void LocalDedupCache::insert_or_assign(uint64_t hash, std::string key, const std::string* text) {
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  size_t i = slot_of(hash);
  for (; slots_[i].index != 0; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i].hash == hash) {
      entries_[slots_[i].index - 1].second = std::move(key);
      texts_[slots_[i].index - 1] = text;
      return;
    }
  }
  entries_.emplace_back(hash, std::move(key));
  texts_.push_back(text);
  slots_[i] = Slot{hash, static_cast<uint32_t>(entries_.size())};
}

}  // namespace ql::core::dedup_engine
