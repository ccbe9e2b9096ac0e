// Line-preserving rewrite: a callback sees each line without its end and may replace its content; every
// line keeps its own end ("\n", "\r\n" or none for a last line without one).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql::core::utils {

// One line of a text: its content and the end that followed it ("\n", "\r\n" or empty).
struct TextLine {
  std::string_view content;
  std::string_view end;
};

// Calls `fn(line)` for every line of `text` in order, `line` a TextLine. Stops early when `fn` returns false.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    TextLine line;
    if (nl == std::string_view::npos) {
      line.content = text.substr(start);
      start = text.size();
    } else {
      size_t content_end = nl;
      if (content_end > start && text[content_end - 1] == '\r') --content_end;
      line.content = text.substr(start, content_end - start);
      line.end = text.substr(content_end, nl + 1 - content_end);
      start = nl + 1;
    }
    if (!fn(line)) return;
  }
}

// The contents of the lines of `text` as for_each_line sees them: cut at LF, a CR right before a LF left
// out, no empty line after a final LF.
inline std::vector<std::string_view> line_contents(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](const TextLine& line) {
    lines.push_back(line.content);
    return true;
  });
  return lines;
}

// Rewrites `text` line by line. `fn(std::string_view content, std::string& out)` either appends the
// replacement of the line's content to `out` and returns true, or returns false to keep the line as
// written. The line's end is appended after either. Returns nothing when no line was replaced, so a
// caller hands its input back untouched without a copy.
template <typename Fn>
std::optional<std::string> rewrite_lines(std::string_view text, Fn&& fn) {
  std::optional<std::string> out;
  size_t copied_to = 0;  // bytes of `text` already accounted for in `out`
  std::string scratch;
  for_each_line(text, [&](const TextLine& line) {
    size_t line_start = static_cast<size_t>(line.content.data() - text.data());
    scratch.clear();
    if (fn(line.content, scratch)) {
      if (!out) {
        // Room for restored records to grow the text by an eighth: past the size a doubling would double
        // the text's copy while the old one is still held.
        out.emplace();
        out->reserve(text.size() + text.size() / 8 + scratch.size());
      }
      out->append(text.substr(copied_to, line_start - copied_to));
      out->append(scratch);
      out->append(line.end);
      copied_to = line_start + line.content.size() + line.end.size();
    }
    return true;
  });
  if (out) out->append(text.substr(copied_to));
  return out;
}

}  // namespace ql::core::utils
