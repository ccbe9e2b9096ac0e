// Scope probes (timing and available-memory lines tagged "[QL_MON]") and the step profiler.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <chrono>

namespace ql::core::observability {

using u128 = unsigned __int128;
using i128 = __int128;

inline constexpr std::string_view kMonitorTag = "[QL_MON]";
inline constexpr uint64_t kDefaultMinMs = 200;

// Whether every probe line goes to standard error, and otherwise the shortest probe (in whole
// milliseconds) whose end line is still printed.
struct MonitorConfig {
  bool verbose = false;
  uint64_t min_ms = kDefaultMinMs;
  friend bool operator==(const MonitorConfig&, const MonitorConfig&) = default;
};

// QL_MON_VERBOSE: "true" in any case, or exactly "1". Unset (null), not UTF-8 or anything else: off.
bool parse_monitor_verbose(const char* value);
// QL_MON_MIN_MS: an optional "+" then decimal digits only, fitting 128 bits; anything else (unset,
// empty, a lone sign, spaces, "-5", "1.5", overflow) gives 200. Values beyond 64 bits saturate,
// which no elapsed time can reach.
uint64_t parse_monitor_min_ms(const char* value);
// Reads both variables now.
MonitorConfig monitor_config_from_env();

// The process-wide setting: the environment read once, on first use (thread-safe), unless an
// override is in place. Reading it once keeps probes on worker threads clear of concurrent
// setenv calls by the host process.
MonitorConfig monitor_config();
// Replaces the setting for the rest of the process (tests, embedding programs); nullopt goes
// back to what the environment said.
void set_monitor_config(std::optional<MonitorConfig> config);
inline bool monitor_verbose() { return monitor_config().verbose; }

// The system's available memory in bytes (MemAvailable of /proc/meminfo, else free + buffers +
// page cache + reclaimable slab - shared memory); 0 when it cannot be read.
uint64_t available_memory_bytes();
// The same figure taken from the text of a /proc/meminfo.
uint64_t available_memory_from_meminfo(std::string_view meminfo);

using ProbeFields = std::vector<std::pair<std::string, std::string>>;

std::string probe_start_line(std::string_view scope, std::string_view action);
// "[QL_MON] event=end scope=.. action=.. elapsed_ms=.. mem_avail_delta_bytes=.. <fields>"; with no
// fields the line ends in a space after the delta.
std::string probe_end_line(std::string_view scope, std::string_view action, u128 elapsed_ms, i128 mem_delta,
                           const ProbeFields& fields);
// Whether an end line is printed: always when verbose, else when the probe took at least min_ms.
inline bool probe_end_due(const MonitorConfig& config, u128 elapsed_ms) {
  return config.verbose || elapsed_ms >= config.min_ms;
}

std::string u128_to_string(u128 v);
std::string i128_to_string(i128 v);

// A probe around one operation: a start line when created, an end line with the elapsed time,
// the change in available memory and its fields when it ends (at the end of its scope, or at
// `end()`, whichever comes first). Lines go to the logger and, by the rules of MonitorConfig, to
// standard error, each in one write.
class ScopeProbe {
 public:
  // `scope` and `action` must outlive the probe (they are static texts in practice).
  ScopeProbe(std::string_view scope, std::string_view action);
  ~ScopeProbe() { end(); }
  ScopeProbe(const ScopeProbe&) = delete;
  ScopeProbe& operator=(const ScopeProbe&) = delete;

  ScopeProbe& add_field(std::string_view key, uint64_t value);
  // Emits the end line now; later calls (and the destructor) do nothing.
  void end();

 private:
  std::string_view scope_;
  std::string_view action_;
  std::chrono::steady_clock::time_point start_;
  uint64_t start_memory_ = 0;
  ProbeFields fields_;
  bool ended_ = false;
};

// Per-step timing samples shared by all threads (GLOBAL_PROFILER).
struct ProfileEntry {
  uint64_t count = 0;
  u128 total_ms = 0;
};
using ProfileMap = std::map<std::string, ProfileEntry, std::less<>>;

// Whether steps that time themselves only for the profile (the slicer's gathering of each line) read the
// clock and record their samples. Off by default: reading the clock twice a line cost more than the samples
// are worth while nothing reads the profile. Process-wide; a change reaches running calls from their next
// line on.
namespace detail {
inline std::atomic<bool> step_profiling_on{false};
}
inline bool step_profiling() { return detail::step_profiling_on.load(std::memory_order_relaxed); }
inline void set_step_profiling(bool on) { detail::step_profiling_on.store(on, std::memory_order_relaxed); }

// Adds one sample of `ms` whole milliseconds to `step`.
void record_profile(std::string_view step, u128 ms);
// Adds `count` samples of `total_ms` whole milliseconds together (a caller's batch of record_profile calls).
void record_profile_samples(std::string_view step, uint64_t count, u128 total_ms);
// A copy of the profile map, for diagnostics and tests.
ProfileMap profile_snapshot();
// How many running threads hold samples of their own (those of ended threads are folded together).
size_t profile_thread_parts();

// Whole milliseconds of a duration, rounded down (negative durations count as 0).
template <typename Rep, typename Period>
u128 whole_millis(std::chrono::duration<Rep, Period> d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<u128>(ms);
}

}  // namespace ql::core::observability
