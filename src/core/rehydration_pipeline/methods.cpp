#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "core/plugin_dispatcher/shared_list.hpp"
#include "core/rehydration_pipeline/types.hpp"
#include "core/timestamp_converter/types.hpp"
#include "core/utils/expansion_budget.hpp"
#include "core/utils/pipeline_marker.hpp"
#include "core/utils/short_bytes.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::rehydration_pipeline {

namespace {

constexpr std::string_view kFuzzyTag = "// [FUZZY_DUP]";
constexpr size_t kUnparsableIndex = 9999;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

std::string budget_detail(const utils::ExpansionBudget& budget) {
  return "restoring the document would exceed its budget of " + std::to_string(budget.limit());
}

// The maps that token resolution consults.
std::array<const dictionary_engine::StringMap*, 5> resolvable_maps(const dictionary_engine::Dictionary& d) {
  return {&d.paths, &d.packages, &d.macros, &d.directories, &d.flags};
}

std::vector<std::string_view> split_all(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  parts.push_back(text.substr(start));
  return parts;
}

// One line of a text: its content and the line end that followed it ("\n", "\r\n" or nothing).
struct Line {
  std::string_view content;
  std::string_view ending;
};

// Cut after every "\n"; a "\r" right before the "\n" belongs to the line end. No empty line after a
// final "\n"; an empty text has no lines.
std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(start), {}});
      break;
    }
    size_t end = nl > start && text[nl - 1] == '\r' ? nl - 1 : nl;
    lines.push_back({text.substr(start, end - start), text.substr(end, nl + 1 - end)});
    start = nl + 1;
  }
  return lines;
}

// Decimal digits with an optional leading '+'; anything else, or a value past 64 bits, is 9999.
size_t parse_patch_index(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kUnparsableIndex;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kUnparsableIndex;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return kUnparsableIndex;
    value = value * 10 + digit;
  }
  return value > std::numeric_limits<size_t>::max() ? kUnparsableIndex : static_cast<size_t>(value);
}

// The base with the patch's word changes applied. A word is a run of non-white-space characters and
// keeps the white space in front of it; the white space after the last word is the tail.
std::string apply_word_patch(std::string_view base, std::string_view patch) {
  struct Word {
    std::string_view space;
    std::string_view text;
  };
  std::vector<Word> words;
  size_t pos = 0, space_start = 0;
  while (pos < base.size()) {
    size_t next = pos;
    if (utils::is_white_space(utils::decode_utf8(base, next))) {
      pos = next;
      continue;
    }
    size_t word_start = pos;
    while (pos < base.size()) {
      next = pos;
      if (utils::is_white_space(utils::decode_utf8(base, next))) break;
      pos = next;
    }
    words.push_back({base.substr(space_start, word_start - space_start), base.substr(word_start, pos - word_start)});
    space_start = pos;
  }
  std::string_view tail = base.substr(space_start);

  std::map<size_t, std::string_view> replacements;
  for (std::string_view item : split_all(patch, ",")) {
    std::vector<std::string_view> index_and_change = split_all(item, ":");
    if (index_and_change.size() != 2) continue;
    size_t index = parse_patch_index(index_and_change[0]);
    std::vector<std::string_view> old_and_new = split_all(index_and_change[1], "->");
    if (old_and_new.size() != 2) continue;
    if (index < words.size()) replacements[index] = old_and_new[1];
  }

  std::string out;
  out.reserve(base.size());
  for (size_t i = 0; i < words.size(); ++i) {
    out.append(words[i].space);
    auto it = replacements.find(i);
    out.append(it == replacements.end() ? words[i].text : it->second);
  }
  out.append(tail);
  return out;
}

bool keeps_itself_in_ai_mode(std::string_view line, std::string_view lower) {
  for (std::string_view prefix : {"==========", "[Directories]", "[Semantic Logs]", "Note: [T+"}) {
    if (line.substr(0, prefix.size()) == prefix) return true;
  }
  if (contains(line, "[Quenchlet AI Mode:")) return true;
  if (line.substr(0, 2) == "$D" && contains(line, ": ")) return true;
  return contains_any(lower, {"branch", "commit", "exit code", "return code", "duration", "elapsed", "cost time",
                              "耗时"});
}

