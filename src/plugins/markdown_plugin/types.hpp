// The Markdown plugin: one-line HTML comments ("<!-- ... -->" within a line) are removed from Markdown
// text, which is lossy by design; every other byte, line ends included, passes unchanged. Decompression is
// the identity. Its normalize masks the query strings of inline links.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::markdown_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "markdown";
inline constexpr uint8_t kPriority = 110;

struct MarkdownOptions {
  bool strip_html_comments = true;
};

class MarkdownPlugin final : public pd::Plugin {
 public:
  MarkdownPlugin() = default;
  explicit MarkdownPlugin(MarkdownOptions options) : options_(options) {}
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Score: 0.4 for a "# " heading, 0.3 for a web link, 0.3 for a web image, 0.2 for a list item after a
  // line feed; claimed above 0.3, the confidence the score capped at 1.0.
  pd::Detection detect(const pd::Slice& slice) const override;
  // A list alone stays below the claim: a claimed text holds a heading's "# " or a web link's "](http".
  std::vector<pd::DetectLiteral> detect_literals() const override { return {{"# ", false}, {"](http", false}}; }
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }
  // Inline links with a query string keep their address up to its last usable '?' and read "?...)".
  std::string normalize(std::string_view text) const override;

  static pd::Detection detect_text(std::string_view text);
  std::string compress_text(std::string_view text) const;

 private:
  MarkdownOptions options_;
};

}  // namespace ql::plugins::markdown_plugin
