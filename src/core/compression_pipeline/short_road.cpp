// The short road: texts of 1 to 2047 bytes, without reorderer, cross-slice deduplication or seed plugin.
#include "core/compression_pipeline/road.hpp"
#include "core/observability/log.hpp"
#include "core/utils/pipeline_marker.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::compression_pipeline {

using text_slicer::Slice;

namespace {

// The head a peeled body is put behind: the head ended by one line feed, or, for an empty head, the
// text's first line (without its line end) and a line feed.
std::string two_tier_prefix(std::string_view text, std::string_view head) {
  std::string prefix;
  prefix.reserve(text.size() / 2 + 64);
  if (!head.empty()) {
    prefix.append(head);
    if (!head.ends_with('\n')) prefix.push_back('\n');
    return prefix;
  }
  std::string_view first = text.substr(0, text.find('\n'));
  if (first.ends_with('\n')) first.remove_suffix(1);
  if (first.ends_with('\r')) first.remove_suffix(1);
  prefix.append(first);
  prefix.push_back('\n');
  return prefix;
}

}  // namespace

CompressionOutput CompressionPipeline::try_two_tier_compress(std::string_view raw, std::string_view work,
                                                           uint64_t input_size, bool nothing_unwrapped) {
  StepSpan span("try_two_tier_compress");
  const auto start = Clock::now();
  converter_.clear_base_timestamp();
  Road road(dispatcher_, analyzer_, dict_engine_, converter_, slicer_, nullptr, config_.dedup, std::nullopt,
            metrics_.enabled());
  metrics_.start_module("plugin_dispatcher");

  // The skin is looked for in the text as it arrived (unwrapping would take the very prefixes it is made
  // of), redacted first like everything else the plugins and the classifier read. Where nothing was
  // unwrapped and the text is valid UTF-8, that is `work` already: the redaction is not run again, and
  // `work` is read where it lies (it stays as it is until the call ends).
  const bool raw_valid = nothing_unwrapped && utils::is_valid_utf8(raw);
  const utils::CowText skin_text =
      raw_valid ? utils::CowText::borrowed(work)
                : dispatcher_.redact_document(utils::CowText::owned(utils::to_valid_utf8(raw)));
  const std::string_view text = skin_text.view();
  bool kept = false;
  metrics::DispatchMetricsDelta body_delta;
  // The text is most often its own one slice: classified once.
  content_analyzer::ClassMemo class_memo;
  road.class_memo = &class_memo;
  if (auto skin = analyzer_.document_skin(text, &class_memo)) {
    const auto name = seed_plugin_for(*skin);
    const plugin_dispatcher::Plugin* plugin = name ? dispatcher_.find_plugin(*name) : nullptr;
    if (plugin != nullptr) {
      if (auto peeled = plugin->peel_document(text)) {
        // The head is taken from the input as it stands: it is escaped like the body.
        const std::string prefix =
            std::move(escape_text(utils::CowText::owned(two_tier_prefix(text, peeled->first)))).into_string();
        Road body(dispatcher_, analyzer_, dict_engine_, converter_, slicer_, nullptr, config_.dedup, std::nullopt,
                  metrics_.enabled());
        if (auto tokens = compress_inner_body(text, prefix, peeled->second, body)) {
          road.tokens = std::move(*tokens);
          kept = true;
        } else {
          // A discarded attempt leaves nothing behind but its dispatch counts and dictionary keys: a stamp
          // it converted must not become the document's base.
          converter_.clear_base_timestamp();
        }
        body_delta = std::move(body.delta);
      } else {
        observability::logger().debug("two-tier peel_miss: plugin '{}' returned None", *name);
      }
    }
  }

  if (!kept) {
    // The caller's text, valid as it stands, is not read again to find that out.
    const bool known_valid = raw_valid && work.data() == raw.data() && work.size() == raw.size();
    const utils::CowText valid = known_valid ? utils::CowText::borrowed(work) : utils::view_or_repaired(work);
    const utils::CowText prepared = prepare_text(valid.view(), runner_stamp_plan(valid.view()));
    Slice slice;
    std::string_view body = road.arena.alloc_str(prepared.view());
    // A text whose every line ends in a lone carriage return is read by the plugins with line feeds, as
    // the longer roads' slicer writes it, and gets its carriage returns back.
    if (body.find('\r') != std::string_view::npos && body.find('\n') == std::string_view::npos) {
      std::string read(body);
      for (size_t at = read.find('\r'); at != std::string::npos; at = read.find('\r', at + 1)) {
        read[at] = '\n';
        slice.lone_cr_at.push_back(static_cast<uint32_t>(at));
      }
      body = road.arena.alloc_str(read);
    }
    slice.text = utils::CowText::borrowed(body);
    slice.id = slicer_.next_id();
    slice.offset = 0;
    slice.start_line = 1;
    slice.end_line = 1;
    slice.slice_type = text_slicer::SliceType::Line;
    slice.set_flags(text_slicer::detect_and_add_special_content(slice.view(), manager_.get()));
    road.dispatch(slice);
  }

  metrics_.end_module("plugin_dispatcher");
  apply_dispatch_metrics_delta_ref(body_delta);
  apply_dispatch_metrics_delta_ref(road.delta);
  return finish(std::move(road.tokens), input_size, 1, converter_.base_timestamp_text(), start, true);
}

std::optional<std::vector<Token>> CompressionPipeline::compress_inner_body(std::string_view text,
                                                                           const std::string& prefix,
                                                                           std::string_view body, Road& road) {
  StepSpan span("compress_inner_body");
  // The body is unwrapped like a whole text, then redacted again: a block the skin's prefixes hid is whole
  // only now.
  const utils::CowText unwrapped = dispatcher_.redact_document(dispatcher_.unwrap_recursive(body));
  const utils::CowText prepared = prepare_text(unwrapped.view(), runner_stamp_plan(unwrapped.view()));
  const auto body_reader = stream_reader::StreamReader::from_str_borrowed(prepared.view());
  stream_reader::LineIterator lines = body_reader.iter_lines();
  while (auto line = lines.next()) road.push_line(*line);
  road.flush();

  uint64_t size = prefix.size();
  for (const Token& t : road.tokens) size += t.stored_size();
  if (size >= text.size()) return std::nullopt;
  std::vector<Token> tokens;
  tokens.reserve(road.tokens.size() + 1);
  tokens.push_back(Token::text(prefix));
  for (Token& t : road.tokens) tokens.push_back(std::move(t));
  return tokens;
}

}  // namespace ql::core::compression_pipeline
