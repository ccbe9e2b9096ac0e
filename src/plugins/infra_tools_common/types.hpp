// Shared pieces of the tool-summary plugins: plugins that replace the output of an infrastructure, test or
// CI tool (Ansible, Terraform, pytest, a CI job, ...) by a short summary.
//
// A summary has a fixed frame. Its first line is the input's first non-blank line, trimmed (the anchor);
// the facts the plugin extracted follow, one per line. When nothing was extracted the input is kept as it
// is, and when the input mentioned an error ("error", "fatal", "panic") that the summary lost, the first
// such input line is added back. Summaries are lossy by design: restoring one only resolves the dictionary
// tokens it holds.
//
// Texts are read line by line: cut at each "\n", a "\r" right before it removed with it, and the piece
// after the last "\n" counted as a line only when it is not empty. Trimming removes Unicode white space.
// Lower-casing and case-insensitive matching touch only the ASCII letters A to Z.
//
// A summary plugin derives from ToolSummaryPlugin, gives its name, priority and detection words, and
// implements `compact` (the compactor). A compactor typically reads:
//
//   std::string compact(std::string_view clean, DictionaryEngine&) const override {
//     std::vector<std::string> lines;
//     push_anchor(lines, clean);
//     core::utils::for_each_line(clean, [&](const core::utils::TextLine& line) {
//       std::string_view t = core::utils::trim(line.content);
//       if (is_error_line(t)) lines.push_back(compact_spaces(t));
//       return true;
//     });
//     return fallback_if_anchor_only(std::move(lines), clean);
//   }
#pragma once
#include <array>
#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/tool_signs.hpp"
#include "core/utils/word_head.hpp"

namespace ql::plugins::privacy_plugin {
class PrivacyPlugin;
}

namespace ql::plugins::infra_tools_common {

namespace pd = core::plugin_dispatcher;
using core::dictionary_engine::Dictionary;
using core::dictionary_engine::DictionaryEngine;

// ---- Case-insensitive word search ----------------------------------------------------------------

// A fixed set of words searched for as substrings, ASCII letters matched in either case, in one pass over
// the text and without copying it. Build each set once (a function-local static).
class AsciiWords {
 public:
  // Words are matched literally; an empty list matches nothing.
  AsciiWords(std::initializer_list<std::string_view> words);
  explicit AsciiWords(const std::vector<std::string_view>& words);
  // A set that gates the detection of slices: its words are registered with the dispatcher's detection
  // prefilter, whose one pass over a slice tells whether any of them stands there. A search of the slice,
  // or of a part of it, while the slice's plugins are asked then ends at once when none does; any other
  // text is searched as by any set. Build it before the first slice is dispatched for it to count from then.
  struct SliceGate {};
  AsciiWords(const std::vector<std::string_view>& words, SliceGate);
  AsciiWords(std::initializer_list<std::string_view> words, SliceGate);
  // Whether `text` lies within the slice whose plugins are being asked and the prefilter found none of a
  // gate set's words there (false when that is not known): every search of it then finds nothing.
  bool absent_from_slice(std::string_view text) const;
  // Whether any word occurs in `text`.
  bool found_in(std::string_view text) const;
  // The first place at or after `from` where a byte of some occurrence of a word stands (its anchor, which
  // lies inside the word, the word may start before `from`); npos when none does.
  size_t anchor_at_or_after(std::string_view text, size_t from) const;
  // The words, lower-cased.
  const std::vector<std::string>& words() const { return words_; }
  // A place where words are anchored, and the union of their tags.
  struct TaggedAnchor {
    size_t at = 0;
    uint64_t tags = 0;
  };
  // Every place of `text` where a word is anchored (as anchor_at_or_after finds them one after the other),
  // in increasing order, each with the union of `tags[w]` over the words w standing there (`tags` is
  // indexed as `words()`), appended to `out`: one pass tells where each of several groups of words stands.
  void tagged_anchors(std::string_view text, std::span<const uint64_t> tags, std::vector<TaggedAnchor>& out) const;
  // The union of `tags[w]` over the words w standing in `text` (`tags` indexed as `words()`): which groups
  // of words the text holds, in one pass that ends once every bit of `all` is found.
  uint64_t tags_found(std::string_view text, std::span<const uint64_t> tags, uint64_t all = ~uint64_t{0}) const;
  // Calls `visit(w, start)` for each word w (its index into `words()`) that stands anchored at `at`, an
  // anchor anchor_at_or_after gave, with the place where it starts: following anchor_at_or_after from
  // place to place visits every occurrence of every word once.
  template <class Visit>
  void words_anchored_at(std::string_view text, size_t at, Visit&& visit) const {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (uint32_t k = first_[p[at]]; k < first_[p[at] + 1]; ++k) {
      if (anchored_at(anchors_[k], p, text.size(), at)) visit(size_t{anchors_[k].word}, at - anchors_[k].offset);
    }
  }
  // Whether `accept(w, start)` holds for some occurrence of a word w (its index into `words()`) starting at
  // `start`: the occurrences are visited in the order of their anchors, none after the first accepted. A
  // caller that needs a word in its own case compares it there.
  template <class Accept>
  bool any_occurrence(std::string_view text, Accept&& accept) const {
    for (size_t at = anchor_at_or_after(text, 0); at != std::string_view::npos; at = anchor_at_or_after(text, at + 1)) {
      bool accepted = false;
      words_anchored_at(text, at, [&](size_t word, size_t start) { accepted = accepted || accept(word, start); });
      if (accepted) return true;
    }
    return false;
  }

