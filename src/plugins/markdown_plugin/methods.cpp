/*
 * Scores text for Markdown markers, strips HTML comments and masks link queries, the last two by
 * regex replacement. Plain substring searches stand in front of the costlier link, image and
 * comment patterns, so text without the needed literal skips them. Compression yields a single
 * text token and uses neither the dictionary nor the dedup engine.
 */
#include <algorithm>

#include "core/utils/regex.hpp"
#include "plugins/markdown_plugin/types.hpp"

namespace ql::plugins::markdown_plugin {

namespace utils = core::utils;

namespace {

const utils::Regex& comment_re() {
  static const utils::Regex re(R"(<!--.*?-->)");
  return re;
}

const utils::Regex& link_re() {
  static const utils::Regex re(R"(\[(?P<text>.*?)\]\((?P<url>https?://[^\s\)]+)\))");
  return re;
}

const utils::Regex& img_re() {
  static const utils::Regex re(R"(!\[(?P<alt>.*?)\]\((?P<url>https?://[^\s\)]+)\))");
  return re;
}

// The captured group is greedy but stops at white space or ')', so the '?' left for the pattern is
// the last one in that run. What follows up to ')' may include a quoted title, which is then
// masked as well.
const utils::Regex& query_link_re() {
  static const utils::Regex re(R"((\[[^\]\n]*\]\([^)\s]*)\?[^)\n]*\))");
  return re;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

}  // namespace

pd::Detection MarkdownPlugin::detect_text(std::string_view text) {
  // One pass over the line starts finds the heading and list markers.
  bool heading = text.starts_with("# ");
  bool list = false;
  for (size_t nl = text.find('\n'); nl != std::string_view::npos && !(heading && list); nl = text.find('\n', nl + 1)) {
    const std::string_view next = text.substr(nl + 1);
    if (next.starts_with("# ")) heading = true;
    if (next.starts_with("- ") || next.starts_with("* ") || next.starts_with("1. ")) list = true;
  }
  // Both patterns need "](http" somewhere.
  const bool web = contains(text, "](http");
  float score = 0.0f;
  if (heading) score += 0.4f;
  if (web && link_re().is_match(text)) score += 0.3f;
  // An image also satisfies link_re, which matches from its '[', so one web image alone scores 0.6
  // while a plain link alone stays at 0.3 and is not claimed.
  if (web && img_re().is_match(text)) score += 0.3f;
  if (list) score += 0.2f;
  return {score > 0.3f, std::min(score, 1.0f)};
}

pd::Detection MarkdownPlugin::detect(const pd::Slice& slice) const { return detect_text(slice.view()); }

std::string MarkdownPlugin::compress_text(std::string_view text) const {
  if (!options_.strip_html_comments || !contains(text, "<!--")) return std::string(text);
  return comment_re().replace_all(text, "");
}

pd::CompressOutcome MarkdownPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine&,
                                             core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_text(slice.view())));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string MarkdownPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

std::string MarkdownPlugin::normalize(std::string_view text) const {
  // For example "[a](p?q=1)" becomes "[a](p?...)".
  return query_link_re().replace_all(text, "$1?...)");
}

}  // namespace ql::plugins::markdown_plugin
