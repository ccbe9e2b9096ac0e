// The two module functions as plain C++: what the Python binding calls.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/compression_pipeline/types.hpp"
#include "core/output/json.hpp"

namespace ql::api {

enum class ErrorKind { None, Compression, Serialize, Deserialize, Decompression };

struct CallResult {
  bool ok = true;
  ErrorKind kind = ErrorKind::None;
  std::string text;  // the JSON document or restored text; the full message on failure
  // What the plugins had to leave out of the user's configuration files, for the caller to show.
  std::vector<std::string> warnings;
  // compress_into only: the document went into the caller's room, and `text` is empty.
  bool placed = false;

  static CallResult success(std::string s) { return {true, ErrorKind::None, std::move(s), {}}; }
  static CallResult failure(ErrorKind k, std::string message) { return {false, k, std::move(message), {}}; }
};

// The configuration `compress` runs the pipeline with.
core::compression_pipeline::PipelineConfig default_pipeline_config();

// compress(text): the compact JSON document. Failures carry the exception's full message.
CallResult compress(std::string_view text);
// compress(text), its document written into the room `room` gives once the document's size is known (see
// core::output::DocumentRoom): `placed` tells that it went there; where the room declines, it is in `text`.
CallResult compress_into(std::string_view text, const core::output::DocumentRoom& room);
// The same over a given plugin list. An exception a plugin operation throws outside the dispatcher's
// containment (detect, unwrap, peel_document, ...) is not caught: it reaches the binding's guard.
CallResult compress_with_plugins(std::string_view text, core::plugin_dispatcher::PluginList plugins);
// compress(text) under another configuration (a bench picks the road through parallel_threshold): the
// same plugins and metrics as compress.
CallResult compress_configured(std::string_view text, core::compression_pipeline::PipelineConfig config);
// compress(text) with the debug audit on, its event line appended to `audit_path`: for tests, which
// read from it which plugins rewrote what; never reached from `compress`.
CallResult compress_audited(std::string_view text, std::string_view audit_path);
// decompress(output_json): the restored text.
CallResult decompress(std::string_view output_json);

}  // namespace ql::api
