#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <tbb/blocked_range.h>
#include <xxhash.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/compression_pipeline/keyed_maps.hpp"
#include "core/compression_pipeline/road.hpp"
#include "core/dictionary_engine/key_index.hpp"
#include "core/observability/log.hpp"
#include "core/utils/flat_text_map.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/pipeline_marker.hpp"
#include "core/utils/pool_for.hpp"
#include "core/utils/sharded_map.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/token_estimate.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/json_plugin/types.hpp"
#include "plugins/privacy_plugin/types.hpp"

namespace ql::core::compression_pipeline {

using content_classifier::Category;
using stream_reader::SliceInput;
using text_slicer::Slice;

namespace {

// Entries the local dedup cache has room for from the start; it grows past that as needed.
constexpr size_t kLocalCacheCapacity = 1024;

constexpr std::array<std::optional<std::string_view>, content_classifier::kCategoryCount> kSeedTable = {
    "rust_go",           // cargo
    "gcc_log",           // gcc
    "pytest",            // test
    "git_diff",          // git_diff
    "kubernetes_docker", // docker_k8s
    "nodejs",            // node
    "webpack_vite",      // web
    "java_stack",        // java
    "spring_boot",       // spring_boot
    "maven",             // maven
    "php_ruby",          // php_ruby
    "dotnet",            // dotnet
    "helm",              // helm
    "terraform",         // terraform
    "rust_go",           // golang
    "web_log",           // web_log
    "python_traceback",  // python_traceback
    "bazel",             // bazel
    "android_gradle",    // gradle
    "xcode_log",         // xcode
    "ansible",           // ansible
    "pulumi",            // pulumi
    "cloudformation",    // cloudformation
    "sql",               // sql
    "db_log",            // db_log
    "unity_unreal",      // unity_unreal
    "syslog",            // syslog
    "ci_log",            // ci_log
    "cloud_log",         // cloud_log
    std::nullopt,        // generic_text
};

using utils::is_ascii_word_byte;

using dictionary_engine::issued_key_number;

}  // namespace

std::string PipelineError::to_string() const {
  std::string_view code;
  switch (kind) {
    case Kind::Stream: code = "E_PIPELINE_STREAM:"; break;
    case Kind::Dedup: code = "E_PIPELINE_DEDUP:"; break;
    case Kind::Dispatcher: code = "E_PIPELINE_DISPATCHER:"; break;
    case Kind::Dictionary: code = "E_PIPELINE_DICTIONARY:"; break;
    case Kind::Slicer: code = "E_PIPELINE_SLICER:"; break;
    case Kind::Io: code = "E_PIPELINE_IO:"; break;
    case Kind::Custom: code = "E_PIPELINE_CUSTOM:"; break;
  }
  return std::string(code) + detail;
}

std::optional<std::string_view> seed_plugin_for(Category category) {
  const auto index = static_cast<size_t>(category);
  return index < kSeedTable.size() ? kSeedTable[index] : std::nullopt;
}

LiteralTokens scan_literal_tokens(std::string_view text) {
  LiteralTokens out;
  size_t pos = 0;
  while ((pos = text.find('$', pos)) != std::string_view::npos) {
    const size_t start = pos + 1;
    // Rehydration reads a token as '$' and the longest run of letters, digits and '_' after it; a
    // non-ASCII byte may or may not continue the run, so it is taken as ending it (reserving a number
    // too many is harmless, one too few is not).
    size_t end = start;
    while (end < text.size() && is_ascii_word_byte(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view word = text.substr(start, end - start);
    pos = end;
    std::vector<uint64_t>* into = nullptr;
    std::string_view digits;
    if (word.starts_with("PK")) {
      into = &out.packages, digits = word.substr(2);
    } else if (!word.empty()) {
      digits = word.substr(1);
      switch (word.front()) {
        case 'P': into = &out.paths; break;
        case 'M': into = &out.macros; break;
        case 'C': into = &out.commands; break;
        case 'D': into = &out.directories; break;
        default: break;
      }
    }
    if (into == nullptr) continue;
    if (auto n = issued_key_number(digits)) into->push_back(*n);
  }
  return out;
}

// The last line of `text` (all of it when it holds no line feed).
std::string_view last_line_of(std::string_view text) {
  const size_t nl = text.rfind('\n');
  return nl == std::string_view::npos ? text : text.substr(nl + 1);
}

// The redaction's legend names the markers of the whole text, and the plugins may have summarised away
// the lines holding some of them: the legend the document ends with then names only the markers the
// document still shows (its tokens and dictionary values), and goes, with the line end before it, when it
// shows none. `legend` is the line the redaction wrote; a document not ending with it is left alone.
void refresh_legend(CompressionOutput& out, std::string_view legend) {
  if (out.tokens.empty() || !out.tokens.back().is_text()) return;
  const std::string_view last = out.tokens.back().value();
  if (!last.ends_with(legend) || last.size() == legend.size() || last[last.size() - legend.size() - 1] != '\n') {
    return;
  }
  const size_t cut = last.size() - legend.size();
  plugins::privacy_plugin::ShownMarkers shown;
  for (size_t i = 0; i + 1 < out.tokens.size(); ++i) shown.add(out.tokens[i].value());
  shown.add(last.substr(0, cut));
  const dictionary_engine::Dictionary& dict = out.dictionary;
  for (const auto* map : {&dict.paths, &dict.packages, &dict.macros, &dict.files, &dict.directories, &dict.flags,
                          &dict.aliases}) {
    for (const auto& [key, value] : *map) shown.add(value);
  }
  for (const auto& [kind, map] : dict.custom) {
    for (const auto& [key, value] : map) shown.add(value);
  }
  const std::optional<std::string> fresh = shown.legend();
  if (fresh && *fresh == legend) return;
  std::string text(last.substr(0, cut));
  if (fresh) {
    text += *fresh;
  } else {
    // The line end the legend was written after: a CRLF text's own, as with_legend chose it.
    text.pop_back();
    const size_t previous = text.rfind('\n');
    if (text.ends_with('\r') && previous != std::string::npos && previous > 0 && text[previous - 1] == '\r' &&
        !std::string_view(text).substr(0, text.size() - 1).ends_with('\r')) {
      text.pop_back();
    }
  }
  out.tokens.back() = Token::text(utils::CowText::owned(std::move(text)));
  fill_document_sizes(out, out.metadata.original_size);
}

namespace {

// Each entry's uses by slot, up to two, over the maps of `keyed`; an entry named is kept. Counted on the
// pool: the counts do not depend on the order they are taken in (threads that add at once may take one
// past two, still "two or more"). A count is read before it is written: an entry named in every range of
// a pass is written a few times, not once per range.
class EntryCounts {
 public:
  explicit EntryCounts(const KeyedMaps& keyed) : keyed_(keyed) {
    for (size_t m = 0; m < keyed.maps.size(); ++m) counts_[m] = std::vector<std::atomic<uint8_t>>(keyed.indexes[m].size());
  }

  // Counts one use; true when it is the entry's first.
  bool mark(size_t m, size_t slot) {
    const uint8_t count = counts_[m][slot].load(std::memory_order_relaxed);
    if (count < 2) counts_[m][slot].fetch_add(1, std::memory_order_relaxed);
    return count == 0;
  }
  uint8_t uses(size_t m, size_t slot) const {
    return std::min<uint8_t>(counts_[m][slot].load(std::memory_order_relaxed), 2);
  }
  bool kept(size_t m, size_t slot) const { return uses(m, slot) != 0; }

  // Calls fn(map, slot) for each entry a text names.
  template <typename Fn>
  void for_each_named(std::string_view text, Fn&& fn) const {
    utils::for_each_dollar_word(text, [&](size_t begin, size_t end) {
      const std::string_view token = text.substr(begin, end - begin);
      const size_t m = keyed_.kind_of(token);
      if (m == keyed_.maps.size()) return;
      if (auto slot = keyed_.indexes[m].slot(token)) fn(m, *slot);
    });
  }

  // Once the tokens are counted: the values of the entries kept name more. Those that hold a '$' are
  // read, and so on for every entry they keep. Returns whether every entry is kept. `holding_dollar`,
  // when given, says by map and slot which values hold a '$' (see values_holding_dollar): the values that
  // hold none are not read.
  bool count_values(const std::array<std::vector<char>, 5>* holding_dollar = nullptr) {
    const auto& indexes = keyed_.indexes;
    const auto holds_dollar = [&](size_t m, size_t slot) {
      return holding_dollar != nullptr ? (*holding_dollar)[m][slot] != 0
                                       : indexes[m].at(slot)->second.find('$') != std::string::npos;
    };
    std::vector<std::pair<size_t, size_t>> pending;
    size_t entries = 0, kept_count = 0;
    for (size_t m = 0; m < keyed_.maps.size(); ++m) {
      entries += indexes[m].size();
      for (size_t slot = 0; slot < indexes[m].size(); ++slot) {
        if (!kept(m, slot)) continue;
        ++kept_count;
        if (holds_dollar(m, slot)) pending.emplace_back(m, slot);
      }
    }
    while (!pending.empty()) {
      const auto [m, slot] = pending.back();
      pending.pop_back();
      for_each_named(indexes[m].at(slot)->second, [&](size_t n, size_t named) {
        if (!mark(n, named)) return;
        ++kept_count;
        if (holds_dollar(n, named)) pending.emplace_back(n, named);
      });
    }
    return kept_count == entries;
  }

  // The uses of map m's kept entries, in its order.
  std::vector<uint8_t> kept_uses(size_t m) const {
    std::vector<uint8_t> out;
    out.reserve(counts_[m].size());
    for (size_t slot = 0; slot < counts_[m].size(); ++slot) {
      if (const uint8_t n = uses(m, slot); n != 0) out.push_back(n);
    }
    return out;
  }

  // Erases map m's entries nothing names.
  void drop_unkept(size_t m) const {
    size_t slot = 0;
    std::erase_if(*keyed_.maps[m], [&](const auto&) { return !kept(m, slot++); });
  }

 private:
  const KeyedMaps& keyed_;
  std::array<std::vector<std::atomic<uint8_t>>, 5> counts_;
};

// The renumbering's kinds as maps of KeyedMaps: paths, packages, macros and flags (directories keep
// their keys).
constexpr std::array<size_t, 4> kRenumberedMaps = {0, 1, 2, 4};
constexpr size_t kDirectoriesMap = 3;

void renumber_keys(CompressionOutput& out, const KeyedMaps& keyed, const dictionary_manager::DictionaryManager& manager,
                   std::span<const std::vector<dictionary_manager::KeyDraw>> drawn, EntryUses* uses,
                   EntryCounts* counting, std::vector<size_t>* naming, const KeyDrawBounds& bounds,
                   std::optional<uint64_t> token_bytes, std::optional<KeyedMaps>* reindexed = nullptr);

}  // namespace

EntryUses drop_unreferenced_entries(dictionary_engine::Dictionary& dictionary, const std::vector<Token>& tokens) {
  // With no keyed entry there is nothing to count or drop: the texts are not read (a short text's document
  // most often has none).
  if (std::ranges::all_of(KeyedMaps::maps_of(dictionary), [](const auto* map) { return map->empty(); })) return {};
  // The maps keep their entries until every token and value is read.
  const KeyedMaps keyed(dictionary);
  EntryCounts counts(keyed);
  const auto mark = [&](size_t m, size_t slot) { counts.mark(m, slot); };
  read_texts_on_pool(
      tokens.size(), [&](size_t i) { return tokens[i].value(); }, [&](std::string_view text) { counts.for_each_named(text, mark); });
  const bool all_kept = counts.count_values();
  EntryUses uses;
  for (size_t m = 0; m < keyed.maps.size(); ++m) uses[m] = counts.kept_uses(m);
  if (all_kept) return uses;
  for (size_t m = 0; m < keyed.maps.size(); ++m) counts.drop_unkept(m);
  return uses;
}

void renumber_keys_in_order(CompressionOutput& out, const dictionary_manager::DictionaryManager& manager,
                            std::span<const std::vector<dictionary_manager::KeyDraw>> drawn, EntryUses* uses) {
  const KeyedMaps keyed(out.dictionary);
  renumber_keys(out, keyed, manager, drawn, uses, nullptr, nullptr, KeyDrawBounds::of(drawn), std::nullopt);
}

EntryUses drop_unreferenced_and_renumber(CompressionOutput& out, const dictionary_manager::DictionaryManager& manager,
                                         std::span<const std::vector<dictionary_manager::KeyDraw>> drawn,
                                         std::vector<size_t>* naming, const KeyDrawBounds* bounds,
                                         std::optional<uint64_t> token_bytes, std::optional<KeyedMaps>* reindexed) {
  const KeyedMaps keyed(out.dictionary);
  EntryCounts counts(keyed);
  EntryUses uses;
  renumber_keys(out, keyed, manager, drawn, &uses, &counts, naming, bounds ? *bounds : KeyDrawBounds::of(drawn),
                token_bytes, reindexed);
  return uses;
}

KeyDrawBounds KeyDrawBounds::of(std::span<const std::vector<dictionary_manager::KeyDraw>> drawn) {
  KeyDrawBounds bounds;
  bounds.least.fill(UINT64_MAX);
  bounds.first_unstored.fill(UINT64_MAX);
  bounds.last_unstored.fill(0);
  for (const auto& list : drawn) {
    for (const dictionary_manager::KeyDraw& draw : list) {
      const auto k = static_cast<size_t>(draw.kind);
      bounds.least[k] = std::min(bounds.least[k], draw.number);
      if (!draw.unstored) continue;
      bounds.first_unstored[k] = std::min(bounds.first_unstored[k], draw.number);
      bounds.last_unstored[k] = std::max(bounds.last_unstored[k], draw.number);
      ++bounds.unstored[k];
    }
  }
  return bounds;
}

namespace {

// Renumbers as renumber_keys_in_order says, the keys found through `keyed`. With `counting`, drops the
// entries nothing names too, as drop_unreferenced_entries would before it, and puts their uses in `uses`:
// the uses are counted in the pass that looks for the tokens' first mentions, not in one of their own. An
// entry dropped then is one no token names, so it is never among the first mentions; a number drawn for it
// is spent as it is for any key the document no longer holds, and its value names nothing in its place.
// The same pass notes the tokens that may name a key (see drop_unreferenced_and_renumber): only they are
// rewritten, and they are put in `naming` when it is given.
// plugins::json_plugin::order_numbered_members of `text`; a long text (a run of records the plugins left
// side by side can be most of the document) in stretches of whole lines on the pool, as a record is a line.
std::optional<std::string> order_json_members(std::string_view text) {
  if (text.size() < kLongText) return plugins::json_plugin::order_numbered_members(text);
  const std::vector<std::string_view> stretches = line_stretches(text);
  std::vector<std::optional<std::string>> ordered(stretches.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, stretches.size(), 1), [&](const tbb::blocked_range<size_t>& span) {
    for (size_t p = span.begin(); p != span.end(); ++p) ordered[p] = plugins::json_plugin::order_numbered_members(stretches[p]);
  });
  if (std::ranges::none_of(ordered, [](const auto& o) { return o.has_value(); })) return std::nullopt;
  std::string joined;
  joined.reserve(text.size());
  for (size_t p = 0; p < stretches.size(); ++p) joined.append(ordered[p] ? std::string_view(*ordered[p]) : stretches[p]);
  return joined;
}

void renumber_keys(CompressionOutput& out, const KeyedMaps& keyed, const dictionary_manager::DictionaryManager& manager,
                   std::span<const std::vector<dictionary_manager::KeyDraw>> drawn, EntryUses* uses,
                   EntryCounts* counting, std::vector<size_t>* naming, const KeyDrawBounds& bounds,
                   std::optional<uint64_t> token_bytes, std::optional<KeyedMaps>* reindexed) {
  using dictionary_engine::StringMap;
  using dictionary_manager::KeyKind;
  struct Kind {
    StringMap* map;
    KeyKind kind;
    std::string_view prefix;
  };
  auto& d = out.dictionary;
  const std::array<Kind, 4> kinds = {{{&d.paths, KeyKind::Path, "$P"},
                                      {&d.packages, KeyKind::Package, "$PK"},
                                      {&d.macros, KeyKind::Macro, "$M"},
                                      {&d.flags, KeyKind::CompileCommand, "$C"}}};
  // The maps keep their entries until they are replaced at the end. An entry is known by its slot, its
  // place in its map's order.
  const std::array<const dictionary_engine::KeyIndex*, 4> indexes = {
      &keyed.indexes[kRenumberedMaps[0]], &keyed.indexes[kRenumberedMaps[1]], &keyed.indexes[kRenumberedMaps[2]],
      &keyed.indexes[kRenumberedMaps[3]]};
  // A kind of KeyedMaps as a kind renumbered (kinds.size() for the directories and for no kind).
  auto kind_of_map = [](size_t m) -> size_t {
    const auto* at = std::ranges::find(kRenumberedMaps, m);
    return static_cast<size_t>(at - kRenumberedMaps.begin());
  };
  // Whether an entry stays in the document: every entry, unless those nothing names are dropped.
  auto stays = [&](size_t k, size_t slot) { return counting == nullptr || counting->kept(kRenumberedMaps[k], slot); };

  // Each entry's new number, by slot; 0 until it is named (the counter's numbers start at 1). Its key is
  // written from it where it is needed: a number takes a quarter of the room a key's string does.
  std::array<std::vector<uint64_t>, 4> renamed;
  // A key of kind k: its prefix, then the number's digits; nothing for 0, an entry never named.
  struct KeyText {
    std::array<char, 24> bytes;
    uint8_t size = 0;
    std::string_view view() const { return {bytes.data(), size}; }
  };
  auto key_text = [&](size_t k, uint64_t number) {
    KeyText key;
    if (number == 0) return key;
    key.size = static_cast<uint8_t>(
        dictionary_engine::write_numbered_key(kinds[k].prefix, number, key.bytes.data(), key.bytes.size()));
    return key;
  };
  // Keys that live only inside the text (a plugin's inline block, drawn with `issue_unstored_number`):
  // their numbers come from the shared counter in whatever order the workers ran, so they are numbered
  // again too, from the same sequence, so that no dictionary key can take one of their numbers. Such a
  // key is its kind's prefix and its number as the counter writes it, so it is known by that number:
  // its new number, by the old, in a table over the numbers the chunks drew (they lie close together)
  // and hashed beyond it.
  class LocalNumbers {
   public:
    void cover(uint64_t least, uint64_t most) {
      least_ = least;
      near_.assign(static_cast<size_t>(most - least + 1), 0);
    }
    std::optional<uint64_t> find(uint64_t old) const {
      if (old >= least_ && old - least_ < near_.size()) {
        const uint64_t n = near_[static_cast<size_t>(old - least_)];
        return n == 0 ? std::nullopt : std::optional<uint64_t>(n);
      }
      auto it = far_.find(old);
      return it == far_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
    }
    // Numbers from the counter start at 1: 0 marks a number not yet renumbered.
    void add(uint64_t old, uint64_t renumbered) {
      if (old >= least_ && old - least_ < near_.size()) {
        near_[static_cast<size_t>(old - least_)] = renumbered;
      } else {
        far_.emplace(old, renumbered);
      }
    }

   private:
    uint64_t least_ = 0;
    std::vector<uint64_t> near_;
    std::unordered_map<uint64_t, uint64_t> far_;
  };
  std::array<LocalNumbers, 4> local;
  std::array<uint64_t, 4> next = {1, 1, 1, 1};
  // (kind, slot) in numbering order.
  std::vector<std::pair<uint32_t, uint32_t>> order;
  size_t entry_count = 0;
  for (size_t k = 0; k < kinds.size(); ++k) {
    renamed[k].resize(indexes[k]->size());
    entry_count += indexes[k]->size();
  }
  order.reserve(entry_count);
  auto next_number = [&](size_t k) {
    uint64_t n = next[k];
    while (manager.is_reserved(kinds[k].kind, n)) ++n;
    next[k] = n + 1;
    return n;
  };
  auto name = [&](size_t k, size_t slot) {
    renamed[k][slot] = next_number(k);
    order.emplace_back(static_cast<uint32_t>(k), static_cast<uint32_t>(slot));
  };
  // "$P12": the kind's prefix, then a number as the counter writes it; a look-alike the input already
  // held is reserved and stays as it is.
  auto local_number = [&](size_t k, std::string_view token) -> std::optional<uint64_t> {
    const auto n = issued_key_number(token.substr(kinds[k].prefix.size()));
    if (!n || manager.is_reserved(kinds[k].kind, *n)) return std::nullopt;
    return n;
  };
  // What a text names, in the order it names it: an entry (by its slot), or a key that lives only in the
  // text (no slot).
  constexpr size_t kNoSlot = SIZE_MAX;
  struct Mention {
    size_t kind;
    std::string_view key;
    size_t slot;
    uint64_t number;  // a key that lives only in the text: its number
  };
  // `count`: each entry named, a directory's too, is counted as a use. `keyed_word`, when given, is set
  // once the text holds a word of any kind of KeyedMaps, named or not.
  auto for_each_mention = [&](std::string_view text, bool count, auto&& fn, bool* keyed_word) {
    utils::for_each_dollar_word(text, [&](size_t begin, size_t end) {
      const std::string_view token = text.substr(begin, end - begin);
      const size_t m = keyed.kind_of(token);
      if (keyed_word != nullptr && m != keyed.maps.size()) *keyed_word = true;
      const size_t k = kind_of_map(m);
      if (k == kinds.size() && (!count || m == keyed.maps.size())) return;
      const auto slot = keyed.indexes[m].slot(token);
      if (count && slot) counting->mark(m, *slot);
      if (k == kinds.size()) return;
      if (slot) {
        fn(Mention{k, token, *slot, 0});
      } else if (auto n = local_number(k, token)) {
        fn(Mention{k, token, kNoSlot, *n});
      }
    });
  };
  auto take = [&](const Mention& m) {
    if (m.slot != kNoSlot) {
      if (renamed[m.kind][m.slot] == 0) name(m.kind, m.slot);
    } else if (!local[m.kind].find(m.number)) {
      local[m.kind].add(m.number, next_number(m.kind));
    }
  };
  // Every key drawn, the chunks' lists read one after the other.
  auto for_each_draw = [&](auto&& fn) {
    for (const auto& list : drawn) {
      for (const dictionary_manager::KeyDraw& draw : list) fn(draw);
    }
  };
  // The tokens' first mentions are found per range of tokens on the pool; taking the keys in the order of
  // their first places numbers them as one pass over every token would. The pool looks for them while
  // this thread reads and numbers the drawn keys: the search only reads the maps.
  // At most 1024 tokens a range, many more ranges than threads: a thread that joins late, or is held up,
  // leaves little behind it for the others to wait on. The tokens' bytes, when the caller has them, are
  // not added up again.
  const size_t per_range = token_bytes ? tokens_per_range(out.tokens.size(), *token_bytes, 1024)
                                       : tokens_per_range(out.tokens, 1024);
  const size_t ranges = (out.tokens.size() + per_range - 1) / per_range;
  // The keys that live only in the text were all drawn by the chunks, their numbers close together: where
  // they lie no further apart than a few times their count, what is kept of them by number is kept in a
  // table over those numbers, not hashed.
  std::array<std::optional<std::pair<uint64_t, uint64_t>>, 4> dense;
  for (size_t k = 0; k < kinds.size(); ++k) {
    const size_t count = bounds.unstored[k];
    const uint64_t first = bounds.first_unstored[k], last = bounds.last_unstored[k];
    if (count != 0 && last - first <= 4 * count + 4096) dense[k].emplace(first, last);
  }
  // Where each key is first mentioned, as one number: its range, then its place among the range's
  // mentions, plus one (0: not mentioned). The least a key is given over every range is its first place in
  // the tokens' order. Kept in arrays of sizes known before the pool starts, made here on this thread: by
  // slot for the entries, by number for the keys that live only in the text where they lie close together.
  // Only such keys lying apart from the others are listed, by the range that meets them.
  constexpr unsigned kPlaceBits = 40;
  std::array<std::vector<std::atomic<uint64_t>>, 4> first_at_slot, first_at_near;
  for (size_t k = 0; k < kinds.size(); ++k) {
    first_at_slot[k] = std::vector<std::atomic<uint64_t>>(indexes[k]->size());
    if (dense[k]) first_at_near[k] = std::vector<std::atomic<uint64_t>>(static_cast<size_t>(dense[k]->second - dense[k]->first + 1));
  }
  const auto note_first = [](std::atomic<uint64_t>& at, uint64_t place) {
    uint64_t now = at.load(std::memory_order_relaxed);
    while ((now == 0 || place < now) && !at.compare_exchange_weak(now, place, std::memory_order_relaxed)) {
    }
  };
  // A mention at its place: an entry (by its slot), or a key that lives only in the text (no slot).
  struct PlacedMention {
    uint64_t place;
    Mention mention;
  };
  std::vector<std::vector<PlacedMention>> far_mentions(ranges);
  // The tokens that may name a key, marked: a reference, or a text with a word of a kind of KeyedMaps. Any
  // other token (marked 0) is left as it is by the rewriting below and by the inlining after it. A
  // reference that is one stored key of a kind renumbered is marked with that key's kind and slot
  // (kWholeKey + slot * kinds + kind), found here as its mention: the rewriting then writes its new key
  // without looking the key up again. Any other token that may name a key is marked kMayName.
  constexpr uint32_t kMayName = 1;
  constexpr uint32_t kWholeKey = 2;
  constexpr size_t kMostWholeSlot = (UINT32_MAX - kWholeKey) / kinds.size() - 1;
  // Every place is written by the range that holds it, 0 for a token that names none: the list is not
  // zeroed first on this thread, whose page faults for it would come one after the other.
  std::unique_ptr<uint32_t[]> may_name(new uint32_t[out.tokens.size()]);
  std::vector<size_t> naming_counts(ranges);
  tbb::task_group mentioning;
  // Which entries' values hold a '$', and so may name more entries, by map and slot: found on the pool
  // beside the mentions, so that the passes over the entries below read a flag for each, not its value
  // (the values lie all over the heap, and those passes run on this thread).
  std::array<std::vector<char>, 5> holding_dollar;
  for (size_t m = 0; m < keyed.maps.size(); ++m) holding_dollar[m].resize(keyed.indexes[m].size());
  mentioning.run([&] {
    for (size_t m = 0; m < keyed.maps.size(); ++m) {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, holding_dollar[m].size(), 512), [&](const tbb::blocked_range<size_t>& span) {
        for (size_t slot = span.begin(); slot != span.end(); ++slot) {
          holding_dollar[m][slot] = keyed.indexes[m].at(slot)->second.find('$') != std::string::npos ? 1 : 0;
        }
      });
    }
  });
  mentioning.run([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, ranges, 1), [&](const tbb::blocked_range<size_t>& span) {
      for (size_t r = span.begin(); r != span.end(); ++r) {
        std::array<std::unordered_set<uint64_t>, 4> seen_far;
        uint64_t place = (uint64_t{r} << kPlaceBits) + 1;
        // Counted here and stored once: the ranges' counts lie side by side, and a range writing its count
        // there with every token would take the cache line from the ranges beside it as often.
        size_t naming_count = 0;
        const size_t last = std::min(out.tokens.size(), (r + 1) * per_range);
        for (size_t i = r * per_range; i < last; ++i) {
          const std::string_view text = out.tokens[i].value();
          const bool reference = out.tokens[i].is_dict_ref();
          bool keyed_word = reference;
          uint32_t mark = kMayName;
          const auto placed = [&](const Mention& m) {
            const uint64_t at = place++;
            if (m.slot != kNoSlot) {
              note_first(first_at_slot[m.kind][m.slot], at);
              // A mention as long as the text is the whole text: '$' and word bytes, as renamed_whole
              // reads a reference.
              if (reference && m.key.size() == text.size() && m.slot <= kMostWholeSlot) {
                mark = kWholeKey + static_cast<uint32_t>(m.slot * kinds.size() + m.kind);
              }
            } else if (dense[m.kind] && m.number >= dense[m.kind]->first && m.number <= dense[m.kind]->second) {
              note_first(first_at_near[m.kind][static_cast<size_t>(m.number - dense[m.kind]->first)], at);
            } else if (seen_far[m.kind].insert(m.number).second) {
              far_mentions[r].push_back({at, m});
            }
          };
          if (text.size() < kLongText) {
            for_each_mention(text, counting != nullptr, placed, &keyed_word);
          } else {
            // A long text (a run the plugins left alone can be most of the document) is searched in stretches
            // on the pool, each stretch's mentions listed in order; they are placed here in the text's order.
            const std::vector<std::string_view> stretches = line_stretches(text);
            std::vector<std::vector<Mention>> found(stretches.size());
            std::vector<char> keyed_stretch(stretches.size(), 0);
            tbb::parallel_for(tbb::blocked_range<size_t>(0, stretches.size(), 1), [&](const tbb::blocked_range<size_t>& taken) {
              for (size_t p = taken.begin(); p != taken.end(); ++p) {
                bool keyed = false;
                for_each_mention(stretches[p], counting != nullptr, [&](const Mention& m) { found[p].push_back(m); }, &keyed);
                keyed_stretch[p] = keyed ? 1 : 0;
              }
            });
            for (size_t p = 0; p < stretches.size(); ++p) {
              keyed_word = keyed_word || keyed_stretch[p] != 0;
              for (const Mention& m : found[p]) placed(m);
            }
          }
          may_name[i] = keyed_word ? mark : 0;
          if (keyed_word) ++naming_count;
        }
        naming_counts[r] = naming_count;
      }
    });
  });
  {
    const GroupCallOff call_off(mentioning);
    // A key may be in the logs of several chunks: its first place counts. The numbers drawn lie
    // close together, so one bit each, from the least, says whether a number was met.
    const std::array<uint64_t, 4>& least = bounds.least;
    std::array<std::vector<bool>, 4> met;
    // The table of new numbers covers those that lie close together.
    for (size_t k = 0; k < kinds.size(); ++k) {
      if (dense[k]) local[k].cover(dense[k]->first, dense[k]->second);
    }
    for_each_draw([&](const dictionary_manager::KeyDraw& draw) {
      const size_t k = static_cast<size_t>(draw.kind);
      const uint64_t at = draw.number - least[k];
      if (at >= met[k].size()) met[k].resize(at + 1 + met[k].size() / 2);
      if (met[k][at]) return;
      met[k][at] = true;
      if (auto slot = indexes[k]->slot_of_number(draw.number)) {
        if (renamed[k][*slot] == 0) name(k, *slot);
      } else if (draw.unstored) {
        local[k].add(draw.number, next_number(k));
      } else {
        (void)next_number(k);  // a key the document no longer holds: its number is spent all the same
      }
    });
    mentioning.wait();
  }
  // Every token counted: the values of the entries kept keep more.
  if (counting != nullptr) (void)counting->count_values(&holding_dollar);
  {
    // The keys the draws left unnamed, taken in the order the tokens first mention them.
    std::vector<PlacedMention> unnamed;
    for (size_t k = 0; k < kinds.size(); ++k) {
      for (size_t slot = 0; slot < first_at_slot[k].size(); ++slot) {
        const uint64_t at = first_at_slot[k][slot].load(std::memory_order_relaxed);
        if (at != 0 && renamed[k][slot] == 0) unnamed.push_back({at, Mention{k, {}, slot, 0}});
      }
      std::vector<std::atomic<uint64_t>>().swap(first_at_slot[k]);
      for (size_t j = 0; j < first_at_near[k].size(); ++j) {
        const uint64_t at = first_at_near[k][j].load(std::memory_order_relaxed);
        const uint64_t number = dense[k]->first + j;
        if (at != 0 && !local[k].find(number)) unnamed.push_back({at, Mention{k, {}, kNoSlot, number}});
      }
      std::vector<std::atomic<uint64_t>>().swap(first_at_near[k]);
    }
    for (auto& list : far_mentions) {
      unnamed.insert(unnamed.end(), list.begin(), list.end());
      std::vector<PlacedMention>().swap(list);
    }
    std::ranges::sort(unnamed, {}, &PlacedMention::place);
    for (const PlacedMention& m : unnamed) take(m.mention);
  }
  // The values of the entries named, in the order they are named, name more; only a value that holds a
  // '$' is read (an entry dropped names nothing).
  for (size_t i = 0; i < order.size(); ++i) {
    if (!stays(order[i].first, order[i].second)) continue;
    if (holding_dollar[kRenumberedMaps[order[i].first]][order[i].second] == 0) continue;
    for_each_mention(indexes[order[i].first]->at(order[i].second)->second, false, take, nullptr);
  }
  // Entries nothing names come last, by their text (their old numbers are the workers' order).
  for (size_t k = 0; k < kinds.size(); ++k) {
    std::vector<std::tuple<std::string_view, std::string_view, size_t>> rest;
    for (size_t slot = 0; slot < indexes[k]->size(); ++slot) {
      if (renamed[k][slot] != 0 || !stays(k, slot)) continue;
      const auto it = indexes[k]->at(slot);
      rest.emplace_back(it->second, it->first, slot);
    }
    std::sort(rest.begin(), rest.end());
    for (const auto& [value, key, slot] : rest) name(k, slot);
  }
  // Every entry is named: the order they were named in is read no more.
  std::vector<std::pair<uint32_t, uint32_t>>().swap(order);

  // The entries that stay, by their slots, in the order of their new keys; the others go with the old
  // map. The keys are sorted by their leads, held beside the slots: a new key is its kind's prefix and
  // a few digits, so the leads seldom tie and the keys' texts are seldom read. One list holds every
  // kind's, each in a part of its own: it is made here, at its full size, not by the tasks. The order
  // depends on the new numbers and on which entries stay, both known now: it is found on the pool,
  // a task for each kind, while the tokens are rewritten (which read neither the order nor the maps' keys).
  struct Placed {
    uint64_t lead;
    uint32_t slot;
  };
  std::array<size_t, kinds.size() + 1> part_starts{};
  for (size_t k = 0; k < kinds.size(); ++k) part_starts[k + 1] = part_starts[k] + indexes[k]->size();
  std::vector<Placed> in_key_order(part_starts.back());
  std::array<size_t, kinds.size()> kept_in{};
  // Writes `text` with its keys renumbered into `result` (cleared first); false when it names none.
  auto rewrite = [&](std::string_view text, std::string& result) -> bool {
    result.clear();
    bool named = false;
    size_t copied = 0;
    utils::for_each_dollar_word(text, [&](size_t begin, size_t end) {
      const std::string_view token = text.substr(begin, end - begin);
      const size_t k = kind_of_map(keyed.kind_of(token));
      if (k == kinds.size()) return;
      uint64_t renumbered = 0;
      if (auto slot = indexes[k]->slot(token)) {
        renumbered = renamed[k][*slot];
      } else if (auto old = issued_key_number(token.substr(kinds[k].prefix.size()))) {
        const auto found = local[k].find(*old);
        if (!found) return;
        renumbered = *found;
      } else {
        return;
      }
      if (!named) result.reserve(text.size());
      named = true;
      result.append(text.substr(copied, begin - copied));
      result.append(key_text(k, renumbered).view());
      copied = end;
    });
    if (named) result.append(text.substr(copied));
    return named;
  };
  // The new key of a text that is one stored key and nothing else (one '$' word, as rewrite reads it);
  // nothing for any other text.
  auto renamed_whole = [&](std::string_view text) -> std::optional<KeyText> {
    const size_t k = kind_of_map(keyed.kind_of(text));
    if (k == kinds.size() || text.front() != '$' || !std::all_of(text.begin() + 1, text.end(), [](char c) {
          return is_ascii_word_byte(static_cast<unsigned char>(c));
        })) {
      return std::nullopt;
    }
    const auto slot = indexes[k]->slot(text);
    if (!slot) return std::nullopt;
    return key_text(k, renamed[k][*slot]);
  };
  // A text is rewritten in a buffer of its range and copied back over the text it owns: the new keys are
  // seldom longer than the workers' numbers, so the text keeps its place rather than every text naming a
  // key being made anew beside the old one.
  auto rewrite_owned = [&](std::string& text, std::string& buffer) {
    if (rewrite(text, buffer)) text.assign(buffer);
  };
  // Every entry's value is rewritten on the pool where it lies, the directories' values (which name keys
  // too) beside them, while every key is still where the indexes find it.
  tbb::task_group directories;
  {
    const GroupCallOff call_off(directories);
    directories.run([&] {
      std::string buffer;
      for (auto& [key, value] : d.directories) rewrite_owned(value, buffer);
    });
    for (size_t k = 0; k < kinds.size(); ++k) {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, indexes[k]->size(), 256), [&](const tbb::blocked_range<size_t>& span) {
        std::string values_buffer;
        for (size_t i = span.begin(); i != span.end(); ++i) {
          if (stays(k, i)) rewrite_owned(indexes[k]->at(i)->second, values_buffer);
        }
      });
    }
    directories.wait();
  }
  // The directories keep their keys: only those nothing names go, once every value is rewritten.
  if (counting != nullptr) {
    (*uses)[kDirectoriesMap] = counting->kept_uses(kDirectoriesMap);
    counting->drop_unkept(kDirectoriesMap);
  }
  // Counts not taken over these maps: none are passed on, and the uses are counted again.
  for (size_t k = 0; k < kinds.size() && uses != nullptr && counting == nullptr; ++k) {
    if ((*uses)[kRenumberedMaps[k]].size() != indexes[k]->size()) {
      *uses = EntryUses{};
      uses = nullptr;
    }
  }
  // The maps' new indexes, when asked for: each entry's number is its new one.
  std::array<std::optional<dictionary_engine::KeyIndex>, kinds.size()> fresh;
  // Each entry is moved, its key renamed, into a map built in key order: the map's own nodes are reused,
  // not made anew beside the old ones. The kinds' maps are apart from one another: each is built by a task
  // of its own, once its order is found and every value is rewritten.
  auto build_map = [&](size_t k) {
    const std::span<const Placed> by_key(in_key_order.data() + part_starts[k], kept_in[k]);
    if (counting != nullptr) {
      std::vector<uint8_t>& counts = (*uses)[kRenumberedMaps[k]];
      counts.resize(by_key.size());
      for (size_t i = 0; i < by_key.size(); ++i) counts[i] = counting->uses(kRenumberedMaps[k], by_key[i].slot);
    } else if (uses != nullptr) {
      std::vector<uint8_t>& counts = (*uses)[kRenumberedMaps[k]];
      std::vector<uint8_t> in_order(counts.size());
      for (size_t i = 0; i < by_key.size(); ++i) in_order[i] = counts[by_key[i].slot];
      counts = std::move(in_order);
    }
    StringMap map;
    std::vector<StringMap::iterator> entries;
    std::vector<uint64_t> numbers;
    if (reindexed != nullptr) {
      entries.reserve(by_key.size());
      numbers.reserve(by_key.size());
    }
    for (const auto [lead, slot] : by_key) {
      auto node = kinds[k].map->extract(indexes[k]->at(slot));
      node.key() = key_text(k, renamed[k][slot]).view();
      const auto at = map.insert(map.end(), std::move(node));
      if (reindexed == nullptr) continue;
      entries.push_back(at);
      numbers.push_back(renamed[k][slot]);
    }
    // Swapped, not moved: the entries' places stay good in the map they are now in.
    kinds[k].map->swap(map);
    if (reindexed != nullptr) fresh[k].emplace(*kinds[k].map, kinds[k].prefix, std::move(entries), numbers);
  };
  // Where no key of a kind renumbered is looked up by its text (every key is one the counter numbered, found
  // by its number), the tokens are rewritten without reading the maps: each map is built as soon as its
  // order is found, beside the rewriting. Else the maps are built once every token is rewritten.
  const bool built_beside = std::ranges::all_of(indexes, [](const auto* index) { return index->numbered_only(); });
  tbb::task_group ordering;
  const GroupCallOff ordering_call_off(ordering);
  ordering.run([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, kinds.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t k = range.begin(); k != range.end(); ++k) {
        Placed* const part = in_key_order.data() + part_starts[k];
        size_t kept = 0;
        for (size_t i = 0; i < indexes[k]->size(); ++i) {
          if (stays(k, i)) part[kept++] = {utils::leading_bytes_key(key_text(k, renamed[k][i]).view()), static_cast<uint32_t>(i)};
        }
        kept_in[k] = kept;
        tbb::parallel_sort(part, part + kept, [&](const Placed& a, const Placed& b) {
          return a.lead != b.lead ? a.lead < b.lead
                                  : key_text(k, renamed[k][a.slot]).view() < key_text(k, renamed[k][b.slot]).view();
        });
        if (built_beside) build_map(k);
      }
    });
  });

  // The marked tokens, listed in their order: each range's from its place on the pool.
  std::vector<size_t> placed(ranges + 1, 0);
  for (size_t r = 0; r < ranges; ++r) placed[r + 1] = placed[r] + naming_counts[r];
  std::vector<size_t> named(placed.back());
  tbb::parallel_for(size_t{0}, ranges, [&](size_t r) {
    size_t at = placed[r];
    const size_t last = std::min(out.tokens.size(), (r + 1) * per_range);
    for (size_t i = r * per_range; i < last; ++i) {
      if (may_name[i] != 0) named[at++] = i;
    }
  });
  // Each text is rewritten apart from the others: small ranges, which idle threads take over from busy
  // ones, share out tokens of very different lengths.
  constexpr size_t kRewrittenPerRange = 128;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, named.size(), kRewrittenPerRange),
                    [&](const tbb::blocked_range<size_t>& span) {
                      std::string buffer;
                      for (size_t at = span.begin(); at != span.end(); ++at) {
                        const size_t i = named[at];
                        utils::CowText& text = out.tokens[i].cow();
                        // A reference is its key, whole: it becomes the new key as rewrite would write
                        // it, with no search for keys in it and no text written between.
                        if (out.tokens[i].is_dict_ref()) {
                          if (const uint32_t mark = may_name[i]; mark >= kWholeKey) {
                            const size_t key = mark - kWholeKey;
                            const size_t k = key % kinds.size();
                            text = utils::CowText::borrowed(key_text(k, renamed[k][key / kinds.size()]).view()).into_owned();
                            continue;
                          }
                          if (const auto to = renamed_whole(text.view())) {
                            text = utils::CowText::borrowed(to->view()).into_owned();
                            continue;
                          }
                        }
                        // A text whose words name no key after all is only read, not taken out of its
                        // token and put back (a text of up to 256 bytes is copied each way).
                        if (!rewrite(text.view(), buffer)) continue;
                        // A JSON record's members were put in the order of the keys as the workers numbered
                        // them: they follow the new numbers, as one thread drawing in the text's order wrote them.
                        if (auto ordered = order_json_members(buffer)) buffer = std::move(*ordered);
                        // A text that is not a string of its own (borrowed, or held in place or in a block of
                        // its size) is copied once from the buffer, with no string made between.
                        if (text.is_borrowed() || text.size() <= utils::CowText::kMediumBytes) {
                          text = utils::CowText::borrowed(buffer).into_owned();
                          continue;
                        }
                        std::string owned = std::move(text).into_string();
                        owned.assign(buffer);
                        text = utils::CowText::owned(std::move(owned));
                      }
                    });
  may_name.reset();
  if (naming != nullptr) *naming = std::move(named);
  ordering.wait();
  if (!built_beside) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, kinds.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t k = range.begin(); k != range.end(); ++k) build_map(k);
    });
  }
  if (reindexed == nullptr) return;
  // The directories keep their keys: their index is built anew over the entries that stay.
  reindexed->emplace(d, std::array<dictionary_engine::KeyIndex, 5>{
                            std::move(*fresh[0]), std::move(*fresh[1]), std::move(*fresh[2]),
                            dictionary_engine::KeyIndex(d.directories, KeyedMaps::kPrefixes[kDirectoriesMap]),
                            std::move(*fresh[3])});
}

}  // namespace

