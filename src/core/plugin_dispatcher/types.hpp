// The plugin dispatcher: owns the plugin list of one call, picks the plugin for each slice, runs it with
// its chain of follow-up plugins and keeps its failures from taking the call down.
#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error_isolation/types.hpp"
#include "core/plugin_dispatcher/detect_prefilter.hpp"
#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/arena.hpp"
#include "core/utils/cow_text.hpp"
#include "core/utils/record_tags.hpp"
#include "core/utils/sharded_map.hpp"

namespace ql::core::plugin_dispatcher {

using PluginList = std::vector<std::unique_ptr<Plugin>>;

// Substrings that make a short slice worth offering to the plugins.
inline constexpr std::array<std::string_view, 29> kHintKeywords = {
    "gcc", "g++",  "make[", "error:", "warning:", "note:",  "at ",    "Traceback", "Exception", "Caused by:",
    "{",   "[",    "http",  "https",  "diff --git", "--- ", "+++ ",   "SELECT",    "INSERT",    "UPDATE",
    "DELETE", "/", "\\",    ".",      "-",        "_",     ":",      "=",         "toml"};

// A slice shorter than this without any hint keyword passes through untouched.
inline constexpr size_t kQuickSkipBytes = 1000;
// Whether `text` holds one of kHintKeywords, each matched literally and in its case.
bool holds_hint_keyword(std::string_view text);
// unwrap_recursive takes off at most this many wrapping levels.
inline constexpr int kMaxUnwrapLevels = 5;
// execute_plugin_chain_fast runs depths 0 to this; a deeper chained call does nothing.
inline constexpr size_t kMaxChainDepth = 5;
// Recorded failures after which a plugin is left out of the candidates for the rest of the call.
inline constexpr int32_t kBlacklistFailures = 3;
// A sticky plugin is tried first only above this confidence; a candidate is kept only above the other.
inline constexpr float kStickyConfidence = 0.5f;
inline constexpr float kCandidateConfidence = 0.1f;

// Plugins of last resort, in the order they are tried: they tidy any text (the path plugin keys the
// paths of whatever holds a separator, the fallback cleans up any line), so a slice goes to them only
// after the plugins made for it (claims of kMadeForConfidence or more, or preferred for the slice), the
// fallback after every other claimant; the sticky choice never falls on them.
inline constexpr float kMadeForConfidence = 0.5f;
inline constexpr std::array<std::string_view, 2> kLastResortPlugins = {"smart_path", "generic_text"};
// The plugin's place in kLastResortPlugins, or -1 for every other plugin.
int last_resort_rank(const Plugin& plugin);

// The dispatcher's reasons, written with the verdict into "parse_reason".
inline constexpr std::string_view kReasonSticky = "sticky_plugin";
inline constexpr std::string_view kReasonMatch = "plugin_match";
inline constexpr std::string_view kReasonQuickSkip = "quick_skip_no_keyword";
inline constexpr std::string_view kReasonNoCandidate = "no_plugin_candidate";
inline constexpr std::string_view kReasonFailed = "plugin_failed";
inline constexpr std::string_view kReasonReadsMore = "rewrite_reads_more";

struct PluginAuditDescriptor {
  std::string plugin_id;
  uint8_t priority = 0;
  friend bool operator==(const PluginAuditDescriptor&, const PluginAuditDescriptor&) = default;
};

// What one plugin did while the audit trace was on.
struct PluginAuditEffect {
  std::string plugin_id;
  uint8_t priority = 0;
  uint64_t invocation_count = 0;
  uint64_t input_bytes = 0;
  uint64_t output_estimated_bytes = 0;
  bool changed = false;
  friend bool operator==(const PluginAuditEffect&, const PluginAuditEffect&) = default;
};

// Plugin name -> count, ordered by name.
using PluginCounts = std::map<std::string, int32_t, std::less<>>;

// Bytes a result would occupy in the output (a Marker counts its value plus 4).
uint64_t estimated_result_bytes(const CompressResult& result);

// The dictionary keys a road has already paid for: the first kept rewrite that names a key pays for its
// "key=value" line, later ones read the key alone. One per road (or parallel chunk), so the choice depends
// on the road's own text only, never on other threads.
struct KeyLedger {
  std::unordered_set<std::string, utils::TextHash, std::equal_to<>> paid;
};

// Whether `result` reads no more than `slice`, in estimated model tokens: its tokens plus one "key=value"
// line for every dictionary key it names that `ledger` has not paid for yet. A result that passes pays
// for its keys. The dispatcher drops every rewrite that fails it when given the road's ledger (as the
// pipeline's roads always give it): the slice then stays as written.
bool reads_no_more(std::string_view slice, const CompressResult& result, const dictionary_engine::DictionaryEngine& dict,
                   KeyLedger& ledger);

// `base` with `text` (which must live in `arena`) as its text; the new slice itself is placed in the arena.
Slice& arena_slice(utils::Arena& arena, const Slice& base, std::string_view text);

// The slice itself when stripping terminal escapes changes nothing; else a stripped copy in the arena.
const Slice& strip_ansi_slice(const Slice& slice, utils::Arena& arena);

// What the dispatcher reads from a plugin list's names and record tags. Built once per process for each
// list of names and tags, and shared read-only by every dispatcher over such a list.
struct PluginNameTables {
  std::map<std::string, size_t, std::less<>> name_index;  // the later place when a name stands twice
  // The same names hashed, for the per-slice lookup of the sticky plugin; views into name_index's keys.
  std::unordered_map<std::string_view, size_t, utils::TextHash, std::equal_to<>> index_by_name;
  std::vector<std::string> tag_texts;  // every record tag, in list order
  utils::RecordTags record_tags;       // views into tag_texts
  std::vector<std::string> repeated_names;  // each name registered again, once per repeat
  std::vector<std::string_view> names;      // each plugin's name, in list order; views into name_index's keys
  std::vector<int8_t> last_resort;          // per plugin: its last_resort_rank
  // Per plugin: 1 for a plugin of last resort that no other plugin of the list shares its group of the
  // ranking with (see dispatch_slice_sticky_lazy), whose confidence then never moves it.
  std::vector<uint8_t> alone_in_group;

