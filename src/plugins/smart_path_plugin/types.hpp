// The smart-path plugin: file-system paths of a text become dictionary keys ("$P<n>/name"), through the
// scoped path replacement of core/path_compressor.
//
// It claims every text holding '/' or '\': at 0.9 when no line looks like a compiler diagnostic or the
// output of a known tool, at 0.15 otherwise, so that the plugins made for those outputs rank first. In a
// diagnostic (from a line carrying an anchor such as "error:" or "-->" up to the next blank line) the bare
// gutter lines (a '|' first and no letter or digit) are dropped; that loss is by design. Every other line
// keeps its content (apart from its paths) and its own line end, and the text keeps its ending.
// Decompression is the identity: rehydration resolves the keys from the dictionary.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::smart_path_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "smart_path";
inline constexpr uint8_t kPriority = 250;
inline constexpr float kPlainConfidence = 0.9f;   // no anchor line
inline constexpr float kAnchorConfidence = 0.15f;  // a diagnostic or tool anchor line

class SmartPathPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  pd::Detection detect(const pd::Slice& slice) const override;
  // Any text with a path separator is claimed, with an anchor line or without: the anchors only set the
  // confidence, so whether it claims is read off the separators alone.
  bool claims(const pd::Slice& slice) const override;
  bool claims_above(const pd::Slice& slice, float threshold) const override;
  std::vector<pd::DetectLiteral> detect_literals() const override;
  // One Text token named "smart_path"; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }

  // Whether a line of the text, after its leading white space, begins with "-->", "warning:", "note:",
  // "help:", "error[" or "error:".
  static bool has_diagnostic_anchor(std::string_view text);
  // Whether a line of the text carries the anchor of a known tool's output (is_tool_anchor_line).
  static bool has_tool_anchor(std::string_view text);
};

// Whether one line (without its end) carries a diagnostic anchor / the anchor of a known tool's output.
bool is_diagnostic_anchor_line(std::string_view line);
bool is_tool_anchor_line(std::string_view line);

// The text without the bare gutter lines of its diagnostics; nothing when no line goes.
std::optional<std::string> drop_gutter_lines(std::string_view text);

}  // namespace ql::plugins::smart_path_plugin
