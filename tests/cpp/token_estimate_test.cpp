#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>

#include "core/utils/call_memo.hpp"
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

// Fewer than `most` lines drawn at random from `lines`, joined.
std::string random_lines(std::mt19937_64& rng, std::span<const std::string_view> lines, size_t most) {
  std::string text;
  const size_t count = rng() % most;
  for (size_t i = 0; i < count; ++i) text += lines[rng() % lines.size()];
  return text;
}

// A text of lines drawn at random from `lines` until it holds `bytes`, and where each line starts.
struct LineText {
  LineText(std::mt19937_64& rng, std::span<const std::string_view> lines, size_t bytes) {
    while (text.size() < bytes) {
      starts.push_back(text.size());
      text += lines[rng() % lines.size()];
    }
  }
  // The `count` lines from line `first` on (to the text's end at most), their last line feed left out
  // unless `feed`.
  std::string_view view(size_t first, size_t count, bool feed) const {
    const size_t begin = starts[first];
    const size_t end = first + count < starts.size() ? starts[first + count] : text.size();
    return std::string_view(text).substr(begin, end - begin - (feed ? 0 : 1));
  }
  std::string text;
  std::vector<size_t> starts;
};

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
      "include/a.h\n/usr/include/b.h\n./c\n/d\n7\n/e\n \n/f\n\xC3\xA9\n/g\n",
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
      // Counted in parts up to a limit: the whole count within the limit, a number above it otherwise (a
      // limit far under it read only as far as it takes).
      for (uint64_t limit : {uint64_t{0}, whole / 32, whole / 3, whole - 1, whole, UINT64_MAX}) {
        expect_bounded(ql::core::utils::estimate_tokens_up_to_in_parts(text, limit), whole, limit, line);
      }
      // The same with the parts counted ahead: all of them, none (called off before it began), or only
      // until those counted read more than nothing (on two threads, the long text's later parts are
      // then never begun, and are counted by up_to).
      const std::pair<const char*, std::optional<uint64_t>> aheads[] = {
          {" (counted ahead)", UINT64_MAX}, {" (none ahead)", std::nullopt}, {" (ahead until any)", 0}};
      for (const auto& [label, enough] : aheads) {
        ql::core::utils::PartCounts parts(text);
        const std::atomic<bool> stop{!enough};
        const uint64_t ahead_until = enough.value_or(UINT64_MAX);
        tbb::task_arena(2).execute([&] { parts.count_ahead(stop, ahead_until); });
        if (enough == 0 && size > (size_t{1} << 20)) EXPECT_LT(parts.counted_ahead(), whole) << line;
        // A long view of the text takes the counts of the parts counted inside it: the view's own count,
        // whether it begins or ends mid-line, in a run of blanks or at a line's start.
        int taken = 0;
        // A guard's slice of some 128 KiB holds parts too.
        const std::pair<size_t, size_t> views[] = {
            {1, text.size() - 9}, {13, (size_t{3} << 20) + 5}, {777777, text.size()}, {40001, 40001 + (size_t{128} << 10)}};
        for (const auto& [begin, end] : views) {
          if (!enough || end > text.size() || begin >= end) continue;
          const std::string_view view = std::string_view(text).substr(begin, end - begin);
          if (const auto within = parts.count_within(view, nullptr)) {
            ++taken;
            const uint64_t view_whole = estimate_tokens(view);
            EXPECT_EQ(*within, view_whole) << line << label << " " << begin << ".." << end;
            // Up to a limit: the view's count within it, a number above it otherwise, said when whole.
            for (uint64_t limit : {uint64_t{0}, view_whole / 100, view_whole / 2, view_whole - 1, view_whole, UINT64_MAX}) {
              bool whole = false;
              const auto bounded = parts.count_up_to_within(view, limit, whole);
              ASSERT_TRUE(bounded.has_value()) << line << label;
              expect_bounded(*bounded, view_whole, limit, line + label);
              if (view_whole <= limit) EXPECT_TRUE(whole) << line << label << limit;
              if (whole) EXPECT_EQ(*bounded, view_whole) << line << label << limit;
            }
          }
        }
        if (enough == UINT64_MAX && size > (size_t{1} << 20)) EXPECT_GT(taken, 0) << line;
        for (uint64_t limit : {uint64_t{0}, whole / 3, whole - 1, whole, UINT64_MAX}) {
          expect_bounded(parts.up_to(limit), whole, limit, line + label);
        }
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

// Counts of views into the call's text are kept in the call's memo by their place, on any thread of the
// call: a view read under rising limits, here and on another thread, agrees with its whole count (a longer
// view that holds one counted before, its ends where counts add up or not, too), and a view of the same
// length at another place, or the same bytes outside the text, is never served its count.
TEST(TokenEstimate, CountsKeptByPlaceInTheCallsText) {
  std::string text;
  while (text.size() < 24000) text += "alpha beta gamma delta\n";
  while (text.size() < 48000) text += "$M1 12345678 ;;;; x\n";
  const std::string_view all(text);
  const std::string_view views[] = {all.substr(230, 11500), all.substr(7, 20000), all.substr(100),
                                     all,                     all.substr(0, 12000), all.substr(36000, 12000)};
  std::vector<uint64_t> wholes;
  for (std::string_view view : views) wholes.push_back(estimate_tokens(view));
  ASSERT_NE(wholes[4], wholes[5]);
  ql::core::utils::CallMemo memo(1u << 20);
  memo.hold_text(all);
  const ql::core::utils::CallMemoScope scope(&memo);
  for (size_t v = 0; v < std::size(views); ++v) {
    const uint64_t whole = wholes[v];
    for (uint64_t limit : {uint64_t{0}, uint64_t{5}, whole / 3, whole / 2, whole - 1, whole, UINT64_MAX}) {
      expect_bounded(ql::core::utils::estimate_tokens_up_to(views[v], limit), whole, limit, "view");
      uint64_t there = 0;
      std::thread([&] {
        const ql::core::utils::CallMemoScope same_call(&memo);
        there = ql::core::utils::estimate_tokens_up_to(views[v], limit);
      }).join();
      expect_bounded(there, whole, limit, "view on another thread");
    }
  }
  // The last views counted whole; equal bytes elsewhere, and a view of the same length at another place.
  const std::string copy(views[4]);
  EXPECT_EQ(estimate_tokens(copy), wholes[4]);
  EXPECT_EQ(estimate_tokens(views[5]), wholes[5]);
  EXPECT_EQ(estimate_tokens(all.substr(36001, 12000)), estimate_tokens(std::string(all.substr(36001, 12000))));
  // Once the memo lets go of the text, nothing is found by place.
  memo.drop_digested();
  EXPECT_EQ(estimate_tokens(views[3]), wholes[3]);
  memo.clear();
  EXPECT_EQ(estimate_tokens(views[0]), wholes[0]);
}

// A longer view of the call's text is counted from the kept counts of the views inside it (the guards'
// slices of 4 KiB on, whole or stopped at a limit, with or without their last line feed, overlapping one another): its
// count at every limit is the one it has counted afresh, with lines whose ends read differently by what
// follows them (marks, words, blanks, numbers before the line feed; indented and blank lines after it).
TEST(TokenEstimate, LongerViewsCountedFromTheViewsInsideThem) {
  const std::string_view lines[] = {"2026-12-16 05:57:40.611 UTC [16488] LOG:  listening on \"127.0.0.1\"\n",
                                    "insert into t values (9,1,0);\n", "  indented line with words\n", "\n",
                                    "trailing blanks   \n", "12345678\n", "/usr/lib/x ends\n", "word's end\n",
                                    "\tx = $M1 ;;\n", "/var ;\n", "\n", "caf\xC3\xA9 \xE2\x80\x93 done\n"};
  std::mt19937_64 rng(66);
  for (int round = 0; round < 200; ++round) {
    const LineText drawn(rng, lines, 40000);
    const std::string_view all(drawn.text);
    ql::core::utils::CallMemo memo(1u << 20);
    memo.hold_text(all);
    const ql::core::utils::CallMemoScope scope(&memo);
    for (int v = 0; v < 12; ++v) {  // the guards' slices
      const std::string_view slice = drawn.view(rng() % (drawn.starts.size() - 400), 200 + rng() % 200, rng() % 3 != 0);
      const uint64_t whole = estimate_tokens(std::string(slice));
      const uint64_t limit = rng() % 2 == 0 ? UINT64_MAX : whole - 1 - rng() % (whole / 4);
      expect_bounded(ql::core::utils::estimate_tokens_up_to(slice, limit), whole, limit, "slice");
    }
    const std::string_view longer[] = {drawn.view(rng() % 50, drawn.starts.size() / 2, true), all.substr(rng() % 2), all};
    for (std::string_view text_view : longer) {
      const uint64_t whole = estimate_tokens(std::string(text_view));
      for (uint64_t limit : {whole / 2, whole - 40, whole - 1, whole, UINT64_MAX}) {
        expect_bounded(ql::core::utils::estimate_tokens_up_to(text_view, limit), whole, limit, "longer view");
      }
    }
  }
}

// A long view of the call's text counted in parts up to a limit takes the counts the guards kept of views
// inside it (slices whole or stopped at a limit, one of them longer than a part, so that its rest is read
// in several): at every limit, the count it has counted afresh.
TEST(TokenEstimate, LongViewsCountedInPartsFromTheViewsInsideThem) {
  const std::string_view lines[] = {"[ 42%] Building CXX object src/a.cpp.o\n", "  indented line with words\n", "\n",
                                    "trailing blanks   \n", "12345678\n", "/usr/lib/x ends\n", "word's end\n",
                                    "\tx = $M1 ;;\n", "caf\xC3\xA9 \xE2\x80\x93 done\n"};
  std::mt19937_64 rng(68);
  for (int round = 0; round < 4; ++round) {
    const LineText drawn(rng, lines, size_t{3} << 19);
    ql::core::utils::CallMemo memo(1u << 26);
    memo.hold_text(drawn.text);
    const ql::core::utils::CallMemoScope scope(&memo);
    // The guards' slices: a long one from the text's start, stopped early or whole, and shorter ones after it.
    const size_t long_lines = drawn.starts.size() / 2 + rng() % (drawn.starts.size() / 4);
    std::vector<std::string_view> slices = {drawn.view(0, long_lines, true)};
    for (int v = 0; v < 8; ++v) slices.push_back(drawn.view(long_lines + 200 + rng() % 1000 * 5, 200 + rng() % 200, rng() % 3 != 0));
    for (const std::string_view slice : slices) {
      const uint64_t whole = estimate_tokens(std::string(slice));
      const uint64_t limit = rng() % 3 == 0 ? UINT64_MAX : whole / 4 + rng() % (whole / 2);
      expect_bounded(ql::core::utils::estimate_tokens_up_to(slice, limit), whole, limit, "slice");
    }
    const uint64_t whole = estimate_tokens(drawn.text);
    const uint64_t limits[] = {0, whole / 5, whole / 2, whole - 40, whole - 1, whole, UINT64_MAX};
    for (uint64_t limit : limits) {
      expect_bounded(ql::core::utils::estimate_tokens_up_to_in_parts(drawn.text, limit), whole, limit, "in parts");
    }
    // The same with the parts counted ahead, all of them or none (the parts left take the kept counts).
    for (const bool ahead : {true, false}) {
      ql::core::utils::PartCounts parts(drawn.text);
      const std::atomic<bool> stop{!ahead};
      parts.count_ahead(stop);
      for (uint64_t limit : limits) expect_bounded(parts.up_to(limit), whole, limit, ahead ? "counted ahead" : "none ahead");
    }
  }
}

// A guard's counts kept for the next pair weighed, its input a view into the call's text: kept for the
// same view and for the same bytes elsewhere, never for another view of the same length.
TEST(TokenEstimate, GuardCountsKeptForAViewOfTheCallsText) {
  std::string many, few, candidate;
  for (int i = 0; i < 1000; ++i) many += "a b c d\n", few += "abcdefg\n", candidate += "ab cd\n";
  const std::string text = many + few;
  const std::string_view a = std::string_view(text).substr(0, many.size());
  const std::string_view b = std::string_view(text).substr(many.size());
  const bool reads_a = ql::core::utils::reads_no_more(many, candidate);
  const bool reads_b = ql::core::utils::reads_no_more(few, candidate);
  ASSERT_NE(reads_a, reads_b);
  ql::core::utils::CallMemo memo(1u << 20);
  memo.hold_text(text);
  const ql::core::utils::CallMemoScope scope(&memo);
  const std::pair<std::string_view, bool> weighed[] = {{a, reads_a}, {a, reads_a}, {b, reads_b}, {b, reads_b},
                                                       {many, reads_a}, {a, reads_a}, {few, reads_b}, {b, reads_b}};
  for (const auto& [input, reads] : weighed) EXPECT_EQ(ql::core::utils::reads_no_more(input, candidate), reads);
}

namespace {

// Every reading of one text folded into `digest`: the whole count, then for every limit in `limits` the
// count, whether the text was read whole and where the reading stopped, read from the start and read on
// from where it stopped with a larger limit.
void fold_readings(std::string_view text, const std::vector<uint64_t>& limits, uint64_t& digest) {
  using ql::core::utils::count_pieces;
  auto fold = [&](uint64_t v) { digest = (digest ^ v) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL; };
  fold(count_pieces(text));
  for (uint64_t limit : limits) {
    bool whole = false;
    size_t at = 0;
    const uint64_t got = count_pieces(text, limit, &whole, 0, &at);
    fold(got);
    fold(whole);
    fold(at);
    fold(count_pieces(text, limit * 2 + 1, &whole, got, &at));
    fold(whole);
    fold(at);
  }
}

std::vector<uint64_t> limits_for(uint64_t whole) {
  return {0, 1, 2, 3, whole / 7, whole / 2, whole > 0 ? whole - 1 : 0, whole, whole + 1};
}

}  // namespace

// The counter reads generated texts as it read them before its fast path: random bytes of every value,
// texts made of the runs it tells apart (blanks before words and punctuation, numbers, contractions, keys
// and record tags, line ends and slashes, characters of two to four bytes, cut characters) and long runs of
// one class past any block it reads at once. The digests fold every count, early stop and stopping place;
// they were recorded from the counter as it was, character class by character class.
TEST(TokenEstimate, CounterReadsGeneratedTextsAsRecorded) {
  using ql::core::utils::count_pieces;
  std::mt19937_64 rng(55);
  uint64_t random_bytes = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 200, '\0');
    for (char& c : text) c = static_cast<char>(rng());
    fold_readings(text, limits_for(count_pieces(text)), random_bytes);
  }
  const std::string_view runs[] = {
      " ", "  ", "\t", "\v", "\f", "\n", "\r", "\r\n", "/", "//", "'", "'s", "'S", "'re", "'VE", "'ll", "'d", "'x",
      "$", "$M3", "$PK12", "$NINJA", "$TOML", "$NINJAS", "$TOMLx", "$home", "a", "ab", "abc", "Word", "WORD",
      "camelCase", "x", "Z", "0", "12", "123", "4567", ".", ",", "!!", "-", "=", "\"", std::string_view("\x00", 1),
      "\x7f", "\xC3\xA9", "\xC2\xA0", "\xE2\x80\x93", "\xE6\x9D\xB1", "\xEF\xBC\x92", "\xF0\x9F\x98\x80", "\xCC\x81",
      "\xE2\x80\xA8", "\xE3\x80\x80", "\xC3", "\xE6\x9D", "\xFF", "\x80", "\xDF\xBF",
  };
  uint64_t mixed_runs = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    const size_t count = rng() % 40;
    for (size_t i = 0; i < count; ++i) text += runs[rng() % std::size(runs)];
    fold_readings(text, limits_for(count_pieces(text)), mixed_runs);
  }
  uint64_t long_runs = 0;
  for (std::string_view run : {" ", "a", "Z", "\n", " \n", ".", "7", "/", "\xC3\xA9", "aB"}) {
    for (size_t length : {size_t{7}, size_t{8}, size_t{9}, size_t{63}, size_t{64}, size_t{65}, size_t{200}}) {
      for (std::string_view after : {"", " x", "x", "\xC3\xA9", ".", "\n", "'s", "1"}) {
        std::string text;
        for (size_t i = 0; i < length; ++i) text += run;
        text += after;
        fold_readings(text, limits_for(count_pieces(text)), long_runs);
        fold_readings(" " + text, {0, 1, 5}, long_runs);
      }
    }
  }
  EXPECT_EQ(random_bytes, 0xb10e0b70ac95fcc1ULL);
  EXPECT_EQ(mixed_runs, 0xe4c655a81ebd8597ULL);
  EXPECT_EQ(long_runs, 0x0f85e37763b3caaeULL);
}

