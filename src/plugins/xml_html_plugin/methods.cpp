/*
 * Claims text that looks like markup and squeezes the white space out from between its tags.
 * Detection counts angle brackets in a bounded prefix, then needs the first markup event to end
 * inside that prefix. Compression is one regex replacement returned as a single text token, and
 * decompression hands its input back unchanged, so the removed blanks are not restored.
 */
#include <algorithm>

#include "core/utils/regex.hpp"
#include "plugins/xml_html_plugin/types.hpp"

namespace ql::plugins::xml_html_plugin {

namespace utils = core::utils;

namespace {

const utils::Regex& between_tags_re() {
  // Built on the first call and reused afterwards; `\s+` also matches line breaks, so tags on
  // separate lines are joined.
  static const utils::Regex re(R"(>\s+<)");
  return re;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of a tag or declaration opened at `from`: one past its closing '>' outside quotes (and, with
// `brackets`, outside a bracketed subset); npos when the text ends first.
size_t tag_end(std::string_view text, size_t from, bool brackets) {
  char quote = 0;
  int depth = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (brackets && c == '[') {
      ++depth;
    } else if (brackets && c == ']' && depth > 0) {
      // The depth test above keeps a stray ']' from making the depth negative, after which no '>'
      // would end the declaration.
      --depth;
    } else if (c == '>' && depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

bool has_after(std::string_view text, size_t from, std::string_view terminator) {
  return from <= text.size() && text.find(terminator, from) != std::string_view::npos;
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // `text[cut]` is the first byte left out. With limit 1000 and a three-byte character at 999,
  // bytes 1000 and 999 are looked at, and the cut lands at 999, before the lead byte.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

bool reads_first_event(std::string_view prefix) {
  if (prefix.empty()) return false;
  if (prefix[0] != '<') return true;  // character data up to the next '<' or the end
  if (prefix.size() < 2 || is_space(prefix[1])) return false;
  const std::string_view rest = prefix.substr(1);
  // The search starts after the opening "<!--", so "<!-->" does not end on its own dashes.
  if (rest.starts_with("!--")) return has_after(prefix, 4, "-->");
  if (rest.starts_with("![CDATA[")) return has_after(prefix, 9, "]]>");
  if (rest.starts_with("?")) return has_after(prefix, 2, "?>");
  // Must follow the comment and CDATA tests, since both also start with '!'.
  if (rest.starts_with("!")) return tag_end(prefix, 2, true) != std::string_view::npos;
  if (rest.starts_with("/")) return false;
  return tag_end(prefix, 1, false) != std::string_view::npos;
}

bool XmlHtmlPlugin::detect_text(std::string_view text) {
  const std::string_view prefix = utf8_prefix(text, kPrefixBytes);
  const auto opens = std::count(prefix.begin(), prefix.end(), '<');
  const auto closes = std::count(prefix.begin(), prefix.end(), '>');
  if (opens < 2 || closes < 2 || prefix.find("</") == std::string_view::npos) return false;
  return reads_first_event(prefix);
}

pd::Detection XmlHtmlPlugin::detect(const pd::Slice& slice) const { return {detect_text(slice.view()), kConfidence}; }

std::string XmlHtmlPlugin::compress_text(std::string_view text) { return between_tags_re().replace_all(text, "><"); }

pd::CompressOutcome XmlHtmlPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine&,
                                            core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_text(slice.view())));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string XmlHtmlPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

}  // namespace ql::plugins::xml_html_plugin
