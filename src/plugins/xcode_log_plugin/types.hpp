// The Xcode build-log plugin: build steps, tool invocations, `cd` lines and "Using response file:" lines
// become "$XC|..." records whose paths are path-dictionary tokens; each run of compiler and libtool probe
// lines (fed /dev/null) folds into one counting record. A step's tail ("(in target ...)", one per target)
// is a macro token; a tool's argument list keeps its paths as path tokens and becomes a macro token only
// when it stands more than once in the text (a key for a single use would only add its own length).
//
//   "<Step> <dest> [<src>] (in target ...)"   -> "$XC|C|<Step>|<dest>|<src>|<tail>"     (src may be empty)
//   "<spaces><tool> <args>"                   -> "$XC|B|<width>|<tool>|<args>"
//   "<spaces>cd <dir>"                        -> "$XC|CD|<width>|<dir>"
//   "<spaces>Using response file: <file>"     -> "$XC|RF|<width>|<file>"
//   k probe lines in a row                    -> "$XC|PROBE|x<k>"                         (lines not restored)
//
// A record is written only when its restore gives the line back byte for byte (single blanks between the
// fields, indentation of spaces only, no '|' in a field that the restore splits, a width of at most
// kMaxWidth); every other line stays as written. Every line keeps its own end, a folded probe run the end
// of its last line, so the text keeps its final-line-feed state. Decompression rebuilds the records at line
// starts only; the pipeline's record-tag escape keeps the user's own "$XC|" lines away from it. A width
// that is not a number reads as 0; one above kMaxWidth leaves the record line as it stands.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/record_fields.hpp"

namespace ql::plugins::xcode_log_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "xcode_log";
inline constexpr uint8_t kPriority = 195;
inline constexpr std::string_view kNextPlugin = "smart_path";
inline constexpr std::string_view kCommandTag = "$XC|C|";
inline constexpr std::string_view kToolTag = "$XC|B|";
inline constexpr std::string_view kCdTag = "$XC|CD|";
inline constexpr std::string_view kResponseFileTag = "$XC|RF|";
inline constexpr std::string_view kProbeTag = "$XC|PROBE|x";
inline constexpr std::string_view kCdPrefix = "cd ";
inline constexpr std::string_view kResponseFilePrefix = "Using response file: ";
// Detection reads this many first lines and claims a share of at least kDetectShare.
inline constexpr size_t kDetectLines = 20;
inline constexpr float kDetectShare = 0.2f;
// A step line's target tail, and the places a tool line's binary stands in.
inline constexpr std::string_view kInTarget = "(in target";
inline constexpr std::string_view kXcodeBundle = "/Applications/Xcode.app/";
inline constexpr std::string_view kUsrBin = "/usr/bin/";
// The widest indentation a record restores; a wider one in a document is left as written.
inline constexpr uint64_t kMaxWidth = 4096;

// A build-step line ("CompileC <dest> <src> (in target ...)"), views into it.
struct CommandLine {
  std::string_view cmd;
  std::string_view dest;
  std::string_view src;  // empty when the step names one path only
  std::string_view rest;  // from "(in target" to the line's end
};

// A tool invocation from the Xcode bundle or /usr/bin, views into it.
struct ToolLine {
  std::string_view indent;
  std::string_view bin;
  std::string_view args;
};

// A `cd` or response-file line: the count of leading white-space characters and the trimmed operand.
struct PrefixedLine {
  size_t width = 0;
  std::string_view operand;
};

std::optional<CommandLine> match_command(std::string_view line);
std::optional<ToolLine> match_tool(std::string_view line);
// `prefix` is kCdPrefix or kResponseFilePrefix: every leading repetition of it is taken off.
std::optional<PrefixedLine> match_prefixed(std::string_view line, std::string_view prefix);
// A line holding "/dev/null" and "clang" or "libtool".
bool is_probe_line(std::string_view line);

// The width field of a record: a decimal number, optionally after '+', of at most kMaxWidth; 0 when the
// field does not read as a number; nothing when it is larger than kMaxWidth.
std::optional<uint64_t> read_width(std::string_view field);

// A line that a record gives back byte for byte, views into it.
struct LineRecord {
  enum class Kind : uint8_t { Command, Tool, Cd, ResponseFile };
  Kind kind = Kind::Command;
  size_t width = 0;        // Tool, Cd, ResponseFile: spaces of indentation
  std::string_view cmd;    // Command: the step word
  std::string_view path;   // the destination, tool, directory or response file
  std::string_view src;    // Command: the source, possibly empty
  std::string_view text;   // Command: the "(in target" tail; Tool: the arguments
};

// The record of one line (not a probe line), or nothing when the line is none or its record would not
// give it back.
std::optional<LineRecord> read_record(std::string_view line);
// Appends the record. Paths become path tokens; the free text has its paths as path tokens and, with
// `text_as_macro`, is written as its macro token.
void write_record(const LineRecord& record, core::dictionary_engine::DictionaryEngine& dict, bool text_as_macro,
                  std::string& out);
// Appends the line a record stands for and returns true, or returns false (the line stays as written).
bool restore_record(std::string_view line, core::utils::FieldResolver& resolver, std::string& out);
// The whole rewrite of one text, the non-expanding guard included.
std::string compress_xcode_text(std::string_view text, core::dictionary_engine::DictionaryEngine& dict);

class XcodeLogPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Share of the first 20 lines that are build steps, tool invocations, or mention "xcodebuild",
  // "CompileC " or "Linking "; claimed at 0.2 or more, the share as confidence.
  pd::Detection detect(const pd::Slice& slice) const override;
  std::vector<pd::DetectLiteral> detect_literals() const override;
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  std::vector<std::string_view> record_tags() const override {
    return {kCommandTag, kToolTag, kCdTag, kResponseFileTag};
  }
  pd::DecoderReach decoder_reach() const override { return pd::DecoderReach::TaggedLines; }
  std::vector<std::string_view> next_plugins() const override { return {kNextPlugin}; }
  // The per-project folder under DerivedData ("<name>-<hash>") masked as "[PROJECT]".
  std::string normalize(std::string_view text) const override;

  static pd::Detection detect_text(std::string_view text);
};

}  // namespace ql::plugins::xcode_log_plugin
