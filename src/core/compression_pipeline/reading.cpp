// What a model reads of a finished document: single-use keys written back in place, and the measures
// the metadata and the reading bound take.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "core/compression_pipeline/types.hpp"
#include "core/utils/sharded_map.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/token_estimate.hpp"

namespace ql::core::compression_pipeline {

namespace {

using dictionary_engine::StringMap;

bool is_key_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

// The maps whose keys a text names as whole tokens, in the order rehydration looks them up.
struct KeyedMaps {
  std::array<StringMap*, 5> maps;
  explicit KeyedMaps(dictionary_engine::Dictionary& d)
      : maps{&d.paths, &d.packages, &d.macros, &d.directories, &d.flags} {}
  StringMap* map_of(std::string_view token) const {
    if (token.starts_with("$PK")) return maps[1];
    switch (token.size() > 1 ? token[1] : '\0') {
      case 'P': return maps[0];
      case 'M': return maps[2];
      case 'D': return maps[3];
      case 'C': return maps[4];
      default: return nullptr;
    }
  }
};

// Whether a value written where `out` ends would be read as part of a token the text already opened:
// a '$' and word bytes right before, and a value that starts with a word byte.
bool would_join_token(std::string_view out, std::string_view value) {
  if (value.empty() || !(is_key_byte(static_cast<unsigned char>(value.front())) ||
                         static_cast<unsigned char>(value.front()) >= 0x80)) {
    return false;
  }
  size_t i = out.size();
  while (i > 0 && is_key_byte(static_cast<unsigned char>(out[i - 1]))) --i;
  return i > 0 && out[i - 1] == '$';
}

// How many times the tokens and the kept values name each key, by a view of the map's own key. The keys
// are kept in shards by their hash, so that counts made apart are added up shard by shard on the pool.
class KeyUses {
 public:
  using Table = std::unordered_map<std::string_view, size_t, utils::TextHash, std::equal_to<>>;
  static constexpr size_t kShards = 16;

  static size_t shard_of(std::string_view key) { return static_cast<size_t>(utils::TextHash{}(key) >> 60); }

  size_t uses_of(std::string_view key) const {
    const Table& table = shards_[shard_of(key)];
    auto it = table.find(key);
    return it == table.end() ? 0 : it->second;
  }

  bool any_single() const {
    return std::ranges::any_of(shards_, [](const Table& table) {
      return std::ranges::any_of(table, [](const auto& use) { return use.second == 1; });
    });
  }

  // The counts of `parts` added up.
  static KeyUses sum(std::vector<Table>& parts) {
    KeyUses uses;
    size_t entries = 0;
    for (const Table& part : parts) entries += part.size();
    constexpr size_t kSummedOnPool = 4096;
    if (entries < kSummedOnPool) {
      for (Table& part : parts) {
        for (const auto& [key, n] : part) uses.shards_[shard_of(key)][key] += n;
        part = {};
      }
      return uses;
    }
    // Each part is split by shard on the pool, then each shard adds up its share of every part.
    std::vector<std::array<std::vector<std::pair<std::string_view, size_t>>, kShards>> split(parts.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, parts.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t r = range.begin(); r != range.end(); ++r) {
        for (const auto& [key, n] : parts[r]) split[r][shard_of(key)].emplace_back(key, n);
        parts[r] = {};
      }
    });
    tbb::parallel_for(tbb::blocked_range<size_t>(0, kShards, 1), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t s = range.begin(); s != range.end(); ++s) {
        Table& table = uses.shards_[s];
        for (auto& part : split) {
          for (const auto& [key, n] : part[s]) table[key] += n;
          part[s] = {};
        }
      }
    });
    return uses;
  }

 private:
  std::array<Table, kShards> shards_;
};

// The keys named in the texts `text_at(0)` to `text_at(count - 1)`, counted on the pool: each range
// counts its texts, the counts add up.
template <typename TextAt>
KeyUses count_key_uses(const KeyedMaps& maps, size_t count, const TextAt& text_at) {
  constexpr size_t kTextsPerRange = 4096;
  const size_t ranges = (count + kTextsPerRange - 1) / kTextsPerRange;
  std::vector<KeyUses::Table> counted(ranges);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, ranges, 1), [&](const tbb::blocked_range<size_t>& span) {
    for (size_t r = span.begin(); r != span.end(); ++r) {
      const size_t last = std::min(count, (r + 1) * kTextsPerRange);
      for (size_t i = r * kTextsPerRange; i < last; ++i) {
        const std::string_view text = text_at(i);
        utils::for_each_dollar_word(text, [&](size_t b, size_t e) {
          const std::string_view token = text.substr(b, e - b);
          // A key counted before is a key of the maps: no need to look for it there again.
          if (auto known = counted[r].find(token); known != counted[r].end()) {
            ++known->second;
            return;
          }
          StringMap* map = maps.map_of(token);
          if (map == nullptr) return;
          auto it = map->find(token);
          if (it != map->end()) ++counted[r][it->first];
        });
      }
    }
  });
  return KeyUses::sum(counted);
}

