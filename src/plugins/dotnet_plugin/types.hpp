// The .NET plugin: shortens the output of `dotnet build` and `dotnet test` runs.
//
// - A stack-frame line ("   at Ns.Type.Method(Arg a, Int32 b) in /src/File.cs:line 42") becomes
//   "  at Ns.Type.Method(...) in /src/File.cs:line 42": its indentation, argument list and any text after
//   the location are dropped by design (the line is not restored).
// - A C# compiler error line ("Program.cs(12,17):  error   CS1002:  ; expected") is written with single
//   blanks after the position, around "error" and after the code.
// Both rewrites act on one line at a time; every other line, and every line end, stays as written. The
// rewrite is kept only when it is not longer than the input. Decompression is the identity.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::dotnet_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "dotnet";
inline constexpr uint8_t kPriority = 120;
// Detection scores: a namespace word ("System." or "Microsoft."), a stack frame, a compiler error line.
inline constexpr float kNamespaceScore = 0.3f;
inline constexpr float kFrameScore = 0.4f;
inline constexpr float kMsbuildScore = 0.5f;

struct DotNetOptions {
  bool rewrite_stack_frames = true;    // stack-frame lines lose their argument lists
  bool rewrite_msbuild_errors = true;  // compiler error lines get single blanks
  bool third_switch = false;           // carried by the registry row; gates nothing
};

// The parts of a stack-frame line, views into it; `file` and `line` are empty when it names no location.
struct StackFrame {
  std::string_view method;
  std::string_view file;
  std::string_view line;
};
// The frame pattern's match on one line: through the compiled pattern, and read by hand for lines of ASCII
// bytes (the same matches, without the pattern's capture work); match_frame picks the reader.
std::optional<StackFrame> match_frame_pattern(std::string_view line);
std::optional<StackFrame> match_frame_ascii(std::string_view line);
std::optional<StackFrame> match_frame(std::string_view line);
// The short form of a stack-frame line ("  at <method>(...)" and " in <file>:line <n>" when the frame
// names a file), or nothing when the line is not a frame.
std::optional<std::string> rewrite_stack_frame(std::string_view line);
// A C# compiler error line in single-blank spacing, or nothing when the line is not one.
std::optional<std::string> rewrite_msbuild_error(std::string_view line);
// Whether any line of `text` is a stack frame / a compiler error line that the rewrite respaces.
bool has_stack_frame(std::string_view text);
bool has_msbuild_error(std::string_view text);
// The whole rewrite of one text, the non-expanding guard included.
std::string compress_dotnet_text(const DotNetOptions& options, std::string_view text);

class DotNetPlugin final : public pd::Plugin {
 public:
  DotNetPlugin() = default;
  explicit DotNetPlugin(DotNetOptions options) : options_(options) {}
  const DotNetOptions& options() const { return options_; }

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Score 0.3 for a namespace word, +0.4 for a stack frame, +0.5 for a compiler error line with blanks to
  // respace; claimed above 0.3, the score (at most 1) as confidence.
  pd::Detection detect(const pd::Slice& slice) const override;
  // "(": a namespace word alone is no claim, and a frame and a compiler error line both hold one.
  std::vector<pd::DetectLiteral> detect_literals() const override;
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }
  // Windows user folders ("D:\Users\alice\") masked as "C:\Users\[USER]\".
  std::string normalize(std::string_view text) const override;

  static pd::Detection detect_text(std::string_view text);

 private:
  DotNetOptions options_;
};

}  // namespace ql::plugins::dotnet_plugin
