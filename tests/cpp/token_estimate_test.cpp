#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/utils/token_estimate.hpp"
#include "time_limit.hpp"

using ql::core::utils::estimate_entry_tokens;
using ql::core::utils::estimate_tokens;

namespace {

// A count bounded by `limit`: the whole count within the limit, a number above it (and no more than the
// whole count) otherwise.
void expect_bounded(uint64_t bounded, uint64_t whole, uint64_t limit, const std::string& label) {
  if (whole <= limit) {
    EXPECT_EQ(bounded, whole) << label << limit;
  } else {
    EXPECT_GT(bounded, limit) << label << limit;
    EXPECT_LE(bounded, whole) << label << limit;
  }
}

}  // namespace

// Piece counts of the o200k pre-tokeniser pattern, as a regex engine splits these texts.
TEST(TokenEstimate, CountsThePreTokeniserPieces) {
  struct Case {
    std::string text;
    uint64_t pieces;
  } cases[] = {
      {"", 0},
      {"hello", 1},
      {" hello world", 2},
      {"HelloWorld", 2},
      {"ABC123def", 3},
      {"        return value;", 4},  // all spaces but the last, then " return"
      {"  \n  foo", 3},
      {"foo \nbar", 3},
      {"..bar", 2},
      {"a/b/c.txt\n", 5},
      {"1234567", 3},  // numbers go by three
      {" 42", 2},
      {"\t.x", 2},
      {"don't stop", 2},
      {"USER'S", 1},
      {"x  .y", 4},
      {"\r\n\r\n", 1},
      {"   ", 1},
      {"$P12/src/main.cpp:10:5: error: 'foo' was not declared", 19},  // "$" apart from "P"
      {"$M1$M2 $home", 8},
      // Record tags a model reads in four pieces; a dictionary key or another capital word in two.
      {"$NINJA 12/40 CXX", 9},
      {"$TOML|", 5},
      {"$NINJAS $TOMLS $PK3 $HOME", 9},
      {"na\xC3\xAFve caf\xC3\xA9 \xE2\x80\x93 \xE6\x9D\xB1\xE4\xBA\xAC \xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94", 7},
      {"a\xC2\xA0" "b", 2},
      {"  \t\n\n  x", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.pieces) << testing::PrintToString(c.text);
}

TEST(TokenEstimate, EntryIsItsKeyValueLine) {
  EXPECT_EQ(estimate_entry_tokens("$M3", "notificationPublisher"), estimate_tokens("$M3=notificationPublisher\n"));
}

TEST(TokenEstimate, InvalidBytesAndCutCharactersAreCounted) {
  EXPECT_GT(estimate_tokens("abc\xFF\xFE def"), 0u);
  EXPECT_GT(estimate_tokens("x\xE6\x9D"), 0u);  // a character cut at the end
}

TEST(TokenEstimate, ReadsAsciiLogsFast) {
  std::string log;
  while (log.size() < (size_t{16} << 20)) {
    log += "[2026-12-14T18:01:02.113Z] INFO  src/core/loader.cpp:211: import of customers.csv: 1204 rows read\n";
  }
  const auto start = std::chrono::steady_clock::now();
  const uint64_t pieces = estimate_tokens(log);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(pieces, log.size() / 8);
  // 300 MB/s in a release build, with room for a loaded machine; the sanitizers widen it further.
  EXPECT_LT(seconds, ql_test::time_limit_seconds(static_cast<double>(log.size()) / 300e6 * 10));
  RecordProperty("mb_per_s", static_cast<int>(static_cast<double>(log.size()) / seconds / 1e6));
}

// A long text counted in parts on the pool gives the whole text's count, whatever stands around the
// places it may be cut (line ends, blanks, punctuation, digits, keys, non-ASCII text and invalid bytes).
TEST(TokenEstimate, CountInPartsIsTheWholeCount) {
  const std::string lines[] = {
      "make[2]: Entering directory '/home/u/p'\n",
      "  indented line\n",
      "Word after blanks\r\n",
      ";;\n\nAnother\n",
      "12345\nabc 678\n",
      "$M12 key\n$PK3\n",
      "naïve café — 東京\n",
      "bad \xff\xfe bytes\n",
      "it's done\nDon't\n",
      "/usr/lib/x.so\n/\n",
      "\t\ttabs\n \n",
      "[ 42%] Building CXX object a.o\n[3/9] b\n",
      "x.\n.\n//\n-- y\n",
      "'s\n's\n1\n22\n",
  };
  // Long texts, and texts of a few hundred KiB (counted whole on the calling thread).
  for (const size_t size : {size_t{5} << 20, size_t{300} << 10}) {
    for (const std::string& line : lines) {
      std::string text;
      for (size_t i = 0; text.size() < size; ++i) {
        text += line;
        text += lines[i % std::size(lines)];
      }
      const uint64_t whole = estimate_tokens(text);
      EXPECT_EQ(ql::core::utils::estimate_tokens_in_parts(text), whole) << line;
      // Counted in parts up to a limit: the whole count within the limit, a number above it otherwise.
      for (uint64_t limit : {uint64_t{0}, whole / 3, whole - 1, whole, UINT64_MAX}) {
        expect_bounded(ql::core::utils::estimate_tokens_up_to_in_parts(text, limit), whole, limit, line);
      }
    }
  }
}

// A count bounded by a limit is the whole count when that is within the limit, and a number above the
// limit otherwise; an early stop remembered for a long text never stands in for a later whole count.
TEST(TokenEstimate, BoundedCountAgreesWithTheWholeCount) {
  std::string long_text;
  while (long_text.size() < 4096) long_text += "M  src/core/$P12/file_42.cpp don't\n  \xC3\xA9t\xC3\xA9 12345\n";
  const std::string texts[] = {"", "hello", " a/b/c.txt\n$M1$M2", long_text, long_text + "tail"};
  for (const std::string& text : texts) {
    const uint64_t whole = estimate_tokens(text);
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, whole / 2, whole - (whole > 0), whole, whole + 1, UINT64_MAX}) {
      expect_bounded(ql::core::utils::estimate_tokens_up_to(text, limit), whole, limit, "");
    }
  }
  // A fresh long text counted first with a low limit, then whole.
  const std::string fresh = long_text + "fresh";
  EXPECT_GT(ql::core::utils::estimate_tokens_up_to(fresh, 3), 3u);
  EXPECT_EQ(estimate_tokens(fresh), estimate_tokens(long_text) + 1);
}

