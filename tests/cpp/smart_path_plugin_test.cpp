/*
 * Checks how the path plugin claims text, which gutter lines it drops, and whether its output
 * resolves back through the dictionary. Anchor lines link these parts: a diagnostic or tool anchor
 * lowers the confidence to 0.15, and a diagnostic anchor also lets the bare gutter lines after it
 * be dropped. Compression writes keys through an engine tied to a manager, so restoring means
 * resolving against a snapshot taken after compression. The last tests hold the anchor searches
 * against plain reference versions kept here, which are meant to stay simple enough to check by
 * eye.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/unicode.hpp"
#include "plugin_test_support.hpp"
#include "plugins/smart_path_plugin/types.hpp"

using namespace ql::plugins::smart_path_plugin;
using ql::core::dictionary_engine::DictionaryEngine;
using ql::core::dictionary_manager::DictionaryManager;
using ql::test::slice_of;

TEST(SmartPath, Detection) {
  // The confidence is compared only in rows that claim.
  struct Case {
    std::string_view text;
    bool claims;
    float confidence;
  };
  // Several rows come in pairs that differ in one detail, to show where an anchor ends: "#12
  // [internal]" gives 0.15 but "#x [internal]" 0.9, a frame in x.js gives 0.15 but one in x.py
  // 0.9, and "warning" without its colon leaves the text at 0.9.
  const std::vector<Case> cases = {
      {"build ok\n", false, 0.0f},
      {"see src/main.c\n", true, 0.9f},
      {"C:\\dir\\file.txt", true, 0.9f},
      {"  --> src/main.rs:4:5\n", true, 0.15f},
      {"-->\nsrc/a\n", true, 0.15f},
      {"warning without colon src/a\n", true, 0.9f},
      {"src/a\n   Compiling foo 0.1.0 (/work/foo)\n", true, 0.15f},
      {"npm ERR! path /x/y\n", true, 0.15f},
      {"Finished dev src/a\n", true, 0.9f},
      {"Finished dev [unoptimized] target(s) in 1s /a\n", true, 0.15f},
      {"running 3 tests\nsrc/a\n", true, 0.15f},
      {"#12 [internal] load /x\n", true, 0.15f},
      {"#x [internal] load /x\n", true, 0.9f},
      {"naming to docker.io/library/app\n", true, 0.15f},
      {"    at f (/app/x.js:1:2)\n", true, 0.15f},
      {"    at f (/app/x.py:1:2)\n", true, 0.9f},
      {"goroutine 1 [running]:\n/x/y.go\n", true, 0.15f},
      // Output headed by an echoed version-control command is left to the version-control plugin.
      {"git ls-files\nsrc/a/b.c\n", true, 0.15f},
      {"\n  /usr/bin/GIT -C /srv/app blame src/app.py\r\n1) x\n", true, 0.15f},
      {"gh pr list\n12  Fix  feature/x  OPEN\n", true, 0.15f},
      {"git\nsrc/a\n", true, 0.9f},
      {"gitx status\nsrc/a\n", true, 0.9f},
      {"cat git log\nsrc/a\n", true, 0.9f},
      {"src/a\ngit status\n", true, 0.9f},
  };
  const SmartPathPlugin plugin;
  for (const Case& c : cases) {
    const auto d = plugin.detect(slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.text;
    if (c.claims) EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.text;
    // The dispatcher asks only whether it claims above a threshold, which below both confidences is
    // answered without the anchor searches: the same answer either way.
    for (float threshold : {0.0f, 0.1f, 0.15f, 0.5f, 0.9f}) {
      // The comparison is strict: a text at 0.15 is claimed above 0.1 but not above 0.15, and one
      // at 0.9 is not claimed above 0.9. A text that isn't claimed answers false even at threshold
      // 0.
      EXPECT_EQ(plugin.claims_above(slice_of(c.text), threshold), c.claims && c.confidence > threshold)
          << threshold << " " << c.text;
    }
  }
}

TEST(SmartPath, GutterLinesGoOnlyInsideDiagnostics) {
  struct Case {
    const char* label;
    std::string_view text, expected;
  };
  // In the first row the two bare "   |" lines go, "4  |" stays for its digit and the caret line
  // for its words; the |---|---| row after the blank line stays although it holds neither. Where
  // dropped lines reach the end of a text without a final line end, the line end before them goes
  // too: "error: bad\n   |" becomes "error: bad", not "error: bad\n".
  const std::vector<Case> cases = {
      {"rust diagnostic",
       "error[E0308]: mismatched types\r\n  --> src/main.rs:4:5\r\n   |\r\n4  |     let x: i32 = \"a\";\r\n"
       "   |            ^^^ expected i32, found &str\r\n   |\r\n\r\n| a | b |\r\n|---|---|\r\n",
       "error[E0308]: mismatched types\r\n  --> src/main.rs:4:5\r\n4  |     let x: i32 = \"a\";\r\n"
       "   |            ^^^ expected i32, found &str\r\n\r\n| a | b |\r\n|---|---|\r\n"},
      {"last line dropped, no final line end", "error: bad\n   |", "error: bad"},
      {"no anchor: tables stay", "| a |\n|---|\n  |\n", "| a |\n|---|\n  |\n"},
      // A gutter holds no letter or digit, ASCII or not: marks and blanks past ASCII go, a word stays.
      {"letters past ASCII keep the line",
       "warning: w\n  | \u00e9\n  | \u0663\n  | \u2500\u2500^\n  |\u3000^\n  | x\n",
       "warning: w\n  | \u00e9\n  | \u0663\n  | x\n"},
      {"no bar", "error: e\n  --> a.rs:1:1\n", "error: e\n  --> a.rs:1:1\n"},
      // The lines before the first anchor word, and a word inside a line or in another case, open no
      // diagnostic: their gutter-shaped lines stay.
      {"gutters before the first anchor stay", "  |\n| a |\ntext\n  |\nwarning: w\n  |\n  = note\n",
       "  |\n| a |\ntext\n  |\nwarning: w\n  = note\n"},
      {"a word inside a line is no anchor", "see help: below\n  |\nan ERROR\n  |\n",
       "see help: below\n  |\nan ERROR\n  |\n"},
      {"anchor after a line holding the word", "Error count\r\n   |\r\nerror: e\r\n   |\r\n  |",
       "Error count\r\n   |\r\nerror: e"},
  };
  for (const Case& c : cases) {
    // An empty optional stands for text left unchanged, so the input itself is compared then.
    const auto out = drop_gutter_lines(c.text);
    EXPECT_EQ(out.value_or(std::string(c.text)), c.expected) << c.label;
  }
}

TEST(SmartPath, CompressKeepsLineEndsAndRestores) {
  // The engine and manager are shared by the whole test, so keys from earlier texts are still
  // there when later ones are compressed.
  auto manager = DictionaryManager::create();
  DictionaryEngine engine = DictionaryEngine::with_manager(manager);
  const SmartPathPlugin plugin;
  for (std::string_view text : {"see /home/dev/src/app/main.c for details",
                                "a /home/dev/src/a.c\r\nb /home/dev/src/b.c\r\n",
                                "plain words only\n"}) {
    const auto out = ql::test::compress_single_text(plugin, text, engine);
    EXPECT_EQ(out.plugin_name, std::optional<std::string_view>("smart_path"));
    // The snapshot has to be taken after compressing, or keys added by this text would be absent
    // from it and stay unresolved.
    EXPECT_EQ(manager->snapshot().resolve_recursive(out.text), text);
    // The plugin's own decompress changes nothing here; turning path keys back into paths is left
    // to the dictionary.
    EXPECT_EQ(plugin.decompress(out.text, {}), out.text);
  }
  EXPECT_EQ(plugin.decompress("keep $P3 as is", {}), "keep $P3 as is");
  // A diagnostic loses its bare gutter lines only.
  const auto diag = ql::test::compress_single_text(plugin, "error: x\n --> /home/dev/src/m.rs:1:1\n  |\n1 | y\n", engine);
  // Four lines go in and three come back: dropping a gutter line can't be undone, so the expected
  // text is the input without its "  |" line.
  EXPECT_EQ(manager->snapshot().resolve_recursive(diag.text), "error: x\n --> /home/dev/src/m.rs:1:1\n1 | y\n");
}

namespace {

// The tool-anchor line test as first written: every head and part sought one by one.
bool reference_tool_anchor_line(std::string_view line) {
  // Heads are tested after leading blanks are removed, so an indented line counts like one at the
  // margin. Parts that begin with a space, such as " test result:", therefore can't match at the
  // very start of a line.
  const std::string_view b = ql::core::utils::trim_start(line);
  auto contains = [&b](std::string_view part) { return b.find(part) != std::string_view::npos; };
  if (b.starts_with("goroutine ") && contains("[") && contains("]")) return true;
  if (b.starts_with("Finished ") && contains("] target(s) in")) return true;
  if (b.starts_with("running ") && contains(" test")) return true;
  // The opening bracket is required along with the extension: "at foo (a.js:1:2)" passes, "at foo
  // a.js:1" does not.
  if (b.starts_with("at ") && contains("(") && (contains(".js:") || contains(".cjs:") || contains(".mjs:") || contains(".ts:"))) {
    return true;
  }
  for (std::string_view head :
       {"Compiling ", "=> [internal]", "failed to solve:", "writing image sha256:", "naming to docker.io/",
        "CONTAINER ID", "kubectl ", "deployment.apps/", "statefulset.apps/", "daemonset.apps/",
        "waiting for deployment", "error: deployment", "node_modules", "npm ", "npm_", "pnpm ", "yarn ", "npx ",
        "at async ", "jest ", "PASS ", "FAIL "}) {
    if (b.starts_with(head)) return true;
  }
  for (std::string_view part : {" test result:", "docker build", "docker buildx", "docker compose", "docker-compose",
                                "node:internal/", "internal/modules/cjs/loader.js", " jest ", "eslint", "webpack",
                                "vitest"}) {
    if (contains(part)) return true;
  }
  if (contains("[internal]")) {
    const auto words = ql::core::utils::split_white_space(b);
    // The first word must be '#' followed by digits alone: "#12" passes, "#x" fails on the letter
    // and a lone "#" on its length. The emptiness checks come first so that [0] is never read from
    // nothing.
    if (!words.empty() && !words.front().empty() && words.front()[0] == '#' && words.front().size() >= 2 &&
        words.front().find_first_not_of("0123456789", 1) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

TEST(SmartPathDetect, ToolAnchorLineAgreesWithTheFirstWrittenTest) {
  std::vector<std::string> lines = {
      "", " ", "\t", "goroutine 1 [running]:", "goroutine 1 running", "Finished dev [unoptimized] target(s) in 1s",
      "Finished dev", "running 3 tests", "running x", "at foo (a.js:1:2)", "at foo a.js:1", "at foo (a.ts:1:2)",
      "  at async run (x.mjs:2:3)", "#12 [internal] load build definition", "#x [internal]", "#12 [INTERNAL] load",
      "#12 [internal]", "step [internal]", "[123/9000] Building CXX object src/a/CMakeFiles/a.dir/a_1.cpp.o",
      "\t\xE3\x80\x80" "Compiling foo", "Docker Build .", "ESLINT found", "uses WebPack", "src/module_1/file_2.cpp",
  };
  // Repeats the heads and parts of the reference test above. A word added there needs adding here
  // as well, or no generated line will exercise it.
  const std::vector<std::string_view> pieces = {
      "Compiling ", "=> [internal]", "failed to solve:", "writing image sha256:", "naming to docker.io/",
      "CONTAINER ID", "kubectl ", "deployment.apps/", "statefulset.apps/", "daemonset.apps/", "waiting for deployment",
      "error: deployment", "node_modules", "npm ", "npm_", "pnpm ", "yarn ", "npx ", "at async ", "jest ", "PASS ",
      "FAIL ", " test result:", "docker build", "docker buildx", "docker compose", "docker-compose", "node:internal/",
      "internal/modules/cjs/loader.js", " jest ", "eslint", "webpack", "vitest", "[internal]"};
  for (std::string_view piece : pieces) {
    std::string upper(piece);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Each word is tried at the start, indented, mid-line and after "#3 ", since position decides
    // the answer: "npm " counts at the start but not after "some words before", while "eslint"
    // counts in both places. The upper-case copies check that letter case is respected.
    for (const std::string& w : {std::string(piece), upper}) {
      lines.push_back(w + "rest of the line");
      lines.push_back("  " + w + "x");
      lines.push_back("some words before " + w + " and after");
      lines.push_back("#3 " + w);
    }
  }
  // No fixed answer is listed; the two tests only have to agree, so a rule changed on purpose must
  // be changed in the reference too.
  for (const std::string& line : lines) EXPECT_EQ(is_tool_anchor_line(line), reference_tool_anchor_line(line)) << line;
}

// Detection as first written: the alternation of every anchor literal ran over the text before any line
// was tested. The line tests alone must give the same answers.
TEST(SmartPathDetect, AgreesWithTheLiteralPassBeforeTheLineTests) {
  const std::vector<std::string_view> literals = {
      "-->", "warning:", "note:", "help:", "error[", "error:", "goroutine ", "Compiling ", "Finished ", "running ",
      " test result:", "=> [internal]", "failed to solve:", "writing image sha256:", "naming to docker.io/",
      "[internal]", "CONTAINER ID", "kubectl ", "deployment.apps/", "statefulset.apps/", "daemonset.apps/",
      "waiting for deployment", "error: deployment", "docker build", "docker compose", "docker-compose", "at ",
      "node_modules", "npm ", "npm_", "pnpm ", "yarn ", "npx ", "node:internal/", "internal/modules/cjs/loader.js",
      " jest ", "jest ", "PASS ", "FAIL ", "eslint", "webpack", "vitest"};
  std::string pattern;
  for (std::string_view literal : literals) {
    // The bar goes only between literals. A leading one would add an empty alternative that
    // matches every text, and the hint would filter nothing.
    if (!pattern.empty()) pattern += '|';
    // Escaping is needed because literals such as "error[" and "[internal]" hold brackets that a
    // pattern would read as a character class.
    pattern += ql::core::utils::regex_escape(literal);
  }
  const ql::core::utils::Regex hint(pattern);
  auto any_line = [](std::string_view text, bool (*test)(std::string_view)) {
    for (std::string_view line : ql::core::utils::line_contents(text)) {
      if (test(line)) return true;
    }
    return false;
  };
  auto reference_diagnostic = [&](std::string_view text) {
    bool hinted = false;
    // Plain "error" covers both "error:" and "error[". The search respects case, so "ERROR: x"
    // gives no hint by itself.
    for (std::string_view part : {"-->", "error", "warning:", "note:", "help:"}) {
      hinted |= text.find(part) != std::string_view::npos;
    }
    return hinted && any_line(text, is_diagnostic_anchor_line);
  };
  // The hint alone anchors nothing: "at " can occur inside ordinary words, so a line test must
  // confirm it.
  auto reference_anchored = [&](std::string_view text) {
    return hint.is_match(text) && (reference_diagnostic(text) || any_line(text, is_tool_anchor_line));
  };
  std::vector<std::string> texts = {"src/a.cpp\nsrc/b.cpp\n", "#12 [internal] load\nsrc/a\n", "  --> src/main.rs:1:2\n",
                                    "\tmodified:   src/x.cpp", "error: x\r\nsrc/a\r\n", "x\n  at f (src/a.js:1:2)\n",
                                    "ERROR: x\nsrc/a", "Warning: x\nsrc/a", "src/a\n  Note: b", "x -- > src/a",
                                    "src/a\n\terror[E0308]: mismatched", "src/a errors: none\nhelp: src/b"};
  // Every literal is placed at the head of a text, on an indented second line, inside a line and
  // after "#7 ". The added tails supply what some literals need beside them: "at " followed by " x
  // (a.js:1:2)" becomes a tool anchor. In the third form "Finished " finds its "] target(s) in"
  // but doesn't open the line, so it must not count.
  for (std::string_view literal : literals) {
    const std::string l(literal);
    texts.push_back(l + "src/a.cpp\n");
    texts.push_back("src/a.cpp\n  " + l + " x (a.js:1:2)\n");
    texts.push_back("first line\nsrc/b " + l + " [ ] target(s) in 1s test\nlast");
    texts.push_back("#7 " + l + "\nsrc/c");
  }
  for (const std::string& text : texts) {
    const auto d = SmartPathPlugin().detect(ql::test::slice_of(text));
    const bool anchored = reference_anchored(text);
    EXPECT_EQ(SmartPathPlugin::has_diagnostic_anchor(text), reference_diagnostic(text)) << text;
    EXPECT_EQ(SmartPathPlugin::has_diagnostic_anchor(text) || SmartPathPlugin::has_tool_anchor(text), anchored) << text;
    // Checked in one direction only, because a low confidence needn't come from an anchor: the
    // detection table also gives 0.15 to text headed by an echoed git command.
    if (anchored) EXPECT_EQ(d.confidence, kAnchorConfidence) << text;
  }
}
