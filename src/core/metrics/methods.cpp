/*
 * Turns the outcomes of dispatched slices into per-plugin counters, module timings and a capped
 * error log. Data takes two steps: collect_dispatch_metrics_delta writes only to the delta it is
 * given and touches no collector, then apply_dispatch_metrics_delta feeds that delta through the
 * collector's own recording methods. Each of those methods checks the config switches itself, so a
 * merge into a disabled collector changes none of its figures. Durations are summed through
 * add_durations, which ends the process on overflow rather than wrapping.
 */
#include <cstdio>
#include <cstdlib>

#include "core/metrics/types.hpp"

namespace ql::core::metrics {

namespace {

// The position found here is also the slot in module_durations_, so both arrays must keep the same
// order and size.
std::optional<size_t> known_module_index(std::string_view module) {
  for (size_t i = 0; i < kKnownModules.size(); ++i)
    if (kKnownModules[i] == module) return i;
  return std::nullopt;
}

void add_count_and_time(std::map<std::string, CountAndTime, std::less<>>& map, std::string_view name,
                        Duration elapsed) {
  // The maps' transparent comparator lets find take the view directly; a std::string is built only
  // when a name is first seen.
  auto it = map.find(name);
  if (it == map.end()) it = map.emplace(std::string(name), CountAndTime{}).first;
  it->second.count += 1;
  it->second.total = add_durations(it->second.total, elapsed);
}

// The returned view points into the result's metadata or at a literal, so it must not outlive the
// result. Missing metadata and a missing key both give "unknown", which the fallback test below
// does not match.
std::string_view metadata_value(const plugin_dispatcher::CompressResult& result, std::string_view key) {
  if (!result.metadata) return "unknown";
  auto it = result.metadata->find(key);
  return it == result.metadata->end() ? std::string_view("unknown") : std::string_view(it->second);
}

}  // namespace

Duration add_durations(Duration a, Duration b) {
  Duration::rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    std::fputs("overflow when adding durations\n", stderr);
    std::abort();
  }
  return Duration(sum);
}

void collect_dispatch_metrics_delta(DispatchMetricsDelta& delta, const plugin_dispatcher::CompressResult& result,
                                    Duration elapsed, std::optional<uint64_t> slice_id) {
  std::string_view name = kPassthroughName;
  // A result without a plugin counts under the passthrough name for compression only. With a
  // plugin, the same elapsed time goes to both maps: a 5 ns slice adds 5 ns to detect and 5 ns to
  // compress, so the two totals must not be summed.
  if (result.plugin_name) {
    name = *result.plugin_name;
    add_count_and_time(delta.detect, name, elapsed);
  }
  add_count_and_time(delta.compress, name, elapsed);

  std::string_view tier = metadata_value(result, "parse_tier");
  std::string_view reason = metadata_value(result, "parse_reason");
  // Either condition alone is enough, and a slice meeting both still counts as one fallback and
  // one error.
  if (tier == "degraded" || reason == "plugin_failed") {
    auto it = delta.fallbacks.find(name);
    if (it == delta.fallbacks.end()) it = delta.fallbacks.emplace(std::string(name), 0).first;
    it->second += 1;
    DeltaError error;
    error.kind = std::string(kDegradedKind);
    error.message = "parse_tier=" + std::string(tier) + ", parse_reason=" + std::string(reason);
    if (result.plugin_name) error.plugin_name = std::string(*result.plugin_name);
    error.slice_id = slice_id;
    delta.errors.push_back(std::move(error));
  }
}

MetricsCollector::MetricsCollector(MetricsConfig config) : config_(config) {}

void MetricsCollector::start_module(std::string_view module) {
  if (!timing_on()) return;
  auto now = std::chrono::steady_clock::now();
  auto it = module_starts_.find(module);
  if (it == module_starts_.end()) {
    module_starts_.emplace(std::string(module), now);
  } else {
    // Starting a module again before it ends restarts its clock; the earlier start is lost, so
    // nested runs of one name are not summed.
    it->second = now;
  }
}

void MetricsCollector::end_module(std::string_view module) {
  if (!timing_on()) return;
  auto it = module_starts_.find(module);
  // An end without a matching start adds nothing.
  if (it == module_starts_.end()) return;
  auto elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - it->second);
  // Erased before the name is checked, so unknown modules leave no start behind and a second end
  // has no effect.
  module_starts_.erase(it);
  if (auto index = known_module_index(module)) {
    module_durations_[*index] = add_durations(module_durations_[*index], elapsed);
  }
}

std::optional<Duration> MetricsCollector::module_duration(std::string_view module) const {
  // A known module that has never run gives zero, not nullopt.
  if (auto index = known_module_index(module)) return module_durations_[*index];
  return std::nullopt;
}

