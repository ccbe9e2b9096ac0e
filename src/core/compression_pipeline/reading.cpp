// What a model reads of a finished document: single-use keys written back in place, and the measures
// the metadata and the reading bound take.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/compression_pipeline/keyed_maps.hpp"
#include "core/compression_pipeline/road.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/dictionary_engine/key_index.hpp"
#include "core/utils/call_memo.hpp"
#include "core/utils/pool_for.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/token_estimate.hpp"

namespace ql::core::compression_pipeline {

namespace {

using dictionary_engine::StringMap;

// A key of a text written back: the key's place in the text and what stands there instead.
struct KeyEdit {
  size_t begin;
  size_t end;
  std::string value;
};

// Whether `value` written at `upto` in `text`, once `edits` (in order, all before `upto`) are written in
// it, would join the '$' word it ends with and be read within a key: the word bytes before `upto` are
// read back across the edits, without writing the text.
bool joins_written(std::string_view text, std::span<const KeyEdit> edits, size_t upto, std::string_view value) {
  if (value.empty() || !(utils::is_ascii_word_byte(static_cast<unsigned char>(value.front())) ||
                         static_cast<unsigned char>(value.front()) >= 0x80)) {
    return false;
  }
  // The written text's stretches from its end back: the text after each edit, then the edit's value.
  size_t end = upto;
  for (size_t k = edits.size();; --k) {
    const size_t begin = k == 0 ? 0 : edits[k - 1].end;
    for (size_t i = end; i > begin; --i) {
      const auto c = static_cast<unsigned char>(text[i - 1]);
      if (!utils::is_ascii_word_byte(c)) return c == '$';
    }
    if (k == 0) return false;
    const std::string_view written = edits[k - 1].value;
    for (size_t i = written.size(); i > 0; --i) {
      const auto c = static_cast<unsigned char>(written[i - 1]);
      if (!utils::is_ascii_word_byte(c)) return c == '$';
    }
    end = edits[k - 1].begin;
  }
}

// Whether a value written where `out` ends would be read within a token the text already opened:
// a '$' and word bytes right before, and a value that starts with a word byte.
bool would_join_token(std::string_view out, std::string_view value) { return joins_written(out, {}, out.size(), value); }

// Writes `edits` (in order, apart) into `text`. A long owned text with the room for the result is written
// over where it lies, its stretches moved back to front, when no edit before the end shortens what comes
// before it: a long token is never held twice while its keys are written back. Any other text is written
// anew, sized once.
void apply_edits(utils::CowText& text, std::span<const KeyEdit> edits) {
  const std::string_view old = text.view();
  size_t size = old.size();
  bool never_behind = true;  // no stretch moves to an earlier place: the text written so far is never shorter
  for (const auto& edit : edits) {
    size = size - (edit.end - edit.begin) + edit.value.size();
    never_behind = never_behind && size >= old.size();
  }
  if (never_behind && old.size() > utils::CowText::kMediumBytes && text.capacity() >= size) {
    std::string s = std::move(text).into_string();
    const size_t old_size = s.size();
    s.resize(size);
    size_t place = size;  // where the stretch after the edit being written ends
    size_t from = old_size;
    for (size_t k = edits.size(); k > 0; --k) {
      const auto& edit = edits[k - 1];
      const size_t stretch = from - edit.end;
      place -= stretch;
      std::memmove(s.data() + place, s.data() + edit.end, stretch);
      place -= edit.value.size();
      std::memcpy(s.data() + place, edit.value.data(), edit.value.size());
      from = edit.begin;
    }
    text = utils::CowText::owned(std::move(s));
    return;
  }
  std::string out;
  out.reserve(size);
  size_t copied = 0;
  for (const auto& edit : edits) {
    out.append(old.substr(copied, edit.begin - copied));
    out.append(edit.value);
    copied = edit.end;
  }
  out.append(old.substr(copied));
  text = utils::CowText::owned(std::move(out));
}

// Whether the tokens and the kept values name each entry once, by slot: a count that stops growing
// once it passes one, so that texts counted at once on the pool seldom write the same place.
class KeyUses {
 public:
  explicit KeyUses(size_t slots) : counts_(slots) {}
  // Counts taken already, map after map as the maps' slots run.
  explicit KeyUses(const EntryUses& uses) {
    size_t slots = 0;
    for (const auto& map : uses) slots += map.size();
    counts_ = std::vector<std::atomic<uint32_t>>(slots);
    size_t slot = 0;
    for (const auto& map : uses) {
      for (const uint8_t count : map) counts_[slot++].store(count, std::memory_order_relaxed);
    }
  }