std::span<const std::string_view> region_plugins(text_slicer::RegionKind kind) {
  using text_slicer::RegionKind;
  static constexpr std::string_view kVcs[] = {"vcs"};
  static constexpr std::string_view kDiff[] = {"git_diff"};
  // A framework's error page is the error plugin's; any other page the markup plugin's.
  static constexpr std::string_view kMarkup[] = {"php_ruby", "xml_html"};
  static constexpr std::string_view kReport[] = {"artifact_summary"};
  static constexpr std::string_view kJson[] = {"artifact_summary", "json"};
  static constexpr std::string_view kCi[] = {"ci_log"};
  static constexpr std::string_view kWebLog[] = {"web_log"};
  static constexpr std::string_view kTestRun[] = {"pytest"};
  static constexpr std::string_view kBuild[] = {"gcc_log"};
  static constexpr std::string_view kTsc[] = {"nodejs"};
  static constexpr std::string_view kXcode[] = {"xcode_log"};
  static constexpr std::string_view kCargo[] = {"rust_go"};
  static constexpr std::string_view kMaven[] = {"maven"};
  static constexpr std::string_view kYaml[] = {"yaml"};
  static constexpr std::string_view kToml[] = {"toml_ini"};
  static constexpr std::string_view kMarkdown[] = {"markdown"};
  static constexpr std::string_view kTerraform[] = {"terraform"};
  static constexpr std::string_view kAnsible[] = {"ansible"};
  static constexpr std::string_view kHelm[] = {"helm"};
  static constexpr std::string_view kPulumi[] = {"pulumi"};
  // Object lines go to the plugin the trial chose among those made for them; the JSON plugin else.
  static constexpr std::string_view kJsonLines[] = {"json"};
  switch (kind) {
    case RegionKind::EchoedVcs: return kVcs;
    case RegionKind::Diff: return kDiff;
    case RegionKind::Markup: return kMarkup;
    case RegionKind::TestReport: return kReport;
    case RegionKind::Json: return kJson;
    case RegionKind::CiLog: return kCi;
    case RegionKind::W3cLog: return kWebLog;
    case RegionKind::TestRun: return kTestRun;
    case RegionKind::Build: return kBuild;
    case RegionKind::TscRun: return kTsc;
    case RegionKind::XcodeBuild: return kXcode;
    case RegionKind::CargoTest: return kCargo;
    case RegionKind::MavenRun: return kMaven;
    case RegionKind::Yaml: return kYaml;
    case RegionKind::Toml: return kToml;
    case RegionKind::TerraformRun: return kTerraform;
    case RegionKind::AccessLog: return kWebLog;
    case RegionKind::AnsibleRun: return kAnsible;
    case RegionKind::HelmRun: return kHelm;
    case RegionKind::PulumiRun: return kPulumi;
    case RegionKind::Markdown: return kMarkdown;
    case RegionKind::JsonLines: return kJsonLines;
  }
  return {};
}

