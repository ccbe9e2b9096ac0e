// The XML/HTML plugin: markup loses the white space between adjacent tags (">" blanks "<" becomes "><"),
// which is lossy by design; text between a tag and character data and white space inside tags or text stay.
// Decompression is the identity. Its result goes on to the smart-path plugin.
//
// Detection reads only the first 1000 bytes (cut back to a character boundary): at least two '<', two '>'
// and one "</", and a first markup event that reads without error.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::xml_html_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "xml_html";
inline constexpr uint8_t kPriority = 140;
inline constexpr float kConfidence = 0.8f;
inline constexpr size_t kPrefixBytes = 1000;

// A compiled route configuration; the plugin holds none and reads nothing of one.
struct CompiledPluginConfig {};

// The first `limit` bytes of `text`, shortened so that no UTF-8 character is split.
std::string_view utf8_prefix(std::string_view text, size_t limit);

// Reads the first markup event of `prefix`: character data up to the next '<'; a start tag up to its
// '>' (quoted attribute values may hold '>'); a comment, CDATA section, processing instruction or
// declaration (a document type with its bracketed subset) up to its terminator. False when the terminator
// is not in the prefix, when '<' is followed by white space or the prefix end, and for a closing tag.
bool reads_first_event(std::string_view prefix);

class XmlHtmlPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // The claim as above; the confidence is 0.8 either way.
  pd::Detection detect(const pd::Slice& slice) const override;
  // "</": a claimed text's opening bytes hold a closing tag.
  std::vector<pd::DetectLiteral> detect_literals() const override { return {{"</", false}}; }
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }
  std::vector<std::string_view> next_plugins() const override { return {"smart_path"}; }

  static bool detect_text(std::string_view text);
  static std::string compress_text(std::string_view text);

 private:
  std::optional<CompiledPluginConfig> config_;
};

}  // namespace ql::plugins::xml_html_plugin
