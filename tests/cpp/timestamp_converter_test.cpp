/*
 * Checks two ways of shortening the time stamps of log lines. TimestampConverter works line by
 * line and keeps state: the first stamp it can convert becomes its base, and later stamps turn
 * into millisecond offsets from it, so the order of calls decides the output. The runner stamp
 * functions work on whole texts or chunks: a scan or plan finds the base, shortening writes
 * offsets in seconds, and restoring turns them back into the original bytes. The RFC 3339 parser
 * and formatter are tested on their own between the two. Most tests are tables of input and
 * expected output.
 */
#include <gtest/gtest.h>

#include "core/timestamp_converter/types.hpp"

using namespace ql::core::timestamp_converter;

// A stamp counts only at the very start of a line, so a stamp followed by the tag converts both,
// while a tag followed by a stamp converts the tag alone. White space after a converted prefix
// shrinks to one blank, or to nothing if no text follows; blanks at the end of real text stay.
TEST(TimestampConverter, ConvertsLinesInOrderFromTheFirstStamp) {
  // The rows depend on their order. The first one sets the base to 10:30:00Z and the others are
  // measured from it: 10:30:01.5 gives 1500 ms and 10:29:59.75 gives -250 ms. A new row placed
  // first would shift every offset below it.
  struct Step {
    const char* line;
    const char* expected;
  } steps[] = {
      {"[2024-01-15T10:30:00Z] Build started", "[T+0ms] Build started"},
      {"[2024-01-15T10:30:01.5Z] step two", "[T+1500ms] step two"},
      {"[2024-01-15T10:29:59.75Z] earlier", "[T+-250ms] earlier"},
      {"[2024-01-15T10:30:02] no zone", "[T+2000ms] no zone"},
      {"[2024-01-15T10:30:00+02:00] offset", "[2024-01-15T10:30:00+02:00] offset"},
      {"[2024-01-15T10:30:00z] lower-case zone", "[2024-01-15T10:30:00z] lower-case zone"},
      {"[2024-01-15T10:30:00.123456789Z] x", "[2024-01-15T10:30:00.123456789Z] x"},  // 30 bytes inside
      {"[2024-01-15T10:30:00.123456Z] x", "[T+123ms] x"},                            // 27 bytes inside
      {"[2024-01-15T10:30:00.12345678] x", "[T+123ms] x"},                           // 28 bytes, Z added
      {"[2024-01-15T10:30:00.0009Z] sub-ms", "[T+0ms] sub-ms"},
      {"[2024-01-15T10:29:59.9991Z] sub-ms back", "[T+0ms] sub-ms back"},  // -0.9 ms truncates to 0
      {"[2024-01-15T10:29:59.9989Z] back", "[T+-1ms] back"},
      {"[Pipeline] Start of Pipeline", "$PL Start of Pipeline"},
      {"[Pipeline]", "$PL"},
      {"[Pipeline] x", "$PL x"},  // short lines still lose the tag
      {"[2024-01-15T10:30:00Z] [Pipeline] deploy", "[T+0ms] $PL deploy"},
      {"[Pipeline] [2024-01-15T10:30:00Z] x", "$PL [2024-01-15T10:30:00Z] x"},
      {"[2024-01-15T10:30:00Z]", "[T+0ms]"},
      {"[2024-01-15T10:30:00Z]   ", "[T+0ms]"},
      {"[2024-01-15T10:30:00Z] keeps trailing  ", "[T+0ms] keeps trailing  "},
      {"[2024-01-15T10:30:00Z]\u00a0\u2003nbsp", "[T+0ms] nbsp"},  // Unicode white space
      {"[INFO] something long enough", "[INFO] something long enough"},
      {"[2024-01-15 10:30:00Z] no T", "[2024-01-15 10:30:00Z] no T"},
      {"[2024-02-30T10:30:00Z] no such day", "[2024-02-30T10:30:00Z] no such day"},
      {"[2024-01-15T24:00:00Z] hour 24", "[2024-01-15T24:00:00Z] hour 24"},
      {"[2024-01-15T10:30:00.Z] empty fraction", "[2024-01-15T10:30:00.Z] empty fraction"},
      {"[2024-01-15T10:30Z] no seconds here", "[2024-01-15T10:30Z] no seconds here"},
      {"[2024-01-15T10:30:00Z", "[2024-01-15T10:30:00Z"},  // no closing bracket
      {" [2024-01-15T10:30:00Z] indented", " [2024-01-15T10:30:00Z] indented"},
      {"[pipeline] lower case", "[pipeline] lower case"},
      {"", ""},
  };
  // One converter serves the whole table, because the base has to carry over from row to row.
  TimestampConverter conv;
  for (const auto& s : steps) {
    EXPECT_EQ(conv.convert_line(s.line).view(), s.expected) << s.line;
    // Checked after each row, since a line that is left as it is must not drop the base either.
    ASSERT_TRUE(conv.base_timestamp());
  }
  // Rows with earlier stamps, such as 10:29:59.75, did not replace the base: it is the first stamp
  // seen, not the smallest.
  EXPECT_EQ(conv.base_timestamp_text(), "2024-01-15T10:30:00+00:00");
}