// Creates a zeroed entry on first use, so callers test their switches and zero counts first;
// otherwise plugins with nothing recorded would show up in plugin_stats().
PluginStats& MetricsCollector::stats_for(std::string_view plugin) {
  auto it = plugin_stats_.find(plugin);
  if (it == plugin_stats_.end()) it = plugin_stats_.emplace(std::string(plugin), PluginStats{}).first;
  return it->second;
}

void MetricsCollector::inc_plugin_panic(std::string_view plugin) {
  if (!stats_on()) return;
  stats_for(plugin).panic_count += 1;
}

void MetricsCollector::inc_plugin_fallback_by(std::string_view plugin, uint64_t n) {
  if (!stats_on() || n == 0) return;
  stats_for(plugin).fallback_count += n;
}

std::map<std::string, uint64_t, std::less<>> MetricsCollector::plugin_fallback_counts() const {
  std::map<std::string, uint64_t, std::less<>> out;
  if (!stats_on()) return out;
  for (const auto& [name, stats] : plugin_stats_)
    if (stats.fallback_count > 0) out.emplace(name, stats.fallback_count);
  return out;
}

void MetricsCollector::record_plugin_detect_batch(std::string_view plugin, uint64_t count, Duration total) {
  if (!stats_on() || count == 0) return;
  PluginStats& s = stats_for(plugin);
  s.detect_count += count;
  s.detect_time = add_durations(s.detect_time, total);
}

void MetricsCollector::record_plugin_compress_batch(std::string_view plugin, uint64_t count, Duration total) {
  if (!stats_on() || count == 0) return;
  PluginStats& s = stats_for(plugin);
  s.compress_count += count;
  s.compress_time = add_durations(s.compress_time, total);
}

void MetricsCollector::record_plugin_decompress(std::string_view plugin, Duration duration) {
  if (!stats_on()) return;
  PluginStats& s = stats_for(plugin);
  s.decompress_count += 1;
  s.decompress_time = add_durations(s.decompress_time, duration);
}

void MetricsCollector::log_plugin_error(std::string_view module, std::optional<std::string_view> plugin,
                                        std::string_view error_kind, std::string_view message,
                                        std::optional<uint64_t> slice_id) {
  if (!config_.enabled || !config_.error_log) return;
  // Once full, the log keeps its oldest entries and drops new ones. With a limit of 100 and 98
  // held, a delta of five errors adds its first two.
  if (error_log_.size() >= config_.error_log_limit) return;
  ErrorLog entry;
  entry.slice_id = slice_id;
  entry.module = std::string(module);
  entry.error_kind = std::string(error_kind);
  entry.message = std::string(message);
  if (plugin) entry.plugin_name = std::string(*plugin);
  entry.timestamp = std::chrono::system_clock::now();
  error_log_.push_back(std::move(entry));
}

void MetricsCollector::apply_dispatch_metrics_delta(const DispatchMetricsDelta& delta,
                                                    const plugin_dispatcher::PluginDispatcher& dispatcher) {
  // The counts are taken even when statistics are off, so they are then discarded rather than kept
  // for a later merge.
  apply_dispatch_metrics_delta(delta, dispatcher.take_panic_counts());
}

void MetricsCollector::apply_dispatch_metrics_delta(const DispatchMetricsDelta& delta,
                                                    const plugin_dispatcher::PluginCounts& panics) {
  for (const auto& [name, count] : panics)
    for (int32_t i = 0; i < count; ++i) inc_plugin_panic(name);
  // Merging adds to the existing figures, so each delta must be applied once; a second pass would
  // double its counts and times.
  for (const auto& [name, entry] : delta.detect) record_plugin_detect_batch(name, entry.count, entry.total);
  for (const auto& [name, entry] : delta.compress) record_plugin_compress_batch(name, entry.count, entry.total);
  for (const auto& [name, count] : delta.fallbacks) inc_plugin_fallback_by(name, count);
  for (const DeltaError& e : delta.errors) {
    std::optional<std::string_view> plugin;
    if (e.plugin_name) plugin = *e.plugin_name;
    log_plugin_error("plugin_dispatcher", plugin, e.kind, e.message, e.slice_id);
  }
}

void MetricsCollector::set_input_bytes(uint64_t n) {
  // Replaces the previous total, whereas add_slices accumulates.
  if (config_.enabled) input_bytes_ = n;
}

void MetricsCollector::set_output_bytes(uint64_t n) {
  if (config_.enabled) output_bytes_ = n;
}

void MetricsCollector::add_slices(uint64_t n) {
  if (config_.enabled) slices_ += n;
}

}  // namespace ql::core::metrics
