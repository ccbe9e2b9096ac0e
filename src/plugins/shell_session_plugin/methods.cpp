/*
 * Decides whether a text is a shell transcript and hands its compression to the parser, wrapping
 * each block that comes back as one text token. Detection looks for the prompt signs first, and
 * has_command_prompt walks the lines only when one of them occurs.
 */
#include "plugins/shell_session_plugin/types.hpp"

#include <array>

namespace ql::plugins::shell_session_plugin {

pd::Detection ShellSessionPlugin::detect(const pd::Slice& slice) const { return detect_text(slice.view()); }

namespace {
// A prompt shows one of these signs.
constexpr std::array<std::string_view, 6> kPromptSigns = {"$ ", "# ", "> ", "PS ", "~$", "C:\\"};
}  // namespace

pd::Detection ShellSessionPlugin::detect_text(std::string_view text) const {
  // The first sign found settles the answer: has_command_prompt is given the whole text, so
  // searching for another sign could not change it.
  for (std::string_view sign : kPromptSigns) {
    if (text.find(sign) == std::string_view::npos) continue;
    const bool claims = parser::has_command_prompt(text);
    return {claims, claims ? kClaimedConfidence : kConfidence};
  }
  return {false, kConfidence};
}

std::vector<pd::DetectLiteral> ShellSessionPlugin::detect_literals() const {
  std::vector<pd::DetectLiteral> literals;
  // Built from the table detect_text searches, so a sign added there reaches both.
  for (std::string_view sign : kPromptSigns) literals.push_back({std::string(sign), false});
  return literals;
}

pd::CompressOutcome ShellSessionPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine&,
                                                 core::dedup_engine::DedupEngine&, core::utils::Arena&) const {
  std::vector<pd::Token> tokens;
  for (std::string& block : parser::compress_shell_session_blocks(slice.view())) {
    tokens.push_back(pd::Token::text(std::move(block)));
  }
  return pd::CompressResult::of(std::move(tokens), kName);
}

}  // namespace ql::plugins::shell_session_plugin
