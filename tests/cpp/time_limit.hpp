// Time limits of the tests that guard against super-linear work on hostile input. A regression there is
// off by orders of magnitude, so the limits are generous; under the sanitizers, which slow code several
// times, they are ten times wider still.
#pragma once
#include <chrono>

namespace ql_test {

// Whether the address sanitizer is on: it slows code and brings its own malloc.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// Whether the thread sanitizer is on: it slows code more still, and brings its own malloc too.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kUnderThreadSanitizer = true;
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

// Whether either sanitizer is on.
inline constexpr bool kUnderSanitizer = kUnderAddressSanitizer || kUnderThreadSanitizer;

inline constexpr int kTimeLimitScale = kUnderSanitizer ? 10 : 1;

template <class Duration>
constexpr Duration time_limit(Duration plain) {
  return plain * kTimeLimitScale;
}

constexpr double time_limit_seconds(double plain) { return plain * kTimeLimitScale; }

}  // namespace ql_test