  void add(size_t slot) {
    std::atomic<uint32_t>& count = counts_[slot];
    if (count.load(std::memory_order_relaxed) < 2) count.fetch_add(1, std::memory_order_relaxed);
  }
  bool single(size_t slot) const { return counts_[slot].load(std::memory_order_relaxed) == 1; }
  bool any_single() const {
    return std::ranges::any_of(counts_, [](const auto& count) { return count.load(std::memory_order_relaxed) == 1; });
  }

 private:
  std::vector<std::atomic<uint32_t>> counts_;
};

// The keys named in the texts `text_at(0)` to `text_at(count - 1)`, counted on the pool.
template <typename TextAt>
KeyUses count_key_uses(const KeyedMaps& maps, size_t count, const TextAt& text_at) {
  KeyUses uses(maps.slots());
  read_texts_on_pool(count, text_at, [&](std::string_view text) {
    utils::for_each_dollar_word(text, [&](size_t b, size_t e) {
      if (auto slot = maps.slot_of(text.substr(b, e - b))) uses.add(*slot);
    });
  });
  return uses;
}

// Writes single-use keys back. A key named once is reached from one place only (a token, or the value
// of the one entry naming it), so texts that share no key can be rewritten on several threads at once:
// each entry written back is marked by its slot, a place no other thread writes.
class Inliner {
 public:
  Inliner(const KeyedMaps& maps, const KeyUses& uses) : maps_(maps), uses_(uses), inlined_(maps.slots()) {}

  // The slot of a key named once.
  std::optional<size_t> single(std::string_view key) const {
    auto slot = maps_.slot_of(key);
    if (!slot || !uses_.single(*slot)) return std::nullopt;
    return slot;
  }

  // The text with every single-use key written back (recursively, through values), or nothing when none is.
  std::optional<std::string> rewrite(std::string_view text, int depth = 0) {
    std::optional<std::string> out;
    size_t copied = 0;
    utils::for_each_dollar_word(text, [&](size_t b, size_t e) {
      const std::string_view token = text.substr(b, e - b);
      if (depth > 8) return;
      const auto slot = single(token);
      if (!slot || inlined(*slot)) return;
      std::string value = expanded(maps_.entry(*slot).second, depth);
      if (!out) out.emplace();
      out->append(text.substr(copied, b - copied));
      copied = b;
      if (would_join_token(*out, value)) return;
      out->append(value);
      copied = e;
      mark(*slot);
    });
    if (!out) return std::nullopt;
    out->append(text.substr(copied));
    return out;
  }

  // The single-use keys of a token's text written back, as rewrite(text) writes them, as a list of edits
  // rather than a new text: the caller applies them where the text lies when it has the room.
  std::vector<KeyEdit> edits_of(std::string_view text) {
    std::vector<KeyEdit> edits;
    utils::for_each_dollar_word(text, [&](size_t b, size_t e) {
      const auto slot = single(text.substr(b, e - b));
      if (!slot || inlined(*slot)) return;
      std::string value = expanded(maps_.entry(*slot).second, 0);
      if (joins_written(text, edits, b, value)) return;
      edits.push_back({b, e, std::move(value)});
      mark(*slot);
    });
    return edits;
  }

  std::string expanded(std::string_view value, int depth) {
    auto inner = rewrite(value, depth + 1);
    return inner ? std::move(*inner) : std::string(value);
  }

  // The value of a key whose one use, a reference, is written back, as `expanded` writes it. Nothing else
  // names the entry and finish() drops it, so its text is moved out rather than copied.
  std::string taken(size_t slot) {
    std::string& value = maps_.entry(slot).second;
    auto inner = rewrite(value, 1);
    return inner ? std::move(*inner) : std::move(value);
  }

  // Values of the entries that stay get their single-use keys written back; the written-back entries go.
  void finish() {
    const size_t slots = maps_.slots();
    // Only a value that names a single-use key can change: in a large dictionary those are found on the
    // pool, where nothing is written, and only they are rewritten, in the maps' order as every value
    // would be.
    constexpr size_t kFoundOnPool = 4096;
    std::vector<char> may_change(slots, 1);
    if (slots >= kFoundOnPool) {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, slots, 1024), [&](const tbb::blocked_range<size_t>& range) {
        for (size_t i = range.begin(); i != range.end(); ++i) may_change[i] = names_single_use(maps_.entry(i).second) ? 1 : 0;
      });
    }
    for (size_t i = 0; i < slots; ++i) {
      if (!may_change[i] || inlined(i)) continue;
      std::string& value = maps_.entry(i).second;
      if (auto v = rewrite(value)) value = std::move(*v);
    }
    // Each map loses its written-back entries in a task of its own.
    tbb::parallel_for(size_t{0}, maps_.maps.size(), [&](size_t k) {
      size_t slot = maps_.first_slot[k];
      std::erase_if(*maps_.maps[k], [&](const auto&) { return inlined(slot++); });
    });
  }

