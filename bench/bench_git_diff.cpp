// Throughput of the unified-diff plugin, alone and through compress, and its cost on texts without diffs.
//
//   bench_git_diff [repeats]       the figures below
//   bench_git_diff --shorten FILE  writes the plugin's rewrite of the whole file (one slice) to stdout
//
// Figures: the plugin's rewrite of a 4 MiB `git log -p` on one core; sequential compress of that text;
// sequential compress of a 4 MiB build log without diffs with and without the plugin in the registry.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api.hpp"
#include "bench_compress.hpp"
#include "bench_inputs.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/output/json.hpp"
#include "plugins/git_diff_plugin/types.hpp"
#include "registry.hpp"

namespace {

using namespace ql;
using Clock = std::chrono::steady_clock;

using bench::build_log;

// A `git log -p` of small edits inside functions: commit header and message, then a few files with one
// or two hunks of three context lines around each change.
std::string git_log_p(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* nouns[] = {"user", "order", "item", "invoice", "account", "session", "record", "payload", "config"};
  const char* verbs[] = {"load", "save", "parse", "validate", "render", "compute", "merge", "fetch", "update"};
  auto word = [&](const char* const* list) { return std::string(list[rng() % 9]); };
  auto code = [&](int i) {
    switch (rng() % 5) {
      case 0: return "        " + word(nouns) + "_count = len(" + word(nouns) + ") if " + word(nouns) + " else 0";
      case 1: return "        logger.debug(\"" + word(verbs) + " %s\", " + word(nouns) + ")";
      case 2: return "        " + word(nouns) + " = self._" + word(verbs) + "_" + word(nouns) + "(value, strict=True)";
      case 3: return "        result.append({\"" + word(nouns) + "\": item, \"index\": " + std::to_string(i) + "})";
      default: return std::string();
    }
  };
  std::string s;
  s.reserve(size + 4096);
  int commit = 0;
  char sha[48];
  while (s.size() < size) {
    std::snprintf(sha, sizeof(sha), "%08x%08x%08x%08x%08x", static_cast<unsigned>(rng()), static_cast<unsigned>(rng()),
                  static_cast<unsigned>(rng()), static_cast<unsigned>(rng()), static_cast<unsigned>(rng()));
    s += "commit " + std::string(sha) + "\nAuthor: Dev Eloper <dev@example.com>\nDate:   Mon Dec 14 10:00:00 2026 +0000\n\n";
    s += "    " + word(verbs) + " the " + word(nouns) + " handling\n\n    The " + word(nouns) + " path now " + word(verbs) +
         "s first.\n\n";
    for (int f = 0, files = 1 + static_cast<int>(rng() % 3); f < files; ++f) {
      const std::string path = "src/pkg/mod_" + std::to_string(rng() % 40) + ".py";
      s += "diff --git a/" + path + " b/" + path + "\nindex " + std::string(sha, 7) + ".." + std::string(sha + 8, 7) +
           " 100644\n--- a/" + path + "\n+++ b/" + path + "\n";
      for (int h = 0, hunks = 1 + static_cast<int>(rng() % 2); h < hunks; ++h) {
        const int start = 10 + static_cast<int>(rng() % 300);
        s += "@@ -" + std::to_string(start) + ",7 +" + std::to_string(start) + ",7 @@ def " + word(verbs) + "_" +
             word(nouns) + "(self, value):\n";
        for (int i = 0; i < 3; ++i) s += " " + code(i) + "\n";
        s += "-" + code(3) + "\n+" + code(4) + "\n";
        for (int i = 0; i < 3; ++i) s += " " + code(i + 5) + "\n";
      }
    }
    s += "\n";
    ++commit;
  }
  return s;
}

// Best sequential compress time of `input`, in seconds, with the registry's plugins less `without`.
double compress_seconds(const std::string& input, int repeats, std::string_view without) {
  return bench::sequential_compress_seconds(input, repeats, {without});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--shorten") {
    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::cout << plugins::git_diff_plugin::shorten_diff(buffer.str(), plugins::git_diff_plugin::kDefaultContextLines);
    return 0;
  }
  // "--build <with|without>" and "--log <with|without>": only those compress runs, for profilers.
  if (argc > 2 && (std::string(argv[1]) == "--build" || std::string(argv[1]) == "--log")) {
    const bool with = std::string(argv[2]) == "with";
    const std::string build = std::string(argv[1]) == "--build" ? build_log(size_t{4} << 20, 1) : git_log_p(size_t{4} << 20, 11);
    const double seconds = compress_seconds(build, 5, with ? "" : plugins::git_diff_plugin::kName);
    std::printf("%.1f MB/s\n", static_cast<double>(build.size()) / 1e6 / seconds);
    return 0;
  }
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string log_p = git_log_p(size_t{4} << 20, 11);
  const std::string build = build_log(size_t{4} << 20, 1);
  const double mb = static_cast<double>(log_p.size()) / 1e6;

  double best = std::numeric_limits<double>::max();
  size_t out_size = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    const std::string out = plugins::git_diff_plugin::shorten_diff(log_p, plugins::git_diff_plugin::kDefaultContextLines);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    out_size = out.size();
  }
  std::printf("git log -p %.1f MB: plugin rewrite %.1f MB/s (output %.0f%% of the input)\n", mb, mb / best,
              100.0 * static_cast<double>(out_size) / static_cast<double>(log_p.size()));
  double detect_best = std::numeric_limits<double>::max();
  float score = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    score += plugins::git_diff_plugin::diff_score(build);
    detect_best = std::min(detect_best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::printf("build log %.1f MB: detection scan %.0f MB/s (score %.1f)\n", static_cast<double>(build.size()) / 1e6,
              static_cast<double>(build.size()) / 1e6 / detect_best, score);
  std::printf("git log -p %.1f MB: sequential compress %.1f MB/s\n", mb, mb / compress_seconds(log_p, repeats, ""));

  // Interleaved runs with and without the plugin, best of each, so drift hits both alike.
  double with = std::numeric_limits<double>::max(), without = with;
  for (int r = 0; r < repeats; ++r) {
    without = std::min(without, compress_seconds(build, 1, plugins::git_diff_plugin::kName));
    with = std::min(with, compress_seconds(build, 1, ""));
  }
  const double build_mb = static_cast<double>(build.size()) / 1e6;
  std::printf("build log %.1f MB: sequential compress %.1f MB/s with the plugin, %.1f MB/s without (%+.2f%% time)\n",
              build_mb, build_mb / with, build_mb / without, 100.0 * (with - without) / without);
  return 0;
}
