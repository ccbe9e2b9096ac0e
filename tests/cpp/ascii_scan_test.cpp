#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "core/utils/ascii_scan.hpp"
#include "core/utils/digit_shape.hpp"

namespace {

namespace utils = ql::core::utils;

// The byte loop the shapes stand for: the first byte that is not the shape's (a digit where it says 'd').
size_t first_misfit_by_bytes(std::string_view shape, std::string_view text) {
  for (size_t k = 0; k < shape.size(); ++k) {
    const char b = text[k];
    if (shape[k] == 'd' ? !(b >= '0' && b <= '9') : b != shape[k]) return k;
  }
  return shape.size();
}

// Random texts near each shape (its own bytes, digits' neighbours '/' and ':', bytes past ASCII, and the
// bytes that differ from a literal in the high bit alone) against the byte loop, for shapes shorter than a
// word, of one word, and ending inside a word. The scan marks itself unsure exactly when the first misfit
// is a byte past ASCII.
TEST(DigitShape, FirstMisfitIsTheByteLoops) {
  const utils::DigitShape shapes[] = {"dddd", "dd:dd:dd", "dddd-dd-dd", "dd:dd:dd.ddd", "dddd-dd-dd dd:dd:dd",
                                      "dddd-dd-ddTdd:dd:dd.ddddddZ"};
  const std::string_view texts[] = {"dddd", "dd:dd:dd", "dddd-dd-dd", "dd:dd:dd.ddd", "dddd-dd-dd dd:dd:dd",
                                    "dddd-dd-ddTdd:dd:dd.ddddddZ"};
  const char noise[] = {'/', ':', '0', '9', '5', ' ', '\xb0', '\xba', '\xad', '\xff', 'T', 'Z' | 0x20, '\0'};
  std::mt19937 rng(64);
  for (size_t i = 0; i < std::size(shapes); ++i) {
    const std::string_view shape = texts[i];
    for (int round = 0; round < 4000; ++round) {
      std::string text;
      for (char c : shape) text += c == 'd' ? static_cast<char>('0' + rng() % 10) : c;
      text += "tail";
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) text[rng() % shape.size()] = noise[rng() % std::size(noise)];
      const size_t want = first_misfit_by_bytes(shape, text);
      ASSERT_EQ(shapes[i].first_misfit(text), want) << shape << " / " << text;
      EXPECT_EQ(shapes[i].opens(text), want == shape.size());
      utils::AsciiScan scan(text);
      EXPECT_EQ(scan.shape(shapes[i]), want == shape.size());
      EXPECT_EQ(scan.unsure(), want < shape.size() && static_cast<unsigned char>(text[want]) >= 0x80) << text;
      EXPECT_EQ(scan.pos(), want == shape.size() ? shape.size() : 0u);
    }
    EXPECT_FALSE(shapes[i].opens(shape.substr(0, shape.size() - 1)));
  }
}

// A run of blanks as the patterns' "\s+" reads it: one space or more of any ASCII blank, and a byte past
// ASCII where the run may go on (a blank of another script) leaves the scan unsure.
TEST(AsciiScan, BlanksReadTheRunAndStopUnsureAtAByteBeyondAscii) {
  struct Case {
    std::string_view text;
    bool found;
    size_t pos;
    bool unsure;
  } cases[] = {
      {" x", true, 1, false},        {"  x", true, 2, false},          {" \tx", true, 2, false},
      {" ", true, 1, false},         {"", false, 0, false},            {"x", false, 0, false},
      {"\tx", true, 1, false},       {" \xc2\xa0x", true, 1, true},    {"\xc2\xa0x", false, 0, true},
      {" \r\n", true, 3, false},
  };
  for (const Case& c : cases) {
    utils::AsciiScan scan(c.text);
    EXPECT_EQ(scan.blanks(), c.found) << c.text;
    EXPECT_EQ(scan.pos(), c.pos) << c.text;
    EXPECT_EQ(scan.unsure(), c.unsure) << c.text;
  }
}

}  // namespace