std::span<const std::string_view> region_plugins(const text_slicer::DocumentRegion& region) {
  if (!region.plugin.empty()) return {&region.plugin, 1};
  return region_plugins(region.kind);
}

std::span<const std::string_view> region_specialists(text_slicer::RegionKind kind) {
  using text_slicer::RegionKind;
  // Cloud services' log records before any other object lines: both plugins claim a log export.
  static constexpr std::string_view kJsonLines[] = {"cloud_log", "ndjson"};
  static constexpr std::string_view kJson[] = {"cloudformation", "cloud_log"};
  if (kind == RegionKind::JsonLines) return kJsonLines;
  if (kind == RegionKind::Json) return kJson;
  return {};
}

namespace {

// What a model would read of `text` sliced as any other text: a line of at least the deduplication size
// that repeats reads as a key after its first copy, and its dictionary line once. The count when at most
// `limit`; otherwise some number above `limit`, the lines after the one that passes it left unread (the
// count so far never exceeds the whole).
uint64_t estimate_with_repeats_keyed(std::string_view text, uint64_t limit) {
  constexpr size_t kKeyedBytes = 12;  // the deduplication engine's smallest text
  constexpr uint64_t kKeyTokens = 2;
  // Each long line once, with whether its dictionary line was counted: one lookup a line, by XXH3, in one
  // array (no entry allocated a line, no line hashed again as the table grows).
  utils::FlatTextMap<bool> seen;
  uint64_t reads = 0;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view body = line.content;
    if (body.size() + 1 >= kKeyedBytes) {
      if (auto [counted, fresh] = seen.try_emplace(body, false); !fresh) {
        reads += kKeyTokens;
        if (!std::exchange(counted, true)) reads += utils::estimate_entry_tokens("$M1", body);
        return reads <= limit;
      }
    }
    reads += utils::estimate_tokens_up_to(body, limit - reads) + 1;
    return reads <= limit;
  });
  return reads;
}