TEST(TimestampConverter, UnchangedLineIsTheSameBytes) {
  TimestampConverter conv;
  // Held in a local that outlives the result, because a borrowed result points into these bytes.
  std::string line = "[INFO] nothing to convert here";
  auto out = conv.convert_line(line);
  EXPECT_TRUE(out.is_borrowed());
  // Comparing addresses, not text, shows that no copy was made.
  EXPECT_EQ(out.view().data(), line.data());
  EXPECT_FALSE(conv.base_timestamp());
}

TEST(TimestampConverter, FailedStampLeavesNoBaseAndBaseCanBeCleared) {
  TimestampConverter conv;
  // A numeric zone offset is not converted, and it must not become the base either, or the next
  // line would not start at T+0ms.
  EXPECT_EQ(conv.convert_line("[2024-01-15T10:30:00+02:00] offset").view(), "[2024-01-15T10:30:00+02:00] offset");
  EXPECT_FALSE(conv.base_timestamp());
  EXPECT_FALSE(conv.base_timestamp_text());

  EXPECT_EQ(conv.convert_line("[2024-01-15T10:30:00.25Z] first").view(), "[T+0ms] first");
  EXPECT_EQ(conv.base_timestamp_text(), "2024-01-15T10:30:00.250+00:00");
  // 10:30:01.000 less the base 10:30:00.250 is 750 ms.
  EXPECT_EQ(conv.convert_line("[2024-01-15T10:30:01Z] second").view(), "[T+750ms] second");
  EXPECT_EQ(conv.base_timestamp_text(), "2024-01-15T10:30:00.250+00:00");

  conv.clear_base_timestamp();
  EXPECT_FALSE(conv.base_timestamp());
  // The same stamp gave 750 ms before the clearing; now it becomes the new base and gives 0.
  EXPECT_EQ(conv.convert_line("[2024-01-15T10:30:01Z] again").view(), "[T+0ms] again");
  EXPECT_EQ(conv.base_timestamp_text(), "2024-01-15T10:30:01+00:00");
}

TEST(TimestampConverter, ExtractGivesPrefixesAndRest) {
  TimestampConverter conv;
  EXPECT_FALSE(conv.extract_prefixes_and_rest(""));
  EXPECT_FALSE(conv.extract_prefixes_and_rest("plain text line, long enough"));
  // The two failed calls above set no base, so this stamp reads T+0ms. The prefixes are joined by
  // one blank, and the three blanks before the rest belong to neither part.
  auto r = conv.extract_prefixes_and_rest("[2024-01-15T10:30:00Z] [Pipeline]   rest of it");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "[T+0ms] $PL");
  EXPECT_EQ(r->second, "rest of it");
}

