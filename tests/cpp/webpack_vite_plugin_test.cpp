/*
 * Pins the exact text and scores that the webpack and Vite log plugin gives back. Detection and
 * the line helpers are called directly, the classifier is fed line by line, and the log rewriter
 * gets whole texts with a bare dictionary engine. Compression runs both with a dictionary manager,
 * where long hashes turn into macro keys, and without one. Expected texts are compared byte for
 * byte, so a change of wording, rounding or threshold in the plugin has to be matched here.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "plugin_test_support.hpp"
#include "plugins/webpack_vite_plugin/types.hpp"

namespace wv = ql::plugins::webpack_vite_plugin;

namespace {

// Ends with its own line feed so that a body can be appended directly; the hot update cases expect
// it back unchanged ahead of the folded text.
const std::string kBanner = "  VITE v5.0.0  ready in 320 ms\n";

std::string rewrite(std::string_view text) {
  // A new engine for each call keeps dictionary state from passing between expectations.
  ql::core::dictionary_engine::DictionaryEngine bare;
  return wv::rewrite_bundler_log(text, bare);
}

// The line must bring its own line feed; a count of zero or less gives an empty string.
std::string repeat(std::string_view line, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += line;
  return s;
}

}  // namespace

TEST(WebpackViteDetect, NeedlesAndConfidence) {
  const wv::WebpackVitePlugin plugin;
  struct Case {
    std::string_view text;
    bool claims;
    float confidence;
  };
  // One strong sign is enough for 0.9. A dist/ path scores 0.7 only together with a file suffix,
  // so "dist/ only" claims nothing.
  for (const Case& c : std::vector<Case>{{"  VITE v5.0.0  ready in 320 ms", true, 0.9f},
                                         {"Hash: 0123456789abcdef0123", true, 0.9f},
                                         {"Child mini-css-extract-plugin node_modules/x", true, 0.9f},
                                         {"dist/assets/index.js 12 kB", true, 0.7f},
                                         {"dist/ only", false, 0.0f},
                                         {"plain text", false, 0.0f}}) {
    const auto d = plugin.detect(ql::test::slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.text;
    EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.text;
  }
}

TEST(WebpackViteHelpers, NoiseSizesAndNormalize) {
  EXPECT_TRUE(wv::is_noise_line("Hash: 0123456789abcdef0123"));
  // The same hash opens both lines, but the extra words take this one from 26 to 59 bytes, and a
  // long line is kept as content.
  EXPECT_FALSE(wv::is_noise_line("Hash: 0123456789abcdef0123 and more words to pass the limit"));
  EXPECT_TRUE(wv::is_noise_line("Time: 2345ms"));
  // The duration has to follow the label directly; words in between make the line worth keeping.
  EXPECT_FALSE(wv::is_noise_line("Time: compiled in 2345ms"));
  EXPECT_TRUE(wv::is_noise_line("  Built at: 12/14/2026 12:00:00 PM"));
  EXPECT_TRUE(wv::is_noise_line("Version: webpack 4.46.0"));
  EXPECT_FALSE(wv::is_noise_line("Version: webpac"));

  // The first size on the line counts, not the gzip size after it.
  EXPECT_DOUBLE_EQ(*wv::extract_size_kb("dist/a.js  12.50 kB | gzip: 3 kB"), 12.5);
  // Sizes come back in units of 1024 bytes: 1.5 MiB is 1.5 * 1024 = 1536. A plain byte count, as
  // in the last case, gives no value.
  EXPECT_DOUBLE_EQ(*wv::extract_size_kb("main.js 1.5 MiB"), 1536.0);
  EXPECT_DOUBLE_EQ(*wv::extract_size_kb("main.js 3KiB"), 3.0);
  EXPECT_FALSE(wv::extract_size_kb("main.js 300 bytes"));

  const wv::WebpackVitePlugin plugin;
  EXPECT_EQ(plugin.normalize("main.0123456789abcdef0123.js built in 12ms and 1.5s"), "main.[HASH].js built in [TIME] and [TIME]");
  // The 22 hex digits run into an X, so they are part of a longer word and not a hash; the bare 12
  // has no time unit.
  EXPECT_EQ(plugin.normalize("abcdef0123456789abcdefX 12"), "abcdef0123456789abcdefX 12");
}

TEST(WebpackViteClassifier, Summaries) {
  struct Case {
    std::vector<std::string_view> lines;
    std::optional<std::string> summary;
  };
  // A single error is enough for a summary, while a lone warning gives none. Matching respects
  // case, and the plural stays even for a count of one.
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"ERROR in ./src/a.js", "ERROR in ./src/b.js"}, "[BUILD_SUMMARY] 2 errors"},
      {{"WARNING in ./src/b.js"}, std::nullopt},
      {{"a warning: x", "b warning: y", "c warning: z"}, "[BUILD_SUMMARY] 3 warnings"},
      {{"ERROR in ./a.js", "\xE2\x9A\xA0\xEF\xB8\x8F big"}, "[BUILD_SUMMARY] 1 errors, 1 warnings"},
      {{"Module parse failed: Unexpected token"}, "[BUILD_SUMMARY] 1 errors"},
      {{"Cannot find module 'x'", "error in lower case"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Counts add up inside a classifier, so each case needs its own.
    wv::ErrorClassifier classifier;
    for (auto line : c.lines) {
      classifier.classify_error(line);
      classifier.classify_warning(line);
    }
    EXPECT_EQ(classifier.generate_summary(), c.summary);
  }
}

TEST(WebpackViteRewrite, HotUpdateRunsCountTheirUpdateLines) {
  const std::string up = "12:00:01 [vite] hmr update /src/App.vue\n";
  const std::string tr = "12:00:01 [vite] 3 modules transformed\n";
  struct Case {
    std::string body;
    std::string out;
  };
  // Transform lines inside a run are swallowed but not counted: four pairs are eight lines and
  // still give 4 modules.
  const std::vector<Case> cases = {
      {up + up + "next\n", "[HMR] 2 modules updated\nnext\n"},
      {up + up + up + up, "[HMR] 4 modules updated\n"},
      {repeat(up + tr, 4), "[HMR] 4 modules updated\n"},
      {up + tr + "next\n", up + tr + "next\n"},  // one update folds nothing and drops nothing
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite(kBanner + c.body), kBanner + c.out) << c.body;
}

TEST(WebpackViteRewrite, FoldsRunsAtTheirThresholds) {
  // Built lines fold from the fifth on; four stay as they are.
  const std::string built = "[0] ./src/index.js 1.2 KiB {0} [built]\n";
  EXPECT_EQ(rewrite(repeat(built, 4)), repeat(built, 4));
  EXPECT_EQ(rewrite(repeat(built, 5)), "[MODULES] 5 modules built\n");
  // Warning lines are not folded. They stay in place and the summary is added after them.
  const std::string warn = "\xE2\x9A\xA0\xEF\xB8\x8F warning: unused export in ./src/x.js\n";
  EXPECT_EQ(rewrite(repeat(warn, 3)), repeat(warn, 3) + "[BUILD_SUMMARY] 3 warnings\n");
  EXPECT_EQ(rewrite(repeat(warn, 2)), repeat(warn, 2) + "[BUILD_SUMMARY] 2 warnings\n");
  // The heading and its two indented rows make the count of 3. The blank line ends the run and is
  // kept.
  const std::string groups = "modules by path ./src/ 12 KiB\n  ./src/a.js 1 KiB\n  ./src/b.js 1 KiB\n\nafter\n";
  EXPECT_EQ(rewrite(groups), "[MODULES] 3 module groups\n\nafter\n");
  const std::string transformed = "transforming module a... transformed\n";
  EXPECT_EQ(rewrite(repeat(transformed, 3) + "x\n"), "[MODULES] 3 modules transformed\nx\n");
  // Vite's listing: the first row is an asset and its size counts.
  const std::string assets =
      "dist/index.html                  0.46 kB | gzip:  0.30 kB\n"
      "dist/assets/index-4f8a9c.css    12.50 kB | gzip:  3.10 kB\n"
      "dist/assets/vendor-1b2c3d.js   140.00 kB | gzip: 45.00 kB\n"
      "dist/assets/index-9e8f7a.js     20.00 kB | gzip:  6.00 kB\n";
  // 0.46 + 12.50 + 140.00 + 20.00 = 172.96, shown with one decimal as 173.0; the gzip column is
  // left out of the sum.
  EXPECT_EQ(rewrite(assets), "[FRONTEND_ASSETS: 4 items, 173.0 KiB total]\n");
  // Cutting the listing before the vendor row leaves two assets, too few to fold.
  EXPECT_EQ(rewrite(assets.substr(0, assets.find("dist/assets/vendor"))),
            assets.substr(0, assets.find("dist/assets/vendor")));
}

TEST(WebpackViteRewrite, KeepsLineEndsAndFinalLineState) {
  EXPECT_EQ(rewrite("a\r\nb\r\nc"), "a\r\nb\r\nc");
  // The dropped noise line was the last and had no line feed, so the one before it goes too and
  // the output still ends without one.
  EXPECT_EQ(rewrite("a\nTime: 12ms"), "a");
  // The summary needs a line feed before it, but takes over the open end of the input.
  EXPECT_EQ(rewrite("x\nERROR in ./a.js"), "x\nERROR in ./a.js\n[BUILD_SUMMARY] 1 errors");
}

TEST(WebpackViteCompress, HashesBecomeMacroKeysAndComeBack) {
  const std::string hash = "a1b2c3d4e5f6a7b8c9d0e1f2";
  const std::string text = "Entrypoint main = main." + hash + ".js\nchunk vendors." + hash + ".js more text here\n";
  ql::test::ManagedRoad<wv::WebpackVitePlugin> road;
  const std::string out = road.compress(text);
  EXPECT_EQ(out.find(hash), std::string::npos);
  const size_t key = out.find("$M");
  ASSERT_NE(key, std::string::npos);
  // The search resumes behind the first "$M". Two uses in the text but one macro in the snapshot
  // mean that both hashes share a key.
  EXPECT_NE(out.find("$M", key + 2), std::string::npos);
  EXPECT_EQ(road.manager->snapshot().macros.size(), 1u);
  // Without a manager the hash stays; short texts are not walked.
  EXPECT_EQ(ql::test::compress_single_text(wv::WebpackVitePlugin(), text).text, text);
  // The Time line takes 10 bytes and substr(10) leaves 39, so the whole text has 49. The rewriter
  // called directly drops such a line even from a 12-byte text, so the length bound belongs to
  // compress.
  const std::string short_text(49, 'T');
  EXPECT_EQ(ql::test::compress_single_text(wv::WebpackVitePlugin(), "Time: 1ms\n" + short_text.substr(10)).text,
            "Time: 1ms\n" + short_text.substr(10));
  // Hashes glued to word characters, or that a key would run into, stay as written.
  for (std::string glued : {"x" + hash + " and more text to pass fifty bytes ..", "$" + hash + " and more text to pass fifty bytes ..",
                            hash + "\xC3\xA9 and more text to pass fifty bytes .."}) {
    ql::test::ManagedRoad<wv::WebpackVitePlugin> r;
    EXPECT_EQ(r.compress(glued), glued);
  }
}

namespace {

// Detection against its first form: the signs sought one by one as written, then "dist/" with a suffix.
TEST(WebpackViteDetect, AgreesWithTheSignsSoughtOneByOne) {
  const std::vector<std::string_view> signs = {"VITE v", "ready in", "computing gzip size", "Hash: ", "Version: webpack",
                                               "Child mini-css-extract-plugin"};
  auto has = [](std::string_view text, std::string_view w) { return text.find(w) != std::string_view::npos; };
  auto reference = [&](std::string_view text) {
    for (std::string_view sign : signs) {
      if (has(text, sign)) return 0.9f;
    }
    // The path and the suffix are sought independently, so "x.map dist/y" also scores 0.7.
    return has(text, "dist/") && (has(text, ".js") || has(text, ".css") || has(text, ".map")) ? 0.7f : 0.0f;
  };
  std::vector<std::string> texts = {"", "plain", "DIST/a.js", "dist/a.js", "Dist/a.css", "dist/", "x.map dist/y",
                                    "vite v5 READY IN 3 ms"};
  for (std::string_view sign : signs) {
    for (const std::string& w : ql::test::ascii_case_variants(sign)) {
      texts.push_back(w);
      // The prefix puts the sign at offset 36, so a search that works in blocks is also tried away
      // from the start of the text.
      texts.push_back("a line long enough to fill a block: " + w + " and more after it");
    }
  }
  const wv::WebpackVitePlugin plugin;
  for (const std::string& text : texts) {
    const auto d = plugin.detect(ql::test::slice_of(text));
    EXPECT_EQ(d.claims, reference(text) > 0.0f) << text;
    // Compared exactly, without the tolerance used above: the plugin has to return the very float
    // values of the reference.
    EXPECT_EQ(d.confidence, reference(text)) << text;
  }
}

}  // namespace