  static std::shared_ptr<const PluginNameTables> for_plugins(const std::vector<std::unique_ptr<Plugin>>& plugins);

  // The places (in list order) of the plugins whose names `accepts` takes: asked once for each name, the
  // first time a list of these names meets the function.
  using NameTest = bool (*)(std::string_view);
  const std::vector<size_t>& places_accepted_by(NameTest accepts) const;

 private:
  mutable std::mutex places_mutex_;
  mutable std::vector<std::pair<NameTest, std::unique_ptr<const std::vector<size_t>>>> places_;
};

// The places of the plugins of a list that a call asks of every text (or copy), each in list order.
struct AskedPlaces {
  std::vector<size_t> copy_watchers;  // may_need_every_copy
  std::vector<size_t> unwrappers;     // may_unwrap
  std::vector<size_t> redactors;      // may_redact_document
  std::vector<uint8_t> stop_short;    // per plugin: 1 when detects_if_above
};

class PluginDispatcher {
 public:
  // Takes the plugin list. Only `catch_panics` is taken from `executor`; the timeout becomes the budget.
  PluginDispatcher(PluginList plugins, uint64_t time_budget_ms, const error_isolation::SafeExecutor& executor);
  PluginDispatcher(const PluginDispatcher&) = delete;
  PluginDispatcher& operator=(const PluginDispatcher&) = delete;

  // The innermost document found by the plugins' `unwrap`, at most five levels deep; borrows `text`
  // when nothing was unwrapped.
  utils::CowText unwrap_recursive(std::string_view text) const;

