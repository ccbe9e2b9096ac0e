// The TOML/INI plugin: configuration text. Text that is valid TOML and holds a "[table]" header line is
// written again in the TOML writer's canonical form (comments dropped, the keys of each table in byte
// order) behind the header line "$TOML|", keeping the text's final line end; any other text (INI files
// with bare values, repeated keys, "name = value" lines of source code without a table) passes unchanged,
// and is not claimed, so that it reaches the plugins made for it. The rewrite is kept only when the
// written document reads back equal to the input's, so the lost layout and comments are the only loss
// (by design). Decompression drops the header lines.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::toml_ini_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "toml_ini";
inline constexpr uint8_t kPriority = 145;
inline constexpr float kConfidence = 0.85f;
inline constexpr std::string_view kHeader = "$TOML|";
inline constexpr size_t kMinKeyvalLines = 3;
inline constexpr size_t kDetectLines = 40;

// Among the first 40 lines (blank and ';' / '#' lines skipped): at least `min_keyvals` settings, or one
// setting and one section header.
bool is_config_like(std::string_view text, size_t min_keyvals);
// The canonical form of a TOML document (no header, no final line end), or nothing when it does not parse
// or would not read back equal.
std::optional<std::string> canonical_toml(std::string_view text);

class TomlIniPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Claims config-like text (`is_config_like`) holding a "[table]" or "[[table]]" header line that parses
  // as TOML; the rewrite loses comments, key order and layout. The confidence is 0.85 either way.
  pd::Detection detect(const pd::Slice& slice) const override;
  std::vector<pd::DetectLiteral> detect_literals() const override;
  // One Text token named "toml_ini"; never an error. Text without a table header passes unchanged.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // Every line that is exactly the header goes, with its line end.
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  std::vector<std::string_view> record_tags() const override { return {kHeader}; }
  pd::DecoderReach decoder_reach() const override { return pd::DecoderReach::TaggedLines; }
  std::vector<std::string_view> next_plugins() const override { return {"smart_path"}; }
  std::string normalize(std::string_view text) const override;

  static std::string compress_text(std::string_view text);
};

}  // namespace ql::plugins::toml_ini_plugin
