#include <algorithm>
#include <sstream>
#include <utility>

#include <toml++/toml.h>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/tool_signs.hpp"
#include "plugins/structured_common/types.hpp"
#include "plugins/toml_ini_plugin/types.hpp"

namespace ql::plugins::toml_ini_plugin {

namespace utils = core::utils;
namespace sc = structured_common;

namespace {

const utils::Regex& section_re() {
  static const utils::Regex re(R"(^\s*\[[a-zA-Z0-9_.\-]+\]\s*(#.*)?$)");
  return re;
}

const utils::Regex& keyval_re() {
  static const utils::Regex re(R"(^\s*[a-zA-Z0-9_.\-]+\s*(=\s*))");
  return re;
}

// Whether some key or table header has more than the nesting cap of dotted parts: the reader and writer
// recurse once per part (100,000 of them overflow the stack).
bool has_deep_key(std::string_view text) {
  bool deep = false;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const size_t eq = line.content.find('=');
    const std::string_view key = line.content.substr(0, eq);
    deep = static_cast<size_t>(std::count(key.begin(), key.end(), '.')) > sc::kMaxNesting;
    return !deep;
  });
  return deep;
}

// A table header on a line of its own, "[name]" or "[[name]]": the sign of a TOML file. Without one, a
// text is only "name = value" lines, which Python modules, shell scripts and Makefiles hold as well.
bool has_table_header(std::string_view text) {
  static const utils::ToolSigns kSigns = {R"(\[\[?(?:[A-Za-z0-9_.\-]|"[^"\n]*")+\]\]?[ \t\r]*(?:#[^\n]*)?$)"};
  return kSigns.found_in(text);
}

std::optional<toml::table> parse_toml(std::string_view text) {
  if (has_deep_key(text)) return std::nullopt;
  try {
    return toml::parse(text);
  } catch (...) {
    return std::nullopt;
  }
}

// keyval_re's match, read by hand: blanks, a key of ASCII letters, digits and "_.-", blanks, then '='. Of
// ASCII bytes the pattern's \s reads blank, tab, line feed, vertical tab, form feed and carriage return; a
// byte past ASCII where it may read one leaves the line to the pattern.
bool keyval_line(std::string_view s) {
  const auto key_byte = [](char c) {
    return utils::is_ascii_word_byte(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  };
  const auto past_ascii = [&](size_t at) { return at < s.size() && static_cast<unsigned char>(s[at]) >= 0x80; };
  size_t i = 0;
  while (i < s.size() && utils::is_ascii_space(s[i])) ++i;
  if (past_ascii(i)) return keyval_re().is_match(s);
  const size_t key = i;
  while (i < s.size() && key_byte(s[i])) ++i;
  if (i == key) return false;
  while (i < s.size() && utils::is_ascii_space(s[i])) ++i;
  if (past_ascii(i)) return keyval_re().is_match(s);
  return i < s.size() && s[i] == '=';
}

}  // namespace

bool is_config_like(std::string_view text, size_t min_keyvals) {
  size_t seen = 0, sections = 0, keyvals = 0;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    ++seen;
    const std::string_view content = line.content;
    size_t i = 0;
    while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\r')) ++i;
    if (i < content.size() && content[i] != ';' && content[i] != '#') {
      // A section starts with '[' and a setting holds '=': other lines skip the patterns.
      if (content[i] == '[' && section_re().is_match(content)) {
        ++sections;
      } else if (content.find('=', i) != std::string_view::npos && keyval_line(content)) {
        ++keyvals;
      }
    }
    return seen < kDetectLines;
  });
  return keyvals >= min_keyvals || (keyvals >= 1 && sections >= 1);
}

std::optional<std::string> canonical_toml(std::string_view text) {
  std::optional<toml::table> table = parse_toml(text);
  if (!table) return std::nullopt;
  try {
    std::ostringstream os;
    os << toml::toml_formatter(*table);
    std::string written = std::move(os).str();
    // What the writer cannot give back (a value it writes differently) keeps the input.
    std::optional<toml::table> again = parse_toml(written);
    if (!again || *again != *table) return std::nullopt;
    while (!written.empty() && (written.back() == '\n' || written.back() == '\r')) written.pop_back();
    return written;
  } catch (...) {
    return std::nullopt;
  }
}

pd::Detection TomlIniPlugin::detect(const pd::Slice& slice) const {
  // Text that does not read as TOML would come back unchanged: it is left to the other plugins (source
  // code and diffs are full of "name = value" lines).
  const std::string_view text = slice.view();
  // A table header opens with a '[': a text without one (most that hold a setting) is turned away before
  // its lines are read.
  if (text.find('[') == std::string_view::npos) return {false, kConfidence};
  return {is_config_like(text, kMinKeyvalLines) && has_table_header(text) && parse_toml(text).has_value(),
          kConfidence};
}

// A claim needs a setting line, and a setting holds "=".
std::vector<pd::DetectLiteral> TomlIniPlugin::detect_literals() const { return {{"=", false}}; }

std::string TomlIniPlugin::compress_text(std::string_view text) {
  // The rewrite drops comments and sorts keys: it is for TOML files only, told by their table headers.
  if (!has_table_header(text)) return std::string(text);
  std::optional<std::string> written = canonical_toml(text);
  if (!written) return std::string(text);
  std::string candidate(kHeader);
  candidate.push_back('\n');
  candidate.append(*written);
  candidate.append(sc::text_ending(text));
  return utils::roi::prefer_non_expanding(text, std::move(candidate));
}

pd::CompressOutcome TomlIniPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine&,
                                            core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_text(slice.view())));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string TomlIniPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  auto stripped = sc::strip_header_lines(text, kHeader);
  return stripped ? std::move(*stripped) : std::string(text);
}

std::string TomlIniPlugin::normalize(std::string_view text) const {
  std::optional<std::string> written = canonical_toml(text);
  return written ? std::move(*written) : std::string(text);
}

}  // namespace ql::plugins::toml_ini_plugin
