// Measures classifying a 64 KiB document opening with the process-wide classifier.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/content_analyzer/types.hpp"
#include "core/content_classifier/types.hpp"

using namespace ql::core;

namespace {

// Repeats seven lines of different kinds and scripts in turn until `bytes` is reached, then cuts
// the surplus, so the classifier sees mixed evidence and not one clear category.
std::string sample_text(size_t bytes) {
  const std::string_view lines[] = {
      "2024-01-13T10:00:01Z INFO  [worker-3] Processing request id=4f2a9c user=alice path=/api/v1/orders\n",
      "127.0.0.1 - - [13/Jan/2024:10:00:02 +0000] \"GET /static/app.js HTTP/1.1\" 200 5123 \"-\" \"Mozilla/5.0\"\n",
      "src/parser.cpp:42:13: warning: unused variable 'tmp' [-Wunused-variable]\n",
      "  File \"/srv/app/handlers.py\", line 88, in dispatch\n    raise ValueError(\"bad payload\")\n",
      "Jan 13 10:00:03 host sshd[1234]: Accepted publickey for deploy from 10.0.0.7 port 52211\n",
      "[INFO] Downloading from central: https://repo.maven.apache.org/maven2/org/slf4j/slf4j-api.jar\n",
      "Ünïcödé Zeile mit Umlauten und Ziffern ١٢٣ und 漢字テキスト\n",
  };
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i) out += lines[i % std::size(lines)];
  out.resize(bytes);
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  return out;
}

}  // namespace

int main() {
  using clock = std::chrono::steady_clock;
  const std::string text = sample_text(64 * 1024);
  // Taken from the real length, since trimming at the end can leave the text a little shorter than
  // 64 KiB.
  const double kib = static_cast<double>(text.size()) / 1024.0;

  // This must stay the first use of the classifier in main: an earlier call would take any work
  // done on first use out of the figure.
  auto t0 = clock::now();
  const auto& model = content_classifier::classifier();
  auto t1 = clock::now();
  std::printf("model build: %.3f ms\n", std::chrono::duration<double, std::milli>(t1 - t0).count());

  constexpr int kRounds = 200;
  // Writes to a volatile can't be dropped by the compiler, so the results summed into it stay in
  // use. It is spelled `sink = sink + x` because C++20 deprecates compound assignment to a
  // volatile.
  volatile float sink = 0;
  // Five untimed rounds come first, to keep cold caches out of the average.
  for (int i = 0; i < 5; ++i) sink = sink + model.classify(text).second;
  t0 = clock::now();
  for (int i = 0; i < kRounds; ++i) sink = sink + model.classify(text).second;
  t1 = clock::now();
  // This is a mean over the rounds, not a best: 100 ms for 200 rounds gives 0.5 ms per call, or
  // about 0.0078 ms per KiB at 64 KiB.
  double ms = std::chrono::duration<double, std::milli>(t1 - t0).count() / kRounds;
  auto [category, confidence] = model.classify(text);
  std::printf("classify %.1f KiB: %.3f ms per call, %.4f ms per KiB (%s %.4f)\n", kib, ms, ms / kib,
              std::string(content_classifier::category_name(category)).c_str(), confidence);

  content_analyzer::ContentAnalyzer analyzer;
  t0 = clock::now();
  for (int i = 0; i < kRounds; ++i) sink = sink + static_cast<float>(analyzer.document_category(text).has_value());
  t1 = clock::now();
  ms = std::chrono::duration<double, std::milli>(t1 - t0).count() / kRounds;
  std::printf("document_category %.1f KiB: %.3f ms per call, %.4f ms per KiB\n", kib, ms, ms / kib);
  return 0;
}
