// The JSON plugin: a JSON document becomes one compact record, "$JSON|" and the document written again
// without white space, members in byte order of their keys, strings longer than 100 bytes and keys of ten
// bytes or more moved into the dictionary ("$P<n>" / "$M<n>" keys, stored as they stand between quotes).
//
// The record takes the place of the document's lines: a text that is one document becomes the record and
// whatever line end followed the document; in other text the first object is rewritten only when it
// occupies whole lines and holds a member, every other byte staying. A document that repeats a key, nests deeper than 256
// levels or holds an integer past 64 bits is not rewritten. Layout and member order are lossy by design:
// decompression strips the header of each record line and restores its keys, giving an equal document.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::json_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "json";
inline constexpr uint8_t kPriority = 146;
inline constexpr std::string_view kHeader = "$JSON|";

class JsonPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // 1.0 for a text framed by "{}" or "[]"; 0.85 when its first balanced object stands on lines of its own,
  // parses and holds a member (an empty "{ }" is a code block); nothing else is claimed (confidence 0.8),
  // and nothing nested past the cap. The rewrite loses layout and member order.
  pd::Detection detect(const pd::Slice& slice) const override;
  // Every claim reads a brace or a bracket of the text.
  std::vector<pd::DetectLiteral> detect_literals() const override { return {{"{", false}, {"[", false}}; }
  // One Text token named "json"; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // Each line starting with the header loses it and has its whole keys resolved; nothing else changes.
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  std::vector<std::string_view> record_tags() const override { return {kHeader}; }
  pd::DecoderReach decoder_reach() const override { return pd::DecoderReach::TaggedLines; }

  static pd::Detection detect_text(std::string_view text);
  static std::string compress_text(std::string_view text, const core::dictionary_engine::DictionaryEngine& dict);
};

// The value written as compact JSON, long strings and keys keyed through `dict` (a bare engine keys none).
std::string write_compact(const nlohmann::json& value, const core::dictionary_engine::DictionaryEngine& dict);

// The text with, in each record (a line starting with the header, or the text starting with it), every
// object's members whose keys are macro keys put in ascending order of their numbers, in the places those
// members held; nothing when no member moves. A record's members are written in byte order of their keys,
// which for macro keys of one width is the order of their numbers: once the keys of a record written with
// such numbers are numbered again in another order, this puts its members back in the order the new
// numbers give. A record that does not read as written is left as it is.
std::optional<std::string> order_numbered_members(std::string_view text);

}  // namespace ql::plugins::json_plugin
