// compress on all three roads, then decompress of what it wrote.
//
// The input bytes are the text. It is compressed as given (the short road below 2048 bytes), then
// repeated line by line up to at least 2048 bytes and compressed on the sequential road and on the
// parallel road (threshold lowered to that size, three chunks). Every document written must read back
// and decompress without error; for a UTF-8 input (all the Python binding can pass) the document and
// the restored text must be UTF-8 too, or the binding could not hand them over. Nothing may throw.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/metrics/types.hpp"
#include "core/output/json.hpp"
#include "harness.hpp"
#include "registry.hpp"

namespace {

using ql::core::compression_pipeline::CompressionPipeline;
using ql::core::compression_pipeline::kShortRoadLimit;
using ql::core::compression_pipeline::PipelineConfig;

void compress_and_restore(std::string_view text, const PipelineConfig& config, size_t threads, bool utf8) {
  CompressionPipeline pipeline(config, ql::registry::get_plugins(),
                               ql::core::metrics::MetricsCollector({100, true, true, true, true}));
  if (threads != 0) pipeline.set_parallel_threads(threads);
  auto out = pipeline.compress_str(text);
  ql::fuzz::check(out.has_value(), "compress failed", out ? std::string() : out.error().to_string());
  const std::string json = ql::core::output::write_output(*out);
  if (utf8) ql::fuzz::check(ql::fuzz::is_text(json), "document is not UTF-8", json);
  const ql::api::CallResult restored = ql::api::decompress(json);
  ql::fuzz::check(restored.ok, "a written document does not decompress", restored.text + "\n" + json);
  if (utf8) ql::fuzz::check(ql::fuzz::is_text(restored.text), "restored text is not UTF-8", restored.text);
}

// The text's lines again and again until the result holds at least `limit` bytes.
std::string repeated(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(limit + text.size() + 1);
  do {
    out.append(text);
    if (text.empty() || text.back() != '\n') out.push_back('\n');
  } while (out.size() < limit);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ql::fuzz::CaseMeter meter(size);
  const bool utf8 = ql::fuzz::is_text(text);
  const PipelineConfig config = ql::api::default_pipeline_config();
  compress_and_restore(text, config, 0, utf8);

  const std::string long_text = repeated(text, kShortRoadLimit);
  compress_and_restore(long_text, config, 0, utf8);  // sequential road
  PipelineConfig parallel = config;
  parallel.parallel_threshold = kShortRoadLimit;
  compress_and_restore(long_text, parallel, 3, utf8);
  return 0;
}
