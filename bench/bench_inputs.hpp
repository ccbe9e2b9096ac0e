// Generated inputs shared by the benchmarks.
#pragma once
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

namespace ql::bench {

// A make/g++ build log of exactly `size` bytes, the same for the same seed.
inline std::string build_log(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* dirs[] = {"src/core", "src/plugins/web", "src/util", "lib/net", "tests/unit"};
  const char* files[] = {"parser", "lexer", "socket", "buffer", "config", "main", "thread_pool", "json"};
  std::string s;
  // The spare room is for the last step, which runs past `size` before the text is cut.
  s.reserve(size + 256);
  int step = 0;
  while (s.size() < size) {
    const char* d = dirs[rng() % 5];
    const char* f = files[rng() % 8];
    // Values 0, 1 and 2 give one line each. The other seven values give a compile step of two
    // lines, so compile output makes up the bulk of the log.
    switch (rng() % 10) {
      case 0:
        s += "make[2]: Entering directory '/home/builder/project/" + std::string(d) + "'\n";
        break;
      case 1:
        s += "/home/builder/project/" + std::string(d) + "/" + f + ".cpp:" + std::to_string(rng() % 900 + 1) + ":" +
             std::to_string(rng() % 80 + 1) + ": warning: unused variable 'tmp" + std::to_string(rng() % 50) +
             "' [-Wunused-variable]\n";
        break;
      case 2:
        // `step` counts every turn of the loop, including directory and warning lines, and the
        // percentage wraps: step 250 prints 50%.
        s += "[ " + std::to_string(step % 100) + "%] Linking CXX static library lib" + f + ".a\n";
        break;
      default:
        s += "[ " + std::to_string(step % 100) + "%] Building CXX object " + d + "/CMakeFiles/" + f + ".dir/" + f +
             std::to_string(rng() % 40) + ".cpp.o\n";
        s += "/usr/bin/g++ -DNDEBUG -I/home/builder/project/include -O2 -Wall -Wextra -std=c++20 -c /home/builder/project/" +
             std::string(d) + "/" + f + ".cpp -o " + f + ".o\n";
    }
    ++step;
  }
  // The loop leaves at least `size` bytes, so this only cuts and never pads with zero bytes. The
  // cut may fall inside a line, so callers can't rely on a final newline.
  s.resize(size);
  return s;
}

// Short echoed git, svn and hg command outputs, blank-line separated, at least `size` bytes.
inline std::string vcs_echoed_outputs(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size + 4096);
  char buf[256];
  for (unsigned i = 0; s.size() < size; ++i) {
    // The commands take turns in a fixed order, and only the values inside them are random.
    switch (i % 5) {
      case 0:
        s += "git status\nOn branch feature/" + std::to_string(i) + "\nChanges not staged for commit:\n";
        for (unsigned k = 0; k < 6; ++k) {
          std::snprintf(buf, sizeof buf, "\tmodified:   src/module_%u/file_%u.cpp\n", rng() % 40, rng() % 900);
          s += buf;
        }
        break;
      case 1:
        s += "git log -n 3\n";
        for (unsigned k = 0; k < 3; ++k) {
          // Two draws padded to eight digits each give a 16-digit commit id. The entry has a blank
          // line before its message, so a blank line in the text does not always mark the end of a
          // command's output.
          std::snprintf(buf, sizeof buf, "commit %08x%08x\nAuthor: Dev %u <dev%u@example.com>\n\n    fix issue %u\n",
                        static_cast<unsigned>(rng()), static_cast<unsigned>(rng()), k, k, rng() % 9999);
          s += buf;
        }
        break;
      case 2:
        s += "svn status\n";
        for (unsigned k = 0; k < 5; ++k) {
          std::snprintf(buf, sizeof buf, "M       trunk/src/pkg_%u/Main%u.java\n", rng() % 40, rng() % 900);
          s += buf;
        }
        break;
      case 3:
        s += "git ls-files\n";
        for (unsigned k = 0; k < 8; ++k) {
          std::snprintf(buf, sizeof buf, "src/components/widget_%u/index_%u.ts\n", rng() % 20, rng() % 900);
          s += buf;
        }
        break;
      default:
        std::snprintf(buf, sizeof buf, "hg log -l 1\nchangeset:   %u:%08x\nuser:        Dev\nsummary:     change %u\n", i,
                      static_cast<unsigned>(rng()), i);
        s += buf;
    }
    s += "\n";
  }
  // Not cut to `size`, unlike the build log, so the last command's output is whole.
  return s;
}

}  // namespace ql::bench
