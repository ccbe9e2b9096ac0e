/*
 * Checks how a Maven build log is recognised and shortened, from single patterns and folding steps
 * up to the whole plugin. A folding step takes the cut lines and a start index and returns how
 * many lines it consumed along with their replacement text, where zero consumed means nothing was
 * folded. The rewrite walks the log with such steps, and the plugin adds a size floor, the final
 * line end and the rescue of a lost error line. Tests therefore run at three levels: a step alone,
 * the rewrite with a fresh dictionary, or the plugin through compress().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_test_support.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/maven_plugin/types.hpp"

namespace mv = ql::plugins::maven_plugin;
using ql::test::slice_of;

namespace {

// Serves as a prefix that lifts a sample past the plugin's size floor. Without it, short samples
// sent through compress() would come back unchanged and test nothing.
const std::string kHead =
    "[INFO] Scanning for projects...\n"
    "[INFO] ------------------------< com.acme:core >-------------------------\n"
    "[INFO] Building core 1.0.0-SNAPSHOT\n"
    "[INFO] --------------------------------[ jar ]---------------------------------\n";

// Calls the rewrite directly, so the size floor does not apply: the tree sample further down has
// only about 160 bytes and is still rewritten. The dictionary is local, so no state passes from
// one call to the next.
std::string rewrite(std::string_view text) {
  ql::core::dictionary_engine::DictionaryEngine bare;
  return mv::rewrite_maven_log(mv::MavenOptions{}, text, bare);
}

std::vector<ql::core::utils::LineView> lines(std::string_view text) { return ql::core::utils::cut_lines(text); }

// Runs the whole plugin on one text. The name check also holds for texts returned unchanged, so a
// short text still counts as handled by "maven". A mismatch is reported but does not stop the
// calling test.
std::string compress(std::string_view text) {
  const auto out = ql::test::compress_single_text(mv::MavenPlugin(mv::MavenOptions{}, ql::plugins::privacy_plugin::PrivacyPlugin::base()), text);
  EXPECT_EQ(out.plugin_name, std::optional<std::string_view>("maven"));
  return out.text;
}

}  // namespace

TEST(MavenPatterns, SeparatorAndTreeNodes) {
  EXPECT_TRUE(mv::DEP_SEP_RE().is_match("[INFO] ------------------------------------------------------------------------"));
  // Five dashes directly after the tag are enough and the space is optional, while four dashes or
  // text between the dashes do not make a separator.
  EXPECT_TRUE(mv::DEP_SEP_RE().is_match("[INFO]-----"));
  EXPECT_FALSE(mv::DEP_SEP_RE().is_match("[INFO] ---- x ----"));
  EXPECT_FALSE(mv::DEP_SEP_RE().is_match("[INFO] ----"));
  auto m = mv::DEP_TREE_NODE_RE().captures("[INFO] |  \\- org.x:y:jar:1.2:test");
  // The check must abort the test on a failed match, because the next lines dereference m.
  ASSERT_TRUE(m);
  // The tree prefix keeps its inner and trailing spaces, so a rewritten node can keep its depth.
  // The packaging "jar" between "ga" and "ver" lands in none of the groups checked here.
  EXPECT_EQ(m->name("tree"), "|  \\- ");
  EXPECT_EQ(m->name("ga"), "org.x:y");
  EXPECT_EQ(m->name("ver"), "1.2");
  EXPECT_EQ(m->name("scope"), "test");
}

TEST(MavenErrorSignal, Table) {
  struct Case {
    std::string_view input, output, expected;
  };
  // A row gives the original text, the shortened text and the result. The first error line of the
  // input is appended, trimmed, only when the output mentions no error itself. "BUILD FAILURE" is
  // not such a mention, so row three still gains its line. Case does not matter: "Error" in the
  // output answers "ERROR" in the input. The output's line end decides the result's: "summary" has
  // none, so neither does the added line, and an empty output gets no leading line feed.
  const std::vector<Case> cases = {
      {"BUILD FAILURE", "[MAVEN] BUILD FAILURE", "[MAVEN] BUILD FAILURE"},
      {"", "out", "out"},
      {"x\n[ERROR] it broke\n", "[MAVEN] BUILD FAILURE\n", "[MAVEN] BUILD FAILURE\n[ERROR] it broke\n"},
      {"x\n  fatal: no repo  \ny", "summary", "summary\nfatal: no repo"},
      {"Tests run: 3, Failures: 0, Errors: 0, Skipped: 0\n", "[JUNIT] x\n",
       "[JUNIT] x\nTests run: 3, Failures: 0, Errors: 0, Skipped: 0\n"},
      {"an ERROR here", "still an Error", "still an Error"},
      {"kernel PANIC", "Panic kept", "Panic kept"},
      {"[ERROR] x\n", "", "[ERROR] x"},
  };
  for (const Case& c : cases) EXPECT_EQ(mv::keep_maven_error_signal(c.input, std::string(c.output)), c.expected) << c.input;
}

// The first occurrence fixes a name's position, so the result follows the order in which tests
// first failed and is not sorted.
TEST(MavenFailedTests, LaterRepeatsGo) {
  EXPECT_EQ(mv::dedup_failed_tests({"A.t1", "B.t2", "A.t1", "C.t3", "B.t2"}),
            (std::vector<std::string>{"A.t1", "B.t2", "C.t3"}));
}

TEST(MavenCompress, ShortTextsStayAndLongerOnesAreRewritten) {
  std::string text = "[INFO] Building core 1.0\n[INFO] -----------------------------------------------------\n";
  // The filler takes what is left of 199 bytes less one, and that last byte is the line feed, so
  // the text sits one byte below the size at which rewriting starts.
  text.append(199 - text.size() - 1, 'x').push_back('\n');
  ASSERT_EQ(text.size(), 199u);
  EXPECT_EQ(compress(text), text);
  // The extra byte goes in front so that the separator line and the final line feed stay as they
  // were. Only the length of 200 lets the separator be removed.
  const std::string padded = "y" + text;
  EXPECT_NE(compress(padded), padded);
  EXPECT_EQ(compress(padded).find("[INFO] ------------------------------------------------"), std::string::npos);
}

TEST(MavenCompress, FinalLineFeedStateIsKept) {
  // Enough separator lines go for the summary line to read shorter than what it replaces.
  const std::string rules = "[INFO] ------------------------------------------------------------------------\n"
                            "[INFO] ------------------------------------------------------------------------\n"
                            "[INFO] ------------------------------------------------------------------------\n"
                            "[INFO] ------------------------------------------------------------------------\n";
  const std::string body = kHead + rules + "[INFO] BUILD SUCCESS\n[INFO] Total time:  1.0 s\n";
  // Drops just the last line feed, so any difference between the two results comes from the
  // missing line end. The time from "Total time:" ends up in the summary's parentheses in both.
  const std::string open = body.substr(0, body.size() - 1);
  EXPECT_TRUE(compress(body).ends_with("[MAVEN] BUILD SUCCESS (1.0 s)\n"));
  // The summary must not gain a line feed that the input did not have.
  EXPECT_TRUE(compress(open).ends_with("[MAVEN] BUILD SUCCESS (1.0 s)"));
  // A copied last line without an end still gets the summary on a line of its own.
  const std::string last_copied = kHead + "[INFO] BUILD SUCCESS\n" + rules + "plain tail";
  EXPECT_TRUE(compress(last_copied).ends_with("plain tail\n[MAVEN] BUILD SUCCESS"));
}

// Three downloads are the least that fold. The consumed count covers the lines swallowed along the
// way, while the message counts downloads only: row two consumes five lines but reports three
// dependencies.
TEST(MavenStages, DownloadRuns) {
  const std::string d = "[INFO] Downloading from central: https://repo/x.pom\n";
  struct Case {
    std::string text;
    size_t consumed;
  };
  // The later rows each put one kind of line after three downloads that must survive the fold: a
  // new module, a warning, a build result, a reactor status or a test result heading. If such a
  // line were swallowed like an ordinary "[INFO]" line, the log would lose its outcome.
  const std::vector<Case> cases = {
      {d + d, 0},                                                // two downloads are not folded
      {d + "\n[INFO] note\n" + d + d + "plain\n", 5},           // blank and "[INFO]" lines go with the run
      {d + d + d + "[INFO] Building app 1.0\n" + d, 3},         // "Building" ends the run
      {d + d + d + "[WARNING] careful\n", 3},
      {d + d + d + "[INFO] BUILD FAILURE\n", 3},
      {d + d + d + "[INFO] app ....... SKIPPED\n", 3},
      {d + d + d + "[INFO] Results:\n", 3},
  };
  for (const Case& c : cases) {
    const auto ls = lines(c.text);
    const auto out = mv::fold_dependency_downloads(ls, 0);
    EXPECT_EQ(out.consumed, c.consumed) << c.text;
    // One expected text fits all folding rows, because each has exactly three downloads before its
    // run ends. The fourth download in row three comes after "Building" and is not counted.
    if (c.consumed > 0) EXPECT_EQ(out.text, "[MAVEN] Resolving 3 dependencies (details suppressed)\n");
  }
}

TEST(MavenStages, SingleDownloadLinesKeepTheirVerbAndGetPathTokens) {
  ql::test::ManagedRoad<mv::MavenPlugin> road;
  // The plain line splits the downloads into groups of two and one, both too short to fold, so the
  // handling of single lines is what gets tested.
  const std::string text = kHead +
                           "Downloading from central: https://repo.maven.apache.org/maven2/org/acme/lib/1.0/lib-1.0.pom\n"
                           "Downloaded from central: https://repo.maven.apache.org/maven2/org/acme/lib/1.0/lib-1.0.pom\n"
                           "plain line\n"
                           "[INFO] Downloaded from central: https://repo.maven.apache.org/maven2/org/acme/lib/1.0/lib-1.0.jar\n";
  const std::string out = road.compress(text);
  // The leading line feed ties the match to a line start. That way the "[INFO] Downloaded" line,
  // which must stay as it is, cannot satisfy the search by accident.
  EXPECT_NE(out.find("\nDownloading $P"), std::string::npos) << out;
  EXPECT_NE(out.find("\nDownloaded $P"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] Downloaded from central: https://repo.maven.apache.org/maven2/org/acme/lib/1.0/lib-1.0.jar"),
            std::string::npos);
}

TEST(MavenStages, JavacWarningBlock) {
  // Diagnostics are grouped by message, not by place. "msg one" appears in A.java and C.java, so
  // the first place is printed and the other is counted as one similar warning. Continuation,
  // "[INFO]" and blank lines vanish, and a warning without a Java place is carried over whole.
  const std::string text =
      "[WARNING] /a/A.java:[1,2] msg one\n"
      "  continuation that goes\n"
      "[INFO] dropped\n"
      "\n"
      "[WARNING] /b/B.java:[3,4] msg two\n"
      "[WARNING] other plugin note\n"
      "[WARNING] /c/C.java:[99999999999999999999,6] msg one\n"
      "[WARNING] 3 warnings\n";
  const auto ls = lines(text);
  const auto out = mv::compress_javac_warnings(ls, 0);
  // Seven of eight lines are consumed. The "3 warnings" total is left in place, since it ends the
  // block.
  EXPECT_EQ(out.consumed, 7u);
  EXPECT_EQ(out.text,
            "[JAVAC] Warning: msg one in /a/A.java:1:2 (1 similar warnings suppressed)\n"
            "[JAVAC] Warning: msg two in /b/B.java:3:4\n"
            "[WARNING] other plugin note\n");
  // An error or a build result ends the block and stays.
  for (std::string_view stop : {"[ERROR] boom", "[INFO] BUILD FAILURE", "[INFO] Tests run: 1, Failures: 0"}) {
    const std::string t = "[WARNING] /a/A.java:[1,2] m\n" + std::string(stop) + "\n";
    EXPECT_EQ(mv::compress_javac_warnings(lines(t), 0).consumed, 1u) << stop;
  }
  // A number too large for its width reads as 0.
  const auto big = mv::compress_javac_warnings(lines("[WARNING] /c/C.java:[99999999999999999999,6] m\n"), 0);
  EXPECT_EQ(big.text, "[JAVAC] Warning: m in /c/C.java:0:6\n");
}

TEST(MavenStages, JavacErrorBlock) {
  // The line number 3000000000 lies above the signed 32-bit maximum of 2147483647 but below the
  // unsigned one, so the expected 0 pins the signed width. Detail lines are trimmed at both ends
  // and joined with one space under a two-space indent, while the spaces inside "class   Bar"
  // remain.
  const std::string text =
      "[ERROR] /w/Foo.java:[12,8] cannot find symbol\n"
      "  symbol:   class   Bar  \n"
      "  location: class Foo\n"
      "[INFO] dropped\n"
      "[ERROR] /w/Baz.java:[3000000000,1] too big\n"
      "[ERROR] -> [Help 1]\n"
      "[ERROR] COMPILATION ERROR : \n";
  const auto out = mv::compress_javac_errors(lines(text), 0);
  // "COMPILATION ERROR" closes the block and is not consumed, whereas the help pointer is kept as
  // part of it.
  EXPECT_EQ(out.consumed, 6u);
  EXPECT_EQ(out.text,
            "[JAVAC] Error: cannot find symbol in /w/Foo.java:12:8\n"
            "  symbol:   class   Bar location: class Foo\n"
            "[JAVAC] Error: too big in /w/Baz.java:0:1\n"
            "[ERROR] -> [Help 1]\n");
  // An error block ends sooner than a download run: an unindented plain line already stops it, so
  // unrelated output is not taken for a detail of the error.
  for (std::string_view stop : {"[WARNING] w", "[INFO] BUILD FAILURE", "[INFO] 1 error", "plain"}) {
    const std::string t = "[ERROR] /w/Foo.java:[1,1] e\n" + std::string(stop) + "\n";
    EXPECT_EQ(mv::compress_javac_errors(lines(t), 0).consumed, 1u) << stop;
  }
}

TEST(MavenStages, SurefireSections) {
  // The class total of 2 must give way to the total of 4 after "Results:". The failing test is
  // listed twice and reported once, with its "<<< FAILURE!" mark cut off.
  const std::string section =
      "[INFO]  T E S T S\n"
      "[INFO] Running a.ATest\n"
      "[INFO] Tests run: 2, Failures: 0, Errors: 0, Skipped: 0, Time elapsed: 1 s\n"
      "[ERROR] testX(a.ATest)  Time elapsed: 0.01 s  <<< FAILURE!\n"
      "[ERROR] testX(a.ATest)  Time elapsed: 0.01 s  <<< FAILURE!\n"
      "[INFO] Results:\n"
      "[INFO] Tests run: 4, Failures: 1, Errors: 0, Skipped: 1\n"
      "[INFO] --- maven-jar-plugin:3.3.0:jar @ a ---\n";
  auto out = mv::compress_junit_output(lines(section), 0);
  // The header of the next plugin is the eighth line and stays for the caller, which goes on from
  // the consumed count.
  EXPECT_EQ(out.consumed, 7u);
  EXPECT_EQ(out.text,
            "[JUNIT] Tests run: 4, Failures: 1, Errors: 0, Skipped: 1\n"
            "[JUNIT] Failed tests: [ERROR] testX(a.ATest)  Time elapsed: 0.01 s\n");

  // Only "[ERROR]" totals: nothing to fold.
  const std::string failing = "[INFO]  T E S T S\n[ERROR] Tests run: 3, Failures: 1, Errors: 0, Skipped: 0\n";
  EXPECT_EQ(mv::compress_junit_output(lines(failing), 0).consumed, 0u);

  // A failure list ends the section at its end; what follows stays for the walk.
  const std::string listed =
      "[INFO]  T E S T S\n"
      "[INFO] Tests run: 3, Failures: 1, Errors: 0, Skipped: 0\n"
      "[ERROR] Failures: \n"
      "[ERROR]   ATest.t:12 expected:<1> but was:<2>\n"
      "[INFO] \n"
      "[INFO] kept line\n"
      "[INFO]  T E S T S\n";
  out = mv::compress_junit_output(lines(listed), 0);
  // The five lines are the heading, the totals, the "Failures:" heading, the one failure and the
  // empty "[INFO]" line that closes the list.
  EXPECT_EQ(out.consumed, 5u);
  EXPECT_EQ(out.text,
            "[JUNIT] Tests run: 3, Failures: 1, Errors: 0, Skipped: 0\n"
            "[JUNIT] Failed tests: [ERROR]   ATest.t:12 expected:<1> but was:<2>\n");
  // Repeats the check through the full rewrite, so a wrong consumed count that skips lines would
  // show here as lost text.
  EXPECT_NE(rewrite(kHead + listed).find("[INFO] kept line\n"), std::string::npos);

  // A build line after a section is never part of it.
  const std::string then_build =
      "[INFO]  T E S T S\n[INFO] Tests run: 3, Failures: 0, Errors: 0, Skipped: 0\n[INFO] BUILD SUCCESS\n";
  EXPECT_EQ(mv::compress_junit_output(lines(then_build), 0).consumed, 2u);
}

TEST(MavenStages, JavadocRuns) {
  const std::string line = "[2026-12-14T10:00:00.123Z] Generating /w/target/apidocs/a/B.html...\n";
  // Three lines are left alone and four fold, so the threshold is one higher than for downloads.
  EXPECT_EQ(mv::fold_javadoc(lines(line + line + line), 0).consumed, 0u);
  const auto out = mv::fold_javadoc(lines(line + line + line + line + "next\n"), 0);
  EXPECT_EQ(out.consumed, 4u);
  EXPECT_EQ(out.text, "[JAVADOC] Generating HTML documentation (4 lines suppressed)\n");
}

TEST(MavenStages, TreeNodesAndSeparators) {
  // The packaging is dropped whether or not a scope follows it: "jar" goes from the first node and
  // "test-jar" from the second. The four-dash line is too short for a separator and stays. No
  // build result is present, so no summary is appended.
  const std::string out = rewrite(
      "[INFO] +- org.x:y:jar:1.2:compile\n[INFO] |  \\- org.x:z:test-jar:2.0\n[INFO] ----\n"
      "[INFO] ------------------------------------------------------------------------\n");
  EXPECT_EQ(out, "[INFO] +- org.x:y:1.2:compile\n[INFO] |  \\- org.x:z:2.0\n[INFO] ----\n");
}

TEST(MavenSummary, Table) {
  struct Case {
    std::string text, expected;
  };
  // Parts that are absent leave no gap. The compiled classes follow a colon, while warnings and
  // tests follow a comma, so the last row reads "BUILD FAILURE, 5 warnings". Its failed count is 1
  // failure plus 2 errors, and its one summary line reports the failure although a success line
  // stands before it. A text without a build result gives an empty string.
  const std::vector<Case> cases = {
      {"[INFO] BUILD SUCCESS\n", "[MAVEN] BUILD SUCCESS\n"},
      {"[INFO] nothing\n", ""},
      // Totals before "Results:" do not count.
      {"[INFO] Tests run: 3, Failures: 1, Errors: 0, Skipped: 0\n[INFO] BUILD FAILURE\n", "[MAVEN] BUILD FAILURE\n"},
      {"[INFO] Compiling 42 source files to /t\n[INFO] Results:\n[INFO] Tests run: 12, Failures: 1, Errors: 0, "
       "Skipped: 0\n[INFO] BUILD FAILURE\n[INFO] Total time:  3.2 s\n",
       "[MAVEN] BUILD FAILURE: 42 classes compiled, 12 tests (1 failed) (3.2 s)\n"},
      // Errors count as failures; "[ERROR]" totals count.
      {"[WARNING] 5 warnings\n[INFO] Results:\n[ERROR] Tests run: 9, Failures: 1, Errors: 2, Skipped: 0\n"
       "[INFO] BUILD SUCCESS\n[INFO] BUILD FAILURE\n",
       "[MAVEN] BUILD FAILURE, 5 warnings, 9 tests (3 failed)\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(mv::extract_build_summary(c.text), c.expected) << c.text;
}

TEST(MavenCompress, LostErrorIsAddedBackNotInventedAsZero) {
  // The rewrite drops the only error mention (a warning's continuation line): that line comes back, trimmed,
  // as the last line, and the text keeps its final line end either way.
  const std::string text = kHead +
                           "[WARNING] /w/src/A.java:[1,2] unchecked call to add(E)\n"
                           "  hint: the fatal cast is at line 3\n"
                           "[INFO] ------------------------------------------------------------------------\n";
  const std::string out = compress(text);
  EXPECT_TRUE(out.ends_with("[JAVAC] Warning: unchecked call to add(E) in /w/src/A.java:1:2\n"
                            "hint: the fatal cast is at line 3\n"))
      << out;
  // What comes back must be a line from the log. A made-up zero count would tell the reader that
  // the build had no errors.
  EXPECT_EQ(out.find("Errors: 0"), std::string::npos);
  const std::string open = compress(text.substr(0, text.size() - 1));
  EXPECT_TRUE(open.ends_with("A.java:1:2\nhint: the fatal cast is at line 3")) << open;
  // A surefire fold keeps its own "Errors:" column: nothing is added.
  const std::string tests = kHead +
                            "[INFO]  T E S T S\n[INFO] Running a.ATest\n"
                            "[INFO] Tests run: 3, Failures: 0, Errors: 0, Skipped: 0, Time elapsed: 0.1 s\n";
  EXPECT_TRUE(compress(tests).ends_with("[JUNIT] Tests run: 3, Failures: 0, Errors: 0, Skipped: 0\n"));
}

TEST(MavenDetect, Scores) {
  const mv::MavenPlugin plugin(mv::MavenOptions{}, ql::plugins::privacy_plugin::PrivacyPlugin::base());
  struct Case {
    std::string text;
    bool claims;
    float confidence;
  };
  // Signs add up to a ceiling of 1: "Building" alone scores 0.5 and a download 0.6, and together
  // they give 1.0 instead of 1.1. In the last row the score stays 0.5 while the claim is
  // withdrawn, so confidence alone does not tell whether the plugin takes a slice.
  const std::vector<Case> cases = {
      {"Downloaded from central: https://repo/x.jar", true, 0.6f},
      {"[INFO] Building app 1.0\n", true, 0.5f},
      {"[INFO] Building app 1.0\n[INFO] Downloading from central: https://r/x\n", true, 1.0f},
      {"[INFO] Tests run: 1, Failures: 0, Errors: 0, Skipped: 0\n", true, 0.6f},
      {"[WARNING] /a/B.java:[1,2] unchecked\n", true, 0.6f},
      {"[2026-12-14T10:00:00Z] Generating /a/b.html...\n", true, 0.6f},
      {"plain text\n", false, 0.0f},
      // The signs are read in their own case: another case is no sign, until the sign stands as written.
      {"[info] building app 1.0\n[Info] Tests Run: 1\nt e s t s\n", false, 0.0f},
      {"[info] building app\n[INFO] Building app\n", true, 0.5f},
      {"Building from POM.XML\nBuilding from pom.xml\n", true, 0.5f},
      // A Java place counts with a warning or an error line only.
      {"at /a/B.java:[1,2]\n", false, 0.0f},
      {"[ERROR] /a/B.java:[1,2] cannot find symbol\n", true, 0.6f},
      {"[warning] /a/B.java:[1,2] unchecked\n", false, 0.0f},
      {" T E S T S\n[INFO] BUILD SUCCESS\n[INFO] Building app\n", true, 1.0f},
      // A secret leaves the slice to the privacy plugin.
      {"[INFO] Building app 1.0\npassword = \"hunter2hunter2\"\n", false, 0.5f},
  };
  for (const Case& c : cases) {
    const auto d = plugin.detect(slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.text;
    EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.text;
  }
}

// Lines that open a warning block or a test section without ever folding are not rescanned line after line.
TEST(MavenCompress, BlocksThatNeverFoldStayLinear) {
  std::string warnings, tests;
  // The place "[x]" is not a number pair, and the test sections hold no totals, so neither text
  // can fold. Scanning to the end from each of 50000 lines would take about 1.25 billion line
  // visits. No time limit is checked, so a quadratic scan shows only as a very slow run.
  for (int i = 0; i < 50000; ++i) {
    warnings += "[WARNING] /a/B.java:[x] not a diagnostic\n";
    tests += i % 2 ? "[INFO]  T E S T S\n" : "[INFO] Running a.BTest\n";
  }
  EXPECT_EQ(rewrite(warnings), warnings);
  EXPECT_EQ(rewrite(tests), tests);
}

// Random mixes of Maven line forms: never a throw, the same output every time, never longer than the input
// by more than the one error line added back.
TEST(MavenCompress, RandomMixes) {
  // Besides ordinary lines, the pool holds an oversized number, a repeated "Total time:", a
  // carriage return inside a line, blank lines and bytes that are not valid UTF-8. The space after
  // "\xfe" matters: without it the hex escape would also take in the "b".
  const std::vector<std::string> pool = {
      "[INFO] Downloading from central: https://repo/a/b/c.pom", "Downloaded from central: https://repo/x/y.jar",
      "[WARNING] /a/B.java:[1,2] unchecked", "[WARNING] /a/C.java:[99999999999999999999999,2] other", "[WARNING] 2 warnings",
      "[ERROR] /a/B.java:[3,4] cannot find symbol", "  symbol: x", "[ERROR] COMPILATION ERROR :", "[INFO]  T E S T S",
      "[INFO] Tests run: 3, Failures: 1, Errors: 0, Skipped: 0", "[ERROR] Tests run: 1, Failures: 1, Errors: 1, Skipped: 0",
      "[ERROR] t(a.B)  <<< FAILURE!", "[INFO] Results:", "Failed tests:", "[INFO] Building x 1", "[INFO] BUILD FAILURE",
      "[INFO] BUILD SUCCESS", "[INFO] Total time: 1 s Total time: 2 s", "[INFO] Compiling 4 source files",
      "[2026-01-01T00:00:00Z] Generating a/b.html...", "[INFO] +- g:a:jar:1:compile", "[INFO] -----", "", "   ",
      "plain \r text", "panic: oops", "\xff\xfe bytes"};
  // The fixed seed repeats the same mixes from run to run, so a failing round can be reproduced.
  std::mt19937 rng(3);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 60);
    for (int k = 0; k < n; ++k) text += pool[rng() % pool.size()] + (rng() % 7 ? "\n" : "\r\n");
    // About half the texts lose their last byte. After a "\r\n" ending this leaves a lone carriage
    // return at the end.
    if (rng() % 2 && !text.empty()) text.pop_back();
    const std::string a = compress(text), b = compress(text);
    EXPECT_EQ(a, b);
    size_t longest = 0;
    for (const auto& l : ql::core::utils::cut_lines(text)) longest = std::max(longest, l.body.size());
    // The allowance is the longest line body, as the one error line that may be added, plus one
    // byte for its line feed.
    EXPECT_LE(a.size(), text.size() + longest + 1) << text;
    if (text.size() < mv::kMinCompressBytes) EXPECT_EQ(a, text);
  }
}
