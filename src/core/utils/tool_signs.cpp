#include "core/utils/tool_signs.hpp"

#include <algorithm>

#include "core/utils/text_utils.hpp"

namespace ql::core::utils {

namespace {

bool word_byte(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

}  // namespace

std::string ToolSigns::build(std::initializer_list<std::string_view> signs) {
  std::string pattern = "(?m)(?:";
  bool first = true;
  for (std::string_view sign : signs) {
    if (!first) pattern += '|';
    first = false;
    pattern += "(?:";
    if (sign.starts_with('^')) {
      pattern += '^';
      sign.remove_prefix(1);
    } else {
      pattern += "^[ \\t]*";
    }
    pattern += "(?:";
    pattern += sign;
    pattern += ')';
    if (!sign.empty() && word_byte(sign.back())) pattern += "(?:[^A-Za-z0-9_]|$)";
    pattern += ')';
  }
  pattern += ')';
  return pattern;
}

ToolSigns::ToolSigns(std::initializer_list<std::string_view> signs) : re_(build(signs)) {}

std::vector<size_t> ToolSigns::line_starts(std::string_view text) const {
  std::vector<size_t> starts;
  re_.for_each_match(text, [&](const Match& m) {
    starts.push_back(m.start);
    return true;
  });
  return starts;
}

std::vector<size_t> ToolSigns::line_starts_holding(std::string_view text, std::string_view bytes) const {
  std::vector<size_t> starts;
  constexpr size_t npos = std::string_view::npos;
  if (bytes.empty()) return starts;
  EitherByte places(text, bytes.front(), bytes.back());
  for (size_t at; (at = places.next()) != npos;) {
    const size_t line = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;  // npos + 1 is 0: the first line
    const size_t lf = text.find('\n', at);
    const size_t end = lf == npos ? text.size() : lf;
    // The line's sign lies within it: its match is the one the whole text shows at the line's start.
    if (re_.find_within(text, line, end)) starts.push_back(line);
    if (lf == npos) break;
    places.skip_to(lf + 1);
  }
  return starts;
}

}  // namespace ql::core::utils
