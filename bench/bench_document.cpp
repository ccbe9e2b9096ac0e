// Throughput of the output document's writer and reader on ~100 MB of text tokens.
#include <chrono>
#include <cstdio>
#include <string>

#include "core/output/json.hpp"

using namespace ql::core::output;

int main(int argc, char** argv) {
  // The default of 1000000 tokens at 99 bytes each gives about 99 MB of text. An argument that is
  // no number makes stoul throw, which ends the program.
  size_t count = argc > 1 ? std::stoul(argv[1]) : 1000000;
  CompressionOutput doc;
  doc.tokens.reserve(count);
  // ~100-byte lines of log text; every fourth holds a quote, a tab or a back slash, some hold non-ASCII.
  for (size_t i = 0; i < count; ++i) {
    std::string line = "2024-05-01 10:00:00.250 INFO [worker-" + std::to_string(i % 64) +
                       "] request handled in 12ms path=/api/v1/items/" + std::to_string(i);
    if (i % 4 == 0) line += " msg=\"quoted\"\tC:\\tmp";
    if (i % 16 == 0) line += " naïve café";
    // Padding or cutting to 98 bytes before the newline gives all tokens the same length.
    line.resize(98, '.');
    line += '\n';
    // One token in fifty is a marker, 20000 at the default count, so both kinds of token are
    // written and read.
    if (i % 50 == 0)
      doc.tokens.push_back(Token::marker(MarkerKind::LogLine, std::move(line)));
    else
      doc.tokens.push_back(Token::text(std::move(line)));
  }
  for (int i = 1; i <= 1000; ++i) doc.dictionary.paths["$P" + std::to_string(i)] = "/home/u/proj/src/file" + std::to_string(i) + ".c";
  // Not derived from the tokens; it only has to survive the round trip.
  doc.metadata.original_size = 123456789;

  using clock = std::chrono::steady_clock;
  std::string json;
  auto t0 = clock::now();
  write_output(doc, json);
  auto t1 = clock::now();
  auto back = read_output(json);
  auto t2 = clock::now();
  if (!back) {
    std::fprintf(stderr, "read failed: %s\n", back.error().c_str());
    return 1;
  }
  // Compared after the clocks have stopped, so the check costs no measured time and rates are
  // printed only for a document that came back equal.
  if (!(*back == doc)) {
    std::fprintf(stderr, "round trip differs\n");
    return 1;
  }
  // Both rates use the size of the written JSON, not of the text in the tokens.
  double mb = static_cast<double>(json.size()) / 1e6;
  double tw = std::chrono::duration<double>(t1 - t0).count();
  double tr = std::chrono::duration<double>(t2 - t1).count();
  std::printf("document: %.1f MB, %zu tokens\n", mb, doc.tokens.size());
  std::printf("write: %.3f s, %.0f MB/s\n", tw, mb / tw);
  std::printf("read:  %.3f s, %.0f MB/s\n", tr, mb / tr);
  return 0;
}
