// The ANSI cleaner: removes terminal control sequences and keeps, of each line a terminal redrew with
// carriage returns, only its final state (trimmed; the line is dropped when that state is blank).
//
// Each kept line keeps its own line end ("\n" or "\r\n") and the text keeps its ending: a carriage return
// ending the text is the last line's end, not a redraw. A text left blank although it held something is
// written as the note "[stripped: <n> ANSI bytes]" with the text's ending. The result is kept only when it
// is not longer than the input. Lossy by design: the escape sequences, redraw history and the blanks
// trimmed around a redrawn line's final state, and lines whose final state is blank. Decompression is
// the identity. Its result goes on to the smart-path plugin.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::ansi_cleaner_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "ansi_cleaner";
inline constexpr uint8_t kPriority = 255;
inline constexpr float kConfidence = 0.1f;
inline constexpr std::string_view kNextPlugin = "smart_path";

class AnsiCleanerPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Claims a text holding a terminal escape sequence; the confidence is 0.1 either way.
  pd::Detection detect(const pd::Slice& slice) const override;
  std::vector<pd::DetectLiteral> detect_literals() const override;
  // One Text token named "ansi_cleaner"; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // The identity: every byte comes back as given.
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }
  std::vector<std::string_view> next_plugins() const override { return {kNextPlugin}; }
  // The text without its escape sequences; nothing else changes.
  std::string normalize(std::string_view text) const override;
};

// The whole clean-up of one text, the non-expanding guard included.
std::string clean_terminal_text(std::string_view text);

}  // namespace ql::plugins::ansi_cleaner_plugin
