#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_test_support.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/nodejs_plugin/types.hpp"

namespace nj = ql::plugins::nodejs_plugin;

namespace {

// The lines of a text kept alive for the whole test run (the stages read views into it).
std::vector<std::string_view> lines(std::string text) {
  static std::deque<std::string> kept;
  kept.push_back(std::move(text));
  return ql::core::utils::line_contents(kept.back());
}

std::string repeat(std::string_view line, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line;
  return s;
}

}  // namespace

TEST(NodeJsDetect, RefusesContainerClusterAndStackTraceOutput) {
  const std::string frames = "Error: boom\n    at run (/app/node_modules/x/index.js:10:5)\n    at main (/app/src/app.ts:3:1)\n";
  struct Case {
    std::string text;
    bool claims;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"nothing to see here\n", false},
      {"Error: something broke\n", false},  // no frame, no tool
      {"Step 3/7 : RUN npm ci\nadded 120 packages in 3s\n", false},
      {"  => [internal] load .dockerignore\nnpm ci\n", false},
      {"npm ci\nSuccessfully built 0123abcd\n", false},
      {"npm ci\n#9 naming to docker.io/library/app:latest done\n", false},
      {"npm ci\nnaming to quay.io/app done\n", true},
      {"kubectl rollout status deploy/web\nnpm\n", false},
      {"deployment.apps/web configured\nnpm ci\n", false},
      {"CONTAINER ID   IMAGE   node:20\n", false},
      {"Stepping : npm ci\nnpm ci\n", true},  // "Step " needs its space
      {frames, false},
      {"Error: boom\n    at run (/app/node_modules/x/index.js:10:5)\n", true},  // one frame is not a trace
      {repeat("npm info line\n", 30) + frames, true},                           // frames after line 30
      {"webpack 5.88.0 compiled successfully in 1500ms\n", true},
      {"> vitest run\n", true},
      {"{\"runs\": [{\"tool\": {\"driver\": {\"name\": \"eslint\"}}}]}\n", false},  // a report, not console output
      {"[\"eslint\", \"jest\"]", false},
      {"{ npm ci output follows\nnpm ci\n", true},
  };
  const nj::NodeJsPlugin plugin;
  for (const auto& c : cases) {
    const auto d = plugin.detect(ql::test::slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.text;
    EXPECT_FLOAT_EQ(d.confidence, 0.85f) << c.text;
  }
}

TEST(NodeJsHelpers, VitestSummaryLines) {
  struct Case {
    std::string_view line;
    bool summary;
  };
  for (const Case& c : std::vector<Case>{{"  \u2713 12 passed", true},
                                         {"\u2717 3 failed", true},
                                         {"\u2713   7", true},
                                         {"\u2713 src/a.test.ts (3 tests) 5ms", false},
                                         {"\u2713 ", false},
                                         {"\u2713", false},
                                         {"\u271312", false},
                                         {"\u2193 2 skipped", false},
                                         {"\u2713 \u0663 arabic digit", false}}) {
    EXPECT_EQ(nj::is_vitest_summary_line(c.line), c.summary) << c.line;
  }
}

TEST(NodeJsHelpers, TopRulesByCountThenRuleId) {
  EXPECT_EQ(nj::top_rules({{"no-unused-vars", 5}, {"semi", 2}, {"eqeqeq", 7}}, 2),
            (std::vector<std::string>{"eqeqeq (7)", "no-unused-vars (5)"}));
  EXPECT_EQ(nj::top_rules({{"semi", 3}, {"eqeqeq", 3}, {"indent", 3}}, 2),
            (std::vector<std::string>{"eqeqeq (3)", "indent (3)"}));
  EXPECT_EQ(nj::top_rules({{"semi", 1}}, 2), (std::vector<std::string>{"semi (1)"}));
  EXPECT_TRUE(nj::top_rules({}, 2).empty());
}

