// Per-run figures: module timings, per-plugin statistics, a bounded error log and run totals.
// The collector has no lock: only the thread that runs the pipeline touches it. Parallel workers fill
// their own DispatchMetricsDelta, which the calling thread merges afterwards in chunk order.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"
#include "core/plugin_dispatcher/types.hpp"

namespace ql::core::metrics {

using Duration = std::chrono::nanoseconds;

// a + b; an overflow is fatal ("overflow when adding durations").
Duration add_durations(Duration a, Duration b);

struct MetricsConfig {
  uint64_t error_log_limit = 100;
  bool enabled = true;            // master switch
  bool module_timing = true;      // start_module / end_module
  bool plugin_statistics = true;  // per-plugin counters and fallback counts
  bool error_log = true;          // log_plugin_error
};

// The modules whose time is accumulated; other names given to end_module are dropped.
inline constexpr std::array<std::string_view, 8> kKnownModules = {
    "stream_reader",     "text_slicer",  "content_analyzer",     "plugin_dispatcher",
    "dictionary_engine", "dedup_engine", "compression_pipeline", "rehydration_pipeline"};

struct PluginStats {
  uint64_t detect_count = 0;
  uint64_t compress_count = 0;
  uint64_t decompress_count = 0;
  uint64_t panic_count = 0;
  uint64_t fallback_count = 0;
  Duration detect_time{0};
  Duration compress_time{0};
  Duration decompress_time{0};
};

struct ErrorLog {
  std::optional<uint64_t> slice_id;
  std::string module;
  std::string error_kind;
  std::string message;
  std::optional<std::string> plugin_name;
  std::chrono::system_clock::time_point timestamp;
};

// Name used for dispatch results that no plugin produced.
inline constexpr std::string_view kPassthroughName = "dispatcher_passthrough";
inline constexpr std::string_view kDegradedKind = "dispatcher_degraded";

struct DeltaError {
  std::string kind;
  std::string message;
  std::optional<std::string> plugin_name;
  std::optional<uint64_t> slice_id;
  friend bool operator==(const DeltaError&, const DeltaError&) = default;
};

struct CountAndTime {
  uint64_t count = 0;
  Duration total{0};
  friend bool operator==(const CountAndTime&, const CountAndTime&) = default;
};

// The dispatch outcomes of one road (or one parallel chunk); maps ordered by plugin name.
struct DispatchMetricsDelta {
  std::vector<DeltaError> errors;
  std::map<std::string, CountAndTime, std::less<>> detect;
  std::map<std::string, CountAndTime, std::less<>> compress;
  std::map<std::string, uint64_t, std::less<>> fallbacks;
};

// Records one dispatched slice: `elapsed` runs from just before candidate selection to the end of dispatch.
void collect_dispatch_metrics_delta(DispatchMetricsDelta& delta, const plugin_dispatcher::CompressResult& result,
                                    Duration elapsed, std::optional<uint64_t> slice_id);

class MetricsCollector {
 public:
  explicit MetricsCollector(MetricsConfig config = {});

  void start_module(std::string_view module);
  void end_module(std::string_view module);

  void inc_plugin_panic(std::string_view plugin);
  void inc_plugin_fallback_by(std::string_view plugin, uint64_t n);
  // Plugins whose fallback count is above 0, ordered by name; empty when statistics are off.
  std::map<std::string, uint64_t, std::less<>> plugin_fallback_counts() const;
  void record_plugin_detect_batch(std::string_view plugin, uint64_t count, Duration total);
  void record_plugin_compress_batch(std::string_view plugin, uint64_t count, Duration total);
  void record_plugin_decompress(std::string_view plugin, Duration duration);

  // Appends an entry stamped with the current UTC time while the log is below its limit.
  void log_plugin_error(std::string_view module, std::optional<std::string_view> plugin, std::string_view error_kind,
                        std::string_view message, std::optional<uint64_t> slice_id);

  // Merges a road's delta after taking the dispatcher's contained-fault counts (which leaves them empty).
  void apply_dispatch_metrics_delta(const DispatchMetricsDelta& delta,
                                    const plugin_dispatcher::PluginDispatcher& dispatcher);
  // The same with the panic counts already taken.
  void apply_dispatch_metrics_delta(const DispatchMetricsDelta& delta, const plugin_dispatcher::PluginCounts& panics);

  // Run totals; written only while the collector is enabled.
  void set_input_bytes(uint64_t n);
  void set_output_bytes(uint64_t n);
  void add_slices(uint64_t n);

  // Readers.
  const MetricsConfig& config() const { return config_; }
  bool enabled() const { return config_.enabled; }
  // Accumulated time of a known module; nothing for other names.
  std::optional<Duration> module_duration(std::string_view module) const;
  bool module_started(std::string_view module) const { return module_starts_.count(module) != 0; }
  const std::map<std::string, PluginStats, std::less<>>& plugin_stats() const { return plugin_stats_; }
  const std::vector<ErrorLog>& error_log() const { return error_log_; }
  uint64_t input_bytes() const { return input_bytes_; }
  uint64_t output_bytes() const { return output_bytes_; }
  uint64_t slices() const { return slices_; }

 private:
  bool timing_on() const { return config_.enabled && config_.module_timing; }
  bool stats_on() const { return config_.enabled && config_.plugin_statistics; }
  PluginStats& stats_for(std::string_view plugin);

  MetricsConfig config_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> module_starts_;
  std::array<Duration, kKnownModules.size()> module_durations_{};
  std::map<std::string, PluginStats, std::less<>> plugin_stats_;
  std::vector<ErrorLog> error_log_;
  uint64_t input_bytes_ = 0;
  uint64_t output_bytes_ = 0;
  uint64_t slices_ = 0;
};

}  // namespace ql::core::metrics
