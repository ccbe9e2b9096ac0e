// The token counter alone, in nanoseconds per byte counted.
//
//   bench_token_count [repeats] FILE...   for each file, the best of `repeats` (5 by default) runs of:
//                                         "whole"  the file counted as one text (count_pieces);
//                                         "lines"  each line counted as a text of its own (most guards weigh a
//                                                  line or a few);
//                                         "words"  each run of 1..24 bytes up to a blank counted alone (the
//                                                  short tokens of a document);
//                                         "bytewise" the whole file read one byte at a time, the reference.
//   The pieces counted are printed too: two builds that count alike print the same numbers. With
//   QL_COUNT_MODE=whole|lines|words|bytewise only that reading runs (for profilers), the others print 0.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/token_estimate.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using ql::core::utils::count_pieces;
using ql::core::utils::count_pieces_bytewise;

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The views `text` is cut into: its lines (line feed kept), or its short runs up to and with a blank.
std::vector<std::string_view> cut(std::string_view text, bool words) {
  std::vector<std::string_view> views;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ends = words ? (c == ' ' || c == '\n' || i + 1 - start >= 24) : c == '\n';
    if (ends) {
      views.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) views.push_back(text.substr(start));
  return views;
}

// The best wall time of `repeats` runs of `run`, in nanoseconds, and what the last run counted.
template <typename Run>
std::pair<double, uint64_t> best_of(const char* mode, int repeats, Run run) {
  if (const char* only = std::getenv("QL_COUNT_MODE"); only != nullptr && std::string_view(only) != mode) return {0, 0};
  double best = 1e300;
  uint64_t pieces = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = Clock::now();
    pieces = run();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (ns < best) best = ns;
  }
  return {best, pieces};
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  int repeats = 5;
  if (argc > 2 && std::atoi(argv[1]) > 0) {
    repeats = std::atoi(argv[1]);
    first = 2;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: bench_token_count [repeats] FILE...\n");
    return 2;
  }
  std::printf("%-28s %10s %16s %16s %16s %16s\n", "file", "bytes", "whole ns/B", "lines ns/B", "words ns/B",
              "bytewise ns/B");
  for (int i = first; i < argc; ++i) {
    const std::string text = read_file(argv[i]);
    if (text.empty()) continue;
    const auto lines = cut(text, false);
    const auto words = cut(text, true);
    auto over = [](const std::vector<std::string_view>& views) {
      uint64_t pieces = 0;
      for (std::string_view v : views) pieces += count_pieces(v);
      return pieces;
    };
    const auto whole = best_of("whole", repeats, [&] { return count_pieces(text); });
    const auto by_line = best_of("lines", repeats, [&] { return over(lines); });
    const auto by_word = best_of("words", repeats, [&] { return over(words); });
    const auto bytewise = best_of("bytewise", repeats, [&] { return count_pieces_bytewise(text); });
    const auto bytes = static_cast<double>(text.size());
    std::string name = argv[i];
    if (const size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    std::printf("%-28s %10zu %8.3f %7llu %8.3f %7llu %8.3f %7llu %8.3f %7llu\n", name.c_str(), text.size(),
                whole.first / bytes, static_cast<unsigned long long>(whole.second), by_line.first / bytes,
                static_cast<unsigned long long>(by_line.second), by_word.first / bytes,
                static_cast<unsigned long long>(by_word.second), bytewise.first / bytes,
                static_cast<unsigned long long>(bytewise.second));
  }
  return 0;
}
