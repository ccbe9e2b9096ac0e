/*
 * Checks how compact_pytest boils a pytest run down to its first line, a PYTEST count line,
 * labelled report lines and a capped list of failures. The earlier tests hand it whole outputs
 * with a fresh dictionary engine and compare the text or parts of it. A later one goes through a
 * compress road, where shortened file paths are restored from the snapshot of the road's
 * dictionary manager. The last asks the plugin which texts it claims, with JUnit and SARIF style
 * reports refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_test_support.hpp"
#include "plugins/pytest_plugin/types.hpp"

namespace {

using namespace ql::plugins::pytest_plugin;
using ql::core::dictionary_engine::DictionaryEngine;
using std::string;

string join(const std::vector<string>& lines) {
  string out;
  for (const string& l : lines) out += l + "\n";
  return out;
}

// Numbers start at 0 and each line ends in a line feed: lines_of("t/a.py::test_f", 3, " FAILED")
// gives test_f0 to test_f2. The last number is n - 1, which the cap checks below rely on.
string lines_of(const char* prefix, int n, const char* suffix = "") {
  string out;
  for (int i = 0; i < n; ++i) out += string(prefix) + std::to_string(i) + suffix + "\n";
  return out;
}

TEST(PytestSummary, CompactorCases) {
  DictionaryEngine bare;
  struct Case {
    const char* what;
    string input;
    string expected;  // the summary; the input itself when it must come back
  };
  const string header = "============ test session starts ============\n";
  // Counts come from result lines when there are any, so the verbose row gives passed=1 although
  // its closing line says 9 passed. A RERUN line is no result: that row takes passed=1 from the
  // closing line and adds the 1 rerun there to the one line seen, giving reruns=2. Runs of blanks
  // shrink to one, as in TOTAL 120 12 90%.
  const Case cases[] = {
      {"quiet run counts from its last summary line",
       header + "collected 3 items\n\ntests/test_a.py .F.  [100%]\n===== 1 failed, 2 passed, 3 warnings in 0.12s =====\n",
       "============ test session starts ============\ncollected 3 items\n"
       "PYTEST: passed=2 failed=1 skipped=0 errors=0 xfail=0 xpass=0"},
      {"verbose run counts its result lines only, not the summary line",
       header + "t/a.py::test_one PASSED  [ 33%]\nt/a.py::test_two FAILED [ 66%]\nt/a.py::test_x[1-2] XFAIL\n"
                "t/b.py::T::test_s SKIPPED (no db)\n===== 9 failed, 9 passed in 1s =====\n",
       "============ test session starts ============\nPYTEST: passed=1 failed=1 skipped=1 errors=0 xfail=1 xpass=0\n"
       "FAILED t/a.py::test_two"},
      {"result lines of reruns only: the summary line's reruns are added",
       header + "t/a.py::test_flaky RERUN\n===== 1 passed, 1 rerun in 2.0s =====\n",
       "============ test session starts ============\nPYTEST: passed=1 failed=0 skipped=0 errors=0 xfail=0 xpass=0 "
       "reruns=2\nRERUN t/a.py::test_flaky"},
      {"summary line kinds in any case; errors and xfailed/xpassed",
       header + "== 2 ERRORS, 1 xfailed, 4 xpassed, 1 skipped in 3.1s ==\n",
       "============ test session starts ============\nPYTEST: passed=0 failed=0 skipped=1 errors=2 xfail=1 xpass=4"},
      {"a summary line without \" in \" is not read",
       header + "== 2 failed, 3 passed ==\n", header},
      {"worker lines and parallel results",
       header + "created: 2/2 workers\nscheduling tests via LoadScheduling\n"
                "[gw0] [ 50%] PASSED t/a.py::test_one\n[gw1] [100%] ERROR t/a.py::test_two \n"
                "[gw1] [100%] XFAIL t/a.py::test_three\n",
       "============ test session starts ============\nPYTEST: passed=1 failed=0 skipped=0 errors=1 xfail=0 xpass=0\n"
       "XDIST: created: 2/2 workers\nXDIST: scheduling tests via LoadScheduling\nERROR t/a.py::test_two"},
      {"junit and coverage lines; a wrapped xml line is dropped; TOTAL without % goes on",
       header + "----- generated xml file: /tmp/r.xml -----\nGenerated XML file: /tmp/r.xml\n"
                "pytest --junitxml=out.xml\nTOTAL      120     12    90%\nTOTAL AssertionError here\n"
                "FAIL Required test coverage of 95% not reached.\n",
       "============ test session starts ============\nJUNITXML: Generated XML file: /tmp/r.xml\n"
       "JUNITXML: pytest --junitxml=out.xml\nCOVERAGE: TOTAL 120 12 90%\nTOTAL AssertionError here\n"
       "FAIL Required test coverage of 95% not reached."},
      {"first line is the collected line: listed twice", "collected 0 items\n",
       "collected 0 items\ncollected 0 items"},
      {"no counts and nothing found: the text comes back", header + "just some output\n", header + "just some output\n"},
  };
  for (const Case& c : cases) {
    const string got = compact_pytest(c.input, bare);
    // An expected text equal to the bare header stands for the input itself, as in the row whose
    // closing line lacks " in ". The last row spells its input out and is compared directly.
    EXPECT_EQ(got, c.expected == header ? c.input : c.expected) << c.what;
  }
}

TEST(PytestSummary, FailureAndReportLinesAreCapped) {
  DictionaryEngine bare;
  // Twelve "E" lines fill the failure list before any failing test is named; the result lines still count
  // and take their place ahead of the details, which fill what room is left: twelve lines in all, in the
  // run's order. Nine report lines: eight are written.
  const string text = "== test session starts ==\n" + lines_of("E   assert ", 12) + lines_of("t/a.py::test_f", 3, " FAILED") +
                      lines_of("E   later ", 2) + lines_of("created: worker gw", 9);
  const string got = compact_pytest(text, bare);
  // Room for details is 12 - 3 = 9, so assert 0 to 8 stay and the three named failures close the
  // list. Matching the tail also shows that nothing follows them.
  EXPECT_TRUE(got.ends_with("\nE assert 8\nFAILED t/a.py::test_f0\nFAILED t/a.py::test_f1\nFAILED t/a.py::test_f2")) << got;
  EXPECT_EQ(got.find("E assert 9"), string::npos);
  EXPECT_EQ(got.find("later"), string::npos);
  // Dropped detail lines leave no note here, as every failing test is already named in the list.
  EXPECT_EQ(got.find("not shown"), string::npos);
  EXPECT_NE(got.find("PYTEST: passed=0 failed=3"), string::npos);
  // Numbers run from gw0 to gw8, so gw7 is the eighth and last report line kept.
  EXPECT_NE(got.find("XDIST: created: worker gw7"), string::npos);
  EXPECT_EQ(got.find("gw8"), string::npos);
  // The short-summary line and the verbose result line of one test both stay.
  const string twice = compact_pytest("x\nt/a.py::test_two FAILED\nFAILED t/a.py::test_two - assert 1\n", bare);
  // failed=1 although two lines name the test: the short-summary line is listed with its reason
  // but adds nothing to the count.
  EXPECT_EQ(twice, "x\nPYTEST: passed=0 failed=1 skipped=0 errors=0 xfail=0 xpass=0\nFAILED t/a.py::test_two\n"
                   "FAILED t/a.py::test_two - assert 1");
}

TEST(PytestSummary, FailuresBeyondTheCapAreCountedByTestAndKind) {
  DictionaryEngine bare;
  string text = "== test session starts ==\n";
  // The same twenty ids come back in the short summary below, so counting lines instead of tests
  // would give too many: ids 12 to 19 must make 8, without the repeats.
  for (int i = 0; i < 20; ++i) text += "t/a.py::test_f[" + std::to_string(i) + "] FAILED\n";
  text += "__________ ERROR at setup of test_db __________\nE   ConnectionError: refused\n";
  for (int i = 0; i < 20; ++i) text += "FAILED t/a.py::test_f[" + std::to_string(i) + "] - assert 0\n";
  // test_db also has the setup header above, yet it is one error: with test_pool that makes 2.
  text += "ERROR t/a.py::test_db - ConnectionError: refused\nERROR t/b.py::test_pool - ConnectionError\n";
  const string got = compact_pytest(text, bare);
  // Twelve shown (test_f[0] to [11]); eight failures, and both errors, named only beyond the cap.
  EXPECT_TRUE(got.ends_with("FAILED t/a.py::test_f[11]\n\u2026 8 more failures not shown\n"
                            "\u2026 2 more errors not shown"))
      << got;
  // The header of an error outside a test's body is a failure line of its own.
  const string header = compact_pytest("== test session starts ==\n___ ERROR at setup of test_db ___\n", bare);
  // No result was counted, so no PYTEST line is written; the underscores around the header are
  // stripped and its words kept.
  EXPECT_EQ(header, "== test session starts ==\nERROR at setup of test_db");
}

TEST(PytestSummary, TestIdsKeyTheirFilePathAndRestore) {
  // Compressing fills the dictionary behind road.manager, so the summary and the snapshots that
  // restore it must come from this one road.
  ql::test::ManagedRoad<PytestPlugin> road;
  struct Case {
    const char* id;
    bool keyed;  // whether the path before "::" becomes a token
  } cases[] = {
      {"tests/integration/test_checkout.py::TestCart::test_add[a-b::c]", true},
      {"tests/test_a.py::test_two", false},  // a directory of 5 bytes stays
      {"test_module_with_long_name.py::test_x", true},
      {"short.py::test_y", false},
  };
  string text = "== test session starts ==\n" + lines_of("tests/unit/test_many.py::test_", 30, " PASSED");
  for (const auto& c : cases) text += string(c.id) + " FAILED\n";
  const string summary = road.compress(text);
  for (const auto& c : cases) {
    const string id = c.id;
    // Splitting at the first "::" matters for the id whose parameter holds another:
    // test_add[a-b::c] still gives the path tests/integration/test_checkout.py.
    const string path = id.substr(0, id.find("::"));
    // The path is searched between "FAILED " and "::", so not finding it means a token took its
    // place. Comparing with keyed checks both directions: long paths must go and short ones must
    // stay.
    EXPECT_EQ(summary.find("FAILED " + path + "::") == string::npos, c.keyed) << summary;
    // The parameters after the first "::" are kept as written.
    EXPECT_NE(summary.find(id.substr(id.find("::"))), string::npos);
  }
  EXPECT_EQ(PytestPlugin().decompress(summary, road.manager->snapshot()), summary);  // the engine resolves
  // The plugin's decompress leaves tokens in place, so full ids are expected only after this
  // lookup. The line feed in the search below makes sure that the id ends where it should.
  const string restored = road.manager->snapshot().resolve_or_self(summary);
  for (const auto& c : cases) EXPECT_NE(restored.find("FAILED " + string(c.id) + "\n"), string::npos) << restored;
  // Without "::" there is no path to key, and the text comes back as given.
  EXPECT_EQ(compact_test_id("no_separator", road.dict), "no_separator");
}

// Matching depends on case: PASSED after a test id claims the text, passed does not. Report markup
// is refused even when it names pytest, but the quoted word "runs" alone does not make a text a
// report.
TEST(PytestSummary, DetectionWordsAndReportsLeftToTheArtifactSummary) {
  PytestPlugin plugin;
  struct Case {
    const char* text;
    bool claims;
  } cases[] = {
      {"x/y.py::test_a PASSED", true},
      {"x/y.py::TEST_A passed", false},
      {"=== test session starts ===", true},
      {"running PyTest now", false},
      {"collected 12 items", true},
      {"FAILED tests/test_calc.py::test_sub - AssertionError", true},
      // A paragraph of a JUnit report's failure body: pytest's words, none of its lines.
      {"classname=\"tests.test_calc\" name=\"test_sub\" (pytest)\ndef test_sub():\nE       assert (3 - 1) == 1", false},
      {"plain build output", false},
      {"<testsuite name=\"pytest\"><testcase name=\"t\"/></testsuite>", false},
      {"<TestSuites name=\"pytest\"><TestCase/>", false},
      {"{\"runs\":[{\"tool\":{\"driver\":{\"name\":\"pytest-sarif\"}},\"results\":[]}]}", false},
      {"pytest wrote \"runs\" but no report", true},
  };
  for (const auto& c : cases) {
    const auto d = plugin.detect(ql::test::slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.text;
    // The confidence is 0.9 for refused texts too, so it says nothing about whether the text was
    // claimed.
    EXPECT_FLOAT_EQ(d.confidence, 0.9f);
  }
}

}  // namespace
