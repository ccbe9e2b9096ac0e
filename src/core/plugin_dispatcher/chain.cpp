// Running one plugin with its chain of follow-up plugins, failure counting and the audit trace.
#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/plugin_dispatcher/types.hpp"
#include "core/observability/log.hpp"

namespace ql::core::plugin_dispatcher {

// Runs a plugin on a slice, hands the text it leaves to the follow-up plugins it names, and keeps
// the failure, panic and audit tallies of those runs. The chain is a recursion: each follow-up
// runs through the same call one level deeper, and its tokens are spliced in where the text it
// read stood. Failures go to the FailureScope the thread holds for this dispatcher, which adds
// them to the shared counts when it ends, or else straight to the shared counts. Panic counts,
// shared failure counts and audit effects each have a mutex of their own.
uint64_t estimated_result_bytes(const CompressResult& result) {
  uint64_t total = 0;
  for (const Token& token : result.tokens) total += token.stored_size();
  return total;
}

// Calls fn on consecutive pieces that together give back the whole text: each record line alone
// with true, the lines between them as one run with false. If only "R\n" is a record in
// "a\nb\nR\nc", the calls are "a\nb\n" false, "R\n" true, "c" false.
template <typename Fn>
void PluginDispatcher::for_each_run_outside_records(std::string_view text, Fn&& fn) const {
  if (record_tags().empty()) {
    fn(text, false);
    return;
  }
  size_t run_start = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    // The newline belongs to the line it ends; a last line without one ends with the text.
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    if (record_tags().starts_with_tag(text.substr(pos, end - pos))) {
      if (pos > run_start) fn(text.substr(run_start, pos - run_start), false);
      fn(text.substr(pos, end - pos), true);
      run_start = end;
    }
    pos = end;
  }
  // An empty text still gives one call with an empty run, while a text that ends in a record gives
  // no empty run after it.
  if (run_start < text.size() || text.empty()) fn(text.substr(run_start), false);
}

std::optional<CompressResult> PluginDispatcher::execute_plugin_chain_fast(
    const Plugin& plugin, const Slice& slice, dictionary_engine::DictionaryEngine& dict,
    dedup_engine::DedupEngine& dedup, utils::Arena& arena, timestamp_converter::TimestampConverter& converter,
    size_t depth) const {
  // A plugin at depth kMaxChainDepth still runs; its follow-ups, one deeper, return here before
  // doing anything.
  if (depth > kMaxChainDepth) return std::nullopt;

  CompressOutcome outcome = executor_.catch_panic(
      [&]() -> CompressOutcome { return plugin.compress_with_context(slice, dict, dedup, arena, converter); });
  if (!outcome.ok()) {
    const ExecutionError& error = outcome.error();
    if (error.kind == ExecutionError::Kind::PluginPanic) {
      {
        // A panic is counted here and again as a failure below. The lock is gone by then, so
        // panic_mutex_ is not held while failure_mutex_ is taken.
        std::lock_guard lock(panic_mutex_);
        auto [it, inserted] = panic_counts_.try_emplace(std::string(plugin.name()), 0);
        ++it->second;
      }
    } else if (observability::logger().should_log(spdlog::level::warn)) {
      observability::logger().warn("plugin '{}' execution error: {}", plugin.name(), error.to_string());
    }
    record_plugin_failure(plugin.name());
    return std::nullopt;
  }

  CompressResult result = std::move(outcome.value());
  // Recorded before the chain starts, so the output size is this plugin's own; follow-ups record
  // theirs in their own calls.
  if (audit_enabled_) record_audit_effect(plugin, slice.view().size(), estimated_result_bytes(result));

  std::vector<std::string_view> chain = plugin.next_plugins();
  for (std::string_view next_name : chain) {
    const Plugin* next = find_plugin(next_name);
    if (next == nullptr) continue;
    bool replaced_any = false;
    std::vector<Token> tokens;
    tokens.reserve(result.tokens.size());
    // Tokens are moved into a new list in their order, which then becomes the input of the next
    // follow-up.
    for (Token& token : result.tokens) {
      if (!token.is_text()) {
        tokens.push_back(std::move(token));
        continue;
      }
      // The plugin's own records and summaries are its format: the follow-up plugin reads only the runs
      // of lines between them, and the record lines stay as they are.
      const std::string_view text = token.value();
      bool any_run_replaced = false;
      // Whether a run came back rewritten: a token whose runs were all declined stays one token, its lines
      // not copied one by one for nothing.
      bool any_run_rewritten = false;
      struct RunOutcome {
        std::string_view run;
        std::optional<CompressResult> sub;
      };
      std::vector<RunOutcome> runs;
      for_each_run_outside_records(text, [&](std::string_view run, bool is_record) {
        if (is_record || run.empty()) {
          runs.push_back({run, std::nullopt});
          return;
        }
        // The run is a view of what the token holds, and the token list is replaced after this
        // pass; the copy in the arena depends on neither.
        Slice& piece = arena_slice(arena, slice, arena.alloc_str(run));
        piece.id = 0;
        // A follow-up plugin rewrites only the runs it claims: a summary of one tool's output never runs
        // over another tool's lines (a listing after a prompt is no plan of an infrastructure tool). A run
        // it declines is passed over, as a pass that changes nothing, and the chain goes on.
        if (!next->claims(piece)) {
          any_run_replaced = true;
          runs.push_back({run, std::nullopt});
          return;
        }
        std::optional<CompressResult> sub =
            execute_plugin_chain_fast(*next, piece, dict, dedup, arena, converter, depth + 1);
        // A run whose follow-up failed or was too deep sets neither flag and keeps its text.
        if (sub) any_run_replaced = any_run_rewritten = true;
        runs.push_back({run, std::move(sub)});
      });
      if (any_run_replaced) replaced_any = true;
      if (!any_run_rewritten) {
        tokens.push_back(std::move(token));
        continue;
      }
      for (RunOutcome& done : runs) {
        if (!done.sub) {
          // The token is not moved on this path, so the view is still good to copy from.
          tokens.push_back(Token::text(std::string(done.run)));
          continue;
        }
        for (Token& t : done.sub->tokens) tokens.push_back(std::move(t));
      }
    }
    result.tokens = std::move(tokens);
    // The chain ends at the first follow-up that neither rewrote nor declined a run, as when it
    // failed on each one or the tokens held only records.
    if (!replaced_any) break;
  }
  return result;
}

