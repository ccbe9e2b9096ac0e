// Sequential compress of a 4 MiB build log with every registered plugin, then with each plugin left out in
// turn: which plugin a slow road spends its time in.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_compress.hpp"
#include "bench_inputs.hpp"

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::stoul(argv[1]) : 4;
  const std::string input = ql::bench::build_log(mib << 20, 7);
  // On a shared machine the load drifts: each plugin's figure is set beside a baseline taken right before.
  for (const auto& plugin : ql::registry::get_plugins()) {
    const std::string name(plugin->name());
    const double all = ql::bench::sequential_compress_seconds(input, 3, {});
    const double without = ql::bench::sequential_compress_seconds(input, 3, {plugin->name()});
    std::printf("%-24s all %6.1f MB/s  without %6.1f MB/s  (%+.0f%%)\n", name.c_str(),
                static_cast<double>(input.size()) / 1e6 / all, static_cast<double>(input.size()) / 1e6 / without,
                100.0 * (all / without - 1.0));
  }
  return 0;
}