// A short key's hash, from its EndWords and length, spread over every bit (the low ones, which pick a slot,
// included).
uint64_t short_key_hash(const utils::EndWords& words, size_t size) {
  uint64_t h = (words.head ^ (size * 0x9e3779b97f4a7c15ULL)) * 0xbf58476d1ce4e5b9ULL;
  h ^= (words.tail + size) * 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

// The distinct keys of a document's DictRef tokens, each given the index of its first mention: an open
// table of those indices, searched by a hash of the key (the tokens' keys are short and repeat often). A
// short key is hashed and compared from its EndWords, a longer one through TextHash and its bytes.
class DistinctKeys {
 public:
  static constexpr uint32_t kFresh = UINT32_MAX;
  // The index of `key` among `keys`, or kFresh after adding it there as the next one.
  uint32_t find_or_add(std::string_view key, std::vector<std::string_view>& keys) {
    if ((keys.size() + 1) * 2 > slots_.size()) grow();
    const bool is_short = key.size() <= utils::EndWords::kMaxBytes;
    const utils::EndWords words = is_short ? utils::EndWords(key) : utils::EndWords();
    const uint64_t h = is_short ? short_key_hash(words, key.size()) : utils::TextHash{}(key);
    for (size_t at = h & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      Slot& slot = slots_[at];
      if (slot.id == kEmpty) {
        slot = {h, static_cast<uint32_t>(keys.size())};
        keys.push_back(key);
        return kFresh;
      }
      if (slot.hash != h) continue;
      const std::string_view seen = keys[slot.id];
      if (seen.size() != key.size()) continue;
      if (is_short) {
        if (utils::EndWords(seen) == words) return slot.id;
      } else if (seen == key) {
        return slot.id;
      }
    }
  }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint64_t hash = 0;
    uint32_t id = kEmpty;
  };
  // Twice the room (at least 64 slots), every index placed again: the table stays at most half full.
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
    for (const Slot& s : old) {
      if (s.id == kEmpty) continue;
      size_t at = s.hash & (slots_.size() - 1);
      while (slots_[at].id != kEmpty) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = s;
    }
  }
  std::vector<Slot> slots_;
};

}  // namespace

std::string RehydrationError::to_string() const {
  switch (kind) {
    case Kind::UnknownToken:
      return "E_REHYDRATION_UNKNOWN_TOKEN:" + utils::excerpt(token);
    case Kind::DictResolutionFailed:
      return "E_REHYDRATION_DICT_RESOLUTION_FAILED:" + utils::excerpt(token);
  }
  return {};
}

RehydrationPipeline::RehydrationPipeline(dictionary_engine::Dictionary dictionary, PluginList plugins,
                                         bool allow_unresolved)
    : dictionary_(std::move(dictionary)), layout_(layout_of(plugins)), allow_unresolved_(allow_unresolved) {
  plugins_.reserve(plugins.size());
  for (size_t i : layout_->order) plugins_.push_back(std::move(plugins[i]));
}

std::shared_ptr<const RehydrationPipeline::Layout> RehydrationPipeline::layout_of(const PluginList& plugins) {
  // A shared list finds its set's layout at once; any other list is compared with the last one built.
  static plugin_dispatcher::SharedListCache<Layout> by_list;
  return by_list.get_or(plugins, [&] { return layout_by_traits(plugins); });
}

