/*
 * Error heads and stack frames are turned into $ND records and back, and the text must return byte
 * for byte. Single lines are checked against the record expected from write_record, then whole
 * texts are compressed and restored through one Road, whose dictionary holds the paths that $P1
 * and the like stand for. Detection is checked twice, by a table of shares and by random texts
 * compared with plain regular expressions.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "plugin_test_support.hpp"
#include "plugins/node_error_plugin/types.hpp"

using namespace ql::core;
using namespace ql::plugins::node_error_plugin;

namespace {

using Road = ql::test::ManagedRoad<NodeErrorPlugin>;

// One line after a long frame that pays for any record: either the record given, or the line as written.
TEST(NodeError, RecordsOnlyWhereTheyRestoreExactly) {
  struct Case {
    std::string line;
    std::string record;  // empty: stays as written
  };
  // A message may contain "|" because it is the last field, but in a function or file name the bar
  // would shift the fields after it, so those frames stay as written. The "(node:77) " prefix and
  // a space after the closing parenthesis have no field in a record, so such lines are refused as
  // well.
  const std::vector<Case> cases = {
      {"RangeError: Maximum call stack size exceeded", "$ND|EX|RangeError|Maximum call stack size exceeded"},
      {"MaxListenersExceededWarning: a|b", "$ND|EX|$PK1|a|b"},
      {"DeprecationWarning: Buffer() is deprecated", "$ND|EX|DeprecationWarning|Buffer() is deprecated"},
      {"(node:77) DeprecationWarning: Buffer() is deprecated", ""},
      {"Error: boom", ""},  // the class needs a letter before its suffix
      {"SyntaxError: ", "$ND|EX|SyntaxError|"},
      {"        at run (/var/lib/jenkins/workspace/app/index.js:1:2)", "$ND|FL|\"        \"|run|$P1/index.js|1|2"},
      {"at run (/var/lib/jenkins/workspace/app/index.js)", "$ND|FL|\"\"|run|$P1/index.js"},
      {"\tat run (C:\\build\\workspace\\app\\index.js:3:4)", "$ND|FL|\"\t\"|run|$P2\\index.js|3|4"},
      {"    at new Server (/var/lib/jenkins/workspace/app/index.js:1:2)", ""},
      {"    at node:internal/main:1:2", ""},
      {"    at run (node:internal/modules/cjs/loader:1:2)", ""},
      {"    at ru|n (/var/lib/jenkins/workspace/app/index.js:1:2)", ""},
      {"    at run (/var/lib/jenkins/workspace/a|b.js:1:2)", ""},
      {"    at run (/var/lib/jenkins/workspace/app/index.js:1:2) ", ""},
  };
  // Records read about as many tokens as the lines they stand for, so the whole rewrite is kept only
  // where it reads shorter: the record of each line is checked on its own, the text round trips either way.
  const std::string filler = "    at handler (/var/lib/jenkins/workspace/app/index.js:10:20)\n";
  for (const Case& c : cases) {
    // A new Road for each case restarts the numbering: $P1 is the filler's directory, and the
    // Windows path gets $P2.
    Road road;
    road.dict.add_path_layered("/var/lib/jenkins/workspace/app/index.js");  // $P1, as the filler would make it
    std::string record;
    EXPECT_EQ(write_record(c.line, road.dict, record), !c.record.empty()) << c.line;
    if (!c.record.empty()) EXPECT_EQ(record, c.record) << c.line;
    const std::string text = filler + filler + c.line + "\n" + filler + filler;
    EXPECT_EQ(road.restore(road.compress(text)), text) << c.line;
  }
}

TEST(NodeError, RestoreLeavesEverythingElseAlone) {
  dictionary_engine::Dictionary dict;
  dict.paths["$P1"] = "/srv/app";
  // Each record here breaks one rule: the file is missing, a line number has no column, the indent
  // is neither a number nor closed quotes, the message is missing, or something stands before the
  // "$".
  for (std::string_view same : {"$ND|FL|4|f", "$ND|FL|4|f|a.js|1", "$ND|FL|x|f|a.js", "$ND|EX|TypeError", " $ND|EX|A|b",
                                "\\$ND|EX|A|b", "$ND|FL|\"|f|a.js", "", "a\r\n"}) {
    EXPECT_EQ(NodeErrorPlugin().decompress(same, dict), same) << same;
  }
  // The indent field 4 becomes four spaces and "" becomes none, $P1 expands to /srv/app, and a
  // frame without line and column closes right after its file. The bar in "m|x" survives, as does
  // the \r\n.
  EXPECT_EQ(NodeErrorPlugin().decompress("$ND|EX|E|m|x\r\n$ND|FL|4|f|$P1/a.js|1|2\n$ND|FL|\"\"|g|<anonymous>", dict),
            "E: m|x\r\n    at f (/srv/app/a.js:1:2)\nat g (<anonymous>)");
}

TEST(NodeError, Detect) {
  const std::string head = "TypeError: x\n";
  const std::string frame = "    at f (/a/b.js:1:2)\n";
  const std::string other = "plain words\n";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string text;
    bool claims;
    float confidence;
  };
  // One head in ten lines is too little, but a head with one frame gives a fixed 0.8. Without a
  // head the share decides: 3 of 10 is refused, 4 of 10 claimed. Ten frames after ten plain lines
  // are refused, although they are half the text, because only the first kDetectLines lines are
  // read.
  const std::vector<Case> cases = {
      {head, true, 1.0f},
      {head + repeat(other, 9), false, 0.1f},
      {head + frame + repeat(other, 8), true, 0.8f},
      {repeat(frame, 3) + repeat(other, 7), false, 0.3f},
      {repeat(frame, 4) + repeat(other, 6), true, 0.4f},
      {repeat(other, 10) + repeat(frame, 10), false, 0.0f},
      {"(node:12) ExperimentalWarning: fetch\n" + frame, true, 0.8f},
      {"", false, 0.0f},
  };
  for (const Case& c : cases) {
    const auto d = NodeErrorPlugin().detect(ql::test::slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.text;
    if (c.claims) EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.text;
  }
}

TEST(NodeError, UnshortenedTextComesBackUnchanged) {
  Road road;
  // This is a valid frame, but its record $ND|FL|""|f|a.js would take 16 characters against 11.
  EXPECT_EQ(road.compress("at f (a.js)"), "at f (a.js)");
  EXPECT_EQ(NodeErrorPlugin().next_plugins(), std::vector<std::string_view>{"smart_path"});
}

}  // namespace

namespace {

// Detection against its first form: every line with ": " tried against the head pattern, every line with
// "at " against the frame pattern.
TEST(NodeErrorDetect, AgreesWithThePatternsTriedOnEveryLine) {
  // The class needs a capital before its suffix, so a bare "Error" does not match.
  const ql::core::utils::Regex head(R"(^(?:\(node:\d+\)\s*)?(?P<class>[A-Z]\w*(?:Error|Exception|Warning)): (?P<msg>.*)$)");
  // A function name has no whitespace, which rules out "async g" and "new Foo". The file may hold
  // a colon only after a drive letter, and line and column come together or not at all.
  const ql::core::utils::Regex frame(
      R"(^\s*at (?P<func>[^\s]+) \((?P<file>(?:[A-Za-z]:\\?)?[^:]+)(?::(?P<line>\d+):(?P<col>\d+))?\)$)");
  auto reference = [&](std::string_view text) -> ql::core::plugin_dispatcher::Detection {
    size_t lines = 0, hits = 0;
    bool head_seen = false;
    for (std::string_view line : ql::core::utils::line_contents(text)) {
      if (lines == kDetectLines) break;
      ++lines;
      if (line.find(": ") != std::string_view::npos && head.is_match(line)) {
        head_seen = true;
        ++hits;
      } else if (line.find("at ") != std::string_view::npos && frame.is_match(line)) {
        ++hits;
      }
    }
    // An empty text has no lines to divide by.
    if (lines == 0) return {false, 0.0f};
    // This comes before the share, so a head and a frame alone give 0.8, not 1.0.
    if (head_seen && hits >= 2) return {true, 0.8f};
    const float share = static_cast<float>(hits) / static_cast<float>(lines);
    return {share >= 0.4f, share};
  };
  // Beside real heads and frames stand near misses: a lower-case class, no space after the colon,
  // a trailing space, a missing parenthesis. "status: ok (fine)" and "chat (x)" pass the substring
  // checks and must then fail the patterns.
  const std::vector<std::string> lines = {
      "TypeError: x is not a function", "(node:123) UnhandledPromiseRejectionWarning: boom", "(node:1)DeprecationWarning: d",
      "MyException: bad", "typeError: lower", "TypeError:no space", "Error: bare", "RangeError: \xC3\xA9", "E: short",
      "    at foo (/app/a.js:1:2)", "    at foo (/app/a.js:1:2) ", "at Object.<anonymous> (C:\\app\\a.js:3:4)",
      "\xE3\x80\x80" "at f (a.js)", "    at async g (a.js:1:2)", "    at new Foo (a.js:1:2)", "at f a.js:1:2)", "",
      "plain line", "status: ok (fine)", "chat (x)",
  };
  std::mt19937 rng(3);
  for (int round = 0; round < 500; ++round) {
    std::string text;
    // Each text has 0 to 13 lines, so the empty text is covered too, and about one line in five
    // ends in \r\n.
    for (size_t k = rng() % 14; k > 0; --k) text += lines[rng() % lines.size()] + (rng() % 5 == 0 ? "\r\n" : "\n");
    const auto got = NodeErrorPlugin().detect(ql::test::slice_of(text));
    const auto want = reference(text);
    EXPECT_EQ(got.claims, want.claims) << text;
    // Confidence is compared exactly and for refused texts too, so the detector must compute the
    // same float share as the reference.
    EXPECT_EQ(got.confidence, want.confidence) << text;
  }
}

}  // namespace
