#include "core/utils/record_tags.hpp"

#include <algorithm>

#include "core/utils/line_rewrite.hpp"

namespace ql::core::utils {

RecordTags::RecordTags(std::vector<std::string_view> tags) {
  for (std::string_view t : tags) {
    if (t.empty()) continue;
    tags_.push_back(t);
    first_byte_[static_cast<unsigned char>(t[0])] = true;
  }
  // Fixed order whatever the plugins' order: longest first, then by bytes.
  std::sort(tags_.begin(), tags_.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  tags_.erase(std::unique(tags_.begin(), tags_.end()), tags_.end());
}

bool RecordTags::starts_with_tag(std::string_view line) const {
  if (line.empty() || !first_byte_[static_cast<unsigned char>(line[0])]) return false;
  for (std::string_view t : tags_) {
    if (line.substr(0, t.size()) == t) return true;
  }
  return false;
}

std::optional<size_t> RecordTags::escaped_tag_at(std::string_view line) const {
  size_t k = 0;
  while (k < line.size() && line[k] == '\\') ++k;
  if (!starts_with_tag(line.substr(k))) return std::nullopt;
  return k;
}

std::optional<std::string> RecordTags::escape(std::string_view text) const {
  if (tags_.empty()) return std::nullopt;
  return rewrite_lines(text, [&](std::string_view line, std::string& out) {
    if (line.empty() || (line[0] != '\\' && !first_byte_[static_cast<unsigned char>(line[0])])) return false;
    if (!escaped_tag_at(line)) return false;
    out.push_back('\\');
    out.append(line);
    return true;
  });
}

std::optional<std::string> RecordTags::restore(std::string_view text) const {
  if (tags_.empty() || text.find('\\') == std::string_view::npos) return std::nullopt;
  return rewrite_lines(text, [&](std::string_view line, std::string& out) {
    if (line.empty() || line[0] != '\\') return false;
    std::optional<size_t> k = escaped_tag_at(line);
    if (!k || *k == 0) return false;
    out.append(line.substr(1));
    return true;
  });
}

}  // namespace ql::core::utils
