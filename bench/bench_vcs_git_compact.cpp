// Git outputs in the compact mode of the vcs plugin, one core, sequential road.
//
//   bench_vcs_git_compact [repeats] SAMPLE_DIR [dump DIR]
//
// SAMPLE_DIR holds the echoed outputs bench/gen_git_compact_samples.sh writes from a repository it builds
// (log of 300 commits, log --stat, status of 400 files, blame of 200 lines, diff HEAD~40, one-line logs
// of 10,000 commits). Rows: the plugin's compact rewrite of each sample (MB/s; target 30 MB/s or more)
// and the whole sequential compress with the mode on. With "dump DIR" each sample, its document and its
// compact text are written there for bench/token_figures_vcs_git.py (o200k ratios against their targets).
// A diff sample runs with the mode's diff profile (3), which lets the vcs plugin take a unified diff;
// the others with the default profile.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_compress.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/arena.hpp"
#include "plugins/vcs_plugin/types.hpp"

int main(int argc, char** argv) {
  using namespace ql;
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_vcs_git_compact repeats SAMPLE_DIR [dump DIR]\n");
    return 2;
  }
  const int repeats = std::max(1, std::atoi(argv[1]));
  const std::filesystem::path samples(argv[2]);
  const bool dump = argc > 4 && std::string(argv[3]) == "dump";
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(samples)) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  plugins::vcs_plugin::VcsPlugin plugin{plugins::vcs_plugin::VcsSettings{}};
  std::printf("%-28s %9s %9s %12s %14s\n", "sample", "bytes", "out", "plugin MB/s", "compress MB/s");
  size_t total = 0;
  double plugin_total = 0, whole_total = 0;
  for (const auto& path : files) {
    std::stringstream buf;
    buf << std::ifstream(path, std::ios::binary).rdbuf();
    const std::string text = buf.str();
    const std::string name = path.stem().string();
    plugins::vcs_plugin::ScopedVcsAiSettings on(true, name.find("diff") != std::string::npos ? 3 : 0);
    std::string out;
    const double plugin_s = bench::best_seconds(repeats, [&] {
      auto engine = core::dictionary_engine::DictionaryEngine::with_manager(
          core::dictionary_manager::DictionaryManager::create());
      core::utils::Arena arena;
      out = plugin.compress_text(text, engine, arena).first;
    });
    std::string json;
    const double whole_s =
        bench::best_seconds(repeats, [&] { bench::sequential_compress(text, registry::get_plugins(), &json); });
    total += text.size();
    plugin_total += plugin_s;
    whole_total += whole_s;
    std::printf("%-28s %9zu %9zu %12.1f %14.1f\n", name.c_str(), text.size(), out.size(), text.size() / plugin_s / 1e6,
                text.size() / whole_s / 1e6);
    if (dump) {
      const std::filesystem::path dir(argv[4]);
      std::filesystem::create_directories(dir);
      std::ofstream(dir / (name + ".txt"), std::ios::binary) << text;
      std::ofstream(dir / (name + ".json"), std::ios::binary) << json;
      std::ofstream(dir / (name + ".compact.txt"), std::ios::binary) << out;
    }
  }
  std::printf("%-28s %9zu %9s %12.1f %14.1f\n", "all", total, "", total / plugin_total / 1e6, total / whole_total / 1e6);
  return 0;
}
