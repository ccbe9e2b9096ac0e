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
// escaped user line is never taken for a record. Terminal escapes inside a tag count as stripped
// ("#R\x1b[0m|" is escaped like "#R|"). A line start is the text start or the byte after "\n".
//
// Clean-ups that run between the escape and the decoders (terminal-escape stripping, carriage-return
// redraws, control bytes dropped, blanks trimmed) can bring text to a line start that did not stand
// there. The escape and its restore therefore also act at every exposed start of a line (see
// `exposed_starts`): the backslash goes in front of the tag wherever it stands, so it moves with the tag.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ql::core::utils {

// Bytes that clean-ups may drop in front of a line's text: a terminal escape sequence (ESC '[' ...
// final byte, or ESC and one byte of '@'-'Z', '-', '_'), a bare colour code ("[0;31m"), a control byte
// other than "\n" and "\r", a blank. The position after the run of them that starts at `pos`.
size_t skip_removable(std::string_view line, size_t pos);

// The position after the terminal escapes (ESC sequences, bare colour codes) that start at `pos`:
// what stripping them would drop there.
size_t skip_escapes(std::string_view text, size_t pos);
// Whether `text` from `pos` reads `word` once terminal escapes between its bytes are dropped: the
// position right after the word's last byte, or nothing.
std::optional<size_t> match_skipping_escapes(std::string_view text, size_t pos, std::string_view word);

// The exposed starts of one line (without its line end): the end of the removable run at its start and
// after every "\r" in it, in increasing order, without repeats. `fn(size_t pos)` is called for each.
template <typename Fn>
void for_each_exposed_start(std::string_view line, Fn&& fn) {
  size_t segment = 0;
  size_t last = std::string_view::npos;
  while (true) {
    const size_t pos = skip_removable(line, segment);
    if (pos != last) fn(pos);
    last = pos;
    const size_t cr = line.find('\r', segment);
    if (cr == std::string_view::npos) return;
    segment = cr + 1;
  }
}

// Which of a fixed list of tags stand, as written, at a line start of a text (its start or the byte after
// a "\n"). Built once for the list; each search is one pass over the text's line starts.
class LineStartTags {
 public:
  LineStartTags() = default;
  // Tags are static texts; an empty tag is never found.
  explicit LineStartTags(std::vector<std::string_view> tags);

  const std::vector<std::string_view>& tags() const { return tags_; }

  // found[i] becomes 1 for each tags[i] found and 0 for the others. Only the tags whose `wanted[i]` is
  // not 0 are looked for (every tag when `wanted` is empty); the pass over the text's line ends stops once
  // all of them are found, and reads further only the line starts holding one of their first bytes.
  void find(std::string_view text, const std::vector<uint8_t>& wanted, std::vector<uint8_t>& found) const;

 private:
  // The tags that open with one byte, by their second byte: those of one byte alone apart, the others
  // in lists found through by_second[b] - 1 (0: none has b second).
  struct Group {
    std::vector<size_t> all;
    std::vector<size_t> one_byte;
    uint8_t by_second[256] = {};
    std::vector<std::vector<size_t>> lists;
  };
  std::vector<std::string_view> tags_;
  // The groups by first byte: group_of_[b] - 1 indexes groups_ (0: no tag opens with b).
  uint8_t group_of_[256] = {};
  std::vector<Group> groups_;
  std::vector<char> first_bytes_;
};

// LineStartTags(tags).find(text, {}, found).
void tags_at_line_starts(std::string_view text, const std::vector<std::string_view>& tags, std::vector<uint8_t>& found);

class RecordTags {
 public:
  RecordTags() = default;
  // Tags are static texts; empty tags are ignored, duplicates allowed.
  explicit RecordTags(std::vector<std::string_view> tags);

  bool empty() const { return tags_.empty(); }
  const std::vector<std::string_view>& tags() const { return tags_; }

  // Whether `line` starts with one of the tags (no backslash in front).
  bool starts_with_tag(std::string_view line) const;

  // Writing side, whole text: every exposed line start holding backslashes-then-tag gains one backslash.
  // Apply once per text. Nothing when no line needs it.
  std::optional<std::string> escape(std::string_view text) const;

  // Reading side: every exposed line start holding one or more backslashes then a tag loses one.
  // Nothing when no line needs it.
  std::optional<std::string> restore(std::string_view text) const;

 private:
  // Backslash count in front of a tag at `pos` of `line` (terminal escapes between the bytes dropped, as
  // stripping them would), or nothing.
  std::optional<size_t> escaped_tag_at(std::string_view line, size_t pos) const;
  // Whether escape would change some line of `text`.
  bool any_line_to_escape(std::string_view text) const;
  // Calls `edit(k, out, copied)` at every exposed start holding k backslashes and a tag, with the line
  // copied to `out` up to there; `edit` may append to `out` and move `copied` on, and says whether it
  // changed the line. With `escaped_only`, the edit acts only where k > 0: lines without a backslash are
  // passed over unread.
  template <typename Edit>
  std::optional<std::string> rewrite(std::string_view text, bool look_after_cr, bool escaped_only, Edit&& edit) const;

  // The tags that open with byte b: by_first_[first_from_[b]] up to by_first_[first_from_[b + 1]].
  std::span<const std::string_view> opening_with(unsigned char b) const {
    return {by_first_.data() + first_from_[b], by_first_.data() + first_from_[b + 1]};
  }
  bool opens_tag(unsigned char b) const { return first_from_[b] != first_from_[b + 1]; }

  std::vector<std::string_view> tags_;
  // tags_ grouped by first byte: a line is compared only with the tags opening with its own first byte.
  std::vector<std::string_view> by_first_;
  std::array<uint32_t, 257> first_from_ = {};
};

}  // namespace ql::core::utils
