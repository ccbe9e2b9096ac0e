// Sequential compress throughput with the code, SQL, listing and shell-session plugins registered, and
// sample texts for token counts.
//
//   bench_code_shell [repeats]        4 MiB build log and 4 MiB shell transcript, MB/s on one core
//   bench_code_shell --shell-rewrite  writes the shell-session rewrite of the 120 KiB transcript to stdout
//   bench_code_shell --samples DIR    writes shell_transcript.txt (120 KiB), code_sample.py and
//                                     ls_listing.txt to DIR
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench_compress.hpp"
#include "bench_inputs.hpp"
#include "plugins/shell_session_plugin/types.hpp"

namespace {

// A transcript of curl downloads, tar extractions and process listings.
std::string shell_transcript(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* names[] = {"core", "utils", "net", "db", "ui", "auth", "cache", "queue"};
  std::string s;
  // The size is checked between whole rounds, so the text runs past `size` by part of a round; the
  // spare room covers that without a reallocation. Nothing is cut, and the text ends with a
  // complete prompt line.
  s.reserve(size + 8192);
  int round = 0;
  char buf[256];
  while (s.size() < size) {
    // The number wraps after 50 rounds, so package names come back in a long transcript, with one
    // of eight stems drawn each time.
    const std::string pkg = std::string(names[rng() % 8]) + "-" + std::to_string(round % 50);
    s += "dev@build-host:~/work$ curl -LO https://downloads.example.com/releases/" + pkg + ".tar.gz\n";
    s += "  % Total    % Received % Xferd  Average Speed   Time    Time     Time  Current\n";
    s += "                                 Dload  Upload   Total   Spent    Left  Speed\n";
    // Steps of 4 from 0 to 100 give 26 progress lines per download, a run of near-identical lines
    // that differ only in their numbers.
    for (int p = 0; p <= 100; p += 4) {
      std::snprintf(buf, sizeof(buf), "%3d  %4uk  %3d  %4uk    0     0  %4uk      0 --:--:-- --:--:-- --:--:-- %4uk\n", p,
                    static_cast<unsigned>(rng() % 9000 + 100), p, static_cast<unsigned>(rng() % 9000),
                    static_cast<unsigned>(rng() % 900 + 10), static_cast<unsigned>(rng() % 900 + 10));
      s += buf;
    }
    s += "dev@build-host:~/work$ tar xvf " + pkg + ".tar.gz\n";
    // Between 20 and 59 extracted files, so the length of the listing differs from round to round.
    const int files = 20 + static_cast<int>(rng() % 40);
    for (int f = 0; f < files; ++f) {
      s += "x " + pkg + "/src/module_" + std::to_string(f) + "/" + names[rng() % 8] + "_impl.c\n";
    }
    s += "dev@build-host:~/work$ ps aux\n";
    s += "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n";
    for (int p = 0; p < 12; ++p) {
      // Dividing a draw below 100 by 10.0 gives loads from 0.0 to 9.9. Processes 0, 3, 6 and 9
      // belong to dev, the other eight to root.
      std::snprintf(buf, sizeof(buf), "%-8s %8u  %3.1f  %3.1f %7u %6u ?        Ss   10:%02u   0:%02u /usr/bin/%s-worker --id %d\n",
                    p % 3 ? "root" : "dev", static_cast<unsigned>(rng() % 90000 + 100), (rng() % 100) / 10.0,
                    (rng() % 100) / 10.0, static_cast<unsigned>(rng() % 900000), static_cast<unsigned>(rng() % 90000),
                    static_cast<unsigned>(rng() % 60), static_cast<unsigned>(rng() % 60), names[rng() % 8], p);
      s += buf;
    }
    s += "dev@build-host:~/work$ \ndev@build-host:~/work$ \n";
    ++round;
  }
  return s;
}

// Sixty blocks of the same import, class and method, told apart by their number alone, so long
// identifiers recur throughout the sample.
std::string code_sample() {
  std::string s;
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    s += "import configuration_loader_" + n + "\n\n";
    s += "class RequestHandler" + n + ":\n";
    s += "    def handle_request(self, incoming_request):\n";
    s += "        validated_payload = self.request_validator.validate(incoming_request)\n";
    s += "        if validated_payload is None:\n";
    s += "            raise ValueError(\"invalid payload \" + str(" + n + "))\n";
    s += "        return self.response_builder.build(validated_payload)\n\n";
  }
  return s;
}

