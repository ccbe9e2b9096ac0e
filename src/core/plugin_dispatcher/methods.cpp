// Construction, unwrapping and per-slice dispatch.
#include <spdlog/spdlog.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <memory_resource>

#include "core/plugin_dispatcher/gate_words.hpp"
#include "core/plugin_dispatcher/shared_list.hpp"
#include "core/plugin_dispatcher/types.hpp"
#include "core/observability/log.hpp"
#include "core/utils/block_scan.hpp"
#include "core/utils/scratch_buffer.hpp"
#include "core/utils/text_utils.hpp"

namespace ql::core::plugin_dispatcher {

namespace {

// The hint keywords, looked for in one pass over the text. A keyword that holds a one-byte keyword stands
// only where that byte does, so the byte alone tells: the scan stops at the first one-byte keyword and
// compares the other keywords only where their first byte stands.
class HintKeywordScan {
 public:
  HintKeywordScan() : single_(one_byte_keywords()), opens_(longer_keyword_heads()) {
    for (std::string_view keyword : longer_keywords()) {
      by_first_[static_cast<unsigned char>(keyword.front())].push_back(keyword);
    }
  }

  bool found_in(std::string_view text) const {
    for (size_t i = 0; i < text.size(); ++i) {
      if (single_.has(text[i])) return true;
      if (!opens_.has(text[i])) continue;
      const std::string_view rest = text.substr(i);
      for (std::string_view keyword : by_first_[static_cast<unsigned char>(text[i])]) {
        if (rest.starts_with(keyword)) return true;
      }
    }
    return false;
  }

 private:
  static std::string one_byte_keywords() {
    std::string bytes;
    for (std::string_view keyword : kHintKeywords) {
      if (keyword.size() == 1) bytes += keyword;
    }
    return bytes;
  }
  // The keywords of two bytes or more that hold no one-byte keyword.
  static std::vector<std::string_view> longer_keywords() {
    const utils::ByteSet single(one_byte_keywords());
    std::vector<std::string_view> longer;
    for (std::string_view keyword : kHintKeywords) {
      if (keyword.size() > 1 && std::none_of(keyword.begin(), keyword.end(), [&](char c) { return single.has(c); })) {
        longer.push_back(keyword);
      }
    }
    return longer;
  }
  static std::string longer_keyword_heads() {
    std::string heads;
    for (std::string_view keyword : longer_keywords()) heads += keyword.front();
    return heads;
  }

  const utils::ByteSet single_;
  const utils::ByteSet opens_;
  std::array<std::vector<std::string_view>, 256> by_first_{};  // the longer keywords by their first byte
};

std::chrono::nanoseconds budget_duration(uint64_t ms) {
  return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1000000ULL);
}

// The slice text as a token: borrowed when the slice borrows it (input or arena), else copied.
Token slice_text_token(const Slice& slice) {
  const utils::CowText text = utils::CowText::borrowed(slice.view());
  // A slice of its own bytes is copied once, straight into the token's own form.
  return Token::text(slice.text.is_borrowed() ? text : utils::CowText(text).into_owned());
}

struct Candidate {
  const Plugin* plugin;
  float confidence;
  size_t order = 0;  // the plugin's place in the registry
};

// A stable sort of a slice's claimants, in place: a few, most often, moved by insertion, where the
// library's stable sort takes a buffer from the heap on every call. Any stable sort gives the same order.
template <class Less>
void stable_sort_claimants(std::pmr::vector<Candidate>& items, Less less) {
  constexpr size_t kByInsertion = 32;
  if (items.size() > kByInsertion) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (size_t i = 1; i < items.size(); ++i) {
    const Candidate item = items[i];
    size_t j = i;
    for (; j > 0 && less(item, items[j - 1]); --j) items[j] = items[j - 1];
    items[j] = item;
  }
}

}  // namespace

bool holds_hint_keyword(std::string_view text) {
  static const HintKeywordScan scan;
  return scan.found_in(text);
}

namespace {

// The ranking's groups of claimants: those made for the slice (0), the plugin of last resort of rank 0 (1),
// the weak claimants (2), the other plugins of last resort (3).
constexpr size_t kClaimantGroups = 4;
int last_resort_group(int rank) { return rank == 0 ? 1 : 3; }

}  // namespace

int last_resort_rank(const Plugin& plugin) {
  const auto it = std::find(kLastResortPlugins.begin(), kLastResortPlugins.end(), plugin.name());
  return it == kLastResortPlugins.end() ? -1 : static_cast<int>(it - kLastResortPlugins.begin());
}

