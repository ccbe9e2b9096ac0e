// The one contract between the engine and its plugins.
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "core/dictionary_engine/dictionary.hpp"
#include "core/output/types.hpp"
#include "core/text_slicer/slice.hpp"
#include "core/utils/arena.hpp"

namespace ql::core::dictionary_engine {
class DictionaryEngine;
}
namespace ql::core::dedup_engine {
class DedupEngine;
}
namespace ql::core::timestamp_converter {
class TimestampConverter;
}

namespace ql::core::plugin_dispatcher {

using output::Token;
using text_slicer::Slice;

// The error of an isolated plugin call.
struct ExecutionError {
  enum class Kind : uint8_t { PluginPanic, Timeout, InvalidResult, Other };
  Kind kind = Kind::Other;
  uint64_t timeout_ns = 0;  // Timeout only
  std::string detail;       // Other only

  static ExecutionError plugin_panic() { return {Kind::PluginPanic, 0, {}}; }
  static ExecutionError timeout(uint64_t ns) { return {Kind::Timeout, ns, {}}; }
  static ExecutionError invalid_result() { return {Kind::InvalidResult, 0, {}}; }
  static ExecutionError other(std::string text) { return {Kind::Other, 0, std::move(text)}; }
  std::string to_string() const;
};

using ResultMetadata = std::map<std::string, std::string, std::less<>>;

struct CompressResult {
  std::vector<Token> tokens;
  std::optional<ResultMetadata> metadata;
  std::optional<std::string_view> plugin_name;  // static text

  static CompressResult of(std::vector<Token> tokens, std::string_view plugin) {
    CompressResult r;
    r.tokens = std::move(tokens);
    r.plugin_name = plugin;
    return r;
  }
};

// Either a result or the plugin's error.
class CompressOutcome {
 public:
  CompressOutcome(CompressResult r) : v_(std::move(r)) {}    // NOLINT
  CompressOutcome(ExecutionError e) : v_(std::move(e)) {}    // NOLINT
  bool ok() const { return v_.index() == 0; }
  CompressResult& value() { return std::get<0>(v_); }
  const ExecutionError& error() const { return std::get<1>(v_); }