// Gives the plugin's output without its follow-ups, and only when it has some and reads_no_more
// accepts that output. This is a full run of the plugin: a failure is counted, and an audit in
// progress records it.
std::optional<CompressResult> PluginDispatcher::own_rewrite_reading_less(
    const Plugin& plugin, const Slice& slice, dictionary_engine::DictionaryEngine& dict,
    dedup_engine::DedupEngine& dedup, utils::Arena& arena, timestamp_converter::TimestampConverter& converter,
    KeyLedger& ledger) const {
  if (plugin.next_plugins().empty()) return std::nullopt;
  // At the deepest depth the chained calls do nothing: the plugin's output comes back as it wrote it.
  std::optional<CompressResult> own = execute_plugin_chain_fast(plugin, slice, dict, dedup, arena, converter, kMaxChainDepth);
  if (!own || !reads_no_more(slice.view(), *own, dict, ledger)) return std::nullopt;
  return own;
}

namespace {

// The failure scope the thread holds, if any (the innermost one).
thread_local PluginDispatcher::FailureScope* tl_failure_scope = nullptr;

// Adds `count` failures of the plugin `name` to `counts`: whether they put it on the blacklist.
bool add_failures(PluginCounts& counts, std::string_view name, int32_t count) {
  auto [it, inserted] = counts.try_emplace(std::string(name), 0);
  // Comparing before and after makes the result true only on the crossing: with a limit of 3,
  // going from 2 to 4 gives true, from 4 to 5 false. Callers rely on this to count each plugin
  // once in blacklisted_.
  const bool was = it->second >= kBlacklistFailures;
  it->second += count;
  return !was && it->second >= kBlacklistFailures;
}

}  // namespace

// Scopes nest through outer_ as a stack of the thread, so they must end on the thread that made
// them, in reverse order.
PluginDispatcher::FailureScope::FailureScope(const PluginDispatcher& dispatcher)
    : dispatcher_(dispatcher), outer_(tl_failure_scope) {
  tl_failure_scope = this;
}

// The counts go to the dispatcher's shared map even when an outer scope exists. Failures too few
// for the limit in one scope can still reach it here, added to earlier ones.
PluginDispatcher::FailureScope::~FailureScope() {
  tl_failure_scope = outer_;
  if (counts_.empty()) return;
  std::lock_guard lock(dispatcher_.failure_mutex_);
  for (const auto& [name, count] : counts_) {
    if (add_failures(dispatcher_.failure_counts_, name, count)) {
      dispatcher_.blacklisted_.fetch_add(1, std::memory_order_release);
    }
  }
}