std::shared_ptr<const RehydrationPipeline::Layout> RehydrationPipeline::layout_by_traits(const PluginList& plugins) {
  // What the layout is made of: each plugin's priority, reach and tags.
  struct Traits {
    uint8_t priority;
    plugin_dispatcher::DecoderReach reach;
    std::vector<std::string_view> tags;
  };
  std::vector<Traits> traits;
  traits.reserve(plugins.size());
  size_t tag_bytes = 0;
  for (const auto& plugin : plugins) {
    traits.push_back({plugin->priority(), plugin->decoder_reach(), plugin->record_tags()});
    for (std::string_view tag : traits.back().tags) tag_bytes += tag.size();
  }

  // The last layout built and what it was built from: a layout views its own copy of the tags, as the
  // plugins that named them may be gone.
  struct Built {
    std::vector<Traits> traits;  // the tags viewing layout->tag_bytes
    std::shared_ptr<const Layout> layout;
  };
  static std::mutex mutex;
  static std::shared_ptr<const Built> last;
  std::shared_ptr<const Built> seen;
  {
    std::lock_guard lock(mutex);
    seen = last;
  }
  if (seen != nullptr && seen->traits.size() == traits.size() &&
      std::equal(traits.begin(), traits.end(), seen->traits.begin(), [](const Traits& a, const Traits& b) {
        return a.priority == b.priority && a.reach == b.reach && a.tags == b.tags;
      })) {
    return seen->layout;
  }

  auto layout = std::make_shared<Layout>();
  layout->tag_bytes.reserve(tag_bytes);  // never grows past this: the tables view it
  layout->order.resize(plugins.size());
  for (size_t i = 0; i < plugins.size(); ++i) layout->order[i] = i;
  std::stable_sort(layout->order.begin(), layout->order.end(),
                   [&](size_t a, size_t b) { return traits[a].priority < traits[b].priority; });
  std::vector<std::string_view> all_tags;
  std::vector<std::string_view> line_tags;
  layout->decoders.reserve(plugins.size());
  for (size_t i : layout->order) {
    Traits& t = traits[i];
    Decoder decoder{t.reach, {}};
    for (std::string_view& plugin_tag : t.tags) {
      const size_t at_byte = layout->tag_bytes.size();
      layout->tag_bytes.append(plugin_tag);
      const std::string_view tag = std::string_view(layout->tag_bytes).substr(at_byte);
      plugin_tag = tag;  // the copy kept with the layout views the layout's own bytes
      all_tags.push_back(tag);
      if (decoder.reach != plugin_dispatcher::DecoderReach::TaggedLines) continue;
      auto at = std::find(line_tags.begin(), line_tags.end(), tag);
      decoder.tags.push_back(static_cast<size_t>(at - line_tags.begin()));
      if (at == line_tags.end()) {
        line_tags.push_back(tag);
        layout->tag_last_decoder.push_back(0);
      }
      layout->tag_last_decoder[decoder.tags.back()] = layout->decoders.size();
    }
    layout->decoders.push_back(std::move(decoder));
  }
  layout->line_tags = utils::LineStartTags(std::move(line_tags));
  layout->record_tags = utils::RecordTags(std::move(all_tags));
  const auto& tags = layout->record_tags.tags();
  layout->restores_runner_stamps = std::ranges::find(tags, timestamp_converter::kRunnerBaseTag) != tags.end() &&
                                   std::ranges::find(tags, timestamp_converter::kRunnerOffsetTag) != tags.end();
  auto built = std::make_shared<Built>(Built{std::move(traits), std::move(layout)});
  std::lock_guard lock(mutex);
  last = built;
  return built->layout;
}

RehydrateResult RehydrationPipeline::rehydrate(const output::CompressionOutput& output) const {
  return rehydrate_with(output, false);
}

RehydrateResult RehydrationPipeline::rehydrate(output::CompressionOutput&& output, std::string* backing) const {
  return restore_within_budget(output, false, {&output.tokens, backing});
}

// Resolves a text within the installed budget; a failure names the DictRef key when there is one.
utils::Expected<std::string, RehydrationError> RehydrationPipeline::resolve_text(std::string_view text, bool ai_mode,
                                                                                 std::string_view key) const {
  auto resolved = resolve_text_if_changed(text, ai_mode, key);
  if (!resolved) return utils::unexpected(std::move(resolved).error());
  return *resolved ? std::move(**resolved) : std::string(text);
}

utils::Expected<std::optional<std::string>, RehydrationError> RehydrationPipeline::resolve_text_if_changed(
    std::string_view text, bool ai_mode, std::string_view key) const {
  if (text.find('$') == std::string_view::npos) return std::optional<std::string>();
  const auto max_bytes = static_cast<size_t>(utils::expansion_room(kMaxResolveBudgetBytes));
  utils::Expected<std::optional<std::string>, std::string> resolved = std::optional<std::string>();
  try {
    if (ai_mode) {
      auto for_ai = dictionary_.resolve_for_ai_bounded(text, max_bytes);
      if (for_ai) {
        resolved = std::optional<std::string>(std::move(for_ai).value());
      } else {
        resolved = utils::unexpected(std::move(for_ai).error());
      }
    } else {
      resolved = dictionary_.resolve_recursive_bounded_if_changed(text, max_bytes);
    }
  } catch (const utils::ExpansionRefused&) {
    // The budget stays spent; the refusal names what was being resolved.
    if (key.empty()) throw;
    return utils::unexpected(RehydrationError::dict_resolution_failed(std::string(key)));
  }
  if (!resolved) {
    return utils::unexpected(
        RehydrationError::dict_resolution_failed(key.empty() ? resolved.error() : std::string(key)));
  }
  return std::move(resolved).value();
}