// Whether the plugin made for a region's kind claims the region's text and rewrites it into something a
// model reads less of than the same text sliced, its repeated lines keyed. A configuration document (YAML,
// TOML), a Markdown document, a cargo test run (whose failures may repeat the same backtrace frames), a Terraform run (whose
// diagnostics may repeat), an Ansible, Helm or Pulumi run or an access log is held whole only then:
// otherwise it is read as any other text. Asked once on the whole text,
// with a dictionary of its own, so every road sees the same regions.
std::optional<std::string_view> plugin_rewriting_region(const plugin_dispatcher::PluginDispatcher& dispatcher,
                                                        const text_slicer::DocumentRegion& region,
                                                        std::span<const std::string_view> names,
                                                        std::string_view text) {
  // Terminal escapes go before any plugin reads a slice: the trial reads the region as the plugin will.
  const std::string_view lines = text.substr(region.begin, region.end - region.begin);
  Slice slice;
  slice.text = lines.find('\x1b') == std::string_view::npos ? utils::CowText::borrowed(lines)
                                                              : utils::CowText::owned(utils::strip_ansi(lines));
  for (std::string_view name : names) {
    const plugin_dispatcher::Plugin* plugin = dispatcher.find_plugin(name);
    if (plugin == nullptr || !plugin->detect(slice).claims) continue;
    auto manager = std::make_shared<dictionary_manager::DictionaryManager>();
    dictionary_engine::DictionaryEngine own = dictionary_engine::DictionaryEngine::with_manager(manager);
    dedup_engine::DedupEngine dedup;
    utils::Arena arena;
    auto outcome = plugin->compress(slice, own, dedup, arena);
    if (!outcome.ok()) continue;
    CompressionOutput out;
    out.tokens = std::move(outcome.value().tokens);
    if (out.tokens.size() == 1 && out.tokens.front().is_text() && out.tokens.front().value() == slice.view()) continue;
    out.dictionary = manager->take_snapshot();
    // The text sliced is counted only until it reads more than the document does.
    const uint64_t document_reads = estimate_document_tokens(out);
    if (estimate_with_repeats_keyed(slice.view(), document_reads) > document_reads) return name;
  }
  return std::nullopt;
}

bool region_plugin_rewrites(const plugin_dispatcher::PluginDispatcher& dispatcher,
                            const text_slicer::DocumentRegion& region, std::string_view text) {
  return plugin_rewriting_region(dispatcher, region, region_plugins(region.kind), text).has_value();
}

}  // namespace

bool can_be_preferred(std::string_view plugin) {
  // The analyser's names are a fixed table: gathered once.
  static const auto kNamed = [] {
    std::unordered_set<std::string_view, utils::TextHash, std::equal_to<>> named{"toml_ini"};
    for (size_t c = 0; c < content_classifier::kCategoryCount; ++c) {
      for (std::string_view name : content_classifier::candidate_plugins(static_cast<Category>(c))) named.insert(name);
    }
    // A region's chosen plugin is named for its slice.
    for (auto kind : {text_slicer::RegionKind::Json, text_slicer::RegionKind::JsonLines}) {
      for (std::string_view name : region_specialists(kind)) named.insert(name);
    }
    return named;
  }();
  return kNamed.contains(plugin);
}

// --- Road ------------------------------------------------------------------------------------------

CompressionPipeline::Road::Road(const plugin_dispatcher::PluginDispatcher& dispatcher_,
                                const content_analyzer::ContentAnalyzer& analyzer_,
                                dictionary_engine::DictionaryEngine& dict_,
                                timestamp_converter::TimestampConverter& converter_, text_slicer::TextSlicer& slicer_,
                                const dedup_engine::SharedDedupEngine* shared_dedup_,
                                const dedup_engine::DedupConfig& dedup_config, std::optional<std::string_view> sticky_,
                                bool collect_metrics_)
    : dispatcher(dispatcher_),
      analyzer(analyzer_),
      dict(dict_),
      converter(converter_),
      slicer(slicer_),
      shared_dedup(shared_dedup_),
      plugin_dedup(dedup_config),
      collect_metrics(collect_metrics_),
      sticky(sticky_) {
  // The analyser's names only reorder candidates among which one can be named; when no registered plugin
  // ever can, asking it changes nothing.
  ranks_by_preference = dispatcher.accepts_any(can_be_preferred);
  if (shared_dedup != nullptr) local_cache.reserve(kLocalCacheCapacity);
  // A repeated line holding, say, a secret must not become a reference to its raw text: it goes to the
  // plugins like its first copy did.
  keep_out_of_dedup = [&d = dispatcher](std::string_view text) { return d.any_must_see(text); };
}

std::optional<std::string_view> CompressionPipeline::Road::stable_copy(std::string_view text, size_t at) const {
  if (at > stable.size() || stable.size() - at < text.size()) return std::nullopt;
  const std::string_view there = stable.substr(at, text.size());
  if (there != text) return std::nullopt;
  return there;
}