  bool names_single_use(std::string_view text) const {
    bool named = false;
    utils::for_each_dollar_word(text, [&](size_t b, size_t e) { named = named || single(text.substr(b, e - b)); });
    return named;
  }

  bool inlined(size_t slot) const { return inlined_[slot].load(std::memory_order_relaxed) != 0; }
  void mark(size_t slot) { inlined_[slot].store(1, std::memory_order_relaxed); }
  const KeyedMaps& maps() const { return maps_; }

 private:
  const KeyedMaps& maps_;
  const KeyUses& uses_;
  std::vector<std::atomic<uint8_t>> inlined_;
};

}  // namespace

namespace {

// The keys named in the tokens and in the maps' values, counted on the pool.
KeyUses count_key_uses(const KeyedMaps& maps, const std::vector<Token>& tokens) {
  // The tokens and the values are read where they lie.
  const size_t named = tokens.size();
  return count_key_uses(maps, named + maps.slots(), [&](size_t i) -> std::string_view {
    return i < named ? tokens[i].value() : std::string_view(maps.entry(i - named).second);
  });
}

void inline_single_use_entries(const KeyedMaps& maps, const KeyUses& uses, std::vector<Token>& tokens,
                               std::string_view in_place = {}, const std::vector<size_t>* naming = nullptr) {
  if (!uses.any_single()) return;

  // The tokens are rewritten on the pool; the maps are only read meanwhile.
  Inliner inliner(maps, uses);
  // Each token is rewritten apart from the others: small ranges, which idle threads take over from busy
  // ones, share out tokens of very different lengths.
  constexpr size_t kInlinedPerRange = 256;
  std::atomic<bool> joined{false};
  // Only the tokens that may name a key are read, when they are known.
  const size_t read = naming != nullptr ? naming->size() : tokens.size();
  tbb::parallel_for(tbb::blocked_range<size_t>(0, read, kInlinedPerRange), [&](const tbb::blocked_range<size_t>& span) {
    for (size_t at = span.begin(); at != span.end(); ++at) {
      Token& t = tokens[naming != nullptr ? (*naming)[at] : at];
      if (t.is_dict_ref()) {
        const auto slot = inliner.single(t.value());
        if (!slot) continue;
        std::string value = inliner.taken(*slot);
        inliner.mark(*slot);
        t = Token::text(utils::CowText::owned(std::move(value)));
        joined.store(true, std::memory_order_relaxed);
        continue;
      }
      if (t.value().find('$') == std::string_view::npos) continue;
      if (const auto edits = inliner.edits_of(t.value()); !edits.empty()) apply_edits(t.cow(), edits);
    }
  });
  // The maps' values and entries are finished on the pool while this thread joins the texts around the
  // references written back: the one reads and writes only the maps, the other only the tokens.
  tbb::task_group finishing;
  {
    const GroupCallOff call_off(finishing);
    finishing.run([&] { inliner.finish(); });
    if (joined.load(std::memory_order_relaxed)) {
      tokens = CompressionPipeline::merge_adjacent_tokens_on_pool(std::move(tokens), in_place);
    }
    finishing.wait();
  }
}

}  // namespace

void inline_single_use_entries(dictionary_engine::Dictionary& dictionary, std::vector<Token>& tokens) {
  const KeyedMaps maps(dictionary);
  inline_single_use_entries(maps, count_key_uses(maps, tokens), tokens);
}

void inline_single_use_entries(dictionary_engine::Dictionary& dictionary, std::vector<Token>& tokens,
                               const EntryUses& uses, std::string_view in_place, const std::vector<size_t>* naming,
                               const KeyedMaps* keyed_maps) {
  const auto keyed = KeyedMaps::maps_of(dictionary);
  bool counted = true;
  for (size_t k = 0; k < keyed.size(); ++k) counted = counted && uses[k].size() == keyed[k]->size();
  // Counts that name no entry used once leave nothing to write back: no index of the maps is built.
  const auto used_once = [](const std::vector<uint8_t>& counts) { return std::ranges::find(counts, 1) != counts.end(); };
  if (counted && std::ranges::none_of(uses, used_once)) return;
  std::optional<KeyedMaps> indexed;
  const KeyedMaps& maps = keyed_maps != nullptr ? *keyed_maps : indexed.emplace(dictionary);
  inline_single_use_entries(maps, counted ? KeyUses(uses) : count_key_uses(maps, tokens), tokens, in_place, naming);
}

