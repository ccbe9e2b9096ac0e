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

// The line of `text` that starts at `start` (a line start, before the text's end); `start` moves on to the
// next line's start.
inline TextLine line_at(std::string_view text, size_t& start) {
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
  return line;
}

// Calls `fn(line)` for every line of `text` in order, `line` a TextLine. Stops early when `fn` returns false.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    if (!fn(line_at(text, start))) return;
  }
}

// The lines of `text` as for_each_line cuts them (each ends with a line feed but a last one without),
// counted up to `most`. Reads no further than the line feeds it needs.
inline size_t lines_up_to(std::string_view text, size_t most) {
  size_t lines = 0;
  for (size_t at = text.find('\n'); at != std::string_view::npos && lines < most; at = text.find('\n', at + 1)) {
    ++lines;
  }
  if (lines < most && !text.empty() && text.back() != '\n') ++lines;
  return lines;
}

// Whether `text` holds fewer than `count` lines as for_each_line cuts them.
inline bool fewer_lines_than(std::string_view text, size_t count) { return lines_up_to(text, count) < count; }

// The first line start at or after `from` where `text` reads `prefix` (not empty), or npos. Only the
// places holding the prefix are read, not every line.
inline size_t next_line_start_with(std::string_view text, std::string_view prefix, size_t from) {
  for (size_t at = text.find(prefix, from); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string_view::npos;
}

// Calls `fn(line)`, as for_each_line cuts them, for the lines of `text` that hold `needle` (not empty, no
// line feed in it) and for those only: the lines between are passed over unread. Stops early when `fn`
// returns false.
template <typename Fn>
void for_each_line_holding(std::string_view text, std::string_view needle, Fn&& fn) {
  size_t at = text.find(needle);
  while (at != std::string_view::npos) {
    const size_t nl_before = text.rfind('\n', at);
    size_t start = nl_before == std::string_view::npos ? 0 : nl_before + 1;
    if (!fn(line_at(text, start))) return;
    at = start < text.size() ? text.find(needle, start) : std::string_view::npos;
  }
}

// Calls `fn(line)`, as for_each_line cuts them, for the lines of `text` that start with `prefix` (not
// empty, no line feed in it) and for those only. Stops early when `fn` returns false.
template <typename Fn>
void for_each_line_starting_with(std::string_view text, std::string_view prefix, Fn&& fn) {
  size_t start = 0;
  while ((start = next_line_start_with(text, prefix, start)) != std::string_view::npos) {
    if (!fn(line_at(text, start))) return;
  }
}

// The contents of the lines of `text` as for_each_line sees them: cut at LF, a CR right before a LF left
// out, no empty line after a final LF. The first form fills a vector the caller reuses.
inline void line_contents_into(std::string_view text, std::vector<std::string_view>& lines) {
  lines.clear();
  for_each_line(text, [&](const TextLine& line) {
    lines.push_back(line.content);
    return true;
  });
}
inline std::vector<std::string_view> line_contents(std::string_view text) {
  std::vector<std::string_view> lines;
  line_contents_into(text, lines);
  return lines;
}

// The rewrite of rewrite_lines over the lines `walk(visit)` hands to `visit`, in order; every other line
// is kept as written.
template <typename Fn, typename Walk>
std::optional<std::string> rewrite_visited_lines(std::string_view text, Fn& fn, Walk&& walk) {
  std::optional<std::string> out;
  size_t copied_to = 0;  // bytes of `text` already accounted for in `out`
  std::string scratch;
  walk([&](const TextLine& line) {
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

// Rewrites `text` line by line. `fn(std::string_view content, std::string& out)` either appends the
// replacement of the line's content to `out` and returns true, or returns false to keep the line as
// written. The line's end is appended after either. Returns nothing when no line was replaced, so a
// caller hands its input back untouched without a copy.
template <typename Fn>
std::optional<std::string> rewrite_lines(std::string_view text, Fn&& fn) {
  return rewrite_visited_lines(text, fn, [text](auto&& visit) { for_each_line(text, visit); });
}

// rewrite_lines for a `fn` that keeps every line without `needle` (not empty, no line feed in it) as
// written: only the lines holding it are read.
template <typename Fn>
std::optional<std::string> rewrite_lines_holding(std::string_view text, std::string_view needle, Fn&& fn) {
  return rewrite_visited_lines(text, fn, [text, needle](auto&& visit) { for_each_line_holding(text, needle, visit); });
}

// rewrite_lines for a `fn` that keeps every line not starting with `prefix` (not empty, no line feed in
// it) as written: only the lines starting with it are read.
template <typename Fn>
std::optional<std::string> rewrite_lines_starting_with(std::string_view text, std::string_view prefix, Fn&& fn) {
  return rewrite_visited_lines(text, fn,
                               [text, prefix](auto&& visit) { for_each_line_starting_with(text, prefix, visit); });
}

}  // namespace ql::core::utils