// The fraction is printed with 0, 3, 6 or 9 digits, the shortest that loses nothing: .0015 needs
// more than three and so becomes .001500.
TEST(TimestampFormat, FractionDigitsOnlyWhenNeeded) {
  struct Case {
    const char* stamp;
    const char* text;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00+00:00"},
      {"2024-05-01T10:00:00.250Z", "2024-05-01T10:00:00.250+00:00"},
      {"2024-05-01T10:00:00.0015Z", "2024-05-01T10:00:00.001500+00:00"},
      {"2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001+00:00"},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789+00:00"},
      {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001+00:00"},
      {"2024-05-01T10:00:00.1234567891Z", "2024-05-01T10:00:00.123456789+00:00"},  // past ns dropped
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59.999+00:00"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00+00:00"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339_utc(c.stamp);
    ASSERT_TRUE(t) << c.stamp;
    EXPECT_EQ(format_rfc3339(*t), c.text);
  }
  // This parser is stricter than convert_line, which takes a stamp without a zone: here a capital
  // T and a closing Z are required, nothing may follow, and second 60 is refused.
  for (const char* bad : {"2023-02-29T12:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T00:60:00Z",
                          "2024-01-01T00:00:60Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00+00:00",
                          "24-01-01T00:00:00Z", "2024-01-01t00:00:00Z", "2024-01-01T00:00:00ZZ"}) {
    EXPECT_FALSE(parse_rfc3339_utc(bad)) << bad;
  }
}

TEST(TimestampFormat, OffsetsAcrossTheWholeYearRange) {
  // The two ends lie 3,652,059 days less one millisecond apart, and 3,652,059 times 86,400,000
  // less 1 is the number expected below.
  auto a = *parse_rfc3339_utc("0001-01-01T00:00:00Z");
  auto b = *parse_rfc3339_utc("9999-12-31T23:59:59.999Z");
  // About 3.2e14 ms: more than a 64-bit nanosecond count could hold.
  EXPECT_EQ(millis_between(a, b), 315537897599999);
  EXPECT_EQ(millis_between(b, a), -315537897599999);
}

// ---- A CI runner's line stamps ----------------------------------------------------------------------------

namespace {

// Plan and shortening can each come back empty, which means there is nothing to change; the input
// is then returned, so that tables can compare plain strings.
std::string shorten_whole(std::string_view text) {
  auto plan = plan_runner_stamps(text);
  if (!plan) return std::string(text);
  auto out = shorten_runner_stamps(text, *plan);
  return out ? *out : std::string(text);
}

std::string restore_whole(std::string_view text) {
  auto out = restore_runner_stamps(text);
  return out ? *out : std::string(text);
}

}  // namespace

// The layout has exactly seven fraction digits, and the blank after the Z is part of the match.
// What follows the blank is not looked at.
TEST(RunnerStamps, OnlyTheRunnersLayoutFollowedByABlankIsAStamp) {
  EXPECT_TRUE(parse_runner_stamp("2024-05-01T08:30:00.1234567Z x"));
  EXPECT_TRUE(parse_runner_stamp("2024-05-01T08:30:00.0000000Z "));
  for (const char* other : {"2024-05-01T08:30:00.1234567Z", "2024-05-01T08:30:00.1234567Zx",
                            "2024-05-01T08:30:00.123456Z x", "2024-05-01T08:30:00.123456789Z x",
                            "2024-05-01T08:30:00.1234567z x", "2024-05-01 08:30:00.1234567Z x",
                            "2023-02-29T08:30:00.1234567Z x", "2024-05-01T24:00:00.0000000Z x",
                            "2024-05-01T08:30:60.0000000Z x", " 2024-05-01T08:30:00.1234567Z x",
                            "2024-05-01T08:30:00.1234567+00:00 x"}) {
    EXPECT_FALSE(parse_runner_stamp(other)) << other;
  }
  // Year 0 is accepted, and the smallest step, 100 ns in the seventh digit, survives parsing and
  // formatting.
  EXPECT_EQ(format_runner_stamp(*parse_runner_stamp("0000-01-01T00:00:00.0000001Z x")), "0000-01-01T00:00:00.0000001Z");
}

// Only lines that open with a stamp count, in order, up to two: a stamp's "Z " elsewhere in a line, a
// stamp after other text or one cut by a line end is none.
TEST(RunnerStamps, ScanCountsTheLinesOpeningWithAStamp) {
  struct Case {
    const char* text;
    size_t lines;
    const char* first;  // the first stamp's text, or null
  };
  const Case cases[] = {
      {"", 0, nullptr},
      {"no stamps here, Z but one Z \n", 0, nullptr},
      {"2024-05-01T08:30:00.1234567Z a", 1, "2024-05-01T08:30:00.1234567Z"},
      {"x 2024-05-01T08:30:00.1234567Z a\n2024-05-01T08:30:01.0000000Z b\n", 1, "2024-05-01T08:30:01.0000000Z"},
      {"line\r\n2024-05-01T08:30:02.0000000Z a\r\n2024-05-01T08:30:03.0000000Z b\r\n", 2,
       "2024-05-01T08:30:02.0000000Z"},
      {"2024-05-01T08:30:0\n0.1234567Z a\n", 0, nullptr},
      {"2024-05-01T08:30:00.1234567Zx a\n2024-05-01T08:30:00.1234567Z\n", 0, nullptr},
      {"a Z b\n2024-05-01T08:30:04.0000000Z a\n2024-05-01T08:30:05.0000000Z b\n2024-05-01T08:30:06.0000000Z c\n",
       2, "2024-05-01T08:30:04.0000000Z"},
  };
  for (const Case& c : cases) {
    const RunnerStampScan scan = scan_runner_stamps(c.text);
    EXPECT_EQ(scan.lines, c.lines) << c.text;
    // Has to stop the test on a mismatch, because the next line dereferences the scan's stamp
    // whenever the row names one.
    ASSERT_EQ(scan.first.has_value(), c.first != nullptr) << c.text;
    if (c.first) EXPECT_EQ(format_runner_stamp(*scan.first), c.first) << c.text;
  }
}

TEST(RunnerStamps, ShortFormsTable) {
  struct Case {
    const char* name;
    const char* text;
    const char* shortened;
  } cases[] = {
      {"base, later, same, earlier, whole second",
       "2024-05-01T08:30:00.1234567Z Run npm ci\n"
       "2024-05-01T08:30:12.6234567Z added 812 packages\n"
       "2024-05-01T08:30:00.1234567Z same time\n"
       "2024-05-01T08:29:59.9234567Z earlier\n"
       "2024-05-01T08:30:02.1234567Z two seconds on\n",
       "[T0=2024-05-01T08:30:00.1234567Z] Run npm ci\n"
       "[T+12.5s] added 812 packages\n"
       "[T+0s] same time\n"
       "[T+-0.2s] earlier\n"
       "[T+2s] two seconds on\n"},
      {"across midnight and a year, one tick",
       "2024-12-31T23:59:59.9999999Z a\n2025-01-01T00:00:00.0000000Z b\n2025-01-01T00:00:00.0000001Z c",
       "[T0=2024-12-31T23:59:59.9999999Z] a\n[T+0.0000001s] b\n[T+0.0000002s] c"},
      {"a line of nothing but the stamp, CRLF ends, unstamped lines between",
       "2024-05-01T08:30:00.1234567Z \r\nplain\n  2024-05-01T08:30:01.1234567Z indented\n"
       "2024-05-01T08:30:01.1234567Z \r\n",
       "[T0=2024-05-01T08:30:00.1234567Z] \r\nplain\n  2024-05-01T08:30:01.1234567Z indented\n[T+1s] \r\n"},
      {"one stamped line alone stays", "2024-05-01T08:30:00.1234567Z only one\nplain\n",
       "2024-05-01T08:30:00.1234567Z only one\nplain\n"},
      {"other layouts stay", "2024-05-01T08:30:00.123Z a\n2024-05-01T08:30:00.123456789Z b\n",
       "2024-05-01T08:30:00.123Z a\n2024-05-01T08:30:00.123456789Z b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shorten_whole(c.text), c.shortened) << c.name;
    // Restores from the expected text, not from the output just made, so each direction is tested
    // alone. Rows that stay as they are hold no base line and must pass through unchanged.
    EXPECT_EQ(restore_whole(c.shortened), c.text) << c.name;
  }
}

TEST(RunnerStamps, AChunkThatDoesNotHoldTheFirstStampWritesOnlyOffsets) {
  // The false says that the first stamp lies in another chunk. Even a stamp equal to the base is
  // then written as T+0s, not as a second T0 line.
  const RunnerStampPlan plan{*parse_runner_stamp("2024-05-01T08:30:00.1234567Z x"), false};
  EXPECT_EQ(*shorten_runner_stamps("2024-05-01T08:30:00.1234567Z a\n2024-05-01T09:30:00.1234567Z b\n", plan),
            "[T+0s] a\n[T+3600s] b\n");
  // Restored with the base named anywhere in the document, even after the offsets.
  EXPECT_EQ(restore_whole("[T+3600s] b\n[T0=2024-05-01T08:30:00.1234567Z] a\n"),
            "2024-05-01T09:30:00.1234567Z b\n2024-05-01T08:30:00.1234567Z a\n");
}

TEST(RunnerStamps, RestoreLeavesWhatItDidNotWrite) {
  // Put before each row so that a valid base exists; without one nothing would be restored and the
  // rows would prove nothing.
  const std::string base = "[T0=2024-05-01T08:30:00.1234567Z] a\n";
  // Offsets are limited in form and in result: 999999999999 has an allowed twelve digits, but is
  // some 31,700 years and so runs past year 9999.
  for (const char* line : {
           "[T+5ms] the bracketed converter's offset", "[T+-250ms] earlier", "[T+1s]x no blank after",
           "[T+1.12345678s] eight fraction digits", "[T+1.s] empty fraction", "[T+s] no seconds",
           "[T+1234567890123s] thirteen digits", "[T+999999999999s] past year 9999", "\\[T+1s] escaped",
           " [T+1s] indented", "[T0=2024-13-01T08:30:00.1234567Z] no such month", "[T0=2024-05-01T08:30:00Z] short",
           "[T+-99999999999s] before year 0"}) {
    const std::string text = base + line + "\n";
    EXPECT_EQ(restore_whole(text), "2024-05-01T08:30:00.1234567Z a\n" + std::string(line) + "\n") << line;
  }
  // Without a base line, offsets stay as written.
  EXPECT_FALSE(restore_runner_stamps("[T+1s] a\n[T+2s] b\n"));
  // A trimmed line of nothing but a stamp gets its blank back.
  EXPECT_EQ(restore_whole(base + "[T+1s]"), "2024-05-01T08:30:00.1234567Z a\n2024-05-01T08:30:01.1234567Z ");
}