namespace {
// Runs of text from this size on grow by a quarter (see Road::emit).
constexpr size_t kRunGrowthFrom = size_t{64} << 10;

// Whether a text grown piece by piece left more than a quarter of its room unused.
bool is_loose(size_t size, size_t capacity) { return capacity - size > size / 4 + 64; }

// Gives back the room a text grown piece by piece left unused, when it is more than a quarter of it.
void shrink_if_loose(std::string& text) {
  if (is_loose(text.size(), text.capacity())) text.shrink_to_fit();
}
}  // namespace

void CompressionPipeline::Road::emit(Token token) {
  if (token.is_text() && !tokens.empty() && tokens.back().is_text()) {
    utils::CowText& last = tokens.back().cow();
    if (last.is_borrowed()) {
      // A borrowed run lies in `stable`: it grows in place while the text goes on with the same bytes.
      const std::string_view before = last.view();
      const size_t end = static_cast<size_t>(before.data() - stable.data()) + before.size();
      if (stable_copy(token.value(), end)) {
        last = utils::CowText::borrowed(stable.substr(end - before.size(), before.size() + token.value().size()));
        return;
      }
    }
    const size_t size = last.size() + token.value().size();
    if (size >= kRunGrowthFrom && !token.cow().is_borrowed() && last.size() <= token.value().size()) {
      // A long text a plugin wrote after a shorter run: the run goes in front of it in the room the text
      // has, so that the long text is not copied into a grown run beside itself.
      std::string text = std::move(token.cow()).into_string();
      if (text.capacity() >= size) {
        text.insert(0, last.view());
        last = utils::CowText::owned(std::move(text));
        return;
      }
      token.cow() = utils::CowText::owned(std::move(text));
    }
    if (size > std::max(last.capacity(), last.size()) && size >= kRunGrowthFrom) {
      // A long run grows by a quarter at a time, not by doubling: the road holds every run it emitted until
      // the document is written, and what doubling leaves unused would weigh as much as the text itself.
      std::string grown;
      grown.reserve(size + size / 4);
      grown.append(last.view());
      grown.append(token.value());
      last = utils::CowText::owned(std::move(grown));
      return;
    }
    // Otherwise the run grows where it is: a long one in its own string, a shorter one in one new block.
    last.append(token.value());
    return;
  }
  // A token other than text closes the run before it: the room the run's growth left is given back now,
  // not when the document is made, so the road does not hold it while the rest of the text is read.
  if (!token.is_text() && !tokens.empty() && tokens.back().is_text() && !tokens.back().cow().is_borrowed()) {
    utils::CowText& run = tokens.back().cow();
    std::string text = std::move(run).into_string();
    shrink_if_loose(text);
    run = utils::CowText::owned(std::move(text));
  }
  if (tokens.size() == tokens.capacity()) make_room();
  tokens.push_back(std::move(token).into_owned());
}

void CompressionPipeline::Road::make_room() {
  // A long list grown by doubling leaves each of its old blocks behind as it moves, and the process keeps
  // them: past a few thousand tokens, room for as many as the lines read so far promise is taken at once.
  constexpr size_t kProjectFrom = 4096;
  if (tokens.size() < kProjectFrom || expected_lines <= line_index_ || line_index_ == 0) return;
  const size_t projected = tokens.size() / line_index_ * expected_lines +
                           tokens.size() % line_index_ * expected_lines / line_index_ + tokens.size() / 16;
  if (projected > tokens.size() + tokens.size() / 4) tokens.reserve(projected);
}

void CompressionPipeline::Road::emit_at(Token token, uint64_t offset) {
  if (token.is_text() && (tokens.empty() || !tokens.back().is_text())) {
    if (auto there = stable_copy(token.value(), static_cast<size_t>(offset))) {
      tokens.push_back(Token::text(utils::CowText::borrowed(*there)));
      return;
    }
  }
  emit(std::move(token));
}

void CompressionPipeline::Road::dispatch(const Slice& slice) {
  if (slice.is_line_feed) {
    emit(Token::text(std::string(slice.view())));
    return;
  }
  const auto start = collect_metrics ? Clock::now() : Clock::time_point();
  // The analyser is stateless, so asking it only when the dispatcher ranks several candidates gives the
  // same choice as asking it first.
  // A document region's slice prefers the plugins made for what it holds.
  auto preferred = [this, &slice] {
    if (active_region_ != nullptr) return region_plugins(*active_region_);
    return ranks_by_preference ? analyzer.candidate_plugins_for_slice(slice, class_memo)
                               : content_analyzer::PluginNames{};
  };
  // A region's slice is ranked on its own: the road's sticky plugin neither goes first nor changes.
  std::optional<std::string_view> region_sticky;
  auto result = dispatcher.dispatch_slice_sticky_lazy(
      slice, preferred, dict, plugin_dedup, arena, converter, active_region_ != nullptr ? region_sticky : sticky,
      &ledger, active_region_ != nullptr ? region_plugins(*active_region_) : std::span<const std::string_view>());
  if (collect_metrics) metrics::collect_dispatch_metrics_delta(delta, result, Clock::now() - start, slice.id);
  if (!slice.lone_cr_at.empty()) {
    put_back_lone_crs(slice, result);
  } else if (slice.view().find('\r') != std::string_view::npos) {
    keep_crlf(slice, result);
  }
  // A slice passed through as it stands is read from the stable text in place.
  if (result.tokens.size() == 1 && result.tokens.front().is_text() && !stable.empty()) {
    emit_at(std::move(result.tokens.front()), slice.offset);
  } else {
    for (Token& token : result.tokens) emit(std::move(token));
  }
  // What the plugins placed in the arena for this slice is read no more: the emitted tokens own their
  // texts. Given back now, a road's scratch stays the size of its largest slice, not of its whole text.
  result.tokens.clear();
  arena.reset();
}

void CompressionPipeline::Road::put_back_lone_crs(const Slice& slice, plugin_dispatcher::CompressResult& result) const {
  const std::string_view text = slice.view();
  const auto& tokens = result.tokens;
  const bool unchanged = tokens.size() == 1 && tokens.front().is_text() && tokens.front().value() == text;
  if (!unchanged && slice.lone_cr_at.size() == static_cast<size_t>(std::ranges::count(text, '\n')) &&
      std::ranges::all_of(tokens, [](const Token& t) { return t.is_text(); }) && result.plugin_name &&
      writes_what_comes_back(*result.plugin_name)) {
    for (Token& token : result.tokens) {
      std::string written(token.value());
      std::ranges::replace(written, '\n', '\r');
      token = Token::text(std::move(written));
    }
    return;
  }
  std::string exact(text);
  for (const uint32_t at : slice.lone_cr_at) exact[at] = '\r';
  result.tokens.clear();
  result.tokens.push_back(Token::text(std::move(exact)));
}

bool CompressionPipeline::Road::writes_what_comes_back(std::string_view name, size_t depth) const {
  const plugin_dispatcher::Plugin* plugin = dispatcher.find_plugin(name);
  if (plugin == nullptr || !plugin->decompress_is_identity() || depth > plugin_dispatcher::kMaxChainDepth) return false;
  return std::ranges::all_of(plugin->next_plugins(),
                             [&](std::string_view next) { return writes_what_comes_back(next, depth + 1); });
}

namespace {

// Whether `t` holds a line feed without a carriage return right before it.
bool has_bare_line_feed(std::string_view t) {
  for (size_t at = t.find('\n'); at != std::string_view::npos; at = t.find('\n', at + 1)) {
    if (at == 0 || t[at - 1] != '\r') return true;
  }
  return false;
}

// For each line end of `written` (a rewrite), in order, whether it is CRLF. A line ends like the line of
// `text` it stands for: the next line of `text` with the same content, in order, or else its first copy
// (a rewrite may move lines). Lines the rewrite wrote itself in place of lines of `text` (those passed
// over before the next line it keeps) end like them, one for one in order, the last written line like
// the last line replaced; lines written between two kept lines end like the line before them (like the
// text's first line when none). `after` is the end of the text's last line when the text holds none (it lies
// past the slice), or empty when unknown.
std::vector<bool> source_line_ends(std::string_view text, std::string_view written, std::string_view after) {
  constexpr uint32_t kNone = UINT32_MAX;
  struct Copies {
    uint32_t first;  // the first line holding it
    uint32_t last;   // the last line chained so far
    uint32_t next;   // the first line not yet passed (kNone: all passed)
  };
  enum class End : uint8_t { Lf, Crlf, Unknown };
  constexpr uint32_t kWritten = UINT32_MAX;
  const size_t line_count = utils::count_byte(text, '\n') + 1;
  std::vector<std::string_view> contents;  // by line of `text`
  std::vector<End> ends;                   // by line of `text`
  contents.reserve(line_count);
  ends.reserve(line_count);
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    contents.push_back(line.content);
    ends.push_back(line.end.empty() ? End::Unknown : line.end.size() == 2 ? End::Crlf : End::Lf);
    return true;
  });
  if (!ends.empty() && ends.back() == End::Unknown && !after.empty()) ends.back() = after == "\r\n" ? End::Crlf : End::Lf;
  // The lines of `text` holding one content, ascending, chained through `next_copy`: made only once a
  // written line is not the text's next line (a rewrite that keeps or drops lines in order needs none).
  // A chain's `next` is moved on lazily, past the lines before the cursor, when it is read.
  std::vector<Copies> copies;
  std::vector<uint64_t> hashes;     // beside `copies`: the content's hash
  std::vector<uint32_t> slots;      // content -> its entry in `copies` + 1 (0: empty), at most half full
  std::vector<uint32_t> next_copy;  // by line of `text`: the next line with the same content
  // The slot of `content`: its entry's, or the empty one it would take.
  auto slot_of = [&](std::string_view content, uint64_t hash) -> uint32_t& {
    for (size_t i = hash & (slots.size() - 1);; i = (i + 1) & (slots.size() - 1)) {
      const uint32_t entry = slots[i];
      if (entry == 0 || (hashes[entry - 1] == hash && contents[copies[entry - 1].first] == content)) return slots[i];
    }
  };
  auto chain = [&] {
    slots.assign(std::bit_ceil(2 * contents.size() + 2), 0);
    next_copy.assign(contents.size(), kNone);
    for (uint32_t at = 0; at < contents.size(); ++at) {
      const uint64_t hash = XXH3_64bits(contents[at].data(), contents[at].size());
      uint32_t& slot = slot_of(contents[at], hash);
      if (slot == 0) {
        copies.push_back({at, at, at});
        hashes.push_back(hash);
        slot = static_cast<uint32_t>(copies.size());
      } else {
        next_copy[copies[slot - 1].last] = at;
        copies[slot - 1].last = at;
      }
    }
  };
  // Per line of `written`: the line of `text` it stands for (kWritten: none), whether it moved the cursor
  // there, and whether it has a line end.
  struct Stood {
    uint32_t at;
    bool advanced;
    bool ended;
  };
  std::vector<Stood> stood;
  size_t cursor = 0;  // first line of `text` not yet stood for
  utils::for_each_line(written, [&](const utils::TextLine& line) {
    Stood s{kWritten, false, !line.end.empty()};
    if (cursor < contents.size() && contents[cursor] == line.content) {
      // The text's next line is the first copy at or after the cursor.
      s.at = static_cast<uint32_t>(cursor);
      s.advanced = true;
      ++cursor;
    } else {
      if (slots.empty()) chain();
      if (const uint32_t entry = slot_of(line.content, XXH3_64bits(line.content.data(), line.content.size()))) {
        Copies& same = copies[entry - 1];
        while (same.next != kNone && same.next < cursor) same.next = next_copy[same.next];
        s.at = same.first;
        if (same.next != kNone) {
          s.at = same.next;
          same.next = next_copy[same.next];
          s.advanced = true;
          cursor = s.at + 1;
        }
      }
    }
    stood.push_back(s);
    return true;
  });
  std::vector<bool> crlf;
  crlf.reserve(stood.size());
  bool last_crlf = !ends.empty() && ends.front() == End::Crlf;
  size_t passed = 0;  // first line of `text` not yet stood for, as the lines are ended in order
  for (size_t i = 0; i < stood.size();) {
    if (stood[i].at != kWritten) {
      if (ends[stood[i].at] != End::Unknown) last_crlf = ends[stood[i].at] == End::Crlf;
      if (stood[i].advanced) passed = stood[i].at + 1;
      if (stood[i].ended) crlf.push_back(last_crlf);
      ++i;
      continue;
    }
    // A run of written lines, up to the next kept line that moves on (or the end): the lines of `text`
    // passed over meanwhile are what the run replaces, one for one in order, the run's last line standing
    // for the last of them.
    size_t run_end = i;
    while (run_end < stood.size() && stood[run_end].at == kWritten) ++run_end;
    size_t next = run_end;
    while (next < stood.size() && !stood[next].advanced) ++next;
    const size_t replaced_end = next < stood.size() ? stood[next].at : ends.size();
    const size_t replaced = replaced_end > passed ? replaced_end - passed : 0;
    for (size_t k = i; k < run_end; ++k) {
      if (replaced != 0) {
        const size_t from = k + 1 == run_end ? replaced_end - 1 : passed + std::min(k - i, replaced - 1);
        if (ends[from] != End::Unknown) last_crlf = ends[from] == End::Crlf;
      }
      if (stood[k].ended) crlf.push_back(last_crlf);
    }
    i = run_end;
  }
  return crlf;
}

