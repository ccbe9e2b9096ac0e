// The noise filter: condenses what terminals and installers leave in captured output.
//
// Binary data becomes one summary line "[BINARY_DATA: Size=<n>B, MD5=<8 hex digits>]". Otherwise, line by
// line: a line redrawn with carriage returns keeps only its final state (trimmed; dropped when that state
// is blank), runs of 32 or more hexadecimal digits become a path key (up to 128 digits) or a
// "[HEX_DUMP: <n> chars]" marker, and a run of more than five lines starting with a noise keyword
// (Generating, Copying, ...) becomes its first line with "(and <n> similar lines suppressed)".
//
// Claims on its own signs only: binary bytes, carriage-return redraws, a progress percentage, runs of
// noise-keyword lines, or a hex dump (over 128 digits); a line holding a shorter hex id is not noise.
//
// A text is binary when it holds a NUL byte or when more than 30% of its bytes are C0 controls other
// than tab, line feed and carriage return; a stray form feed, bell, backspace or escape is text.
//
// Each kept line keeps its own line end ("\n" or "\r\n") and the text keeps its ending: a carriage return
// ending the text is the last line's end, not a redraw. Lossy by design: the binary summary, redraw
// history and the blanks trimmed around a redrawn line's final state, lines whose final state is blank,
// suppressed noise lines, and hex dumps over 128 digits. Hex keys of up to 128 digits come back through
// the dictionary. Decompression is the identity.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/regex.hpp"

namespace ql::plugins::noise_filter_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "noise_filter";
inline constexpr uint8_t kPriority = 200;
// Detection looks for control bytes in this many leading bytes only.
inline constexpr size_t kDetectWindow = 1024;
// A run of more noise lines than this is folded into its first line.
inline constexpr size_t kMaxNoiseRun = 5;
// Hex runs up to this many digits become dictionary keys; longer ones a hex-dump marker.
inline constexpr size_t kMaxKeyedHex = 128;
// The fewest digits of a hex run hex_re() takes (its "{32,}").
inline constexpr size_t kMinHexRun = 32;
// A text whose share of control bytes exceeds this many percent is binary.
inline constexpr size_t kBinaryControlPercent = 30;

// Lines starting with one of these words (case-sensitive, at the very first byte) are noise lines.
// "Skiped" is spelt as installers print it.
inline constexpr std::array<std::string_view, 6> kNoiseKeywords = {"Generating", "Copying",   "Checking",
                                                                   "Installing", "Skiped", "skipping"};

// The three line stages, in the order they run. The defaults are the settings the registry builds.
struct NoiseFilterOptions {
  bool collapse_carriage_returns = true;
  bool suppress_similar_lines = true;
  bool replace_hex_runs = false;
};

class NoiseFilterPlugin final : public pd::Plugin {
 public:
  NoiseFilterPlugin() = default;
  explicit NoiseFilterPlugin(NoiseFilterOptions options) : options_(options) {}

  const NoiseFilterOptions& options() const { return options_; }

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // In order, the first that fires: binary data within the first 1024 bytes (1.0); a carriage return
  // inside a line (0.7); the text's first '%' right after a digit (0.5); noise lines, at their share of
  // all lines but at least 0.4; a hex run of 32 or more digits (0.6). Otherwise no claim.
  pd::Detection detect(const pd::Slice& slice) const override;
  // Always one Text token named "noise_filter"; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // The identity: every byte comes back as given.
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }
  // Every bracketed percentage ("[ 42% ]", "[7%]") becomes "[...%]".
  std::string normalize(std::string_view text) const override;

 private:
  NoiseFilterOptions options_;
};

// `\b[0-9a-fA-F]{32,}\b`.
const core::utils::Regex& hex_re();

// True for a line that starts with one of the noise keywords.
bool is_noise_line(std::string_view line);
// A NUL byte, or more than 30% of the bytes C0 controls other than tab, line feed and carriage return.
bool is_binary(std::string_view bytes);
// "[BINARY_DATA: Size=<bytes>B, MD5=<first 8 hex digits of the MD5 digest>]", no line feed.
std::string binary_summary(std::string_view bytes);
// Each hex run of a line replaced: up to 128 digits by the engine's path key, longer by "[HEX_DUMP: <n> chars]".
std::string replace_hex_runs(const core::dictionary_engine::DictionaryEngine& dict, std::string_view line);
// The whole rewrite of one text.
std::string filter_noise(const NoiseFilterOptions& options, const core::dictionary_engine::DictionaryEngine& dict,
                         std::string_view text);

}  // namespace ql::plugins::noise_filter_plugin
