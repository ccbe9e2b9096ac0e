#include "core/utils/pipeline_marker.hpp"

#include <algorithm>
#include <vector>

#include "core/utils/record_tags.hpp"

namespace ql::core::utils {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Rewrites the short form at every place of each line where it may stand once clean-ups have run: the
// marker positions, and the exposed starts of the line (after terminal escapes, control bytes or blanks
// at its start or after a carriage return). `edit` receives the output, the backslash count and whether
// the place is a marker position, and returns how many input bytes it consumed (0: nothing changed).
template <typename Edit>
std::string rewrite_markers(std::string_view text, Edit&& edit) {
  if (text.find(kPipelineMarker) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t line_start = 0;
  std::vector<size_t> places;
  while (line_start < text.size()) {
    size_t line_end = text.find('\n', line_start);
    line_end = line_end == std::string_view::npos ? text.size() : line_end + 1;
    const std::string_view line = text.substr(line_start, line_end - line_start);
    if (line.find(kPipelineMarker) == std::string_view::npos) {
      out.append(line);
      line_start = line_end;
      continue;
    }
    const size_t offset_place = pipeline_marker_position(text, line_start) - line_start;
    places.clear();
    places.push_back(offset_place);
    for_each_exposed_start(line, [&](size_t pos) { places.push_back(pos); });
    std::sort(places.begin(), places.end());
    places.erase(std::unique(places.begin(), places.end()), places.end());
    size_t copied = 0;
    for (size_t pos : places) {
      if (pos < copied) continue;
      std::optional<size_t> slashes = pipeline_marker_at(line.substr(pos));
      if (!slashes) continue;
      out.append(line.substr(copied, pos - copied));
      copied = pos;
      copied += edit(out, *slashes, pos == 0 || pos == offset_place);
    }
    out.append(line.substr(copied));
    line_start = line_end;
  }
  return out;
}

}  // namespace

std::optional<size_t> pipeline_marker_at(std::string_view text) {
  if (text.substr(0, kPipelineMarker.size()) != kPipelineMarker) return std::nullopt;
  size_t i = kPipelineMarker.size();
  while (i < text.size() && text[i] == '\\') ++i;
  if (i < text.size()) {
    // A blank or line end; or what clean-ups may turn into one or drop (a tab, a control byte, a
    // terminal escape, a bare colour code).
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c > ' ' && c != 0x7F && c != '[') return std::nullopt;
  }
  return i - kPipelineMarker.size();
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

std::string escape_pipeline_markers(std::string_view text) {
  return rewrite_markers(text, [](std::string& out, size_t slashes, bool) {
    out.append(kPipelineMarker);
    out.append(slashes + 1, '\\');
    return kPipelineMarker.size() + slashes;
  });
}

std::string escape_leading_pipeline_marker(std::string_view rest) {
  std::optional<size_t> slashes = pipeline_marker_at(rest);
  if (!slashes) return std::string(rest);
  std::string out;
  out.reserve(rest.size() + 1);
  out.append(kPipelineMarker);
  out += '\\';
  out.append(rest.substr(kPipelineMarker.size()));
  return out;
}

std::string restore_pipeline_markers(std::string_view text) {
  return rewrite_markers(text, [](std::string& out, size_t slashes, bool marker_position) -> size_t {
    if (slashes == 0) {
      // Only the converter writes a bare short form, and only at a marker position.
      if (!marker_position) return 0;
      out.append(kPipelineTag);
    } else {
      out.append(kPipelineMarker);
      out.append(slashes - 1, '\\');
    }
    return kPipelineMarker.size() + slashes;
  });
}

}  // namespace ql::core::utils
