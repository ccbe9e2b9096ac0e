// The Python traceback plugin: folds deep, chained and repeated tracebacks and writes headers, frames and
// exception lines as compact records with path and package tokens.
//
// The first stage is chosen by what the whole text holds (H headers "Traceback (most recent call last):",
// F occurrences of "  File "):
//   - H <= 1 and F > 15: a traceback keeps its first 15 frame lines; the 16th becomes
//     "[STACK] <n> frames (first 15 shown, <n-15> omitted)" with the traceback's own frame count (the
//     source lines under the dropped frames stay);
//   - H <= 1 with "During handling of the above exception": the first such sentence stays, the second
//     becomes "[CHAINED] <n> exceptions (see details below)" with the number of sentences, later ones go;
//   - H >= 2: each distinct traceback (header to exception line, compared whole) stays, a repeat of one
//     becomes "[DUPLICATE] Similar <Type> #<k>: <exception line>" (k: the how-manyth of that same
//     traceback); a traceback without an exception line stays as
//     it is; "[SUMMARY] <total> exceptions: <count> <Type>, ..." (count descending, then name) follows
//     while the whole still reads no more tokens than the input.
// The record pass then writes, inside a traceback, records whose restore gives the line back byte for byte
// and that read fewer tokens than the line:
//   "$PY|TB"                            the header line alone
//   "$PY|FL|<line>|<function>|<file>"   '  File "<file>", line <line>, in <function>' (two spaces)
//   "$PY|EX|<type>|<message>"           "<type>: <message>", the type a dotted name
// The last field takes the rest of the line, "|" included. The file's directory part becomes a path token;
// a type that is not a recognised exception name becomes a package token. Every other line, and every
// line that a record would not give back exactly, is kept as written. Each kept line keeps its own line
// end and the text its final-line-feed state. The rewrite is kept only when it is not longer than the
// input (the summary line is added on top). The folding is not undone; `decompress` restores the records.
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

namespace ql::plugins::python_traceback_plugin {

namespace pd = core::plugin_dispatcher;
using core::utils::KeptLine;

inline constexpr std::string_view kName = "python_traceback";
inline constexpr uint8_t kPriority = 80;
inline constexpr float kConfidence = 0.9f;
inline constexpr size_t kMaxFramesShown = 15;

inline constexpr std::string_view kHeader = "Traceback (most recent call last):";
inline constexpr std::string_view kChainSentence = "During handling of the above exception";
inline constexpr std::string_view kHeaderTag = "$PY|TB";
inline constexpr std::string_view kFrameTag = "$PY|FL|";
inline constexpr std::string_view kExceptionTag = "$PY|EX|";

class PythonTracebackPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Claims a text holding a traceback header or '.py", line '; the confidence is 0.9 either way.
  pd::Detection detect(const pd::Slice& slice) const override;
  std::vector<pd::DetectLiteral> detect_literals() const override;
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  std::vector<std::string_view> record_tags() const override { return {kHeaderTag, kFrameTag, kExceptionTag}; }
  pd::DecoderReach decoder_reach() const override { return pd::DecoderReach::TaggedLines; }
};

// The whole rewrite of one text, the non-expanding guard included.
std::string compress_traceback_text(std::string_view text, const core::dictionary_engine::DictionaryEngine& dict);

// A dotted identifier (segments of letters, digits and '_', not starting with a digit) that is one of
// Python's built-in exception names or ends in Error, Exception or Warning.
bool is_recognised_exception_name(std::string_view name);
// The exception type a line names before its first colon (trimmed), when that is a recognised name.
std::optional<std::string_view> extract_exception_type(std::string_view line);

// First-stage passes; notes live in `notes`, which the returned lines view.
using core::utils::Notes;
std::vector<KeptLine> truncate_deep_stack(const std::vector<KeptLine>& lines, Notes& notes);
std::vector<KeptLine> compress_chained_exceptions(const std::vector<KeptLine>& lines, Notes& notes);
std::vector<KeptLine> dedupe_similar_exceptions(const std::vector<KeptLine>& lines, Notes& notes);
// The summary line over the input's lines, or nothing when no line names a recognised type.
std::optional<std::string> exception_summary(const std::vector<KeptLine>& lines);

// Records (parser.cpp). `in_traceback` is the record pass's state: set by a header, cleared by an
// exception line. Appends the line's record to `out` and returns true, or returns false (line kept).
bool write_record(std::string_view line, bool& in_traceback, const core::dictionary_engine::DictionaryEngine& dict,
                  std::string& out);
bool restore_record(std::string_view line, core::utils::FieldResolver& resolver, std::string& out);

}  // namespace ql::plugins::python_traceback_plugin
