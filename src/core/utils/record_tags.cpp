#include "core/utils/record_tags.hpp"

#include <algorithm>
#include <array>

#include "core/utils/line_rewrite.hpp"

namespace ql::core::utils {

namespace {

bool is_csi_parameter(unsigned char c) { return c >= 0x30 && c <= 0x3F; }
bool is_csi_intermediate(unsigned char c) { return c >= 0x20 && c <= 0x2F; }
bool is_csi_final(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

// The end of a removable item at `pos`, or `pos` when none starts there.
size_t removable_item_end(std::string_view s, size_t pos) {
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c == 0x1B) {
    if (pos + 1 < s.size() && s[pos + 1] == '[') {
      size_t i = pos + 2;
      while (i < s.size() && is_csi_parameter(static_cast<unsigned char>(s[i]))) ++i;
      while (i < s.size() && is_csi_intermediate(static_cast<unsigned char>(s[i]))) ++i;
      if (i < s.size() && is_csi_final(static_cast<unsigned char>(s[i]))) return i + 1;
    } else if (pos + 1 < s.size()) {
      const unsigned char n = static_cast<unsigned char>(s[pos + 1]);
      if ((n >= '@' && n <= 'Z') || n == '-' || n == '_') return pos + 2;
    }
    return pos + 1;  // a lone ESC is a control byte
  }
  if (c == '[') {
    size_t i = pos + 1;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';')) ++i;
    if (i > pos + 1 && i < s.size() && s[i] == 'm') return i + 1;
    return pos;
  }
  if ((c < 0x20 && c != '\n' && c != '\r') || c == ' ' || c == 0x7F) return pos + 1;
  return pos;
}

// The end of a terminal escape at `pos`, or `pos` when none starts there.
size_t escape_end(std::string_view s, size_t pos) {
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c != 0x1B && c != '[') return pos;
  const size_t end = removable_item_end(s, pos);
  // A lone ESC is a control byte, not an escape stripping drops.
  return c == 0x1B && end == pos + 1 ? pos : end;
}

bool may_start_removable(unsigned char c) { return c < 0x20 || c == ' ' || c == '[' || c == 0x7F; }

// The position after the run of items `item_end` finds from `pos` on.
template <typename ItemEnd>
size_t skip_items(std::string_view text, size_t pos, ItemEnd&& item_end) {
  while (pos < text.size()) {
    const size_t next = item_end(text, pos);
    if (next == pos) break;
    pos = next;
  }
  return pos;
}

}  // namespace

size_t skip_escapes(std::string_view text, size_t pos) { return skip_items(text, pos, escape_end); }

std::optional<size_t> match_skipping_escapes(std::string_view text, size_t pos, std::string_view word) {
  for (size_t w = 0; w < word.size(); ++w) {
    if (w > 0) pos = skip_escapes(text, pos);
    if (pos >= text.size() || text[pos] != word[w]) return std::nullopt;
    ++pos;
  }
  return pos;
}

size_t skip_removable(std::string_view line, size_t pos) { return skip_items(line, pos, removable_item_end); }