Slice& arena_slice(utils::Arena& arena, const Slice& base, std::string_view text) {
  std::pmr::polymorphic_allocator<Slice> alloc(arena.resource());
  // The arena never runs destructors: the slice only borrows its text, so it owns nothing to release.
  Slice* s = alloc.new_object<Slice>(base.with_text(utils::CowText::borrowed(text)));
  return *s;
}

const Slice& strip_ansi_slice(const Slice& slice, utils::Arena& arena) {
  // Stripping only removes bytes. Without an ESC byte only a bare colour code can go, so a text with
  // neither is read as it stands instead of being copied to compare.
  const std::string_view text = slice.view();
  if (text.find('\x1b') == std::string_view::npos && !utils::find_bare_colour_code(text)) {
    return slice;
  }
  std::string stripped = utils::strip_ansi(text);
  if (stripped.size() == slice.view().size()) return slice;
  return arena_slice(arena, slice, arena.alloc_str(stripped));
}

namespace {

// The tables of `plugins`, kept by a key made of the plugins' names and tags.
std::shared_ptr<const PluginNameTables> name_tables_by_key(const std::vector<std::unique_ptr<Plugin>>& plugins) {
  // The key: every name, each followed by its record tags, in list order. A list of the registry's size
  // writes a little under a KiB: room for it is taken at once.
  std::string key;
  key.reserve(1024);
  for (const auto& plugin : plugins) {
    key.append(plugin->name()).push_back('\0');
    for (std::string_view tag : plugin->record_tags()) key.append(tag).push_back('\1');
    key.push_back('\2');
  }
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const PluginNameTables>> built;
  {
    std::lock_guard lock(mutex);
    if (auto it = built.find(key); it != built.end()) return it->second;
  }
  auto made = std::make_shared<PluginNameTables>();
  for (size_t i = 0; i < plugins.size(); ++i) {
    std::string_view name = plugins[i]->name();
    auto [it, inserted] = made->name_index.try_emplace(std::string(name), i);
    if (!inserted) {
      it->second = i;
      made->repeated_names.emplace_back(name);
    }
    for (std::string_view tag : plugins[i]->record_tags()) made->tag_texts.emplace_back(tag);
    made->last_resort.push_back(static_cast<int8_t>(last_resort_rank(*plugins[i])));
  }
  // A plugin of last resort is alone in its group of the ranking when no other of the list falls there too.
  std::array<size_t, kClaimantGroups> in_group{};
  for (int8_t rank : made->last_resort) {
    if (rank >= 0) ++in_group[last_resort_group(rank)];
  }
  for (int8_t rank : made->last_resort) {
    made->alone_in_group.push_back(rank >= 0 && in_group[last_resort_group(rank)] == 1);
  }
  for (const auto& [name, index] : made->name_index) made->index_by_name.emplace(name, index);
  made->names.reserve(plugins.size());
  for (const auto& plugin : plugins) made->names.push_back(made->name_index.find(plugin->name())->first);
  made->record_tags = utils::RecordTags(std::vector<std::string_view>(made->tag_texts.begin(), made->tag_texts.end()));
  std::lock_guard lock(mutex);
  // Lists made on the fly (tests, embedders) must not grow the table without end.
  if (built.size() >= 256) built.clear();
  return built.try_emplace(std::move(key), std::move(made)).first->second;
}

}  // namespace

namespace {

// The places of the plugins of `plugins` whose may_need_every_copy, may_unwrap and may_redact_document
// hold, each in order. A plugin's answers never change, so a shared list finds its set's places at once;
// any other list is asked plugin by plugin.
std::shared_ptr<const AskedPlaces> asked_places(const PluginList& plugins) {
  static SharedListCache<AskedPlaces> by_list;
  return by_list.get_or(plugins, [&] {
    auto places = std::make_shared<AskedPlaces>();
    for (size_t i = 0; i < plugins.size(); ++i) {
      if (plugins[i]->may_need_every_copy()) places->copy_watchers.push_back(i);
      if (plugins[i]->may_unwrap()) places->unwrappers.push_back(i);
      if (plugins[i]->may_redact_document()) places->redactors.push_back(i);
      places->stop_short.push_back(plugins[i]->detects_if_above() ? 1 : 0);
    }
    return places;
  });
}

}  // namespace