// The install stages weigh their summary against the lines they took only: the line that ended the block
// stays in the output and must not pay for the summary.
TEST(NodeJsStages, InstallSummariesMustBeShorterThanTheLinesTaken) {
  const std::string long_line(200, 'x');
  auto pnpm = lines("Packages: +3\n" + long_line + "\n");
  EXPECT_FALSE(nj::compress_pnpm_install(pnpm).summary);
  auto yarn = lines("[1/4] Resolving packages...\n" + long_line + "\n");
  EXPECT_FALSE(nj::compress_yarn_install(yarn).summary);
  auto npm = lines("added 3 packages\n" + long_line + "\n");
  EXPECT_FALSE(nj::compress_npm_install(npm).summary);

  auto pnpm_ok = lines("Packages: +312\n" + repeat("Progress: resolved 312, reused 300, downloaded 12, added 312\n", 3) +
                       long_line + "\n");
  const auto r = nj::compress_pnpm_install(pnpm_ok);
  ASSERT_TRUE(r.summary);
  EXPECT_EQ(r.summary->second, 4u);
  EXPECT_EQ(r.summary->first,
            "[PNPM] install deprecated=0 Packages: +312\nProgress: resolved 312, reused 300, downloaded 12, added 312\n");
}

TEST(NodeJsStages, StageEdgeCases) {
  // npm: a count with a thousands separator does not read; an indented "added" line is not taken.
  EXPECT_FALSE(nj::compress_npm_install(lines("added 1,234 packages in 9s\n")).summary);
  EXPECT_FALSE(nj::compress_npm_install(lines("  added 12 packages in 9s\n")).summary);
  // tsc: one diagnostic without a frame is no shorter as a summary; a singular "Found" line is not taken.
  EXPECT_FALSE(nj::compress_tsc_output_v2(lines("a.ts:1:1 - error TS1: x\n")).summary);
  const auto tsc = nj::compress_tsc_output_v2(
      lines("a.ts:1:1 - error TS2304: Cannot find name 'foo'.\n\n1 foo(); // the source line under the marker\n  ~~~\n\n"
            "Found 1 error in a.ts:1\n"));
  ASSERT_TRUE(tsc.summary);
  EXPECT_EQ(tsc.summary->second, 5u);
  // Seven diagnostics are counted, five are shown.
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += "f.ts:" + std::to_string(i + 1) + ":1 - warning TS6133: 'v' is declared but never read.\n\n  v\n\n";
  const auto tsc7 = nj::compress_tsc_output_v2(lines(seven));
  ASSERT_TRUE(tsc7.summary);
  EXPECT_EQ(lines(tsc7.summary->first).size(), 7u);
  EXPECT_TRUE(tsc7.summary->first.starts_with("[TSC] 0 errors, 7 warnings\n"));
  EXPECT_TRUE(tsc7.summary->first.ends_with("\n\u2026 2 more diagnostics not shown\n"));
  // The plain form ("--pretty false"): diagnostics and their indented lines are taken, the first other
  // line after them is not; every diagnostic is counted.
  std::string plain;
  for (int i = 0; i < 7; ++i) {
    plain += "src/m" + std::to_string(i) + ".ts(3," + std::to_string(i + 1) + "): error TS2322: Type 'string' is not assignable.\n";
    if (i == 2) plain += "  src/m2.ts(1,5): 'id' is declared here.\n";
  }
  plain += "src/w.ts(9,1): warning TS6133: 'v' is declared but never read.\nnpm ERR! code 2\n";
  const auto tsc_plain = nj::compress_tsc_output_v2(lines(plain));
  ASSERT_TRUE(tsc_plain.summary);
  EXPECT_EQ(tsc_plain.summary->second, 9u);
  EXPECT_TRUE(tsc_plain.summary->first.starts_with("[TSC] 7 errors, 1 warnings\nsrc/m0.ts(3,1): error TS2322:"));
  EXPECT_TRUE(tsc_plain.summary->first.ends_with("\n\u2026 3 more diagnostics not shown\n"));
  // Not a position before the kind: no diagnostic.
  EXPECT_FALSE(nj::is_tsc_diagnostic("see docs(intro): error TS codes explained"));
  EXPECT_TRUE(nj::is_tsc_diagnostic("a.vue(12,3): error TS2339: Property 'x' does not exist."));
  // A "error Command" line ends the frame swallowing and the block.
  const auto cmd = nj::compress_tsc_output_v2(
      lines("a.ts:1:1 - error TS2304: Cannot find name 'foo'.\n1 foo(); // the source line under the marker\n  ~~~\n"
            "  ~~~\nerror Command failed with exit code 2.\n"));
  ASSERT_TRUE(cmd.summary);
  EXPECT_EQ(cmd.summary->second, 4u);
  // ESLint: a second file line without ".js" ends the block; ten problems get no note line.
  std::string ten = "/w/a.js\n";
  for (int i = 0; i < 10; ++i) ten += "  " + std::to_string(i + 1) + ":1  warning  Unexpected console  no-console\n";
  const auto eslint = nj::compress_eslint_output(lines(ten + "/w/b.ts\n  1:1  error  x  semi\n"));
  ASSERT_TRUE(eslint.summary);
  EXPECT_EQ(eslint.summary->second, 11u);
  EXPECT_EQ(eslint.summary->first.find("suppressed"), std::string::npos);
  EXPECT_TRUE(eslint.summary->first.starts_with("[ESLINT] 10 problems (0 errors, 10 warnings)\n/w/a.js\n"));
  EXPECT_TRUE(eslint.summary->first.ends_with("\n\u2026 6 more problems not shown\n"));
  // webpack: sizes with a space before "ms" give no duration; unindented module lines that do not read add
  // nothing; a third asset is taken but not listed.
  const auto webpack = nj::compress_webpack_output(
      lines("asset a.js 1.2 KiB [emitted]\nasset b.js 300 bytes [emitted]\nasset c.js 1 KiB\nruntime modules 2 KiB\n"
            "cacheable modules 5 KiB\n  ./src/x.js 1 KiB\nwebpack 5.88.0 compiled successfully in 412 ms\nafter\n"));
  ASSERT_TRUE(webpack.summary);
  EXPECT_EQ(webpack.summary->first, "[WEBPACK] Main assets: a.js (1.2), b.js (300)\n");
  EXPECT_EQ(webpack.summary->second, 7u);
  // Jest: blank lines in the closing block belong to it only before a taken line.
  const auto jest = nj::compress_jest_output(
      lines("PASS a.test.js\nTest Suites: 1 passed\nTests: 2 passed, 2 total\nTime: 2 s\n\nRan all\n\nnext\n"));
  ASSERT_TRUE(jest.summary);
  EXPECT_EQ(jest.summary->second, 6u);
  EXPECT_EQ(jest.summary->first, "[JEST] Tests: 2 passed, 0 failed, 0 skipped (2 total, 2)\n");
  // Without its "Tests:" line a run states no counts: its lines stay.
  EXPECT_FALSE(nj::compress_jest_output(lines("PASS a.test.js\nTest Suites: 1 passed\nTime: 2 s\n")).summary);
  EXPECT_FALSE(nj::compress_jest_output(lines("PASS a.test.js\nPASS b.test.js\n  console.log\n")).summary);
  // Vitest: a start-time line ends the closing block before the duration; a "Tests" line without
  // parentheses takes its total from its first word; down arrows alone give nothing.
  const auto vitest = nj::compress_vitest_output(
      lines("\u2713 a.test.ts (1 test)\nTest Files  1 passed\n     Tests  3 passed\n  Start at  12:00:00\n  Duration  9ms\n"));
  ASSERT_TRUE(vitest.summary);
  EXPECT_EQ(vitest.summary->first, "[VITEST] Tests: 3 passed, 0 failed (3 total)\n");
  EXPECT_EQ(vitest.summary->second, 3u);
  EXPECT_FALSE(nj::compress_vitest_output(lines("\u2193 a.test.ts\n\u2193 b.test.ts\nTest Files  2 skipped\n  Tests  2 skipped (2)\n")).summary);
}

