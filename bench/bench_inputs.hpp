// Generated inputs shared by the benchmarks.
#pragma once
#include <cstdint>
#include <random>
#include <string>

namespace ql::bench {

// A make/g++ build log of exactly `size` bytes, the same for the same seed.
inline std::string build_log(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* dirs[] = {"src/core", "src/plugins/web", "src/util", "lib/net", "tests/unit"};
  const char* files[] = {"parser", "lexer", "socket", "buffer", "config", "main", "thread_pool", "json"};
  std::string s;
  s.reserve(size + 256);
  int step = 0;
  while (s.size() < size) {
    const char* d = dirs[rng() % 5];
    const char* f = files[rng() % 8];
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
  s.resize(size);
  return s;
}

}  // namespace ql::bench