std::shared_ptr<const PluginNameTables> PluginNameTables::for_plugins(const std::vector<std::unique_ptr<Plugin>>& plugins) {
  // A shared list finds the tables of its set at once; any other list is looked up by its key.
  static SharedListCache<PluginNameTables> by_list;
  return by_list.get_or(plugins, [&] { return name_tables_by_key(plugins); });
}

PluginDispatcher::PluginDispatcher(PluginList plugins, uint64_t time_budget_ms,
                                   const error_isolation::SafeExecutor& executor)
    : plugins_(std::move(plugins)),
      tables_(PluginNameTables::for_plugins(plugins_)),
      time_budget_ms_(time_budget_ms) {
  for (const std::string& name : tables_->repeated_names) {
    observability::logger().warn("duplicate plugin name registered: {}", name);
  }
  executor_.catch_panics = executor.catch_panics;
  executor_.timeout = budget_duration(time_budget_ms);
  prefilter_ = DetectPrefilter::for_plugins(plugins_);
  last_resort_ = tables_->last_resort;
  alone_in_group_ = tables_->alone_in_group;
  asked_ = asked_places(plugins_);
}

CompressResult PluginDispatcher::tiered(CompressResult result, ParseTier tier, std::string_view reason) const {
  return parse_tier_named_ ? with_parse_tier(std::move(result), tier, reason) : std::move(result);
}

CompressResult PluginDispatcher::pass_through(const Slice& slice, ParseTier tier, std::string_view reason) const {
  CompressResult result;
  result.tokens.push_back(slice_text_token(slice));
  return tiered(std::move(result), tier, reason);
}

const std::vector<size_t>& PluginNameTables::places_accepted_by(NameTest accepts) const {
  std::lock_guard lock(places_mutex_);
  for (const auto& [test, places] : places_) {
    if (test == accepts) return *places;
  }
  auto places = std::make_unique<std::vector<size_t>>();
  for (size_t i = 0; i < names.size(); ++i) {
    if (accepts(names[i])) places->push_back(i);
  }
  return *places_.emplace_back(accepts, std::move(places)).second;
}

void PluginDispatcher::set_rankable(PluginNameTables::NameTest can_be_named) {
  rankable_ = &tables_->places_accepted_by(can_be_named);
}

bool PluginDispatcher::is_rankable(size_t place) const {
  return rankable_ == nullptr || std::binary_search(rankable_->begin(), rankable_->end(), place);
}

const Plugin* PluginDispatcher::find_plugin(std::string_view name) const {
  const size_t at = plugin_index(name);
  return at == std::string_view::npos ? nullptr : plugins_[at].get();
}

size_t PluginDispatcher::plugin_index(std::string_view name) const {
  // A road asks for its sticky plugin at every slice: the place this thread found last in the same
  // tables is tried first, and taken when the plugin there bears the name. In a list whose names are all
  // different that place is the name's only one.
  struct Found {
    const PluginNameTables* tables = nullptr;
    size_t at = std::string_view::npos;
  };
  thread_local Found last;
  if (last.tables == tables_.get() && tables_->repeated_names.empty() && last.at < plugins_.size() &&
      plugins_[last.at]->name() == name) {
    return last.at;
  }
  auto it = tables_->index_by_name.find(name);
  if (it == tables_->index_by_name.end()) return std::string_view::npos;
  last = Found{tables_.get(), it->second};
  return it->second;
}

namespace {

// What the first plugin in list order that unwraps `text` makes of it, of those at `places` (the plugins
// that may unwrap, in order). A long text is asked of every such plugin at once on the pool (each reads
// all of it, most in blocks on the pool themselves: one after the other, their passes' ends leave threads
// idle), and the answers are read in list order: the one taken, or what a plugin threw, is the one the
// plugins asked in turn give.
std::optional<std::string> first_unwrapped(const PluginList& plugins, const std::vector<size_t>& places,
                                           std::string_view text) {
  if (text.size() < 4 * utils::kScanBlockBytes) {
    for (size_t place : places) {
      if (auto inner = plugins[place]->unwrap(text)) return inner;
    }
    return std::nullopt;
  }
  std::vector<std::optional<std::string>> inner(places.size());
  std::vector<std::exception_ptr> failed(places.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, places.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      try {
        inner[i] = plugins[places[i]]->unwrap(text);
      } catch (...) {
        failed[i] = std::current_exception();
      }
    }
  });
  for (size_t i = 0; i < places.size(); ++i) {
    if (failed[i]) std::rethrow_exception(failed[i]);
    if (inner[i]) return std::move(inner[i]);
  }
  return std::nullopt;
}

}  // namespace