std::string ls_listing() {
  std::string s = "Directory listing of build output\n";
  for (int i = 0; i < 400; ++i) {
    char buf[160];
    // The remainders keep each field valid: entry 30 is dated 2026-12-03 06:30:30 with size 1000 +
    // 30 * 37 = 2110. The day stays within 1 to 28.
    std::snprintf(buf, sizeof(buf), "2026-12-%02d %02d:%02d:%02d %14d   artifacts_%d.bin\n", i % 28 + 1, i % 24, i % 60,
                  (i * 7) % 60, 1000 + i * 37, i);
    s += buf;
  }
  return s;
}

// Binary mode keeps newlines as they are, so the file has exactly the bytes of `text`. An existing
// file is replaced; the directory must already exist, as the stream does not create it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--samples") {
    const std::string dir = argv[2];
    // Same size and seed as in the --shell-rewrite mode, so this file is the raw input of that
    // mode's output and their token counts can be compared.
    write_file(dir + "/shell_transcript.txt", shell_transcript(size_t{120} << 10, 7));
    write_file(dir + "/code_sample.py", code_sample());
    write_file(dir + "/ls_listing.txt", ls_listing());
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "--shell-rewrite") {
    for (const std::string& block :
         ql::plugins::shell_session_plugin::parser::compress_shell_session_blocks(shell_transcript(size_t{120} << 10, 7))) {
      // Blocks are written by length and with nothing between them, so stdout carries the rewrite
      // alone.
      std::fwrite(block.data(), 1, block.size(), stdout);
    }
    return 0;
  }
  // Leaves out one of the four plugins at a time, with three runs each. The higher the rate
  // without a plugin, the more that plugin costs on the transcript.
  if (argc > 1 && std::string(argv[1]) == "--each") {
    const std::string shell = shell_transcript(size_t{4} << 20, 3);
    for (std::string_view name : {"smart_code", "sql", "ls_listing", "shell_session"}) {
      const double s = ql::bench::sequential_compress_seconds(shell, 3, {name});
      std::printf("without %s: %.1f MB/s\n", std::string(name).c_str(), shell.size() / s / 1e6);
    }
    return 0;
  }
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const size_t size = size_t{4} << 20;
  const std::string build = ql::bench::build_log(size, 1);
  const std::string shell = shell_transcript(size, 3);
  // Used as the list of plugins to leave out. The names must equal what the plugins return from
  // name(); a name that matches none removes nothing and would make both figures measure the same
  // set.
  const std::vector<std::string_view> four = {"smart_code", "sql", "ls_listing", "shell_session"};
  // An empty list leaves the full registry in place. The inputs are built beforehand, so
  // generating them is not timed.
  const double build_s = ql::bench::sequential_compress_seconds(build, repeats, {});
  const double build_without = ql::bench::sequential_compress_seconds(build, repeats, four);
  const double shell_s = ql::bench::sequential_compress_seconds(shell, repeats, {});
  const double shell_without = ql::bench::sequential_compress_seconds(shell, repeats, four);
  // The targets are only printed for the reader; nothing is compared with them and the exit status
  // stays 0.
  std::printf("build log 4 MiB, sequential compress: %.1f MB/s (target >= 50; without the four plugins %.1f)\n",
              build.size() / build_s / 1e6, build.size() / build_without / 1e6);
  std::printf("shell transcript 4 MiB, sequential compress: %.1f MB/s (target >= 40; without the four plugins %.1f)\n",
              shell.size() / shell_s / 1e6, shell.size() / shell_without / 1e6);
  return 0;
}
