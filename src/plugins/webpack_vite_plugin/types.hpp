// The webpack / Vite plugin: condenses bundler console output line by line.
//
//   - banner and timing lines ("Version: webpack", "Time:" without "compiled", "Built at:", a short "Hash:")
//     disappear;
//   - two or more hot-module updates become "[HMR] <n> modules updated" (n: the update lines);
//   - three or more "modules by path" children, asset rows, "transformed" lines, and five or more
//     "[n] ./..." built-module lines fold into one counted line each;
//   - 20+ digit lower-case hexadecimal content hashes become dictionary macro tokens ("$M<n>");
//   - "[BUILD_SUMMARY] <e> errors, <w> warnings" closes a text that showed errors or warnings.
// Every other line is copied with its own line end; the text keeps its final-line-feed state. Lossy by
// design: `decompress` is the identity (the macro tokens are resolved by the dictionary pass).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/regex.hpp"

namespace ql::plugins::webpack_vite_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "webpack_vite";
inline constexpr uint8_t kPriority = 82;
// Texts shorter than this come back unchanged.
inline constexpr size_t kMinCompressBytes = 50;

// Lower-case hexadecimal runs of 20 or more between word boundaries; durations; sizes with their unit.
const core::utils::Regex& HASH_RE();  // NOLINT(readability-identifier-naming)
const core::utils::Regex& TIME_RE();  // NOLINT(readability-identifier-naming)
const core::utils::Regex& SIZE_RE();  // NOLINT(readability-identifier-naming)

// Counts the bundler's error and warning lines of one compression and writes the closing summary.
class ErrorClassifier {
 public:
  // Counts a line holding "ERROR in" or "Module parse failed".
  void classify_error(std::string_view line);
  // Counts a line holding "warning:" or the warning sign "⚠️".
  void classify_warning(std::string_view line);
  // "[BUILD_SUMMARY] <e> errors, <w> warnings" (each part only when not 0), without a line feed; nothing
  // when no line was counted.
  std::optional<std::string> generate_summary() const;

 private:
  std::vector<std::string_view> errors_;
  std::vector<std::string_view> warnings_;
};

// Whether a line is banner or timing noise.
bool is_noise_line(std::string_view line);
// The first size of the line in KiB ("kB"/"KiB" as written, "MB"/"MiB" times 1024).
std::optional<double> extract_size_kb(std::string_view line);

// The line walk of `compress` (before the length guard); `dict` turns hashes into macro tokens.
std::string rewrite_bundler_log(std::string_view text, core::dictionary_engine::DictionaryEngine& dict);

class WebpackVitePlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // 0.9 on a bundler banner or report line, 0.7 on a "dist/" path with a bundle file name.
  pd::Detection detect(const pd::Slice& slice) const override;
  std::vector<pd::DetectLiteral> detect_literals() const override;
  // One Text token named "webpack_vite", no metadata; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }
  // Hashes as "[HASH]", then durations as "[TIME]".
  std::string normalize(std::string_view text) const override;
};

}  // namespace ql::plugins::webpack_vite_plugin