// Plugins resolve tokens on their own through the dictionary; a dictionary whose values refer to each
// other so that they expand past the budget (a few entries nested ten deep reach gigabytes) is refused
// before any plugin sees it. What each key resolves to is kept, so that a reference to it costs its
// resolution once.
std::optional<RehydrationError> RehydrationPipeline::check_dictionary_expansion(Resolved& resolved) const {
  for (const auto* map : resolvable_maps(dictionary_)) {
    for (const auto& [key, value] : *map) {
      if (value.find('$') == std::string::npos) continue;
      auto expanded = resolve_text(key, false, key);
      if (!expanded) return expanded.error();
      resolved.emplace(std::string_view(key), std::move(expanded).value());
    }
  }
  return std::nullopt;
}

uint64_t RehydrationPipeline::resolve_budget(const std::vector<output::Token>& tokens, uint64_t& joined_size,
                                             References& refs) const {
  // Everything here is measured on the bytes the document holds; what it says about itself (its
  // original size) is never trusted. Sums saturate.
  auto add = [](uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
  auto times = [](uint64_t a, uint64_t k) { return a > UINT64_MAX / k ? UINT64_MAX : a * k; };
  uint64_t document_bytes = 0;
  for (const auto* map : resolvable_maps(dictionary_)) {
    for (const auto& [key, value] : *map) document_bytes = add(document_bytes, key.size() + value.size());
  }
  // Deduplication writes a repeated text as a DictRef token, one key per copy: those tokens earn the room
  // of their value once each. References standing inside text (where a decoder or a crafted document may
  // repeat them cheaply) and nesting earn nothing.
  // The same sizes, with the text tokens, are what joining the tokens writes when no value nests further.
  uint64_t repeated = 0;
  joined_size = 0;
  refs.keys.clear();
  // Sized once: a list grown by doubling leaves the pages of its smaller copies behind.
  refs.ids.clear();
  refs.ids.reserve(static_cast<size_t>(
      std::count_if(tokens.begin(), tokens.end(), [](const output::Token& t) { return t.is_dict_ref(); })));
  // A key named again is sized from what its first mention found. Under an enclosing budget every
  // mention is looked up, as each one is charged there.
  const bool charged = utils::active_expansion_budget() != nullptr;
  DistinctKeys index;
  std::vector<std::optional<size_t>> sizes;  // for each distinct key, what its first mention found
  for (const auto& token : tokens) {
    document_bytes = add(document_bytes, token.stored_size());
    if (!token.is_dict_ref()) {
      joined_size = add(joined_size, token.value().size());
      continue;
    }
    uint32_t id = index.find_or_add(token.value(), refs.keys);
    if (id == DistinctKeys::kFresh) {
      id = static_cast<uint32_t>(refs.keys.size() - 1);
      sizes.push_back(charged ? std::nullopt : dictionary_.one_level_value_size(token.value()));
    }
    refs.ids.push_back(id);
    const std::optional<size_t> size = charged ? dictionary_.one_level_value_size(token.value()) : sizes[id];
    repeated = add(repeated, size ? *size : token.value().size());
  }
  joined_size = add(joined_size, repeated);
  if (max_output_bytes_) return *max_output_bytes_;
  const uint64_t scaled = add(times(document_bytes, kBudgetPerDocumentByte), kBudgetConstant);
  return std::min(kMaxResolveBudgetBytes,
                  std::max(scaled, std::min(kMaxRepetitionBudgetBytes, times(repeated, kBudgetPerRepeatedByte))));
}

RehydrateResult RehydrationPipeline::rehydrate_tokens_with(const std::vector<output::Token>& tokens,
                                                           bool ai_mode) const {
  uint64_t joined_size = 0;
  References refs;
  utils::ExpansionBudget budget(resolve_budget(tokens, joined_size, refs));
  utils::ExpansionScope scope(budget);
  Resolved resolved;
  try {
    return join_tokens(tokens, ai_mode, resolved, std::min(joined_size, budget.limit()), refs);
  } catch (const utils::ExpansionRefused&) {
    return utils::unexpected(RehydrationError::dict_resolution_failed(budget_detail(budget)));
  }
}

utils::Expected<const std::string*, RehydrationError> RehydrationPipeline::reference_value(
    std::string_view key, uint32_t id, std::vector<const std::string*>& values, Resolved& resolved,
    std::deque<std::string>* held_keys) const {
  const std::string* value = values[id];
  if (value == nullptr) {
    auto known = resolved.find(key);
    if (known == resolved.end()) {
      auto fresh = resolve_text(key, false, key);
      if (!fresh) return utils::unexpected(std::move(fresh).error());
      if (held_keys != nullptr) key = held_keys->emplace_back(key);
      known = resolved.emplace(key, std::move(fresh).value()).first;
    }
    value = values[id] = &known->second;
  }
  if (!allow_unresolved_) {
    if (auto hit = find_unresolved_dict_token(*value, false)) {
      return utils::unexpected(RehydrationError::dict_resolution_failed(std::move(*hit)));
    }
  }
  utils::charge_expansion(value->size());
  return value;
}

RehydrateResult RehydrationPipeline::join_tokens(const std::vector<output::Token>& tokens, bool ai_mode,
                                                 Resolved& resolved, uint64_t size_hint,
                                                 const References& refs) const {
  std::string text;
  text.reserve(static_cast<size_t>(std::min<uint64_t>(size_hint, text.max_size())));
  // What each distinct key resolved to, once its first mention looked it up.
  std::vector<const std::string*> values(ai_mode ? 0 : refs.keys.size(), nullptr);
  size_t mention = 0;
  for (const auto& token : tokens) {
    if (!token.is_dict_ref()) {
      text.append(token.value());
      continue;
    }
    // The AI reading mode resolves differently; only the plain form is kept.
    if (ai_mode) {
      auto fresh = resolve_text(token.value(), ai_mode, token.value());
      if (!fresh) return fresh;
      utils::charge_expansion(fresh->size());
      text.append(*fresh);
      continue;
    }
    auto value = reference_value(token.value(), refs.ids[mention++], values, resolved, nullptr);
    if (!value) return utils::unexpected(std::move(value).error());
    text.append(**value);
  }
  return text;
}

std::optional<RehydrateResult> RehydrationPipeline::join_in_place(const std::vector<output::Token>& tokens,
                                                                  std::string& backing, bool ai_mode,
                                                                  Resolved& resolved, uint64_t size_hint,
                                                                  const References& refs) const {
  const auto from = reinterpret_cast<uintptr_t>(backing.data());
  const size_t size = backing.size();
  // Where a token's bytes start in `backing` as it was read; nothing for an empty token or one that owns
  // its bytes.
  auto place = [&](const output::Token& token) -> std::optional<size_t> {
    const std::string_view v = token.value();
    if (v.empty() || !token.cow().is_borrowed()) return std::nullopt;
    return static_cast<size_t>(reinterpret_cast<uintptr_t>(v.data()) - from);
  };
  size_t read = 0;  // where the bytes of the tokens checked so far end
  for (const auto& token : tokens) {
    if (ai_mode && token.is_dict_ref()) return std::nullopt;
    const std::string_view v = token.value();
    if (v.empty() || !token.cow().is_borrowed()) continue;
    const auto at = reinterpret_cast<uintptr_t>(v.data());
    if (at < from + read || at - from > size || v.size() > size - (at - from)) return std::nullopt;
    read = static_cast<size_t>(at - from) + v.size();
  }
  // A text expected to come out longer than the document is given the difference before its tokens: they
  // move up by it at once.
  const size_t shift = size_hint > size ? static_cast<size_t>(std::min<uint64_t>(size_hint - size, backing.max_size() - size)) : 0;
  if (shift != 0) {
    backing.resize(size + shift);
    std::memmove(backing.data() + shift, backing.data(), size);
  }
  auto bytes_of = [&](const output::Token& token) -> std::string_view {
    const auto at = place(token);
    return at ? std::string_view(backing.data() + shift + *at, token.value().size()) : token.value();
  };
  // Each value is written where the text so far ends as long as it ends before the bytes of the tokens
  // still to be read (a reference's key is read before its value is written over it). A value that would
  // pass them waits in `pending`, and so does all that follows it, until the tokens read since leave room
  // for what waits. The keys named are kept apart: their bytes in `backing` are written over.
  std::deque<std::string> held_keys;
  std::vector<const std::string*> values(refs.keys.size(), nullptr);
  size_t mention = 0;
  std::string pending;
  size_t written = 0;
  size_t next = 0;  // the first token after the current one whose bytes lie in `backing`
  size_t unread = 0;  // where the bytes of token `next` start (the end of the bytes when there is none)
  // A key named again, its value found and nothing to check in it, costs only its charge: made here on the
  // budget installed for the whole join, as reference_value would.
  utils::ExpansionBudget* const budget = utils::active_expansion_budget();
  const bool repeats_cheaply = budget != nullptr && allow_unresolved_;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const output::Token& token = tokens[i];
    std::string_view v = bytes_of(token);
    if (token.is_dict_ref()) {
      const uint32_t id = refs.ids[mention++];
      if (const std::string* known = values[id]; known != nullptr && repeats_cheaply) {
        budget->charge(known->size());
        v = *known;
      } else {
        auto value = reference_value(v, id, values, resolved, &held_keys);
        if (!value) return RehydrateResult(utils::unexpected(std::move(value).error()));
        v = **value;
      }
    }
    if (next <= i) {
      next = i + 1;
      while (next < tokens.size() && !place(tokens[next])) ++next;
      unread = shift + (next < tokens.size() ? *place(tokens[next]) : size);
    }
    if (pending.empty() && written + v.size() <= unread) {
      utils::move_bytes(backing.data() + written, v.data(), v.size());
      written += v.size();
      continue;
    }
    pending.append(v);
    if (written + pending.size() <= unread) {
      std::memcpy(backing.data() + written, pending.data(), pending.size());
      written += pending.size();
      pending.clear();
    }
  }
  backing.resize(written);
  backing.append(pending);
  return RehydrateResult(std::move(backing));
}

