#include <algorithm>
#include <string_view>

#include "core/content_analyzer/types.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::content_analyzer {

namespace {

using content_classifier::candidate_plugins;

constexpr std::string_view TOML_INI[] = {"toml_ini"};

constexpr size_t kSniffLines = 40;
constexpr size_t kDotnetLines = 10;
constexpr size_t kCargoLines = 12;

// Calls `fn` on each of the first `max_lines` lines with its leading white space removed,
// until it returns true. A line ends at a line feed (a carriage return before it goes too);
// a last line without one still counts.
template <typename Fn>
bool any_trimmed_line(std::string_view text, size_t max_lines, Fn fn) {
  size_t pos = 0;
  for (size_t n = 0; n < max_lines && pos < text.size(); ++n) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn(utils::trim_start(line))) return true;
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return false;
}

bool is_name_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') || c == '-' || c == '.' || c == '_';
}

// "[name]" with an optional trailing comment; the name is letters, digits, "-", "." or "_".
bool is_section_header(std::string_view t) {
  if (t.empty() || t.front() != '[') return false;
  size_t close = t.find(']', 1);
  if (close == std::string_view::npos || close == 1) return false;
  for (char c : t.substr(1, close - 1))
    if (!is_name_char(c)) return false;
  std::string_view rest = utils::trim_start(t.substr(close + 1));
  return rest.empty() || rest.front() == '#';
}

// A key of name characters and white space, then "=".
bool is_key_line(std::string_view t) {
  if (t.empty() || !is_name_char(t.front())) return false;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = t.substr(0, eq);
  for (size_t pos = 0; pos < key.size();) {
    if (is_name_char(key[pos])) {
      ++pos;
      continue;
    }
    if (!utils::is_white_space(utils::decode_utf8(key, pos))) return false;
  }
  return true;
}

// Whether the first kSniffLines lines read as TOML/INI; `see` is shown each line read, trimmed, with its
// number (from 0). The reading stops at the first line that settles it.
template <typename See>
bool toml_ini_lines(std::string_view text, See&& see) {
  size_t sections = 0;
  size_t keys = 0;
  size_t n = 0;
  return any_trimmed_line(text, kSniffLines, [&](std::string_view t) {
    see(n++, t);
    if (t.empty() || t.front() == ';' || t.front() == '#') return false;
    if (is_section_header(t))
      ++sections;
    else if (is_key_line(t))
      ++keys;
    return keys >= 3 || (keys >= 1 && sections >= 1);
  });
}

// What the anchored rules find in a text's opening lines, shown to it one by one, trimmed.
struct Anchors {
  bool dotnet = false;
  bool cargo = false;
  void see(size_t n, std::string_view t) {
    if (n < kDotnetLines && !dotnet) {
      dotnet = t.starts_with("dotnet test ") ||
               (t.starts_with("Test run for ") && t.find(".dll") != std::string_view::npos);
    }
    if (n < kCargoLines && !cargo) cargo = t.starts_with("error[E") && t.find("]:") != std::string_view::npos;
  }
  // Whether the lines after line `n` can change the answer.
  bool settled(size_t n) const { return dotnet || (cargo && n + 1 >= kDotnetLines); }
  std::optional<Category> category() const {
    if (dotnet) return Category::dotnet;
    if (cargo) return Category::cargo;
    return std::nullopt;
  }
};
static_assert(kCargoLines <= kSniffLines && kDotnetLines <= kSniffLines);

}  // namespace

bool looks_like_toml_ini(std::string_view text) {
  return toml_ini_lines(text, [](size_t, std::string_view) {});
}

std::optional<Category> anchored_category(std::string_view text) {
  Anchors anchors;
  size_t n = 0;
  any_trimmed_line(text, std::max(kDotnetLines, kCargoLines), [&](std::string_view t) {
    anchors.see(n, t);
    return anchors.settled(n++);
  });
  return anchors.category();
}

namespace {

// The classifier's category when its confidence reaches kMinConfidence, else nothing.
std::optional<Category> confident_category(std::string_view text, ClassMemo* memo) {
  if (memo != nullptr && memo->text == text) return memo->confident;
  const auto result = content_classifier::classifier().confident_category(text, kMinConfidence);
  if (memo != nullptr) {
    memo->text.emplace(text);
    memo->confident = result;
  }
  return result;
}

}  // namespace

PluginNames ContentAnalyzer::bayesian_fallback(std::string_view text, ClassMemo* memo) const {
  if (auto anchored = anchored_category(text)) return candidate_plugins(*anchored);
  const auto category = confident_category(text, memo);
  if (!category) return {};
  return candidate_plugins(*category);
}

PluginNames ContentAnalyzer::candidate_plugins_for_slice(const text_slicer::Slice& slice, ClassMemo* memo) const {
  std::string_view text = slice.view();
  // The TOML/INI sniff reads the lines the anchored rules read (or settles the answer first): they are read
  // once, for both.
  Anchors anchors;
  if (toml_ini_lines(text, [&](size_t n, std::string_view t) { anchors.see(n, t); })) return TOML_INI;
  if (auto anchored = anchors.category()) return candidate_plugins(*anchored);
  const auto category = confident_category(text, memo);
  if (!category) return {};
  return candidate_plugins(*category);
}

std::optional<Category> ContentAnalyzer::document_category(std::string_view text, ClassMemo* memo) const {
  if (auto anchored = anchored_category(text)) return anchored;
  const auto category = confident_category(text, memo);
  if (category == Category::generic_text) return std::nullopt;
  return category;
}

std::optional<Category> ContentAnalyzer::document_skin(std::string_view text, ClassMemo* memo) const {
  auto category = document_category(text, memo);
  if (category == Category::syslog || category == Category::ci_log || category == Category::cloud_log) return category;
  return std::nullopt;
}

}  // namespace ql::core::content_analyzer
