// The Node.js error plugin: writes error heads and V8 stack frames as compact records, the frames' file
// directories as path tokens.
//
//   "<Class>: <message>"                      -> "$ND|EX|<class>|<message>"
//   "<indent>at <function> (<file>:<l>:<c>)"  -> "$ND|FL|<indent>|<function>|<file>|<l>|<c>"
//   "<indent>at <function> (<file>)"          -> "$ND|FL|<indent>|<function>|<file>"
// The class ends in Error, Exception or Warning; warning classes other than the two built-in ones become
// package tokens. The indent is "4" for four spaces, otherwise written between double quotes. A record is
// written only when its restore gives the line back byte for byte: a head with the "(node:<pid>) " prefix,
// a "|" in a field that the restore splits, and similar lines stay as written. Each line keeps its own end;
// the rewrite is kept only when it is not longer than the input. The output goes on to "smart_path".
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/record_fields.hpp"

namespace ql::plugins::node_error_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "node_error";
inline constexpr uint8_t kPriority = 85;
inline constexpr std::string_view kNextPlugin = "smart_path";
inline constexpr std::string_view kHeadTag = "$ND|EX|";
inline constexpr std::string_view kFrameTag = "$ND|FL|";
inline constexpr size_t kDetectLines = 10;

class NodeErrorPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Over the first 10 lines: a head and two hits (heads or frames) claim with 0.8; otherwise a share of
  // hits of at least 0.4 claims with the share.
  pd::Detection detect(const pd::Slice& slice) const override;
  // A claim needs a hit: a head holds its class ending and ": ", a frame "at ".
  std::vector<pd::DetectLiteral> detect_literals() const override;
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  std::vector<std::string_view> record_tags() const override { return {kHeadTag, kFrameTag}; }
  pd::DecoderReach decoder_reach() const override { return pd::DecoderReach::TaggedLines; }
  std::vector<std::string_view> next_plugins() const override { return {kNextPlugin}; }
};

// The whole rewrite of one text, the non-expanding guard included.
std::string compress_node_text(std::string_view text, const core::dictionary_engine::DictionaryEngine& dict);
// Appends the record of one line and returns true, or returns false (the line stays as written).
bool write_record(std::string_view line, const core::dictionary_engine::DictionaryEngine& dict, std::string& out);
bool restore_record(std::string_view line, core::utils::FieldResolver& resolver, std::string& out);

}  // namespace ql::plugins::node_error_plugin
