#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/observability/log.hpp"
#include "core/observability/types.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::observability {

// ---- logger ------------------------------------------------------------------------------------

namespace {

constexpr const char* kLoggerName = "quenchlet";

std::shared_ptr<spdlog::logger> make_logger() {
  if (auto existing = spdlog::get(kLoggerName)) return existing;
  auto created = std::make_shared<spdlog::logger>(kLoggerName);  // no sinks
  created->set_level(spdlog::level::off);
  try {
    spdlog::register_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by the host in the meantime: use that one.
    if (auto existing = spdlog::get(kLoggerName)) return existing;
  }
  return created;
}

}  // namespace

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger> instance = make_logger();
  return *instance;
}

void enable_logging(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level) {
  auto& log = logger();
  if (sink) log.sinks().push_back(std::move(sink));
  log.set_level(level);
}

// ---- monitor settings --------------------------------------------------------------------------

bool parse_monitor_verbose(const char* value) {
  if (value == nullptr) return false;
  std::string_view v(value);
  if (v == "1") return true;
  if (v.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    if ((v[i] | 0x20) != "true"[i]) return false;
  }
  return true;
}

uint64_t parse_monitor_min_ms(const char* value) {
  if (value == nullptr) return kDefaultMinMs;
  std::string_view v(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefaultMinMs;
  constexpr u128 kMax = ~static_cast<u128>(0);
  u128 n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultMinMs;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (n > (kMax - digit) / 10) return kDefaultMinMs;  // does not fit 128 bits
    n = n * 10 + digit;
  }
  constexpr u128 kCap = UINT64_MAX;
  return n > kCap ? UINT64_MAX : static_cast<uint64_t>(n);
}

MonitorConfig monitor_config_from_env() {
  const char* verbose = std::getenv("QL_MON_VERBOSE");
  const char* min_ms = std::getenv("QL_MON_MIN_MS");
  // A value that is not UTF-8 counts as unset.
  if (verbose && !utils::is_valid_utf8(verbose)) verbose = nullptr;
  if (min_ms && !utils::is_valid_utf8(min_ms)) min_ms = nullptr;
  return MonitorConfig{parse_monitor_verbose(verbose), parse_monitor_min_ms(min_ms)};
}

namespace {

// The override packed in one word: bit 63 present, bit 62 verbose, bits 0..61 the minimum
// (saturated; 2^62 ms is far beyond any elapsed time).
constexpr uint64_t kOverridePresent = 1ULL << 63;
constexpr uint64_t kOverrideVerbose = 1ULL << 62;
constexpr uint64_t kOverrideMinMask = kOverrideVerbose - 1;
std::atomic<uint64_t> g_override{0};

}  // namespace

MonitorConfig monitor_config() {
  uint64_t packed = g_override.load(std::memory_order_acquire);
  if (packed & kOverridePresent) {
    return MonitorConfig{(packed & kOverrideVerbose) != 0, packed & kOverrideMinMask};
  }
  static const MonitorConfig from_env = monitor_config_from_env();
  return from_env;
}

void set_monitor_config(std::optional<MonitorConfig> config) {
  uint64_t packed = 0;
  if (config) {
    packed = kOverridePresent | (config->verbose ? kOverrideVerbose : 0) |
             (config->min_ms > kOverrideMinMask ? kOverrideMinMask : config->min_ms);
  }
  g_override.store(packed, std::memory_order_release);
}

// ---- available memory ----------------------------------------------------------------------

uint64_t available_memory_from_meminfo(std::string_view meminfo) {
  std::optional<uint64_t> available;
  uint64_t free = 0, buffers = 0, cached = 0, reclaimable = 0, shmem = 0;
  bool any = false;
  while (!meminfo.empty()) {
    size_t nl = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, nl);
    meminfo = nl == std::string_view::npos ? std::string_view() : meminfo.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    uint64_t value = 0;
    bool digits = false;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      value = value * 10 + static_cast<uint64_t>(rest[i] - '0');
      digits = true;
    }
    if (!digits) continue;
    if (rest.substr(i).find("kB") != std::string_view::npos) value *= 1024;
    if (key == "MemAvailable") {
      available = value;
    } else if (key == "MemFree") {
      free = value, any = true;
    } else if (key == "Buffers") {
      buffers = value, any = true;
    } else if (key == "Cached") {
      cached = value, any = true;
    } else if (key == "SReclaimable") {
      reclaimable = value, any = true;
    } else if (key == "Shmem") {
      shmem = value;
    }
  }
  if (available) return *available;
  if (!any) return 0;
  uint64_t sum = free + buffers + cached + reclaimable;
  return sum > shmem ? sum - shmem : 0;
}

uint64_t available_memory_bytes() {
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  if (f == nullptr) return 0;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  std::fclose(f);
  return available_memory_from_meminfo(text);
}

// ---- probe lines ---------------------------------------------------------------------------

std::string u128_to_string(u128 v) {
  if (v == 0) return "0";
  char digits[40];
  size_t n = 0;
  while (v != 0) {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  std::string out;
  out.reserve(n);
  while (n > 0) out += digits[--n];
  return out;
}

std::string i128_to_string(i128 v) {
  if (v >= 0) return u128_to_string(static_cast<u128>(v));
  std::string out(1, '-');
  out += u128_to_string(static_cast<u128>(0) - static_cast<u128>(v));
  return out;
}

std::string probe_start_line(std::string_view scope, std::string_view action) {
  std::string line(kMonitorTag);
  line += " event=start scope=";
  line += scope;
  line += " action=";
  line += action;
  return line;
}

std::string probe_end_line(std::string_view scope, std::string_view action, u128 elapsed_ms, i128 mem_delta,
                           const ProbeFields& fields) {
  std::string line(kMonitorTag);
  line += " event=end scope=";
  line += scope;
  line += " action=";
  line += action;
  line += " elapsed_ms=";
  line += u128_to_string(elapsed_ms);
  line += " mem_avail_delta_bytes=";
  line += i128_to_string(mem_delta);
  line += ' ';
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += ' ';
    line += fields[i].first;
    line += '=';
    line += fields[i].second;
  }
  return line;
}

