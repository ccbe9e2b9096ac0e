#include "api.hpp"

#include "core/output/json.hpp"
#include "core/rehydration_pipeline/types.hpp"
#include "core/utils/pipeline_marker.hpp"
#include "registry.hpp"

namespace ql::api {

using core::output::CompressionOutput;
using core::output::Token;

// Until the compression pipeline is in place the text travels as one text token: nothing is shortened,
// and the metadata says so. A "$PL" the text itself holds at a line start is escaped as on every road.
CallResult compress(std::string_view text) {
  CompressionOutput doc;
  auto& m = doc.metadata;
  m.original_size = text.size();
  m.original_tokens = text.size() / 4;
  if (!text.empty()) {
    doc.tokens.push_back(Token::text(core::utils::escape_pipeline_markers(text)));
    m.slice_count = 1;
  }
  for (const auto& t : doc.tokens) {
    m.compressed_size += t.stored_size();
    m.compressed_tokens += t.estimated_tokens();
  }
  m.token_savings = m.original_tokens > m.compressed_tokens ? m.original_tokens - m.compressed_tokens : 0;
  m.compression_ratio = m.original_size == 0 ? 1.0f
                                             : static_cast<float>(m.compressed_size) / static_cast<float>(m.original_size);
  m.token_ratio = m.original_tokens == 0
                      ? 1.0f
                      : static_cast<float>(m.compressed_tokens) / static_cast<float>(m.original_tokens);
  return CallResult::success(core::output::write_output(doc));
}

CallResult decompress(std::string_view output_json) {
  auto doc = core::output::read_output(output_json);
  if (!doc) return CallResult::failure(ErrorKind::Deserialize, "Deserialize error: " + doc.error());
  core::rehydration_pipeline::RehydrationPipeline pipeline(std::move(doc->dictionary), registry::get_plugins(),
                                                           /*allow_unresolved=*/true);
  auto restored = pipeline.rehydrate(*doc);
  if (!restored) return CallResult::failure(ErrorKind::Decompression, "Decompression error: " + restored.error().to_string());
  return CallResult::success(std::move(restored).value());
}

}  // namespace ql::api
