#include "core/utils/record_tags.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"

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

LineStartTags::LineStartTags(std::vector<std::string_view> tags) : tags_(std::move(tags)) {
  for (size_t i = 0; i < tags_.size(); ++i) {
    if (tags_[i].empty()) continue;
    const auto first = static_cast<unsigned char>(tags_[i][0]);
    if (group_of_[first] == 0) {
      if (groups_.size() == 255) continue;  // never for real tag lists; such a tag is then not looked for
      groups_.emplace_back();
      first_bytes_.push_back(static_cast<char>(first));
      group_of_[first] = static_cast<uint8_t>(groups_.size());
    }
    Group& group = groups_[group_of_[first] - 1];
    group.all.push_back(i);
    if (tags_[i].size() == 1) {
      group.one_byte.push_back(i);
      continue;
    }
    uint8_t& list = group.by_second[static_cast<unsigned char>(tags_[i][1])];
    if (list == 0) {
      if (group.lists.size() == 255) continue;  // never for real tag lists; such a tag is then not looked for
      group.lists.emplace_back();
      list = static_cast<uint8_t>(group.lists.size());
    }
    group.lists[list - 1].push_back(i);
  }
}

void LineStartTags::find(std::string_view text, const std::vector<uint8_t>& wanted, std::vector<uint8_t>& found) const {
  found.assign(tags_.size(), 0);
  size_t left = 0;  // tags looked for and not found yet
  bool opens[256] = {};  // the first bytes they open with
  for (size_t g = 0; g < groups_.size(); ++g) {
    size_t looked_for = 0;
    for (size_t i : groups_[g].all) looked_for += wanted.empty() || wanted[i] != 0 ? 1 : 0;
    if (looked_for == 0) continue;
    left += looked_for;
    opens[static_cast<unsigned char>(first_bytes_[g])] = true;
  }
  // Reads the line start at `at`; false once every tag looked for is found.
  auto at_line_start = [&](size_t at) {
    const uint8_t g = group_of_[static_cast<unsigned char>(text[at])];
    if (g == 0) return true;
    const Group& group = groups_[g - 1];
    const std::string_view rest = text.substr(at);
    auto try_tags = [&](const std::vector<size_t>& list) {
      for (size_t i : list) {
        if (found[i] != 0 || (!wanted.empty() && wanted[i] == 0) || !rest.starts_with(tags_[i])) continue;
        found[i] = 1;
        if (--left == 0) return false;
      }
      return true;
    };
    if (!try_tags(group.one_byte)) return false;
    const uint8_t list = rest.size() > 1 ? group.by_second[static_cast<unsigned char>(rest[1])] : 0;
    return list == 0 || try_tags(group.lists[list - 1]);
  };
  if (left == 0 || text.empty() || !at_line_start(0)) return;
  const char* const data = text.data();
  const size_t n = text.size();
  // One pass over the line ends, whatever the number of first bytes: the place after each "\n" is read
  // further only when it holds one of them.
  any_line_feed(text, [&](size_t nl) {
    return nl + 1 < n && opens[static_cast<unsigned char>(data[nl + 1])] && !at_line_start(nl + 1);
  });
}

void tags_at_line_starts(std::string_view text, const std::vector<std::string_view>& tags, std::vector<uint8_t>& found) {
  LineStartTags(tags).find(text, {}, found);
}

