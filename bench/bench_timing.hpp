// Best-of timing and one printed row per measurement, shared by the throughput benchmarks.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>

namespace ql::bench {

// The shortest of `repeats` runs of `fn`, in seconds.
inline double best_seconds(int repeats, const std::function<void()>& fn) {
  double best = std::numeric_limits<double>::max();
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// "<what>  <MB/s>  target <t>  ok|BELOW" (a target of 0 is always met).
inline void throughput_row(const char* what, size_t bytes, double seconds, double target) {
  const double mbs = static_cast<double>(bytes) / 1e6 / seconds;
  std::printf("%-52s %8.1f MB/s   target %5.0f  %s\n", what, mbs, target, mbs >= target ? "ok" : "BELOW");
}

}  // namespace ql::bench