// `written` with a carriage return before each bare line feed for which `to_crlf()`, asked once per line
// feed in order, says so; a CRLF stays. Copied a line at a time.
template <typename ToCrlf>
std::string with_crlf_where(std::string_view written, ToCrlf to_crlf) {
  std::string out;
  out.reserve(written.size() + written.size() / 16);
  size_t from = 0;
  for (size_t lf = written.find('\n'); lf != std::string_view::npos; lf = written.find('\n', lf + 1)) {
    out.append(written.substr(from, lf - from));
    if (to_crlf() && (lf == 0 || written[lf - 1] != '\r')) out += '\r';
    out += '\n';
    from = lf + 1;
  }
  out.append(written.substr(from));
  return out;
}

// `written` with its line ends from `crlf`: each bare line feed becomes CRLF or stays; a CRLF stays.
std::string with_line_ends(std::string_view written, const std::vector<bool>& crlf) {
  size_t next = 0;
  return with_crlf_where(written, [&] { return next < crlf.size() && crlf[next++]; });
}

}  // namespace

void CompressionPipeline::Road::keep_crlf(const Slice& slice, plugin_dispatcher::CompressResult& result) const {
  const std::string_view text = slice.view();
  if (text.find("\r\n") == std::string_view::npos) return;
  auto& tokens = result.tokens;
  if (!std::ranges::all_of(tokens, [](const Token& t) { return t.is_text(); }) ||
      std::ranges::none_of(tokens, [&](const Token& t) { return has_bare_line_feed(t.value()); }) ||
      !result.plugin_name) {
    return;
  }
  if (!has_bare_line_feed(text)) {
    for (Token& token : tokens) token = Token::text(with_crlf_where(token.value(), [] { return true; }));
    return;
  }
  // Line ends of both kinds: each line the rewrite ended with a bare line feed gets its own back; a CRLF
  // the rewrite kept stays.
  std::string written;
  for (const Token& token : tokens) written.append(token.value());
  // The end of the slice's last line, when the call's text holds the slice where it says.
  std::string_view after;
  const size_t at = static_cast<size_t>(slice.offset);
  if (!stable.empty() && at <= stable.size() && stable.size() - at > text.size() &&
      stable.substr(at, text.size()) == text) {
    const std::string_view rest = stable.substr(at + text.size());
    after = rest.starts_with("\r\n") ? rest.substr(0, 2) : rest.starts_with('\n') ? rest.substr(0, 1) : std::string_view();
  }
  tokens.clear();
  tokens.push_back(Token::text(with_line_ends(written, source_line_ends(text, written, after))));
}

void CompressionPipeline::Road::dispatch_all(std::vector<Slice>& slices) {
  for (Slice& slice : slices) {
    if (slice.is_line_feed) {
      emit(Token::text(std::move(slice.text).into_owned()));
    } else {
      dispatch(slice);
    }
  }
  slices.clear();
}

void CompressionPipeline::Road::flush() {
  if (in_region_) {
    slicer.set_whole_document(false);
    in_region_ = false;
  }
  slicer.flush_into(slices_);
  dispatch_all(slices_);
}

namespace {
// Whether the bytes right after `text` (known to lie in the same buffer) are `end`'s, a line end of a
// byte or two compared in place.
bool same_bytes_after(std::string_view text, std::string_view end) {
  const char* after = text.data() + text.size();
  for (size_t i = 0; i < end.size(); ++i) {
    if (after[i] != end[i]) return false;
  }
  return true;
}
}  // namespace

void CompressionPipeline::Road::push_line(const SliceInput& line) {
  const size_t index = line_index_++;
  if (const text_slicer::DocumentRegion* region = regions.at(line.line_number)) {
    // A document region goes to the slicer whole, none of its lines deduplicated.
    if (!in_region_) {
      flush();
      slicer.set_whole_document(true);
      in_region_ = true;
    }
    slicer.push_slices_by_mode(line, slices_);
    if (line.line_number >= region->last_line) {
      dispatch_all(slices_);
      active_region_ = region;
      flush();
      active_region_ = nullptr;
    }
    dispatch_all(slices_);
    return;
  }
  if (in_region_) flush();
  if (decided != nullptr) {
    if (next_decision_ < decided->size() && decided->line(next_decision_) == index) {
      // Asked for here on the sequential road, before the slicer's pending slices are dispatched.
      const std::string_view key = decided->key(next_decision_);
      if (dict.manager()) {
        dictionary_manager::DrawLog::note(*dict.manager(), dictionary_manager::KeyKind::Macro, key);
      }
      flush();
      emit(Token::dict_ref(utils::CowText::borrowed(key)));
      ++next_decision_;
      return;
    }
  } else if (shared_dedup != nullptr) {
    // The text compared is the line with the line end the slicer writes after it: a reference gives back
    // the bytes a slice would have, a CRLF's carriage return included.
    const std::string_view text = line.text.view();
    std::string_view dedup_text = text;
    if (line.has_line_end()) {
      // A line read in place in the call's text, followed there by the line end the slicer writes, is
      // compared where it lies; any other is copied with its line end.
      const std::string_view end = slicer.line_end_of(line);
      const std::string_view in_place(text.data(), text.size() + end.size());
      if (line.text.is_borrowed() && utils::lies_within(in_place, stable) && same_bytes_after(text, end)) {
        dedup_text = in_place;
      } else {
        dedup_text_.assign(text);
        dedup_text_.append(end);
        dedup_text = dedup_text_;
      }
    }
    if (auto key = shared_dedup->dedup_key_with_local(dedup_text, dict, local_cache, keep_out_of_dedup)) {
      // What the slicer holds comes first, so the reference keeps the line's place.
      flush();
      emit(Token::dict_ref(utils::CowText::owned(std::move(*key))));
      return;
    }
  }
  slicer.push_slices_by_mode(line, slices_);
  dispatch_all(slices_);
}

// --- Pipeline --------------------------------------------------------------------------------------

namespace {
// Bytes of the text stripped of terminal escapes at a time while its look-alikes are read (whole lines).
constexpr size_t kLiteralStripBlock = size_t{64} << 10;

// The text's look-alikes of dictionary tokens, as it reads and with its terminal escapes stripped (the
// plugins see it so, and an escape or colour code can join a '$' to a key: "$\x1b[0mM1"). No escape or
// colour code reaches over a line end, and a look-alike reads forward from its '$' and ends at a line
// end, so the text is read a block of whole lines at a time, the blocks on the pool, and no stripped copy
// of all of it is made; a text without a '$' is only searched for one, on the pool as well. The numbers are
// reserved as a sorted set: their order is no matter.
LiteralTokens scan_literal_tokens_of_text(std::string_view text) {
  // A text of one block without a '$' has no look-alike (as scan_block finds): no list of blocks is made.
  if (text.size() <= kLiteralStripBlock && text.find('$') == std::string_view::npos) return {};
  std::vector<std::pair<size_t, size_t>> blocks;
  for (size_t begin = 0; begin < text.size();) {
    const size_t nl = text.find('\n', std::min(text.size(), begin + kLiteralStripBlock));
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    blocks.emplace_back(begin, end);
    begin = end;
  }
  auto add = [](LiteralTokens& into, LiteralTokens&& from) {
    auto append = [](std::vector<uint64_t>& to, std::vector<uint64_t>& more) {
      if (to.empty()) {
        to = std::move(more);
      } else {
        to.insert(to.end(), more.begin(), more.end());
      }
    };
    append(into.paths, from.paths);
    append(into.packages, from.packages);
    append(into.macros, from.macros);
    append(into.commands, from.commands);
    append(into.directories, from.directories);
  };
  auto scan_block = [&](size_t i) {
    const std::string_view block = text.substr(blocks[i].first, blocks[i].second - blocks[i].first);
    // Stripping only takes bytes out: a block without a '$' has no look-alike either way.
    if (block.find('$') == std::string_view::npos) return LiteralTokens();
    LiteralTokens found = scan_literal_tokens(block);
    if (block.find('\x1b') == std::string_view::npos && block.find('[') == std::string_view::npos) return found;
    if (const auto stripped = utils::strip_ansi_if_any(block)) add(found, scan_literal_tokens(*stripped));
    return found;
  };
  std::vector<LiteralTokens> found(blocks.size());
  utils::pool_for(0, blocks.size(), 4, [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) found[i] = scan_block(i);
  });
  LiteralTokens literal;
  for (LiteralTokens& block : found) add(literal, std::move(block));
  return literal;
}

error_isolation::SafeExecutor pipeline_executor() {
  error_isolation::SafeExecutor executor;
  executor.timeout = std::chrono::seconds(1);
  executor.catch_panics = true;
  return executor;
}
}  // namespace

CompressionPipeline::CompressionPipeline(PipelineConfig config, plugin_dispatcher::PluginList plugins,
                                         metrics::MetricsCollector metrics)
    : config_(std::move(config)),
      manager_(dictionary_manager::DictionaryManager::create()),
      dispatcher_(std::move(plugins), config_.plugin_timeout_ms, pipeline_executor()),
      slicer_(text_slicer::TextSlicer::with_dict_manager(manager_, config_.slicer_skip_blank_lines,
                                                         text_slicer::slicing_mode_from_u8(config_.slicer_mode))),
      dict_engine_(dictionary_engine::DictionaryEngine::with_manager(manager_)),
      reorderer_(config_.log_reorder),
      metrics_(std::move(metrics)) {
  // Slices carry each line's own line end, so a rewritten CRLF text keeps its line ends.
  slicer_.set_exact_line_ends(true, /*lone_cr_as_lf=*/true);
  dispatcher_.set_rankable(can_be_preferred);
  // The slices' parse tiers are read by the metrics alone.
  dispatcher_.set_parse_tier_named(metrics_.enabled());
  const auto& tags = dispatcher_.record_tags().tags();
  shortens_runner_stamps_ = std::ranges::find(tags, timestamp_converter::kRunnerBaseTag) != tags.end() &&
                            std::ranges::find(tags, timestamp_converter::kRunnerOffsetTag) != tags.end();
}

CompressOutcome CompressionPipeline::compress_str(std::string_view text, CallerText caller_text) {
  // The caller's text outlives the call: it is read where it lies, not copied.
  auto reader = stream_reader::StreamReader::from_str_borrowed(text);
  if (config_.debug_audit_path) dispatcher_.begin_audit_trace();
  caller_text_outlives_document_ = caller_text == CallerText::OutlivesDocument;
  auto out = compress_stream(reader);
  caller_text_outlives_document_ = false;
  if (!out || !config_.debug_audit_path) return out;
  std::vector<plugin_dispatcher::PluginAuditEffect> effects = dispatcher_.take_audit_effects();
  // The audit says what the document holds: when it holds the input as written, no plugin changed it.
  if (kept_input_) {
    for (auto& effect : effects) {
      effect.output_estimated_bytes = effect.input_bytes;
      effect.changed = false;
    }
  }
  auto written = debug_audit::write_compression_event(
      *config_.debug_audit_path, std::nullopt, *out, reader.text(), config_.debug_audit_attribution,
      dispatcher_.audit_plugin_chain(), std::move(effects), metrics_.plugin_fallback_counts(),
      dispatcher_.take_ansi_bytes_stripped(), std::string_view(audit_text_));
  if (!written) return utils::unexpected(PipelineError::io(written.error().message));
  return out;
}

bool CompressionPipeline::parallel_for_size(uint64_t size) const {
  const uint64_t threshold = config_.parallel_threshold == 0 ? 1 : config_.parallel_threshold;
  return size >= threshold && size >= kShortRoadLimit && !config_.log_reorder.enabled;
}

CompressOutcome CompressionPipeline::compress_stream(const stream_reader::StreamReader& source) {
  // A call off the parallel road runs its passes on an arena of its own, of one thread per
  // kSequentialBytesPerThread of its text begun (never more than the threads set): no other call's task
  // runs there, and a text under a MiB wakes no worker at all. The passes cut their work the same
  // whatever the threads, and so the document is the same.
  const uint64_t size = source.source_size();
  const auto pool = static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  if (!parallel_for_size(size)) {
    const uint64_t most = parallel_threads_ != 0 ? std::min<uint64_t>(parallel_threads_, pool) : pool;
    const uint64_t threads = std::min(size / kSequentialBytesPerThread + 1, most);
    if (threads == 1 && pool > 1) {
      // The one-thread arena is the calling thread's own, kept for its next call: making and tearing
      // down an arena is a fixed cost that a short text pays again and again. No worker ever joins it,
      // so no other call's task runs there either.
      thread_local tbb::task_arena alone(1);
      return alone.execute([&] { return compress_own_tasks(source); });
    }
    if (threads < pool) {
      tbb::task_arena own(static_cast<int>(threads));
      return own.execute([&] { return compress_own_tasks(source); });
    }
  }
  // The pool is shared by every call in the process. While this call's thread waits for its tasks it
  // takes up only tasks of this call: one that took up a chunk of another call would keep its own
  // caller waiting for a text it has nothing to do with, and two calls at once would end together, as
  // late as the slower one.
  return tbb::this_task_arena::isolate([&] { return compress_own_tasks(source); });
}

