// Helpers for plugins that write one-line records ("<tag>|field|field...") and read them back, and for
// passes that keep, drop or add whole lines while every kept line keeps its own line end.
#pragma once
#include <cstddef>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dictionary_engine/dictionary.hpp"
#include "core/utils/line_rewrite.hpp"

namespace ql::core::utils {

// Splits `rest` (a record line after its tag) at '|' into at most `out.size()` fields; the last field takes
// the rest of the line, '|' included. Returns how many fields were filled.
size_t split_record_fields(std::string_view rest, std::span<std::string_view> out);

// The line's leading white space (Unicode White_Space, ASCII fast path).
std::string_view leading_space(std::string_view line);
// Whether the line is empty or holds only white space.
inline bool is_blank_line(std::string_view line) { return leading_space(line).size() == line.size(); }

// Resolves the dictionary tokens of record fields, all fields of one text sharing one output budget (that
// of rehydration for a text of this size), so that an untrusted document whose values multiply cannot
// make a restore grow without bound. A field whose resolution would pass the budget is written as it stands.
class FieldResolver {
 public:
  FieldResolver(const dictionary_engine::Dictionary& dictionary, size_t text_size)
      : dictionary_(dictionary), left_(dictionary_engine::Dictionary::default_resolve_budget(text_size)) {}
  void append(std::string& out, std::string_view field);

 private:
  const dictionary_engine::Dictionary& dictionary_;
  size_t left_;
};

// Rewrites the record lines of `text` (see rewrite_lines) with `restore(line, resolver, out)`, all fields
// resolved within one budget; the text comes back as a copy when no line is a record. Every record starts
// with `record_start`, which all the record tags open with: only those lines are offered to `restore`.
template <typename Restore>
std::string restore_record_lines(std::string_view text, std::string_view record_start,
                                 const dictionary_engine::Dictionary& dictionary, Restore&& restore) {
  FieldResolver resolver(dictionary, text.size());
  auto restored = rewrite_lines_starting_with(
      text, record_start, [&](std::string_view line, std::string& out) { return restore(line, resolver, out); });
  return restored ? std::move(*restored) : std::string(text);
}

// A line kept by a folding pass: its text and the end it had ("\n", "\r\n", or empty / "\r" for the text's
// last line). Added lines (notes) carry "\n".
struct KeptLine {
  std::string_view text;
  std::string_view end;
};

// The end to write after kept line `i` of `n`: the last takes `text_end` (the end of the text the lines came
// from, so the final-line-feed state holds); any other keeps its own end, or gets "\n" when its own end is
// not a line feed (a former last line that is no longer last).
inline std::string_view kept_line_end(const KeptLine& line, size_t i, size_t n, std::string_view text_end) {
  if (i + 1 == n) return text_end;
  return line.end.find('\n') != std::string_view::npos ? line.end : std::string_view("\n");
}

// Drops empty lines at the end when the text has no final line end: they would read as one.
void trim_trailing_empty(std::vector<KeptLine>& lines, std::string_view text_end);

// Cuts `text` into kept lines (ends as written) and returns the text's own ending.
std::string_view cut_kept_lines(std::string_view text, std::vector<KeptLine>& out);

// Notes written by folding passes: a deque, so adding one moves no other and the kept lines may view them.
using Notes = std::deque<std::string>;
// Appends a note line (ending in "\n") to `out`, stores its text in `notes` and returns its index there.
size_t add_note(Notes& notes, std::vector<KeptLine>& out, std::string text);

// A note whose text waits for a count the lines after it settle: opened where it stands, closed with its
// text once the count is known.
class PendingNote {
 public:
  bool is_open() const { return open_; }
  void open(Notes& notes, std::vector<KeptLine>& out) {
    at_ = out.size();
    note_ = add_note(notes, out, {});
    open_ = true;
  }
  void close(Notes& notes, std::vector<KeptLine>& out, std::string text) {
    if (!open_) return;
    notes[note_] = std::move(text);
    out[at_].text = notes[note_];
    open_ = false;
  }

 private:
  size_t at_ = 0;
  size_t note_ = 0;
  bool open_ = false;
};

// "[STACK] <frames> frames (first <shown> shown, <frames - shown> omitted)".
std::string stack_note(size_t frames, size_t shown);

// "[SUMMARY] <total> exceptions: <count> <name>, ..." with the counts descending, equal counts by name.
std::string exception_summary_line(const std::map<std::string_view, size_t>& counts);

// Whether a model reads no more of `candidate` than of `input` (utils::reads_no_more, in estimated tokens).
bool not_longer(std::string_view input, std::string_view candidate);

// Adds `line` as the new last line of `out`, a text that ends with `text_end` (its source's ending), so that
// the source's final-line-feed state still holds.
void append_last_line(std::string& out, std::string_view line, std::string_view text_end);

}  // namespace ql::core::utils