// Check marks alone are no test run: a bundler's "✓ built in" line stays, and no summary is made up.
TEST(NodeJsPass, BundlerMarksAreNotATestRun) {
  const std::string text = "vite v5.0.0 building for production...\n\u2713 built in 1.23s\nrest\n";
  EXPECT_EQ(nj::apply_advanced_compression(text), text);
}

TEST(NodeJsPass, KeepsLineEndsAndTheFinalLineState) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a\r\nb\r\nc", "a\r\nb\r\nc"},
      {"npm WARN deprecated a@1: x\r\nnpm WARN deprecated b@1: x\r\nadded 3 packages in 2s", "added 3 packages in 2s"},
      {"npm WARN deprecated a@1: x\nadded 3 packages in 2s\nnext", "added 3 packages in 2s\nnext"},
      {"head\r\n\u2713 3 passed", "head"},
      {"head\n\u2713 3 passed\n", "head\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nj::apply_advanced_compression(c.in), c.out) << c.in;
}

TEST(NodeJsPass, TriggerWithoutSummaryFallsThroughToLaterStages) {
  // The Yarn trigger ("warning ") with nothing to count would be no shorter; the line is copied.
  EXPECT_EQ(nj::apply_advanced_compression("warning x\nother\n"), "warning x\nother\n");
  // A watching runner's footer and lone Vitest count lines disappear.
  EXPECT_EQ(nj::apply_advanced_compression("a\nFAIL  Tests failed. Watching for file changes...\n \u2713 4 passed\nb\n"), "a\nb\n");
}

