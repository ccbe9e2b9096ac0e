/*
 * Shortens Java stack traces in a text and restores its shortened line records afterwards. The
 * compress entry points hand the slice to compress_lines_to_text, which cuts it into kept lines
 * and runs three folding passes in a fixed order: repeated stacks, deep stacks, suppressed
 * exceptions. The passes share one notes store that holds the text of the lines they insert. The
 * surviving lines may then have their timestamps converted and be written as records, and the
 * input is returned as it was when the rewrite does not pay. detect decides which slices get here.
 */
#include <algorithm>
#include <map>
#include <new>
#include <unordered_map>
#include <utility>

#include "core/timestamp_converter/types.hpp"
#include "core/utils/token_estimate.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/java_stack_plugin/types.hpp"

namespace ql::plugins::java_stack_plugin {

namespace utils = core::utils;
using core::dictionary_engine::DictionaryEngine;
using utils::is_blank_line;
using utils::leading_space;
using utils::add_note;

namespace {

// Used by the line test, detect and detect_literals alike, so what is claimed and what is folded
// agree on the same text.
constexpr std::string_view kThreadHead = "Exception in thread";

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

const utils::Regex& exception_head_re() {
  // Compiled once, on the first call. The name must reach the line's end or a colon, with nothing
  // but white space before it: "java.io.IOException: gone" matches, "ERROR java.io.IOException"
  // does not.
  static const utils::Regex re(R"(^\s*[\w$]+(?:\.[\w$]+)*(?:Exception|Error|Throwable)(?::.*)?$)");
  return re;
}

}  // namespace

// The text may stand anywhere in the line, so a head behind a log prefix counts too.
bool is_thread_head(std::string_view line) { return contains(line, kThreadHead); }

// One leading tab at most is passed over; a "Caused by:" indented deeper or with spaces is not
// taken as a cause.
bool is_cause_line(std::string_view line) {
  if (line.starts_with('\t')) line.remove_prefix(1);
  return line.starts_with("Caused by:");
}

bool is_suppressed_line(std::string_view line) {
  return line.substr(leading_space(line).size()).starts_with("Suppressed:");
}

bool is_frame_line(std::string_view line) { return line.substr(leading_space(line).size()).starts_with("at "); }

bool is_exception_head(std::string_view line) {
  // Every match of the pattern holds one of these three words, so the plain searches spare most
  // lines the regex without losing a match.
  if (!contains(line, "Exception") && !contains(line, "Error") && !contains(line, "Throwable")) return false;
  return exception_head_re().is_match(line);
}

// A block runs from a thread head to the next blank line or thread head. Its first copy is kept,
// the second becomes a note and later ones vanish with their blank line. Three equal blocks, each
// followed by a blank, give block, blank, note, blank, and the note says 3 times.
std::vector<KeptLine> dedupe_same_stack(const std::vector<KeptLine>& lines, Notes& notes) {
  struct Seen {
    size_t count = 0;
    size_t note = 0;  // index in `notes` of the note for the second copy
    size_t at = 0;    // its position in the output
  };
  std::vector<KeptLine> out;
  out.reserve(lines.size());
  std::unordered_map<std::string, Seen> seen;  // looked up only: order never reaches the output
  std::vector<const Seen*> noted;              // in the order the notes were written
  size_t block_start = 0, block_end = 0;       // the current block, [start, end) in `lines`
  bool in_block = false;
  std::string key;

  // Ends the current block; blank is the line that closed it, or null when another head or the end
  // of the input did.
  auto settle = [&](const KeptLine* blank) {
    if (block_end > block_start) {
      key.clear();
      for (size_t i = block_start; i < block_end; ++i) {
        // The line feed after each line keeps blocks with different line cuts from sharing a key.
        key.append(lines[i].text);
        key.push_back('\n');
      }
      Seen& s = seen[key];
      ++s.count;
      if (s.count == 1) {
        out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(block_start),
                   lines.begin() + static_cast<std::ptrdiff_t>(block_end));
      } else if (s.count == 2) {
        // Taken before add_note appends its line, so it is the note's own index in out. The text
        // stays empty for now because the final count is not known yet.
        s.at = out.size();
        s.note = add_note(notes, out, {});
        // The pointer stays valid while the map grows: rehashing an unordered_map does not move
        // its elements.
        noted.push_back(&s);
      } else {
        blank = nullptr;  // a third copy leaves no trace
      }
    }
    if (blank != nullptr) out.push_back(*blank);
    block_start = block_end = 0;
  };