  // Picks and runs the plugin for one slice; never fails. `preferred` empty means no preference.
  // `sticky` is the road's sticky plugin name, replaced when a ranked candidate wins.
  CompressResult dispatch_slice_sticky(const Slice& slice, std::span<const std::string_view> preferred,
                                       dictionary_engine::DictionaryEngine& dict, dedup_engine::DedupEngine& dedup,
                                       utils::Arena& arena, timestamp_converter::TimestampConverter& converter,
                                       std::optional<std::string_view>& sticky, KeyLedger* ledger = nullptr) const;
  // The same with the preferred names computed only when they decide something (more than one
  // candidate claimed the slice); `preferred` must give the same names whenever it is asked.
  using PreferredNames = std::function<std::span<const std::string_view>()>;
  // Names the plugins that preference ranking can move (those the content analyser can ever name). The
  // preferred names are asked for only when one of them is among several candidates: ranking moves
  // nothing otherwise. Without it every plugin counts.
  void set_rankable(PluginNameTables::NameTest can_be_named);
  // Whether `accepts` takes the name of any plugin of the list.
  bool accepts_any(PluginNameTables::NameTest accepts) const { return !tables_->places_accepted_by(accepts).empty(); }
  // Whether a dispatched slice's result names its parse tier and reason in its metadata (the default): a
  // caller that reads neither (no metrics) spares every slice the map they are written to.
  void set_parse_tier_named(bool named) { parse_tier_named_ = named; }
  // `known` holds the preferred names when the caller has them at no cost (a document region's): when it
  // names one plugin and that plugin claims the slice, ranking would run it first, so it runs before any
  // other plugin's `detect` is asked, and the others are asked only when it fails.
  CompressResult dispatch_slice_sticky_lazy(const Slice& slice, const PreferredNames& preferred,
                                            dictionary_engine::DictionaryEngine& dict, dedup_engine::DedupEngine& dedup,
                                            utils::Arena& arena, timestamp_converter::TimestampConverter& converter,
                                            std::optional<std::string_view>& sticky, KeyLedger* ledger = nullptr,
                                            std::span<const std::string_view> known = {}) const;

  // Runs one plugin and its next_plugins chain; nothing when the run failed or depth > 5.
  std::optional<CompressResult> execute_plugin_chain_fast(const Plugin& plugin, const Slice& slice,
                                                          dictionary_engine::DictionaryEngine& dict,
                                                          dedup_engine::DedupEngine& dedup, utils::Arena& arena,
                                                          timestamp_converter::TimestampConverter& converter,
                                                          size_t depth) const;
  // When a plugin's follow-up plugins made its rewrite read more: the plugin's own rewrite alone, if that
  // reads no more than the slice (else nothing). Only plugins that name follow-ups are run again.
  std::optional<CompressResult> own_rewrite_reading_less(const Plugin& plugin, const Slice& slice,
                                                         dictionary_engine::DictionaryEngine& dict,
                                                         dedup_engine::DedupEngine& dedup, utils::Arena& arena,
                                                         timestamp_converter::TimestampConverter& converter,
                                                         KeyLedger& ledger) const;

  void record_plugin_failure(std::string_view name) const;
  bool is_plugin_blacklisted(std::string_view name) const;
  // Whether any plugin is on the blacklist that applies on this thread.
  bool blacklist_in_force() const;

  // While one is held, the failures of plugins run by this dispatcher on the holding thread are counted
  // apart, and only they put a plugin on the blacklist there: a part of a call run beside others (a
  // chunk of the parallel road) then leaves out the same plugins whichever part failed first and
  // however the parts fall to threads, so its document does not depend on the thread count. The counts
  // are added to the call's when the scope ends.
  class FailureScope {
   public:
    explicit FailureScope(const PluginDispatcher& dispatcher);
    ~FailureScope();
    FailureScope(const FailureScope&) = delete;
    FailureScope& operator=(const FailureScope&) = delete;

   private:
    friend class PluginDispatcher;
    const PluginDispatcher& dispatcher_;
    FailureScope* outer_;
    PluginCounts counts_;
    uint32_t blacklisted_ = 0;
  };

  // Debug-audit trace: begin clears the effects and the stripped-byte count; take ends the trace.
  void begin_audit_trace();
  // The recorded effects in registry order (a fixed order whatever thread succeeded first); the list
  // is left empty.
  std::vector<PluginAuditEffect> take_audit_effects();
  std::vector<PluginAuditDescriptor> audit_plugin_chain() const;
  bool audit_enabled() const { return audit_enabled_; }