// Runs that a stage scans and declines are not scanned again from each of their lines (this would take
// hours if it were quadratic).
TEST(NodeJsPass, DeclinedRunsAreScannedOnce) {
  const std::string arrows = repeat("\u2193 skipped.test.ts\n", 200000);
  EXPECT_EQ(nj::apply_advanced_compression(arrows), arrows);
  const std::string eslint = repeat("/w/a.js\n1:1  note  nothing counted here\n", 100000);
  EXPECT_EQ(nj::apply_advanced_compression(eslint), eslint);
}

TEST(NodeJsPlugin, CompressGuardsLengthAndNamesItself) {
  const nj::NodeJsPlugin plugin;
  EXPECT_EQ(plugin.name(), "nodejs");
  EXPECT_EQ(plugin.priority(), 90);
  // The pass would add a final line feed only if it did not keep the text's state; nothing grows.
  const auto same = ql::test::compress_single_text(plugin, "npm run x\nno end");
  EXPECT_EQ(same.text, "npm run x\nno end");
  EXPECT_EQ(same.plugin_name, std::optional<std::string_view>("nodejs"));
  EXPECT_EQ(ql::test::compress_single_text(plugin, "").text, "");
  EXPECT_EQ(plugin.normalize("Done in 3s"), "Done in 3s");
}

TEST(NodeJsStages, FailureDetailsAreKeptVerbatim) {
  const auto jest = nj::compress_jest_output(lines(
      "FAIL src/b.test.js (5.2 s)\n"
      "  \xE2\x97\x8F sum \xE2\x80\xBA adds\n"
      "\n"
      "    expect(received).toBe(expected)\n"
      "PASS src/a.test.js\n"
      "Test Suites: 1 failed, 1 passed, 2 total\n"
      "Tests:       1 failed, 9 passed, 10 total\n"
      "Time:        3.1 s\n"
      "next\n"));
  ASSERT_TRUE(jest.summary);
  EXPECT_EQ(jest.summary->second, 8u);
  EXPECT_EQ(jest.summary->first,
            "[JEST] Tests: 9 passed, 1 failed, 0 skipped (10 total, 3.1)\n"
            "[JEST] Failed suites: src/b.test.js (see details below)\n"
            "  \xE2\x97\x8F sum \xE2\x80\xBA adds\n\n    expect(received).toBe(expected)\n");

  const auto eslint = nj::compress_eslint_output(lines(
      "/w/src/app.js\n"
      "  1:7  error    'a' is assigned a value but never used  no-unused-vars\n"
      "  2:7  error    'b' is assigned a value but never used  no-unused-vars\n"
      "  3:1  warning  Unexpected console statement            no-console\n"
      "\n"
      "\xE2\x9C\x96 3 problems (2 errors, 1 warning)\n"
      "after\n"));
  ASSERT_TRUE(eslint.summary);
  EXPECT_EQ(eslint.summary->second, 6u);
  EXPECT_EQ(eslint.summary->first,
            "[ESLINT] 3 problems (2 errors, 1 warnings)\n"
            "[ESLINT] Top errors: no-unused-vars (2)\n"
            "/w/src/app.js\n"
            "  1:7  error    'a' is assigned a value but never used  no-unused-vars\n"
            "  2:7  error    'b' is assigned a value but never used  no-unused-vars\n"
            "  3:1  warning  Unexpected console statement            no-console\n");
}

