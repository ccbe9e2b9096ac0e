#include "core/utils/pipeline_marker.hpp"

#include <algorithm>
#include <vector>

#include "core/utils/record_tags.hpp"
#include "core/utils/text_utils.hpp"

namespace ql::core::utils {

namespace {

// The short form at `pos`: terminal escapes between its bytes and among the backslashes after it count
// as stripped, as a clean-up would strip them.
struct MarkerMatch {
  size_t after_tag;  // right after the 'L'
  size_t slashes;
  bool plain;        // no escape inside: as the converter writes it
};

std::optional<MarkerMatch> marker_match(std::string_view text, size_t pos) {
  std::optional<size_t> after = match_skipping_escapes(text, pos, kPipelineMarker);
  if (!after) return std::nullopt;
  MarkerMatch m{*after, 0, *after == pos + kPipelineMarker.size()};
  size_t i = skip_escapes(text, *after);
  m.plain = m.plain && i == *after;
  while (i < text.size() && text[i] == '\\') {
    ++m.slashes;
    const size_t next = skip_escapes(text, i + 1);
    m.plain = m.plain && next == i + 1;
    i = next;
  }
  if (i < text.size()) {
    // A blank or line end; or what clean-ups may turn into one or drop (a tab, a control byte, a
    // bare colour code).
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c > ' ' && c != 0x7F && c != '[') return std::nullopt;
  }
  return m;
}

// The first '$' from `from` on that reads "$PL" once the terminal escapes between its bytes are dropped
// (escapes never span a line end): where every short form starts.
size_t next_short_form(std::string_view text, size_t from) {
  for (size_t at = text.find('$', from); at != std::string_view::npos; at = text.find('$', at + 1)) {
    if (match_skipping_escapes(text, at, kPipelineMarker)) return at;
  }
  return std::string_view::npos;
}

// Rewrites the short form at every place of each line where it may stand once clean-ups have run: the
// marker positions, and the exposed starts of the line (after terminal escapes, control bytes or blanks
// at its start or after a carriage return). `edit(out, line, pos, match, marker_position)` appends its
// replacement of the line from `pos` and returns how many bytes of the line it consumed (0: nothing
// changed, nothing appended). Nothing when no line changed.
template <typename Edit>
std::optional<std::string> rewrite_markers(std::string_view text, Edit&& edit) {
  std::optional<std::string> out;
  size_t copied_to = 0;  // bytes of `text` already in `out`, or passed over as they are
  std::string line_out;  // the line being rewritten
  std::vector<size_t> places;
  // Only the lines that hold a short form are read: from one to the next.
  for (size_t at = next_short_form(text, 0); at != std::string_view::npos;) {
    const size_t nl_before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    const size_t line_start = nl_before == std::string_view::npos ? 0 : nl_before + 1;
    size_t line_end = text.find('\n', at);
    line_end = line_end == std::string_view::npos ? text.size() : line_end + 1;
    at = next_short_form(text, line_end);
    const std::string_view line = text.substr(line_start, line_end - line_start);
    const size_t offset_place = pipeline_marker_position(text, line_start) - line_start;
    places.clear();
    places.push_back(offset_place);
    for_each_exposed_start(line, [&](size_t pos) { places.push_back(pos); });
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    line_out.clear();
    bool changed = false;
    size_t copied = 0;
    for (size_t pos : places) {
      if (pos < copied) continue;
      std::optional<MarkerMatch> match = marker_match(line, pos);
      if (!match) continue;
      const size_t mark = line_out.size();
      line_out.append(line.substr(copied, pos - copied));
      const size_t used = edit(line_out, line, pos, *match, pos == 0 || pos == offset_place);
      if (used == 0) {
        line_out.resize(mark);
        continue;
      }
      changed = true;
      copied = pos + used;
    }
    if (changed) {
      line_out.append(line.substr(copied));
      if (!out) {
        out.emplace();
        out->reserve(text.size() + 16);
      }
      out->append(text.substr(copied_to, line_start - copied_to));
      out->append(line_out);
      copied_to = line_end;
    }
  }
  if (out) out->append(text.substr(copied_to));
  return out;
}

}  // namespace

bool may_hold_pipeline_marker(std::string_view text) { return next_short_form(text, 0) != std::string_view::npos; }

std::optional<size_t> pipeline_marker_at(std::string_view text) {
  std::optional<MarkerMatch> m = marker_match(text, 0);
  if (!m) return std::nullopt;
  return m->slashes;
}

size_t pipeline_marker_position(std::string_view text, size_t line_start) {
  std::string_view line = text.substr(line_start);
  constexpr std::string_view kOpen = "[T+";
  constexpr std::string_view kClose = "ms] ";
  if (line.substr(0, kOpen.size()) != kOpen) return line_start;
  size_t i = kOpen.size();
  if (i < line.size() && line[i] == '-') ++i;
  size_t digits_start = i;
  while (i < line.size() && is_ascii_digit(line[i])) ++i;
  if (i == digits_start || line.substr(i, kClose.size()) != kClose) return line_start;
  return line_start + i + kClose.size();
}

std::optional<std::string> escape_pipeline_markers_if_needed(std::string_view text) {
  return rewrite_markers(text, [](std::string& out, std::string_view line, size_t pos, const MarkerMatch& m, bool) {
    // One more backslash right after the 'L', where restoring looks for it.
    out.append(line.substr(pos, m.after_tag - pos));
    out += '\\';
    return m.after_tag - pos;
  });
}

std::string escape_pipeline_markers(std::string_view text) {
  auto escaped = escape_pipeline_markers_if_needed(text);
  return escaped ? std::move(*escaped) : std::string(text);
}

std::string escape_leading_pipeline_marker(std::string_view rest) {
  std::optional<MarkerMatch> m = marker_match(rest, 0);
  if (!m) return std::string(rest);
  std::string out;
  out.reserve(rest.size() + 1);
  out.append(rest.substr(0, m->after_tag));
  out += '\\';
  out.append(rest.substr(m->after_tag));
  return out;
}

std::optional<std::string> restore_pipeline_markers_if_changed(std::string_view text) {
  return rewrite_markers(
      text, [](std::string& out, std::string_view line, size_t pos, const MarkerMatch& m, bool marker_position) -> size_t {
        if (m.slashes == 0) {
          // Only the converter writes a bare short form, plain and at a marker position.
          if (!marker_position || !m.plain) return 0;
          out.append(kPipelineTag);
          return m.after_tag - pos;
        }
        if (line[m.after_tag] != '\\') return 0;
        out.append(line.substr(pos, m.after_tag - pos));
        return m.after_tag + 1 - pos;
      });
}

std::string restore_pipeline_markers(std::string_view text) {
  auto restored = restore_pipeline_markers_if_changed(text);
  return restored ? std::move(*restored) : std::string(text);
}

}  // namespace ql::core::utils