  for (size_t i = 0; i < lines.size(); ++i) {
    const KeptLine& line = lines[i];
    if (is_thread_head(line.text)) {
      if (in_block) settle(nullptr);
      block_start = i;
      block_end = i + 1;
      in_block = true;
    } else if (in_block) {
      if (!is_blank_line(line.text)) {
        block_end = i + 1;
      } else {
        settle(&line);
        in_block = false;
      }
    } else {
      out.push_back(line);
    }
  }
  if (in_block) settle(nullptr);
  for (const Seen* s : noted) {
    // Both places are written, the stored note and the output line that shows it.
    notes[s->note] = "[DUPLICATE] Same exception occurred " + std::to_string(s->count) + " times (first shown)";
    out[s->at].text = notes[s->note];
  }
  return out;
}

// Each thread head, cause or exception head starts a section with its own frame count, and a blank
// line ends it. Frames past kMaxFramesShown are dropped but still counted for the note. Other
// lines are kept and do not reset the count.
std::vector<KeptLine> truncate_deep_stack(const std::vector<KeptLine>& lines, Notes& notes) {
  std::vector<KeptLine> out;
  out.reserve(lines.size());
  bool in_exception = false;
  size_t frames = 0;
  utils::PendingNote note;  // the open section's note
  auto close_section = [&] { note.close(notes, out, utils::stack_note(frames, kMaxFramesShown)); };

  for (const KeptLine& line : lines) {
    if (is_thread_head(line.text) || is_cause_line(line.text) || is_exception_head(line.text)) {
      close_section();
      out.push_back(line);
      in_exception = true;
      frames = 0;
    } else if (!in_exception) {
      // Lines that look like frames outside a section pass through uncounted.
      out.push_back(line);
    } else if (is_frame_line(line.text)) {
      ++frames;
      if (frames <= kMaxFramesShown) {
        out.push_back(line);
      } else if (frames == kMaxFramesShown + 1) {
        // Opened at the first frame over the limit, so the note stands where the dropped frames
        // were; its text waits for the total at close.
        note.open(notes, out);
      }
    } else if (!is_blank_line(line.text)) {
      out.push_back(line);
    } else {
      close_section();
      out.push_back(line);
      in_exception = false;
    }
  }
  close_section();
  return out;
}

// Keeps the first suppressed exception with its frames and puts one note in place of the second.
// The total covers the whole text and includes the one shown: with three, the note says 3
// exceptions.
std::vector<KeptLine> compress_suppressed_exceptions(const std::vector<KeptLine>& lines, Notes& notes) {
  size_t total = 0;
  for (const KeptLine& line : lines) total += is_suppressed_line(line.text) ? 1 : 0;
  if (total < 2) return lines;
  std::vector<KeptLine> out;
  out.reserve(lines.size());
  size_t seen = 0;
  bool in_suppressed = false;
  for (const KeptLine& line : lines) {
    if (is_suppressed_line(line.text)) {
      if (seen == 0) {
        out.push_back(line);
      } else if (seen == 1) {
        add_note(notes, out, "[SUPPRESSED] " + std::to_string(total) + " exceptions (details omitted)");
      }
      ++seen;
      in_suppressed = true;
      continue;
    }
    const bool blank = is_blank_line(line.text);
    if (in_suppressed && (blank || is_frame_line(line.text))) {
      // Below two, the frames belong to the first suppressed exception, which is shown. After
      // that, frames go, and so does the blank line that ends them.
      if (seen < 2) out.push_back(line);
      if (blank) in_suppressed = false;
      continue;
    }
    out.push_back(line);
  }
  return out;
}

