// Paths: sequential compress of a generated listing of absolute paths, the dictionary snapshot over many
// distinct paths, and the path-dictionary optimiser on a block of status lines.
//
//   bench_paths [repeats] [listing|snapshot|optimizer]   (all three by default)
//
// Targets: listing >= 40 MB/s on one core; snapshot of 100,000 paths < 0.5 s; optimiser on a 128 KiB
// block of 5,000 status lines < 50 ms.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "bench_compress.hpp"
#include "api.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/output/json.hpp"
#include "core/path_optimizer/path_optimizer.hpp"
#include "registry.hpp"

namespace {

using namespace ql;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// CPU time of the calling thread: on a busy machine a closer measure of one core's work than wall time.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A find-style listing of a deep source tree: directories of 3 to 9 levels below a fixed root.
std::string listing(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* parts[] = {"src", "core", "plugins", "util", "net", "io", "tests", "unit", "detail", "impl", "v2"};
  const char* exts[] = {".cpp", ".hpp", ".py", ".rs", ".go", ".txt"};
  std::string s;
  s.reserve(size + 256);
  while (s.size() < size) {
    std::string dir = "/home/builder/work/project";
    const int depth = 3 + static_cast<int>(rng() % 7);
    for (int d = 0; d < depth; ++d) dir += "/" + std::string(parts[rng() % 11]) + std::to_string(rng() % 4);
    const int files = 1 + static_cast<int>(rng() % 12);
    s += dir + "\n";
    for (int f = 0; f < files; ++f) s += dir + "/file_" + std::to_string(rng() % 1000) + exts[rng() % 6] + "\n";
  }
  s.resize(s.rfind('\n', size) + 1);
  return s;
}

void bench_listing(int repeats) {
  const std::string input = listing(size_t{4} << 20, 7);
  double best = std::numeric_limits<double>::max();
  double best_cpu = best;
  size_t out_size = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_seconds();
    std::string json;
    (void)ql::bench::sequential_compress(input, registry::get_plugins(), &json);  // one core
    best = std::min(best, seconds_since(t0));
    best_cpu = std::min(best_cpu, thread_cpu_seconds() - c0);
    out_size = json.size();
  }
  std::printf("listing     %.1f MiB sequential compress %.1f MB/s wall, %.1f MB/s of CPU time (target >= 40), "
              "document %.1f%% of input\n",
              input.size() / 1048576.0, input.size() / best / 1e6, input.size() / best_cpu / 1e6,
              100.0 * out_size / input.size());
}

void bench_snapshot(int repeats) {
  auto manager = core::dictionary_manager::DictionaryManager::create();
  // 5 x 20 x 20 directories with two busy sub-directories each: about 2,100 directory keys.
  int i = 0;
  for (int t = 0; t < 5; ++t) {
    for (int p = 0; p < 20; ++p) {
      for (int d = 0; d < 20; ++d) {
        for (int e = 0; e < 2; ++e) {
          for (int l = 0; l < 25; ++l, ++i) {
            manager->get_or_add_path("/srv/data/tree" + std::to_string(t) + "/part" + std::to_string(p) + "/directory_number_" +
                                     std::to_string(d) + "/sub" + std::to_string(e) + "/leaf" + std::to_string(i));
          }
        }
      }
    }
  }
  double best = std::numeric_limits<double>::max();
  size_t dirs = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    const auto dict = manager->snapshot();
    best = std::min(best, seconds_since(t0));
    dirs = dict.directories.size();
  }
  std::printf("snapshot    100000 paths, %zu directory keys: %.3f s (target < 0.5)\n", dirs, best);
}

void bench_optimizer(int repeats) {
  std::mt19937 rng(5);
  const char* status[] = {"M  ", " M ", "?? ", "A  ", "D  "};
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    text += std::string(status[rng() % 5]) + "src/module" + std::to_string(rng() % 30) + "/sub" +
            std::to_string(rng() % 6) + "/file" + std::to_string(i) + ".c\n";
  }
  text += "paths: $P1=/unused\n";
  double best = std::numeric_limits<double>::max();
  size_t out_size = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    const std::string out = core::path_optimizer::optimize_path_dictionary_blocks_with_options(
        text, core::path_optimizer::PathDictionaryOptions{});
    best = std::min(best, seconds_since(t0));
    out_size = out.size();
  }
  std::printf("optimiser   %.0f KiB, 5000 status lines: %.1f ms (target < 50), output %.1f%% of input\n",
              text.size() / 1024.0, best * 1e3, 100.0 * out_size / text.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string only = argc > 2 ? argv[2] : "";
  (void)api::compress("warm up the process-wide tables: /usr/lib/x.so\n");
  if (only.empty() || only == "listing") bench_listing(repeats);
  if (only.empty() || only == "snapshot") bench_snapshot(repeats);
  if (only.empty() || only == "optimizer") bench_optimizer(repeats);
  return 0;
}