// Writes single-use keys back. A key named once is reached from one place only (a token, or the value
// of the one entry naming it), so texts that share no key can be rewritten by separate inliners and
// their written-back keys gathered afterwards.
class Inliner {
 public:
  Inliner(const KeyedMaps& maps, const KeyUses& uses) : maps_(maps), uses_(uses) {}

  bool single(std::string_view key) const {
    return uses_.uses_of(key) == 1;
  }

  // The text with every single-use key written back (recursively, through values), or nothing when none is.
  std::optional<std::string> rewrite(std::string_view text, int depth = 0) {
    std::optional<std::string> out;
    size_t copied = 0;
    utils::for_each_dollar_word(text, [&](size_t b, size_t e) {
      const std::string_view token = text.substr(b, e - b);
      if (!single(token) || depth > 8) return;
      StringMap* map = maps_.map_of(token);
      auto it = map->find(token);
      if (it == map->end() || inlined_.contains(it->first)) return;
      std::string value = expanded(it->second, depth);
      if (!out) out.emplace();
      out->append(text.substr(copied, b - copied));
      copied = b;
      if (would_join_token(*out, value)) return;
      out->append(value);
      copied = e;
      inlined_.emplace(it->first);
    });
    if (!out) return std::nullopt;
    out->append(text.substr(copied));
    return out;
  }

  std::string expanded(std::string_view value, int depth) {
    auto inner = rewrite(value, depth + 1);
    return inner ? std::move(*inner) : std::string(value);
  }

  // The keys another inliner wrote back, taken as this one's.
  void take_marks(Inliner& other) {
    inlined_.merge(other.inlined_);
    other.inlined_.clear();
  }

  // Values of the entries that stay get their single-use keys written back; the written-back entries go.
  void finish() {
    std::vector<std::pair<const std::string*, std::string*>> entries;
    for (StringMap* map : maps_.maps) {
      for (auto& [key, value] : *map) entries.emplace_back(&key, &value);
    }
    // Only a value that names a single-use key can change: in a large dictionary those are found on the
    // pool, where nothing is written, and only they are rewritten, in the maps' order as every value
    // would be.
    constexpr size_t kFoundOnPool = 4096;
    std::vector<char> may_change(entries.size(), 1);
    if (entries.size() >= kFoundOnPool) {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, entries.size(), 1024), [&](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i != range.end(); ++i) may_change[i] = names_single_use(*entries[i].second) ? 1 : 0;
      });
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!may_change[i] || inlined_.contains(*entries[i].first)) continue;
      if (auto v = rewrite(*entries[i].second)) *entries[i].second = std::move(*v);
    }
    for (StringMap* map : maps_.maps) {
      std::erase_if(*map, [&](const auto& entry) { return inlined_.contains(entry.first); });
    }
  }

  bool names_single_use(std::string_view text) const {
    bool named = false;
    utils::for_each_dollar_word(text, [&](size_t b, size_t e) { named = named || single(text.substr(b, e - b)); });
    return named;
  }

  StringMap* map_of(std::string_view token) const { return maps_.map_of(token); }
  void mark(std::string_view key) { inlined_.emplace(key); }

 private:
  const KeyedMaps& maps_;
  const KeyUses& uses_;
  // Owned copies: the erase in finish() frees the map keys while the set is still asked about others.
  std::unordered_set<std::string, utils::TextHash, std::equal_to<>> inlined_;
};

}  // namespace

