// The smart-code plugin: source code and code-like text, shortened without loss. Every "$" is doubled,
// runs of two or more spaces become "$S|<count>" where the marker reads as fewer model tokens than the
// run, and identifiers longer than 8 bytes that read as more pieces than a key become package keys
// "$PK<n>" (names of exception and warning types excepted). The encoded lines follow a header line
// "$CODE|<count of encoded lines>", so the decoder touches only what this plugin wrote; each line keeps its
// own end. A space run followed by a digit stays as it is (its count would run into the digit), and a run
// longer than the marker cap takes several markers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::smart_code_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "smart_code";
inline constexpr uint8_t kPriority = 200;
inline constexpr float kConfidence = 0.8f;
inline constexpr std::string_view kHeader = "$CODE|";
// The largest count one space marker carries; a larger count in a document is copied as written.
inline constexpr size_t kMaxSpaceRun = 256;
inline constexpr size_t kMaxKeptIdentifier = 8;
// Pieces a package key reads as ("$PK", its number, the "key=value" line shared out): a name that reads
// as no more stays as written.
inline constexpr uint64_t kKeyPieces = 3;

// Whether `name` stays readable: a known exception name or an Error/Exception/Warning/Fault suffix.
bool is_kept_identifier(std::string_view name);

class SmartCodePlugin final : public pd::Plugin {
 public:
  // Builds the word sets that gate its detect first, so that the dispatcher's prefilter looks for them
  // from the first slice on.
  SmartCodePlugin();
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  pd::Detection detect(const pd::Slice& slice) const override;
  // One Text token named "smart_code"; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // Each header line goes with its end, and the lines it counts are decoded; everything else is copied.
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  std::vector<std::string_view> record_tags() const override { return {kHeader}; }
  pd::DecoderReach decoder_reach() const override { return pd::DecoderReach::TaggedLines; }

  // The header and encoded lines, or the input itself when that would not be shorter.
  static std::string compress_text(std::string_view text, core::dictionary_engine::DictionaryEngine& dict);
};

// One line's content (no line end) encoded, appended to `out`.
void encode_line(std::string_view line, core::dictionary_engine::DictionaryEngine& dict, std::string& out);
// One encoded line's content decoded, appended to `out`. Markers and keys this plugin never writes (a
// count outside 2 to the cap, leading zeros) are copied as written; an unknown package key stays.
void restore_line(std::string_view line, const core::dictionary_engine::Dictionary& dictionary, std::string& out);

}  // namespace ql::plugins::smart_code_plugin
