#include "api.hpp"

#include <new>
#include <stdexcept>

#include "core/compression_pipeline/types.hpp"
#include "core/metrics/types.hpp"
#include "core/output/json.hpp"
#include "core/plugin_dispatcher/shared_list.hpp"
#include "core/rehydration_pipeline/types.hpp"
#include "registry.hpp"

namespace ql::api {

core::compression_pipeline::PipelineConfig default_pipeline_config() {
  core::compression_pipeline::PipelineConfig config;
  config.debug_audit_path = std::nullopt;
  config.debug_audit_attribution = {};
  config.log_reorder = {100000, false, true, true};
  config.plugin_timeout_ms = 1000;
  config.dedup = {3, 1000000, 200000};
  config.parallel_threshold = 1048576;
  config.slicer_skip_blank_lines = true;
  config.slicer_mode = 1;
  config.buffer_size = 8192;
  config.reserved_flags = 0;
  return config;
}

namespace {

// What the plugins had to leave out of the user's configuration files. A plugin's warnings are fixed when
// it is built, so a shared list's are gathered once for its set; any other list is asked plugin by plugin.
std::vector<std::string> setup_warnings(const core::plugin_dispatcher::PluginList& plugins) {
  static core::plugin_dispatcher::SharedListCache<std::vector<std::string>> by_list;
  return *by_list.get_or(plugins, [&] {
    auto out = std::make_shared<std::vector<std::string>>();
    for (const auto& plugin : plugins) {
      for (std::string& w : plugin->setup_warnings()) out->push_back(std::move(w));
    }
    return out;
  });
}

}  // namespace

// An exception thrown by a plugin operation that runs without containment (detect, unwrap,
// peel_document, ...) is not caught here: it leaves the call for the binding layer to report.
CallResult compress(std::string_view text) { return compress_with_plugins(text, registry::shared_plugins()); }

namespace {
CallResult compress_with_config(std::string_view text, core::plugin_dispatcher::PluginList plugins,
                                core::compression_pipeline::PipelineConfig config,
                                const core::output::DocumentRoom* room = nullptr);
}  // namespace

CallResult compress_into(std::string_view text, const core::output::DocumentRoom& room) {
  return compress_with_config(text, registry::shared_plugins(), default_pipeline_config(), &room);
}

CallResult compress_with_plugins(std::string_view text, core::plugin_dispatcher::PluginList plugins) {
  return compress_with_config(text, std::move(plugins), default_pipeline_config());
}

CallResult compress_configured(std::string_view text, core::compression_pipeline::PipelineConfig config) {
  return compress_with_config(text, registry::shared_plugins(), std::move(config));
}

CallResult compress_audited(std::string_view text, std::string_view audit_path) {
  auto config = default_pipeline_config();
  config.debug_audit_path = std::string(audit_path);
  return compress_with_config(text, registry::get_plugins(), std::move(config));
}

namespace {
CallResult compress_with_config(std::string_view text, core::plugin_dispatcher::PluginList plugins,
                                core::compression_pipeline::PipelineConfig config,
                                const core::output::DocumentRoom* room) {
  std::vector<std::string> warnings = setup_warnings(plugins);
  // Of the call's metrics only the debug audit reads any (its fallback counts): without it none are collected.
  const bool audited = config.debug_audit_path.has_value();
  // The document is written out before the call returns, while the caller still holds the text. It holds
  // no byte of the pipeline's, so the pipeline (its dictionary store, its deduplication maps) goes first:
  // the written document does not sit beside them.
  using CallerText = core::compression_pipeline::CompressionPipeline::CallerText;
  auto out = [&] {
    core::compression_pipeline::CompressionPipeline pipeline(
        std::move(config), std::move(plugins), core::metrics::MetricsCollector({100, audited, audited, audited, audited}));
    return pipeline.compress_str(text, CallerText::OutlivesDocument);
  }();
  if (!out) return CallResult::failure(ErrorKind::Compression, "Compression error: " + out.error().to_string());
  std::string json;
  json.reserve(128);
  bool placed = false;
  try {
    if (room != nullptr) {
      placed = core::output::write_output_into(*out, *room, json);
    } else {
      core::output::write_output(*out, json);
    }
  } catch (const std::exception& e) {
    return CallResult::failure(ErrorKind::Serialize, std::string("Serialize error: ") + e.what());
  }
  // Written out, the document's tokens go on the pool rather than before the caller has the document.
  core::output::let_go_of_written(std::move(*out));
  CallResult result = CallResult::success(std::move(json));
  result.placed = placed;
  result.warnings = std::move(warnings);
  return result;
}
}  // namespace

namespace {

// A message that quotes a document's strings (each cut to its excerpt where it is quoted) after the
// plugins' whole-text redaction: what reads like a secret does not leave in an error either.
template <typename List>
std::string redacted_message(std::string message, const List& plugins) {
  for (const auto& plugin : plugins) {
    if (auto redacted = plugin->redact_document(message)) message = std::move(*redacted);
  }
  return message;
}

}  // namespace

CallResult decompress(std::string_view output_json) {
  auto plugins = registry::shared_plugins();
  // The tokens borrow their bytes from the reader's copy of the document, let go of once they are joined.
  std::string backing;
  auto doc = core::output::read_output_borrowing(output_json, backing);
  if (!doc) {
    return CallResult::failure(ErrorKind::Deserialize, redacted_message("Deserialize error: " + doc.error(), plugins));
  }
  std::vector<std::string> warnings = setup_warnings(plugins);
  core::rehydration_pipeline::RehydrationPipeline pipeline(std::move(doc->dictionary), std::move(plugins),
                                                           /*allow_unresolved=*/true);
  core::rehydration_pipeline::RehydrateResult restored = std::string();
  try {
    restored = pipeline.rehydrate(std::move(*doc), &backing);
  } catch (const std::bad_alloc&) {
    // Every bound of rehydration comes from the document's bytes; a document that still exhausts memory
    // (in a plugin's decoder, say) is refused like one over its budget, not reported as a fault.
    restored = core::utils::unexpected(
        core::rehydration_pipeline::RehydrationError::dict_resolution_failed("out of memory while restoring"));
  } catch (const std::length_error&) {
    restored = core::utils::unexpected(
        core::rehydration_pipeline::RehydrationError::dict_resolution_failed("restored text too long"));
  }
  if (!restored) {
    return CallResult::failure(ErrorKind::Decompression,
                               redacted_message("Decompression error: " + restored.error().to_string(), pipeline.plugins()));
  }
  CallResult result = CallResult::success(std::move(restored).value());
  result.warnings = std::move(warnings);
  return result;
}

}  // namespace ql::api
