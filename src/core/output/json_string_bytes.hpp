// The bytes a JSON string cannot hold as they are: a quote, a reverse solidus or a control byte (below
// 0x20). The writer escapes them and the reader stops at them; both find them sixteen bytes at a time.
#pragma once
#if defined(__SSE2__)
#include <emmintrin.h>

#include <cstdint>

namespace ql::core::output {

// Bit i set when byte i of `x` is one of those bytes.
inline uint32_t json_special_bits(__m128i x) {
  const __m128i control = _mm_set1_epi8(0x1f);
  const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                                   _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
  return static_cast<uint32_t>(_mm_movemask_epi8(hit));
}

}  // namespace ql::core::output
#endif