 private:
  std::variant<CompressResult, ExecutionError> v_;
};

enum class ParseTier : uint8_t { Full = 0, Degraded = 1, Passthrough = 2 };
std::string_view parse_tier_text(ParseTier tier);

// Stamps the dispatcher's verdict on a result ("parse_tier", "parse_reason").
CompressResult with_parse_tier(CompressResult result, ParseTier tier, std::string_view reason);

struct Detection {
  bool claims = false;
  float confidence = 0.0f;
};

// A literal that a text must hold for `detect` to claim it; `any_case` matches ASCII letters in either case.
struct DetectLiteral {
  std::string text;
  bool any_case = false;
};

// What a plugin's decompress may rewrite, as rehydration may rely on it to leave out calls that would hand
// the text back unchanged.
enum class DecoderReach : uint8_t {
  // Any text: always called.
  Anywhere,
  // Only lines (cut at "\n") that start with one of its record tags: not called while no line start of
  // the text holds one.
  TaggedLines,
  // Only the text's dictionary tokens, within the default budget of the text's size, exactly as every
  // other decoder of this reach does: not called again on a text one of them left unchanged.
  DictionaryTokens,
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::type_index type_id() const { return typeid(*this); }
  virtual std::string_view name() const = 0;  // static text
  virtual uint8_t priority() const = 0;
  virtual Detection detect(const Slice& slice) const = 0;
  // Literals of which `detect` cannot claim a slice's text without holding at least one: the dispatcher
  // asks `detect` only about texts holding one of them. Empty (the default) means always asked. The same
  // for every instance of a type: the dispatcher reads them once per process for each list of types.
  virtual std::vector<DetectLiteral> detect_literals() const { return {}; }
  // Whether `detect` claims the slice, whatever its confidence: what a chain asks of a follow-up plugin
  // about each run. A plugin whose claim is settled before its score is overrides it.
  virtual bool claims(const Slice& slice) const { return detect(slice).claims; }
  // Whether `detect` claims the slice with a confidence above `threshold`. A plugin whose score only
  // grows as it reads may stop as soon as it is past the threshold.
  virtual bool claims_above(const Slice& slice, float threshold) const {
    const Detection d = detect(slice);
    return d.claims && d.confidence > threshold;
  }
  // Nothing when `detect` claims the slice with a confidence above `threshold` (claims_above), else what
  // `detect` gives: a slice the sticky check turns away then goes to the full scan without a second
  // detection by the same plugin. A plugin that stops early in claims_above stops early here too.
  virtual std::optional<Detection> detect_unless_above(const Slice& slice, float threshold) const {
    const Detection d = detect(slice);
    if (d.claims && d.confidence > threshold) return std::nullopt;
    return d;
  }
  // What `detect` gives when it claims the slice with a confidence above `threshold` (claims_above), else
  // nothing: what the full scan asks of each plugin. A plugin that can tell early that it falls short
  // (most slices it is asked about) stops there, without reading on for a confidence no one reads.
  virtual std::optional<Detection> detect_if_above(const Slice& slice, float threshold) const {
    const Detection d = detect(slice);
    if (d.claims && d.confidence > threshold) return d;
    return std::nullopt;
  }
  // Whether detect_if_above stops short of what detect reads: the full scan asks it in place of detect
  // only then, sparing the other plugins a call.
  virtual bool detects_if_above() const { return false; }
  virtual CompressOutcome compress(const Slice& slice, dictionary_engine::DictionaryEngine& dict,
                                   dedup_engine::DedupEngine& dedup, utils::Arena& arena) const = 0;
  virtual CompressOutcome compress_with_context(const Slice& slice, dictionary_engine::DictionaryEngine& dict,
                                                dedup_engine::DedupEngine& dedup, utils::Arena& arena,
                                                timestamp_converter::TimestampConverter& converter) const {
    return compress(slice, dict, dedup, arena);
  }
  virtual std::string decompress(std::string_view text, const dictionary_engine::Dictionary& dictionary) const = 0;
  // The same as decompress, but nothing when the text would come back unchanged, so that rehydration
  // keeps its text without a copy. A decoder rewrites only lines that start with its record tags, so a
  // text holding none of them is left alone; a plugin that can tell more cheaply overrides this.
  virtual std::optional<std::string> decompress_if_changed(std::string_view text,
                                                           const dictionary_engine::Dictionary& dictionary) const {
    const std::vector<std::string_view> tags = record_tags();
    if (!tags.empty() && std::none_of(tags.begin(), tags.end(), [text](std::string_view tag) {
          return text.find(tag) != std::string_view::npos;
        })) {
      return std::nullopt;
    }
    return decompress(text, dictionary);
  }
  // True when decompress hands every text back unchanged: rehydration then skips the call and its copy
  // of the whole text (the decompress observer still hears of the plugin).
  virtual bool decompress_is_identity() const { return false; }
  // Where decompress may change a text, so that rehydration can skip a call that would change nothing.
  virtual DecoderReach decoder_reach() const { return DecoderReach::Anywhere; }
  // The line prefixes this plugin's decompress rewrites (static texts, such as "$W|A|"). An input line
  // that starts with one is escaped before compression and restored after decompression (see
  // utils/record_tags.hpp), so decompress only ever meets tags the plugin wrote itself.
  virtual std::vector<std::string_view> record_tags() const { return {}; }
  // Whether this plugin has to rewrite `text` wherever it stands (a line holding a secret, say), so that
  // cross-slice deduplication must not turn a repeat of it into a reference to the raw text.
  virtual bool must_see_every_copy(std::string_view text) const { return false; }
  // Whether must_see_every_copy can hold for any text: only plugins that say so are asked, once per new key.
  virtual bool may_need_every_copy() const { return false; }
  // Redaction of the whole document, run once over the unwrapped text before anything else reads it
  // (deduplication, slicing, chunking, special-content registration): what it removes never reaches any
  // other stage. Nothing when the text is left as it is. Must not throw.
  virtual std::optional<std::string> redact_document(std::string_view text) const { return std::nullopt; }
  // Whether redact_document can change any text: only plugins that say so are asked. A plugin that
  // redacts says so.
  virtual bool may_redact_document() const { return false; }
  virtual std::vector<std::string_view> next_plugins() const { return {}; }
  // What building the plugin had to leave out of the user's configuration (a line of a rules file it
  // could not use), as texts for the caller to show as warnings. Already logged.
  virtual std::vector<std::string> setup_warnings() const { return {}; }
  virtual std::string normalize(std::string_view text) const { return std::string(text); }
  virtual std::optional<std::string> unwrap(std::string_view text) const { return std::nullopt; }
  // Whether unwrap can give any text: only plugins that say so are asked. A plugin that unwraps says so.
  virtual bool may_unwrap() const { return false; }
  virtual std::optional<std::pair<std::string, std::string>> peel_document(std::string_view text) const {
    return std::nullopt;
  }
};

// Every record tag of the plugins, in list order.
template <typename List>
std::vector<std::string_view> plugin_record_tags(const List& plugins) {
  std::vector<std::string_view> tags;
  for (const auto& plugin : plugins) {
    for (std::string_view tag : plugin->record_tags()) tags.push_back(tag);
  }
  return tags;
}

}  // namespace ql::core::plugin_dispatcher
