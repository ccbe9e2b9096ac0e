#include "core/utils/tool_signs.hpp"

#include <algorithm>

#include "core/utils/text_utils.hpp"

namespace ql::core::utils {

namespace {

bool word_byte(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

}  // namespace

// One sign as the set's pattern holds it, with its line start and blanks when `at_line_start`, else
// from its first byte on.
std::string ToolSigns::build_one(std::string_view sign, bool at_line_start) {
  std::string pattern = "(?:";
  if (sign.starts_with('^')) {
    if (at_line_start) pattern += '^';
    sign.remove_prefix(1);
  } else if (at_line_start) {
    pattern += "^[ \\t]*";
  }
  pattern += "(?:";
  pattern += sign;
  pattern += ')';
  if (!sign.empty() && word_byte(sign.back())) pattern += "(?:[^A-Za-z0-9_]|$)";
  pattern += ')';
  return pattern;
}

std::string ToolSigns::build(std::initializer_list<std::string_view> signs) {
  std::string pattern = "(?m)(?:";
  bool first = true;
  for (std::string_view sign : signs) {
    if (!first) pattern += '|';
    first = false;
    pattern += build_one(sign, true);
  }
  pattern += ')';
  return pattern;
}

ToolSigns::ToolSigns(std::initializer_list<std::string_view> signs) : pattern_(build(signs)) {
  // A sign's own opening bytes, read where its line's start and blanks end: what stands before it there
  // (a line end, a blank, the text's start) is no word byte, as at the start of a text.
  openings_.reserve(signs.size());
  for (std::string_view sign : signs) openings_.push_back("(?m)" + build_one(sign, false));
}

ToolSigns::Compiled::Compiled(const ToolSigns& set) : re(set.pattern_) {
  for (const std::string& opening : set.openings_) {
    const std::array<bool, 256> one = Regex(opening).opening_bytes();
    for (size_t b = 0; b < one.size(); ++b) opens[b] = opens[b] || one[b];
  }
  if (opens[' '] || opens['\t']) opens[' '] = opens['\t'] = true;
}

const ToolSigns::Compiled& ToolSigns::compile() const {
  const std::lock_guard<std::mutex> lock(compiling_);
  if (!owned_) {
    owned_ = std::make_unique<const Compiled>(*this);
    compiled_.store(owned_.get(), std::memory_order_release);
  }
  return *owned_;
}

bool ToolSigns::Compiled::may_open(std::string_view text, size_t line) const {
  size_t at = line;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  // A line of blanks only (or none) at the text's end: the pattern decides.
  if (at == text.size()) return true;
  return opens[static_cast<unsigned char>(text[at])] || opens[static_cast<unsigned char>(text[line])];
}

bool ToolSigns::found_in(std::string_view text) const {
  // A match starts at a line's start (the pattern's "^"), so a look anchored at each line start that may
  // open a sign tells: it ends where no sign can go on, cheaper than the search through every line even
  // where most lines may open one.
  const Compiled& signs = compiled();
  for (size_t line = 0;;) {
    if (signs.opens_at(text, line)) return true;
    const size_t lf = text.find('\n', line);
    if (lf == std::string_view::npos) return false;
    line = lf + 1;
  }
}

std::vector<size_t> ToolSigns::line_starts(std::string_view text) const {
  std::vector<size_t> starts;
  compiled().re.for_each_match(text, [&](const Match& m) {
    starts.push_back(m.start);
    return true;
  });
  return starts;
}

std::vector<size_t> ToolSigns::line_starts_holding(std::string_view text, char a, char b) const {
  std::vector<size_t> starts;
  constexpr size_t npos = std::string_view::npos;
  const Regex& re = compiled().re;
  EitherByte places(text, a, b);
  for (size_t at; (at = places.next()) != npos;) {
    const size_t line = line_start_at(text, at);
    const size_t lf = text.find('\n', at);
    const size_t end = lf == npos ? text.size() : lf;
    // The line's sign lies within it: its match is the one the whole text shows at the line's start.
    if (re.find_within(text, line, end)) starts.push_back(line);
    if (lf == npos) break;
    places.skip_to(lf + 1);
  }
  return starts;
}

}  // namespace ql::core::utils
