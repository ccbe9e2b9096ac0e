#include "api.hpp"

#include "core/output/json.hpp"

namespace ql::api {

using core::output::CompressionOutput;
using core::output::Token;

// Until the compression pipeline is in place the text travels as one text token: nothing is shortened,
// and the metadata says so.
CallResult compress(std::string_view text) {
  CompressionOutput doc;
  auto& m = doc.metadata;
  m.original_size = text.size();
  m.original_tokens = text.size() / 4;
  if (!text.empty()) {
    doc.tokens.push_back(Token::text(std::string(text)));
    m.slice_count = 1;
  }
  m.compressed_size = text.size();
  m.compressed_tokens = m.original_tokens;
  m.token_savings = 0;
  m.compression_ratio = 1.0f;
  m.token_ratio = 1.0f;
  return CallResult::success(core::output::write_output(doc));
}

CallResult decompress(std::string_view output_json) {
  auto doc = core::output::read_output(output_json);
  if (!doc) return CallResult::failure(ErrorKind::Deserialize, "Deserialize error: " + doc.error());
  std::string text;
  for (const auto& t : doc->tokens) text.append(t.value());
  // The document is untrusted: dictionary values that repeat tokens could multiply the text without end.
  auto restored = doc->dictionary.resolve_recursive_bounded(
      text, core::dictionary_engine::Dictionary::default_resolve_budget(text.size()));
  if (!restored)
    return CallResult::failure(ErrorKind::Decompression,
                               "Decompression error: E_REHYDRATION_DICT_RESOLUTION_FAILED:" + restored.error());
  return CallResult::success(std::move(restored).value());
}

}  // namespace ql::api
