// The fallback plugin: a light, line-oriented clean-up for any text no other plugin takes.
//
// It removes terminal escapes, carriage-return redraws, trailing blanks and runs of blank lines, and
// folds runs of identical lines into "<line> ×<n>". Clock times and tabs stay as written: the text is
// nobody's own format, so a time is what a reader needs from the line, and a tab may separate columns
// (dpkg.log, /proc/cpuinfo, TSV), a trailing one an empty last field, a line of them a row of empty
// fields. Masking times as "[T] ", turning tabs into one blank, dropping rule/progress lines, keying
// long lines as macros and cross-slice deduplication of lines exist as switches but are off in the
// default settings. Each line keeps its own line end ("\n" or "\r\n") and the
// text keeps its ending (with or without a final line feed).
//
// Its decompression is the identity: the clean-up is not undone, and any macro key it wrote is a
// dictionary token that rehydration resolves.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/dedup_engine/dedup_engine.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"

namespace ql::plugins::generic_text_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "generic_text";
inline constexpr uint8_t kPriority = 160;
inline constexpr float kConfidence = 0.11f;
// Lines of at least this many bytes are keyed as macros when `dictionary_lines` is on.
inline constexpr size_t kDictionaryLineMin = 24;

// The eight switches, in their fixed order. The defaults are the settings the registry builds.
struct GenericTextOptions {
  bool squeeze_blank_lines = true;       // a blank line right after a kept blank line is dropped
  bool trim_trailing_whitespace = true;  // blanks at the end of each line are removed (a tab ends a field)
  bool tabs_to_spaces = false;           // every tab becomes one blank (loses column separators)
  bool collapse_repeats = true;          // a run of identical adjacent lines becomes "<line> ×<n>"
  bool mask_timestamps = false;          // a leading clock time (optional date) becomes "[T] " (loses it)
  bool drop_noise_lines = false;         // rule, bullet and progress-only lines are dropped
  bool dictionary_lines = false;         // lines of 24 bytes or more become their macro key
  bool dedup_lines = false;              // each line goes through cross-slice deduplication
};

// One line of the tidied text and the line end written after it ("\n", "\r\n", or, for the text's last
// line, the text's own ending, which may be empty or a lone "\r").
using Line = core::utils::LineText;

class GenericTextPlugin final : public pd::Plugin {
 public:
  GenericTextPlugin() = default;
  explicit GenericTextPlugin(GenericTextOptions options) : options_(options) {}

  const GenericTextOptions& options() const { return options_; }

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Claims any text with a non-blank character; the confidence is 0.11 either way.
  pd::Detection detect(const pd::Slice& slice) const override;
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // The identity: every byte comes back as given.
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }

 private:
  GenericTextOptions options_;
};

// A leading clock time with optional date, fraction and zone ("Z", "+02:00"), and the white space after it.
const core::utils::Regex& timestamp_re();

// The whole clean-up of one text; never fails. Returns one Text token named "generic_text".
pd::CompressResult compress_generic_text(const GenericTextPlugin& plugin, const pd::Slice& slice,
                                         const core::dictionary_engine::DictionaryEngine& dict,
                                         core::dedup_engine::DedupEngine& dedup);
// The same clean-up on a bare text.
std::string tidy_text(const GenericTextOptions& options, std::string_view text,
                      const core::dictionary_engine::DictionaryEngine& dict, core::dedup_engine::DedupEngine& dedup,
                      std::string_view end_after = {});
// tidy_text without its first test: every line cut out and cleaned up.
std::string tidy_text_line_by_line(const GenericTextOptions& options, std::string_view text,
                                   const core::dictionary_engine::DictionaryEngine& dict,
                                   core::dedup_engine::DedupEngine& dedup, std::string_view end_after = {});
// Whether the clean-up surely gives `text` back as it is (it may still when this says no): no escape,
// carriage return, trailing blank, run of blank lines or pair of equal adjacent lines, and none of the
// switches that rewrite other lines on.
bool is_tidy(const GenericTextOptions& options, std::string_view text);

// A line made only of rule, bullet or ellipsis characters, or a progress counter such as "=====> 60%".
bool is_noise_line(std::string_view line);
// The line's macro key when the line has 24 bytes or more and the key is shorter; otherwise the line.
std::string dictionary_line(const core::dictionary_engine::DictionaryEngine& dict, std::string_view line);
// Folds each run of adjacent lines with equal text into one line (see mark_repeat); the folded line keeps
// the line end of the run's last line. Two lines whose ends differ by a carriage return ("\r\n" against
// "\n", or against the unknown end of a last line) are never folded: one of the ends would be lost.
// `end_after`: the end written after a last line that has none in the text (empty: not known).
std::vector<Line> collapse_repeat_lines(std::vector<Line> lines, std::string_view end_after = {});
// Leaves the line itself for a count below 2, otherwise makes it "<line> ×<count>".
void mark_repeat(Line& line, size_t count);

}  // namespace ql::plugins::generic_text_plugin
