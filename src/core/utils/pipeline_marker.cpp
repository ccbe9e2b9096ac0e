#include "core/utils/pipeline_marker.hpp"

namespace ql::core::utils {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Rewrites the short form at every marker position with `edit`, which receives the output, the text at
// the marker and its backslash count, and returns how many input bytes it consumed.
template <typename Edit>
std::string rewrite_markers(std::string_view text, Edit&& edit) {
  if (text.find(kPipelineMarker) == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t line_start = 0;
  while (line_start < text.size()) {
    size_t line_end = text.find('\n', line_start);
    line_end = line_end == std::string_view::npos ? text.size() : line_end + 1;
    size_t pos = pipeline_marker_position(text, line_start);
    std::optional<size_t> slashes = pipeline_marker_at(text.substr(pos));
    if (!slashes) {
      out.append(text.substr(line_start, line_end - line_start));
    } else {
      out.append(text.substr(line_start, pos - line_start));
      size_t used = edit(out, *slashes);
      out.append(text.substr(pos + used, line_end - pos - used));
    }
    line_start = line_end;
  }
  return out;
}

}  // namespace

std::optional<size_t> pipeline_marker_at(std::string_view text) {
  if (text.substr(0, kPipelineMarker.size()) != kPipelineMarker) return std::nullopt;
  size_t i = kPipelineMarker.size();
  while (i < text.size() && text[i] == '\\') ++i;
  if (i < text.size() && text[i] != ' ' && text[i] != '\r' && text[i] != '\n') return std::nullopt;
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
  return rewrite_markers(text, [](std::string& out, size_t slashes) {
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
  return rewrite_markers(text, [](std::string& out, size_t slashes) {
    if (slashes == 0) {
      out.append(kPipelineTag);
    } else {
      out.append(kPipelineMarker);
      out.append(slashes - 1, '\\');
    }
    return kPipelineMarker.size() + slashes;
  });
}

}  // namespace ql::core::utils