namespace {

// Whether the counter gives, for `text`, what it gives read one byte at a time: the whole count, and for
// each limit the count, whether the text was read whole and where the reading stopped, read from the
// start and read on from there.
::testing::AssertionResult reads_as_bytewise(std::string_view text, const std::vector<uint64_t>& limits) {
  using ql::core::utils::count_pieces;
  using ql::core::utils::count_pieces_bytewise;
  const uint64_t whole_count = count_pieces_bytewise(text);
  if (count_pieces(text) != whole_count) {
    return ::testing::AssertionFailure() << "count " << count_pieces(text) << " not " << whole_count << " for "
                                         << testing::PrintToString(std::string(text));
  }
  for (uint64_t limit : limits) {
    bool whole = false, expected_whole = false;
    size_t at = 0, expected_at = 0;
    uint64_t got = count_pieces(text, limit, &whole, 0, &at);
    uint64_t expected = count_pieces_bytewise(text, limit, &expected_whole, 0, &expected_at);
    for (int step = 0; step < 2; ++step) {
      if (got != expected || whole != expected_whole || at != expected_at) {
        return ::testing::AssertionFailure() << "limit " << limit << " step " << step << ": " << got << "/" << whole
                                             << "/" << at << " not " << expected << "/" << expected_whole << "/"
                                             << expected_at << " for " << testing::PrintToString(std::string(text));
      }
      got = count_pieces(text, limit * 3 + 2, &whole, got, &at);
      expected = count_pieces_bytewise(text, limit * 3 + 2, &expected_whole, expected, &expected_at);
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

// The counter reads many bytes at once where the processor allows; it must count exactly as it does one
// byte at a time: random texts of every class of byte (marks, blanks, line ends, letters, numbers, '$'
// keys and record tags, contractions, characters of two to four bytes, cut characters and invalid bytes),
// long runs of each class before each class, and a short probe at every offset of a long run, so that
// words, numbers, marks and blanks start and end at every place of a block read at once.
TEST(TokenEstimate, WideReadingCountsAsBytewise) {
  std::mt19937_64 rng(57);
  const std::string_view runs[] = {
      " ", "  ", "\t", "\v", "\f", "\n", "\r", "\r\n", "/", "//", "'", "'s", "'S", "'re", "'VE", "'ll", "'d", "'x",
      "$", "$M3", "$PK12", "$NINJA", "$TOML", "$NINJAS", "$TOMLx", "$home", "$$A", "a", "ab", "abc", "Word", "WORD",
      "camelCase", "x", "Z", "0", "12", "123", "4567", ".", ",", "!!", "-", "=", "\"", "(", "]", ":",
      std::string_view("\x00", 1), "\x7f", "\x1f", "\xC3\xA9", "\xC2\xA0", "\xE2\x80\x93", "\xE6\x9D\xB1",
      "\xEF\xBC\x92", "\xD9\xA3", "\xF0\x9F\x98\x80", "\xCC\x81",
      "\xE2\x80\xA8", "\xE3\x80\x80", "\xC3", "\xE6\x9D", "\xFF", "\x80", "\xDF\xBF", " x", " .", "\n/", ".\n/",
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t count = rng() % 120;
    for (size_t i = 0; i < count; ++i) text += runs[rng() % std::size(runs)];
    const uint64_t whole = ql::core::utils::count_pieces_bytewise(text);
    ASSERT_TRUE(reads_as_bytewise(text, {0, 1, whole / 3, whole / 2, whole > 0 ? whole - 1 : 0, whole}));
  }
  for (int round = 0; round < 300; ++round) {  // long texts, read in windows far from a limit and near it
    std::string text;
    const size_t count = 500 + rng() % 1500;
    for (size_t i = 0; i < count; ++i) text += runs[rng() % std::size(runs) / (round % 2 == 0 ? 1 : 2)];
    const uint64_t whole = ql::core::utils::count_pieces_bytewise(text);
    ASSERT_TRUE(reads_as_bytewise(text, {whole / 5, whole / 2, whole > 300 ? whole - 300 : 0, whole - 1}));
  }
  // ASCII texts, where runs of words, numbers, marks and blanks are read many pieces at once up to a line
  // end, a contraction, a '$' before capitals or the text's end.
  std::vector<std::string_view> ascii;
  for (std::string_view run : runs) {
    if (std::all_of(run.begin(), run.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) ascii.push_back(run);
  }
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t count = rng() % 100;
    for (size_t i = 0; i < count; ++i) text += ascii[rng() % ascii.size()];
    const uint64_t whole = ql::core::utils::count_pieces_bytewise(text);
    ASSERT_TRUE(reads_as_bytewise(text, {0, 1, whole / 3, whole / 2, whole > 0 ? whole - 1 : 0, whole}));
  }
  for (int round = 0; round < 3000; ++round) {  // bytes of every value
    std::string text(rng() % 300, '\0');
    for (char& c : text) c = static_cast<char>(rng() % 4 == 0 ? rng() : "aZ9 \n./'$\t"[rng() % 10]);
    ASSERT_TRUE(reads_as_bytewise(text, {0, 7, 40}));
  }
  const std::string_view fillers[] = {"a", "Z", "7", " ", "\t", "\n", " \n", ".", "/", "aB", "\xC3\xA9", "ab1 "};
  const std::string_view probes[] = {"", " x", "x", "X", "1", "12345", ".", " .", "'s", "'ll ", "$NINJA ", "$M1",
                                     "\n", "  ", " \t\n ", "\xE2\x80\x93", "\xC3", "--\r\n/x", ":/",
                                     "\xEF\xBC\x92", "\xC3\xA9"};
  for (std::string_view filler : fillers) {
    for (std::string_view probe : probes) {
      for (size_t before = 0; before <= 140; ++before) {
        std::string text;
        while (text.size() < before) text += filler;
        text.resize(before);  // a filler of several bytes may be cut
        text += probe;
        const size_t after = text.size() + rng() % 80;
        while (text.size() < after) text += filler;
        ASSERT_TRUE(reads_as_bytewise(text, {0, 2, 9}));
        ASSERT_TRUE(reads_as_bytewise(text.substr(0, before + probe.size()), {1}));
      }
    }
  }
}

// A text shorter than a window that is one stretch is counted at once: every four bytes of a set that
// holds each class (and a contraction, a '$' before a capital, a line end before a blank and a byte from
// 0x80 up, which end a stretch) at the start, across the middle and at the end of texts from 8 to 63
// bytes (from 24 on read so), with limits the count passes at its first, middle and last piece.
TEST(TokenEstimate, ShortTextsCountAsBytewise) {
  const char alphabet[] = {'a', 'Z', 'l', 's', '7', ' ', '\t', '\n', '\r', '.', '/', '\'', '$', '\xC3'};
  const std::string_view fillers[] = {"ab", " x", "12", ".,", "Ab cD", "  ", "x\n", "9a"};
  std::mt19937_64 rng(65);
  for (size_t code = 0; code < 14 * 14 * 14 * 14; ++code) {
    std::string core;
    for (size_t c = code; core.size() < 4; c /= 14) core += alphabet[c % 14];
    const std::string_view filler = fillers[rng() % std::size(fillers)];
    auto fill = [&](size_t length) {
      std::string text;
      while (text.size() < length) text += filler;
      text.resize(length);
      return text;
    };
    const size_t length = 8 + rng() % 56;
    for (const std::string& text : {core + fill(4 + rng() % 4), fill(28 + rng() % 4) + core + fill(rng() % 8),
                                    fill(length - 4) + core, core + fill(length - 4)}) {
      const uint64_t whole = ql::core::utils::count_pieces_bytewise(text);
      ASSERT_TRUE(reads_as_bytewise(text, {0, whole / 2, whole > 0 ? whole - 1 : 0, whole}));
    }
  }
}

// A run of marks takes in the line ends and slashes after it ("x;\n", "]\r\n/", ":\n//"), which the wide
// reading counts inside a stretch: code and diff lines that close with a mark, before indented lines,
// blank lines, paths, numbers, UTF-8 words, '$' keys and contractions, read across window ends, from
// every place and stopped near every limit, count as they do one byte at a time.
TEST(TokenEstimate, MarksTakingInLineEndsCountAsBytewise) {
  const std::string_view closings[] = {";\n", ");\r\n", "]\n/", ":\n//", ".\n\n", "}\n/\n", ",\r\n\r\n", "-\n",
                                       "=\r", "\"\n/x", ">\n\t", "(\n \n", "*/\n", "./\n", "'\n", "$\n", ""};
  const std::string_view openings[] = {"    int x", "  ", "\t", " ", "\n", "\r\n", "foo", "Bar", "12345", "$M1 ",
                                       "it's", "/usr/lib", "-x", " ;", "\xC3\xA9t\xC3\xA9", "\xE2\x80\x93", "", "+ a",
                                       "@@ -1,2 +1,3 @@"};
  std::mt19937_64 rng(80);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t count = 1 + rng() % (round % 4 == 0 ? 200 : 30);
    for (size_t i = 0; i < count; ++i) {
      text += openings[rng() % std::size(openings)];
      text += closings[rng() % std::size(closings)];
    }
    const uint64_t whole = ql::core::utils::count_pieces_bytewise(text);
    ASSERT_TRUE(reads_as_bytewise(text, {0, 1, whole / 3, whole / 2, whole > 0 ? whole - 1 : 0, whole}));
    const size_t from = rng() % (text.size() + 1);  // a view that opens anywhere, a mark's line end too
    const std::string_view rest = std::string_view(text).substr(from);
    ASSERT_TRUE(reads_as_bytewise(rest, {0, 5, ql::core::utils::count_pieces_bytewise(rest) / 2}));
  }
}

// Every view of 0 to 64 bytes, at every place of real-shaped lines (build and test logs, a shell prompt,
// CRLF lines, UTF-8 words and cut characters, runs of digits, marks and blanks, long words, '$' keys,
// contractions, and marks before line ends and slashes), counts as it does one byte at a time: the short texts the guards weigh one by one,
// whichever way the counter reads them (a half or a whole window, or byte by byte). Each view is copied to
// a buffer of its own size, so that a read past its end is caught where the build checks memory.
TEST(TokenEstimate, EveryShortViewCountsAsBytewise) {
  const std::string_view lines[] = {
      "   Compiling serde_json v1.0.108\n    Finished `release` profile [optimized] target(s) in 42.17s\n",
      "src/core/utils/x.cpp:118:22: warning: unused variable 'count' [-Wunused-variable]\n  118 |   int count = 0;\n",
      "[1234/5678] /usr/bin/c++ -DNDEBUG -O2 -Iinclude -c ../src/a.cpp -o CMakeFiles/a.dir/src/a.cpp.o\r\n",
      "user@host:~/work$ ls -la\ntotal 48\ndrwxr-xr-x  5 user user  4096 Dec 17 03:07 .\n",
      "2026-12-17T03:07:31.123Z INFO  [main] served 200 in 0.004s; key=$M3 $PK12 $NINJA $TOML it's we're\n",
      "caf\xC3\xA9 na\xC3\xAFve \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80\xC3 \xE2\x80\x93 \xC2\xA0x \xEF\xBC\x92\xFF\x80\n",
      "1234567890123 ...---=== !!!??? \t\t  \v\f  \r\r\n\n//\\ .\n/ x\n  y supercalifragilisticexpialidociousWord\n",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz HTTPServer camelCaseWord I'M YOU'LL x's\n",
      "$NINJA 12/4000 CXX\n$TOML x $TOMLs $NINJAS x$NINJA $ABcD $$A =$M3 ($PKa) \"$Ab's\" $HOME/$USER\n",
      "note: see here:\r\n  [-Wextra]/\n\n x.\n/ y);\r\n\r\n z ]\n\t w.//\n\r  $X:\n 12,\n \"a\"\n\n",
  };
  for (std::string_view line : lines) {
    for (size_t at = 0; at < line.size(); ++at) {
      for (size_t length = 0; length <= 64 && at + length <= line.size(); ++length) {
        const std::vector<char> view(line.begin() + static_cast<ptrdiff_t>(at),
                                     line.begin() + static_cast<ptrdiff_t>(at + length));
        const std::string_view text(view.data(), view.size());
        const uint64_t whole = ql::core::utils::count_pieces_bytewise(text);
        ASSERT_TRUE(reads_as_bytewise(text, {0, 1, whole / 2, whole > 0 ? whole - 1 : 0, whole}));
      }
    }
  }
  std::mt19937_64 rng(68);  // random bytes of every class, of every length up to a window
  const std::string_view bytes = "aZ7 \t\n\r.,/'$sSrRvVlLmMdDtT\xC3\xA9\xE2\x80\x93\xFF\x0b";
  for (int round = 0; round < 4000; ++round) {
    std::vector<char> view(static_cast<size_t>(round) % 65);
    for (char& c : view) c = bytes[rng() % bytes.size()];
    const std::string_view text(view.data(), view.size());
    const uint64_t whole = ql::core::utils::count_pieces_bytewise(text);
    ASSERT_TRUE(reads_as_bytewise(text, {0, whole / 2, whole > 0 ? whole - 1 : 0, whole}));
  }
}

// A line end before blanks that are no line end ends one piece where the run's last line end does, and the
// blanks after it open pieces of their own: the wide reading counts such runs inside a stretch when the
// window holds their end. Runs of blanks and line ends (a second line end after the blanks, a CR LF, a
// tab, spaces of several bytes with a line end after them too) before each kind of byte that may end them, at every place across a window's
// end, between indented lines (listings and diffs open each line so), count as they do one byte at a time.
TEST(TokenEstimate, BlanksAfterALineEndCountAsBytewise) {
  const std::string_view runs[] = {"\n ", "\n  ", "\n\t", "\r\n    ", " \n  ", "\n \n  ", "\n  \n", "\n \r\n ",
                                   "\n\n\t ", "\n \xC2\xA0 ", "\n\xE3\x80\x80 ", "\n  \xC2\xA0\n ",
                                   " \n\t\xE3\x80\x80\r\n\t", "\n "};
  const std::string_view afters[] = {"x", "Word", "12345", ":", "+", "/", "$M3", "'s", "\xC3\xA9", "\n", ""};
  const std::string_view fillers[] = {"  401000:\t48 83 ec 08\tsub    $0x8,%rsp\n", " context(line);\n", "ab cd"};
  for (std::string_view filler : fillers) {
    for (std::string_view run : runs) {
      for (std::string_view after : afters) {
        for (size_t before = 0; before <= 140; ++before) {
          std::string text;
          while (text.size() < before) text += filler;
          text.resize(before);
          text += run;
          text += after;
          const std::string closed = text;
          text += filler;
          text += filler;
          for (const std::string& t : {closed, text}) {
            const uint64_t whole = ql::core::utils::count_pieces_bytewise(t);
            ASSERT_TRUE(reads_as_bytewise(t, {0, whole / 2, whole > 0 ? whole - 1 : 0, whole}));
          }
        }
      }
    }
  }
}

// Two texts that open and close alike count the same in what they share: cut off where the counts add up,
// the rest of each differs from its whole count by one number, and every guard decides as on the whole
// texts. The shared runs are made to end and begin inside words, numbers, blanks, punctuation runs and
// characters of several bytes, where no cut may fall.
TEST(TokenEstimate, SharedLinesAreCutOffWhereTheCountsAddUp) {
  using ql::core::utils::differing_middles;
  const std::string_view lines[] = {
      "alpha beta\n", "  indented\n", "\tTabbed\n", "/usr/lib/x.so\n", "\r\n", "\n", "  \n", "x.\n", "'s it\n",
      "12345 67\n", "/usr/include/x.h\n", "/\n", "a.\n", "$M3 $NINJA [1/2]\n", "caf\xC3\xA9 \xE6\x9D\xB1\n", "\xC3\xA9t\xC3\xA9\n", "Word", " tail", "don't", "--",
  };
  std::mt19937_64 rng(7);
  auto some_lines = [&](size_t most) { return random_lines(rng, lines, most); };
  size_t trimmed = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string opening = some_lines(12), closing = some_lines(12);
    const std::string input = opening + some_lines(4) + closing;
    const std::string candidate = opening + some_lines(4) + closing;
    const auto [input_middle, candidate_middle] = differing_middles(input, candidate);
    ASSERT_EQ(input_middle.data() - input.data(), candidate_middle.data() - candidate.data());
    ASSERT_EQ(input.size() - input_middle.size(), candidate.size() - candidate_middle.size());
    const uint64_t input_whole = estimate_tokens(input), candidate_whole = estimate_tokens(candidate);
    ASSERT_EQ(input_whole - estimate_tokens(input_middle), candidate_whole - estimate_tokens(candidate_middle))
        << testing::PrintToString(input) << " / " << testing::PrintToString(candidate);
    trimmed += input_middle.size() < input.size();
    const bool no_more = candidate_whole < input_whole || (candidate_whole == input_whole && candidate.size() <= input.size());
    ASSERT_EQ(ql::core::utils::reads_no_more(input, candidate), no_more);
    ASSERT_EQ(ql::core::utils::reads_fewer(input, candidate), candidate_whole < input_whole);
  }
  EXPECT_GT(trimmed, 10000u);
}

// Runs of lines both texts share between lines that differ are left out of the parts counted: what each
// text's parts leave out counts the same in both, so the parts compare as the whole texts do. Texts long
// enough to be walked line by line, lines dropped, added and changed among shared ones, with the lines
// whose cuts do not add up (blank, slash after a mark, a line end of two bytes) among them.
TEST(TokenEstimate, DifferingSpansLeaveOutWhatBothShare) {
  using ql::core::utils::DifferingSpans;
  using ql::core::utils::estimate_tokens;
  const std::string_view lines[] = {
      "alpha beta gamma delta\n", "  indented context line\n", "\tTabbed\n", "/usr/lib/x86_64/libfoo.so.1\n", "\r\n",
      "\n", "x.\n", "/\n", "+added line of code;\n", "-removed line\n", "  \n", "12345 67 890\n",
      "$M3 $NINJA [1/2] compiling\n", "caf\xC3\xA9 \xE6\x9D\xB1\n", "Word", " tail", "don't",
  };
  std::mt19937_64 rng(59);
  auto some_lines = [&](size_t most) { return random_lines(rng, lines, most); };
  size_t left_out = 0, total = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string input = some_lines(8), candidate = input;
    const size_t blocks = 1 + rng() % 12;
    for (size_t i = 0; i < blocks; ++i) {
      const std::string shared = some_lines(rng() % 4 == 0 ? 80 : 12);
      input += shared, candidate += shared;
      switch (rng() % 4) {
        case 0: input += some_lines(6); break;                                  // dropped
        case 1: candidate += some_lines(3); break;                              // added
        default: input += some_lines(4), candidate += some_lines(4); break;     // changed
      }
    }
    const std::string closing = some_lines(8);
    input += closing, candidate += closing;
    DifferingSpans differing(input, candidate);
    uint64_t in_parts = 0, out_parts = 0;
    size_t in_bytes = 0;
    for (const auto& [in, out] : differing.parts()) {
      ASSERT_GE(in.data(), input.data());
      ASSERT_LE(in.data() + in.size(), input.data() + input.size());
      ASSERT_GE(out.data(), candidate.data());
      ASSERT_LE(out.data() + out.size(), candidate.data() + candidate.size());
      in_parts += estimate_tokens(in), out_parts += estimate_tokens(out), in_bytes += in.size();
    }
    const uint64_t input_whole = estimate_tokens(input), candidate_whole = estimate_tokens(candidate);
    ASSERT_EQ(input_whole - in_parts, candidate_whole - out_parts)
        << testing::PrintToString(input) << " / " << testing::PrintToString(candidate);
    ASSERT_EQ(differing.candidate_tokens(), out_parts);
    ASSERT_EQ(differing.input_tokens_up_to(UINT64_MAX), in_parts);
    // Weighed again: the counts kept serve the same pair only, and a count kept that stopped early serves
    // only the limits it exceeds.
    differing.keep();
    DifferingSpans other(candidate, input);
    ASSERT_EQ(other.candidate_tokens() - other.input_tokens_up_to(UINT64_MAX), in_parts - out_parts);
    const uint64_t limit = rng() % (in_parts + 2);
    DifferingSpans low(input, candidate);
    if (in_parts <= limit) ASSERT_EQ(low.input_tokens_up_to(limit), in_parts);
    else ASSERT_GT(low.input_tokens_up_to(limit), limit);
    low.keep();
    DifferingSpans again(input, candidate);
    ASSERT_EQ(again.input_tokens_up_to(UINT64_MAX), in_parts);
    ASSERT_EQ(again.candidate_tokens(), out_parts);
    const bool no_more = candidate_whole < input_whole || (candidate_whole == input_whole && candidate.size() <= input.size());
    ASSERT_EQ(ql::core::utils::reads_no_more(input, candidate), no_more);
    ASSERT_EQ(ql::core::utils::reads_fewer(input, candidate), candidate_whole < input_whole);
    left_out += input.size() - in_bytes;
    total += input.size();
  }
  EXPECT_GT(left_out, total / 2);
}

// Long middles, from nearly all lines shared to nearly none: whichever way the parts are taken (runs left
// out, or both middles whole once the walk finds too few shared lines), they compare as the whole texts do,
// a count kept serves the same pair again, and a rewrite of a few lines among many still leaves the shared
// runs out.
TEST(TokenEstimate, LongMiddlesCompareAsTheWholeTextsDo) {
  using ql::core::utils::DifferingSpans;
  const std::string_view lines[] = {
      "[12/400] /usr/bin/clang++ -Iinclude -O2 -c src/module/file.cpp -o obj/file.o\n",
      "  indented context line, with words and 12345 numbers\n", "\tTabbed line\n", "+added line of code;\n",
      "-removed line\n", "$M3 $NINJA [1/2] compiling\n", "caf\xC3\xA9 \xE6\x9D\xB1 don't\n", "\n", "x.\n",
  };
  struct Case {
    const char* label;
    size_t every;   // a line in this many is rewritten (or kept, with `kept`)
    bool kept;
    bool runs_left_out;
  };
  const Case cases[] = {
      {"a line in 40 rewritten", 40, false, true},
      {"a line in 5 rewritten", 5, false, true},
      {"a line in 3 kept", 3, true, false},
      {"every line rewritten", 1, false, false},
  };
  std::mt19937_64 rng(84);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (size_t bytes : {size_t{40} << 10, size_t{200} << 10}) {
      std::string input = "opening line\n", candidate = input;
      for (size_t n = 0; input.size() < bytes; ++n) {
        // Each line told apart from the others by its number, as most lines of a log are.
        const std::string_view drawn = lines[rng() % std::size(lines)];
        const std::string line = std::string(drawn.substr(0, drawn.size() - 1)) + " " + std::to_string(n) + "\n";
        input += line;
        if ((n % c.every != 0) != c.kept) {
          candidate += line;
        } else {  // rewritten shorter: its first word kept, a key for the rest
          candidate += line.substr(0, std::min<size_t>(line.size(), 6)) + " $P" + std::to_string(n % 97) + "\n";
        }
      }
      input += "closing line\n", candidate += "closing line\n";
      DifferingSpans differing(input, candidate);
      uint64_t in_parts = 0, out_parts = 0;
      size_t in_bytes = 0;
      for (const auto& [in, out] : differing.parts()) {
        in_parts += estimate_tokens(in), out_parts += estimate_tokens(out), in_bytes += in.size();
      }
      const uint64_t input_whole = estimate_tokens(input), candidate_whole = estimate_tokens(candidate);
      ASSERT_EQ(input_whole - in_parts, candidate_whole - out_parts);
      ASSERT_EQ(differing.candidate_tokens(), out_parts);
      ASSERT_EQ(differing.input_tokens_up_to(UINT64_MAX), in_parts);
      EXPECT_EQ(in_bytes < input.size() / 2, c.runs_left_out) << in_bytes << " of " << input.size();
      // The input counted only as far as the candidate's count, as the guards do, and the pair weighed
      // again with the counts kept.
      DifferingSpans low(input, candidate);
      const uint64_t limit = low.candidate_tokens();
      if (in_parts <= limit) ASSERT_EQ(low.input_tokens_up_to(limit), in_parts);
      else ASSERT_GT(low.input_tokens_up_to(limit), limit);
      low.keep();
      DifferingSpans again(input, candidate);
      ASSERT_EQ(again.candidate_tokens(), out_parts);
      ASSERT_EQ(again.input_tokens_up_to(UINT64_MAX), in_parts);
      const bool no_more = candidate_whole < input_whole || (candidate_whole == input_whole && candidate.size() <= input.size());
      ASSERT_EQ(ql::core::utils::reads_no_more(input, candidate), no_more);
      ASSERT_EQ(ql::core::utils::reads_no_more(candidate, input), input_whole < candidate_whole ||
                                                                     (input_whole == candidate_whole && input.size() <= candidate.size()));
      ASSERT_EQ(ql::core::utils::reads_fewer(input, candidate), candidate_whole < input_whole);
    }
  }
}

