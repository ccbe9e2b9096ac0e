// The shortest decimal digits that read back as the same float or double.
#pragma once
#include <charconv>
#include <string>
#include <string_view>

namespace ql::core::output {

// A positive finite value as d1.d2d3... x 10^exp10 (`digits` holds d1d2d3..., no trailing zeros).
struct ShortestDigits {
  std::string digits;
  int exp10 = 0;
};

template <class F>
ShortestDigits shortest_digits(F positive_value) {
  char sci[48];
  auto r = std::to_chars(sci, sci + sizeof sci, positive_value, std::chars_format::scientific);
  std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  size_t epos = s.find('e');
  ShortestDigits out;
  for (char c : s.substr(0, epos))
    if (c != '.') out.digits.push_back(c);
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+'), s.data() + s.size(), out.exp10);
  return out;
}

}  // namespace ql::core::output
