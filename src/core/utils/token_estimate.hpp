// What a model reads, counted: the number of pieces the o200k pre-tokeniser splits a text into, a piece
// that opens with '$' and a capital (every dictionary key, "$M3") counted as two.
//
// Every guard that decides whether a rewrite is kept compares this measure: most pieces are one model
// token (a word with its leading space or punctuation mark, up to three digits, a run of punctuation, a
// run of spaces), so it follows the true count within a few percent on logs and code, at a fraction of
// the cost. A hand-written scanner with a table for ASCII; other characters are classed through ICU.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace ql::core::utils {

class CallMemo;

// The pieces of `text`, read from its start; the reading stops once they are more than `limit` (the count
// then is some number above `limit`, and `whole` is false). The pieces read are those of the whole text.
// A piece is read from its own first byte on, never before it: a reading that stopped at `*resume` with
// `pieces` counted goes on from there as if it had never stopped (`*resume` then says where it stops
// again). The counter every estimate below is made of.
uint64_t count_pieces(std::string_view text, uint64_t limit = UINT64_MAX, bool* whole = nullptr, uint64_t pieces = 0,
                      size_t* resume = nullptr);
// The same count read one byte at a time, as it is where the processor has no 256-bit vectors: what the
// tests hold the wide reading to.
uint64_t count_pieces_bytewise(std::string_view text, uint64_t limit = UINT64_MAX, bool* whole = nullptr,
                               uint64_t pieces = 0, size_t* resume = nullptr);

// The number of pre-tokeniser pieces of `text` (0 for the empty text), "$" and a capital counted apart.
uint64_t estimate_tokens(std::string_view text);
// The same count when it is at most `limit`; otherwise some number above `limit`, found without reading
// the whole text.
uint64_t estimate_tokens_up_to(std::string_view text, uint64_t limit);
// The same count for a long text, its parts counted on the pool. The text is cut only where
// counts_add_up_at says: a piece always starts there and none reads past it, so the parts' counts add up
// to the whole text's.
uint64_t estimate_tokens_in_parts(std::string_view text);
// The same count, made of the counts of chunks of the text that a guard of this call kept in `memo` (it
// counts a long rewrite by chunks, and a kept rewrite is weighed again inside a token of the document) and
// of the rest counted; `memo` may be null.
uint64_t estimate_tokens_in_parts(std::string_view text, const CallMemo* memo);
// What estimate_tokens_up_to gives, for a long text read once: its parts counted on the pool, none begun
// once those counted pass `limit`. A view of the call's text takes the counts the guards kept of views
// inside it, and reads only the rest.
uint64_t estimate_tokens_up_to_in_parts(std::string_view text, uint64_t limit);

// A text's count taken in two goes: its parts (cut where counts add up, some 32 KiB each) counted on the
// pool ahead of time, for as long as that is let run, then the count estimate_tokens_up_to_in_parts gives,
// made of the parts counted already and of the others, read only as far as the limit takes.
class PartCounts {
 public:
  explicit PartCounts(std::string_view text);

  // While one lasts, the counts of views into the text that estimate_tokens_up_to makes on the thread
  // that made it (a guard weighing a slice) take the parts counted so far inside each view (see
  // count_up_to_within).
  class Lent {
   public:
    explicit Lent(const PartCounts& parts);
    ~Lent();
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

   private:
    const PartCounts* before_;
  };

  // Counts the parts on the pool, each begun counted whole; none is begun once `stop` holds or once the
  // parts counted read more than `enough`.
  void count_ahead(const std::atomic<bool>& stop, uint64_t enough = UINT64_MAX);
  // What estimate_tokens_up_to_in_parts(text, limit) gives. Not while count_ahead runs.
  uint64_t up_to(uint64_t limit);
  // What the parts counted ahead so far read, a number that only grows: never more than the text's count.
  // Read while count_ahead runs too.
  uint64_t counted_ahead() const { return ahead_.load(std::memory_order_relaxed); }
  // The count of `view`, a view into the text, taken from the parts counted so far that lie whole in it,
  // one after the other: only its bytes before the first of them and after the last are read (as
  // estimate_tokens_in_parts(part, memo) reads them). Nothing when no such part is counted yet, or where
  // the view's own counts do not add up at their ends. Read while count_ahead runs too.
  std::optional<uint64_t> count_within(std::string_view view, const CallMemo* memo) const;
  // What estimate_tokens_up_to(view, limit) gives, from the same parts as count_within: their counts, then
  // the view's bytes before and after them read only as far as the limit takes. `whole` says that it is
  // the view's whole count (always so within the limit; past it, when the reading stopped at no piece).
  // Nothing where count_within gives nothing. Read while count_ahead runs too.
  std::optional<uint64_t> count_up_to_within(std::string_view view, uint64_t limit, bool& whole) const;

