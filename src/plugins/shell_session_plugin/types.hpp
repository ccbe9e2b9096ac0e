// The shell-session plugin: captured terminal transcripts (Unix shells, PowerShell, the Windows command
// interpreter) become command blocks, one per prompt that carries a command. Bulk output of well-known
// commands is counted (robocopy file lines, curl/wget progress rows, archive file lines), runs of idle
// prompts fold into one line, columnar listings lose their alignment blanks, Windows volume and summary
// lines go, and secret-looking environment values are masked as NAME=[REDACTED]. Every written line keeps
// the input line's own end. What goes is not restored: decompress gives its text back as it stands.
//
// The follow-up plugins run on every block of a claimed text, so a text is claimed only when it holds a
// prompt sign and at least one prompt line that carries a command: prose, Markdown headings or compiler
// arrows ("--> src/main.rs") are left to their own plugins.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::shell_session_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "shell_session";
inline constexpr uint8_t kPriority = 200;
inline constexpr float kConfidence = 0.4f;
// A transcript with a prompt line that carries a command (the claim itself) ranks with the plugins made
// for a text, ahead of the path plugin of last resort, and after every other plugin made for it.
inline constexpr float kClaimedConfidence = 0.5f;

enum class CommandType : uint8_t {
  Other = 0,
  Env,
  Listing,
  Robocopy,
  Download,
  Xcopy,
  Tree,
  ProcessList,
  Top,
  Find,
  Archive,
  DiskUsage,
};

namespace parser {
// The command blocks of a transcript, in order; their concatenation is the rewritten transcript.
std::vector<std::string> compress_shell_session_blocks(std::string_view text);
// Whether some line is a prompt followed by a command.
bool has_command_prompt(std::string_view text);
// What a command does, from its first word after leading NAME=value assignments.
CommandType parse_command_type(std::string_view command);
}  // namespace parser

class ShellSessionPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  pd::Detection detect(const pd::Slice& slice) const override;
  std::vector<pd::DetectLiteral> detect_literals() const override;
  pd::Detection detect_text(std::string_view text) const;
  // One Text token per command block, named "shell_session"; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const override {
    return std::string(text);
  }
  bool decompress_is_identity() const override { return true; }
  std::vector<std::string_view> next_plugins() const override {
    return {"rust_go", "git_diff", "kubernetes_docker", "pytest", "nodejs", "terraform", "maven", "bazel"};
  }
};

}  // namespace ql::plugins::shell_session_plugin