void tags_at_line_starts(std::string_view text, const std::vector<std::string_view>& tags, std::vector<uint8_t>& found) {
  found.assign(tags.size(), 0);
  // One pass for each first byte the tags open with, from one such byte to the next: only those that
  // start a line are read further, against the tags of that first byte and the byte after it.
  bool done[256] = {};
  std::array<std::vector<size_t>, 256> by_second;
  std::vector<size_t> one_byte;  // tags of that first byte alone
  for (std::string_view first_tag : tags) {
    if (first_tag.empty() || done[static_cast<unsigned char>(first_tag[0])]) continue;
    const char first = first_tag[0];
    done[static_cast<unsigned char>(first)] = true;
    for (auto& group : by_second) group.clear();
    one_byte.clear();
    size_t left = 0;  // tags opening with `first` not found yet
    for (size_t i = 0; i < tags.size(); ++i) {
      if (tags[i].empty() || tags[i][0] != first) continue;
      ++left;
      if (tags[i].size() == 1) {
        one_byte.push_back(i);
      } else {
        by_second[static_cast<unsigned char>(tags[i][1])].push_back(i);
      }
    }
    auto try_tag = [&](size_t i, std::string_view rest) {
      if (found[i] == 0 && rest.starts_with(tags[i])) {
        found[i] = 1;
        --left;
      }
    };
    for (size_t at = text.find(first); at != std::string_view::npos && left > 0; at = text.find(first, at + 1)) {
      if (at != 0 && text[at - 1] != '\n') continue;
      const std::string_view rest = text.substr(at);
      for (size_t i : one_byte) try_tag(i, rest);
      if (rest.size() > 1) {
        for (size_t i : by_second[static_cast<unsigned char>(rest[1])]) try_tag(i, rest);
      }
    }
  }
}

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

std::optional<size_t> RecordTags::escaped_tag_at(std::string_view line, size_t pos) const {
  size_t k = 0;
  pos = skip_escapes(line, pos);
  while (pos < line.size() && line[pos] == '\\') {
    ++k;
    pos = skip_escapes(line, pos + 1);
  }
  if (pos >= line.size() || !first_byte_[static_cast<unsigned char>(line[pos])]) return std::nullopt;
  // The first two bytes a tag is matched with (escapes skipped before the second), read once: only the
  // tags opening with both are compared further.
  const char first = line[pos];
  const size_t second_at = skip_escapes(line, pos + 1);
  for (std::string_view t : tags_) {
    if (t[0] != first || (t.size() > 1 && (second_at >= line.size() || line[second_at] != t[1]))) continue;
    if (match_skipping_escapes(line, pos, t)) return k;
  }
  return std::nullopt;
}

template <typename Edit>
std::optional<std::string> RecordTags::rewrite(std::string_view text, bool look_after_cr, bool escaped_only,
                                               Edit&& edit) const {
  auto rewrite_line = [&](std::string_view line, std::string& out) {
    if (line.empty()) return false;
    const unsigned char first = static_cast<unsigned char>(line[0]);
    const bool cr_inside = look_after_cr && line.find('\r') != std::string_view::npos;
    if (!cr_inside && first != '\\' && !first_byte_[first] && !may_start_removable(first)) return false;
    if (escaped_only && first != '\\' && line.find('\\') == std::string_view::npos) return false;
    size_t copied = 0;
    bool changed = false;
    for_each_exposed_start(line, [&](size_t pos) {
      std::optional<size_t> k = escaped_tag_at(line, pos);
      if (!k) return;
      out.append(line.substr(copied, pos - copied));
      copied = pos;
      if (edit(*k, out, copied)) changed = true;
    });
    if (!changed) return false;
    out.append(line.substr(copied));
    return true;
  };
  // Only a line holding a backslash has an escaped tag: the others are passed over unread.
  if (escaped_only) return rewrite_lines_holding(text, "\\", rewrite_line);
  return rewrite_lines(text, rewrite_line);
}

std::optional<std::string> RecordTags::escape(std::string_view text) const {
  if (tags_.empty()) return std::nullopt;
  const bool has_cr = text.find('\r') != std::string_view::npos;
  return rewrite(text, has_cr, false, [](size_t, std::string& out, size_t&) {
    out.push_back('\\');
    return true;
  });
}

std::optional<std::string> RecordTags::restore(std::string_view text) const {
  if (tags_.empty() || text.find('\\') == std::string_view::npos) return std::nullopt;
  const bool has_cr = text.find('\r') != std::string_view::npos;
  return rewrite(text, has_cr, true, [](size_t k, std::string&, size_t& copied) {
    if (k == 0) return false;
    ++copied;  // one backslash dropped
    return true;
  });
}

}  // namespace ql::core::utils