 private:
  struct Anchor {
    uint32_t word = 0;  // index into words_
    uint32_t size = 0;  // the word's length
    size_t offset = 0;  // where the anchor byte stands in the word
    core::utils::WordHead head;  // the word's first eight bytes, letters folded
    // Its bytes from the anchor byte on, up to eight, the same way: compared first, with the text's eight
    // bytes at the place read once for all the anchors tried there. Most places that pass the pair tests
    // hold no word, and words that share their anchor pair ("glpat-", "glrt-", ...) are turned away by
    // the bytes after it.
    core::utils::WordHead from_anchor;
  };
  // Whether a word anchored at byte `i` of `p` (`n` bytes) stands there.
  bool word_at(const unsigned char* p, size_t n, size_t i) const;
  // The same once the pair at `i` is known to be an anchor pair (`i` is not the last byte).
  bool word_anchored_at(const unsigned char* p, size_t n, size_t i) const;
  // The union of `tags[w]` over the words w anchored at byte `at` of `text` that stand there.
  uint64_t tags_at(std::string_view text, size_t at, std::span<const uint64_t> tags) const;
  // Whether the word of `a` stands at byte `i` of `p` (`n` bytes), anchored there.
  bool anchored_at(const Anchor& a, const unsigned char* p, size_t n, size_t i) const;
  bool found_bytewise(const unsigned char* p, size_t n, size_t& i) const;
  std::vector<std::string> words_;           // lower-cased
  std::vector<Anchor> anchors_;              // grouped by anchor byte
  std::array<uint32_t, 257> first_{};        // anchors_ of byte c: [first_[c], first_[c + 1])
  // The anchor pairs exactly (both cases of a letter; a one-byte word pairs with any byte), by the pair's
  // first byte plus 256 times its second: a candidate whose pair is not among them is passed over before
  // any word is compared. `lone_` holds the one-byte words, the only ones that can stand at the last byte.
  std::vector<uint64_t> pairs_;
  std::bitset<256> lone_;
  // The pairs that may follow an anchor pair's first byte, the same way (both cases; any byte after a
  // word's last): a candidate whose next pair is not among them is passed over too. Empty when a word is a
  // single byte (any pair may follow it).
  std::vector<uint64_t> next_pairs_;
  // Whether the pair at `i` (not the last byte) is an anchor pair and the pair after it (when the text
  // goes on) may follow one.
  bool pairs_stand_at(const unsigned char* p, size_t n, size_t i) const;
  // The block-wise scan: sixteen positions at a time, each word anchored on its rarest pair of
  // neighbouring bytes, the pairs spread over eight buckets. A position is a candidate when, for some
  // bucket, its byte's low and high halves and those of the byte after it all belong to that bucket's
  // pairs (both cases of a letter included); word_at settles each candidate.
  struct NibbleTables {
    std::array<uint8_t, 16> low{};
    std::array<uint8_t, 16> high{};
  };
  // The block-wise scan of `p` up to its last 17 bytes; `i` is left at the anchor of the word found, else
  // where the bytewise scan goes on (so are the other two scans).
  bool found_blockwise(const unsigned char* p, size_t n, size_t& i) const;
  // The same thirty-two positions at a time, as far as whole double blocks reach.
  bool found_double_blockwise(const unsigned char* p, size_t n, size_t& i) const;
  // found_double_blockwise, which with kAll appends every anchor there to `all` in order and goes on to
  // where the next scan takes over (a scan of its own, so that the one that stops keeps its code). With
  // kThird, a candidate's third byte passes the third table too.
  template <bool kAll, bool kThird>
  bool double_blockwise(const unsigned char* p, size_t n, size_t& i, std::vector<size_t>* all) const;
  // The pair's first byte, its second, and the byte after the pair (read by the double-block scan alone).
  std::array<NibbleTables, 3> nibbles_{};
  bool third_byte_scan_ = false;  // whether the double-block scan tests the third byte
  bool block_scan_ = false;
  bool double_block_scan_ = false;
  static constexpr uint32_t kNoGate = UINT32_MAX;
  uint32_t gate_ = kNoGate;  // the set's number among the prefilter's gate word sets
};

// What the patterns' \s and \w match among ASCII bytes: for summarisers that read a line shape directly on
// ASCII lines (utils::is_ascii) and leave other lines to the pattern.
using core::utils::is_ascii_space;
inline bool is_ascii_word(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

// The end of the token whose "$" stands at `dollar`, as the engine's resolution reads it: the longest run
// of letters, numbers and "_" after it (Unicode letters and numbers included).
size_t token_run_end(std::string_view text, size_t dollar);

// Whether `text` holds `length` (1 to 64) hexadecimal digits in a row: 0-9 and a-f, and A-F too when
// `upper_too`. Sixty-four bytes at a time where the processor allows.
bool has_hex_digit_run(std::string_view text, size_t length, bool upper_too);
// Where the first such run starts, or npos.
size_t first_hex_digit_run(std::string_view text, size_t length, bool upper_too);

// Whether `text` holds a whole word of `min_length` to `max_length` lower-case hexadecimal digits (0-9,
// a-f): a run of ASCII word bytes (letters, digits, "_") with no other byte in it, what the pattern
// \b[0-9a-f]{min,max}\b finds, read without the pattern.
bool has_hex_word(std::string_view text, size_t min_length, size_t max_length);

// Whether `low` (already lower-cased) contains any of `words`.
bool contains_any(std::string_view low, std::initializer_list<std::string_view> words);
// `text` with its ASCII letters lower-cased, written into `out` (reusable across lines).
void ascii_lower_into(std::string_view text, std::string& out);

// ---- The six helpers (pure; none fails) ----------------------------------------------------------

// Appends the trimmed form of the first line of `text` that is not blank; nothing when all are blank.
void push_anchor(std::vector<std::string>& lines, std::string_view text);

// Whether the lower-cased line contains "error", "fatal", "panic", "failed" or "rollback".
bool is_error_line(std::string_view line);

// The line trimmed, every run of two or more spaces or tabs replaced by one space (a single tab stays).
std::string compact_spaces(std::string_view line);

// `summary`, unless `input` mentions "error", "fatal" or "panic" (any case) and the summary mentions none
// of them: then the summary, a line feed, and the input's first line mentioning one, trimmed. The line
// feed is written even after an empty summary.
std::string keep_error_signal(std::string_view input, std::string summary);

// Two or more lines: joined with "\n" (no line feed after the last). One line or none: a copy of `text`,
// so a summary that would be the anchor alone is never written.
std::string fallback_if_anchor_only(std::vector<std::string> lines, std::string_view text);

// `text` with each dictionary token resolved by `dictionary`. A token is read as the engine's final
// resolution reads it: "$" and the longest run of letters, digits and "_" after it. Only a whole run made
// of "$", upper-case ASCII letters and at least one digit ("$P3", "$PK12", "$M7") is looked up, so "$P3x"
// and "$P3_" stay as written. Unknown tokens stay. Each distinct token is resolved once per call.
//
// Documents come from outside, so resolution is bounded: from the first token whose value would take the
// text built past `max_output_bytes` on, the rest of the text is copied unresolved (the engine's bounded
// resolution then resolves it or reports the error). Nothing when no token was resolved, so the caller
// keeps its own text without a copy. `size_hint`, when larger than the text, is the room reserved for
// the text built (the size it will reach), so that it is not copied as it grows.
std::optional<std::string> resolve_dict_tokens(std::string_view text, const Dictionary& dictionary,
                                               size_t max_output_bytes, size_t size_hint = 0);
// resolve_dict_tokens within the dictionary's default budget for the text's size, never above the
// rehydration's hard ceiling; always a text (an unchanged copy when nothing resolved). All or nothing: a
// text whose tokens do not all fit the budget, or whose values still hold known tokens, comes back
// unchanged for the engine's bounded resolution, so running several summary plugins' restores one after
// another over one text cannot grow it pass by pass.
std::string decompress_with_dict(std::string_view text, const Dictionary& dictionary);

// A run-head sign for a tool's echoed command: `command` (a pattern fragment) at a line's start, bare or
// after a shell prompt ("$ ", "user@host:~$ ", "# "). An indented command (quoted in a tool's notes) opens
// no run.
std::string echoed_command(std::string_view command);

// ---- The tool-summary plugin shape -----------------------------------------------------------------

inline constexpr float kSummaryConfidence = 0.9f;

// What sets one summary plugin apart from the shape.
struct SummaryTraits {
  std::string_view name;  // static text
  uint8_t priority = 0;
  float confidence = kSummaryConfidence;  // reported whether or not the plugin claims a text
  // Whether the error-signal check reads the input as it came (escape sequences included) rather than the
  // cleaned text.
  bool signal_from_raw_input = false;
  // Whether the tool's own output holds the shell commands it runs (a CI job's script lines). Otherwise,
  // in a transcript of several commands, the output of a command showing none of the tool's signs is
  // another tool's and stays as it was written.
  bool runs_commands = false;
  // Words (matched as `AsciiWords` does) one of which each of the plugin's signs holds within the line it
  // opens: only the lines holding one are read with the signs. None: every line that may open a sign is.
  const AsciiWords* sign_words = nullptr;
};

// The shared plugin: `detect` claims a text holding any detection word (and a line opening with a sign
// when the plugin gives signs); `compress` writes one Text token:
//   clean = strip_ansi(input); summary = compact(clean, engine);
//   kept = keep_error_signal(clean (or the input, see SummaryTraits), summary);
//   kept gains the input's final line end when it lost it;
//   final = prefer_non_expanding(input, kept)  (a summary longer than the input gives the input back);
//   with run heads, that for each run, the runs' texts joined in order;
//   final redacted when it holds anything redaction would change (see `redacted`).
// `decompress` resolves dictionary tokens only (decompress_with_dict). Never an error.
//
// Redaction: the dispatcher may rank a summary plugin above the privacy plugin for a slice, and a summary
// quotes input lines (its anchor, error lines), so a summary plugin redacts what it writes itself, with the
// same rules as the privacy plugin (built-in rules and the user's pattern files, read once per instance).
class ToolSummaryPlugin : public pd::Plugin {
 public:
  // `words` must outlive the plugin (a function-local static of the derived plugin). A plugin whose
  // detection is not a word search (a report format, say) passes an empty set and overrides `detect`.
  ToolSummaryPlugin(SummaryTraits traits, const AsciiWords& words) : traits_(traits), words_(&words) {}
  // The same, claiming only a text where a line opens with one of `signs` as well (the words a quick
  // first look); both must outlive the plugin.
  ToolSummaryPlugin(SummaryTraits traits, const AsciiWords& words, const core::utils::ToolSigns& signs)
      : traits_(traits), words_(&words), signs_(&signs) {}
  // The same for a tool whose text may hold several runs, each opening with a line that opens with one of
  // `run_heads` (its echoed command): each run is summarised on its own, the summaries in the runs' order,
  // so no run's command or outcome stands in another's summary.
  ToolSummaryPlugin(SummaryTraits traits, const AsciiWords& words, const core::utils::ToolSigns& signs,
                    const core::utils::ToolSigns& run_heads)
      : traits_(traits), words_(&words), signs_(&signs), run_heads_(&run_heads) {}

  std::string_view name() const override { return traits_.name; }
  uint8_t priority() const override { return traits_.priority; }
  pd::Detection detect(const pd::Slice& slice) const override;
  // The detection words, in any case; none for a plugin with an empty set.
  std::vector<pd::DetectLiteral> detect_literals() const override;
  pd::CompressOutcome compress(const pd::Slice& slice, DictionaryEngine& dict, core::dedup_engine::DedupEngine& dedup,
                               core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const Dictionary& dictionary) const override;
  std::optional<std::string> decompress_if_changed(std::string_view text,
                                                   const Dictionary& dictionary) const override;
  pd::DecoderReach decoder_reach() const override { return pd::DecoderReach::DictionaryTokens; }

  // The text `compress` writes for `input`: with run heads, one summary per run, each from its head to the
  // next (text before the first head, the tail of an earlier run, summarised on its own).
  std::string summarize(std::string_view input, DictionaryEngine& dict) const;
  // `text` with secrets taken out by the privacy rules; unchanged (moved through) when it holds none.
  std::string redacted(std::string text) const;
  // Whether a line of `text` opens with one of the signs (always, for a plugin without signs), as detect
  // reads it: only the lines holding a sign word when the plugin gives them.
  bool signed_lines(std::string_view text) const;
  // The same, every line that may open a sign read: what the sign words are checked against.
  bool signed_lines_read_whole(std::string_view text) const { return signs_ == nullptr || signs_->found_in(text); }

 protected:
  // The plugin's compactor: the summary of a text already freed of escape sequences.
  virtual std::string compact(std::string_view clean, DictionaryEngine& dict) const = 0;

 private:
  SummaryTraits traits_;
  const AsciiWords* words_;
  const core::utils::ToolSigns* signs_ = nullptr;
  const core::utils::ToolSigns* run_heads_ = nullptr;
  // The summary of a text of the tool's own, its runs each on its own, unredacted.
  std::string summarize_own(std::string_view input, DictionaryEngine& dict) const;
  // The summary of one run, unredacted.
  std::string summarize_run(std::string_view input, DictionaryEngine& dict) const;
  mutable std::once_flag redactor_once_;
  mutable std::shared_ptr<const privacy_plugin::PrivacyPlugin> redactor_;
};

}  // namespace ql::plugins::infra_tools_common