utils::CowText PluginDispatcher::unwrap_recursive(std::string_view text) const {
  std::optional<std::string> current;
  for (int level = 0; level < kMaxUnwrapLevels; ++level) {
    std::string_view view = current ? std::string_view(*current) : text;
    std::optional<std::string> inner = first_unwrapped(plugins_, asked_->unwrappers, view);
    if (!inner) break;
    current = std::move(inner);
  }
  if (current) return utils::CowText::owned(std::move(*current));
  return utils::CowText::borrowed(text);
}

utils::CowText PluginDispatcher::redact_document(utils::CowText text) const {
  for (size_t place : asked_->redactors) {
    if (auto redacted = plugins_[place]->redact_document(text.view())) {
      text = utils::CowText::owned(std::move(*redacted));
    }
  }
  return text;
}

bool PluginDispatcher::any_must_see(std::string_view text) const {
  for (size_t place : asked_->copy_watchers) {
    if (plugins_[place]->must_see_every_copy(text)) return true;
  }
  return false;
}

CompressResult PluginDispatcher::dispatch_slice_sticky(const Slice& input, std::span<const std::string_view> preferred,
                                                       dictionary_engine::DictionaryEngine& dict,
                                                       dedup_engine::DedupEngine& dedup, utils::Arena& arena,
                                                       timestamp_converter::TimestampConverter& converter,
                                                       std::optional<std::string_view>& sticky,
                                                       KeyLedger* ledger) const {
  return dispatch_slice_sticky_lazy(
      input, [preferred] { return preferred; }, dict, dedup, arena, converter, sticky, ledger, preferred);
}

