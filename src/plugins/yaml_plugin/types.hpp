// The YAML plugin: a YAML document becomes one record, the header line "$YAML|" and the document written
// again in block style: nesting deeper than 20 levels becomes "...depth limit...", sequences keep their
// first 50 items and a "... <n> more elements truncated ..." item, strings longer than 100 bytes and
// mapping keys of ten bytes or more go to the dictionary: a plain scalar that reads back the same when
// written plain is stored as written and its key written plain, any other as it stands between double
// quotes with its key written double-quoted, so the restored record parses to the same document. Comments, anchors (aliases are written out) and
// layout are lost by design, and so are the pruned parts; the record keeps the text's final line end.
//
// Not rewritten (they count as not parsing, in detect too): several documents, a scalar root, a mapping
// that repeats a key, explicit tags, complex keys, nesting past 256 levels, a document whose aliases
// expand past the size of the text, and a text laid out as no YAML writer would (tabs, the aligned values
// of /proc files and other tools' "key: value" listings). A line scan refutes most logs before any parse:
// their first line is no mapping key, or a top-level key repeats. Decompression drops the header lines; rehydration resolves
// the keys. The record goes on to the smart-path plugin.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::yaml_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "yaml";
inline constexpr uint8_t kPriority = 145;
inline constexpr float kConfidence = 0.85f;
inline constexpr std::string_view kHeader = "$YAML|";
inline constexpr std::string_view kDepthMarker = "...depth limit...";
inline constexpr size_t kDetectLines = 20;
inline constexpr size_t kDetectMinLines = 4;

struct YamlOptions {
  size_t max_array_items = 50;
  size_t string_threshold = 100;
  size_t max_depth = 20;
  bool compress_keys = true;

  bool operator==(const YamlOptions&) const = default;
};

// False when a line scan shows the text cannot be one YAML mapping or sequence document: its first
// significant line at column 0 is neither a mapping key nor an item or other node start, a later plain
// line at column 0 is no key, a top-level key repeats, or nesting runs past 256.
bool may_be_yaml_document(std::string_view text);
// True when the text is laid out as no YAML writer lays out a document, in a way its rewrite would lose: a
// tab on any line but a comment (cpuinfo's "key\t: value", "Uid:\t0\t0"), or two key lines padded around
// their colon, blanks before it or more than one after it ("MemTotal:       24682168 kB"); lines inside a
// "|" or ">" block scalar are not read for padding.
bool laid_out_as_no_yaml_writer_would(std::string_view text);
// True when the text opens with a line of tabs and spaces (a tab among them) and then a plain key of
// letters, digits and '_' followed by ":" and a space, a tab, a line feed or the end ("\tmodified:   a.cpp"). Tabs are
// no indentation: the parser then refuses the key, and such a text is never one document.
bool opens_with_tab_indented_key(std::string_view text);

class YamlPlugin final : public pd::Plugin {
 public:
  YamlPlugin() = default;
  explicit YamlPlugin(YamlOptions options) : options_(options) {}
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Claims on four or more of the first 20 lines starting with '-' or "key:" (after indentation), in a text
  // laid out as a YAML writer lays it out that is one document to rewrite; the rewrite loses comments,
  // layout, anchors and the pruned parts. The confidence is 0.85 either way. No literals are declared:
  // the lines counted need only a '-' or a ':', which most slices hold.
  pd::Detection detect(const pd::Slice& slice) const override;
  // Stops at the line counts or the first lines when they show the slice is no document.
  std::optional<pd::Detection> detect_if_above(const pd::Slice& slice, float threshold) const override;
  bool detects_if_above() const override { return true; }
  // One Text token named "yaml"; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // Every line that is exactly the header goes, with its line end.
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  std::vector<std::string_view> record_tags() const override { return {kHeader}; }
  pd::DecoderReach decoder_reach() const override { return pd::DecoderReach::TaggedLines; }
  std::vector<std::string_view> next_plugins() const override { return {"smart_path"}; }
  // The document written again without pruning or keys; a copy of the text when it is not rewritable.
  std::string normalize(std::string_view text) const override;

  static bool counted_lines_suffice(std::string_view text);
  // The document written (no header, no final line end) with `dict` for keys, or nothing.
  std::optional<std::string> write_document(std::string_view text, const core::dictionary_engine::DictionaryEngine& dict,
                                            bool prune) const;
  // The record of `text`; `line_end` is the line end that follows it in the input when it holds none of
  // its own ("\n" or "\r\n"), read with the document but left to follow the record.
  std::string compress_text(std::string_view text, const core::dictionary_engine::DictionaryEngine& dict,
                            std::string_view line_end = {}) const;

 private:
  YamlOptions options_;
};

}  // namespace ql::plugins::yaml_plugin
