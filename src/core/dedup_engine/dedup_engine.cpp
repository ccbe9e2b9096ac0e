#include "core/dedup_engine/dedup_engine.hpp"

#include <xxhash.h>

#include <limits>
#include <utility>

namespace ql::core::dedup_engine {

using dictionary_engine::DictionaryEngine;
using dictionary_manager::KeyKind;

namespace {

// 4 * min_tokens, saturating instead of wrapping.
size_t min_bytes(const DedupConfig& config) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  return config.min_tokens > kMax / 4 ? kMax : config.min_tokens * 4;
}

// Whether `key`, found under the text's hash, really stands for `text`: without a manager the key is the
// text itself, with one it must be the manager's macro key for exactly this text.
bool key_stands_for(const DictionaryEngine& dict, std::string_view key, std::string_view text) {
  if (key == text) return true;
  return dict.manager() && dict.manager()->holds(KeyKind::Macro, key, text);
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
  if (text.size() < min_bytes(config_)) return std::nullopt;
  const uint64_t h = hash_(text);

  if (auto it = known_.find(h); it != known_.end()) {
    // A different text under the same hash is left alone rather than given the other text's key.
    if (!key_stands_for(dict, it->second, text)) return std::nullopt;
    return reference(it->second);
  }
  if (seen_.size() >= config_.seen_limit) {
    seen_.clear();
    seen_.insert(h);
    return std::nullopt;
  }
  if (seen_.contains(h)) {
    if (keep_out && keep_out(text)) return std::nullopt;
    if (known_.size() >= config_.known_limit) return std::nullopt;
    std::string key = dict.add_macro(text);
    known_.emplace(h, key);
    return reference(std::move(key));
  }
  seen_.insert(h);
  return std::nullopt;
}

SharedDedupEngine::SharedDedupEngine(DedupConfig config, ContentHashFn hash) : config_(config), hash_(hash) {}

std::optional<DedupResult> SharedDedupEngine::dedup_cross_slice_with_local(std::string_view text,
                                                                           const DictionaryEngine& dict,
                                                                           utils::Arena& /*arena*/,
                                                                           LocalDedupCache& local,
                                                                           const TextPredicate& keep_out) const {
  if (text.size() < min_bytes(config_)) return std::nullopt;
  const uint64_t h = hash_(text);

  if (auto it = local.find(h); it != local.end()) {
    if (!key_stands_for(dict, it->second, text)) return std::nullopt;
    return reference(it->second);
  }
  if (std::optional<std::string> key = known_.get(h)) {
    if (!key_stands_for(dict, *key, text)) return std::nullopt;
    local.insert_or_assign(h, *key);
    return reference(std::move(*key));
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
  std::string key = dict.add_macro(text);
  // Another thread may have stored this hash meanwhile: for the same text it holds the same key.
  if (known_.insert_or_assign(h, key)) known_count_.fetch_add(1, std::memory_order_relaxed);
  local.insert_or_assign(h, key);
  return reference(std::move(key));
}

}  // namespace ql::core::dedup_engine
