#include "plugins/shell_session_plugin/types.hpp"

namespace ql::plugins::shell_session_plugin {

pd::Detection ShellSessionPlugin::detect(const pd::Slice& slice) const { return detect_text(slice.view()); }

pd::Detection ShellSessionPlugin::detect_text(std::string_view text) const {
  for (std::string_view sign : {"$ ", "# ", "> ", "PS ", "~$", "C:\\"}) {
    if (text.find(sign) != std::string_view::npos) return {parser::has_command_prompt(text), kConfidence};
  }
  return {false, kConfidence};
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
