// The Bazel summary: its records (version, query targets, sync, clean), the build and test line pass, and
// the plugin shape around it (detection, guard, final line feed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_test_support.hpp"
#include "plugins/bazel_plugin/types.hpp"

namespace {

using std::string;
namespace bz = ql::plugins::bazel_plugin;

// Twelve lines that mix what the summary keeps with what it drops. The "Loading:" line, the "[12 /
// 30]" progress line and the unindented chatter must go. The two indented paths stay because they
// follow a "Target" line, and one of them ends in spaces to test trimming.
const string kBuild =
    "$ bazel build //app:bin\n"
    "Loading: 0 packages loaded\n"
    "INFO: Analyzed target //app:bin (12 packages loaded, 150 targets configured).\n"
    "INFO: Found 1 target...\n"
    "[12 / 30] Compiling app/main.cc; 1s linux-sandbox\n"
    "Target //app:bin up-to-date:\n"
    "  bazel-bin/app/bin\n"
    "  bazel-bin/app/bin.runfiles   \n"
    "ERROR: /ws/app/BUILD:3:1: Compiling app.cc failed\n"
    "some unindented chatter\n"
    "INFO: Elapsed time: 12.345s,   Critical Path: 8.90s\n"
    "INFO: Build completed successfully, 30 total actions\n";

// Nine of the twelve lines of kBuild remain, in their order. Indentation and trailing spaces are
// gone, and the three spaces before "Critical Path" are squeezed to one. There is no final line
// feed here, since compact_bazel leaves it off a summary; the plugin test below adds it where it
// expects one.
const string kBuildSummary =
    "$ bazel build //app:bin\n"
    "INFO: Analyzed target //app:bin (12 packages loaded, 150 targets configured).\n"
    "INFO: Found 1 target...\n"
    "Target //app:bin up-to-date:\n"
    "bazel-bin/app/bin\n"
    "bazel-bin/app/bin.runfiles\n"
    "ERROR: /ws/app/BUILD:3:1: Compiling app.cc failed\n"
    "INFO: Elapsed time: 12.345s, Critical Path: 8.90s\n"
    "INFO: Build completed successfully, 30 total actions";

TEST(BazelCompact, Cases) {
  struct Case {
    string name;
    string input;
    string summary;
  };
  // An input in which nothing is recognised comes back unchanged, final line feed included. In
  // "version then a build" the expected text skips the first line of kBuildSummary, because the
  // summary carries just the first command line of the input. In the query case the lone "/" is no
  // target, so the count is 3. After a blank line an indented line no longer belongs to the target
  // block and is dropped, while "out/a" before it is kept.
  const std::vector<Case> cases = {
      {"version with target", "$ bazel version\nBuild label: 7.1.0\nBuild target: //src:server\n",
       "$ bazel version\nVER 7.1.0 target=//src:server"},
      {"version alone", "$ bazel version\n  Build label: 7.1.0\nBuild time: today\n", "$ bazel version\nVER 7.1.0"},
      {"version words without a label", "$ bazel version\nsomething else\n", "$ bazel version\nsomething else\n"},
      {"query targets", "$ bazel query //...\n//a:x\n//a:y\n  //b:z\n/\n", "$ bazel query //...\nTARGETS[3]: //a:x, //a:y, //b:z"},
      {"query without targets", "$ bazel query //nothing\nno targets found\n", "$ bazel query //nothing\nTARGETS: 0"},
      {"sync", "$ bazel sync\nFetching repositories\n", "$ bazel sync\nSYNC: repositories up-to-date"},
      {"clean", "$ bazel clean --expunge\nINFO: Starting clean.\n", "$ bazel clean --expunge\nCLEAN: output base removed"},
      {"build", kBuild, kBuildSummary},
      {"version then a build", "$ bazel version\nBuild label: 7.1.0\n\n" + kBuild,
       "$ bazel version\nVER 7.1.0\n" + kBuildSummary.substr(kBuildSummary.find('\n') + 1)},
      {"query then a test run",
       "$ bazel query //pkg:all\n//pkg:test\n$ bazel test //pkg:test\n//pkg:test PASSED in 0.4s\n"
       "//pkg:other_test FAILED in 1.2s\n//pkg:slow_test (cached) PASSED\n",
       "$ bazel query //pkg:all\nTARGETS[4]: //pkg:test, //pkg:test PASSED in 0.4s, //pkg:other_test FAILED in 1.2s, "
       "//pkg:slow_test (cached) PASSED\n//pkg:test PASSED in 0.4s\n//pkg:other_test FAILED in 1.2s\n"
       "//pkg:slow_test (cached) PASSED"},
      {"blank line ends a target block", "bazel build x\nTarget //a:b built\n  out/a\n\nplain\n  indented\n",
       "bazel build x\nTarget //a:b built\nout/a"},
      {"nothing telling", "bazel build\nLoading: 1\n", "bazel build\nLoading: 1\n"},
      {"test failure with a gtest assertion",
       "$ bazel test //pkg:calc_test\nINFO: Found 1 test target...\nFAIL: //pkg:calc_test (see /o/test.log)\n"
       "[ RUN      ] Calc.Adds\npkg/calc_test.cc:8: Failure\nExpected equality of these values:\n  add(2, 2)\n"
       "    Which is: 5\n  4\n[  FAILED  ] Calc.Adds (0 ms)\n[       OK ] Calc.Subtracts (0 ms)\n"
       "Executed 1 out of 1 test: 1 test fails locally.\n",
       "$ bazel test //pkg:calc_test\nINFO: Found 1 test target...\nFAIL: //pkg:calc_test (see /o/test.log)\n"
       "pkg/calc_test.cc:8: Failure\nExpected equality of these values:\nadd(2, 2)\nWhich is: 5\n4\n"
       "[ FAILED ] Calc.Adds (0 ms)\nExecuted 1 out of 1 test: 1 test fails locally."},
  };
  // The case name is printed on a mismatch, since one loop runs the whole table.
  for (const auto& c : cases) EXPECT_EQ(bz::compact_bazel(c.input), c.summary) << c.name;
}

TEST(BazelPlugin, DetectCompressAndRestore) {
  bz::BazelPlugin plugin;
  // Detection is narrower than compaction: "$ bazel version" is declined here although
  // compact_bazel can summarise it. The last entry shows that "INFO" and "build completed" in the
  // middle of a line are not enough for a claim.
  for (const auto& [text, claims] : std::vector<std::pair<string, bool>>{
           {"$ bazel build //x\n", true}, {"INFO: Analyzed 3 targets\n", true}, {"INFO: Build completed\n", true},
           {"$ bazel version\n", false}, {"make all\n", false},
           // Bazel's words in another tool's lines.
           {"2026-12-14 10:00:00 INFO webpack build completed in 3s\n", false}}) {
    const auto d = plugin.detect(ql::test::slice_of(text));
    EXPECT_EQ(d.claims, claims) << text;
    // The confidence is 0.9 for declined texts too, so a caller has to look at claims first.
    EXPECT_FLOAT_EQ(d.confidence, 0.9f);
  }
  ql::core::dictionary_engine::DictionaryEngine dict;
  // The summary keeps the text's final-line-feed state; a summary longer than the text gives the text.
  EXPECT_EQ(ql::test::compress_single_text(plugin, kBuild, dict).text, kBuildSummary + "\n");
  // Cuts the last character, the line feed, so the same build is compressed once with and once
  // without it.
  const string no_lf = kBuild.substr(0, kBuild.size() - 1);
  EXPECT_EQ(ql::test::compress_single_text(plugin, no_lf, dict).text, kBuildSummary);
  const string short_version = "bazel build\nBuild label: 7\n";
  EXPECT_EQ(ql::test::compress_single_text(plugin, short_version, dict).text, short_version);
  // A lost error word comes back from the input.
  const string panic = "$ bazel build //x\nINFO: Analyzed 1 target\nLoading: a\nLoading: b\nLoading: c\n"
                       "server panic was seen while loading the packages of the build\n"
                       "Target //x:y up-to-date:\nfatal-free line\n";
  // The panic line is unindented and comes before the "Target" line, so the line pass alone would
  // drop it like the chatter in kBuild. The check asks just that it is present, not where it is
  // put back.
  EXPECT_NE(ql::test::compress_single_text(plugin, panic, dict).text.find("server panic was seen"), string::npos);
  ql::core::dictionary_engine::Dictionary dictionary;
  dictionary.paths["$P1"] = "/ws/app";
  // A reference is replaced only as a whole name: "$P1/bin" expands, while "$P1x" is another name
  // and must stay. A plain text replacement would turn it into "/ws/appx".
  EXPECT_EQ(plugin.decompress("Target $P1/bin\n$P1x stays\n", dictionary), "Target /ws/app/bin\n$P1x stays\n");
}

}  // namespace
