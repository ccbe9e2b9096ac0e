// Cost of the CI-log plugin where it runs on every text: the skin scan, detection, sequential compress
// of a build log with the plugin registered (against the same registry without it), and decompression of
// a large document through the summary plugins' dictionary-token pass.
//
//   bench_ci_log [repeats]
//   bench_ci_log --compress-only <with|without>   (one sequential compress measurement, for profilers)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "bench_compress.hpp"
#include "api.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/output/json.hpp"
#include "plugins/ci_log_plugin/types.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "core/rehydration_pipeline/types.hpp"
#include "registry.hpp"

namespace {

using ql::bench::best_seconds;

using namespace ql;
using Clock = std::chrono::steady_clock;

// A make/CMake build log of `size` bytes: directory changes, warnings and object lines drawn at random.
std::string build_log(size_t size, uint32_t seed) {
  // A fixed seed makes the text the same on each run of one build, so figures from separate runs
  // can be compared.
  std::mt19937 rng(seed);
  static const char* const kDirs[] = {"src/core", "src/plugins/web", "src/util", "lib/net", "tests/unit"};
  static const char* const kUnits[] = {"parser", "lexer", "socket", "buffer", "config", "main", "thread_pool"};
  std::string s;
  s.reserve(size + 256);
  char line[256];
  for (unsigned n = 0; s.size() < size; ++n) {
    const char* dir = kDirs[rng() % std::size(kDirs)];
    const char* unit = kUnits[rng() % std::size(kUnits)];
    // One value in eight gives a directory line, one a warning, and the other six an object line,
    // so about three lines in four are build progress.
    const unsigned kind = rng() % 8;
    if (kind == 0) {
      std::snprintf(line, sizeof(line), "make[2]: Entering directory '/home/builder/project/%s'\n", dir);
    } else if (kind == 1) {
      std::snprintf(line, sizeof(line), "/home/builder/project/%s/%s.cpp:%u:7: warning: unused variable 'tmp%u'\n", dir,
                    unit, rng() % 900 + 1, rng() % 50);
    } else {
      std::snprintf(line, sizeof(line), "[%3u%%] Building CXX object %s/CMakeFiles/%s.dir/%s%u.cpp.o\n", n % 100, dir,
                    unit, unit, rng() % 40);
    }
    s += line;
  }
  // The loop stops after the line that reaches the size, so the text is cut back to exactly `size`
  // bytes and its last line may end midway, without a newline.
  s.resize(size);
  return s;
}

// Puts a timestamp before each line of `text`. A last line without a newline is handled by taking
// the end of the text as its end, and it gains a newline in the result.
std::string stamped(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t start = 0, n = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    char stamp[40];
    std::snprintf(stamp, sizeof(stamp), "2024-05-01T10:%02zu:%02zu.%07zuZ ", (n / 60) % 60, n % 60, n % 9999999);
    out += stamp;
    out.append(text, start, nl - start);
    out += '\n';
    start = nl + 1;
    ++n;
  }
  return out;
}

// Megabytes here are decimal: 4 MiB is 4194304 bytes, so a run of 0.1 s counts as 41.9 MB/s.
double mbs(size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

double sequential_compress_mbs(const std::string& input, bool with_ci_log, int repeats) {
  // The list names what to leave out, so an empty one keeps the whole registry.
  const std::vector<std::string_view> without = with_ci_log ? std::vector<std::string_view>{}
                                                            : std::vector<std::string_view>{"ci_log"};
  // The plugin list is rebuilt inside the timed call, because the pipeline takes it over by move.
  // Both variants pay for that, so their difference still shows the plugin's cost.
  return mbs(input.size(), best_seconds(repeats, [&] {
               (void)ql::bench::sequential_compress(input, ql::bench::plugins_without(without));
             }));
}

}  // namespace

