#include "core/utils/tool_signs.hpp"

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

}  // namespace ql::core::utils
