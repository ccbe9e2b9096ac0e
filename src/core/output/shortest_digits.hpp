// The shortest decimal digits that read back as the same float or double.
#pragma once
#include <charconv>
#include <cstdint>
#include <string_view>

namespace ql::core::output {

// A positive finite value as d1.d2d3... x 10^exp10 (`digits()` holds d1d2d3..., no trailing zeros).
struct ShortestDigits {
  char buf[24];  // a double has at most 17 significant digits
  uint8_t length = 0;
  int exp10 = 0;
  std::string_view digits() const { return {buf, length}; }
};

template <class F>
ShortestDigits shortest_digits(F positive_value) {
  char sci[48];
  const auto r = std::to_chars(sci, sci + sizeof sci, positive_value, std::chars_format::scientific);
  // "d[.ddd]e(+|-)XX": the digits without the point, then the exponent's sign and digits.
  ShortestDigits out;
  const char* p = sci;
  for (; *p != 'e'; ++p)
    if (*p != '.') out.buf[out.length++] = *p;
  const bool negative = p[1] == '-';
  int e = 0;
  for (p += 2; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  out.exp10 = negative ? -e : e;
  return out;
}

}  // namespace ql::core::output
