#include "core/utils/record_fields.hpp"

#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::utils {

size_t split_record_fields(std::string_view rest, std::span<std::string_view> out) {
  if (out.empty()) return 0;
  size_t n = 0;
  while (n + 1 < out.size()) {
    const size_t bar = rest.find('|');
    if (bar == std::string_view::npos) break;
    out[n++] = rest.substr(0, bar);
    rest.remove_prefix(bar + 1);
  }
  out[n++] = rest;
  return n;
}

std::string_view leading_space(std::string_view line) {
  size_t pos = 0;
  while (pos < line.size()) {
    const auto c = static_cast<unsigned char>(line[pos]);
    if (c < 0x80) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++pos;
        continue;
      }
      break;
    }
    size_t next = pos;
    if (!is_white_space(decode_utf8(line, next))) break;
    pos = next;
  }
  return line.substr(0, pos);
}

void FieldResolver::append(std::string& out, std::string_view field) {
  if (field.find('$') == std::string_view::npos) {
    out.append(field);
    return;
  }
  auto resolved = dictionary_.resolve_recursive_bounded(field, left_);
  if (!resolved) {
    out.append(field);
    return;
  }
  left_ = resolved->size() >= left_ ? 0 : left_ - resolved->size();
  out.append(*resolved);
}

void trim_trailing_empty(std::vector<KeptLine>& lines, std::string_view text_end) {
  while (text_end.empty() && !lines.empty() && lines.back().text.empty()) lines.pop_back();
}

std::string_view cut_kept_lines(std::string_view text, std::vector<KeptLine>& out) {
  const std::vector<LineView> cut = cut_lines(text);
  out.reserve(out.size() + cut.size());
  for (const LineView& l : cut) out.push_back({l.body, l.end});
  return text_ending(cut);
}

}  // namespace ql::core::utils
