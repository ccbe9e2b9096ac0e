// What a model reads of a finished document: single-use keys written back in place, and the measures
// the metadata and the reading bound take.
#include <tbb/blocked_range.h>
#include <tbb/parallel_reduce.h>

#include <array>
#include <functional>
#include <set>
#include <unordered_map>

#include "core/compression_pipeline/types.hpp"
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

class Inliner {
 public:
  explicit Inliner(dictionary_engine::Dictionary& d) : maps_(d) {}

  void count(std::string_view text) {
    utils::for_each_dollar_word(text, [&](size_t b, size_t e) {
      const std::string_view token = text.substr(b, e - b);
      // A key counted before is a key of the maps: no need to look for it there again.
      if (auto counted = uses_.find(token); counted != uses_.end()) {
        ++counted->second;
        return;
      }
      StringMap* map = maps_.map_of(token);
      if (map == nullptr) return;
      auto it = map->find(token);
      if (it != map->end()) ++uses_[it->first];
    });
  }

  bool single(std::string_view key) const {
    auto it = uses_.find(key);
    return it != uses_.end() && it->second == 1;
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

  // Values of the entries that stay get their single-use keys written back; the written-back entries go.
  void finish() {
    for (StringMap* map : maps_.maps) {
      for (auto& [key, value] : *map) {
        if (inlined_.contains(key)) continue;
        if (auto v = rewrite(value)) value = std::move(*v);
      }
    }
    for (StringMap* map : maps_.maps) {
      std::erase_if(*map, [&](const auto& entry) { return inlined_.contains(entry.first); });
    }
  }

  StringMap* map_of(std::string_view token) const { return maps_.map_of(token); }
  void mark(std::string_view key) { inlined_.emplace(key); }

 private:
  KeyedMaps maps_;
  std::unordered_map<std::string_view, size_t> uses_;  // views of the maps' keys
  // Owned copies: the erase in finish() frees the map keys while the set is still asked about others.
  std::set<std::string, std::less<>> inlined_;
};

}  // namespace

void inline_single_use_entries(dictionary_engine::Dictionary& dictionary, std::vector<Token>& tokens) {
  Inliner inliner(dictionary);
  for (const Token& t : tokens) inliner.count(t.value());
  for (StringMap* map : KeyedMaps(dictionary).maps) {
    for (const auto& [key, value] : *map) inliner.count(value);
  }
  bool joined_any = false;
  for (Token& t : tokens) {
    if (t.is_dict_ref()) {
      const std::string_view key = t.value();
      StringMap* map = inliner.map_of(key);
      if (map == nullptr || !inliner.single(key)) continue;
      auto it = map->find(key);
      if (it == map->end()) continue;
      std::string value = inliner.expanded(it->second, 0);
      inliner.mark(it->first);
      t = Token::text(utils::CowText::owned(std::move(value)));
      joined_any = true;
      continue;
    }
    if (t.value().find('$') == std::string_view::npos) continue;
    if (auto rewritten = inliner.rewrite(t.value())) t.cow() = utils::CowText::owned(std::move(*rewritten));
  }
  inliner.finish();
  if (joined_any) tokens = CompressionPipeline::merge_adjacent_tokens_static(std::move(tokens));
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

uint64_t estimate_document_tokens(const output::CompressionOutput& out) {
  // Token by token on the pool: the counts add up.
  uint64_t reads = tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, out.tokens.size(), 1024), uint64_t{0},
      [&](const tbb::blocked_range<size_t>& range, uint64_t sum) {
        for (size_t i = range.begin(); i != range.end(); ++i) sum += utils::estimate_tokens(out.tokens[i].value());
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