// The tools' signs: each opening a line in the shape the tool writes it; the same words elsewhere (in
// prose, inside other words, in upper case) are not signs, and container output is refused first.
TEST(NodeJsDetect, ToolSignsOpenLines) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"npm install\nadded 3 packages", true},
      {"NPM WARN deprecated", false},
      {"npm", true},
      {"running jest in a long enough line to cross a block\n", false},
      {"JeSt", false},
      {"j\xC3\xA9st vite", false},
      {"sending invite to the majesty-team", false},
      {"src/a.ts(3,7): error TS2304: Cannot find name 'x'.", true},
      {"ERROR TS2304: cannot find name", false},
      {"TypeError: x is not a function", false},
      {"TypeError: x is not a function\n    at run (/app/src/a.js:3:9)", true},
      {"    at Module._compile (node:internal/modules/cjs/loader:1105:14)", true},
      {"/app/node_modules/x", false},
      {" WARN  deprecated inflight@1.0.6: This module is not supported", true},
      {"2026-12-14 17:42:01,450 WARN  [pool-2] app - plan renewal deprecated path used", false},
      {"Successfully built abc123\nnpm install", false},
      {"docker-compose up\nyarn build", false},
      {"nothing of interest in this paragraph at all, just prose about vitamins", false},
      {"vitest run", true},
      {"> vite build", true},
      // A command after a prompt, below lines of paths; a prompt without its space or another mark is none.
      {"/usr/include\n/usr/lib\n$ npm run build\n", true},
      {"/usr/include\n  > npx tsc -p .\n", true},
      {"/usr/include\n$ pnpm install --frozen-lockfile", true},
      {"$npm ci", false},
      {"# npm ci", false},
      {">> yarn", false},
      {"$ npmx", false},
      {std::string(40, 'x') + "WEBPACK" + std::string(9, 'y'), false},
      {std::string(15, ' ') + "eslint", true},
      // A diagnostic or an error with its frame below lines of paths, and "rror" on lines that open neither.
      {"/usr/include/a.h\n/usr/include/error.h\nsrc/a.ts(3,7): error TS2304: x", true},
      {"/usr/include/error.h\n/src/a.tsx:3:7 - error TS2304: x\n", true},
      {"/usr/include/error.h\nsrc/a.ts(3,7): warning TS2304: x\n", false},
      {"/usr/lib/x\n  RangeError: boom\n    at run (/app/src/a.mjs:3:9)\n/usr/lib/y\n", true},
      {"/usr/lib/x\nRangeError: boom\n/usr/lib/y\n    at run (/app/src/a.mjs:3:9)\n", false},
      {"/usr/include/stderror.h\n    at f (/a/b.js:1:2)\n", false},
      {"src/a.ts(3,7):\nerror TS2304 x\n", false},
  };
  for (const auto& [text, named] : cases) EXPECT_EQ(nj::names_javascript_tooling(text), named) << text;
}

// The container-line test against its first form: each head tried in turn.
TEST(NodeJsDetect, ContainerLineTestAgreesWithTheHeadsTriedInTurn) {
  auto reference = [](std::string_view line) {
    const std::string_view s = ql::core::utils::trim_start(line);
    if (s.size() < 5) return false;
    return (s.starts_with("Step ") && s.find(" : ") != std::string_view::npos) || s.starts_with("CONTAINER ID") ||
           s.starts_with("=> [internal]") || s.starts_with("kubectl ") || s.starts_with("deployment.apps/") ||
           s.starts_with("statefulset.apps/") || s.starts_with("daemonset.apps/") ||
           s.starts_with("waiting for deployment");
  };
  const std::vector<std::string> lines = {
      "", "Step", "Step ", "Step 1/3 : FROM node", "Step 1/3 FROM node", "  Step 2 : RUN x", "CONTAINER ID   IMAGE",
      "container id", "=> [internal] load", "=> [build 1/2]", "kubectl apply -f x", "kubectl", "deployment.apps/web",
      "daemonset.apps/agent", "statefulset.apps/db", "\tstatefulset.apps/db", "waiting for deployment \"web\"",
      "waiting", "\xE3\x80\x80kubectl get pods", "npm install", "at foo (a.js:1:2)", "sTep 1 : x", "d", "deploy",
  };
  for (const std::string& line : lines) EXPECT_EQ(nj::is_container_line(line), reference(line)) << line;
}