RecordTags::RecordTags(std::vector<std::string_view> tags) {
  for (std::string_view t : tags) {
    if (t.empty()) continue;
    tags_.push_back(t);
  }
  // Fixed order whatever the plugins' order: longest first, then by bytes.
  std::sort(tags_.begin(), tags_.end(), [](std::string_view a, std::string_view b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  tags_.erase(std::unique(tags_.begin(), tags_.end()), tags_.end());
  by_first_ = tags_;
  std::stable_sort(by_first_.begin(), by_first_.end(), [](std::string_view a, std::string_view b) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  });
  for (std::string_view t : by_first_) ++first_from_[static_cast<size_t>(static_cast<unsigned char>(t[0])) + 1];
  for (size_t b = 1; b < first_from_.size(); ++b) first_from_[b] += first_from_[b - 1];
}

bool RecordTags::starts_with_tag(std::string_view line) const {
  if (line.empty()) return false;
  // The second byte first: the tags sharing a first byte mostly differ there, and the call is saved.
  for (std::string_view t : opening_with(static_cast<unsigned char>(line[0]))) {
    if (t.size() <= line.size() && (t.size() == 1 || line[1] == t[1]) &&
        std::memcmp(line.data() + 1, t.data() + 1, t.size() - 1) == 0) {
      return true;
    }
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
  if (pos >= line.size() || !opens_tag(static_cast<unsigned char>(line[pos]))) return std::nullopt;
  // The first two bytes a tag is matched with (escapes skipped before the second), read once: only the
  // tags opening with both are compared further.
  const char first = line[pos];
  const size_t second_at = skip_escapes(line, pos + 1);
  for (std::string_view t : opening_with(static_cast<unsigned char>(first))) {
    if (t.size() > 1 && (second_at >= line.size() || line[second_at] != t[1])) continue;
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
    if (!cr_inside && first != '\\' && !opens_tag(first) && !may_start_removable(first)) return false;
    if (escaped_only && first != '\\' && line.find('\\') == std::string_view::npos) return false;
    size_t copied = 0;
    bool changed = false;
    const auto at_start = [&](size_t pos) {
      std::optional<size_t> k = escaped_tag_at(line, pos);
      if (!k) return;
      out.append(line.substr(copied, pos - copied));
      copied = pos;
      if (edit(*k, out, copied)) changed = true;
    };
    // A line without a carriage return (every line of a text without one) has one exposed start.
    if (cr_inside) {
      for_each_exposed_start(line, at_start);
    } else {
      at_start(skip_removable(line, 0));
    }
    if (!changed) return false;
    out.append(line.substr(copied));
    return true;
  };
  // Only a line holding a backslash has an escaped tag: the others are passed over unread.
  if (escaped_only) return rewrite_lines_holding(text, "\\", rewrite_line);
  return rewrite_lines(text, rewrite_line);
}

bool RecordTags::any_line_to_escape(std::string_view text) const {
  // A line needs the escape when, past its removable run, it holds backslashes and a tag: escaped_tag_at
  // as rewrite's lines see it. Read from the line start to the text's end, as no removable run, terminal
  // escape or tag reaches over a line feed or a carriage return: only the lines whose first byte may start
  // one are read further.
  const auto needs = [&](size_t start) {
    const auto first = static_cast<unsigned char>(text[start]);
    if (first != '\\' && !opens_tag(first) && !may_start_removable(first)) return false;
    const std::string_view rest = text.substr(start);
    return escaped_tag_at(rest, skip_removable(rest, 0)).has_value();
  };
  if (text.find('\r') == std::string_view::npos) {
    return first_line_start_where(text, 0, text.size(), needs) != std::string_view::npos;
  }
  if (needs(0)) return true;
  // One pass over the line feeds and carriage returns. A carriage return inside a line (not the "\r" of
  // its "\r\n" end) exposes more starts there: such a line is read whole, as rewrite cuts it.
  size_t line_start = 0;
  size_t read_to = 0;  // the bytes before were read with a whole line
  return any_place_of_either(text, '\n', '\r', [&](size_t at) {
    if (at < read_to) return false;
    if (text[at] == '\n') {
      line_start = at + 1;
      return line_start < text.size() && needs(line_start);
    }
    if (at + 1 < text.size() && text[at + 1] == '\n') return false;
    const size_t nl = text.find('\n', at);
    std::string_view line = text.substr(line_start, nl == std::string_view::npos ? nl : nl - line_start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    read_to = nl;
    bool found = false;
    for_each_exposed_start(line, [&](size_t pos) { found = found || escaped_tag_at(line, pos).has_value(); });
    return found;
  });
}

std::optional<std::string> RecordTags::escape(std::string_view text) const {
  // Most texts have no line to escape: told without cutting them into lines.
  if (tags_.empty() || !any_line_to_escape(text)) return std::nullopt;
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