CompressOutcome CompressionPipeline::compress_own_tasks(const stream_reader::StreamReader& source) {
  const uint64_t size = source.source_size();
  if (metrics_.enabled()) metrics_.set_input_bytes(size);
  metrics_.start_module("compression_pipeline");
  const bool parallel = parallel_for_size(size);
  const bool releases_free_memory = size >= kReleaseFreeMemoryFrom;
  std::optional<utils::HeapUse> heap_use;
  if (releases_free_memory) heap_use.emplace();
  // What a plugin works out about a text is kept for its next reading in this call, on any thread: a slice
  // is detected, then compressed; a document region is tried before its road reads it.
  utils::CallMemo memo(2 * std::max<uint64_t>(size, kCallMemoMinBytes));
  const utils::CallMemoScope memo_scope(&memo);
  call_memo_ = &memo;

  // Unwrapped and redacted once, as a whole, before any road reads it: deduplication, slicing, chunking,
  // special-content registration and the classifier only ever see the redacted text, and a secret that
  // spans lines, blank lines or chunk boundaries is found whole.
  std::optional<StepSpan> step(std::in_place, "unwrap");
  utils::CowText unwrapped = dispatcher_.unwrap_recursive(source.text());
  const bool nothing_unwrapped = unwrapped.is_borrowed();
  const bool had_legend = plugins::privacy_plugin::is_legend_line(last_line_of(unwrapped.view()));
  step.emplace("redact");
  const utils::CowText work = dispatcher_.redact_document(std::move(unwrapped));
  // Left as the caller wrote it, the text ends as it did: its last line is not read again.
  const bool unchanged = nothing_unwrapped && work.is_borrowed();
  const bool wrote_legend =
      !had_legend && !unchanged && plugins::privacy_plugin::is_legend_line(last_line_of(work.view()));
  // Redaction ran on the pool, whose workers keep what they freed in heaps of their own: on a long text
  // that is given back now, before the regions are looked for and the chunks made, and again once the
  // road's scratch and the call's memo have gone, before the document is written out (unless another long
  // call is under way). The regions' lines and the chunks' hashed lines lie in pages mapped for them,
  // which go back by themselves. The release runs here while the pool is idle: made beside the pool's
  // work, it holds each heap's lock from under the workers that allocate there and each range handed back
  // interrupts them, which costs a text of a few MiB more than it saves.
  if (releases_free_memory) utils::release_free_heap_memory();
  step.emplace("literal_tokens");
  if (config_.debug_audit_path) audit_text_.assign(work.view());
  const stream_reader::StreamReader reader = source.over(work.view());
  call_text_ = reader.text();
  // Left as it was by unwrapping and redaction, the text the roads read is the caller's: when the caller
  // keeps it for as long as the document, the document's texts that repeat it read it where it lies
  // (the output of a text no plugin shortens is most of that text, and is then not held twice).
  document_source_ = work.is_borrowed() && caller_text_outlives_document_ ? call_text_ : std::string_view();
  // The text every road reads stays as it is until the memo is cleared: counts of it are kept by place.
  memo.hold_text(reader.text());

  // The parallel road numbers a chunk's lines in 32 bits: a text of 4 GiB or more takes the other road,
  // which makes the same document. Its pool work runs on the call's own arena when its threads are set.
  const bool parallel_road = parallel && reader.text().size() < UINT32_MAX;

  // The text's own look-alikes of dictionary tokens are never issued as keys by this call: their numbers
  // are reserved before a road draws its first key (a region's trial draws from a manager of its own).
  // For a text the parallel road takes, they are looked for on the pool while the regions are found and
  // reserved once both are done; the set is the same whichever thread finds each.
  // The call's task groups are made only where they get work: a text the sequential road takes runs these
  // steps on this thread, and making, calling off and waiting for empty groups cost a short text's call
  // as much as some of its steps.
  LiteralTokens literal;
  std::optional<tbb::task_group> literal_scan;
  const GroupCallOff literal_call_off(literal_scan);
  if (parallel_road) {
    literal_scan.emplace().run([&] { literal = scan_literal_tokens_of_text(reader.text()); });
  } else {
    literal = scan_literal_tokens_of_text(reader.text());
  }

  // The document's seed plugin is read off its opening: on the pool while the regions are found, for a
  // text the parallel road takes. A call on the sequential road reads it here and leaves the pool alone:
  // the task would save a fraction of a millisecond and wake the pool's workers, whose spinning takes
  // the cores another call at once needs.
  std::optional<tbb::task_group> seeding;
  std::optional<std::string_view> seed;
  if (size >= kShortRoadLimit) {
    if (parallel_road) {
      seeding.emplace().run([&] { seed = document_dispatch_seed(reader.text()); });
    } else {
      seed = document_dispatch_seed(reader.text());
    }
  }
  std::optional<tbb::task_arena> own_arena;
  if (parallel_road && parallel_threads_ != 0) own_arena.emplace(static_cast<int>(parallel_threads_));
  tbb::task_arena* const arena = own_arena ? &*own_arena : nullptr;
  // Most long texts hold no document region: the parallel road's chunks are cut, prepared and hashed as
  // for such a text on the pool while the regions are looked for, and called off when some are found
  // (the chunks are then made again around them).
  std::optional<PreparedChunks> unregioned;
  std::optional<tbb::task_group> preparing;
  // However this call ends, the work is called off and waited for on the arena it runs on; the wait before
  // the road reads its chunks passes on what it threw.
  const GroupCallOff call_off(preparing, arena);
  if (parallel_road) {
    static const std::vector<text_slicer::DocumentRegion> kNoRegions;
    preparing.emplace();
    run_on_arena(arena, [&] { preparing->run([&] { unregioned = prepare_chunks(reader, {}, kNoRegions); }); });
  }

  // Document regions are found once, on the whole text, before any road deduplicates or slices it.
  step.emplace("regions");
  regions_.clear();
  region_bytes_.clear();
  text_line_feeds_.reset();
  if (size >= kShortRoadLimit && !config_.log_reorder.enabled) {
    text_line_feeds_.emplace(0);
    regions_ = text_slicer::find_document_regions(reader.text(), &*text_line_feeds_);
    std::erase_if(regions_, [&](text_slicer::DocumentRegion& r) {
      using text_slicer::RegionKind;
      // Lines a plugin made for them reads as less go to it; object lines no such plugin wants are sliced
      // as any other text, a JSON document goes to the JSON plugins.
      if (auto names = region_specialists(r.kind); !names.empty()) {
        if (r.end - r.begin > text_slicer::kBuildRegionMaxBytes) return r.kind == RegionKind::JsonLines;
        if (auto chosen = plugin_rewriting_region(dispatcher_, r, names, reader.text())) r.plugin = *chosen;
        return r.kind == RegionKind::JsonLines && r.plugin.empty();
      }
      // The trial costs a run of the plugin: past a build run's bound such a document is sliced unasked.
      if (r.kind != RegionKind::Yaml && r.kind != RegionKind::Toml && r.kind != RegionKind::CargoTest &&
          r.kind != RegionKind::TerraformRun && r.kind != RegionKind::AccessLog && r.kind != RegionKind::AnsibleRun &&
          r.kind != RegionKind::HelmRun && r.kind != RegionKind::PulumiRun && r.kind != RegionKind::Markdown) {
        return false;
      }
      return r.end - r.begin > text_slicer::kBuildRegionMaxBytes || !region_plugin_rewrites(dispatcher_, r, reader.text());
    });
    region_bytes_.reserve(regions_.size());
    for (const auto& r : regions_) region_bytes_.emplace_back(r.begin, r.end);
  }
  if (literal_scan) literal_scan->wait();
  if (!literal.empty()) {
    using dictionary_manager::KeyKind;
    manager_->reserve_numbers(KeyKind::Path, std::move(literal.paths));
    manager_->reserve_numbers(KeyKind::Package, std::move(literal.packages));
    manager_->reserve_numbers(KeyKind::Macro, std::move(literal.macros));
    manager_->reserve_numbers(KeyKind::CompileCommand, std::move(literal.commands));
    manager_->reserve_directory_numbers(std::move(literal.directories));
  }

  step.emplace("seed_wait");
  if (seeding) seeding->wait();
  if (parallel_road) {
    step.emplace("prepared_wait");
    if (!regions_.empty()) preparing->cancel();
    run_on_arena(arena, [&] { preparing->wait(); });
    if (!regions_.empty()) unregioned.reset();
  }
  step.reset();
  CompressionOutput out;
  // The parallel road's steps after its chunks leave threads idle: the input's count for the reading bound
  // is taken on them. The sequential road reads its lines on this thread alone: on the threads its arena
  // has beside it (one per MiB of a long text, none for a shorter one) the input is counted all the while.
  std::optional<InputReadsBeside> input_reads;
  // What the parallel road reads no more (its chunks' lists), let go beside the reading bound.
  ParallelLeftovers road_left;
  if (size >= 1 && size < kShortRoadLimit) {
    out = try_two_tier_compress(source.text(), reader.text(), size, nothing_unwrapped);
  } else {
    if (parallel_road) {
      PreparedChunks* prepared = unregioned ? &*unregioned : nullptr;
      input_reads.emplace(source.text(), arena);
      out = compress_stream_parallel(reader, seed, Clock::now(), prepared, arena, &*input_reads, &road_left);
      unregioned.reset();
    } else if (tbb::this_task_arena::max_concurrency() > 1) {
      input_reads.emplace(source.text());
      input_reads->start();
      // The guards' counts of long slices on this thread take the parts counted by then.
      const utils::PartCounts::Lent lent(input_reads->parts());
      // Isolated, this thread takes none of the count's parts while it waits for the road's own work.
      tbb::this_task_arena::isolate([&] { out = compress_sequential(reader, seed); });
    } else {
      out = compress_sequential(reader, seed);
    }
  }
  call_text_ = {};
  call_memo_ = nullptr;
  // The bound weighs the whole text, most of it counted already by the roads' guards: only those counts
  // stay for it.
  memo.drop_digested();
  // What the road left is let go, and the free memory given back, on the pool while the reading bound is
  // kept: both are done before the document is written out. The bound's count allocates next to nothing,
  // so the heaps' locks that giving the memory back takes hold none of its threads up.
  std::optional<tbb::task_group> letting_go;
  const GroupCallOff letting_go_call_off(letting_go, arena);
  if (releases_free_memory || !road_left.empty()) {
    letting_go.emplace();
    run_on_arena(arena, [&] {
      letting_go->run([&] {
        road_left = ParallelLeftovers();
        if (releases_free_memory) utils::release_free_heap_memory();
      });
    });
  }
  const std::string_view document_source = std::exchange(document_source_, {});
  if (wrote_legend) refresh_legend(out, last_line_of(work.view()));
  step.emplace("reading_bound");
  run_on_arena(arena, [&] {
    keep_reading_bound(out, source.text(), work.view(), document_source, input_reads ? &*input_reads : nullptr);
  });
  step.emplace("letting_go_wait");
  if (letting_go) run_on_arena(arena, [&] { letting_go->wait(); });
  memo.clear();
  step.reset();
  slicer_.record_pending_profile();
  metrics_.end_module("compression_pipeline");
  return out;
}

std::optional<std::string_view> CompressionPipeline::document_dispatch_seed(std::string_view text) const {
  StepSpan span("document_dispatch_seed");
  // Read where it lies unless the cut (or the text) leaves a broken sequence to repair.
  const utils::CowText sample = utils::view_or_repaired(text.substr(0, kSeedSampleBytes));
  auto category = analyzer_.document_category(sample.view());
  if (!category) return std::nullopt;
  return seed_plugin_for(*category);
}

utils::CowText CompressionPipeline::prepare_text(
    std::string_view text, const std::optional<timestamp_converter::RunnerStampPlan>& stamps) const {
  utils::CowText escaped = escape_text(utils::CowText::borrowed(text));
  // Written after the escape, so the short forms are the only tags at a line start without a backslash.
  if (stamps) {
    if (auto shortened = timestamp_converter::shorten_runner_stamps(escaped.view(), *stamps)) {
      escaped = utils::CowText::owned(std::move(*shortened));
    }
  }
  return escaped;
}

std::optional<timestamp_converter::RunnerStampPlan> CompressionPipeline::runner_stamp_plan(
    std::string_view text) const {
  if (!shortens_runner_stamps_) return std::nullopt;
  return timestamp_converter::plan_runner_stamps(text);
}

utils::CowText CompressionPipeline::escape_text(utils::CowText text) const {
  // Escaping copies; a text without the short form or a tagged line needs none and is read where it lies.
  if (utils::may_hold_pipeline_marker(text.view())) {
    if (auto escaped = utils::escape_pipeline_markers_if_needed(text.view())) {
      text = utils::CowText::owned(std::move(*escaped));
    }
  }
  if (auto escaped = dispatcher_.record_tags().escape(text.view())) text = utils::CowText::owned(std::move(*escaped));
  return text;
}