namespace {

// Calls fn(map) for each of the dictionary's maps of entries, the custom ones last.
template <typename Fn>
void for_each_map(const dictionary_engine::Dictionary& d, Fn&& fn) {
  for (const StringMap* map : {&d.paths, &d.packages, &d.macros, &d.files, &d.directories, &d.flags, &d.aliases}) fn(*map);
  for (const auto& [name, map] : d.custom) fn(map);
}

template <typename Fn>
void for_each_entry(const dictionary_engine::Dictionary& d, Fn&& fn) {
  for_each_map(d, [&](const StringMap& map) {
    for (const auto& [key, value] : map) fn(key, value);
  });
}

// The number of the dictionary's entries, read from the maps' sizes.
size_t entry_count(const dictionary_engine::Dictionary& d) {
  size_t count = 0;
  for_each_map(d, [&](const StringMap& map) { count += map.size(); });
  return count;
}

// The dictionary's entries as (key, value) pointers, for counting them on the pool.
std::vector<std::pair<const std::string*, const std::string*>> entry_pointers(const dictionary_engine::Dictionary& d) {
  std::vector<std::pair<const std::string*, const std::string*>> entries;
  for_each_entry(d, [&](const std::string& key, const std::string& value) { entries.emplace_back(&key, &value); });
  return entries;
}

}  // namespace

namespace {

// The sum of `measure(token)` over `tokens`, a long list summed in ranges on the pool: the passes after the
// join sweep a list of a hundred thousand tokens and more, while this thread alone would keep the pool idle.
template <typename Measure>
std::array<uint64_t, 2> sum_over_tokens(const std::vector<Token>& tokens, const Measure& measure) {
  using Sums = std::array<uint64_t, 2>;
  const auto add_range = [&](size_t begin, size_t end, Sums sums) {
    for (size_t i = begin; i != end; ++i) {
      const Sums more = measure(tokens[i]);
      sums[0] += more[0];
      sums[1] += more[1];
    }
    return sums;
  };
  constexpr size_t kTokensPerRange = size_t{1} << 13;
  if (tokens.size() < 2 * kTokensPerRange) return add_range(0, tokens.size(), Sums{});
  return tbb::parallel_reduce(
      tbb::blocked_range<size_t>(0, tokens.size(), kTokensPerRange), Sums{},
      [&](const tbb::blocked_range<size_t>& range, Sums sums) { return add_range(range.begin(), range.end(), sums); },
      [](Sums a, const Sums& b) { return Sums{a[0] + b[0], a[1] + b[1]}; });
}

uint64_t token_text_bytes(const std::vector<Token>& tokens) {
  return sum_over_tokens(tokens, [](const Token& t) { return std::array<uint64_t, 2>{t.value().size(), 0}; })[0];
}

}  // namespace

size_t tokens_per_range(const std::vector<Token>& tokens, size_t most) {
  return tokens_per_range(tokens.size(), token_text_bytes(tokens), most);
}

size_t tokens_per_range(size_t count, uint64_t bytes, size_t most) {
  // No more than 16 ranges unless the ranges would pass `most` tokens: a pass whose ranges' results are
  // gathered in order on one thread gathers no more of them than it has to.
  constexpr uint64_t kBytesPerRange = uint64_t{256} << 10;
  constexpr uint64_t kRanges = 16;
  if (bytes == 0) return most;
  const uint64_t by_bytes = count * kBytesPerRange / bytes;
  const uint64_t by_count = (count + kRanges - 1) / kRanges;
  return static_cast<size_t>(std::clamp<uint64_t>(std::max(by_bytes, by_count), 1, most));
}

uint64_t estimate_document_tokens(const output::CompressionOutput& out) {
  // Token by token on the pool: the counts add up. A long token (a text run the plugins left alone can be
  // half the document) is itself counted in parts on the pool. A rewrite a guard of this call weighed
  // takes the counts of the chunks it kept.
  const utils::CallMemo* memo = utils::active_call_memo();
  uint64_t reads = utils::pool_reduce(
      0, out.tokens.size(), tokens_per_range(out.tokens, 1024), uint64_t{0},
      [&](const tbb::blocked_range<size_t>& range, uint64_t sum) {
        for (size_t i = range.begin(); i != range.end(); ++i) sum += utils::estimate_tokens_in_parts(out.tokens[i].value(), memo);
        return sum;
      },
      std::plus<>());
  // The entries are counted on the pool too: a document of many repeated lines holds thousands.
  const auto entries = entry_pointers(out.dictionary);
  reads += utils::pool_reduce(
      0, entries.size(), 512, uint64_t{0},
      [&](const tbb::blocked_range<size_t>& range, uint64_t sum) {
        for (size_t i = range.begin(); i != range.end(); ++i) sum += utils::estimate_entry_tokens(*entries[i].first, *entries[i].second);
        return sum;
      },
      std::plus<>());
  return reads;
}

