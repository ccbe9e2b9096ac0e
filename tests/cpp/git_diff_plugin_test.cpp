/*
 * Tests the git diff plugin at four levels: the detection score and claim, the two header
 * patterns, the rewrite of hunks, and the plugin's fixed properties with its registry row. The
 * rewrite cases build input and expected text from the same small helpers, so a case reads as
 * which context lines stay, which are replaced by a counted note and which are copied as written.
 * Two tests use random texts instead: one compares the score with a plain substring search, the
 * other checks rules that hold whatever the order of lines. The generators have fixed seeds, so a
 * failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_test_support.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/git_diff_plugin/types.hpp"
#include "registry.hpp"

using ql::plugins::git_diff_plugin::DIFF_HEADER_RE;
using ql::plugins::git_diff_plugin::diff_score;
using ql::plugins::git_diff_plugin::GitDiffPlugin;
using ql::plugins::git_diff_plugin::HUNK_HEADER_RE;
using ql::plugins::git_diff_plugin::shorten_diff;
using ql::test::slice_of;

namespace {

// Builds a new plugin for the given context width on each call. The plugin name is checked every
// time, so it has to be reported even for inputs that come back unchanged, such as the empty text.
std::string compress(std::string_view text, size_t context_lines = 1) {
  const auto out = ql::test::compress_single_text(GitDiffPlugin(context_lines), text);
  EXPECT_EQ(out.plugin_name, std::optional<std::string_view>("git_diff"));
  return out.text;
}

// Context lines of 60 bytes, so that dropping a few always makes the text shorter.
std::string ctx(int i) { return " context line " + std::to_string(i) + ": total = compute(alpha, beta, gamma) + offset(delta);\n"; }
// A context line that survives the rewrite of its hunk gains one more leading space, so " context"
// becomes "  context". Context lines copied outside a hunk keep their single space and are written
// with ctx in the expected texts.
std::string kept(int i) { return " " + ctx(i); }
// Both ends are included: ctx_run(1, 5) is five lines, and a start above the end gives an empty
// string.
std::string ctx_run(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += ctx(i);
  return out;
}
// The text with every line feed written as CRLF, as Windows tools save it.
std::string with_crlf(std::string_view text) {
  // Puts a carriage return before each line feed without looking at what precedes it, so the
  // argument must use bare line feeds; an existing CRLF would become "\r\r\n".
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}
// The wording stays plural for a count of one. The random test recognises notes by this same
// prefix and suffix, so a change of wording has to be made in both places.
std::string note(int n) { return "  ... " + std::to_string(n) + " context lines suppressed ...\n"; }

const std::string kFileHeader =
    "diff --git a/src/app.py b/src/app.py\n"
    "index 1234567..89abcde 100644\n"
    "--- a/src/app.py\n"
    "+++ b/src/app.py\n";

struct Case {
  const char* label;
  std::string input;
  std::string expected;
};

}  // namespace

// The raw score is a sum: 0.6 for a file header, 0.2 for each of the two file lines and 0.5 for a
// hunk header at the very start of the text. All four give 0.6 + 0.2 + 0.2 + 0.5 = 1.5. The cases
// place the limit for claiming between 0.4, which is refused, and 0.5, which is accepted.
TEST(GitDiffDetect, Scores) {
  struct Score {
    const char* label;
    std::string text;
    bool claims;
    float confidence;
    float score;
  };
  const std::vector<Score> cases = {
      {"file lines alone", "--- a/x\n+++ b/x\n", false, 0.4f, 0.4f},
      {"file lines and a file header", "diff --git a/x b/x\n--- a/x\n+++ b/x\n", true, 1.0f, 1.0f},
      {"file header alone", "diff --git a/x b/x\nindex 1..2\n", true, 0.6f, 0.6f},
      {"leading hunk header alone", "@@ -1,2 +1,2 @@\n a\n", true, 0.5f, 0.5f},
      {"hunk header on the second line", "x\n@@ -1,2 +1,2 @@\n a\n", false, 0.0f, 0.0f},
      {"count-less hunk header", "@@ -1 +1 @@\n-a\n+b\n", false, 0.0f, 0.0f},
      {"indented hunk header", " @@ -1,2 +1,2 @@\n", false, 0.0f, 0.0f},
      {"all four markers", "@@ -1,1 +1,1 @@\n-a\n+b\ndiff --git a/x b/x\n--- a/x\n+++ b/x\n", true, 1.0f, 1.5f},
      {"empty", "", false, 0.0f, 0.0f},
      {"one file line", "--- a/x\n", false, 0.2f, 0.2f},
  };
  const GitDiffPlugin plugin;
  for (const auto& c : cases) {
    const auto d = plugin.detect(slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.label;
    EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.label;
    // diff_score is not capped, while the confidence above stops at 1.0; the case with all four
    // markers tells them apart.
    EXPECT_FLOAT_EQ(diff_score(c.text), c.score) << c.label;
  }
}

// A slice that redaction would change is left to the privacy plugin, whatever its diff score: the
// dispatcher may offer it to this plugin first, and the rewrite would pass the secret on in clear.
TEST(GitDiffDetect, SecretsAreLeftToRedaction) {
  using ql::plugins::privacy_plugin::PrivacyPlugin;
  // The three diffs differ in their last line only, so a different claim can come from nothing but
  // that line.
  const std::string diff = kFileHeader + "@@ -1,3 +1,3 @@\n a\n-x = 1\n+x = 2\n";
  const std::string builtin = kFileHeader + "@@ -1,3 +1,3 @@\n a\n-x = 1\n+password = \"hunter2hunter2\"\n";
  const std::string user = kFileHeader + "@@ -1,3 +1,3 @@\n a\n-x = 1\n+ticket = INTERNAL-4711\n";
  std::shared_ptr<const ql::core::utils::Regex> pattern = ql::core::utils::Regex::compile("INTERNAL-[0-9]+");
  ASSERT_TRUE(pattern);
  const GitDiffPlugin with_user_rules(1, PrivacyPlugin({pattern}, {}));
  const GitDiffPlugin builtin_only(1, PrivacyPlugin::base());
  // Holds references, not copies. The plugins and texts must be named objects that outlive the
  // table; a temporary string in a row would dangle.
  struct Claim {
    const GitDiffPlugin& plugin;
    const std::string& text;
    bool claims;
  };
  const std::vector<Claim> cases = {
      {builtin_only, diff, true},          {builtin_only, builtin, false}, {builtin_only, user, true},
      {with_user_rules, diff, true},       {with_user_rules, builtin, false}, {with_user_rules, user, false},
  };
  for (const auto& c : cases) {
    const auto d = c.plugin.detect(slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.text;
    // A refusal changes the claim alone: the confidence stays at the full diff score of 1.0 for
    // the texts with a secret too.
    EXPECT_FLOAT_EQ(d.confidence, 1.0f) << c.text;
  }
}

// The marker scan tests 16 starts at a time: markers at every offset, near both ends and across block
// edges, in texts of every length up to a few blocks, must score as a plain search does.
TEST(GitDiffDetect, MarkerScanFindsEveryOffset) {
  // Leaves out the 0.5 for a leading hunk header. That works because the alphabet below has no
  // '@', so no random text can begin with one.
  auto plain_score = [](std::string_view text) {
    float score = text.find("diff --git") != std::string_view::npos ? 0.6f : 0.0f;
    if (text.find("--- a/") != std::string_view::npos) score += 0.2f;
    if (text.find("+++ b/") != std::string_view::npos) score += 0.2f;
    return score;
  };
  std::mt19937 rng(5);
  const std::string alphabet = "-+ abdfgit/\n";
  // The last three are the first three cut by one character. A neighbouring random character may
  // complete them again, which does no harm since the expected score is searched for in the
  // finished text.
  const std::vector<std::string> markers = {"diff --git", "--- a/", "+++ b/", "diff --gi", "-- a/", "++ b/"};
  for (size_t length = 0; length < 80; ++length) {
    for (int round = 0; round < 40; ++round) {
      std::string text;
      for (size_t i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
      const std::string& marker = markers[rng() % markers.size()];
      // The size check keeps the unsigned subtraction from wrapping on short texts. The + 1 allows
      // the last offset, where the marker touches the end, and avoids a modulo by zero: at length
      // 10 "diff --git" has just the offset 0.
      if (marker.size() <= length) text.replace(rng() % (length - marker.size() + 1), marker.size(), marker);
      ASSERT_FLOAT_EQ(diff_score(text), plain_score(text)) << ql::core::utils::debug_quoted(text);
    }
  }
}

TEST(GitDiffPatterns, FileHeader) {
  struct Header {
    std::string line;
    std::optional<std::pair<std::string, std::string>> paths;
  };
  // The old path ends at the first " b/", so "a/a b/c b/d" splits into "a" and "c b/d". Empty
  // paths match, but an indented header does not.
  const std::vector<Header> cases = {
      {"diff --git a/src/x.c b/src/x.c", std::pair<std::string, std::string>{"src/x.c", "src/x.c"}},
      {"diff --git a/a b/c b/d", std::pair<std::string, std::string>{"a", "c b/d"}},
      {"diff --git a/ b/", std::pair<std::string, std::string>{"", ""}},
      {"diff --git x y", std::nullopt},
      {" diff --git a/x b/x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto caps = DIFF_HEADER_RE().captures(c.line);
    ASSERT_EQ(caps.has_value(), c.paths.has_value()) << c.line;
    if (!caps) continue;
    EXPECT_EQ(caps->name("old"), c.paths->first) << c.line;
    EXPECT_EQ(caps->name("new"), c.paths->second) << c.line;
  }
}

TEST(GitDiffPatterns, HunkHeader) {
  const auto caps = HUNK_HEADER_RE().captures("@@ -10,7 +10,8 @@ fn main()");
  ASSERT_TRUE(caps);
  // The match stops at the closing "@@", which leaves the heading " fn main()" outside it.
  EXPECT_EQ((*caps)[0], "@@ -10,7 +10,8 @@");
  EXPECT_EQ(caps->name("os"), "10");
  EXPECT_EQ(caps->name("ol"), "7");
  EXPECT_EQ(caps->name("ns"), "10");
  EXPECT_EQ(caps->name("nl"), "8");
  // The first three lack one or both line counts. The last two do not begin with the header: the
  // pattern is tied to the start of the text, not to the start of a line.
  for (std::string_view miss : {"@@ -1 +1 @@", "@@ -1,2 +1 @@", "@@ -1 +1,2 @@", "  @@ -1,2 +1,2 @@", "x\n@@ -1,2 +1,2 @@"}) {
    EXPECT_FALSE(HUNK_HEADER_RE().is_match(miss)) << miss;
  }
}

TEST(GitDiffCompress, Hunks) {
  const std::string head = kFileHeader + "@@ -10,6 +10,6 @@ def main(argv):\n";
  const std::string short_head = kFileHeader + "@@ -10,6 +10,6 @@\n";
  const std::vector<Case> cases = {
      {"heading dropped, run between changes", head + "-old\n" + ctx_run(1, 5) + "+new\n",
       short_head + "-old\n" + kept(1) + note(3) + kept(5) + "+new\n"},
      {"no final line feed stays missing", head + "-old\n" + ctx_run(1, 5) + "+new",
       short_head + "-old\n" + kept(1) + note(3) + kept(5) + "+new"},
      {"run of three between changes",
       kFileHeader + "@@ -1,6 +1,6 @@ class A:\n-a\n" + ctx_run(1, 3) + "+b\n" + ctx_run(4, 5),
       kFileHeader + "@@ -1,6 +1,6 @@\n-a\n" + kept(1) + note(1) + kept(3) + "+b\n" + kept(4) + kept(5)},
      {"run before the first change and after the last",
       kFileHeader + "@@ -1,9 +1,9 @@\n" + ctx_run(1, 4) + "-a\n+b\n" + ctx_run(5, 8),
       kFileHeader + "@@ -1,9 +1,9 @@\n" + note(3) + kept(4) + "-a\n+b\n" + kept(5) + note(2) + kept(8)},
      {"hunk without a change", kFileHeader + "@@ -1,5 +1,5 @@ fn x()\n" + ctx_run(1, 5),
       kFileHeader + "@@ -1,5 +1,5 @@\n" + note(4) + kept(5)},
      {"no-newline marker stays after its line",
       head + "-old\n+new\n" + ctx_run(1, 5) + "\\ No newline at end of file\n",
       short_head + "-old\n+new\n" + kept(1) + note(3) + kept(5) + "\\ No newline at end of file\n"},
      {"queued lines go before a no-newline marker inside the hunk",
       kFileHeader + "@@ -1,6 +1,7 @@ f\n-a\n+b\n" + ctx_run(1, 5) + "\\ No newline at end of file\n+added\n",
       kFileHeader + "@@ -1,6 +1,7 @@\n-a\n+b\n" + kept(1) + note(3) + kept(5) + "\\ No newline at end of file\n+added\n"},
      {"queued lines go before an empty line",
       kFileHeader + "@@ -1,9 +1,9 @@ x\n" + ctx_run(1, 4) + "\n" + ctx_run(5, 7) + "-a\n+b\n",
       kFileHeader + "@@ -1,9 +1,9 @@\n" + note(3) + kept(4) + "\n" + note(2) + kept(7) + "-a\n+b\n"},
      {"queued lines go before a count-less header",
       kFileHeader + "@@ -1,9 +1,9 @@ x\n" + ctx_run(1, 4) + "@@ -1 +1 @@\n-a\n+b\n" + ctx_run(5, 6),
       kFileHeader + "@@ -1,9 +1,9 @@\n" + note(3) + kept(4) + "@@ -1 +1 @@\n-a\n+b\n" + kept(5) + kept(6)},
      {"next hunk header ends the hunk",
       kFileHeader + "@@ -1,4 +1,4 @@ a\n-a\n" + ctx_run(1, 3) + "@@ -20,4 +20,4 @@ b\n" + ctx_run(4, 6) + "+b\n",
       kFileHeader + "@@ -1,4 +1,4 @@\n-a\n" + kept(1) + note(1) + kept(3) + "@@ -20,4 +20,4 @@\n" + note(2) + kept(6) + "+b\n"},
      {"malformed file header ends the hunk and is copied",
       kFileHeader + "@@ -1,9 +1,9 @@ a\n" + ctx_run(1, 3) + "diff --git oops\n" + ctx_run(4, 6),
       kFileHeader + "@@ -1,9 +1,9 @@\n" + note(2) + kept(3) + "diff --git oops\n" + ctx_run(4, 6)},
      {"second file",
       kFileHeader + "@@ -1,4 +1,4 @@ a\n" + ctx_run(1, 3) + "-a\n" + kFileHeader + "@@ -1,4 +1,4 @@\n+b\n" + ctx_run(4, 6),
       kFileHeader + "@@ -1,4 +1,4 @@\n" + note(2) + kept(3) + "-a\n" + kFileHeader + "@@ -1,4 +1,4 @@\n+b\n" + kept(4) +
           note(1) + kept(6)},
      {"every line keeps its own line end", "diff --git a/x b/x\r\n@@ -1,3 +1,3 @@ heading\r\n" +
           std::string(" ") + std::string(60, 'c') + "\r\n-a\r\n+b\n",
       "diff --git a/x b/x\r\n@@ -1,3 +1,3 @@\r\n  " + std::string(60, 'c') + "\r\n-a\r\n+b\n"},
      {"a note ends as the lines it stands for",
       with_crlf(kFileHeader + "@@ -1,5 +1,5 @@\n-a\n" + ctx_run(1, 4)) + " " + std::string(60, 'c'),
       with_crlf(kFileHeader + "@@ -1,5 +1,5 @@\n-a\n" + kept(1) + note(3)) + "  " + std::string(60, 'c')},
      {"prose before the first header", "Here is my patch:\n\n" + head + "-old\n" + ctx_run(1, 5) + "+new\n",
       "Here is my patch:\n\n" + short_head + "-old\n" + kept(1) + note(3) + kept(5) + "+new\n"},
      {"nothing dropped: the input stands", kFileHeader + "@@ -1,2 +1,2 @@\n a\n-b\n+c\n",
       kFileHeader + "@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
      {"not a diff", "plain\ntext", "plain\ntext"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(compress(c.input), c.expected) << c.label;
}

// The hunk ends at a line no hunk holds, or at a blank line once its line counts are used up, so the
// indented message of the next commit of a `git log -p` is not taken for context.
TEST(GitDiffCompress, CommitTextAroundHunksIsCopied) {
  // The indented lines of the message begin with a space just as context lines do, so only the
  // hunk's end can keep them from being dropped.
  const std::string message =
      "commit 0123456789abcdef0123456789abcdef01234567\n"
      "Author: Dev <dev@example.com>\n"
      "Date:   Mon Dec 14 10:00:00 2026 +0000\n"
      "\n"
      "    Fix the parser\n"
      "\n"
      "    It dropped the last token when the input\n"
      "    ended without a line feed, and so on\n"
      "    for three more lines of text here\n"
      "    and here.\n"
      "\n";
  // In the first case "-a" uses one old line, "+b" one new line and the five context lines one of
  // each, which makes 6 and 6 as the header says; the blank line then ends the hunk. With counts
  // of 60 it stays open until the "commit" line. Used-up counts alone do not end a hunk, as the
  // miscounted header shows.
  const std::vector<Case> cases = {
      {"counts used up", message + kFileHeader + "@@ -1,6 +1,6 @@ f\n-a\n+b\n" + ctx_run(1, 5) + "\n" + message,
       message + kFileHeader + "@@ -1,6 +1,6 @@\n-a\n+b\n" + kept(1) + note(3) + kept(5) + "\n" + message},
      {"counts not used up: the commit line ends the hunk",
       message + kFileHeader + "@@ -1,60 +1,60 @@ f\n-a\n+b\n" + ctx_run(1, 5) + "\n" + message,
       message + kFileHeader + "@@ -1,60 +1,60 @@\n-a\n+b\n" + kept(1) + note(3) + kept(5) + "\n" + message},
      {"blank line after the used-up counts ends the hunk",
       kFileHeader + "@@ -1,6 +1,6 @@ f\n-a\n+b\n" + ctx_run(1, 5) + "\n" + message.substr(message.find("    Fix")),
       kFileHeader + "@@ -1,6 +1,6 @@\n-a\n+b\n" + kept(1) + note(3) + kept(5) + "\n" + message.substr(message.find("    Fix"))},
      {"miscounted header: the context lines are still walked",
       kFileHeader + "@@ -1,2 +1,2 @@ f\n-a\n" + ctx_run(1, 5) + "+b\n",
       kFileHeader + "@@ -1,2 +1,2 @@\n-a\n" + kept(1) + note(3) + kept(5) + "+b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(compress(c.input), c.expected) << c.label;
}

TEST(GitDiffCompress, OtherContextWidths) {
  const std::string in = kFileHeader + "@@ -1,10 +1,9 @@ f\n" + ctx_run(1, 4) + "-a\n" + ctx_run(5, 9);
  EXPECT_EQ(compress(in, 0), kFileHeader + "@@ -1,10 +1,9 @@\n" + note(4) + "-a\n" + note(5));
  EXPECT_EQ(compress(in, 2),
            kFileHeader + "@@ -1,10 +1,9 @@\n" + note(2) + kept(3) + kept(4) + "-a\n" + kept(5) + kept(6) + note(1) + kept(8) + kept(9));
  // Five lines between two changes fit into 3 + 3 kept ones, so no note is written there; of the
  // four leading lines only the first is dropped.
  EXPECT_EQ(compress(in + "-b\n", 3),
            kFileHeader + "@@ -1,10 +1,9 @@\n" + note(1) + kept(2) + kept(3) + kept(4) + "-a\n" + kept(5) + kept(6) +
                kept(7) + kept(8) + kept(9) + "-b\n");
}

// Counts far beyond any real diff, and long runs, stay exact and cost one pass.
TEST(GitDiffCompress, HostileCountsAndLongRuns) {
  const std::string huge = kFileHeader + "@@ -1,99999999999999999999999 +1,18446744073709551616 @@ f\n" + ctx_run(1, 5) + "x\n" + ctx_run(6, 9);
  EXPECT_EQ(compress(huge), kFileHeader + "@@ -1,99999999999999999999999 +1,18446744073709551616 @@\n" + note(4) + kept(5) +
                                "x\n" + ctx_run(6, 9));

  constexpr int kLines = 2'000'000;
  std::string big = "diff --git a/x b/x\n@@ -1,2000000 +1,2000000 @@\n";
  big.reserve(big.size() + size_t{kLines} * 3);
  for (int i = 0; i < kLines; ++i) big += " c\n";
  EXPECT_EQ(compress(big), "diff --git a/x b/x\n@@ -1,2000000 +1,2000000 @@\n" + note(kLines - 1) + "  c\n");
}

// Bytes that are not UTF-8 in header lines come back as they were.
TEST(GitDiffCompress, InvalidUtf8InHeaders) {
  const std::string in = "diff --git a/\xff\xfe.bin b/\xff\xfe.bin\n@@ -1,5 +1,5 @@ \xc3(\n" + ctx_run(1, 5);
  EXPECT_EQ(compress(in), "diff --git a/\xff\xfe.bin b/\xff\xfe.bin\n@@ -1,5 +1,5 @@\n" + note(4) + kept(5));
}

// Random diff-like texts: whatever the order of headers, hunks, changes and stray lines, every line
// that is not context comes back in its place, and every context line is either kept or counted in a
// note, in order.
TEST(GitDiffCompress, RandomTextsKeepEveryLineOrCountIt) {
  const std::vector<std::string> kinds = {"diff --git a/x b/x", "@@ -1,3 +1,3 @@ heading", "@@ -1 +1 @@", "@@ -2,0 +2,0 @@",
                                          "-del", "+add", "\\ No newline at end of file", "", "commit abc", "index 1..2",
                                          "--- a/x", "+++ b/x"};
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    std::vector<std::string> context, others, all;  // `all`: both, in input order
    const int lines = static_cast<int>(rng() % 40);
    for (int i = 0; i < lines; ++i) {
      std::string line;
      if (rng() % 2 == 0) {
        // The dots make each context line longer than the note that may replace it, so dropping
        // even one shortens the text.
        line = " ctx" + std::to_string(i) + std::string(40, '.');
        // Stored without its leading space, because the output may show the line with one space or
        // with two.
        context.push_back(line.substr(1));
        all.push_back(context.back());
      } else {
        line = kinds[rng() % kinds.size()];
        // A rewrite drops the heading of a hunk header, so the bare header is what the output has
        // to show.
        others.push_back(line.starts_with("@@ -1,3") ? "@@ -1,3 +1,3 @@" : line);
        all.push_back(others.back());
      }
      in += line;
      if (i + 1 < lines || rng() % 2 == 0) {
        in += rng() % 4 == 0 ? "\r\n" : "\n";
      } else if (line.empty()) {
        others.pop_back();  // an empty text after the last line feed is no line
        all.pop_back();
      }
    }
    const std::string out = shorten_diff(in, 1);
    // When the rewrite is not used, headings stay in place and would not match the expected
    // header, so these rounds are skipped.
    if (out == in) continue;
    EXPECT_EQ(out.ends_with('\n'), in.ends_with('\n')) << in;
    std::vector<std::string> kept_context, kept_others, kept_all;
    uint64_t counted = 0;
    ql::core::utils::for_each_line(out, [&](const ql::core::utils::TextLine& line) {
      const std::string_view text = line.content;
      if (text.starts_with("  ... ") && text.ends_with(" context lines suppressed ...")) {
        // The offset 6 skips "  ... ", and stoull stops at the blank after the number.
        counted += std::stoull(std::string(text.substr(6)));
        return true;
      }
      const size_t ctx = text.find("ctx");
      if (ctx == 1 || (ctx == 2 && text.starts_with("  "))) {
        kept_context.emplace_back(text.substr(ctx));
        kept_all.push_back(kept_context.back());
      } else {
        kept_others.emplace_back(text);
        kept_all.push_back(kept_others.back());
      }
      return true;
    });
    EXPECT_EQ(kept_others, others) << in;
    EXPECT_EQ(kept_context.size() + counted, context.size()) << in;
    // Kept lines, context or not, stand in their input order.
    auto next = all.begin();
    for (const std::string& line : kept_all) {
      next = std::find(next, all.end(), line);
      // The assertion has to stand before the increment, since the end iterator must not be
      // advanced. Moving on by one makes repeated lines such as "+add" each need an input line of
      // their own.
      ASSERT_NE(next, all.end()) << line << " out of order in " << ql::core::utils::debug_quoted(in);
      ++next;
    }
  }
}

TEST(GitDiffPlugin, IdentityDecompressAndRegistryRow) {
  const GitDiffPlugin plugin;
  const ql::core::dictionary_engine::Dictionary dictionary;
  const std::string text = kFileHeader + "@@ -1,5 +1,5 @@\n" + note(4) + kept(5);
  EXPECT_TRUE(plugin.decompress_is_identity());
  // Dropped context is not restored: the notes themselves are the decompressed text, and an empty
  // dictionary is enough.
  EXPECT_EQ(plugin.decompress(text, dictionary), text);
  EXPECT_EQ(plugin.normalize(text), text);
  EXPECT_EQ(shorten_diff(text, 1), text);  // a compressed diff is a fixed point

  // Points into an object owned by the plugins vector below, so that vector has to stay alive as
  // long as this is used.
  const GitDiffPlugin* built = nullptr;
  const auto plugins = ql::registry::get_plugins();
  for (const auto& p : plugins) {
    if (!built) built = dynamic_cast<const GitDiffPlugin*>(p.get());
  }
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(built->context_lines(), 1u);
  EXPECT_EQ(built->priority(), 160);
  EXPECT_EQ(built->name(), "git_diff");
}
