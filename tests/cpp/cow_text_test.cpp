#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/utils/cow_text.hpp"

using ql::core::utils::CowText;

namespace {

// A text of `n` bytes, each telling its place, so that a misplaced byte shows.
std::string bytes_of(size_t n, char first) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 26);
  return s;
}

}  // namespace

// append gives the joined bytes, owned, from every form into every form: short, medium and long, across
// each bound, a borrowed text never written through.
TEST(CowText, AppendJoinsAcrossForms) {
  const size_t sizes[] = {0, 1, 15, 16, 17, 200, 255, 256, 257, 1000};
  for (const bool borrowed : {false, true}) {
    for (const size_t a : sizes) {
      for (const size_t b : sizes) {
        const std::string before = bytes_of(a, 'a');
        const std::string more = bytes_of(b, 'A');
        CowText text = borrowed ? CowText::borrowed(before) : CowText::owned(before);
        text.append(more);
        EXPECT_EQ(text.view(), before + more) << a << " + " << b << (borrowed ? " borrowed" : "");
        EXPECT_FALSE(text.is_borrowed());
        EXPECT_GE(text.capacity(), text.size());
        EXPECT_EQ(before, bytes_of(a, 'a'));  // what was borrowed is left as it was
        CowText copy = text;  // the joined text is whole in its own form
        EXPECT_EQ(copy.view(), before + more);
        EXPECT_EQ(std::move(text).into_string(), before + more);
      }
    }
  }
}

// Views with no bytes may point nowhere (a default view's data is null): appending one to a text of any
// form, and appending to an empty text borrowed from one, give the other side's bytes without reading
// through the null pointer (the sanitizer build checks that).
TEST(CowText, ViewsWithNoBytesAreJoinedWithoutTheirPointer) {
  const std::string_view none;
  for (const size_t a : {size_t{0}, size_t{5}, size_t{200}, size_t{1000}}) {
    const std::string before = bytes_of(a, 'a');
    for (const bool borrowed : {false, true}) {
      CowText text = borrowed ? CowText::borrowed(before) : CowText::owned(before);
      text.append(none);
      EXPECT_EQ(text.view(), before) << a;
      CowText empty = borrowed ? CowText::borrowed(none) : CowText();
      empty.append(before);
      EXPECT_EQ(empty.view(), before) << a;
    }
  }
}

// A long text grows in its own string: appends within its room keep its bytes where they are, and many
// appends give every piece in order.
TEST(CowText, LongTextGrowsInPlace) {
  CowText text = CowText::owned(bytes_of(300, 'a'));
  std::string expected = bytes_of(300, 'a');
  text.append("x");
  expected += "x";
  const char* at = text.view().data();
  while (text.size() < text.capacity()) {
    text.append("y");
    expected += "y";
    EXPECT_EQ(text.view().data(), at);
  }
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = bytes_of(static_cast<size_t>(i % 40), 'a');
    text.append(piece);
    expected += piece;
  }
  EXPECT_EQ(text.view(), expected);
}