std::optional<bool> RehydrationPipeline::run_plugins(std::string& text) const {
  // A decoder is left out when it would hand the text back as it is: a tagged-lines decoder while no line
  // start holds one of its tags (read in one pass, again only after a decoder changed the text), a
  // dictionary-token decoder once another one left this very text unchanged.
  std::vector<uint8_t> found;
  std::vector<uint8_t> wanted;
  bool found_current = false;
  bool tokens_settled = false;
  // Whether the text holds a '$', where every dictionary token starts: a text without one has none for a
  // dictionary-token decoder to change. Looked for once, again only after a decoder changed the text.
  std::optional<bool> dollar;
  auto budget_spent = [] {
    const auto* budget = utils::active_expansion_budget();
    return budget != nullptr && budget->exhausted();
  };
  auto throw_if_spent = [&] {
    if (budget_spent()) throw utils::ExpansionRefused();
  };
  for (size_t i = 0; i < plugins_.size(); ++i) {
    const auto& plugin = plugins_[i];
    const Decoder& decoder = layout_->decoders[i];
    // The clock is read only for an observer to hear of it.
    const bool timed = observer_ && !observer_in_use_;
    const auto start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    bool skip = plugin->decompress_is_identity();
    if (!skip && decoder.reach == plugin_dispatcher::DecoderReach::TaggedLines) {
      if (!found_current) {
        // Only the tags of this decoder and those after it are looked for.
        wanted.resize(layout_->tag_last_decoder.size());
        for (size_t t = 0; t < wanted.size(); ++t) wanted[t] = layout_->tag_last_decoder[t] >= i ? 1 : 0;
        layout_->line_tags.find(text, wanted, found);
        found_current = true;
      }
      skip = std::none_of(decoder.tags.begin(), decoder.tags.end(), [&](size_t t) { return found[t] != 0; });
      // Its call would have handed back a copy where a tag stands anywhere, and a spent budget is
      // reported on any copy. Only a spent budget needs the tags looked for.
      if (skip && budget_spent() && std::any_of(decoder.tags.begin(), decoder.tags.end(), [&](size_t t) {
            return text.find(layout_->line_tags.tags()[t]) != std::string::npos;
          })) {
        throw utils::ExpansionRefused();
      }
    } else if (!skip && decoder.reach == plugin_dispatcher::DecoderReach::DictionaryTokens) {
      if (!dollar) dollar = text.find('$') != std::string::npos;
      skip = tokens_settled || !*dollar;
    }
    if (!skip) {
      if (auto changed = plugin->decompress_if_changed(text, dictionary_)) {
        // A decoder charges what it expands as it writes; what it grew the text by is charged here too, so
        // that one that wrote without charging is still counted. A refusal it caught still holds.
        if (changed->size() > text.size()) utils::charge_expansion(changed->size() - text.size());
        throw_if_spent();
        if (*changed != text) {
          text = std::move(*changed);
          found_current = false;
          tokens_settled = false;
          dollar.reset();
        } else if (decoder.reach == plugin_dispatcher::DecoderReach::DictionaryTokens) {
          tokens_settled = true;
        }
      } else if (decoder.reach == plugin_dispatcher::DecoderReach::DictionaryTokens) {
        tokens_settled = true;
      }
    }
    if (!timed) continue;
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    observer_in_use_ = true;
    struct Release {
      bool& flag;
      ~Release() { flag = false; }
    } release{observer_in_use_};
    observer_(plugin->name(), elapsed.count());
  }
  return dollar;
}

