/*
 * Splits one-line records into fields, expands the dictionary tokens in them, and edits lists of
 * kept lines. Fields and kept lines are views, so the text or note they point into must outlive
 * them. The line helpers carry the source text's ending along separately, so that dropping or
 * adding lines at the end does not change whether the text ends in a line feed.
 */
#include "core/utils/record_fields.hpp"
#include "core/utils/token_estimate.hpp"

#include <algorithm>
#include <utility>

#include "core/utils/expansion_budget.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::utils {

size_t split_record_fields(std::string_view rest, std::span<std::string_view> out) {
  if (out.empty()) return 0;
  size_t n = 0;
  // Stops one slot short, so the last takes what is left: three slots turn "a|b|c|d" into "a", "b"
  // and "c|d". An empty `rest` still fills one empty field.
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
  // Every field is charged, one written as it stands too: the work of trying it is spent either way.
  auto resolved = dictionary_.resolve_recursive_bounded(field, left_);
  // A refused field leaves `left_` as it was, so a later, shorter one may still resolve.
  if (!resolved) {
    charge_expansion(field.size());
    out.append(field);
    return;
  }
  // Stops at zero, since the unsigned subtraction would wrap.
  left_ = resolved->size() >= left_ ? 0 : left_ - resolved->size();
  charge_expansion(resolved->size());
  out.append(*resolved);
}

// Without this, "a" and an empty last line would be written as "a\n", a line end the text never
// had.
void trim_trailing_empty(std::vector<KeptLine>& lines, std::string_view text_end) {
  while (text_end.empty() && !lines.empty() && lines.back().text.empty()) lines.pop_back();
}

std::string_view cut_kept_lines(std::string_view text, std::vector<KeptLine>& out) {
  const std::vector<LineView> cut = cut_lines(text);
  out.reserve(out.size() + cut.size());
  for (const LineView& l : cut) out.push_back({l.body, l.end});
  return text_ending(cut);
}

size_t add_note(Notes& notes, std::vector<KeptLine>& out, std::string text) {
  notes.push_back(std::move(text));
  out.push_back({notes.back(), "\n"});
  return notes.size() - 1;
}

// `shown` must not exceed `frames`, or the unsigned difference wraps; 12 and 5 give 7 omitted.
std::string stack_note(size_t frames, size_t shown) {
  return "[STACK] " + std::to_string(frames) + " frames (first " + std::to_string(shown) + " shown, " +
         std::to_string(frames - shown) + " omitted)";
}

std::string exception_summary_line(const std::map<std::string_view, size_t>& counts) {
  std::vector<std::pair<std::string_view, size_t>> items(counts.begin(), counts.end());
  // The map hands the names over sorted, and a stable sort keeps that order among equal counts.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  size_t total = 0;
  for (const auto& item : items) total += item.second;
  std::string s = "[SUMMARY] " + std::to_string(total) + " exceptions: ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(items[i].second);
    s += ' ';
    s += items[i].first;
  }
  return s;
}

bool not_longer(std::string_view input, std::string_view candidate) { return reads_no_more(input, candidate); }

void append_last_line(std::string& out, std::string_view line, std::string_view text_end) {
  // With ending "\n", adding "x" to "a\n" goes through "a" to "a\nx\n"; an `out` left empty gets
  // no blank first line.
  if (out.ends_with(text_end)) out.resize(out.size() - text_end.size());
  if (!out.empty()) out.push_back('\n');
  out.append(line);
  out.append(text_end);
}

}  // namespace ql::core::utils
