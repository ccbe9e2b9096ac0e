// The one guard every rewrite passes: what a model reads must not grow.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory_resource>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/plugin_dispatcher/types.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/token_estimate.hpp"

namespace ql::core::plugin_dispatcher {

namespace {

using dictionary_manager::KeyKind;

// The kind of a whole key as the manager issues it ("$P3", "$PK12", "$M7", "$C2"), or nothing.
std::optional<KeyKind> key_kind(std::string_view token) {
  std::string_view digits;
  KeyKind kind;
  if (token.starts_with("$PK")) {
    kind = KeyKind::Package, digits = token.substr(3);
  } else if (token.size() > 2 && (token[1] == 'P' || token[1] == 'M' || token[1] == 'C')) {
    kind = token[1] == 'P' ? KeyKind::Path : token[1] == 'M' ? KeyKind::Macro : KeyKind::CompileCommand;
    digits = token.substr(2);
  } else {
    return std::nullopt;
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return kind;
}

// The text of a result that is one text token.
std::optional<std::string_view> sole_text(const CompressResult& result) {
  if (result.tokens.size() != 1 || !result.tokens.front().is_text()) return std::nullopt;
  return result.tokens.front().value();
}

bool is_unchanged(std::string_view slice, const CompressResult& result) { return sole_text(result) == slice; }

// How many line feeds are tried, from either end of a text, for a cut it shares with the slice.
constexpr int kCutTries = 8;

// The first and last places inside `text`, which the slice holds as it is from `at` on, where the counts
// of both add up, the slice's last part having begun at `from`; {0, 0} when there are no two such places
// apart.
std::pair<size_t, size_t> shared_cuts(std::string_view text, std::string_view slice, size_t at, size_t from) {
  auto both = [&](size_t cut) {
    return cut >= 2 && (cut == text.size() || utils::counts_add_up_at(text, cut)) &&
           utils::bounds_counted_part(slice, at + cut, from);
  };
  size_t first = 0;
  for (size_t cut = utils::next_count_cut(text, 1), tries = 0; cut != std::string_view::npos && tries < kCutTries;
       cut = utils::next_count_cut(text, cut + 1), ++tries) {
    if (both(cut)) {
      first = cut;
      break;
    }
  }
  if (first == 0) return {0, 0};
  size_t end = text.size();
  for (int tries = 0; tries < kCutTries && end > first + 2; ++tries) {
    if (text[end - 1] == '\n' && both(end)) return {first, end};
    const void* lf = memrchr(text.data(), '\n', end - 1);
    if (lf == nullptr) break;
    end = static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1;
  }
  return {0, 0};
}

}  // namespace

bool reads_no_more(std::string_view slice, const CompressResult& result, const dictionary_engine::DictionaryEngine& dict,
                   KeyLedger& ledger) {
  if (is_unchanged(slice, result)) return true;
  // A result of one text is weighed against the slice only where the two differ: the lines they share
  // count the same in both.
  std::optional<utils::DifferingSpans> differing;
  if (const auto sole = sole_text(result)) differing.emplace(slice, *sole);
  const auto* manager = dict.manager().get();
  uint64_t reads = 0;
  // The keys and parts below are few for nearly every slice: they live on the stack, and a slice pays no
  // allocation for them (past the buffer they take memory from the heap as usual).
  alignas(std::max_align_t) std::array<std::byte, 1024> scratch_bytes;
  std::pmr::monotonic_buffer_resource scratch(scratch_bytes.data(), scratch_bytes.size());
  // The keys this result pays for.
  std::pmr::unordered_set<std::string_view, utils::TextHash, std::equal_to<>> added(&scratch);
  // The keys met last, by a few bits of their size, second and last bytes.
  std::array<std::string_view, 16> met_keys{};
  // A result of several tokens is weighed the same way where its texts stand in the slice as they are (the
  // first at its start, each next one after the value of the key before it): what lies between the first
  // and last cut of such a text that are cuts of the slice too counts the same in both, and is left out
  // of either count. `place` is where the next token stands in the slice, while it is known.
  std::pmr::vector<std::string_view> slice_parts(&scratch);
  size_t place = 0, part_from = 0;
  for (const Token& token : result.tokens) {
    const std::string_view text = token.value();
    if (differing) {
      reads += differing->candidate_tokens();
    } else if (token.is_text() && place <= slice.size() && slice.size() - place >= text.size() &&
               slice.compare(place, text.size(), text) == 0) {
      const auto [first, last] = shared_cuts(text, slice, place, part_from);
      if (last > first) {
        reads += utils::estimate_tokens(text.substr(0, first)) + utils::estimate_tokens(text.substr(last));
        slice_parts.push_back(slice.substr(part_from, place + first - part_from));
        part_from = place + last;
      } else {
        reads += utils::estimate_tokens(text);
      }
      place += text.size();
    } else {
      reads += utils::estimate_tokens(text);
      const std::string* value = nullptr;
      if (token.is_dict_ref() && manager != nullptr) {
        if (const auto kind = key_kind(text)) value = manager->stored_value(*kind, text);
      }
      place = value != nullptr && place != std::string_view::npos ? place + value->size() : std::string_view::npos;
    }
    if (manager == nullptr) continue;
    utils::for_each_dollar_word(text, [&](size_t begin, size_t end) {
      const std::string_view key = text.substr(begin, end - begin);
      // A key met before in this result was settled then (paid already, added, or no key of the
      // manager's), and stays so while the result is weighed: a line naming the same few keys again and
      // again looks each up once.
      std::string_view& met = met_keys[(key.size() * 7 + static_cast<unsigned char>(key.back()) +
                                        static_cast<unsigned char>(key.size() > 1 ? key[1] : 0) * 3) %
                                       met_keys.size()];
      if (met == key) return;
      met = key;
      const auto kind = key_kind(key);
      if (!kind || ledger.paid.contains(key)) return;
      if (added.contains(key)) return;
      const std::string* value = manager->stored_value(*kind, key);
      if (value == nullptr) return;  // the input's own look-alike, or a key the text defines itself
      added.insert(key);
      reads += utils::estimate_entry_tokens(key, *value);
    });
  }
  if (differing) {
    if (reads > differing->input_tokens_up_to(reads)) return false;
  } else {
    slice_parts.push_back(slice.substr(part_from));
    uint64_t slice_reads = 0;
    for (std::string_view part : slice_parts) {
      if (slice_reads > reads) break;
      slice_reads += utils::estimate_tokens_up_to(part, reads - slice_reads);
    }
    if (reads > slice_reads) return false;
  }
  for (std::string_view key : added) ledger.paid.emplace(key);
  return true;
}

}  // namespace ql::core::plugin_dispatcher