// Each tagged line becomes its base with the patch's word changes; every other byte stays as it was.
RehydrateResult RehydrationPipeline::expand_fuzzy_duplicates(std::string_view text, bool ai_mode) const {
  std::string out;
  out.reserve(text.size());
  for (const Line& line : split_lines(text)) {
    size_t tag = line.content.find(kFuzzyTag);
    if (tag == std::string_view::npos) {
      out.append(line.content);
      out.append(line.ending);
      continue;
    }
    std::optional<std::string_view> base_field, patch;
    for (std::string_view field : split_all(utils::trim(line.content.substr(tag + kFuzzyTag.size())), ", ")) {
      if (field.size() < 5) continue;
      if (field.substr(0, 5) == "base=") {
        base_field = field.substr(5);
      } else if (field.size() >= 6 && field.substr(0, 6) == "patch=") {
        patch = field.substr(6);
      }
    }
    std::string base;
    if (base_field) {
      auto resolved = resolve_text(*base_field, ai_mode, {});
      if (!resolved) return resolved;
      base = std::move(resolved).value();
    }
    if (base.empty()) {
      out.append(line.content);
    } else if (!patch || patch->empty()) {
      out.append(base);
    } else {
      utils::charge_expansion(base.size() + patch->size());
      out.append(apply_word_patch(base, *patch));
    }
    out.append(line.ending);
  }
  return out;
}