CompressResult PluginDispatcher::dispatch_slice_sticky_lazy(const Slice& input, const PreferredNames& preferred_names,
                                                            dictionary_engine::DictionaryEngine& dict,
                                                            dedup_engine::DedupEngine& dedup, utils::Arena& arena,
                                                            timestamp_converter::TimestampConverter& converter,
                                                            std::optional<std::string_view>& sticky,
                                                            KeyLedger* ledger,
                                                            std::span<const std::string_view> known) const {
  const Slice& slice = strip_ansi_slice(input, arena);
  if (slice.view().size() < input.view().size()) {
    ansi_bytes_stripped_.fetch_add(input.view().size() - slice.view().size(), std::memory_order_relaxed);
  }

  // The road's sticky plugin gets one detection before the full scan; the blacklist does not apply to it.
  // A detection that falls short of the sticky threshold is its whole answer: the full scan reuses it.
  const Plugin* sticky_plugin = nullptr;
  std::optional<Detection> sticky_detection;
  if (sticky) {
    if (const size_t at = plugin_index(*sticky); at != std::string_view::npos && last_resort_[at] < 0) {
      const Plugin* plugin = plugins_[at].get();
      sticky_detection = plugin->detect_unless_above(slice, kStickyConfidence);
      if (sticky_detection) {
        sticky_plugin = plugin;
      } else {
        if (auto result = execute_plugin_chain_fast(*plugin, slice, dict, dedup, arena, converter, 0)) {
          if (ledger != nullptr && !reads_no_more(slice.view(), *result, dict, *ledger)) {
            result = own_rewrite_reading_less(*plugin, slice, dict, dedup, arena, converter, *ledger);
            if (!result) return pass_through(slice, ParseTier::Passthrough, kReasonReadsMore);
          }
          return tiered(std::move(*result), ParseTier::Full, kReasonSticky);
        }
      }
    }
  }

  // A short slice without any hint keyword passes untouched, unless a plugin must see every copy of it
  // (a secret needs no punctuation to be one).
  if (slice.view().size() < kQuickSkipBytes && !holds_hint_keyword(slice.view()) &&
      !any_must_see(slice.view())) {
    return pass_through(slice, ParseTier::Passthrough, kReasonQuickSkip);
  }

  // The first claimant that succeeds decides; it keeps the road's sticky choice unless it is a plugin of
  // last resort.
  auto run = [&](const Candidate& c) -> std::optional<CompressResult> {
    auto result = execute_plugin_chain_fast(*c.plugin, slice, dict, dedup, arena, converter, 0);
    if (!result) return std::nullopt;
    if (last_resort_[c.order] < 0) sticky = c.plugin->name();
    if (ledger != nullptr && !reads_no_more(slice.view(), *result, dict, *ledger)) {
      result = own_rewrite_reading_less(*c.plugin, slice, dict, dedup, arena, converter, *ledger);
      if (!result) return pass_through(slice, ParseTier::Passthrough, kReasonReadsMore);
    }
    return tiered(std::move(*result), ParseTier::Full, kReasonMatch);
  };

  // Only running a plugin records a failure, never detecting one: this loop cannot grow the blacklist
  // itself, and while the blacklist is empty no plugin needs looking up in it.
  const bool any_blacklisted = blacklist_in_force();

  // One preferred plugin known in advance that claims the slice runs first whatever the others claim: the
  // single made-for claimant or the first of several once the preferred name ranks them (a claimant that
  // is ranked at all; none of last resort). Its claim means the prefilter would ask it too.
  const Plugin* tried = nullptr;
  const Plugin* known_plugin = nullptr;
  std::optional<Detection> known_detection;
  if (known.size() == 1 && known.front() != (sticky_plugin ? sticky_plugin->name() : std::string_view())) {
    const size_t at = plugin_index(known.front());
    const Plugin* plugin = at == std::string_view::npos ? nullptr : plugins_[at].get();
    if (plugin != nullptr && last_resort_[at] < 0 &&
        is_rankable(at) &&
        !(any_blacklisted && is_plugin_blacklisted(plugin->name()))) {
      known_plugin = plugin;
      // Whether it claims is all that decides the run. When the run fails it stays among the claimants,
      // never to run again: its score then moves only itself in the ranking and, as a second claimant,
      // keeps any other from being the lone sure one whatever it is, so it is not read.
      known_detection = plugin->detect_unless_above(slice, kCandidateConfidence);
      if (!known_detection) {
        if (auto result = run({plugin, 1.0f, at})) return std::move(*result);
        tried = plugin;
        known_detection = Detection{true, 1.0f};
      }
    }
  }

  // Claims above the threshold, in registry order. Dropping the weak and NaN claims before ranking gives
  // the same order as ranking first, and keeps NaN out of the comparisons.
  // The claimants live on the stack while they are few: a slice pays no allocation for them.
  alignas(Candidate) std::array<std::byte, 16 * sizeof(Candidate)> candidate_bytes;
  std::pmr::monotonic_buffer_resource candidate_memory(candidate_bytes.data(), candidate_bytes.size());
  std::pmr::vector<Candidate> candidates(&candidate_memory);
  candidates.reserve(16);
  // A plugin whose declared literals the text lacks cannot claim it: its detect is not asked.
  // Its flags too live on the stack while there are few.
  utils::ScratchBuffer<uint8_t, 256> askable_flags(prefilter_->flags());
  const std::span<uint8_t> askable = askable_flags.span();
  prefilter_->askable(slice.view(), askable);
  // After the plugins' flags, the gate word sets': the gates that plugins' detect asks about the slice
  // read them instead of scanning again.
  const uint8_t* const gate_flags = askable.data() + plugins_.size();
  const size_t gate_sets = prefilter_->gate_sets();
  // The plugins of last resort never decide the sure claimant below nor run before it: they are asked
  // only when there is none or it fails (their places in registry order kept for the ranking).
  std::array<size_t, kLastResortPlugins.size()> deferred{};
  size_t deferred_count = 0;
  {
    // The gate answer stays in force over the whole loop: it is the same for every plugin asked, and set
    // once per slice rather than once per plugin.
    const SliceGateAnswer gates(slice.view(), gate_flags, gate_sets);
    for (size_t i = 0; i < plugins_.size(); ++i) {
      const auto& plugin = plugins_[i];
      // The known plugin's claim was read (and its blacklisting checked) before it ran.
      if (plugin.get() == known_plugin) {
        const Detection& d = *known_detection;
        if (d.claims && d.confidence > kCandidateConfidence) candidates.push_back({plugin.get(), d.confidence, i});
        continue;
      }
      if (!askable[i]) continue;
      if (any_blacklisted && is_plugin_blacklisted(plugin->name())) continue;
      if (last_resort_[i] >= 0 && deferred_count < deferred.size() && plugin.get() != sticky_plugin) {
        deferred[deferred_count++] = i;
        continue;
      }
      if (plugin.get() == sticky_plugin) {
        const Detection& d = *sticky_detection;
        if (d.claims && d.confidence > kCandidateConfidence) candidates.push_back({plugin.get(), d.confidence, i});
        continue;
      }
      // A plugin that can tell early that it falls short of the threshold stops there.
      if (asked_->stop_short[i] != 0) {
        if (const auto d = plugin->detect_if_above(slice, kCandidateConfidence)) {
          candidates.push_back({plugin.get(), d->confidence, i});
        }
        continue;
      }
      const Detection d = plugin->detect(slice);
      if (d.claims && d.confidence > kCandidateConfidence) candidates.push_back({plugin.get(), d.confidence, i});
    }
  }
  // Adds the claims of the deferred plugins, each at its place in registry order.
  auto ask_deferred = [&] {
    const SliceGateAnswer gates(slice.view(), gate_flags, gate_sets);
    for (size_t k = 0; k < deferred_count; ++k) {
      const size_t i = deferred[k];
      // One alone in its group of the ranking keeps its place there whatever its confidence: only whether
      // it claims above the threshold is asked, and the threshold stands for its confidence.
      float confidence = kCandidateConfidence;
      if (alone_in_group_[i] != 0) {
        if (!plugins_[i]->claims_above(slice, kCandidateConfidence)) continue;
      } else {
        const Detection d = plugins_[i]->detect(slice);
        if (!(d.claims && d.confidence > kCandidateConfidence)) continue;
        confidence = d.confidence;
      }
      const auto at = std::find_if(candidates.begin(), candidates.end(), [i](const Candidate& c) { return c.order > i; });
      candidates.insert(at, {plugins_[i].get(), confidence, i});
    }
    deferred_count = 0;
  };
  // One claimant made for the slice by its confidence alone, all others of last resort: it runs first
  // whatever the preferred names are (the ranking below puts it alone in the first group), so they are
  // looked up only when it fails.
  const Candidate* sure_first = nullptr;
  for (const Candidate& c : candidates) {
    if (last_resort_[c.order] >= 0) continue;
    if (sure_first != nullptr || c.confidence < kMadeForConfidence) {
      sure_first = nullptr;
      break;
    }
    sure_first = &c;
  }
  if (sure_first != nullptr && sure_first->plugin != tried) {
    if (auto result = run(*sure_first)) return std::move(*result);
    tried = sure_first->plugin;
  }
  ask_deferred();
  if (candidates.empty()) return pass_through(slice, ParseTier::Passthrough, kReasonNoCandidate);

  // Higher confidence first, then lower priority number; the stable sort keeps registry order for ties.
  stable_sort_claimants(candidates, [](const Candidate& a, const Candidate& b) {
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.plugin->priority() < b.plugin->priority();
  });
  auto rankable = [&](const Candidate& c) {
    return is_rankable(c.order);
  };
  const std::span<const std::string_view> preferred =
      candidates.size() > 1 && std::any_of(candidates.begin(), candidates.end(), rankable)
          ? preferred_names()
          : std::span<const std::string_view>();
  if (!preferred.empty() && candidates.size() > 1) {
    auto is_preferred = [&](const Candidate& c) {
      return std::find(preferred.begin(), preferred.end(), c.plugin->name()) != preferred.end();
    };
    stable_sort_claimants(candidates, [&](const Candidate& a, const Candidate& b) {
      bool pa = is_preferred(a), pb = is_preferred(b);
      if (pa != pb) return pa;
      return a.confidence > b.confidence;
    });
  }

  // The plugins made for an output come first: a claimant sure of the slice (one half or more) or
  // preferred for it runs before the plugins of last resort, a weak claimant between the path plugin and
  // the fallback; the first claimant that succeeds decides.
  auto made_for = [&](const Candidate& c) {
    return c.confidence >= kMadeForConfidence ||
           std::find(preferred.begin(), preferred.end(), c.plugin->name()) != preferred.end();
  };
  auto group = [&](const Candidate& c) {
    const int rank = last_resort_[c.order];
    if (rank < 0) return made_for(c) ? 0 : 2;
    return last_resort_group(rank);
  };
  stable_sort_claimants(candidates, [&](const Candidate& a, const Candidate& b) { return group(a) < group(b); });
  for (const Candidate& c : candidates) {
    if (c.plugin == tried) continue;  // it failed above, first in this order too
    if (auto result = run(c)) return std::move(*result);
  }
  return pass_through(slice, ParseTier::Degraded, kReasonFailed);
}

}  // namespace ql::core::plugin_dispatcher
