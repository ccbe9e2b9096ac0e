// Throughput of the C/C++ toolchain plugin on a 4 MiB make + g++ -Wall -Wextra log, one core, and what its
// detection costs the other logs.
//
//   bench_gcc_log [repeats] [file to write the generated build log to] [mode]
//
// Modes, for profiles: "detect" (detection on the build log), "detect-prose" (detection on prose;
// with a fourth word "with" or "without", the road on prose with or without the plugin), any other word
// (the plugin's compress_text alone).
//
// "pipeline" rows time the module's sequential road (parallel split off); the "without gcc_log" rows
// run the same road with every other registered plugin, so the two show what the plugin adds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "bench_compress.hpp"
#include "api.hpp"
#include "bench_inputs.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "plugins/gcc_log_plugin/types.hpp"
#include "core/compression_pipeline/types.hpp"
#include "registry.hpp"

namespace {

using ql::bench::best_seconds;

using namespace ql;
using Clock = std::chrono::steady_clock;
constexpr size_t kSize = size_t{4} << 20;

// A C++ code base built with make: about half of the units report diagnostics, each with its excerpt and
// caret lines, some behind include chains and "In member function" lines; a few are errors.
std::string diagnostic_build_log(uint32_t seed) {
  std::mt19937 rng(seed);
  const char* dirs[] = {"src/core", "src/net", "src/storage", "src/util", "src/ui/widgets", "lib/json"};
  const char* files[] = {"parser", "session", "buffer_pool", "config", "connection", "table", "index", "cache"};
  const char* classes[] = {"Parser", "Session", "BufferPool", "Config", "Connection", "Table", "Index", "Cache"};
  const char* methods[] = {"load", "flush", "resize", "apply", "handle_request", "merge", "lookup", "evict"};
  const char* kinds[][2] = {
      {"unused variable 'result'", "[-Wunused-variable]"},
      {"comparison of integer expressions of different signedness: 'int' and 'std::vector<int>::size_type' "
       "{aka 'long unsigned int'}", "[-Wsign-compare]"},
      {"unused parameter 'context'", "[-Wunused-parameter]"},
      {"'this' pointer is null", "[-Wnonnull]"},
      {"control reaches end of non-void function", "[-Wreturn-type]"},
      {"declaration of 'size' shadows a member of 'this'", "[-Wshadow]"},
  };
  const char* sources[] = {"    int result = compute_checksum(buffer, length);",
                           "    for (int i = 0; i < entries.size(); ++i) {",
                           "void Session::handle_request(const Request& request, Context& context) {",
                           "    return lookup_table[index]->value();",
                           "}",
                           "    size_t size = header.payload_size();"};
  std::string s;
  s.reserve(kSize + 4096);
  int unit = 0;
  while (s.size() < kSize) {
    const unsigned d = rng() % 6, f = rng() % 8;
    const std::string dir = std::string("/home/builder/project/") + dirs[d];
    const std::string file = dir + "/" + files[f] + "_" + std::to_string(unit % 37) + ".cpp";
    if (unit % 8 == 0) s += "make[2]: Entering directory '" + dir + "'\n";
    s += "[ " + std::to_string(unit * 100 / 2000 % 100) + "%] Building CXX object " + dirs[d] + "/CMakeFiles/" +
         files[f] + ".dir/" + files[f] + "_" + std::to_string(unit % 37) + ".cpp.o\n";
    s += "/usr/bin/c++ -DNDEBUG -I/home/builder/project/include -I/home/builder/project/build/generated -O2 -Wall "
         "-Wextra -std=c++20 -o CMakeFiles/" + std::string(files[f]) + ".dir/" + files[f] + ".cpp.o -c " + file + "\n";
    if (rng() % 2 == 0) {
      if (rng() % 3 == 0) {
        s += "In file included from " + dir + "/" + files[f] + ".hpp:7,\n";
        s += "                 from " + file + ":3:\n";
      }
      s += file + ": In member function 'void " + classes[f] + "::" + methods[rng() % 8] + "()':\n";
      const unsigned diagnostics = 1 + rng() % 3;
      for (unsigned k = 0; k < diagnostics; ++k) {
        const unsigned w = rng() % 6;
        const unsigned line = 10 + rng() % 400, col = 5 + rng() % 30;
        const bool error = rng() % 12 == 0;
        s += file + ":" + std::to_string(line) + ":" + std::to_string(col) + (error ? ": error: " : ": warning: ") +
             (error ? std::string("'") + methods[rng() % 8] + "' was not declared in this scope"
                    : std::string(kinds[w][0]) + " " + kinds[w][1]) + "\n";
        s += "  " + std::to_string(line) + " | " + sources[w] + "\n";
        s += "      |" + std::string(col % 20 + 4, ' ') + "^~~~~~\n";
      }
    }
    if (unit % 8 == 7) s += "make[2]: Leaving directory '" + dir + "'\n";
    ++unit;
  }
  return s;
}


double pipeline_seconds(const std::string& text, int repeats, bool with_gcc_log) {
  const std::vector<std::string_view> without = with_gcc_log ? std::vector<std::string_view>{}
                                                             : std::vector<std::string_view>{"gcc_log"};
  return best_seconds(repeats, [&] { (void)ql::bench::sequential_compress(text, ql::bench::plugins_without(without)); });
}

void row(const char* what, size_t bytes, double seconds, double target) {
  const double mbs = static_cast<double>(bytes) / 1e6 / seconds;
  if (target > 0) {
    std::printf("%-56s %8.1f MB/s   target %5.0f  %s\n", what, mbs, target, mbs >= target ? "ok" : "BELOW");
  } else {
    std::printf("%-56s %8.1f MB/s\n", what, mbs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string build = diagnostic_build_log(7);
  if (argc > 2) std::ofstream(argv[2], std::ios::binary) << build;
  (void)api::compress("warm up: main.c:1:1: error: x\n");

  // The plugin alone, on paragraph-sized pieces as the road hands them over.
  const plugins::gcc_log_plugin::GccLogPlugin plugin;
  auto pieces = [](const std::string& text) {
    std::vector<std::string_view> out;
    for (size_t at = 0; at < text.size();) {
      size_t end = std::min(text.size(), at + 4096);
      end = text.find('\n', end);
      end = end == std::string::npos ? text.size() : end + 1;
      out.push_back(std::string_view(text).substr(at, end - at));
      at = end;
    }
    return out;
  };
  const auto build_pieces = pieces(build);
  if (argc > 3 && std::string_view(argv[3]) == "detect") {  // detection alone (for profiles)
    row("plugin detect, make + g++ diagnostics", build.size(), best_seconds(repeats, [&] {
          for (std::string_view piece : build_pieces) (void)plugin.detect_text(piece);
        }), 0);
    return 0;
  }
  if (argc > 3 && std::string_view(argv[3]) == "detect-prose") {
    std::string text;
    for (unsigned i = 0; text.size() < kSize; ++i) {
      text += "Paragraph " + std::to_string(i) + " tells how the river ran past the mill and the miller counted " +
              std::to_string(i * 7919 % 10007) + " sacks.\n";
    }
    if (argc > 4) {  // the road on prose, with or without the plugin (for instruction counts)
      row("pipeline compress, prose", text.size(), pipeline_seconds(text, repeats, std::string_view(argv[4]) == "with"), 0);
      return 0;
    }
    const auto text_pieces = pieces(text);
    row("plugin detect, prose", text.size(), best_seconds(repeats, [&] {
          for (std::string_view piece : text_pieces) (void)plugin.detect_text(piece);
        }), 0);
    return 0;
  }
  row("plugin compress_text, make + g++ diagnostics", build.size(), best_seconds(repeats, [&] {
        auto engine = core::dictionary_engine::DictionaryEngine::with_manager(core::dictionary_manager::DictionaryManager::create());
        for (std::string_view piece : build_pieces) (void)plugin.compress_text(piece, engine, nullptr);
      }), 0);
  if (argc > 3) return 0;  // the plugin alone (for profiles)
  row("plugin detect, make + g++ diagnostics", build.size(), best_seconds(repeats, [&] {
        for (std::string_view piece : build_pieces) (void)plugin.detect_text(piece);
      }), 0);
  row("pipeline compress, make + g++ diagnostics", build.size(), pipeline_seconds(build, repeats, true), 50);
  row("pipeline compress, same, without gcc_log", build.size(), pipeline_seconds(build, repeats, false), 0);

  // Logs of other kinds: what detecting build output on every slice costs them.
  std::string prose;
  for (unsigned i = 0; prose.size() < kSize; ++i) {
    prose += "Paragraph " + std::to_string(i) + " tells how the river ran past the mill and the miller counted " +
             std::to_string(i * 7919 % 10007) + " sacks.\n";
  }
  std::string syslog;
  for (unsigned i = 0; syslog.size() < kSize; ++i) {
    syslog += "Jan 15 10:" + std::to_string(10 + i / 60 % 50) + ":" + std::to_string(10 + i % 50) +
              " ip-172-31-5-17 sshd[" + std::to_string(300 + i % 9000) + "]: Accepted publickey for deploy from 10.0.0." +
              std::to_string(i % 250) + " port 52314 ssh2\n";
  }
  const auto prose_pieces = pieces(prose);
  row("plugin detect, prose", prose.size(), best_seconds(repeats, [&] {
        for (std::string_view piece : prose_pieces) (void)plugin.detect_text(piece);
      }), 0);
  for (const auto& [name, text] : {std::pair<const char*, const std::string*>{"prose", &prose}, {"syslog", &syslog}}) {
    const double with = pipeline_seconds(*text, repeats, true);
    const double without = pipeline_seconds(*text, repeats, false);
    char label[96];
    std::snprintf(label, sizeof label, "pipeline compress, %s, with gcc_log", name);
    row(label, text->size(), with, 0);
    std::snprintf(label, sizeof label, "pipeline compress, %s, without gcc_log", name);
    row(label, text->size(), without, 0);
    std::printf("%-56s %8.1f %%   target <= 10\n", "  slowdown", (with / without - 1.0) * 100.0);
  }
  const std::string ninja = bench::build_log(kSize, 11);
  row("pipeline compress, bench build log (make/Ninja)", ninja.size(), pipeline_seconds(ninja, repeats, true), 50);
  return 0;
}
