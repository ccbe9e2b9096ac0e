// Time limits of the tests that guard against super-linear work on hostile input. A regression there is
// off by orders of magnitude, so the limits are generous; under the sanitizers, which slow code several
// times, they are ten times wider still.
#pragma once
#include <chrono>

namespace ql_test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimeLimitScale = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int kTimeLimitScale = 10;
#else
inline constexpr int kTimeLimitScale = 1;
#endif
#else
inline constexpr int kTimeLimitScale = 1;
#endif

template <class Duration>
constexpr Duration time_limit(Duration plain) {
  return plain * kTimeLimitScale;
}

constexpr double time_limit_seconds(double plain) { return plain * kTimeLimitScale; }

}  // namespace ql_test
