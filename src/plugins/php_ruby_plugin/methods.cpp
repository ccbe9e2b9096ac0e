#include <algorithm>
#include <array>
#include <vector>

#include "core/utils/regex.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "plugins/php_ruby_plugin/types.hpp"

namespace ql::plugins::php_ruby_plugin {

namespace utils = core::utils;

namespace {

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (contains(text, w)) return true;
  }
  return false;
}

const utils::Regex& tag_re() {
  static const utils::Regex re(R"(</?[A-Za-z!][^<>]*>)");
  return re;
}

const utils::Regex& request_id_re() {
  static const utils::Regex re(R"(\b[0-9a-f]{32}\b)");
  return re;
}

constexpr std::array<std::string_view, 6> kErrorSigns = {"Fatal error:", "PHP Stack trace:", "Uncaught Error:",
                                                         "ActionView::Template::Error", ".rb:", "rake aborted!"};
constexpr std::array<std::string_view, 3> kPageSigns = {"<title>Whoops!", "exception_title", "sf-stacktrace"};

// Whether `text` is an error page of its own: a framework's page sign, or a PHP or Rails error phrase. A
// ".rb:" alone marks a Ruby trace, but any page naming a Ruby file holds it: no licence to take its markup.
bool has_markup(std::string_view text) { return contains(text, "<html>") || contains(text, "<div"); }

bool is_error_page(std::string_view text) {
  if (!has_markup(text)) return false;
  if (contains_any(text, kPageSigns)) return true;
  return std::any_of(kErrorSigns.begin(), kErrorSigns.end(),
                     [&](std::string_view sign) { return sign != ".rb:" && contains(text, sign); });
}

}  // namespace

std::string strip_html(std::string_view text) { return tag_re().replace_all(text, ""); }

pd::Detection PhpRubyPlugin::detect(const pd::Slice& slice) const {
  const std::string_view text = slice.view();
  // Every sign in any ASCII case first: one pass over the text, which each exact search below needs.
  static const infra_tools_common::AsciiWords any_case = [] {
    std::vector<std::string_view> signs(kErrorSigns.begin(), kErrorSigns.end());
    signs.insert(signs.end(), kPageSigns.begin(), kPageSigns.end());
    return infra_tools_common::AsciiWords(signs);
  }();
  if (!any_case.found_in(text)) return {false, 0.0f};
  // Markup that is no error page has nothing of this plugin's to rewrite: the markup plugin reads it.
  if (has_markup(text) && !is_error_page(text)) return {false, 0.0f};
  if (contains_any(text, kErrorSigns)) return {true, 0.9f};
  if (contains_any(text, kPageSigns)) return {true, 0.95f};
  return {false, 0.0f};
}

std::vector<pd::DetectLiteral> PhpRubyPlugin::detect_literals() const {
  std::vector<pd::DetectLiteral> literals;
  for (std::string_view sign : kErrorSigns) literals.push_back({std::string(sign), false});
  for (std::string_view sign : kPageSigns) literals.push_back({std::string(sign), false});
  return literals;
}

pd::CompressOutcome PhpRubyPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine&,
                                            core::dedup_engine::DedupEngine&, utils::Arena&) const {
  const std::string_view text = slice.view();
  const bool page = options_.html_stripping && is_error_page(text);
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(page ? strip_html(text) : std::string(text)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string PhpRubyPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

std::string PhpRubyPlugin::normalize(std::string_view text) const {
  const std::string base = options_.html_stripping ? strip_html(text) : std::string(text);
  return request_id_re().replace_all(base, "[ID]");
}

}  // namespace ql::plugins::php_ruby_plugin
