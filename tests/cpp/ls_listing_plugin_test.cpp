/*
 * Checks a plugin that recognises listings made of rows with a date, a time, a size and a path,
 * and rewrites them in a shorter form. Detection weighs such rows against the other non-blank
 * lines and claims a text with at least five rows that make up at least half of them. Compression
 * squeezes the column padding, adds an entry count and gathers the rows ahead of the remaining
 * lines, but returns the text as it was when there is too little to gain. Decompression hands its
 * input back unchanged. The last test also goes through the dispatcher and the public compress and
 * decompress calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plugin_test_support.hpp"
#include "plugins/ls_listing_plugin/types.hpp"

using namespace ql::plugins::ls_listing_plugin;
using ql::test::compress_single_text;

namespace {

// Builds rows with wide padding for the plugin to remove: rows(1) is "2024-03-01 10:00:00
// 1000   src/file_0.c" and a line feed. The modulo keeps day and second to one digit, so the date
// and time stay well formed for larger n.
std::string rows(int n, std::string_view indent = "") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += std::string(indent) + "2024-03-0" + std::to_string(i % 9 + 1) + " 10:00:0" + std::to_string(i % 10) +
           "        " + std::to_string(1000 + i) + "   src/file_" + std::to_string(i) + ".c\n";
  }
  return out;
}

}  // namespace

TEST(LsListing, Detection) {
  struct Case {
    const char* label;
    std::string text;
    bool claims;
  };
  // Many cases put one unusual line in front of or behind rows(4). Four rows are one short of a
  // claim, so the result tells whether that line counts as the fifth row. The cases with letters
  // test the share instead: 5 rows of 10 lines are enough, 5 of 11 are not.
  const std::vector<Case> cases = {
      {"four rows", rows(4), false},
      {"five of ten", rows(5) + "a\nb\nc\nd\ne\n", true},
      {"five of eleven", rows(5) + "a\nb\nc\nd\ne\nf\n", false},
      {"indented rows", rows(5, " \t"), true},
      {"text before a row", "see 2024-03-01 10:00:00 12 a\n" + rows(4), false},
      {"out of range time", "2024-03-01 24:61:99 12 a\n" + rows(4), true},
      {"thousands separator", "2024-03-01 10:00:00 1,234 a\n" + rows(4), false},
      {"a size with its unit", "2024-03-01 10:00:00   16.6 KiB a\n" + rows(4), true},
      {"a decimal size without a unit", "2024-03-01 10:00:00 16.6 a\n" + rows(4), false},
      {"unicode digits are not digits", "\u0662024-03-01 10:00:00 12 a\n" + rows(4), false},
      {"tab and form feed before the size", "2024-03-01 10:00:00\t\f12 a\n" + rows(4), true},
      {"a no-break space before the size", "2024-03-01 10:00:00\u00a012 a\n" + rows(4), true},
      {"a word after the time", "2024-03-01 10:00:00 status 12 a\n" + rows(4), false},
      {"no space after the time", "2024-03-01 10:00:0012 a\n" + rows(4), false},
      // Blank lines, white space alone among them, count for neither side.
      {"blank lines between", rows(5) + "a\n\n  \n\t\r\n\u00a0\nb\nc\nd\ne\n", true},
      // The rows come last: the lines before them are read first.
      {"five of ten, text first", "a\nb\nc\nd\ne\n" + rows(5), true},
      {"five of eleven, text first", "a\nb\nc\nd\ne\nf\n" + rows(5), false},
      {"rows between text", "a\nb\nc\n" + rows(5) + "d\ne\n", true},
      {"crlf lines", "a\r\nb\r\n" + rows(5) + "c\r\nd\r\ne\r\n", true},
      {"a last row without its line feed", "a\nb\nc\nd\ne\n" + rows(4) + "2024-03-01 10:00:00 12 a", true},
      {"a row after a no-break space", "a\nb\nc\nd\ne\n" + rows(4) + "\u00a02024-03-01 10:00:00 12 a\n", true},
      {"a row after a line-feed-less blank", "a\nb\nc\nd\ne\nf\n" + rows(5) + "   ", false},
  };
  const LsListingPlugin plugin;
  for (const Case& c : cases) {
    const auto d = plugin.detect_text(c.text);
    EXPECT_EQ(d.claims, c.claims) << c.label;
    // The confidence is the same whether or not the text is claimed, so a caller has to look at
    // claims first.
    EXPECT_FLOAT_EQ(d.confidence, 0.9f);
  }
}

TEST(LsListing, CompactsTheListing) {
  struct Case {
    const char* label;
    std::string text, expected;
  };
  // Mixes what the compact form has to handle: padded columns, an indented row, trailing spaces, a
  // blank line and a text line between rows. The size 005600 has leading zeros, which must survive
  // because sizes are kept as text.
  const std::string seven =
      "Listing of /srv\n"
      "2024-03-01 10:00:00        120   a.txt\n"
      "2024-03-01 10:00:01       3400   b dir/c.txt  \n"
      "2024-03-01 10:00:02     005600   d.bin\n"
      "total so far\n"
      "  2024-03-01 10:00:03        7   e\n"
      "\n"
      "2024-03-01 10:00:04        8   f\n"
      "2024-03-01 10:00:05        9   g\n"
      "2024-03-01 10:00:06       10   h\n";
  // The first line stays on top with the count below it. The rows follow in their order, and
  // "total so far" moves behind them. The blank line, the indentation and the trailing spaces are
  // gone.
  const std::string seven_compact =
      "Listing of /srv\n[LS] 7 entries\n"
      "2024-03-01 10:00:00 120 a.txt\n2024-03-01 10:00:01 3400 b dir/c.txt\n"
      "2024-03-01 10:00:02 005600 d.bin\n2024-03-01 10:00:03 7 e\n2024-03-01 10:00:04 8 f\n"
      "2024-03-01 10:00:05 9 g\n2024-03-01 10:00:06 10 h\ntotal so far";
  // `aws s3 ls --human-readable`: sizes with their units, right-aligned; the first line is a row.
  std::string human, human_compact;
  const char* sizes[] = {"   0 Bytes", " 340 Bytes", "  16.6 KiB", "   1.1 MiB", " 632 Bytes", "   2.0 GiB"};
  // Twelve rounds use each of the six sizes twice. Row 0 is the first line of the text, so it
  // keeps its padding and the count goes below it; in row 6 the same size is trimmed to "0 Bytes".
  for (int i = 0; i < 12; ++i) {
    const std::string size = sizes[i % 6];
    const std::string path = "locale/l" + std::to_string(i) + "/Compose";
    human += "2024-03-01 10:00:00 " + size + " " + path + "\n";
    human_compact += i == 0 ? "2024-03-01 10:00:00 " + size + " " + path + "\n[LS] 12 entries\n"
                            : "2024-03-01 10:00:00 " + size.substr(size.find_first_not_of(' ')) + " " + path + "\n";
  }
  // In the last case the columns already have single spaces, so there is no padding to save, and
  // the added "[LS] 5 entries" line would make the text 15 characters longer. The original is
  // returned instead.
  const std::vector<Case> cases = {
      {"seven rows and one other line", seven, seven_compact + "\n"},
      {"no final line feed", seven.substr(0, seven.size() - 1), seven_compact},
      {"a row as header stays as written and counts", rows(6),
       "2024-03-01 10:00:00        1000   src/file_0.c\n[LS] 6 entries\n2024-03-02 10:00:01 1001 src/file_1.c\n"
       "2024-03-03 10:00:02 1002 src/file_2.c\n2024-03-04 10:00:03 1003 src/file_3.c\n"
       "2024-03-05 10:00:04 1004 src/file_4.c\n2024-03-06 10:00:05 1005 src/file_5.c\n"},
      {"sizes written with their units are rows", human + "\nTotal Objects: 12\n   Total Size: 2.0 GiB\n",
       human_compact + "Total Objects: 12\nTotal Size: 2.0 GiB\n"},
      {"fewer than five rows stay", "head\n\n  " + rows(4), "head\n\n  " + rows(4)},
      {"already compact grows and stays",
       "h\n2024-03-01 10:00:00 1 a\n2024-03-01 10:00:00 1 b\n2024-03-01 10:00:00 1 c\n2024-03-01 10:00:00 1 d\n"
       "2024-03-01 10:00:00 1 e\n",
       "h\n2024-03-01 10:00:00 1 a\n2024-03-01 10:00:00 1 b\n2024-03-01 10:00:00 1 c\n2024-03-01 10:00:00 1 d\n"
       "2024-03-01 10:00:00 1 e\n"},
  };
  const LsListingPlugin plugin;
  for (const Case& c : cases) {
    const auto out = compress_single_text(plugin, c.text);
    EXPECT_EQ(out.text, c.expected) << c.label;
    // The name is reported for the texts that come back unchanged too, so it does not tell whether
    // anything was compacted.
    EXPECT_EQ(out.plugin_name, std::optional<std::string_view>("ls_listing"));
  }
}

TEST(LsListing, DecompressGivesTheTextBack) {
  const LsListingPlugin plugin;
  ql::core::dictionary_engine::Dictionary dictionary;
  // Gives $P1 a real entry, so a decompress that expanded tokens would turn it into "/srv" and
  // fail the first token of the last text.
  dictionary.paths["$P1"] = "/srv";
  for (std::string_view text : {"", "no tokens\n", "$P1 and $P1x and $PK7 stay\n"}) {
    EXPECT_EQ(plugin.decompress(text, dictionary), text);
  }
  EXPECT_TRUE(plugin.decompress_is_identity());
}

#include "api.hpp"
#include "dispatch_test_support.hpp"

// A claim needs five rows, each a line of its own, so a text of fewer lines is turned away before its lines
// are read: one to four rows (with or without the last line feed) are never claimed, by detect nor by the
// dispatcher over every plugin, and come back whole through compress; five rows are claimed.
TEST(LsListing, FewerLinesThanAClaimsRowsAreNeverClaimed) {
  std::vector<std::string> texts;
  for (int n = 1; n <= 4; ++n) {
    texts.push_back(rows(n));
    // Cuts the final line feed, so the last row ends with the text. Together with the line above
    // this gives eight texts, two for each count from 1 to 4.
    texts.push_back(rows(n).substr(0, rows(n).size() - 1));
  }
  const LsListingPlugin plugin;
  for (const std::string& text : texts) {
    EXPECT_FALSE(plugin.detect(ql::test::slice_of(text)).claims) << text;
    // Another plugin may still take the text, so the check rules out just this one. The round trip
    // below must hold whichever is chosen.
    EXPECT_NE(ql::dispatch_test::registry_result_plugin(text), "ls_listing") << text;
    const ql::api::CallResult doc = ql::api::compress(text);
    // Stops the test here on failure, since the next call decompresses this result.
    ASSERT_TRUE(doc.ok) << text;
    const ql::api::CallResult back = ql::api::decompress(doc.text);
    ASSERT_TRUE(back.ok) << text;
    EXPECT_EQ(back.text, text);
  }
  // The other side of the boundary: one more row turns both answers around, which shows that the
  // refusals above come from the row count and not from the form of the rows.
  EXPECT_TRUE(plugin.detect(ql::test::slice_of(rows(5))).claims);
  EXPECT_EQ(ql::dispatch_test::registry_result_plugin(rows(5)), "ls_listing");
}
