// Throughput of the Node.js toolchain and webpack/Vite plugins, alone and through compress, on generated
// npm + webpack logs.
//
//   bench_nodejs [repeats]     the figures below
//   bench_nodejs --write DIR   writes the samples for token counts: DIR/npm_webpack.log (`npm ci` and a webpack 5
//                              production build for six packages, scaled to about 256 KiB: 277 KiB) and DIR/webpack4_vite.log (a
//                              webpack 4 build and a Vite build with HMR updates, about 64 KiB)
//   bench_nodejs --rewrite FILE  the nodejs pass alone over FILE, to stdout
//
// Figures: the nodejs pass and the webpack_vite walk over a 4 MiB npm + webpack log (many small packages) on
// one core; sequential
// compress of that text, and the same without the two plugins; both again for six large package builds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "bench_compress.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "plugins/nodejs_plugin/types.hpp"
#include "plugins/webpack_vite_plugin/types.hpp"

namespace {

using namespace ql;
using Clock = std::chrono::steady_clock;

// Completes the text after `npm WARN deprecated `. package_build picks an entry with `rng() % 12`,
// so the modulus has to change with the length of this table: a shorter table would be read past
// its end, and a longer one would have entries that never appear.
const char* kDeprecated[] = {
    "inflight@1.0.6: This module is not supported, and leaks memory. Do not use it. Check out lru-cache if you want a good and tested way to coalesce async requests by a key value, which is much more comprehensive and powerful.",
    "rimraf@3.0.2: Rimraf versions prior to v4 are no longer supported",
    "glob@7.2.3: Glob versions prior to v9 are no longer supported",
    "@humanwhocodes/config-array@0.11.14: Use @eslint/config-array instead",
    "@humanwhocodes/object-schema@2.0.3: Use @eslint/object-schema instead",
    "stable@0.1.8: Modern JS already guarantees Array#sort() is a stable sort, so this library is deprecated. See the compatibility table on MDN: https://developer.mozilla.org/en-US/docs/Web/JavaScript/Reference/Global_Objects/Array/sort#browser_compatibility",
    "w3c-hr-time@1.0.2: Use your platform's native performance.now() and performance.timeOrigin.",
    "sourcemap-codec@1.4.8: Please use @jridgewell/sourcemap-codec instead",
    "abab@2.0.6: Use your platform's native atob() and btoa() methods instead",
    "domexception@2.0.1: Use your platform's native DOMException instead",
    "svgo@1.3.2: This SVGO version is no longer supported. Upgrade to v2.x.x.",
    "q@1.5.1: You or someone you depend on is using Q, the JavaScript Promise library that gave JavaScript developers strong feelings about promises.",
};
// The generators index this table with a literal `% 8` and kFiles with a literal `% 16`, so
// neither length can change without changing those draws too.
const char* kDirs[] = {"components", "pages", "hooks", "utils", "store", "api", "styles", "i18n"};
const char* kFiles[] = {"Button", "Modal", "Table", "Header", "Footer", "useAuth", "useFetch", "format", "client",
                        "reducer", "theme", "Sidebar", "Chart", "Form", "Input", "Select"};

// Takes one draw from `rng` per digit, so changing a hash length also shifts every random value
// drawn after it and gives a different log for the same seed.
std::string hex(std::mt19937& rng, int n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

// One package's `npm ci` and webpack 5 production build; `scale` multiplies its code-split chunks and
// built modules.
void package_build(std::string& s, std::mt19937& rng, const std::string& pkg, int scale = 1) {
  s += "\n> @acme/" + pkg + "@1.4.0 ci /home/ci/work/monorepo/packages/" + pkg + "\n> npm ci --no-audit-level\n\n";
  // Gives 6 to 12 warnings, each picked independently, so one package can repeat the same
  // deprecation line.
  const int deprecations = 6 + static_cast<int>(rng() % 7);
  for (int d = 0; d < deprecations; ++d) s += std::string("npm WARN deprecated ") + kDeprecated[rng() % 12] + "\n";
  s += "\nadded " + std::to_string(900 + rng() % 800) + " packages, and audited " + std::to_string(1700 + rng() % 100) +
       " packages in " + std::to_string(10 + rng() % 40) + "s\n\n";
  s += std::to_string(150 + rng() % 90) + " packages are looking for funding\n  run `npm fund` for details\n\n";
  s += "found 0 vulnerabilities\n";
  s += "\n> @acme/" + pkg + "@1.4.0 build /home/ci/work/monorepo/packages/" + pkg + "\n> webpack --mode production\n\n";
  // At scale 1 this gives 4 to 7 assets, and each further scale step adds 3, so scale 5 gives 16
  // to 19. The minimum of 4 means that the three fixed names below are always present, with at
  // least one code-split chunk after them.
  const int assets = 4 + static_cast<int>(rng() % 4) + 3 * (scale - 1);
  for (int a = 0; a < assets; ++a) {
    // Drawn for the first three assets as well, although they don't use it. `name` below may point
    // into this string, so `chunk` has to live as long as `name` does.
    const std::string chunk = std::string(kDirs[rng() % 8]) + "_" + kFiles[rng() % 16] + "_jsx";
    const char* name = a == 0 ? "main" : a == 1 ? "vendors" : a == 2 ? "runtime" : chunk.c_str();
    s += std::string("asset ") + name + "." + hex(rng, 20) + ".js " + std::to_string(2 + rng() % 400) + "." +
         std::to_string(rng() % 10) + " KiB [emitted] [immutable] [minimized]" + (a < 2 ? " [big]" : "") + " (name: " + name +
         ") 1 related asset\n";
  }
  s += "asset index.html 1.2 KiB [emitted]\n";
  s += "orphan modules " + std::to_string(10 + rng() % 40) + ".2 KiB [orphan] " + std::to_string(5 + rng() % 30) + " modules\n";
  s += "runtime modules 2.5 KiB 6 modules\n";
  s += "cacheable modules " + std::to_string(500 + rng() % 400) + " KiB\n";
  s += "  modules by path ./node_modules/ " + std::to_string(400 + rng() % 300) + " KiB " + std::to_string(80 + rng() % 200) + " modules\n";
  s += "  modules by path ./src/ " + std::to_string(60 + rng() % 90) + " KiB\n";
  // 25 to 54 module lines at scale 1. The factor applies to the random part too, so scale 3 gives
  // 75 to 162, always a multiple of 3.
  const int built = (25 + static_cast<int>(rng() % 30)) * scale;
  for (int b = 0; b < built; ++b) {
    // Large builds get a second directory level, which raises the possible module paths from 8 *
    // 16 = 128 to 8 * 8 * 16 = 1024, so thousands of lines don't just repeat a small set. At scale
    // 1 no draw is made here.
    const std::string sub = scale > 1 ? std::string(kDirs[rng() % 8]) + "/" : std::string();
    s += std::string("    ./src/") + kDirs[rng() % 8] + "/" + sub + kFiles[rng() % 16] + ".jsx " + std::to_string(1 + rng() % 9) + "." +
         std::to_string(rng() % 10) + " KiB [built] [code generated]\n";
  }
  // The hashes in both warnings are fresh draws, so they don't match those in the asset lines
  // above: to a compressor they are new strings, not repeats.
  s += "\nWARNING in asset size limit: The following asset(s) exceed the recommended size limit (244 KiB).\n"
       "This can impact web performance.\nAssets: \n  vendors." + hex(rng, 20) + ".js (420 KiB)\n\n";
  s += "WARNING in entrypoint size limit: The following entrypoint(s) combined asset size exceeds the recommended limit "
       "(244 KiB). This can impact web performance.\nEntrypoints:\n  main (612 KiB)\n      runtime." + hex(rng, 20) +
       ".js\n      vendors." + hex(rng, 20) + ".js\n      main." + hex(rng, 20) + ".js\n\n";
  s += "webpack 5.89.0 compiled with 2 warnings in " + std::to_string(4000 + rng() % 9000) + " ms\n";
}

std::string npm_webpack_log(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  // The slack leaves room for the last package, which is written whole and so runs past `size`;
  // without it that append could force the whole log to be reallocated.
  s.reserve(size + 16384);
  int round = 0;
  static const char* pkgs[] = {"ui", "api-client", "dashboard", "auth", "charts", "docs-site"};
  while (s.size() < size) {
    for (const char* pkg : pkgs) {
      // Tested before each package as well as each round, so the log passes `size` by less than
      // one package build.
      if (s.size() >= size) break;
      // The first round uses the bare names and later rounds add the round number (`ui`, then
      // `ui-1`, `ui-2`), so no two builds in the log share a package name or path.
      package_build(s, rng, round == 0 ? pkg : std::string(pkg) + "-" + std::to_string(round));
    }
    ++round;
  }
  return s;
}

// Six packages whose builds are scaled to come closest to `size` bytes.
std::string six_package_log(size_t size, uint32_t seed) {
  static const char* pkgs[] = {"ui", "api-client", "dashboard", "auth", "charts", "docs-site"};
  std::string previous;
  // Tries scales upwards until one reaches `size`. This ends because every step adds at least 25
  // module lines per package. Each try rebuilds the entire text, so a large `size` costs many
  // discarded logs.
  for (int scale = 1;; ++scale) {
    // Seeded afresh for each scale, so a result depends only on the seed and its scale, not on how
    // many scales were tried before it.
    std::mt19937 rng(seed);
    std::string s;
    for (const char* pkg : pkgs) package_build(s, rng, pkg, scale);
    // Returns whichever of the two neighbouring scales is nearer, with a tie going to the smaller.
    // For 256 KiB, a text of 277 KiB is 21 over, so it wins against a previous one of 230, which
    // is 26 under. Neither subtraction can wrap: `s` has reached `size` here, and `previous` was
    // kept only because it had not.
    if (s.size() >= size) return s.size() - size < size - previous.size() ? s : previous;
    previous = std::move(s);
  }
}

// A webpack 4 build and a Vite dev session with HMR updates and a production build.
std::string webpack4_vite_log(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  // Each turn appends a complete webpack 4 build and Vite session, so the text ends on a whole
  // session and usually runs somewhat past `size`.
  while (s.size() < size) {
    s += "Hash: " + hex(rng, 20) + "\nVersion: webpack 4.46.0\nTime: " + std::to_string(1000 + rng() % 9000) +
         "ms\nBuilt at: 12/14/2026 12:00:00 PM\n";
    s += "                          Asset       Size  Chunks                         Chunk Names\n";
    for (int a = 0; a < 5; ++a) {
      s += "    " + std::string(kFiles[rng() % 16]) + "." + hex(rng, 20) + ".js   " + std::to_string(1 + rng() % 300) +
           " KiB       " + std::to_string(a) + "  [emitted]  [immutable]  " + kFiles[rng() % 16] + "\n";
    }
    s += "Entrypoint main = main." + hex(rng, 24) + ".js\n";
    for (int m = 0; m < 40; ++m) {
      s += "[" + std::to_string(m) + "] ./src/" + kDirs[rng() % 8] + "/" + kFiles[rng() % 16] + ".js " +
           std::to_string(1 + rng() % 9) + ".2 KiB {0} [built]\n";
    }
    s += "    + " + std::to_string(200 + rng() % 300) + " hidden modules\n\n";
    // The non-ASCII symbols here and below are spelled as UTF-8 bytes. A hex escape swallows every
    // hex digit that follows it, so the space after the last byte is also what ends the escape.
    s += "  VITE v5.0.12  ready in " + std::to_string(200 + rng() % 600) + " ms\n\n  \xE2\x9E\x9C  Local:   http://localhost:5173/\n";
    // `u` moves both the hour and the last digit of the seconds, so no two updates of a session
    // share a stamp: u = 3 writes `13:04:13 PM`.
    for (int u = 0; u < 12; ++u) {
      s += std::to_string(10 + u) + ":04:1" + std::to_string(u % 10) + " PM [vite] hmr update /src/" + kDirs[rng() % 8] +
           "/" + kFiles[rng() % 16] + ".tsx\n";
    }
    s += "vite v5.0.12 building for production...\n\xE2\x9C\x93 " + std::to_string(300 + rng() % 900) +
         " modules transformed.\ncomputing gzip size...\n";
    s += "dist/index.html                   0.46 kB \xE2\x94\x82 gzip:  0.30 kB\n";
    for (int a = 0; a < 6; ++a) {
      s += "dist/assets/" + std::string(kFiles[rng() % 16]) + "-" + hex(rng, 8) + ".js   " + std::to_string(1 + rng() % 200) +
           ".00 kB \xE2\x94\x82 gzip: " + std::to_string(1 + rng() % 60) + ".00 kB\n";
    }
    s += "\xE2\x9C\x93 built in " + std::to_string(1 + rng() % 9) + ".2" + std::to_string(rng() % 10) + "s\n\n";
  }
  return s;
}

// Keeps the fastest run, since other load on the machine can only add time. `f` is called
// `repeats` times and must do the same work each time; with no repeats the starting value of 1e9
// comes back.
template <class F>
double best_seconds(int repeats, F&& f) {
  double best = 1e9;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write") {
    const std::string dir = argv[2];
    // The fixed seeds keep the samples the same from run to run, so token counts can be compared.
    // DIR has to exist already, because ofstream creates files but not directories.
    std::ofstream(dir + "/npm_webpack.log", std::ios::binary) << six_package_log(256 * 1024, 7);
    std::ofstream(dir + "/webpack4_vite.log", std::ios::binary) << webpack4_vite_log(64 * 1024, 11);
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "--rewrite") {
    // The nodejs pass alone over a file, to stdout: what the plugin makes of a text it is given whole.
    std::ifstream in(argv[2], std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string out = plugins::nodejs_plugin::apply_advanced_compression(text);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  // atoi gives 0 for text that is not a number, and the clamp turns that into one run, so
  // best_seconds always has a measurement.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string log = npm_webpack_log(4u << 20, 1);
  // Taken from the real length, as the log runs a little past 4 MiB. Sizes print in MiB but rates
  // in units of 1e6 bytes: exactly 4 MiB in 0.1 s would show as 41.9 MB/s.
  const double mib = static_cast<double>(log.size()) / (1 << 20);
  const double pass = best_seconds(repeats, [&] {
    // The volatile store makes the result observable, so the optimiser can't drop the call being
    // timed.
    volatile size_t n = plugins::nodejs_plugin::apply_advanced_compression(log).size();
    (void)n;
  });
  const double walk = best_seconds(repeats, [&] {
    // Every repeat starts with a new dictionary, so it can't profit from entries left by an
    // earlier one. Creating it is part of the measured time.
    core::dictionary_engine::DictionaryEngine dict = core::dictionary_engine::DictionaryEngine::with_manager(
        core::dictionary_manager::DictionaryManager::create());
    volatile size_t n = plugins::webpack_vite_plugin::rewrite_bundler_log(log, dict).size();
    (void)n;
  });
  const double compress = bench::sequential_compress_seconds(log, repeats, {});
  // The list names the plugins to leave out, where the empty list above runs them all. The gap
  // between the two times is what this pair adds to a compress.
  const double engine = bench::sequential_compress_seconds(log, repeats, {"nodejs", "webpack_vite"});
  std::printf("nodejs pass         %.2f MiB in %.3f s: %.1f MB/s\n", mib, pass, log.size() / pass / 1e6);
  std::printf("webpack_vite walk   %.2f MiB in %.3f s: %.1f MB/s\n", mib, walk, log.size() / walk / 1e6);
  std::printf("compress (1 thread) %.2f MiB in %.3f s: %.1f MB/s (target 50)\n", mib, compress, log.size() / compress / 1e6);
  std::printf("  without the two   %.2f MiB in %.3f s: %.1f MB/s\n", mib, engine, log.size() / engine / 1e6);
  // The same through compress for six large package builds (long paragraphs, fewer slices).
  const std::string six = six_package_log(4u << 20, 3);
  const double six_compress = bench::sequential_compress_seconds(six, repeats, {});
  const double six_engine = bench::sequential_compress_seconds(six, repeats, {"nodejs", "webpack_vite"});
  const double six_mib = static_cast<double>(six.size()) / (1 << 20);
  std::printf("six large builds: compress %.2f MiB in %.3f s: %.1f MB/s; without the two %.1f MB/s\n", six_mib,
              six_compress, six.size() / six_compress / 1e6, six.size() / six_engine / 1e6);
  return 0;
}
