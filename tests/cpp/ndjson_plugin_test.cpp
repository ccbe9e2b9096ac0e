/*
 * Hand-written line streams go through the detector and through compress_text, and the results are
 * compared as whole texts or as fragments. Streams of go test events come back as a report by
 * package, while other JSON streams keep their first and last lines. The ev helper builds one
 * event line, and the tests join these lines themselves.
 */
#include <gtest/gtest.h>

#include <string>

#include "plugin_test_support.hpp"
#include "plugins/ndjson_plugin/types.hpp"

namespace {

using namespace ql::plugins::ndjson_plugin;

// An empty package or test leaves its key out altogether. Nothing is escaped, and extra must bring
// its own leading comma: ev("pass", "p", "", ",\"Elapsed\":1") gives
// {"Action":"pass","Package":"p","Elapsed":1}.
std::string ev(std::string_view action, std::string_view pkg, std::string_view test, std::string_view extra = {}) {
  std::string s = "{\"Action\":\"" + std::string(action) + "\"";
  if (!pkg.empty()) s += ",\"Package\":\"" + std::string(pkg) + "\"";
  if (!test.empty()) s += ",\"Test\":\"" + std::string(test) + "\"";
  s += std::string(extra) + "}";
  return s;
}

TEST(NdjsonPlugin, DetectRatioAndEvents) {
  struct Case {
    std::string text;
    bool claims;
    float confidence;
  };
  const std::string o = "{\"a\":1}";
  const std::string e = ev("run", "p", "T");
  // Four JSON lines out of five (0.8) are claimed, three out of five (0.6) are not. At the same
  // share, go test events raise the confidence from 0.85 to 0.95.
  const Case cases[] = {
      {o, false, 0.0f},
      {o + "\n\n  \n", false, 0.0f},
      {o + "\n" + o + "\n" + o + "\n" + o + "\nplain", true, 0.85f},
      {e + "\n" + e + "\n" + e + "\n" + e + "\nplain", true, 0.95f},
      {o + "\n" + o + "\n" + o + "\nplain\nplain", false, 0.6f},
  };
  for (const auto& c : cases) {
    auto d = NdjsonPlugin::is_ndjson(c.text);
    EXPECT_EQ(d.claims, c.claims) << c.text;
    // The confidence column of refused rows is not compared.
    if (!c.claims) continue;
    EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.text;
  }
}

TEST(NdjsonPlugin, GoTestReport) {
  // Package b has 5 tests: TestZ, TestA and TestSlow pass, TestBroken fails, TestSkip is skipped.
  // TestOrphan is the sixth. An Elapsed of 1.0 is not listed as slow, 1.01 is.
  const std::string stream =
      "go: downloading example.com/x v1.0.0\n" + ev("run", "example.com/m/b", "TestZ") + "\n" +
      ev("fail", "example.com/m/b", "TestZ", ",\"Elapsed\":0.5") + "\n" +
      ev("pass", "example.com/m/b", "TestZ", ",\"Elapsed\":0.25") + "\n" +  // fail then pass: passed once
      ev("pass", "example.com/m/b", "TestA", ",\"Elapsed\":1.0") + "\n" +
      ev("pass", "example.com/m/b", "TestSlow", ",\"Elapsed\":1.01") + "\n" +
      ev("fail", "example.com/m/b", "TestBroken") + "\n" +
      ev("skip", "example.com/m/b", "TestSkip") + "\n" +
      ev("pass", "example.com/m/a", "") + "\n" +        // package-level result: 0 tests
      ev("fail", "", "TestOrphan", ",\"Elapsed\":2") + "\n" +  // no package
      "{\"Action\":\"pass\",\"Test\":\"TestBad\",\"Elapsed\":\"x\"}\n" +  // wrong type: not an event
      "not json at all\n";
  NdjsonPlugin plugin;
  ql::core::dictionary_engine::DictionaryEngine bare;
  const std::string out = plugin.compress_text(stream, bare);
  // Packages come out sorted by name, not by arrival: m/a is first although its only event follows
  // those of m/b.
  EXPECT_EQ(out,
            "go test -json\n"
            "PKG: example.com/m/a | 0 tests, 0 passed, 0 failed, 0 skipped\n"
            "PKG: example.com/m/b | 5 tests, 3 passed, 1 failed, 1 skipped\n"
            "  \xE2\x9C\x97 TestBroken\n"
            "  \xE2\x9C\x93 TestSlow (1.01s)\n"
            "PKG: unknown | 1 tests, 0 passed, 1 failed, 0 skipped\n"
            "  \xE2\x9C\x97 TestOrphan (2.00s)\n"
            "SUMMARY: 3 packages, 6 tests, 3 passed, 2 failed, 1 skipped\n");
  // without a final line feed the report has none either
  std::string bare_end = stream;
  bare_end.pop_back();
  EXPECT_FALSE(plugin.compress_text(bare_end, bare).ends_with("\n"));
}

TEST(NdjsonPlugin, FailureOutputIsCappedWhenKept) {
  NdjsonPlugin plugin(NdjsonOptions{true, true});
  // go test writes a test's output before its result: that output is the failure message.
  std::string stream = ev("output", "p", "T", ",\"Output\":\"t_test.go:4: got 3, want 2\"") + "\n" +
                       ev("fail", "p", "T") + "\n";
  for (int i = 0; i < 12; ++i) {
    stream += ev("output", "p", "T", ",\"Output\":\"  line " + std::to_string(i) + "\\n\"") + "\n";
  }
  // A blank line makes the input far longer than the expected report without adding an event.
  stream += std::string(4000, ' ') + "\n";
  ql::core::dictionary_engine::DictionaryEngine bare;
  const std::string out = plugin.compress_text(stream, bare);
  EXPECT_NE(out.find("  \xE2\x9C\x97 T\n    t_test.go:4: got 3, want 2\n    line 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    line 8\n    ... 3 more lines truncated ...\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("line 9"), std::string::npos);
}

TEST(NdjsonPlugin, FailedPackageShowsWhatItPrintedOutsideItsTests) {
  NdjsonPlugin plugin;
  // The text lands inside a JSON string, so callers write \\n and \\t to get escapes that decode
  // to a line feed and a tab.
  auto out_ev = [](std::string_view pkg, std::string_view text) {
    return ev("output", pkg, "", ",\"Output\":\"" + std::string(text) + "\"") + "\n";
  };
  const std::string stream = ev("start", "app/calc", "") + "\n" + out_ev("app/calc", "# app/calc\\n") +
                             out_ev("app/calc", "./calc.go:3:2: undefined: foo\\n") +
                             out_ev("app/calc", "FAIL\\tapp/calc [build failed]\\n") + ev("fail", "app/calc", "") + "\n" +
                             ev("run", "app/ok", "TestA") + "\n" + ev("pass", "app/ok", "TestA") + "\n" +
                             out_ev("app/ok", "ok  \\tapp/ok\\t0.01s\\n") + ev("pass", "app/ok", "") + "\n" +
                             std::string(200, ' ') + "\n";
  ql::core::dictionary_engine::DictionaryEngine bare;
  const std::string out = plugin.compress_text(stream, bare);
  // No event of app/calc names a test, so its counts are all zero and only the printed lines show
  // the failure. The fragment runs on into the app/ok line, so nothing may stand between the two.
  EXPECT_NE(out.find("PKG: app/calc | 0 tests, 0 passed, 0 failed, 0 skipped\n    # app/calc\n"
                     "    ./calc.go:3:2: undefined: foo\n    FAIL\tapp/calc [build failed]\nPKG: app/ok | 1 tests, 1 passed"),
            std::string::npos)
      << out;
}

TEST(NdjsonPlugin, GenericStreamsKeepHeadAndTail) {
  std::string ten, eleven;
  for (int i = 0; i < 11; ++i) {
    const std::string line = "{\"id\":" + std::to_string(i) + ",\"payload\":\"some text\"}";
    if (i < 10) ten += line + "\r\n";
    eleven += line + (i < 10 ? "\n" : "");
  }
  NdjsonPlugin plugin;
  ql::core::dictionary_engine::DictionaryEngine bare;
  EXPECT_EQ(plugin.compress_text(ten, bare), ten);
  const std::string out = plugin.compress_text(eleven, bare);
  // Five lines are kept at each end: of ids 0 to 10 only id 5 is dropped.
  EXPECT_NE(out.find("\"payload\":\"some text\"}\n... 1 lines truncated ...\n{\"id\":6,"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("{\"id\":10,\"payload\":\"some text\"}"));
  // A line reporting a problem between head and tail stays in its place; the runs around it are counted.
  std::string log;
  for (int i = 0; i < 20; ++i) {
    log += "{\"id\":" + std::to_string(i) + ",\"level\":\"" + (i == 9 ? "error" : "info") + "\",\"msg\":\"" +
           (i == 9 ? "upstream timeout" : "order shipped") + "\"}\n";
  }
  const std::string kept = plugin.compress_text(log, bare);
  // Head and tail hold ids 0 to 4 and 15 to 19. Keeping id 9 splits the rest into 5 to 8 (4 lines)
  // and 10 to 14 (5 lines).
  EXPECT_NE(kept.find("\"msg\":\"order shipped\"}\n... 4 lines truncated ...\n{\"id\":9,\"level\":\"error\",\"msg\":"
                      "\"upstream timeout\"}\n... 5 lines truncated ...\n{\"id\":15,"),
            std::string::npos)
      << kept;
}

}  // namespace