int main(int argc, char** argv) {
  // Any second word other than "with" measures without the plugin. If the word is missing, the
  // program goes on to the full run with one repeat.
  if (argc > 2 && std::string(argv[1]) == "--compress-only") {
    const std::string log = build_log(size_t{4} << 20, 1);
    std::printf("%.1f MB/s\n", sequential_compress_mbs(log, std::string(argv[2]) == "with", 5));
    return 0;
  }
  // atoi gives 0 for text that is no number; raising it to 1 keeps best_seconds from returning its
  // starting maximum without having run anything.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  plugins::ci_log_plugin::CiLogPlugin plugin;

  const std::string log = build_log(size_t{4} << 20, 1);
  const std::string stamped_log = stamped(log);
  std::printf("%-52s %10s\n", "measure", "MB/s");
  bool changed = false;
  // These scans are short beside a whole compress, so they get three times the repeats. Keeping
  // the outcome in `changed` also lets the row flag a log that was rewritten though it has no
  // stamps.
  double s = best_seconds(repeats * 3, [&] { changed = plugin.unwrap(log).has_value(); });
  std::printf("%-52s %10.1f%s\n", "unwrap, 4 MiB build log without stamps", mbs(log.size(), s),
              changed ? "  (changed?!)" : "");
  s = best_seconds(repeats * 3, [&] { changed = plugin.unwrap(stamped_log).has_value(); });
  std::printf("%-52s %10.1f\n", "unwrap, the same log stamped", mbs(stamped_log.size(), s));

  core::text_slicer::Slice slice;
  slice.text = core::utils::CowText::borrowed(log);
  bool claims = false;
  s = best_seconds(repeats * 3, [&] { claims = plugin.detect(slice).claims; });
  std::printf("%-52s %10.1f%s\n", "detect, 4 MiB build log", mbs(log.size(), s), claims ? "  (claimed)" : "");

  std::string ci_log;
  for (int step = 0; ci_log.size() < (size_t{4} << 20); ++step) {
    ci_log += "##[group]Run step " + std::to_string(step) + "\n";
    for (int k = 0; k < 40; ++k) ci_log += "compiling module " + std::to_string(k) + " of the step: 12 files, 3.2s\n";
    // Steps 3, 10, 17 and so on end in an error line with their group left open; the others close
    // it. The summary thus meets both endings.
    ci_log += step % 7 == 3 ? "##[error]Process completed with exit code 1.\n" : "##[endgroup]\n";
  }
  std::string summary;
  s = best_seconds(repeats, [&] { summary = plugins::ci_log_plugin::compact_ci_log(ci_log); });
  std::printf("%-52s %10.1f\n", "compact_ci_log, 4 MiB CI log", mbs(ci_log.size(), s));

  (void)sequential_compress_mbs(log.substr(0, 1 << 20), true, 1);  // warm up the process-wide tables
  std::printf("%-52s %10.1f\n", "sequential compress, 4 MiB build log, without ci_log",
              sequential_compress_mbs(log, false, repeats));
  std::printf("%-52s %10.1f\n", "sequential compress, 4 MiB build log, with ci_log",
              sequential_compress_mbs(log, true, repeats));

  // A document of 100 MB: decompression runs every plugin's decompress over the whole text.
  const std::string big = build_log(size_t{100} * 1000 * 1000, 2);
  auto doc = api::compress(big);
  if (!doc.ok) {
    std::fprintf(stderr, "compress failed: %s\n", doc.text.c_str());
    return 1;
  }
  std::string restored;
  // At most two runs, as each goes over 100 MB. The rate is taken from the size of the original
  // text, not of the document.
  s = best_seconds(std::min(repeats, 2), [&] { restored = api::decompress(doc.text).text; });
  std::printf("%-52s %10.1f%s\n", "decompress, 100 MB build-log document", mbs(big.size(), s),
              restored == big ? "" : "  (not the input)");

  // The same with ten summary plugins in the list (the CI-log plugin stands in for the rest of the family).
  auto parsed = core::output::read_output(doc.text);
  // Parsing the document once, outside the timing, leaves rehydration alone in the next two rows,
  // whereas the row above starts from the document's text.
  if (!parsed) return 1;
  for (int extra : {0, 9}) {
    s = best_seconds(std::min(repeats, 2), [&] {
      // Each run needs a fresh list because the pipeline takes ownership of it, so building the
      // plugins is part of the time in both rows.
      auto list = registry::get_plugins();
      for (int i = 0; i < extra; ++i) list.push_back(std::make_unique<plugins::ci_log_plugin::CiLogPlugin>());
      core::rehydration_pipeline::RehydrationPipeline pipeline(parsed->dictionary, std::move(list), true);
      restored = pipeline.rehydrate(*parsed).value();
    });
    std::printf("%-52s %10.1f\n", extra == 0 ? "rehydrate, 100 MB document, registry" : "rehydrate, 100 MB, registry + 9 summary plugins",
                mbs(big.size(), s));
  }

  core::dictionary_engine::Dictionary dict;
  // The generated log holds no dollar sign, so this one entry makes the dictionary non-empty while
  // nothing in the text can match it: the row shows the cost of looking.
  dict.paths["$P1"] = "/home/builder/project";
  s = best_seconds(repeats, [&] { restored = plugins::infra_tools_common::decompress_with_dict(big, dict); });
  std::printf("%-52s %10.1f\n", "decompress_with_dict, 100 MB without tokens", mbs(big.size(), s));
  return 0;
}