// Every place counts_add_up_at allows cuts the text into two whose counts add up to the whole's, read
// wide and byte by byte: lines opened by words, marks, slashes, spaces and tabs before any of these,
// blank lines of spaces, line ends of two bytes, and characters of several bytes on either side.
TEST(TokenEstimate, CutsThatAddUpSplitTheCount) {
  using ql::core::utils::count_pieces_bytewise;
  using ql::core::utils::counts_add_up_at;
  const std::string_view lines[] = {
      "alpha beta\n", "  indented\n", "\tTabbed\n", "    /usr/include/x.h\n", " \t mixed blanks\n", "  \n", " \r\n",
      "\t\n", "\r\n", "\n", "x.\n", ";\n", "/usr/lib/x.so\n", "//\n", " // note\n", "  ;; marks\n", "'s it\n",
      "12345 67\n", "  1234\n", " $M3 $NINJA\n", "caf\xC3\xA9\n", " \xC3\xA9t\xC3\xA9\n", "\xC2\xA0nbsp\n", "  \xE2\x80\x83x\n",
      "don't", "  ", "--",
  };
  std::mt19937_64 rng(58);
  size_t cuts = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const size_t count = 1 + rng() % 16;
    for (size_t i = 0; i < count; ++i) text += lines[rng() % std::size(lines)];
    const std::string_view view(text);
    const uint64_t whole = estimate_tokens(view);
    ASSERT_EQ(count_pieces_bytewise(view), whole);
    for (size_t at = 0; at <= text.size(); ++at) {
      if (!counts_add_up_at(view, at)) continue;
      ++cuts;
      const std::string_view head = view.substr(0, at), tail = view.substr(at);
      ASSERT_EQ(estimate_tokens(head) + estimate_tokens(tail), whole) << testing::PrintToString(text) << " at " << at;
      ASSERT_EQ(count_pieces_bytewise(head) + count_pieces_bytewise(tail), whole) << testing::PrintToString(text) << " at " << at;
    }
  }
  EXPECT_GT(cuts, 10000u);
}