RehydrateResult RehydrationPipeline::rehydrate_with(const output::CompressionOutput& output, bool ai_mode) const {
  return restore_within_budget(output, ai_mode, {});
}

RehydrateResult RehydrationPipeline::restore_within_budget(const output::CompressionOutput& output, bool ai_mode,
                                                           Spent spent) const {
  uint64_t joined_size = 0;
  References refs;
  utils::ExpansionBudget budget(resolve_budget(output.tokens, joined_size, refs));
  utils::ExpansionScope scope(budget);
  try {
    return restore(output, ai_mode, std::min(joined_size, budget.limit()), refs, spent);
  } catch (const utils::ExpansionRefused&) {
    return utils::unexpected(RehydrationError::dict_resolution_failed(budget_detail(budget)));
  }
}

RehydrateResult RehydrationPipeline::restore(const output::CompressionOutput& output, bool ai_mode,
                                             uint64_t joined_size, References& refs, Spent spent) const {
  Resolved resolved;
  if (auto refused = check_dictionary_expansion(resolved)) return utils::unexpected(std::move(*refused));

  std::string text;
  std::optional<RehydrateResult> in_place;
  if (spent.tokens == &output.tokens && spent.backing != nullptr) {
    in_place = join_in_place(output.tokens, *spent.backing, ai_mode, resolved, joined_size, refs);
  }
  RehydrateResult joined =
      in_place ? std::move(*in_place) : join_tokens(output.tokens, ai_mode, resolved, joined_size, refs);
  if (!joined) return joined;
  text = std::move(joined).value();
  resolved.clear();
  refs = References();
  if (spent.tokens != nullptr) std::vector<output::Token>().swap(*spent.tokens);
  if (spent.backing != nullptr) std::string().swap(*spent.backing);

  // A text without a '$' holds no dictionary token and no short form of a pipeline marker: resolution
  // and the markers' restore are left out while nothing has changed it.
  const std::optional<bool> dollar = run_plugins(text);
  bool may_hold_dollar = dollar ? *dollar : text.find('$') != std::string::npos;

  if (may_hold_dollar) {
    auto whole = resolve_text_if_changed(text, ai_mode, {});
    if (!whole) return utils::unexpected(std::move(whole).error());
    if (*whole) text = std::move(**whole);
  }

  // After resolution: the escapes are applied to the input text before compression, so dictionary values
  // cut from that text carry it too. The runner stamps' short forms, written after the escape, are read
  // first, while a user's look-alike still has its backslash.
  if (layout_->restores_runner_stamps) {
    if (auto restored = timestamp_converter::restore_runner_stamps(text)) {
      // At most a stamp's 29 bytes for each short form of at least 7: bounded by the bytes present.
      if (restored->size() > text.size()) utils::charge_expansion(restored->size() - text.size());
      text = std::move(*restored);
      may_hold_dollar = true;
    }
  }
  if (auto restored = layout_->record_tags.restore(text)) {
    text = std::move(*restored);
    may_hold_dollar = true;
  }
  if (may_hold_dollar) {
    if (auto restored = utils::restore_pipeline_markers_if_changed(text)) text = std::move(*restored);
  }

  if (expand_fuzzy_duplicates_ && contains(text, kFuzzyTag)) {
    auto expanded = expand_fuzzy_duplicates(text, ai_mode);
    if (!expanded) return expanded;
    text = std::move(expanded).value();
  }

  if (ai_mode) {
    text = filter_for_ai(text);
    if (output.metadata.base_timestamp) {
      text = "Note: [T+Xms] are relative to Base Timestamp " + *output.metadata.base_timestamp + "\n\n" + text;
    }
  }

  if (!allow_unresolved_) {
    if (auto hit = find_unresolved_dict_token(text, ai_mode)) {
      return utils::unexpected(RehydrationError::unknown_token(std::move(*hit)));
    }
  }
  return text;
}