uint64_t dictionary_reading_bytes(const dictionary_engine::Dictionary& dictionary) {
  uint64_t bytes = 0;
  for_each_entry(dictionary, [&](const std::string& key, const std::string& value) { bytes += key.size() + value.size() + 2; });
  return bytes;
}

uint64_t document_reading_bytes(const output::CompressionOutput& out) {
  return token_text_bytes(out.tokens) + dictionary_reading_bytes(out.dictionary);
}

namespace {

// Whether a count of `text` may be cut at `at`: where utils::counts_add_up_at says, and at its end.
bool cuttable(std::string_view text, size_t at) { return at == text.size() || utils::counts_add_up_at(text, at); }

// The longest run of the `length` bytes `text` (from `at`) and `input` (from `begin`) share that ends
// where both counts may be cut: the run's length, 0 when there is none.
size_t cut_run(std::string_view text, size_t at, std::string_view input, size_t begin, size_t length) {
  if (cuttable(text, at + length) && cuttable(input, begin + length)) return length;
  for (size_t end = length; end > 0;) {  // a line feed before at + end
    const void* lf = memrchr(text.data() + at, '\n', end);
    if (lf == nullptr) return 0;
    end = static_cast<size_t>(static_cast<const char*>(lf) - text.data() - at);
    if (cuttable(text, at + end + 1) && cuttable(input, begin + end + 1)) return end + 1;
  }
  return 0;
}

// A run of whole lines of one token that the input holds too, cut where the counts of both texts add up: a
// model reads it alike in either, so the bound weighs only the rest of each. Passed-through text makes up
// most of a typical document; it is then counted neither in the input nor again in the document.
struct SharedRun {
  size_t token;   // the token that holds it
  size_t at;      // where it starts in the token's text
  size_t begin;   // where it starts in the input
  size_t length;
};

// The runs a document shares with its input, in the order of the tokens and of the input: each starts in
// the input after the one before it ends. The document's rest is only ever read off its tokens, so a
// document of many tokens and few runs takes no room for it.
std::vector<SharedRun> shared_runs(const std::vector<Token>& tokens, std::string_view input) {
  // Shorter runs are counted: finding them costs about what counting them does.
  constexpr size_t kLeastShared = 32;
  // A line of a token is looked for by its line feed before and its opening bytes (and those of the lines
  // after it, when it is short).
  constexpr size_t kNeedle = 48;
  // The searches together read no more than about twice the input: a document that holds little of its
  // input soon stops searching.
  constexpr size_t kNear = size_t{1} << 10;
  constexpr size_t kFarthest = size_t{1} << 20;
  constexpr int kTries = 4;
  std::vector<SharedRun> runs;
  size_t budget = 2 * input.size() + kNear;
  size_t passed = 0;  // the document's bytes between the last run and the token read
  size_t from = 0;  // the runs lie in the input in the order of the tokens that hold them
  // Lines looked for in vain one after another: the document rewrote a stretch of the input, and the
  // lines after them are looked for further and further apart until one is found.
  unsigned misses = 0;
  for (size_t token = 0; token < tokens.size(); ++token) {
    const std::string_view text = tokens[token].value();
    size_t head = 0;  // the token's bytes from here on are not yet in a run
    for (size_t at = utils::next_count_cut(text, 1); at != std::string_view::npos && budget > 0;
         at = utils::next_count_cut(text, at + 1 + (misses < 4 ? 0 : size_t{16} << std::min(misses, 10u)))) {
      const std::string_view needle = text.substr(at - 1, std::min(kNeedle, text.size() - at + 1));
      // The line feed before a run may be the last byte of the run before it. The line lies about as far
      // past the last run in the input as in the document, a little further where the document left
      // lines out: the search reaches a few times that far, further while lines are missed.
      size_t search = from == 0 ? 0 : from - 1;
      const size_t pending = passed + (at - head);
      const size_t reach =
          std::min(input.size(), search + std::min(kFarthest, kNear + 4 * pending + (misses < 8 ? 0 : kNear << std::min(misses - 8, 8u))));
      if (reach <= search) break;
      ++misses;
      // Lines that open alike (a log's clock, a blame's commit) are told apart by what follows: a few
      // places the line's opening is found are tried.
      size_t begin = 0;
      size_t run = 0;
      for (int tries = 0; tries < kTries && run < kLeastShared && search < reach; ++tries) {
        const void* hit = memmem(input.data() + search, reach - search, needle.data(), needle.size());
        const size_t found = hit == nullptr ? reach : static_cast<size_t>(static_cast<const char*>(hit) - input.data());
        budget -= std::min(budget, std::min(found + needle.size(), reach) - search);
        if (hit == nullptr) break;  // a line the document writes otherwise
        search = found + 1;
        begin = found + 1;
        if (!utils::counts_add_up_at(input, begin)) continue;
        // A document that passes a long stretch of its input through holds it as one text: compared on the pool.
        run = cut_run(text, at, input, begin, utils::shared_prefix_length_on_pool(text.substr(at), input.substr(begin)));
      }
      if (run < kLeastShared) continue;
      misses = 0;
      passed = 0;
      runs.push_back({token, at, begin, run});
      head = at + run;
      from = begin + run;
      // The line the run stops before differs from the input's there: the next line is looked for.
      at = head;
    }
    passed += text.size() - head;
  }
  return runs;
}

// Calls fn(part) for each part of token `i`'s text outside the runs.
template <typename Fn>
void for_each_unshared(const std::vector<Token>& tokens, const std::vector<SharedRun>& runs, size_t i, Fn&& fn) {
  auto run = std::lower_bound(runs.begin(), runs.end(), i, [](const SharedRun& r, size_t token) { return r.token < token; });
  const std::string_view text = tokens[i].value();
  size_t head = 0;
  for (; run != runs.end() && run->token == i; ++run) {
    if (run->at > head) fn(text.substr(head, run->at - head));
    head = run->at + run->length;
  }
  if (head < text.size()) fn(text.substr(head));
}

// The input's bytes before run `j`, after the run before it (after the last run for j == runs.size()).
std::string_view unshared_input(std::string_view input, const std::vector<SharedRun>& runs, size_t j) {
  const size_t begin = j == 0 ? 0 : runs[j - 1].begin + runs[j - 1].length;
  return input.substr(begin, (j == runs.size() ? input.size() : runs[j].begin) - begin);
}

uint64_t shared_bytes(const std::vector<SharedRun>& runs) {
  uint64_t bytes = 0;
  for (const SharedRun& run : runs) bytes += run.length;
  return bytes;
}

// Counts what a document reads outside `runs` on the pool (its tokens' text `token_bytes` bytes), its
// tokens' rest and then its entries, into `value`: each range adds weigh(bytes, reads) of what it counted
// to it once some 64 KiB of text are counted, and at its end; once done(value) holds, no further text is
// begun. A tally of its own per range: every worker writing the one value for each token kept its cache
// line moving between the cores for most of the count.
//
// `input_parts`, the input's parts counted beside, when given: a long token that passes a stretch of the
// input through where it lies takes the counts of the parts inside it rather than reading them again.
template <typename Weigh, typename Done>
void count_rest(const output::CompressionOutput& out, uint64_t token_bytes, const std::vector<SharedRun>& runs,
                std::atomic<uint64_t>& value, Weigh weigh, Done done, const utils::PartCounts* input_parts = nullptr) {
  const auto finished = [&] { return done(value.load(std::memory_order_relaxed)); };
  if (finished()) return;
  constexpr uint64_t kSettleBytes = uint64_t{64} << 10;
  // The guards that kept a rewrite carried its count here: a token that is such a rewrite is not read again.
  const utils::CallMemo* memo = utils::active_call_memo();
  struct Tally {
    std::atomic<uint64_t>& value;
    const Weigh& weigh;
    uint64_t bytes = 0;
    uint64_t reads = 0;
    void add(uint64_t more_bytes, uint64_t more_reads) {
      bytes += more_bytes;
      reads += more_reads;
    }
    // True once the shared value took this tally's count.
    bool settle_if_full(uint64_t at_least) {
      if (bytes < at_least) return false;
      value.fetch_add(weigh(bytes, reads), std::memory_order_relaxed);
      bytes = reads = 0;
      return true;
    }
  };
  utils::pool_for(0, out.tokens.size(), tokens_per_range(out.tokens.size(), token_bytes, 1024),
                  [&](const tbb::blocked_range<size_t>& range) {
                      // A range begun once the count is done would read its text for nothing: most ranges
                      // hold less than a tally settles, and were read whole after the count was done.
                      if (finished()) return;
                      Tally tally{value, weigh};
                      for (size_t i = range.begin(); i != range.end(); ++i) {
                        for_each_unshared(out.tokens, runs, i, [&](std::string_view part) {
                          const auto known = input_parts != nullptr ? input_parts->count_within(part, memo) : std::nullopt;
                          tally.add(part.size(), known ? *known : utils::estimate_tokens_in_parts(part, memo));
                        });
                        if (tally.settle_if_full(kSettleBytes) && finished()) return;
                      }
                      tally.settle_if_full(0);
                    });
  if (finished()) return;
  const auto entries = entry_pointers(out.dictionary);
  utils::pool_for(0, entries.size(), 512, [&](const tbb::blocked_range<size_t>& range) {
    if (finished()) return;
    Tally tally{value, weigh};
    for (size_t i = range.begin(); i != range.end(); ++i) {
      const std::string& key = *entries[i].first;
      const std::string& value = *entries[i].second;
      tally.add(key.size() + value.size() + 2, utils::estimate_entry_tokens(key, value));
      if (tally.settle_if_full(kSettleBytes) && finished()) return;
    }
    tally.settle_if_full(0);
  });
}

// What a document reads outside `runs` (`rest_bytes` bytes), counted only until the count so far plus the
// bytes left to count (never below the whole count, and only falling) comes under least(), a number that
// only grows: then it is that sum, under least() once done; otherwise the whole count. A count above its
// bytes wraps the bound round: adding the difference then takes away what the count is over.
template <typename Least>
uint64_t rest_reads_under(const output::CompressionOutput& out, uint64_t token_bytes, const std::vector<SharedRun>& runs,
                          uint64_t rest_bytes, Least least, const utils::PartCounts* input_parts = nullptr) {
  std::atomic<uint64_t> bound{rest_bytes};
  count_rest(
      out, token_bytes, runs, bound, [](uint64_t bytes, uint64_t reads) { return reads - bytes; },
      [&least](uint64_t so_far) { return so_far < least(); }, input_parts);
  return bound.load();
}

// Whether a document reads fewer than `limit` outside `runs` (`rest_bytes` bytes), counted only as far as
// it takes.
bool rest_reads_fewer_than(const output::CompressionOutput& out, uint64_t token_bytes, const std::vector<SharedRun>& runs,
                           uint64_t rest_bytes, uint64_t limit) {
  return rest_reads_under(out, token_bytes, runs, rest_bytes, [limit] { return limit; }) < limit;
}

// What a document reads outside `runs` when that is at most `limit`; otherwise some number above `limit`,
// no more than it reads: the counts so far never exceed the whole, so once they pass `limit` no further
// text is begun.
uint64_t rest_reads_up_to(const output::CompressionOutput& out, uint64_t token_bytes, const std::vector<SharedRun>& runs,
                          uint64_t limit) {
  std::atomic<uint64_t> counted{0};
  count_rest(
      out, token_bytes, runs, counted, [](uint64_t, uint64_t reads) { return reads; },
      [limit](uint64_t so_far) { return so_far > limit; });
  return counted.load();
}

// What the input reads outside `runs` when that is at most `limit`; otherwise some number above `limit`,
// no more than it reads, found without reading it all: the counts so far never exceed the whole, so once
// they pass `limit` no further text is begun.
uint64_t input_rest_reads_up_to(std::string_view input, const std::vector<SharedRun>& runs, uint64_t limit) {
  // Ranges of about 256 KiB of the input's rest.
  constexpr uint64_t kBytesPerRange = uint64_t{256} << 10;
  const size_t gaps = runs.size() + 1;
  const uint64_t bytes = std::max<uint64_t>(input.size() - shared_bytes(runs), 1);
  const size_t grain = static_cast<size_t>(std::clamp<uint64_t>(gaps * kBytesPerRange / bytes, 1, gaps));
  std::atomic<uint64_t> counted{0};
  utils::pool_for(0, gaps, grain, [&](const tbb::blocked_range<size_t>& range) {
    for (size_t j = range.begin(); j != range.end(); ++j) {
      const uint64_t so_far = counted.load(std::memory_order_relaxed);
      if (so_far > limit) return;
      counted.fetch_add(utils::estimate_tokens_up_to_in_parts(unshared_input(input, runs, j), limit - so_far),
                        std::memory_order_relaxed);
    }
  });
  return counted.load();
}

}  // namespace