// The counts kept for the texts last weighed are found again by what the texts hold, not by where they lie:
// a text changed in place (the same buffer, the same size) is counted afresh, both by estimate_tokens
// (texts copied and texts found by hash, either side of 64 KiB) and by a guard after the one that kept
// its counts.
TEST(TokenEstimate, ATextChangedInPlaceIsCountedAfresh) {
  using ql::core::utils::DifferingSpans;
  auto repeat = [](std::string_view piece, size_t size) {
    std::string s;
    while (s.size() < size) s += piece;
    s.resize(size);
    return s;
  };
  for (size_t size : {size_t{1000}, size_t{100} << 10}) {
    SCOPED_TRACE(size);
    const std::string words = repeat("words and more words\n", size), marks = repeat("x.;:!?,(x)[]{}\n", size);
    const std::string input = repeat("the line the guard weighs the rewrite against\n", size + 100);
    const uint64_t words_count = estimate_tokens(words), marks_count = estimate_tokens(marks);
    ASSERT_NE(words_count, marks_count);
    const uint64_t words_part = DifferingSpans(input, words).candidate_tokens();
    const uint64_t marks_part = DifferingSpans(input, marks).candidate_tokens();
    ASSERT_NE(words_part, marks_part);

    std::string text = words;
    EXPECT_EQ(estimate_tokens(text), words_count);
    std::copy(marks.begin(), marks.end(), text.begin());
    EXPECT_EQ(estimate_tokens(text), marks_count);

    text = words;
    DifferingSpans first(input, text);
    EXPECT_EQ(first.candidate_tokens(), words_part);
    first.keep();
    std::copy(marks.begin(), marks.end(), text.begin());
    EXPECT_EQ(DifferingSpans(input, text).candidate_tokens(), marks_part);
  }
}

