// The directory-listing plugin: long file listings whose rows start with an ISO date and time, then a size
// in bytes (or with its unit, "16.6 KiB") and a path, as object-store listings (`aws s3 ls`) print them.
// The rows are squeezed to single spaces behind a count line "[LS] <n> entries" (every row of the
// listing, a first line that is itself a row included), and every other line moves behind them (blank
// lines go). The compaction is lossy by design and writes no dictionary keys, so decompress gives its
// text back as it stands.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::ls_listing_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "ls_listing";
inline constexpr uint8_t kPriority = 165;
inline constexpr float kConfidence = 0.9f;
inline constexpr size_t kMinRows = 5;

// Whether `line` (leading white space already stripped) is a listing row.
bool is_listing_row(std::string_view line);
// The header, the count line, the squeezed rows and the other lines, joined by line feeds and ending as
// `text` ends; `text` itself when it holds fewer than five rows.
std::string compact_listing(std::string_view text);

class LsListingPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  pd::Detection detect(const pd::Slice& slice) const override;
  pd::Detection detect_text(std::string_view text) const;
  // One Text token named "ls_listing"; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const override {
    return std::string(text);
  }
  bool decompress_is_identity() const override { return true; }

  static std::string compress_text(std::string_view text);
};

}  // namespace ql::plugins::ls_listing_plugin