std::string filter_for_ai(std::string_view text) {
  std::vector<Line> lines = split_lines(text);
  std::vector<bool> keep(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string lower = utils::to_lower(lines[i].content);
    if (contains_any(lower, {"error", "warning", "fail", "fatal", "exception"})) {
      if (i > 0) keep[i - 1] = true;
      keep[i] = true;
      if (i + 1 < lines.size()) keep[i + 1] = true;
    } else if (keeps_itself_in_ai_mode(lines[i].content, lower)) {
      keep[i] = true;
    }
  }
  std::string out;
  out.reserve(text.size() / 4);
  size_t skipped = 0;
  auto flush = [&] {
    if (skipped == 0) return;
    out += "... [Quenchlet AI Mode: Skipped " + std::to_string(skipped) + " normal build lines] ...\n";
    skipped = 0;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!keep[i]) {
      ++skipped;
      continue;
    }
    flush();
    out.append(lines[i].content);
    out += '\n';
  }
  flush();
  return out;
}

std::optional<std::string> find_unresolved_dict_token(std::string_view text, bool ai_mode) {
  auto is_run_byte = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto all_digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  size_t i = 0;
  while (i + 1 < text.size()) {
    if (text[i] != '$') {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < text.size() && is_run_byte(text[end])) ++end;
    std::string_view candidate = text.substr(i, end - i);
    std::string_view run = candidate.substr(1);
    i = end;
    if (run.empty()) continue;
    bool counts = false;
    if (run.substr(0, 2) == "PK") {
      counts = all_digits(run.substr(2));
    } else if (run[0] == 'C' || run[0] == 'D' || run[0] == 'M' || run[0] == 'P') {
      counts = all_digits(run.substr(1)) && !(ai_mode && run[0] == 'D');
    }
    if (counts) return std::string(candidate);
  }
  return std::nullopt;
}

}  // namespace ql::core::rehydration_pipeline