// The counts a guard kept serve the next pair when both pairs differ in the same middles, whatever they
// share around them (a trial on a whole region weighs the texts one line end longer than the dispatcher
// does); a pair whose middles differ by a byte, or end elsewhere, is counted afresh. Each pair's counts
// and verdicts are those of the pair weighed with nothing kept.
TEST(TokenEstimate, CountsKeptServePairsWithTheSameDifferingMiddles) {
  using ql::core::utils::DifferingSpans;
  std::string head, tail, in_middle, out_middle;
  for (int i = 0; i < 40; ++i) head += "2024/01/0" + std::to_string(i % 10) + " [notice] worker started\n";
  for (int i = 0; i < 300; ++i) in_middle += "open() \"/usr/share/nginx/html/f" + std::to_string(i) + ".ico\" failed\n";
  for (int i = 0; i < 300; ++i) out_middle += "$W|open $P" + std::to_string(i % 7) + " failed\n";
  for (int i = 0; i < 40; ++i) tail += "signal process started " + std::to_string(i) + "\n";
  const std::string input = head + in_middle + tail, candidate = head + out_middle + tail;
  std::string changed = candidate;
  changed[head.size() + out_middle.size() / 2] = '#';
  struct Case {
    const char* name;
    std::string input, candidate;
  };
  const Case cases[] = {
      {"the same pair", input, candidate},
      {"one line end shorter", input.substr(0, input.size() - 1), candidate.substr(0, candidate.size() - 1)},
      {"one line end longer", input + "\n", candidate + "\n"},
      {"no shared head", in_middle + tail, out_middle + tail},
      {"another shared tail", head + in_middle + "x\n", head + out_middle + "x\n"},
      {"a byte changed in the middle", input, changed},
      {"the texts swapped", candidate, input},
      {"the middles alone", in_middle, out_middle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DifferingSpans fresh(c.input, c.candidate);
    const uint64_t out_tokens = fresh.candidate_tokens(), in_tokens = fresh.input_tokens_up_to(UINT64_MAX);
    const bool no_more = ql::core::utils::reads_no_more(c.input, c.candidate);
    const bool fewer = ql::core::utils::reads_fewer(c.input, c.candidate);
    // The first pair weighed and kept, its input counted in full or stopped at once.
    for (const uint64_t limit : {uint64_t{0}, UINT64_MAX}) {
      auto keep_first = [&] {
        DifferingSpans first(input, candidate);
        first.candidate_tokens();
        first.input_tokens_up_to(limit);
        first.keep();
      };
      keep_first();
      DifferingSpans again(c.input, c.candidate);
      EXPECT_EQ(again.candidate_tokens(), out_tokens);
      EXPECT_EQ(again.input_tokens_up_to(UINT64_MAX), in_tokens);
      keep_first();
      EXPECT_EQ(ql::core::utils::reads_no_more(c.input, c.candidate), no_more);
      keep_first();
      EXPECT_EQ(ql::core::utils::reads_fewer(c.input, c.candidate), fewer);
    }
  }
}

// A guard that weighs a long rewrite keeps its chunks' counts for the bound on the document, which weighs
// the rewrites again joined in one token: the counts the guard and the bound make are those made without
// the memo, with chunks found, chunks changed since and texts long enough to be counted on the pool.
TEST(TokenEstimate, ChunkCountsCarriedFromGuardToBound) {
  const std::string_view lines[] = {
      "make[2]: Entering directory '/home/u/p'\n", "  indented line\n", "Word after blanks\r\n", ";;\n\nAnother\n",
      "12345\nabc 678\n", "$M12 key\n$PK3\n", "naïve café — 東京\n", "it's done\nDon't\n", "/usr/lib/x.so\n/\n",
      "\t\ttabs\n \n", "[ 42%] Building CXX object a.o\n[3/9] b\n", "x.\n.\n//\n-- y\n",
  };
  std::mt19937_64 rng(7);
  std::vector<std::string> candidates;
  std::string input = "unrelated input\n";
  for (int i = 0; i < 60; ++i) {
    std::string candidate;
    while (candidate.size() < 4096 + rng() % 20000) candidate += lines[rng() % std::size(lines)];
    candidates.push_back(std::move(candidate));
  }
  std::vector<uint64_t> plain;
  for (const std::string& candidate : candidates) plain.push_back(ql::core::utils::DifferingSpans(input, candidate).candidate_tokens());
  ql::core::utils::CallMemo memo(1u << 26);
  memo.hold_text(input);
  const ql::core::utils::CallMemoScope scope(&memo);
  for (size_t i = 0; i < candidates.size(); ++i) {
    EXPECT_EQ(ql::core::utils::DifferingSpans(input, candidates[i]).candidate_tokens(), plain[i]) << i;
  }
  std::string joined;
  for (const std::string& candidate : candidates) joined += candidate;
  std::string changed = joined;
  for (size_t at = 100; at < changed.size(); at += 9000) changed[at] = changed[at] == 'x' ? 'y' : 'x';
  std::string repeated;
  while (repeated.size() < (size_t{600} << 10)) repeated += joined;
  // Texts shorter than a chunk too (most of a document's tokens), counted as they stand.
  for (const std::string_view text : {std::string_view(joined), std::string_view(changed), std::string_view(repeated),
                                      std::string_view(joined).substr(777, 300000), std::string_view(joined).substr(5, 3000),
                                      std::string_view(changed).substr(90, 40)}) {
    EXPECT_EQ(ql::core::utils::estimate_tokens_in_parts(text, &memo), estimate_tokens(text)) << text.size();
    EXPECT_EQ(ql::core::utils::estimate_tokens_in_parts(text, nullptr), estimate_tokens(text)) << text.size();
  }
}

// A short pair is weighed whole, a longer one where the texts differ: the answers are those the differing
// parts give, for pairs that share lines before, between and after the ones that differ.
TEST(TokenEstimate, ShortPairsWeighedWholeAnswerAsTheirDifferingParts) {
  const std::string_view lines[] = {"a b c\n", "abc\n", "  x = 1\n", "$M1 k\n", "12345678\n", ";;\n", "it's\n", "/p/q\n", "x\n"};
  std::mt19937_64 rng(11);
  for (int i = 0; i < 4000; ++i) {
    const std::string shared = random_lines(rng, lines, 4), middle = random_lines(rng, lines, 4);
    const std::string input = shared + random_lines(rng, lines, 4) + middle + random_lines(rng, lines, 3);
    const std::string candidate = shared + random_lines(rng, lines, 4) + middle + random_lines(rng, lines, 3);
    ql::core::utils::DifferingSpans differing(input, candidate);
    const uint64_t after = differing.candidate_tokens();
    const uint64_t before = differing.input_tokens_up_to(after);
    EXPECT_EQ(ql::core::utils::reads_fewer(input, candidate), after < before) << input << "|" << candidate;
    EXPECT_EQ(ql::core::utils::reads_no_more(input, candidate),
              after < before || (after == before && candidate.size() <= input.size()))
        << input << "|" << candidate;
  }
}

// Short pairs weighed one after another, each alike to the one before but for its digits (as the lines of
// a log are), or for a byte that is no digit: every answer is the one the pair's whole counts give.
TEST(TokenEstimate, ShortPairsAlikeButForDigitsAnswerAsCounted) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"2026-12-17 23:40:34.242 UTC [3079] LOG:  ", "PG|23:40:34.242|pid=3079|LOG|"},
      {"2026-12-17 23:40:34.242 UTC [3079] LOG:  duration: 0.482 ms", "PG|23:40:34.242|pid=3079|DUR|0.482ms|"},
      {"3175:M 17 Dec 2026 23:40:37.904 * ", "REDIS|23:40:37.904|3175:M|INF|"},
      {"id 12345678901 at 0x7f3a9c20 it's 42", "id=12345678901@0x7f3a9c20 it's 42"},
      {"$M12 x9 $NINJA 12/40 CXX", "$TOML 3 $K1 9'd"},
      {"température 21°C, 1234 ms\n", "t=21°C|1234ms\n"},
      {"  12\t34\r\n56 //7 8", "12 34 56/7"},
      {"1", "22"},
      {"", "0123456789"},
  };
  std::mt19937_64 rng(78);
  auto variant = [&rng](std::string_view text, bool digits_only) {
    std::string out(text);
    for (char& c : out) {
      const bool digit = c >= '0' && c <= '9';
      if (digit && rng() % 2 == 0) c = static_cast<char>('0' + rng() % 10);
      if (!digits_only && rng() % 16 == 0) c = " a.Z9$'/\n"[rng() % 9];
    }
    return out;
  };
  for (int round = 0; round < 400; ++round) {
    for (const auto& [line, record] : table) {
      for (const bool digits_only : {true, true, false}) {
        const std::string input = variant(line, digits_only), candidate = variant(record, digits_only);
        const uint64_t before = estimate_tokens(input), after = estimate_tokens(candidate);
        ASSERT_EQ(ql::core::utils::reads_fewer(input, candidate), after < before) << input << "|" << candidate;
        ASSERT_EQ(ql::core::utils::reads_no_more(input, candidate),
                  after < before || (after == before && candidate.size() <= input.size()))
            << input << "|" << candidate;
      }
    }
  }
}