bool document_reads_fewer_than(const output::CompressionOutput& out, uint64_t limit) {
  const uint64_t token_bytes = token_text_bytes(out.tokens);
  return rest_reads_fewer_than(out, token_bytes, {}, token_bytes + dictionary_reading_bytes(out.dictionary), limit);
}

bool counted_whole(uint64_t document_bytes, uint64_t input_bytes) { return document_bytes <= input_bytes / 4 * 3; }

InputReadsBeside::InputReadsBeside(std::string_view input, tbb::task_arena* arena) : parts_(input), arena_(arena) {}

InputReadsBeside::~InputReadsBeside() {
  try {
    call_off();
  } catch (...) {
  }
}

void InputReadsBeside::start(uint64_t enough) {
  if (started_) return;
  started_ = true;
  run_on_arena(arena_, [this, enough] { group_.run([this, enough] { parts_.count_ahead(stop_, enough); }); });
}

uint64_t InputReadsBeside::reads_up_to(uint64_t limit) {
  call_off();
  return parts_.up_to(limit);
}

void InputReadsBeside::call_off() {
  if (!started_ || ended_) return;
  ended_ = true;
  stop_.store(true, std::memory_order_relaxed);
  run_on_arena(arena_, [this] { group_.wait(); });
}

bool document_reads_less_than(const output::CompressionOutput& out, std::string_view input, InputReadsBeside* beside) {
  // A short document is counted whole, with no runs looked for (its count is soon passed by the input's):
  // the runs are cut where the counts of both texts add up and read alike in either, so leaving them out
  // of both changes no answer. So is any document whose input was counted beside the road: the input's
  // count is then at hand, and the document's, on the pool, costs less than looking for the runs.
  // The tokens' bytes are summed once: they size the ranges of the count as well.
  const uint64_t token_bytes = token_text_bytes(out.tokens);
  const uint64_t reading_bytes = token_bytes + dictionary_reading_bytes(out.dictionary);
  const bool whole = counted_whole(reading_bytes, input.size()) || (beside != nullptr && beside->started());
  if (!whole && beside != nullptr) beside->call_off();
  const std::vector<SharedRun> runs = whole ? std::vector<SharedRun>{} : shared_runs(out.tokens, input);
  // The document's rest is counted first, and only until it reads as many tokens as the input's rest
  // holds bytes (a text never reads more tokens than it holds bytes): the input then cannot read more.
  // The input's rest, most often the longer text, is then counted only until it reads more than the
  // document's: a document that reads half as much leaves half the input uncounted.
  const uint64_t input_bytes = input.size() - shared_bytes(runs);
  if (whole && beside != nullptr) {
    // The input's parts are counted beside: the document is counted only until what it may still read
    // (its count so far and the bytes left) comes under what the parts counted so far read. Else it is
    // counted whole, and weighed as below.
    const auto least = [beside] { return beside->reads_at_least(); };
    const uint64_t document_reads = rest_reads_under(out, token_bytes, runs, reading_bytes, least, &beside->parts());
    if (document_reads < least() || document_reads >= input_bytes) {
      beside->call_off();
      return document_reads < input_bytes;
    }
    return beside->reads_up_to(document_reads) > document_reads;
  }
  const uint64_t document_reads = rest_reads_up_to(out, token_bytes, runs, input_bytes);
  if (document_reads >= input_bytes) {
    if (beside != nullptr) beside->call_off();
    return false;
  }
  return input_rest_reads_up_to(input, runs, document_reads) > document_reads;
}