// Only the innermost scope is looked at: if it belongs to another dispatcher the result is null,
// even when an outer one is this dispatcher's.
PluginDispatcher::FailureScope* PluginDispatcher::failure_scope() const {
  FailureScope* scope = tl_failure_scope;
  return scope != nullptr && &scope->dispatcher_ == this ? scope : nullptr;
}

void PluginDispatcher::record_plugin_failure(std::string_view name) const {
  if (FailureScope* scope = failure_scope()) {
    if (add_failures(scope->counts_, name, 1)) ++scope->blacklisted_;
  } else {
    std::lock_guard lock(failure_mutex_);
    if (add_failures(failure_counts_, name, 1)) blacklisted_.fetch_add(1, std::memory_order_release);
  }
  observability::logger().warn("plugin '{}' recorded failure (blacklist counting)", name);
}

// Within a scope only the scope's own failures count; the shared blacklist is not consulted.
bool PluginDispatcher::blacklist_in_force() const {
  if (const FailureScope* scope = failure_scope()) return scope->blacklisted_ != 0;
  return blacklisted_.load(std::memory_order_acquire) != 0;
}

bool PluginDispatcher::is_plugin_blacklisted(std::string_view name) const {
  if (const FailureScope* scope = failure_scope()) {
    if (scope->blacklisted_ == 0) return false;
    auto it = scope->counts_.find(name);
    return it != scope->counts_.end() && it->second >= kBlacklistFailures;
  }
  // The atomic count spares the lock while no plugin is blacklisted; the map itself is read only
  // under the mutex.
  if (blacklisted_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(failure_mutex_);
  auto it = failure_counts_.find(name);
  return it != failure_counts_.end() && it->second >= kBlacklistFailures;
}

void PluginDispatcher::record_audit_effect(const Plugin& plugin, uint64_t input_bytes, uint64_t output_bytes) const {
  std::string_view name = plugin.name();
  uint8_t priority = plugin.priority();
  std::lock_guard lock(audit_mutex_);
  auto it = std::find_if(audit_effects_.begin(), audit_effects_.end(),
                         [&](const PluginAuditEffect& e) { return e.plugin_id == name; });
  if (it != audit_effects_.end()) {
    it->invocation_count += 1;
    it->input_bytes += input_bytes;
    it->output_estimated_bytes += output_bytes;
    // Judged per call and never reset: 100 bytes to 80 and then 80 to 100 leave equal totals, yet
    // the entry stays marked.
    if (input_bytes != output_bytes) it->changed = true;
    return;
  }
  audit_effects_.push_back(PluginAuditEffect{std::string(name), priority, 1, input_bytes, output_bytes,
                                             input_bytes != output_bytes});
}

void PluginDispatcher::begin_audit_trace() {
  audit_enabled_ = true;
  {
    std::lock_guard lock(audit_mutex_);
    audit_effects_.clear();
  }
  ansi_bytes_stripped_.store(0, std::memory_order_relaxed);
}

std::vector<PluginAuditEffect> PluginDispatcher::take_audit_effects() {
  audit_enabled_ = false;
  std::vector<PluginAuditEffect> effects;
  {
    std::lock_guard lock(audit_mutex_);
    // Swapping empties the shared list under the lock, and the sort then works on a local one.
    effects.swap(audit_effects_);
  }
  // Parallel workers record in whatever order they first succeed; report in registry order instead.
  auto position = [&](const PluginAuditEffect& e) {
    auto it = name_index().find(e.plugin_id);
    // A name not in the registry sorts after all registered plugins.
    return it == name_index().end() ? plugins_.size() : it->second;
  };
  std::stable_sort(effects.begin(), effects.end(),
                   [&](const PluginAuditEffect& a, const PluginAuditEffect& b) { return position(a) < position(b); });
  return effects;
}

std::vector<PluginAuditDescriptor> PluginDispatcher::audit_plugin_chain() const {
  std::vector<PluginAuditDescriptor> out;
  out.reserve(plugins_.size());
  for (const auto& plugin : plugins_) out.push_back({std::string(plugin->name()), plugin->priority()});
  return out;
}

// Empties the counts as it returns them, so each panic is reported by one call; panic_counts
// leaves them in place.
PluginCounts PluginDispatcher::take_panic_counts() const {
  PluginCounts out;
  std::lock_guard lock(panic_mutex_);
  out.swap(panic_counts_);
  return out;
}

PluginCounts PluginDispatcher::failure_counts() const {
  std::lock_guard lock(failure_mutex_);
  return failure_counts_;
}

PluginCounts PluginDispatcher::panic_counts() const {
  std::lock_guard lock(panic_mutex_);
  return panic_counts_;
}

}  // namespace ql::core::plugin_dispatcher