CompressionOutput CompressionPipeline::compress_sequential(const stream_reader::StreamReader& reader,
                                                           std::optional<std::string_view> seed) {
  const auto start = Clock::now();
  converter_.clear_base_timestamp();
  // Made by the road that reads across slices (the short and the parallel roads never do), and let go
  // once the road is done: its keys name entries that the dictionary takes out of the manager below, and
  // the hashes of every line it saw are of no use past this call. Only this road reads it, on the calling
  // thread, and a pipeline serves one call at a time: its maps take no locks.
  if (shared_dedup_ == nullptr) {
    shared_dedup_ = std::make_shared<dedup_engine::SharedDedupEngine>(
        config_.dedup, dedup_engine::content_hash, dedup_engine::SharedDedupEngine::Callers::one_thread);
  }
  uint64_t line_count = 0;
  // The road's caches (the deduplicated lines' keys, the slicer's scratch) go before the dictionary is
  // copied out for the document: only its tokens are kept past this block.
  std::vector<Token> tokens;
  {
    Road road(dispatcher_, analyzer_, dict_engine_, converter_, slicer_, shared_dedup_.get(), config_.dedup, seed,
              metrics_.enabled());
    road.regions = text_slicer::RegionCursor(&regions_);
    road.stable = call_text_;
    road.expected_lines = (text_line_feeds_ ? *text_line_feeds_ : utils::count_byte(reader.text(), '\n')) + 1;
    // Only the lines outside the document regions are ever sighted.
    uint64_t region_lines = 0;
    for (const auto& r : regions_) region_lines += r.last_line - r.first_line + 1;
    shared_dedup_->reserve_sightings(road.expected_lines - std::min<uint64_t>(region_lines, road.expected_lines));
    metrics_.start_module("plugin_dispatcher");
    uint64_t handed_on = 0;  // lines handed on by the reorderer so far

    const bool reorder = config_.log_reorder.enabled;
    // A line the reorderer hands on: numbered by its place in the regrouped stream.
    auto push_held = [&](log_reorderer::ReorderLine& held, uint64_t offset, uint64_t first_line) {
      SliceInput input;
      input.text = utils::CowText::borrowed(held.text);
      input.offset = offset;
      input.line_number = handed_on + first_line;
      input.metadata = reader.metadata();
      input.line_end = held.line_end;
      road.push_line(input);
      ++handed_on;
    };
    const auto stamps = runner_stamp_plan(reader.text());
    bool base_named = false;
    for (const SliceInput& piece : reader.split_for_parallel(1, region_bytes_)) {
      // The first piece with a stamped line holds the text's first one, which names the base.
      auto piece_stamps = stamps;
      if (piece_stamps) {
        piece_stamps->names_base = !base_named && timestamp_converter::scan_runner_stamps(piece.text.view()).first;
        base_named = base_named || piece_stamps->names_base;
      }
      const utils::CowText text = prepare_text(piece.text.view(), piece_stamps);
      // A paragraph is read where it lies in this stretch of the text while the stretch lives; one still
      // pending at its end is copied.
      const text_slicer::LineSourceScope source(slicer_, text.view());
      const auto piece_reader = stream_reader::StreamReader::from_str_borrowed(text.view());
      stream_reader::LineIterator lines = piece_reader.iter_lines();
      // The piece was made valid UTF-8 when it was cut; escaping and shortened stamps change ASCII bytes only.
      lines.assume_valid_utf8();
      while (auto line = lines.next()) {
        line->offset += piece.offset;
        line->line_number += piece.line_number - 1;
        line->metadata = reader.metadata();
        if (!reorder) {
          road.push_line(*line);
        } else {
          for (auto& held : reorderer_.process_line(log_reorderer::ReorderLine{std::string(line->text.view()),
                                                                                line->line_end})) {
            push_held(held, line->offset, piece.line_number);
          }
        }
        ++line_count;
      }
    }
    if (reorder) {
      for (auto& held : reorderer_.flush()) push_held(held, 0, 1);
    }
    road.flush();
    metrics_.end_module("plugin_dispatcher");
    apply_dispatch_metrics_delta_ref(road.delta);
    tokens = std::move(road.tokens);
  }
  shared_dedup_.reset();
  return finish(std::move(tokens), reader.source_size(), line_count, converter_.base_timestamp_text(), start, true);
}

void CompressionPipeline::apply_dispatch_metrics_delta_ref(const metrics::DispatchMetricsDelta& delta) {
  metrics_.apply_dispatch_metrics_delta(delta, dispatcher_);
}

void CompressionPipeline::keep_reading_bound(CompressionOutput& out, std::string_view input, std::string_view work,
                                             std::string_view in_place, InputReadsBeside* beside) {
  kept_input_ = false;
  if (input.empty() || (out.tokens.size() == 1 && out.tokens.front().is_text() && out.tokens.front().value() == work)) {
    if (beside != nullptr) beside->call_off();
    return;
  }
  if (document_reads_less_than(out, input, beside)) return;
  // The document reads no less than the input: it becomes the text the roads read, as it stands (escaped
  // as every road escapes it, so it comes back unchanged).
  out.tokens.clear();
  kept_input_ = true;
  utils::CowText text = escape_text(utils::CowText::borrowed(work));
  if (!utils::is_valid_utf8(text.view())) text = utils::CowText::owned(utils::to_valid_utf8(text.view()));
  // Unchanged by the escape, the text the roads read is read where it lies when the document may read it so.
  const bool stays = text.is_borrowed() && !in_place.empty() && text.view().data() == in_place.data();
  out.tokens.push_back(Token::text(stays ? std::move(text) : std::move(text).into_owned()));
  out.dictionary = dictionary_engine::Dictionary{};
  out.metadata.base_timestamp = std::nullopt;  // no offset is left to read against it
  fill_document_sizes(out, out.metadata.original_size);
  if (metrics_.enabled()) metrics_.set_output_bytes(out.metadata.compressed_size);
}

CompressionOutput CompressionPipeline::finish(std::vector<Token> tokens, uint64_t input_size, uint64_t slice_count,
                                              std::optional<std::string> base_timestamp, Clock::time_point start,
                                              bool add_slices, Joined* joined) {
  CompressionOutput out;
  std::optional<StepSpan> step(std::in_place, "merge_adjacent");
  out.tokens = joined ? std::move(tokens) : merge_adjacent_tokens_static(std::move(tokens), document_source_);
  // The joined list is often far shorter than the list the road grew; the room it no longer uses is given
  // back before the document is written beside it.
  if (is_loose(out.tokens.size(), out.tokens.capacity())) out.tokens.shrink_to_fit();
  step.emplace("snapshot");
  if (joined) {
    out.dictionary = std::move(joined->dictionary);
  } else {
    out.dictionary = manager_ ? manager_->take_snapshot() : dictionary_engine::Dictionary{};
  }
  // The uses counted while dropping serve the inlining: renumbering renames keys one for one.
  EntryUses uses;
  // The tokens that may name a key, when the renumbering found them: the inlining reads only those.
  std::optional<std::vector<size_t>> naming;
  // The maps indexed as the renumbering leaves them, when it runs.
  std::optional<KeyedMaps> keyed;
  if (joined && manager_) {
    // Workers of the parallel road take key numbers in whatever order they run: the keys are numbered
    // again in the order the document names them, before anything is measured. The pass that finds the
    // first mentions counts the uses, so the entries nothing names are dropped with no pass of their own.
    step.emplace("drop_unreferenced_renumber");
    naming.emplace();
    uses = drop_unreferenced_and_renumber(out, *manager_, joined->drawn, &*naming, &joined->bounds, joined->token_bytes,
                                          &keyed);
  } else {
    step.emplace("drop_unreferenced");
    uses = drop_unreferenced_entries(out.dictionary, out.tokens);
  }
  step.emplace("inline_single_use");
  inline_single_use_entries(out.dictionary, out.tokens, uses, document_source_, naming ? &*naming : nullptr,
                            keyed ? &*keyed : nullptr);
  step.emplace("document_sizes");
  fill_document_sizes(out, input_size);
  step.reset();
  auto& m = out.metadata;
  if (metrics_.enabled()) {
    metrics_.set_output_bytes(m.compressed_size);
    if (add_slices) metrics_.add_slices(slice_count);
  }
  m.slice_count = slice_count;
  const auto elapsed = Clock::now() - start;
  m.processing_time_ms =
      output::U128::from(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  m.order_info = std::nullopt;
  m.base_timestamp = std::move(base_timestamp);
  m.source_encoding = std::nullopt;
  return out;
}

namespace {

// Joins every run of adjacent text tokens among tokens[from, to) into one owned text token, in place:
// that part of the list is compacted without a second list beside it. A run's text is sized once for the whole run and its parts are
// released as they are copied, so a long run is never copied again as it grows. `keep_empty_runs`
// keeps a run whose text is empty as an empty token; `own_others` makes every other token owned too;
// `keep_views` leaves a run of one borrowed text as it is. A run of one owned text is left as it is too
// unless more than a quarter of its room is unused.
// The run tokens[i, end) as one view of `source`, when each of its texts is a view of `source` that starts
// where the one before it ends (an empty one anywhere); nothing for a run of empty texts.
template <typename Tokens>
std::optional<std::string_view> run_in_place(const Tokens& tokens, size_t i, size_t end, std::string_view source) {
  if (source.empty()) return std::nullopt;
  const char* first = nullptr;
  size_t size = 0;
  for (size_t j = i; j < end; ++j) {
    const utils::CowText& text = tokens[j].cow();
    const std::string_view v = text.view();
    if (v.empty()) continue;
    if (!text.is_borrowed() || !utils::lies_within(v, source) || (first != nullptr && v.data() != first + size)) return std::nullopt;
    if (first == nullptr) first = v.data();
    size += v.size();
  }
  if (first == nullptr) return std::nullopt;
  return std::string_view(first, size);
}

// Joins the runs as join_text_runs does, leaving the tokens kept at tokens[from, returned) and what
// follows them up to `to` moved from.
template <typename Tokens>
size_t compact_text_runs(Tokens& tokens, size_t from, size_t to, bool keep_empty_runs, bool own_others,
                         bool keep_views, std::string_view in_place) {
  size_t kept = from;
  for (size_t i = from; i < to;) {
    Token& token = tokens[i];
    if (!token.is_text()) {
      if (own_others) {
        tokens[kept] = std::move(token).into_owned();
      } else if (kept != i) {
        tokens[kept] = std::move(token);
      }
      ++kept;
      ++i;
      continue;
    }
    size_t end = i + 1;
    size_t bytes = token.value().size();
    while (end < to && tokens[end].is_text()) bytes += tokens[end++].value().size();
    // A run that lies in `in_place` as it is stays there, one view of it.
    if (const auto view = run_in_place(tokens, i, end, in_place)) {
      i = end;
      tokens[kept++] = Token::text(utils::CowText::borrowed(*view));
      continue;
    }
    // A run of one text that stays as it is (an owned one would only be taken out and put back).
    if (end == i + 1 && (token.cow().is_borrowed() ? keep_views : !is_loose(bytes, token.cow().capacity()))) {
      i = end;
      if (bytes == 0 && !keep_empty_runs) continue;
      if (&tokens[kept] != &token) tokens[kept] = std::move(token);
      ++kept;
      continue;
    }
    std::string text;
    if (end == i + 1) {
      text = std::move(token.cow()).into_string();
      // A run joined as it was emitted grew by doubling: what it left unused would stay held as long as
      // the document.
      shrink_if_loose(text);
    } else {
      // When the run's first text has room for the rest, the rest is written after it rather than the
      // whole run copied into a text of its own (and the room left over given back when it is loose).
      const bool in_place = token.cow().capacity() >= bytes;
      size_t j = i;
      if (in_place) {
        text = std::move(token.cow()).into_string();
        ++j;
      } else {
        text.reserve(bytes);
      }
      for (; j < end; ++j) {
        text.append(tokens[j].value());
        tokens[j].cow() = utils::CowText();
      }
      if (in_place) shrink_if_loose(text);
    }
    i = end;
    if (text.empty() && !keep_empty_runs) continue;
    tokens[kept++] = Token::text(std::move(text));
  }
  return kept;
}

template <typename Tokens>
void join_text_runs(Tokens& tokens, size_t from, size_t to, bool keep_empty_runs, bool own_others, bool keep_views,
                    std::string_view in_place = {}) {
  const size_t kept = compact_text_runs(tokens, from, to, keep_empty_runs, own_others, keep_views, in_place);
  tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(kept), tokens.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

std::vector<Token> CompressionPipeline::merge_adjacent_tokens_static(std::vector<Token> tokens, std::string_view in_place) {
  join_text_runs(tokens, 0, tokens.size(), true, false, false, in_place);
  return tokens;
}

std::vector<Token> CompressionPipeline::merge_adjacent_tokens_on_pool(std::vector<Token> tokens, std::string_view in_place) {
  constexpr size_t kTokensPerPart = 8192;
  const size_t n = tokens.size();
  if (n < 2 * kTokensPerPart) return merge_adjacent_tokens_static(std::move(tokens), in_place);
  // The parts are cut just after a token that is not a text: no run crosses a cut, so each part's runs
  // are joined as the whole list's are.
  std::vector<size_t> cuts{0};
  for (size_t at = kTokensPerPart; at < n; at += kTokensPerPart) {
    size_t cut = std::max(at, cuts.back() + 1);
    while (cut < n && tokens[cut - 1].is_text()) ++cut;
    if (cut >= n) break;
    cuts.push_back(cut);
  }
  cuts.push_back(n);
  const size_t parts = cuts.size() - 1;
  std::vector<size_t> kept(parts);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, parts, 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t p = range.begin(); p != range.end(); ++p) {
      kept[p] = compact_text_runs(tokens, cuts[p], cuts[p + 1], true, false, false, in_place);
    }
  });
  // Each part's tokens follow the parts' before it.
  size_t end = kept[0];
  for (size_t p = 1; p < parts; ++p) {
    const auto first = tokens.begin() + static_cast<std::ptrdiff_t>(cuts[p]);
    const auto last = tokens.begin() + static_cast<std::ptrdiff_t>(kept[p]);
    if (end != cuts[p]) std::move(first, last, tokens.begin() + static_cast<std::ptrdiff_t>(end));
    end += kept[p] - cuts[p];
  }
  tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(end), tokens.end());
  return tokens;
}

void CompressionPipeline::merge_inner_text_runs(std::vector<Token, utils::PageAllocator<Token>>& tokens,
                                                std::string_view in_place) {
  const auto [first, past_last] = other_token_bounds(tokens);
  if (first == tokens.size()) return;
  join_text_runs(tokens, first, past_last - 1, true, false, false, in_place);
}

std::vector<Token> CompressionPipeline::fuse_tokens_local(std::vector<Token> tokens) {
  join_text_runs(tokens, 0, tokens.size(), false, true, true);
  return tokens;
}

}  // namespace ql::core::compression_pipeline
