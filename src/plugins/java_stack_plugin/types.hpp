// The Java stack-trace plugin: folds repeated, deep and suppressed Java/Kotlin traces and writes exception
// heads, "Caused by:" lines and frames as compact records with package tokens.
//
// Five passes, each over the previous one's lines (every kept line keeps its own line end; the text keeps
// its final-line-feed state; notes end in "\n"):
//   1. identical "Exception in thread" blocks (the head and the non-blank lines up to a blank line or the
//      next head; texts compared, not hashes) are kept once; the second copy becomes
//      "[DUPLICATE] Same exception occurred <n> times (first shown)" with the real number of copies, later
//      copies (and the blank line that ended them) leave no trace;
//   2. each exception section keeps its first 20 frames; frame 21 becomes
//      "[STACK] <n> frames (first 20 shown, <n-20> omitted)" with the section's own frame count;
//   3. only the first "Suppressed:" section keeps its frames; the second "Suppressed:" line becomes
//      "[SUPPRESSED] <n> exceptions (details omitted)" with the number of suppressed sections in the text;
//   4. "[SUMMARY] <total> exceptions: <count> <Name>, ..." counts the simple names of the "java." classes
//      named by the remaining "Exception in thread" heads (count descending, then name), added only while
//      the whole still reads no more tokens than the input;
//   5. records, each written only when its restore gives the line back byte for byte and it reads fewer
//      tokens than the line:
//        "$JEX|<head>|<class>|<tail>"   a head: text before "java.", encoded class, ":" and the rest
//        "$JCB|<class>|<tail>"          a line starting "Caused by: "
//        "$JST|<package>|<member>|<location>"   a frame indented by one tab: "\tat pkg.Class.method(...)"
//      The last field takes the rest of the line, "|" included. Packages of 5 bytes or more become package
//      tokens; a class whose simple name ends in Exception, Error or Throwable keeps that name readable.
// The rewrite is kept only when it is not longer than the input. With the road's timestamp converter a
// leading bracketed UTC stamp becomes an offset "[T+<ms>ms]" (not undone). Folding is not undone either;
// `decompress` restores the records only, every other byte staying as it is.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/record_fields.hpp"

namespace ql::plugins::java_stack_plugin {

namespace pd = core::plugin_dispatcher;
using core::utils::KeptLine;

inline constexpr std::string_view kName = "java_stack";
inline constexpr uint8_t kPriority = 86;
inline constexpr size_t kMaxFramesShown = 20;

inline constexpr std::string_view kHeadTag = "$JEX|";
inline constexpr std::string_view kCauseTag = "$JCB|";
inline constexpr std::string_view kFrameTag = "$JST|";

class JavaStackPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // 0.9 for a text with "at " and ".java:" or ".kt:"; else 0.95 with "Exception in thread" or "Caused by:".
  pd::Detection detect(const pd::Slice& slice) const override;
  std::vector<pd::DetectLiteral> detect_literals() const override;
  // The five passes without a timestamp converter; one owned Text token.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // The same with the road's converter; the token refers to a copy in the road's arena.
  pd::CompressOutcome compress_with_context(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                                            core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena,
                                            core::timestamp_converter::TimestampConverter& converter) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  std::vector<std::string_view> record_tags() const override { return {kHeadTag, kCauseTag, kFrameTag}; }
  pd::DecoderReach decoder_reach() const override { return pd::DecoderReach::TaggedLines; }
};

// The whole rewrite of one text, the non-expanding guard included.
std::string compress_lines_to_text(std::string_view text, const core::dictionary_engine::DictionaryEngine& dict,
                                   core::timestamp_converter::TimestampConverter* converter);

// Line tests of the passes.
bool is_thread_head(std::string_view line);  // contains "Exception in thread"
bool is_cause_line(std::string_view line);   // "Caused by:" at the start, after at most one tab
bool is_suppressed_line(std::string_view line);  // "Suppressed:" after leading white space
bool is_frame_line(std::string_view line);       // "at " after leading white space
bool is_exception_head(std::string_view line);   // a whole line: dotted class ending Exception/Error/Throwable[: ...]

// The three folding passes. The notes they write live in `notes` (a deque: adding one moves no other), which
// the returned lines view.
using core::utils::Notes;
std::vector<KeptLine> dedupe_same_stack(const std::vector<KeptLine>& lines, Notes& notes);
std::vector<KeptLine> truncate_deep_stack(const std::vector<KeptLine>& lines, Notes& notes);
std::vector<KeptLine> compress_suppressed_exceptions(const std::vector<KeptLine>& lines, Notes& notes);
// The summary line, or nothing when no head names a "java." class.
std::optional<std::string> exception_summary(const std::vector<KeptLine>& lines);
// The simple name of the "java." class a head names, or nothing.
std::optional<std::string_view> extract_exception_type(std::string_view line);

// Records (parser.cpp).
bool is_exception_like(std::string_view simple_name);
std::string encode_exception_class_name(std::string_view class_text, const core::dictionary_engine::DictionaryEngine& dict);
// Appends the record for `line` to `out` and returns true, or returns false when the line is not a record
// line or its record would not give it back exactly.
bool write_record(std::string_view line, const core::dictionary_engine::DictionaryEngine& dict, std::string& out);
// Appends the line a record stands for; false when `line` is not a well-formed record.
bool restore_record(std::string_view line, core::utils::FieldResolver& resolver, std::string& out);

}  // namespace ql::plugins::java_stack_plugin
