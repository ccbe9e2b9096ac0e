/*
 * Counts heap bytes through the sanitizer allocator's hooks and turns them, with the clock, into
 * per-case statistics and limits. A static installer sets the hooks, creates the shared statistics
 * and registers the exit report before main runs. Each case's meter notes the bytes in use and
 * resets the shared peak when built; its destructor takes the differences, adds them to the
 * statistics under the mutex and then applies the limits. The peak is one global value, so meters
 * must not overlap.
 */
#include "harness.hpp"

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/utils/unicode.hpp"

namespace ql::fuzz {

namespace {

// Heap bytes in use and the highest value since the last reset, fed by the allocator's hooks (which
// run on every thread, the pool's included).
std::atomic<int64_t> g_in_use{0};
std::atomic<int64_t> g_peak{0};

void on_malloc(const volatile void*, size_t size) {
  const int64_t now = g_in_use.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) +
                      static_cast<int64_t>(size);
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the loop ends once this thread stores its value or
  // another has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void on_free(const volatile void* ptr) {
  if (ptr == nullptr) return;
  // The hook gets just the pointer, so the size to subtract is asked of the allocator.
  const size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(ptr));
  g_in_use.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
}

// Per input-size bucket (bucket b holds sizes in [2^(b-1), 2^b), bucket 0 the empty input).
struct Bucket {
  uint64_t cases = 0;
  int64_t max_peak = 0;
  size_t size_at_max = 0;
  double max_ratio = 0;  // peak bytes per input byte
};

struct Stats {
  std::mutex mutex;
  std::array<Bucket, 40> buckets{};
  uint64_t cases = 0;
  // Sum of the time spent inside meters; the time between cases is left out, unlike in the wall
  // time.
  int64_t busy_ns = 0;
  int64_t first_base = 0;  // heap in use when the second case began: what the first one left behind
  int64_t last_base = 0;   // and when the last began
  std::chrono::steady_clock::time_point first = std::chrono::steady_clock::now();
};

Stats& stats() {
  static Stats* s = new Stats();  // never destroyed: read by the exit report
  return *s;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

size_t bucket_of(size_t n) {
  size_t b = 0;
  // Counts the bits of n: 5 goes 5, 2, 1, 0 and lands in bucket 3 (sizes 4-7). The cap keeps the
  // index at 39 or below, so larger sizes share the last bucket.
  while (n != 0 && b + 1 < 40) {
    n >>= 1;
    ++b;
  }
  return b;
}

void report() {
  Stats& s = stats();
  std::lock_guard lock(s.mutex);
  if (s.cases == 0) return;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - s.first).count();
  std::fprintf(stderr, "QL-FUZZ-STATS cases=%llu wall_s=%.1f cases_per_s=%.1f in_target_cases_per_s=%.1f\n",
               static_cast<unsigned long long>(s.cases), wall, wall > 0 ? s.cases / wall : 0.0,
               s.busy_ns > 0 ? s.cases * 1e9 / static_cast<double>(s.busy_ns) : 0.0);
  std::fprintf(stderr, "QL-FUZZ-STATS heap in use between cases: %lld bytes after the first, %lld after the last\n",
               static_cast<long long>(s.first_base), static_cast<long long>(s.last_base));
  std::fprintf(stderr, "QL-FUZZ-STATS %-16s %10s %14s %12s %16s\n", "input bytes", "cases", "max peak heap",
               "at size", "max peak/byte");
  for (size_t b = 0; b < s.buckets.size(); ++b) {
    const Bucket& k = s.buckets[b];
    if (k.cases == 0) continue;
    char range[40];
    // Bucket 0 needs its own label, as b - 1 would wrap around; bucket 3 prints 4-7.
    if (b == 0)
      std::snprintf(range, sizeof range, "0");
    else
      std::snprintf(range, sizeof range, "%zu-%zu", size_t{1} << (b - 1), (size_t{1} << b) - 1);
    std::fprintf(stderr, "QL-FUZZ-STATS %-16s %10llu %14lld %12zu %16.1f\n", range,
                 static_cast<unsigned long long>(k.cases), static_cast<long long>(k.max_peak), k.size_at_max,
                 k.max_ratio);
  }
}

struct Installer {
  Installer() {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    // Creating the statistics here starts the wall clock at program start-up, not at the first
    // case.
    stats();
    std::atexit(report);
  }
};
const Installer g_installer;

}  // namespace

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "QL-FUZZ-FAILURE: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    const size_t shown = std::min<size_t>(detail.size(), 2000);
    std::fprintf(stderr, "  detail (%zu bytes): %.*s\n", detail.size(), static_cast<int>(shown), detail.data());
  }
  // abort runs no atexit handlers, so the exit report is not printed by a run that stops here.
  std::abort();
}

CaseMeter::CaseMeter(size_t input_size, CaseLimits limits)
    : input_size_(input_size), limits_(limits), start_ns_(now_ns()) {
  base_bytes_ = g_in_use.load(std::memory_order_relaxed);
  // Starting the peak at the base keeps the difference taken in the destructor from going below
  // zero.
  g_peak.store(base_bytes_, std::memory_order_relaxed);
}

CaseMeter::~CaseMeter() {
  // Peak and time are read first, so waiting for the lock and the bookkeeping below are not
  // charged to the case.
  const int64_t peak = g_peak.load(std::memory_order_relaxed) - base_bytes_;
  const int64_t spent = now_ns() - start_ns_;
  Stats& s = stats();
  std::lock_guard lock(s.mutex);
  // `cases` is not yet incremented: 1 means the second case is ending. After a single case
  // `first_base` is still 0.
  if (s.cases == 1) s.first_base = base_bytes_;
  s.last_base = base_bytes_;
  ++s.cases;
  s.busy_ns += spent;
  Bucket& k = s.buckets[bucket_of(input_size_)];
  ++k.cases;
  if (peak > k.max_peak) {
    k.max_peak = peak;
    k.size_at_max = input_size_;
  }
  // An empty input counts as one byte, which avoids dividing by zero.
  const double ratio = static_cast<double>(peak) / static_cast<double>(std::max<size_t>(input_size_, 1));
  k.max_ratio = std::max(k.max_ratio, ratio);
  // Checked after the case is recorded; a case exactly at its limit passes.
  if (limits_.max_seconds > 0 && static_cast<double>(spent) > limits_.max_seconds * 1e9) {
    fail("case ran past its time limit", std::to_string(static_cast<double>(spent) / 1e9) + " s");
  }
  if (limits_.max_peak_bytes > 0 && peak > limits_.max_peak_bytes) {
    fail("case passed its heap limit", std::to_string(peak) + " bytes at its peak");
  }
}

bool is_text(std::string_view bytes) { return core::utils::is_valid_utf8(bytes); }

}  // namespace ql::fuzz
