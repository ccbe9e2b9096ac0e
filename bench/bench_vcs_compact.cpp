// The compact mode of the version-control plugin on echoed command outputs, one core, sequential road.
//
//   bench_vcs_compact OUT_DIR FILE...
//
// Each FILE goes through VcsPlugin::compress_text with the compact mode on; its compact form is written
// to OUT_DIR/<file name> (for a token count of what a model reads) and a row gives the bytes before and
// after, the handler's mode and the speed. bench/gen_git_compact_samples.sh writes git samples.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_compress.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/arena.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace {

using namespace ql;

std::pair<std::string, std::string> compact(const plugins::vcs_plugin::VcsPlugin& plugin, const std::string& text) {
  plugins::vcs_plugin::ScopedVcsAiSettings on(true, 0);
  auto engine = core::dictionary_engine::DictionaryEngine::with_manager(core::dictionary_manager::DictionaryManager::create());
  core::utils::Arena arena;
  auto [out, meta] = plugin.compress_text(text, engine, arena);
  auto mode = meta.find("mode");
  return {out, mode == meta.end() ? "-" : mode->second};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_vcs_compact OUT_DIR FILE...\n");
    return 2;
  }
  const std::filesystem::path out_dir(argv[1]);
  std::filesystem::create_directories(out_dir);
  const plugins::vcs_plugin::VcsPlugin plugin{plugins::vcs_plugin::VcsSettings{}};
  std::printf("%-28s %10s %10s %7s %-18s %8s\n", "input", "bytes", "compact", "ratio", "mode", "MB/s");
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text = buf.str();
    const auto [out, mode] = compact(plugin, text);
    const double seconds = ql::bench::best_seconds(5, [&] { (void)compact(plugin, text); });
    const auto name = std::filesystem::path(argv[i]).filename();
    std::ofstream(out_dir / name, std::ios::binary) << out;
    std::printf("%-28s %10zu %10zu %6.1f%% %-18s %8.1f\n", name.c_str(), text.size(), out.size(),
                100.0 * double(out.size()) / double(text.size()), mode.c_str(), double(text.size()) / seconds / 1e6);
  }
  return 0;
}