void inline_single_use_entries(dictionary_engine::Dictionary& dictionary, std::vector<Token>& tokens) {
  const KeyedMaps maps(dictionary);
  // The tokens are read where they lie; only the values are listed.
  std::vector<std::string_view> values;
  for (StringMap* map : maps.maps) {
    for (const auto& [key, value] : *map) values.push_back(value);
  }
  const size_t named = tokens.size();
  const KeyUses uses = count_key_uses(maps, named + values.size(), [&](size_t i) {
    return i < named ? tokens[i].value() : values[i - named];
  });
  values = {};
  if (!uses.any_single()) return;

  // The tokens are rewritten on the pool, a range of them per inliner; the maps are only read meanwhile.
  const size_t per_range = tokens_per_range(tokens, 4096);
  const size_t ranges = (tokens.size() + per_range - 1) / per_range;
  std::vector<Inliner> inliners(ranges, Inliner(maps, uses));
  std::vector<char> joined(ranges, 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, ranges, 1), [&](const tbb::blocked_range<size_t>& span) {
    for (size_t r = span.begin(); r != span.end(); ++r) {
      Inliner& inliner = inliners[r];
      const size_t last = std::min(tokens.size(), (r + 1) * per_range);
      for (size_t i = r * per_range; i < last; ++i) {
        Token& t = tokens[i];
        if (t.is_dict_ref()) {
          const std::string_view key = t.value();
          StringMap* map = inliner.map_of(key);
          if (map == nullptr || !inliner.single(key)) continue;
          auto it = map->find(key);
          if (it == map->end()) continue;
          std::string value = inliner.expanded(it->second, 0);
          inliner.mark(it->first);
          t = Token::text(utils::CowText::owned(std::move(value)));
          joined[r] = 1;
          continue;
        }
        if (t.value().find('$') == std::string_view::npos) continue;
        if (auto rewritten = inliner.rewrite(t.value())) t.cow() = utils::CowText::owned(std::move(*rewritten));
      }
    }
  });
  Inliner inliner(maps, uses);
  for (Inliner& part : inliners) inliner.take_marks(part);
  inliner.finish();
  if (std::ranges::find(joined, 1) != joined.end()) {
    tokens = CompressionPipeline::merge_adjacent_tokens_static(std::move(tokens));
  }
}

namespace {

template <typename Fn>
void for_each_entry(const dictionary_engine::Dictionary& d, Fn&& fn) {
  for (const StringMap* map : {&d.paths, &d.packages, &d.macros, &d.files, &d.directories, &d.flags, &d.aliases}) {
    for (const auto& [key, value] : *map) fn(key, value);
  }
  for (const auto& [name, map] : d.custom) {
    for (const auto& [key, value] : map) fn(key, value);
  }
}

}  // namespace

size_t tokens_per_range(const std::vector<Token>& tokens, size_t most) {
  // No more than 16 ranges unless the ranges would pass `most` tokens: a pass whose ranges' results are
  // gathered in order on one thread gathers no more of them than it has to.
  constexpr uint64_t kBytesPerRange = uint64_t{256} << 10;
  constexpr uint64_t kRanges = 16;
  uint64_t bytes = 0;
  for (const Token& t : tokens) bytes += t.value().size();
  if (bytes == 0) return most;
  const uint64_t by_bytes = tokens.size() * kBytesPerRange / bytes;
  const uint64_t by_count = (tokens.size() + kRanges - 1) / kRanges;
  return static_cast<size_t>(std::clamp<uint64_t>(std::max(by_bytes, by_count), 1, most));
}

uint64_t estimate_document_tokens(const output::CompressionOutput& out) {
  // Token by token on the pool: the counts add up. A long token (a text run the plugins left alone can be
  // half the document) is itself counted in parts on the pool.
  uint64_t reads = tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, out.tokens.size(), tokens_per_range(out.tokens, 1024)), uint64_t{0},
      [&](const tbb::blocked_range<size_t>& range, uint64_t sum) {
        for (size_t i = range.begin(); i != range.end(); ++i) sum += utils::estimate_tokens_in_parts(out.tokens[i].value());
        return sum;
      },
      std::plus<>());
  for_each_entry(out.dictionary, [&](const std::string& key, const std::string& value) {
    reads += utils::estimate_entry_tokens(key, value);
  });
  return reads;
}

void fill_document_sizes(output::CompressionOutput& out, uint64_t input_size) {
  auto& m = out.metadata;
  m.compressed_size = 0;
  m.compressed_tokens = 0;
  for (const Token& t : out.tokens) {
    m.compressed_size += t.stored_size();
    m.compressed_tokens += t.estimated_tokens();
  }
  for_each_entry(out.dictionary, [&](const std::string& key, const std::string& value) {
    const uint64_t bytes = key.size() + 1 + value.size();
    m.compressed_size += bytes;
    m.compressed_tokens += bytes / 4;
  });
  m.original_size = input_size;
  m.original_tokens = input_size / 4;
  m.token_savings = m.original_tokens > m.compressed_tokens ? m.original_tokens - m.compressed_tokens : 0;
  m.compression_ratio =
      m.original_size == 0 ? 1.0f : static_cast<float>(m.compressed_size) / static_cast<float>(m.original_size);
  m.token_ratio =
      m.original_tokens == 0 ? 1.0f : static_cast<float>(m.compressed_tokens) / static_cast<float>(m.original_tokens);
}

}  // namespace ql::core::compression_pipeline