void fill_document_sizes(output::CompressionOutput& out, uint64_t input_size) {
  auto& m = out.metadata;
  std::array<uint64_t, 2> entries{};
  const auto add_entries = [&] {
    for_each_entry(out.dictionary, [&](const std::string& key, const std::string& value) {
      const uint64_t bytes = key.size() + 1 + value.size();
      entries[0] += bytes;
      entries[1] += bytes / 4;
    });
  };
  const auto measure = [](const Token& t) { return std::array<uint64_t, 2>{t.stored_size(), t.estimated_tokens()}; };
  std::array<uint64_t, 2> tokens{};
  // A large dictionary's entries are added up on the pool while the tokens are: the maps' nodes lie all
  // over the heap, and the thread that walks them waits on each. A small one costs less than the task.
  constexpr size_t kEntriesBeside = 2048;
  if (entry_count(out.dictionary) >= kEntriesBeside) {
    tbb::task_group adding;
    const GroupCallOff call_off(adding);
    adding.run(add_entries);
    tokens = sum_over_tokens(out.tokens, measure);
    adding.wait();
  } else {
    tokens = sum_over_tokens(out.tokens, measure);
    add_entries();
  }
  m.compressed_size = tokens[0] + entries[0];
  m.compressed_tokens = tokens[1] + entries[1];
  m.original_size = input_size;
  m.original_tokens = input_size / 4;
  m.token_savings = m.original_tokens > m.compressed_tokens ? m.original_tokens - m.compressed_tokens : 0;
  m.compression_ratio =
      m.original_size == 0 ? 1.0f : static_cast<float>(m.compressed_size) / static_cast<float>(m.original_size);
  m.token_ratio =
      m.original_tokens == 0 ? 1.0f : static_cast<float>(m.compressed_tokens) / static_cast<float>(m.original_tokens);
}

}  // namespace ql::core::compression_pipeline
