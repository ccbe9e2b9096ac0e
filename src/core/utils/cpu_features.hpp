#pragma once

namespace ql::core::utils {

// Whether this processor runs AVX2 instructions, asked once per process. The searches that have a wide
// form built for it take that form only where this is true.
inline bool cpu_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  // Set up here too: a table built before the processor checks' own constructor has run may ask.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace ql::core::utils