// Gives the last dotted part of the first "java." name, up to a colon:
// "java.lang.IllegalStateException: bad" yields "IllegalStateException". A line without "java."
// yields nothing.
std::optional<std::string_view> extract_exception_type(std::string_view line) {
  const size_t start = line.find("java.");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view cls = line.substr(start);
  cls = cls.substr(0, cls.find(':'));
  const std::string_view name = cls.substr(cls.rfind('.') + 1);
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> exception_summary(const std::vector<KeptLine>& lines) {
  // The ordered map hands over the types sorted by name, so equal inputs give equal summaries.
  std::map<std::string_view, size_t> counts;
  for (const KeptLine& line : lines) {
    if (!is_thread_head(line.text)) continue;
    if (auto name = extract_exception_type(line.text)) ++counts[*name];
  }
  if (counts.empty()) return std::nullopt;
  return utils::exception_summary_line(counts);
}

std::string compress_lines_to_text(std::string_view text, const DictionaryEngine& dict,
                                   core::timestamp_converter::TimestampConverter* converter) {
  std::vector<KeptLine> lines;
  const std::string_view text_end = utils::cut_kept_lines(text, lines);
  Notes notes;
  // Repeats are folded first, while stacks are whole; after truncation, two stacks of equal depth
  // that differ only in a dropped frame would look the same.
  lines = dedupe_same_stack(lines, notes);
  lines = truncate_deep_stack(lines, notes);
  lines = compress_suppressed_exceptions(lines, notes);
  utils::trim_trailing_empty(lines, text_end);

  std::string out;
  out.reserve(text.size());
  std::string record;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i].text;
    // Declared outside the if because line may view its text until the line is written.
    utils::CowText converted;
    if (converter != nullptr) {
      converted = converter->convert_line(line);
      line = converted.view();
    }
    // A record is written only where it reads shorter than its line.
    record.clear();
    if (write_record(line, dict, record) && utils::reads_no_more(line, record)) {
      out.append(record);
    } else {
      out.append(line);
    }
    out.append(utils::kept_line_end(lines[i], i, lines.size(), text_end));
  }
  // The guard weighs the folds and records; the summary line is added on top of a rewrite that holds,
  // and only while the whole still reads no more than the input.
  if (out == text || !utils::not_longer(text, out)) return std::string(text);
  if (auto summary = exception_summary(lines)) {
    // Built as a copy, so out is still there to return when the summary line makes the text too
    // long.
    std::string with = out;
    utils::append_last_line(with, *summary, text_end);
    if (utils::not_longer(text, with)) return with;
  }
  return out;
}

pd::Detection JavaStackPlugin::detect(const pd::Slice& slice) const {
  const std::string_view text = slice.view();
  // ".java:", ".kt:" and "Caused by:" all end in a colon: one pass over the colons tells which of them the
  // text holds, where a search for each would read the whole text once per literal. The other two are
  // looked for by find_text, which passes over a common first byte ("a" of "at ") sixteen places at a time.
  bool source = false;
  bool caused = false;
  utils::any_place_of(text, ':', [&](size_t colon) {
    const std::string_view head = text.substr(0, colon);
    source = source || head.ends_with(".java") || head.ends_with(".kt");
    caused = caused || head.ends_with("Caused by");
    return source && caused;
  });
  const auto holds = [text](std::string_view what) { return utils::find_text(text, what) != std::string_view::npos; };
  // Tested first, so a text with a source position and "at " reports 0.9 even when it also holds
  // "Caused by:".
  if (source && holds("at ")) return {true, 0.9f};
  if (caused || holds(kThreadHead)) return {true, 0.95f};
  return {false, 0.0f};
}

std::vector<pd::DetectLiteral> JavaStackPlugin::detect_literals() const {
  // A source position alone claims nothing without "at ", so each text detect claims holds at
  // least one of these three.
  return {{"at ", false}, {std::string(kThreadHead), false}, {"Caused by:", false}};
}

pd::CompressOutcome JavaStackPlugin::compress(const pd::Slice& slice, DictionaryEngine& dict,
                                              core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_lines_to_text(slice.view(), dict, nullptr)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

pd::CompressOutcome JavaStackPlugin::compress_with_context(const pd::Slice& slice, DictionaryEngine& dict,
                                                           core::dedup_engine::DedupEngine&, utils::Arena& arena,
                                                           core::timestamp_converter::TimestampConverter& converter) const {
  const std::string result = compress_lines_to_text(slice.view(), dict, &converter);
  std::string_view placed;
  try {
    // The token below only borrows its text, and result ends with this call, so the text is copied
    // into the arena, which must outlive the token.
    placed = arena.alloc_str(result);
  } catch (const std::bad_alloc&) {
    return pd::ExecutionError::other("java_stack: no scratch space for the result");
  }
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(utils::CowText::borrowed(placed)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

// Only records are restored. Folded stacks, frames and suppressed exceptions are no longer in the
// text, so their notes stay.
std::string JavaStackPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const {
  return utils::restore_record_lines(text, "$J", dictionary, restore_record);
}

}  // namespace ql::plugins::java_stack_plugin
