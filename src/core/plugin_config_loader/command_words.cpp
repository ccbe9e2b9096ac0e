#include "core/plugin_config_loader/command_words.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::plugin_config_loader {

namespace {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Last component of a "/"-separated path, ignoring empty and "." components; nothing when there is
// none or it is "..".
std::optional<std::string_view> last_path_component(std::string_view path) {
  std::optional<std::string_view> last;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

bool is_vcs_route(const RunRouteCapability& c) { return c.name == "vcs" || c.route.route_group == "vcs"; }

// The first enabled, non-fallback "vcs" capability whose command keywords hold `keyword` (any ASCII case).
const RunRouteCapability* vcs_capability_listing(std::string_view keyword,
                                                 std::span<const RunRouteCapability> capabilities) {
  for (const auto& capability : capabilities) {
    if (!capability.enabled || capability.is_fallback || !is_vcs_route(capability)) continue;
    const auto& keywords = capability.route.command_keywords;
    if (std::any_of(keywords.begin(), keywords.end(),
                    [&](const std::string& k) { return equals_ignore_ascii_case(k, keyword); })) {
      return &capability;
    }
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<std::string>> split_command_line(std::string_view line) {
  enum class Quote { None, Single, Double };
  const std::string_view text = utils::trim(line);
  Quote quote = Quote::None;
  std::vector<std::string> words;
  words.reserve(4);
  std::string word;
  size_t pos = 0;
  // An ASCII byte other than a quote, a backslash or white space joins the word in every state: a run of
  // them is taken whole.
  const auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != '\'' && b != '"' && b != '\\' && !utils::is_ascii_space(c);
  };
  while (pos < text.size()) {
    if (plain(text[pos])) {
      size_t end = pos + 1;
      while (end < text.size() && plain(text[end])) ++end;
      word.append(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    const size_t start = pos;
    const char32_t cp = utils::decode_utf8(text, pos);
    const std::string_view raw = text.substr(start, pos - start);  // original bytes, even when invalid
    switch (quote) {
      case Quote::None:
        if (utils::is_white_space(cp)) {
          if (!word.empty()) words.push_back(std::move(word));
          word.clear();
        } else if (cp == '\'') {
          quote = Quote::Single;
        } else if (cp == '"') {
          quote = Quote::Double;
        } else {
          word.append(raw);
        }
        break;
      case Quote::Single:
        if (cp == '\'') {
          quote = Quote::None;
        } else {
          word.append(raw);
        }
        break;
      case Quote::Double:
        if (cp == '"') {
          quote = Quote::None;
        } else if (cp == '\\') {
          if (pos < text.size() && (text[pos] == '"' || text[pos] == '\\')) {
            word += text[pos];
            ++pos;
          } else {
            word += '\\';  // the next character is read on its own
          }
        } else {
          word.append(raw);
        }
        break;
    }
  }
  if (quote != Quote::None) return std::nullopt;
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) return std::nullopt;
  return words;
}

std::string command_keyword_for_route(std::string_view word) {
  std::string_view unquoted = word;
  while (!unquoted.empty() && unquoted.front() == '"') unquoted.remove_prefix(1);
  while (!unquoted.empty() && unquoted.back() == '"') unquoted.remove_suffix(1);
  std::string keyword = utils::ascii_lower(last_path_component(unquoted).value_or(word));
  static constexpr std::array<std::string_view, 5> kProgramExtensions{".exe", ".cmd", ".bat", ".com", ".ps1"};
  if (keyword.size() >= 4) {
    std::string_view k(keyword);
    if (std::any_of(kProgramExtensions.begin(), kProgramExtensions.end(),
                    [&](std::string_view ext) { return k.ends_with(ext); })) {
      keyword.resize(keyword.size() - 4);
    }
  }
  return keyword;
}

namespace {

// find_subcommand_index_for_route over words held as strings or as views into the line.
template <class Word>
std::optional<size_t> subcommand_index_in(const RunRouteCapability& capability, std::string_view keyword,
                                          std::span<const Word> args) {
  const RunParseHints* hints = nullptr;
  if (auto it = capability.run_parse_hints.find(std::string(keyword)); it != capability.run_parse_hints.end()) {
    hints = &it->second;
  }
  size_t i = 0;
  while (i < args.size()) {
    const std::string_view word = args[i];
    if (word == "--") {
      if (i + 1 < args.size()) return i + 1;
      return std::nullopt;
    }
    if (word.starts_with("--") && word.find('=') != std::string_view::npos) {
      ++i;
      continue;
    }
    if (hints) {
      // The word and the hints compared in any ASCII case, without lowering copies.
      const std::string_view w = word;
      const bool inline_value = std::any_of(
          hints->inline_value_prefixes.begin(), hints->inline_value_prefixes.end(), [&](const std::string& prefix) {
            return w.size() > prefix.size() && equals_ignore_ascii_case(w.substr(0, prefix.size()), prefix);
          });
      if (inline_value) {
        ++i;
        continue;
      }
      const bool takes_value =
          std::any_of(hints->options_with_value.begin(), hints->options_with_value.end(),
                      [&](const std::string& option) { return equals_ignore_ascii_case(option, w); });
      if (takes_value) {
        if (i + 1 >= args.size()) return std::nullopt;
        i += 2;
        continue;
      }
    }
    if (!word.empty() && word.front() == '-') {
      ++i;
      continue;
    }
    return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> find_subcommand_index_for_route(const RunRouteCapability& capability,
                                                      std::string_view keyword,
                                                      std::span<const std::string> args) {
  return subcommand_index_in(capability, keyword, args);
}

namespace {

// The place of the subcommand among the words after the tool word of `argv`, for the first enabled,
// non-fallback "vcs" capability listing that word; `keyword`, when given, gets the word read as a route
// keyword.
template <class Word>
std::optional<size_t> vcs_subcommand_index(std::span<const Word> argv, std::span<const RunRouteCapability> capabilities,
                                           std::string* keyword = nullptr) {
  if (argv.empty()) return std::nullopt;
  std::string word = command_keyword_for_route(argv.front());
  const RunRouteCapability* capability = vcs_capability_listing(word, capabilities);
  if (capability == nullptr) return std::nullopt;
  const auto index = subcommand_index_in(*capability, word, argv.subspan(1));
  if (keyword != nullptr) *keyword = std::move(word);
  return index;
}

}  // namespace

std::optional<VcsCommandWords> parse_vcs_command_words_from_argv_with_caps(
    std::span<const std::string> argv, std::span<const RunRouteCapability> capabilities) {
  std::string keyword;
  const auto index = vcs_subcommand_index(argv, capabilities, &keyword);
  if (!index) return std::nullopt;
  const std::span<const std::string> args = argv.subspan(1);
  VcsCommandWords result;
  result.keyword = std::move(keyword);
  result.words.reserve(args.size() - *index);
  for (size_t i = *index; i < args.size(); ++i) result.words.push_back(utils::ascii_lower(args[i]));
  return result;
}

bool first_word_may_name_vcs_tool(std::string_view line, std::span<const RunRouteCapability> capabilities) {
  // The first word as split_command_line reads it: white space before it is passed over.
  const std::string_view text = utils::trim(line);
  // The word is one stretch of the text: where its first character starts to where white space follows.
  size_t word_start = std::string_view::npos, word_end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    // ASCII bytes are read as they stand: White_Space agrees with the ASCII blanks there.
    const char32_t cp = byte < 0x80 ? (++pos, char32_t{byte}) : utils::decode_utf8(text, pos);
    if (byte < 0x80 ? utils::is_ascii_space(static_cast<char>(byte)) : utils::is_white_space(cp)) {
      if (word_start != std::string_view::npos) break;
      continue;
    }
    if (cp == '\'' || cp == '"') return true;
    if (word_start == std::string_view::npos) word_start = start;
    word_end = pos;
  }
  if (word_start == std::string_view::npos) return true;
  const std::string_view word = text.substr(word_start, word_end - word_start);
  return vcs_capability_listing(command_keyword_for_route(word), capabilities) != nullptr;
}

std::optional<VcsCommandWords> parse_vcs_command_words_from_line(std::string_view line) {
  auto words = split_command_line(line);
  if (!words) return std::nullopt;
  return parse_vcs_command_words_from_argv_with_caps(*words, *ROUTE_CAPABILITIES_CACHE);
}

namespace {

// A prompt's user and host names: ASCII letters, digits, '.', '_' and '-'.
constexpr utils::ByteSet kPromptNameBytes(
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-");

bool is_prompt_name_char(char c) { return kPromptNameBytes.has(c); }

// The "user@host[:path]$ " prompt read by hand, for a line opening with a name character: its length, or
// 0 when the line opens with no such prompt. Nothing when the path holds a byte past ASCII: the pattern's
// classes read characters there, so it is left to the pattern. Of ASCII bytes the pattern's "\s" holds
// blank, tab, line feed, vertical tab, form feed and carriage return.
std::optional<size_t> user_host_prompt_length(std::string_view line) {
  constexpr size_t kName = 64, kPath = 200;
  size_t at = 0;
  while (at < line.size() && at <= kName && is_prompt_name_char(line[at])) ++at;
  if (at == 0 || at > kName || at >= line.size() || line[at] != '@') return 0;
  const size_t host = ++at;
  while (at < line.size() && at - host <= kName && is_prompt_name_char(line[at])) ++at;
  if (at == host || at - host > kName || at >= line.size()) return 0;
  if (line[at] == ':') {
    const size_t path = ++at;
    while (at < line.size() && at - path <= kPath) {
      const char c = line[at];
      if (utils::is_ascii_space(c) || c == '$' || c == '#') break;
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      ++at;
    }
    if (at - path > kPath) return 0;
  }
  if (at + 1 < line.size() && (line[at] == '$' || line[at] == '#') && line[at + 1] == ' ') return at + 2;
  return 0;
}

}  // namespace

size_t shell_prompt_length_by_pattern(std::string_view line) {
  static const utils::Regex re(
      R"(^(?:PS [A-Za-z]:[^>\n]{0,200}> |[A-Za-z0-9._-]{1,64}@[A-Za-z0-9._-]{1,64}(?::[^\s$#]{0,200})?[$#] |\[[A-Za-z0-9._-]{1,64}@[A-Za-z0-9._-]{1,64} [^\]\n]{0,200}\][$#] ))");
  const auto m = re.find(line.substr(0, 512));
  return m ? m->end : 0;
}

size_t shell_prompt_length(std::string_view line) {
  if (line.size() < 2) return 0;
  if ((line[0] == '$' || line[0] == '%') && line[1] == ' ') return 2;
  // Every other prompt opens with a name ("PS" too) or a '['.
  if (!is_prompt_name_char(line[0]) && line[0] != '[') return 0;
  // A shell's own "user@host:path$ " is read by hand: it tells 0 for a line not opening with "user@" too.
  // One short byte search turns most other lines away first.
  const bool powershell = line.starts_with("PS ");
  const bool no_user = line.substr(0, 66).find('@') == std::string_view::npos;
  if (!powershell && line[0] != '[') {
    if (no_user) return 0;
    if (const auto length = user_host_prompt_length(line)) return *length;
    return shell_prompt_length_by_pattern(line);
  }
  // Else only PowerShell's "PS " or a line opening with "[user@" is worth the pattern.
  auto opens_with_user = [&](size_t from) {
    size_t at = from;
    while (at < line.size() && at - from < 64 && is_prompt_name_char(line[at])) ++at;
    return at > from && at < line.size() && line[at] == '@';
  };
  if (!powershell && (no_user || !opens_with_user(1))) return 0;
  // "PS " and the bracketed form by the pattern.
  return shell_prompt_length_by_pattern(line);
}

namespace {
// The blanks around a command's words: a line's own, without its line feed.
constexpr std::string_view kBlank = " \t\r\f\v";
}  // namespace

bool opens_with_vcs_command(std::string_view text) {
  std::string_view line;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view piece = text.substr(pos, end - pos);
    if (const size_t start = piece.find_first_not_of(kBlank); start != std::string_view::npos) {
      line = piece.substr(start);
      line.remove_prefix(shell_prompt_length(line));
      break;
    }
    pos = end + 1;
  }
  return is_vcs_command(line);
}

namespace {

// Per lower-cased first byte, the lengths a plain first word (no '/', no '"') may have for its route
// keyword to be one an enabled, non-fallback "vcs" capability lists: the keyword's own length, or four
// bytes more for a program extension. Bit min(length, 63). Such a word's keyword is the word lowered,
// less a four-byte extension, so a word whose bit is clear is listed by no capability.
struct VcsWordShapes {
  std::array<uint64_t, 256> lengths{};
  bool any_empty = false;  // an empty keyword matches a bare extension: then no word is ruled out

  explicit VcsWordShapes(std::span<const RunRouteCapability> capabilities) {
    const auto bit = [](size_t length) { return uint64_t{1} << std::min<size_t>(length, 63); };
    for (const auto& capability : capabilities) {
      if (!capability.enabled || capability.is_fallback || !is_vcs_route(capability)) continue;
      for (const std::string& keyword : capability.route.command_keywords) {
        if (keyword.empty()) {
          any_empty = true;
          continue;
        }
        lengths[static_cast<unsigned char>(utils::ascii_lower_byte(keyword[0]))] |=
            bit(keyword.size()) | bit(keyword.size() + 4);
      }
    }
  }

  // False when `word`, a command's first word, surely has a route keyword no capability lists (an empty
  // word's keyword is empty).
  bool may_list(std::string_view word) const {
    if (any_empty || word.empty()) return any_empty;
    for (const char c : word) {
      if (c == '/' || c == '"') return true;
    }
    const auto first = static_cast<unsigned char>(utils::ascii_lower_byte(word[0]));
    return (lengths[first] >> std::min<size_t>(word.size(), 63) & 1) != 0;
  }
};

// The words split_command_line gives of a line of ASCII bytes without quotes and backslashes, as views
// into it: there every byte joins the word but white space, which separates words. Nothing for any other
// line, or for one of more words than are kept here.
struct PlainWords {
  std::array<std::string_view, 16> views;
  size_t count = 0;
};

std::optional<PlainWords> plain_command_words(std::string_view line) {
  const std::string_view text = utils::trim(line);
  PlainWords words;
  size_t start = 0;
  for (size_t pos = 0; pos <= text.size(); ++pos) {
    if (pos < text.size()) {
      const auto b = static_cast<unsigned char>(text[pos]);
      if (b >= 0x80 || b == '\'' || b == '"' || b == '\\') return std::nullopt;
      if (!utils::is_ascii_space(text[pos]) || !utils::is_white_space(b)) continue;
    }
    if (pos > start) {
      if (words.count == words.views.size()) return std::nullopt;
      words.views[words.count++] = text.substr(start, pos - start);
    }
    start = pos + 1;
  }
  if (words.count == 0) return std::nullopt;
  return words;
}

}  // namespace

bool is_vcs_command(std::string_view command) {
  if (command.empty()) return false;
  // Only a first word some capability lists is worth splitting the line for.
  static constexpr utils::ByteSet kBlankBytes(kBlank);  // the library's find_first_of searches kBlank at every byte
  static const VcsWordShapes shapes(*ROUTE_CAPABILITIES_CACHE);
  const std::string_view word = command.substr(0, kBlankBytes.find_in(command));
  if (!shapes.may_list(word)) return false;
  // What parse_vcs_command_words_from_line tells, without lowering the words it would give. A plain line's
  // words are read in place: when the first of them is `word`, the look-up of its keyword below is the
  // one the words' own reading makes. Any other line is split only when its first word is listed.
  if (const auto words = plain_command_words(command);
      words && words->views[0].data() == word.data() && words->views[0].size() == word.size()) {
    return vcs_subcommand_index(std::span<const std::string_view>(words->views.data(), words->count),
                                *ROUTE_CAPABILITIES_CACHE)
        .has_value();
  }
  const std::string keyword = command_keyword_for_route(word);
  if (vcs_capability_listing(keyword, *ROUTE_CAPABILITIES_CACHE) == nullptr) return false;
  const auto words = split_command_line(command);
  return words && vcs_subcommand_index<std::string>(*words, *ROUTE_CAPABILITIES_CACHE).has_value();
}

}  // namespace ql::core::plugin_config_loader