  // Takes the contained-fault counts (ordered by name) and leaves the map empty.
  PluginCounts take_panic_counts() const;
  // Copies of the counts, ordered by name.
  PluginCounts failure_counts() const;
  PluginCounts panic_counts() const;

  uint64_t ansi_bytes_stripped() const { return ansi_bytes_stripped_.load(std::memory_order_relaxed); }
  // Reads the stripped-byte count and resets it to 0 in one step.
  uint64_t take_ansi_bytes_stripped() { return ansi_bytes_stripped_.exchange(0, std::memory_order_relaxed); }

  const PluginList& plugins() const { return plugins_; }
  const std::map<std::string, size_t, std::less<>>& name_index() const { return tables_->name_index; }
  // The registered plugin of that name (the later one when a name was registered twice), or null.
  const Plugin* find_plugin(std::string_view name) const;
  // The place in the list of the plugin named `name` (the one find_plugin gives), or npos.
  size_t plugin_index(std::string_view name) const;
  // The text after every plugin's redact_document, in list order; borrows `text` when none changes it.
  utils::CowText redact_document(utils::CowText text) const;
  // The record tags of every registered plugin.
  const utils::RecordTags& record_tags() const { return tables_->record_tags; }
  // Whether some plugin must see every copy of `text` (Plugin::must_see_every_copy).
  bool any_must_see(std::string_view text) const;
  uint64_t time_budget_ms() const { return time_budget_ms_; }
  const error_isolation::SafeExecutor& executor() const { return executor_; }

 private:
  // Calls fn(run, is_record) over the text cut into the lines that start with a registered record tag
  // (each alone) and the runs of other lines between them, in order; the pieces join to the text.
  template <typename Fn>
  void for_each_run_outside_records(std::string_view text, Fn&& fn) const;
  void record_audit_effect(const Plugin& plugin, uint64_t input_bytes, uint64_t output_bytes) const;
  // Whether ranking can move the plugin at `place` (set_rankable).
  bool is_rankable(size_t place) const;

  // The result with its parse tier named when the caller reads it.
  CompressResult tiered(CompressResult result, ParseTier tier, std::string_view reason) const;
  CompressResult pass_through(const Slice& slice, ParseTier tier, std::string_view reason) const;

  PluginList plugins_;
  // The places of the plugins a call asks of every text (or copy): built once for a shared list's set.
  std::shared_ptr<const AskedPlaces> asked_;
  // The places of the plugins ranking can move, in order (held by tables_); null: every plugin.
  const std::vector<size_t>* rankable_ = nullptr;
  bool parse_tier_named_ = true;
  error_isolation::SafeExecutor executor_;
  std::shared_ptr<const PluginNameTables> tables_;
  std::shared_ptr<const DetectPrefilter> prefilter_;  // which plugins' detect a slice's text leaves worth asking
  std::span<const int8_t> last_resort_;               // per plugin: its last_resort_rank (held by tables_)
  std::span<const uint8_t> alone_in_group_;           // per plugin: PluginNameTables::alone_in_group
  uint64_t time_budget_ms_;

  // Each guarded by its own mutex; never held together nor while plugin code runs.
  mutable std::mutex failure_mutex_;
  mutable PluginCounts failure_counts_;
  mutable std::mutex panic_mutex_;
  mutable PluginCounts panic_counts_;
  mutable std::mutex audit_mutex_;
  mutable std::vector<PluginAuditEffect> audit_effects_;

  // The failure scope this thread holds for this dispatcher, or null where the call's counts apply.
  FailureScope* failure_scope() const;

  // Plugins that reached the blacklist; while 0 the per-plugin lookups skip the lock.
  mutable std::atomic<uint32_t> blacklisted_{0};
  mutable std::atomic<uint64_t> ansi_bytes_stripped_{0};
  bool audit_enabled_ = false;
};

}  // namespace ql::core::plugin_dispatcher