// A long text counted under rising limits goes on from where the last count stopped: every answer is
// still the whole count within the limit and a number above it otherwise, the whole count being taken on
// another thread (whose remembered counts are its own).
TEST(TokenEstimate, RisingLimitsOnOneTextAgreeWithTheWholeCount) {
  const std::string shapes[] = {
      "M  src/core/$P12/file_42.cpp don't\n  \xC3\xA9t\xC3\xA9 12345\n",
      "$NINJA [3/9] $TOML x $M7$PK12 ab\r\n\t\t  \n",
      "naïve café — 東京 ''s 're\n   \n//--\n",
      "0x7fff12345678 <main+0x1a>: mov %rax,%rbx\n",
  };
  for (const std::string& shape : shapes) {
    std::string text;
    for (size_t i = 0; text.size() < 20000; ++i) text += shape.substr(i % shape.size()) + shape;
    uint64_t whole = 0;
    std::thread([&] { whole = estimate_tokens(text); }).join();
    ASSERT_GT(whole, 8u);
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{7}, whole / 3, whole / 2, whole - 1, whole, UINT64_MAX}) {
      expect_bounded(ql::core::utils::estimate_tokens_up_to(text, limit), whole, limit, shape);
    }
    EXPECT_EQ(estimate_tokens(text), whole) << shape;
  }
}
