// The record-tag escape: keeps plugin decoders off the user's own lines.
//
// Every plugin names the line prefixes its `decompress` rewrites (its record tags, such as "$W|A|" or
// "JUNIT|SUMMARY|"). Before compression, an input line that starts with k >= 0 backslashes and then one of
// those tags gains one more backslash in front; after the plugins' decoders and dictionary resolution,
// such a line loses one again:
//
//   input line                       stored                 restored
//   "$W|A|x"                          "\$W|A|x"              "$W|A|x"
//   "\\$W|A|x" (k backslashes)        k+1 backslashes        k backslashes
//
// The mapping is one-to-one. A decoder matches its tag only at a line start without a backslash, so an
// escaped user line is never taken for a record. A line start is the text start or the byte after "\n".
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ql::core::utils {

class RecordTags {
 public:
  RecordTags() = default;
  // Tags are static texts; empty tags are ignored, duplicates allowed.
  explicit RecordTags(std::vector<std::string_view> tags);

  bool empty() const { return tags_.empty(); }
  const std::vector<std::string_view>& tags() const { return tags_; }

  // Whether `line` starts with one of the tags (no backslash in front).
  bool starts_with_tag(std::string_view line) const;

  // Writing side, whole text: every line starting with backslashes-then-tag gains one backslash.
  // Apply once per text. Nothing when no line needs it.
  std::optional<std::string> escape(std::string_view text) const;

  // Reading side: every line starting with one or more backslashes then a tag loses one backslash.
  // Nothing when no line needs it.
  std::optional<std::string> restore(std::string_view text) const;

 private:
  // Backslash count in front of a tag at the start of `line`, or nothing.
  std::optional<size_t> escaped_tag_at(std::string_view line) const;

  std::vector<std::string_view> tags_;
  bool first_byte_[256] = {};
};

}  // namespace ql::core::utils
