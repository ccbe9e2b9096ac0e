// Random mixes of toolchain line fragments and stray bytes through both JavaScript toolchain plugins:
// nothing throws, nothing grows, and the same text gives the same result.
#include <gtest/gtest.h>

#include "core/utils/token_estimate.hpp"

#include <random>
#include <string>
#include <vector>

#include "plugin_test_support.hpp"
#include "plugins/nodejs_plugin/types.hpp"
#include "plugins/webpack_vite_plugin/types.hpp"

namespace {

// The pieces mix well-formed tool lines with near misses: counts too large for 64 bits
// (18446744073709551616 is 2^64), a cut UTF-8 sequence, a lone carriage return, and words shaped
// like dictionary tokens, plain and escaped.
const std::vector<std::string> kPieces = {
    "npm WARN deprecated a@1: x", "added 12 packages in 3s", "added +18446744073709551616 packages", "found 0 vulnerabilities",
    " WARN  deprecated b@2", "Packages: +3", "Progress: resolved 3", "Done in 1s", "yarn install v1", "[1/4] Resolving packages",
    "warning x", "success y", "a.ts:1:1 - error TS1: m", "b.ts:2:2 - warning TS2: n", "Found 2 errors", "error Command failed",
    "/w/a.js", "  1:1  error  m  rule", "  2:2  warning  m  rule2", "\xE2\x9C\x96 2 problems", "asset a.js 1 KiB",
    "  99999999999999999999 modules", "webpack 5 compiled in 12ms", "webpack 5 compiled in  in ", "PASS a.test.js",
    "FAIL b.test.js", "Test Suites: 1 failed", "Tests: 1 passed, x failed, 2 total", "Time: 1 s", "Ran all",
    "\xE2\x9C\x93 a", "\xE2\x9C\x97 b (1)", "\xE2\x86\x93 c", "\xE2\x9C\x93 3 passed", "FAIL  x", "Test Files 1",
    "Tests 3 passed | 1 failed (", "Tests )(|", "Duration", "FAIL Tests failed", "[vite] hmr update /a", "3 modules transformed",
    "\xE2\x9A\xA0\xEF\xB8\x8F warning: w", "modules by path ./", "dist/assets/a.js 1.5 kB", "Asset Size", "[0] ./a.js [built]",
    "ERROR in ./a.js", "Hash: 0123456789abcdef0123", "Time: 1ms", "0123456789abcdef0123456789", "$M1", "\\$P2", "",
    "   ", "\xFF\xFE", "\xE2\x9C", "\r", "\t\t",
};

// Builds 0 to 39 lines of one piece each. One line in four gets a second piece glued on without a
// space, and one in five ends in CRLF.
std::string random_text(std::mt19937& rng) {
  std::string s;
  const int lines = static_cast<int>(rng() % 40);
  for (int i = 0; i < lines; ++i) {
    s += kPieces[rng() % kPieces.size()];
    if (rng() % 4 == 0) s += kPieces[rng() % kPieces.size()];
    s += rng() % 5 == 0 ? "\r\n" : "\n";
  }
  // About half the texts lose their last byte, so the final line has no end, or a lone carriage
  // return if it ended in CRLF. The empty check matters because pop_back on an empty string is
  // undefined.
  if (rng() % 2 && !s.empty()) s.pop_back();
  return s;
}

}  // namespace

TEST(JsToolchainFuzz, NeitherPluginThrowsGrowsOrWavers) {
  // The fixed seed makes every run draw the same texts, so a failure can be repeated.
  std::mt19937 rng(26);
  const ql::plugins::nodejs_plugin::NodeJsPlugin nodejs;
  const ql::plugins::webpack_vite_plugin::WebpackVitePlugin webpack;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(rng);
    for (const ql::core::plugin_dispatcher::Plugin* plugin :
         std::vector<const ql::core::plugin_dispatcher::Plugin*>{&nodejs, &webpack}) {
      EXPECT_NO_THROW(plugin->detect(ql::test::slice_of(text)));
      EXPECT_NO_THROW(plugin->normalize(text));
      // Each plugin and text gets a fresh dictionary, so tokens from an earlier round cannot
      // affect the result. Only the road's dict and manager are used here, which is why one road
      // type serves both plugins.
      ql::test::ManagedRoad<ql::plugins::webpack_vite_plugin::WebpackVitePlugin> road;
      const std::string once = ql::test::compress_single_text(*plugin, text, road.dict).text;
      // Growth is measured in estimated tokens, not bytes.
      EXPECT_LE(ql::core::utils::estimate_tokens(once), ql::core::utils::estimate_tokens(text)) << text;
      // The second run meets a dictionary that already holds whatever the first one added, and
      // must still write the same text.
      EXPECT_EQ(ql::test::compress_single_text(*plugin, text, road.dict).text, once) << text;
      EXPECT_EQ(plugin->decompress(once, road.manager->snapshot()), once);
    }
  }
}
