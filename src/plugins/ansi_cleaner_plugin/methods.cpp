/*
 * Turns raw terminal output into the text a reader would have been left with. Escape sequences are
 * removed first, so that redraws and blank lines are judged on visible characters; then each line
 * is cut down to what follows its last carriage return. The plugin's compress runs this whole
 * clean-up, whereas normalize only removes the sequences.
 */
#include <utility>
#include <vector>

#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/ansi_cleaner_plugin/types.hpp"

namespace ql::plugins::ansi_cleaner_plugin {

namespace utils = core::utils;

namespace {

bool is_blank(std::string_view text) { return utils::trim(text).empty(); }

// Each line's final state, with its line end; the text keeps its ending.
std::string final_states(const std::vector<utils::LineView>& lines) {
  std::vector<utils::LineText> out;
  out.reserve(lines.size());
  for (const utils::LineView& l : lines) {
    std::string_view body = l.body;
    const size_t cr = body.rfind('\r');
    // "10%\r50%\rdone" becomes "done". Only redrawn lines are trimmed or dropped; a blank line
    // without a carriage return is kept.
    if (cr != std::string_view::npos) {
      body = utils::trim(body.substr(cr + 1));
      if (body.empty()) continue;
    }
    out.push_back(utils::LineText::borrowed(body, l.end));
  }
  // The ending comes from the input lines, so it survives even when the last line was dropped.
  return utils::join_lines(std::move(out), utils::text_ending(lines));
}

}  // namespace

std::string clean_terminal_text(std::string_view text) {
  const utils::Regex& escape = utils::ansi_re();
  std::string clean;
  std::string_view view = text;
  if (escape.is_match(text)) {
    clean = escape.replace_all(text, "");
    // view now points into clean, which must outlive the line views cut from it.
    view = clean;
  }
  const std::vector<utils::LineView> lines = utils::cut_lines(view);
  std::string written = final_states(lines);
  if (is_blank(written) && !is_blank(text)) {
    // Nothing readable is left: say how much went.
    const size_t stripped = text.size() - written.size();
    written = "[stripped: " + std::to_string(stripped) + " ANSI bytes]";
    written += utils::text_ending(lines);
  }
  return utils::roi::prefer_non_expanding(text, std::move(written));
}

pd::Detection AnsiCleanerPlugin::detect(const pd::Slice& slice) const {
  // Every escape sequence opens with ESC: one byte search spares the pattern most texts.
  const std::string_view text = slice.view();
  return {text.find('\x1b') != std::string_view::npos && utils::ansi_re().is_match(text), kConfidence};
}

std::vector<pd::DetectLiteral> AnsiCleanerPlugin::detect_literals() const {
  return {{"\x1b", false}};
}

pd::CompressOutcome AnsiCleanerPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine&,
                                                core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(clean_terminal_text(slice.view())));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string AnsiCleanerPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

std::string AnsiCleanerPlugin::normalize(std::string_view text) const { return utils::ansi_re().replace_all(text, ""); }

}  // namespace ql::plugins::ansi_cleaner_plugin
