// The Rust/Go plugin: its folding stages, test-run summaries, error-code statistics, detection, the line
// pass and the decoder, on cases compress may never reach (the length guard keeps small texts).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_test_support.hpp"
#include "plugins/rust_go_plugin/types.hpp"

namespace {

using std::string;
using ql::core::dictionary_engine::DictionaryEngine;
using ql::core::dictionary_manager::DictionaryManager;
namespace rg = ql::plugins::rust_go_plugin;

// The callback returns true for each line so the walk runs on to the end of the text. The stage
// tests need every line in one vector, because the compress functions take a start index and
// report how many lines they used from there.
std::vector<ql::core::utils::TextLine> lines_of(const string& text) {
  std::vector<ql::core::utils::TextLine> lines;
  ql::core::utils::for_each_line(text, [&](const ql::core::utils::TextLine& l) {
    lines.push_back(l);
    return true;
  });
  return lines;
}

// A head is "running", a count, then "test" or "tests" as a whole word at the very start of the
// line, with case respected. A blank and a note may follow, a comma may not. The twenty-digit
// count is above the largest 64-bit value, so it has to be refused rather than wrapped. A plus
// sign before the digits is accepted.
TEST(RustGoTestRuns, CargoTestHead) {
  struct Case {
    string line;
    bool head;
  };
  const std::vector<Case> cases = {
      {"running 3 tests", true},          {"running 1 test", true},         {"running 3 tests (filtered)", true},
      {"running +4 tests", true},         {"running tests", false},         {"running 3 tests,", false},
      {"  running 3 tests", false},       {"running 3", false},             {"running 99999999999999999999 tests", false},
      {"running 3 testsuites", false},    {"Running 3 tests", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rg::is_cargo_test_head(c.line), c.head) << c.line;
}

// All three counts (passed, failed, ignored) must be present and must fit their type, otherwise
// the parse yields nothing. Fields after them, such as the measured count, are passed over.
TEST(RustGoTestRuns, ParseTestResult) {
  EXPECT_EQ(rg::parse_test_result("test result: ok. 2 passed; 0 failed; 1 ignored; 0 measured"),
            (rg::TestCounts{2, 0, 1}));
  EXPECT_FALSE(rg::parse_test_result("test result: ok. 2 passed; 0 failed"));
  EXPECT_FALSE(rg::parse_test_result("99999999999999999999 passed; 0 failed; 0 ignored"));
}

// A block reports its replacement text and the number of input lines that text stands for, so the
// caller can go on behind it. Zero lines consumed means the stage declines and the lines stay as
// they were.
TEST(RustGoTestRuns, Stages) {
  struct Case {
    string name;
    string input;
    bool go;
    string block;
    size_t consumed;
  };
  // Without a result line, counts are accepted only when they add up to the number in the head:
  // with "running 3 tests" and one ok line, 1 is not 3 and the run is declined. A row of progress
  // characters is counted too, so "....F. 6/6" gives 5 passed and 1 failed. In Go runs, a passing
  // test's output is dropped, a failing test's output stays under its RUN line, and subtests do
  // not add to the totals.
  const std::vector<Case> cases = {
      {"failed test, details follow",
       "running 3 tests\ntest a ... ok\ntest b ... FAILED\ntest c ... ok\n\nfailures:\n\n---- b stdout ----\n", false,
       "[TEST] Running 3 tests\n[TEST] 2 passed, 1 failed, 0 ignored (details below)\ntest b ... FAILED\n", 7},
      {"result line",
       "running 2 tests\ntest a ... ok\ntest b ... ok\n\ntest result: ok. 2 passed; 0 failed; 0 ignored; 0 measured; 0 "
       "filtered out; finished in 0.00s\nnext\n",
       false, "[TEST] Running 2 tests\n[TEST] 2 passed, 0 failed, 0 ignored\n", 5},
      {"result without failed line", "running 5 tests\ntest result: FAILED. 3 passed; 1 failed; 1 ignored\n", false,
       "[TEST] Running 5 tests\n[TEST] 3 passed, 1 failed, 1 ignored\n", 2},
      {"ignored counted without result line",
       "running 4 tests\ntest a ... ok\ntest b ... ignored\ntest c ... ignored, slow\ntest d ... ok\nerror: x\n", false,
       "[TEST] Running 4 tests\n[TEST] 2 passed, 0 failed, 2 ignored\n", 5},
      {"progress lines", "running 6 tests\n....F. 6/6\n", false,
       "[TEST] Running 6 tests\n[TEST] 5 passed, 1 failed, 0 ignored\n", 2},
      {"tests not all reported, no result line", "running 3 tests\ntest a ... ok\nerror: x\n", false, "", 0},
      {"--nocapture: panic before the failed line, counts from the result line",
       "running 2 tests\ntest a ... ok\nstarting\n\nthread 'b' panicked at tests/i.rs:2:27:\nassertion failed\n"
       "test b ... FAILED\n\nfailures:\n\nfailures:\n    b\n\ntest result: FAILED. 1 passed; 1 failed; 0 ignored\nnext\n",
       false,
       "[TEST] Running 2 tests\n[TEST] 1 passed, 1 failed, 0 ignored (details below)\ntest b ... FAILED\nstarting\n"
       "thread 'b' panicked at tests/i.rs:2:27:\nassertion failed\n",
       14},
      {"head with a note declines", "running 3 tests (filtered)\ntest a ... ok\n", false, "", 0},
      {"go test run",
       "=== RUN   TestA\n--- PASS: TestA (0.00s)\n=== RUN   TestB\n    b_test.go:10: boom\n--- FAIL: TestB "
       "(0.00s)\nFAIL\nexit status 1\n",
       true, "[GO TEST] 1 passed, 1 failed\n=== RUN   TestB\n    b_test.go:10: boom\n--- FAIL: TestB\n", 6},
      {"go subtest failure and passing output",
       "=== RUN   TestA\n    a_test.go:3: note\n--- PASS: TestA\n=== RUN   TestB\n=== RUN   TestB/x\n"
       "    b_test.go:9: got 1\n--- FAIL: TestB (0.00s)\n    --- FAIL: TestB/x (0.00s)\nFAIL\n",
       true,
       "[GO TEST] 1 passed, 1 failed\n=== RUN   TestB\n    b_test.go:9: got 1\n    --- FAIL: TestB/x (0.00s)\n"
       "--- FAIL: TestB\n",
       9},
      {"go ok line", "=== RUN   TestA\n--- PASS: TestA (0.00s)\n=== RUN   TestB\n--- PASS: TestB\nok  \tapp/pkg\t0.012s\n",
       true, "[GO TEST] 2 passed, 0 failed (0.012s)\n", 5},
      {"go cached", "=== RUN   TestA\n--- PASS: TestA\nok  \tapp/pkg\t(cached)\n", true,
       "[GO TEST] 1 passed, 0 failed ((cached))\n", 3},
      {"go stops before other lines", "=== RUN   TestA\n--- FAIL: TestA\nexit status 1\n", true,
       "[GO TEST] 0 passed, 1 failed\n=== RUN   TestA\n--- FAIL: TestA\n", 2},
  };
  for (const auto& c : cases) {
    const auto lines = lines_of(c.input);
    const rg::Block b = c.go ? rg::compress_go_test(lines, 0) : rg::compress_cargo_test(lines, 0);
    EXPECT_EQ(b.consumed, c.consumed) << c.name;
    // The text is compared only for a block that was taken, since a declined one has nothing the
    // caller would use. The cases that decline therefore leave their block empty.
    if (b.consumed > 0) EXPECT_EQ(b.text, c.block) << c.name;
  }
}

// Here the whole text goes through the folding stages, so line ends and the lines between runs are
// checked along with the summaries.
TEST(RustGoFolding, Cases) {
  struct Case {
    string name;
    string input;
    string folded;
  };
  // Any line that is not a crate step ends a compiling run: "Downloaded b" between two crates
  // gives two summaries of 1 instead of one summary of 2. A crate step needs a name followed by a
  // version, which is why "Compiling v8 v" is kept. Within a warning, bare gutter lines disappear
  // and trailing blanks are cut, while source lines, labelled carets and notes stay.
  const std::vector<Case> cases = {
      {"compiling run", "   Compiling alpha v0.1.0\n   Compiling beta v2.0.1 (/w/beta)\n    Finished dev [unoptimized] target(s) in 1.2s\n",
       "[CARGO] Compiling 2 crates (details suppressed)\n[CARGO] Finished dev [unoptimized] target(s) in 1.2s\n"},
      {"run without Finished, no final line feed", "   Compiling alpha v0.1.0\n   Compiling beta v0.1.0",
       "[CARGO] Compiling 2 crates (details suppressed)"},
      {"interrupted runs", "Compiling a v1.0.0\nDownloaded b\nCompiling c v1.0.0\n",
       "[CARGO] Compiling 1 crates (details suppressed)\nDownloaded b\n[CARGO] Compiling 1 crates (details suppressed)\n"},
      {"warning block",
       "warning: unused variable: x\n --> src/main.rs:2:9\n  |\n2 |     let x = 5;\n  |         ^ help: rename   \n  "
       "|\n  = note: this lint is on by default\n\nafter\n",
       "warning: unused variable: x\n --> src/main.rs:2:9\n2 |     let x = 5;\n  |         ^ help: rename\n  = note: this "
       "lint is on by default\n\nafter\n"},
      // Another tool's compile steps are no crates: they stay as written.
      {"other tools' compiling lines", "Compiling shader \"Lit\" pass \"ForwardLit\" (vp)\nCompiling foo\nCompiling v8 v\n",
       "Compiling shader \"Lit\" pass \"ForwardLit\" (vp)\nCompiling foo\nCompiling v8 v\n"},
      {"one-line warning at the end", "warning: 1 warning emitted", "warning: 1 warning emitted"},
      {"untouched lines keep CRs", "a\r\nb\r\nc", "a\r\nb\r\nc"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rg::apply_advanced_compression(c.input), c.folded) << c.name;
}

// Statistics appear only if at least one code occurs twice or more. Without such a repeat the
// result is empty, even when the text has an "aborting" line that would otherwise be quoted.
TEST(RustGoErrorStats, Cases) {
  // The tail names E0308 twice without the bracketed form, so it must not raise the count: two
  // error lines plus this tail still give "occurred 2 times". Its first and last lines are quoted
  // in the statistics, the middle one is not.
  const string tail =
      "error: aborting due to 3 previous errors\nSome errors have detailed explanations: E0308, E0425.\nFor more "
      "information about an error, try rustc --explain E0308.\n";
  struct Case {
    string name;
    string input;
    string stats;
  };
  // Codes are ordered by falling count and, where counts are equal, by the code itself: E0277 with
  // 3 comes before E0599 with 2, and at 2 each E0277 is still first. Each line gives at most its
  // first code, so E0002 as the second code on two lines is never reported. An "error:" line is
  // quoted after trimming, but not when "warning:" stands before it.
  const std::vector<Case> cases = {
      {"repeated code",
       "error[E0308]: mismatched types\nerror[E0308]: mismatched types\nerror[E0425]: cannot find value y\n" + tail,
       "[ERROR_STATS] error[E0308] occurred 2 times; error: aborting due to 3 previous errors; For more information "
       "about an error, try rustc --explain E0308.\n"},
      {"no repeat", "error[E0308]: mismatched types\nerror[E0425]: cannot find value y\n" + tail, ""},
      {"first code of a line only", "error[E0001] and error[E0002]\nerror[E0001] and error[E0002]\n",
       "[ERROR_STATS] error[E0001] occurred 2 times\n"},
      {"equal counts by code, trimmed error lines",
       "error[E0599]: a\nerror[E0599]: b\nerror[E0277]: c\nerror[E0277]: d\n   error: linking failed\nwarning: error: x\n",
       "[ERROR_STATS] error[E0277] occurred 2 times; error[E0599] occurred 2 times; error: linking failed\n"},
      {"higher count first", "error[E0599]: a\nerror[E0277]: c\nerror[E0277]: d\nerror[E0599]: a\nerror[E0277]: e\n",
       "[ERROR_STATS] error[E0277] occurred 3 times; error[E0599] occurred 2 times\n"},
      {"empty", "", ""},
      // The code is found by its "[E": one standing at the line's start, after a blank or after another
      // word is no code, one after a word ending in "error" is.
      {"only [E after error counts",
       "[E0001] x\n[E0001] x\nerror [E0002]\nerror [E0002]\nmirror[E0003]\nmirror[E0003]\nterror[E0004]\n"
       "a terror[E0004] b [E0005]\nerror[E0006]",
       "[ERROR_STATS] error[E0004] occurred 2 times\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(rg::extract_error_code_stats(c.input), c.stats) << c.name;
}

// Claim and confidence are checked separately, because they do not follow from one another: the
// empty text is not claimed and yet has confidence 1.
TEST(RustGoDetect, Cases) {
  rg::RustGoPlugin plugin;
  struct Case {
    string name;
    string input;
    bool claims;
    float confidence;
  };
  // One matching line and fourteen plain ones make fifteen lines, which fixes the divisor of the
  // expected confidence.
  string fifteen = "error[E0425]: cannot find value\n";
  for (int i = 0; i < 14; ++i) fifteen += "plain words here\n";
  // The confidence falls as unrelated lines are added. One error code in fifteen lines gives 4/15,
  // about 0.27, and is still claimed. An "unexpected argument" line gives 1.0 in a text of two
  // lines and 0.5 in one of four. The phrase has to be complete, and an earlier "x" in the line
  // must not end the search for it.
  const std::vector<Case> cases = {
      {"empty", "", false, 1.0f},
      {"test head on line three", "x\ny\nrunning 2 tests\nz\n", true, 1.0f},
      {"one error code in fifteen lines", fifteen, true, 4.0f / 15.0f},
      {"result line at a line start scores nothing", "test result: ok. 3 passed; 0 failed\nplain\n", false, 0.0f},
      {"build", "   Compiling a v0.1.0\n   Compiling b v0.1.0\nplain\n", true, 1.0f},
      {"plain prose", "hello\nworld\n", false, 0.0f},
      {"go verdict", "PASS\nok  \tapp\t0.1s\n", true, 1.0f},
      {"other runners' PASS lines", "PASS tests/a.test.ts (1.0s)\nPASS tests/b.test.ts (2.0s)\n", false, 0.0f},
      {"unexpected argument inside a line", "  found unexpected argument '--x'\nplain\n", true, 1.0f},
      {"unexpected argument after other x's", "xx: exit, unexpected argument\nplain\nplain\nplain\n", true, 0.5f},
      {"unexpected argument cut short", "box unexpected argumen\nplain\n", false, 0.0f},
  };
  for (const auto& c : cases) {
    const auto d = plugin.detect_text(c.input);
    EXPECT_EQ(d.claims, c.claims) << c.name;
    // The expected values are single-precision quotients such as 4/15, so the comparison allows
    // for rounding in the last places.
    EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.name;
  }
}

// The line pass and the decoder are checked as a pair: paths must come back exactly, while dropped
// gutter lines are gone for good and are absent from the decoded text as well.
TEST(RustGoPlugin, LinePassTokenizesPathsAndDropsOnlyBareGutterLines) {
  rg::RustGoPlugin plugin;
  auto manager = DictionaryManager::create();
  // Paths are replaced by keys only when the engine has a manager behind it. The same manager
  // later supplies the snapshot with which the decoder resolves those keys.
  auto dict = DictionaryEngine::with_manager(manager);
  // The text joins a compiler diagnostic, opened by its "-->" anchor, with Go stack frames in tab
  // and blank indentation. Its last line has the shape of a location but is a host and port, and
  // it ends without a line feed, so both an unwanted replacement and an added line end would show.
  const string folded =
      " --> /home/user/project/src/main.rs:2:5\n  |\n2 |     let x = 5;\n  |     ^^^ expected `u32`, found `usize`\n"
      "goroutine 1 [running]:\n\t/home/user/app/main.go:8 +0x1d\n        /home/user/app/util.go:3\n  localhost:8080";
  const string out = plugin.line_pass(folded, dict);
  // Searching for the directories instead of comparing the whole output keeps the test independent
  // of the key names the dictionary hands out.
  EXPECT_EQ(out.find("/home/user/project/src"), string::npos) << out;
  EXPECT_EQ(out.find("/home/user/app"), string::npos) << out;
  EXPECT_NE(out.find("  |     ^^^ expected `u32`, found `usize`\n"), string::npos) << out;
  EXPECT_NE(out.find("\n2 |     let x = 5;\n"), string::npos);
  // Only the gutter line with nothing after its bar is dropped. The one carrying carets and a
  // label, checked above, holds the message and has to survive.
  EXPECT_EQ(out.find("\n  |\n"), string::npos);
  EXPECT_TRUE(out.ends_with("\n  localhost:8080")) << out;
  // Outside a diagnostic (before its anchor, after its blank line) a gutter-shaped line is text.
  EXPECT_EQ(plugin.line_pass("| a |\n  |\nerror: x\n  |\n\n  |", dict), "| a |\n  |\nerror: x\n\n  |");
  // Line ends of every kind stay with their lines, around a path replaced and a line dropped.
  struct Case {
    std::string_view text, kept;
  };
  // A dropped line takes its own line end with it. When it is the last line and has none, the line
  // feed before it goes instead, so "error: x\n  |" becomes "error: x" and the text still ends
  // without one. In the last case no diagnostic is open, since a stack frame does not start one,
  // and the gutter-shaped line stays.
  const std::vector<Case> cases = {
      {" --> /home/user/project/src/main.rs:2:5\r\n  |\r\n2 | x\r\n", " --> /home/user/project/src/main.rs:2:5\r\n2 | x\r\n"},
      {"warning: w\r\n  |\r\nplain\n", "warning: w\r\nplain\n"},
      {"error: x\n  |", "error: x"},
      {"error: x\r\n  --> /home/user/project/src/lib.rs:1:1", "error: x\r\n  --> /home/user/project/src/lib.rs:1:1"},
      {"\t/home/user/app/main.go:8 +0x1d\r\nplain\r\n  |\r\n", "\t/home/user/app/main.go:8 +0x1d\r\nplain\r\n  |\r\n"},
  };
  for (const Case& c : cases) {
    const string passed = plugin.line_pass(c.text, dict);
    EXPECT_EQ(passed.find("/home/user/"), string::npos) << passed;
    // The snapshot is taken after the pass, because the keys it has to resolve are registered
    // while the pass runs.
    EXPECT_EQ(plugin.decompress(passed, manager->snapshot()), c.kept) << c.text;
  }
  // The decoder gives every byte back.
  EXPECT_EQ(plugin.decompress(out, manager->snapshot()),
            " --> /home/user/project/src/main.rs:2:5\n2 |     let x = 5;\n  |     ^^^ expected `u32`, found `usize`\n"
            "goroutine 1 [running]:\n\t/home/user/app/main.go:8 +0x1d\n        /home/user/app/util.go:3\n  localhost:8080");
}

// The dictionary is filled by hand, so the decoder is tested on keys and line shapes of the test's
// choosing, without depending on what the line pass would write.
TEST(RustGoPlugin, DecoderLeavesEverythingButItsPathLinesAlone) {
  rg::RustGoPlugin plugin;
  ql::core::dictionary_engine::Dictionary dictionary;
  // One key is a prefix of the other. A decoder that stopped at the first match would turn
  // "$P12/x.go" into "/home/user/app2/x.go".
  dictionary.paths["$P1"] = "/home/user/app";
  dictionary.paths["$P12"] = "/srv/other";
  struct Case {
    string name;
    string input;
    string output;
  };
  // A key is resolved only where a stack frame or a "-->" location holds its path, so the same key
  // in the prose line "see $P1/main.go:8" stays. "$P1x" and "$P123" are not in the dictionary and
  // must not be resolved by their first characters.
  const std::vector<Case> cases = {
      {"frame and location", "\t$P1/main.go:8 +0x1d\r\n  --> $P1/main.rs:2:5",
       "\t/home/user/app/main.go:8 +0x1d\r\n  --> /home/user/app/main.rs:2:5"},
      {"whole key only", "\t$P12/x.go:1\n\t$P1x/y.go:2\n\t$P123/z.go:3\n",
       "\t/srv/other/x.go:1\n\t$P1x/y.go:2\n\t$P123/z.go:3\n"},
      {"other lines untouched", "goroutine  1 [running]:\n  localhost:8080\nsee $P1/main.go:8\n",
       "goroutine  1 [running]:\n  localhost:8080\nsee $P1/main.go:8\n"},
      {"no final line feed", "text\n\t$P1/a.go:4", "text\n\t/home/user/app/a.go:4"},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin.decompress(c.input, dictionary), c.output) << c.name;
  // With nothing to resolve, the call reports no change instead of handing back an equal text.
  EXPECT_FALSE(plugin.decompress_if_changed("no keys here\n", dictionary));
}

// A short text with many uses of a long path could grow without limit when decoded. The decoder
// has to stop resolving at its budget and leave the remaining keys in place.
TEST(RustGoPlugin, DecoderStaysWithinTheDocumentBudget) {
  rg::RustGoPlugin plugin;
  ql::core::dictionary_engine::Dictionary dictionary;
  // The path is 1,048,577 bytes long, the slash included, while each line using it has 12 bytes.
  // The 200 lines make 2,400 bytes of input that would decode to roughly 210 million.
  dictionary.paths["$P1"] = "/" + string(1 << 20, 'a');
  string text;
  for (int i = 0; i < 200; ++i) text += "\t$P1/m.go:1\n";
  const string out = plugin.decompress(text, dictionary);
  // The budget is worked out from the input size and covers what resolving adds. The text's own
  // size comes on top, because unresolved lines are still copied to the output.
  EXPECT_LE(out.size(), ql::core::dictionary_engine::Dictionary::default_resolve_budget(text.size()) + text.size());
  EXPECT_NE(out.find("\t$P1/m.go:1\n"), string::npos);  // the rest is left for the engine
}

// These cases run the complete text compression, including the guard that returns the input
// unchanged when the result would not be shorter.
TEST(RustGoPlugin, CompressSmallExamplesAndGuard) {
  rg::RustGoPlugin plugin;
  DictionaryEngine dict;  // no manager: paths stay as written
  struct Case {
    string name;
    string input;
    string output;
  };
  // Rendered snippets: their bare gutter lines ("  |", a line of carets) go, labelled ones stay.
  const string gutter = "   |\n   |          ^^^^^^^^^^^^^^^\n";
  string errors, expected;
  // E0308 comes three times and E0425 once, so the statistics must name only E0308, with a count
  // of 3.
  for (const char* code : {"E0308", "E0308", "E0308", "E0425"}) {
    const string head = string("error[") + code + "]: mismatched types\n --> src/main.rs:4:5\n";
    const string body = "4 |     let total: u32 = values.len();\n  |     ^ expected `u32`\n";
    // The gutter goes into the input alone. Both of its lines are bare, and leaving them out saves
    // more than the statistics line adds, so the guard lets the result through.
    errors += head + gutter + body + "\n";
    expected += head + body + "\n";
  }
  errors += "error: aborting due to 4 previous errors\n";
  expected += "error: aborting due to 4 previous errors\n"
              "[ERROR_STATS] error[E0308] occurred 3 times; error: aborting due to 4 previous errors\n";
  // Builds the passing lines of a run. With eight of them and one failed test, the nine announced
  // by the head are all accounted for and the run folds. The neighbouring case announces 30 but
  // reports only 4, so it stays as written.
  auto oks = [](int n) {
    string out;
    for (int i = 0; i < n; ++i) out += "test tests::case_" + std::to_string(i) + " ... ok\n";
    return out;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"errors keep their lines and gain the statistics", errors, expected},
      {"summary longer than the text keeps the text", "error[E0308]: a\nerror[E0308]: b\n",
       "error[E0308]: a\nerror[E0308]: b\n"},
      {"run of unsettled counts stays", "running 30 tests\nthread 'x' panicked at src/a.rs:1:1\ntest x ... FAILED\n"
                                             "test y ... ok\ntest z ... ok\ntest w ... ok\n",
       "running 30 tests\nthread 'x' panicked at src/a.rs:1:1\ntest x ... FAILED\ntest y ... ok\ntest z ... ok\n"
       "test w ... ok\n"},
      {"panic kept under its run", "running 9 tests\nthread 'x' panicked at src/a.rs:1:1\ntest x ... FAILED\n" + oks(8),
       "[TEST] Running 9 tests\n[TEST] 8 passed, 1 failed, 0 ignored (details below)\ntest x ... FAILED\n"
       "thread 'x' panicked at src/a.rs:1:1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(plugin.compress_text(c.input, dict), c.output) << c.name;
  // The final line feed state follows the input.
  string no_lf = errors.substr(0, errors.size() - 1);
  string out = plugin.compress_text(no_lf, dict);
  EXPECT_FALSE(out.ends_with('\n'));
  EXPECT_TRUE(out.ends_with("previous errors")) << out;
}

}  // namespace

// The frame test of detection against the frame pattern itself, over lines its byte tests turn away and
// lines they must let through.
TEST(RustGoDetect, FrameLineTestAgreesWithThePattern) {
  // The file part cannot contain a colon, so in "\ta:b:42" the text after the first colon would
  // have to be the number and the match fails. The end anchor also turns away a trailing blank or
  // carriage return.
  const ql::core::utils::Regex frame(R"(^\s+(?P<file>[^:]+):(?P<line>\d+)(?:\s+\+(?P<offset>0x[0-9a-fA-F]+))?$)");
  // The reference puts cheap byte tests before the pattern. They are part of the expected answer:
  // a line they refuse counts as no frame and the pattern is not asked.
  auto reference = [&](std::string_view line) {
    if (line.empty() || line.find(':') == std::string_view::npos) return false;
    // Bytes from 0x80 up are let through because white space can be a multi-byte character, such
    // as the ideographic space. The cast matters where char is signed: such bytes would be
    // negative there, compare below 0x80 and be refused.
    if (line[0] != ' ' && line[0] != '\t' && static_cast<unsigned char>(line[0]) < 0x80) return false;
    return frame.captures(line).has_value();
  };
  // The list needs no expected verdicts, since the reference computes them, so a new line shape
  // can simply be added. Host and port lines are included because an indented one does fit the
  // pattern.
  const std::vector<std::string> lines = {
      "\t/usr/local/go/src/runtime/panic.go:1038 +0x215",
      "\t/app/main.go:42",
      "\t/app/main.go:42 +0x1F",
      "\t/app/main.go:42 +0xz",
      "\t/app/main.go:4\xD9\xA2",  // a non-ASCII digit ends the line number
      "\xE3\x80\x80/app/main.go:42",  // ideographic space first
      "\tmodified:   src/module_1/file_2.cpp",
      "\tmodified:   src/module_1/file_2",
      "    host:8080",
      "    host:8080 ",
      "\t:42",
      "\ta:b:42",
      "\t\xC3\xA9:42",
      "main.go:42",
      "",
      " ",
      "\tno colon 42",
      "\t/app/main.go:42 +0x1f\r",
  };
  for (const std::string& line : lines) EXPECT_EQ(ql::plugins::rust_go_plugin::is_go_frame_line(line), reference(line)) << line;
}

namespace {

using ql::test::expect_reading_agrees;

// The empty chunk lets the combinations include shorter lines. "src" starts with a progress
// character and runs on into a word, which is the case a look at the following byte has to decide.
TEST(RustGoTestRuns, ProgressLineTestAgreesWithThePattern) {
  // Lines of up to four chunks: progress characters, counts, blanks of every kind and prose. The test that
  // looks at the byte after the run of progress characters first answers as the pattern does.
  expect_reading_agrees({"", ".", "F", "i", "s", "E", "src", "Some", " ", "\t", "\v", "\u00a0", "12/40", "x", "/", "3",
                         "\u00e9"},
                        rg::dot_progress_re(), rg::is_progress_line, 300);
}

// Chunks that already join a blank or a number with a bar leave room for more parts after it
// within the limit of four, for example a bar, a blank, carets and another blank.
TEST(RustGoTestRuns, GutterLineReadingAgreesWithThePattern) {
  // Lines of up to four chunks: blanks of every kind, line numbers (a non-ASCII digit too), bars, carets
  // and prose. The hand reading of a bare gutter line answers as the pattern does.
  expect_reading_agrees({"", " ", "\t", "\v", "\u00a0", "12", "\u0662", "|", "^", "^^", "x", " |", "9 |"},
                        rg::warn_render_noise_re(), rg::is_render_noise_line, 1000);
}

}  // namespace