namespace {

// One write per line, so lines from several threads never mix within a line.
void write_stderr_line(const std::string& line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf += line;
  buf += '\n';
  std::fwrite(buf.data(), 1, buf.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

namespace {

// The available memory as read at most 100 ms ago: a probe's start memory when probing is not verbose.
// Such a probe writes its end line only when it took 200 ms or more (by default), and most probes end
// within microseconds; one read of /proc/meminfo then serves the probes of many calls.
uint64_t recent_available_memory_bytes() {
  static std::atomic<uint64_t> reading{0};
  static std::atomic<int64_t> read_at{0};  // steady-clock nanoseconds; 0: never read
  constexpr int64_t kFreshNs = 100'000'000;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const int64_t last = read_at.load(std::memory_order_acquire);
  if (last != 0 && now - last < kFreshNs) return reading.load(std::memory_order_relaxed);
  const uint64_t value = available_memory_bytes();
  reading.store(value, std::memory_order_relaxed);
  read_at.store(now, std::memory_order_release);
  return value;
}

}  // namespace

ScopeProbe::ScopeProbe(std::string_view scope, std::string_view action) : scope_(scope), action_(action) {
  const bool verbose = monitor_config().verbose;
  start_memory_ = verbose ? available_memory_bytes() : recent_available_memory_bytes();
  if (verbose || logger().should_log(spdlog::level::debug)) {
    std::string line = probe_start_line(scope_, action_);
    logger().debug("{}", line);
    if (verbose) write_stderr_line(line);
  }
  start_ = std::chrono::steady_clock::now();
}

ScopeProbe& ScopeProbe::add_field(std::string_view key, uint64_t value) {
  fields_.emplace_back(std::string(key), std::to_string(value));
  return *this;
}

void ScopeProbe::end() {
  if (ended_) return;
  ended_ = true;
  u128 elapsed = whole_millis(std::chrono::steady_clock::now() - start_);
  // The memory is read again only for a line that is written.
  if (!probe_end_due(monitor_config(), elapsed)) return;
  i128 delta = static_cast<i128>(available_memory_bytes()) - static_cast<i128>(start_memory_);
  std::string line = probe_end_line(scope_, action_, elapsed, delta, fields_);
  logger().info("{}", line);
  write_stderr_line(line);
}

// ---- profiler --------------------------------------------------------------------------------

namespace {

// Each thread adds its samples to its own part under its own (uncontended) lock, so that parallel
// workers timing every line do not queue on one mutex; a snapshot sums the parts. When a thread ends,
// its samples are folded into `retired` and its part leaves the list: no sample is lost, and a program
// that keeps starting threads does not keep a part for every thread it ever ran.
struct ProfilePart {
  std::mutex mutex;
  ProfileMap steps;
};

void add_steps(ProfileMap& into, const ProfileMap& from) {
  for (const auto& [step, entry] : from) {
    ProfileEntry& sum = into[step];
    sum.count += entry.count;
    sum.total_ms += entry.total_ms;
  }
}

struct Profiler {
  std::mutex mutex;  // guards `parts` and `retired`
  std::vector<std::shared_ptr<ProfilePart>> parts;
  ProfileMap retired;  // the samples of threads that have ended
};

// Never destroyed: pool threads may end after the process's static objects are gone.
Profiler& global_profiler() {
  static Profiler* GLOBAL_PROFILER = new Profiler();
  return *GLOBAL_PROFILER;
}

// A thread's hold on its part; its end folds the part into the retired samples.
struct ThreadPart {
  std::shared_ptr<ProfilePart> part = std::make_shared<ProfilePart>();
  ThreadPart() {
    Profiler& p = global_profiler();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.parts.push_back(part);
  }
  ThreadPart(const ThreadPart&) = delete;
  ThreadPart& operator=(const ThreadPart&) = delete;
  ~ThreadPart() {
    Profiler& p = global_profiler();
    std::lock_guard<std::mutex> lock(p.mutex);
    {
      std::lock_guard<std::mutex> part_lock(part->mutex);
      add_steps(p.retired, part->steps);
    }
    std::erase(p.parts, part);
  }
};

ProfilePart& thread_profile_part() {
  thread_local ThreadPart held;
  return *held.part;
}

}  // namespace

void record_profile(std::string_view step, u128 ms) { record_profile_samples(step, 1, ms); }

void record_profile_samples(std::string_view step, uint64_t count, u128 total_ms) {
  if (count == 0) return;
  ProfilePart& part = thread_profile_part();
  std::lock_guard<std::mutex> lock(part.mutex);
  auto it = part.steps.find(step);
  if (it == part.steps.end()) it = part.steps.emplace(std::string(step), ProfileEntry{}).first;
  it->second.count += count;
  it->second.total_ms += total_ms;
}

ProfileMap profile_snapshot() {
  Profiler& p = global_profiler();
  std::lock_guard<std::mutex> lock(p.mutex);
  ProfileMap out = p.retired;
  for (const auto& part : p.parts) {
    std::lock_guard<std::mutex> part_lock(part->mutex);
    add_steps(out, part->steps);
  }
  return out;
}

size_t profile_thread_parts() {
  Profiler& p = global_profiler();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.parts.size();
}

}  // namespace ql::core::observability