 private:
  // The parts count_within takes for `view`: the bytes before the first (`head`), the offset in the view
  // after the last (`tail`) and their counts' sum; nothing when there are none.
  struct Inside {
    size_t head, tail;
    uint64_t pieces;
  };
  std::optional<Inside> inside(std::string_view view) const;

  std::string_view text_;
  std::vector<size_t> cuts_;
  std::vector<uint64_t> counts_;  // each part's, once counted
  // Whether each part is: set once its count is written, which a reader that sees it set then reads.
  std::vector<std::atomic<char>> counted_;
  std::atomic<uint64_t> ahead_{0};  // the sum of counts_ over the parts counted
};

// Whether the pieces of `text` add up across a cut at `at`: the pieces of text[0, at) and of text[at, end)
// are those of the whole text (a line feed before `at` and an ASCII byte after it, or after the spaces and
// tabs that open the line, that is no blank or line end; a slash only after a letter or number and the line
// feed). Where estimate_tokens_in_parts may cut.
bool counts_add_up_at(std::string_view text, size_t at);
// Whether `at` may end one counted part of `text` and begin the next, the last part having begun at `from`:
// the part's own start or the text's end, or a place where counts add up that leaves the part two bytes at
// least (what counts_add_up_at looks back at stays inside it).
bool bounds_counted_part(std::string_view text, size_t at, size_t from);
// The first place at or after `from` where counts_add_up_at(text, place), or npos.
size_t next_count_cut(std::string_view text, size_t from);

// The spans of `input` and `candidate` left once the lines both texts open and close with are cut off,
// each cut after a line feed where estimate_tokens_in_parts may cut (the counts on either side add up):
// the shared lines count the same in both, so one text reads more than the other exactly when its span
// does. Spans at the same offset of each text, of lengths that differ as the texts' do.
std::pair<std::string_view, std::string_view> differing_middles(std::string_view input, std::string_view candidate);

// Where two texts differ, to be counted: the differing middles, and within them the runs of lines both
// share left out too (each cut where counts add up on both sides), while the runs leave out enough to pay
// for looking for them (middles that share few lines are counted whole). The parts of either text add up
// to its middle's count less what the runs count, the same in both, so one text reads more than the other
// exactly when its parts do.
class DifferingSpans {
 public:
  DifferingSpans(std::string_view input, std::string_view candidate);
  // The estimated tokens of the candidate's parts.
  uint64_t candidate_tokens();
  // Those of the input's parts when at most `limit`; otherwise some number above `limit`.
  uint64_t input_tokens_up_to(uint64_t limit);
  // Each part of the input with the candidate's part in its place.
  const std::vector<std::pair<std::string_view, std::string_view>>& parts();

  // Keeps both counts made so far for the next pair weighed on this thread: when its differing middles are
  // the same (the dispatcher's guard after a plugin's own), its counts are not made again.
  void keep();

 private:
  std::string_view input_, candidate_;
  std::optional<uint64_t> candidate_tokens_;
  std::optional<uint64_t> input_tokens_;
  uint64_t input_limit_ = 0;  // input_tokens_ is the whole count when at most this
  std::optional<std::vector<std::pair<std::string_view, std::string_view>>> parts_;
  std::optional<std::pair<std::string_view, std::string_view>> middles_;

  // The differing middles, found once.
  const std::pair<std::string_view, std::string_view>& middles();
  // The middles when they are the only part (too short to look for shared lines in), else null: counted
  // with no list of parts made.
  const std::pair<std::string_view, std::string_view>* sole_part();
};

// Whether a model reads no more of `candidate` than of `input`: fewer estimated tokens, or as many and no
// more bytes. The one comparison every keep-or-drop guard makes.
bool reads_no_more(std::string_view input, std::string_view candidate);

// Whether a model reads fewer estimated tokens of `candidate` than of `input`: what a lossy rewrite of a
// line must achieve to replace it (a rewrite that reads as much is no gain for what it drops).
bool reads_fewer(std::string_view input, std::string_view candidate);

// What one dictionary entry costs a reader: its "key=value" line.
uint64_t estimate_entry_tokens(std::string_view key, std::string_view value);

}  // namespace ql::core::utils
