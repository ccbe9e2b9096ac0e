// The game-engine plugin: logs of Unity and Unreal (log categories such as LogUObject, asset-bundle and
// shader-compilation messages, long runs of asset-loading lines).
//
// - A run of 6 or more asset-loading lines (holding "Loading Object", or "Loading " and ".uasset") becomes
//   "[ENGINE_ASSETS: <n> objects loaded]", with the end of the run's last line: a summary, not restored.
// - Every 32-digit upper-case hexadecimal identifier standing as a whole word (Unicode word boundaries)
//   becomes a macro token, and paths become path-dictionary tokens; both come back through the dictionary.
// Every other byte, and every line end, stays as written; the rewrite is kept only when it is not longer
// than the input. Decompression is the identity: rehydration resolves the tokens.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::unity_unreal_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "unity_unreal";
inline constexpr uint8_t kPriority = 88;
// Runs of asset-loading lines longer than this fold into one count line.
inline constexpr size_t kMaxUnfoldedRun = 5;
inline constexpr float kMarkerConfidence = 0.9f;
inline constexpr float kAssetConfidence = 0.8f;
inline constexpr size_t kGuidDigits = 32;

bool is_asset_loading_line(std::string_view line);
// The first identifier at or after `from`: a run of exactly 32 of 0-9 A-F whose neighbouring code points
// are not word characters. (start, end) in bytes.
std::optional<std::pair<size_t, size_t>> find_guid(std::string_view text, size_t from);
// The whole rewrite of one text, the non-expanding guard included.
std::string compress_engine_text(std::string_view text, core::dictionary_engine::DictionaryEngine& dict);

class UnityUnrealPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // 0.9 for an engine marker ("LogUObject", "LogHAL", "LogLinker", "FAndroidApp", "Unloading ",
  // "Building AssetBundle", "Shader compilation"); else 0.8 for "Loading" with ".uasset", ".prefab" or
  // ".mat"; else not claimed.
  pd::Detection detect(const pd::Slice& slice) const override;
  // The engine markers and the asset extensions: every claim holds one of them.
  std::vector<pd::DetectLiteral> detect_literals() const override;
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }
  // Identifiers masked as "[GUID]", then "0x" and 8 to 16 hexadecimal digits as "0x[ADDR]".
  std::string normalize(std::string_view text) const override;

  static pd::Detection detect_text(std::string_view text);
};

}  // namespace ql::plugins::unity_unreal_plugin
