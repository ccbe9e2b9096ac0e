/*
 * Shortens the text of Python tracebacks and later restores the lines it rewrote as records. The
 * text is cut into kept lines, a folding pass drops some of them or puts notes in their place, and
 * what remains is written out line by line, as a dictionary record where that reads shorter. The
 * number of traceback headers picks the pass: with one at most, a deep stack or a run of chain
 * sentences is folded; with more, repeated tracebacks are folded and exceptions counted. A rewrite
 * that fails the length guard is discarded for the input.
 */
#include <map>
#include <unordered_map>
#include <utility>

#include "core/utils/token_estimate.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/python_traceback_plugin/types.hpp"

namespace ql::plugins::python_traceback_plugin {

namespace utils = core::utils;
using core::dictionary_engine::DictionaryEngine;
using utils::add_note;

namespace {

constexpr std::string_view kFrameMark = "  File ";

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// Counts without overlap, since the search resumes after the whole match: "aa" is found twice in
// "aaaa". The searched string must not be empty, or the position would never advance.
size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// The mark may stand anywhere in the line, so a frame behind a log prefix still counts.
bool is_frame(std::string_view line) { return contains(line, kFrameMark); }

}  // namespace

// Takes the trimmed text before the first colon, so "ValueError: bad: x" gives "ValueError". An
// exception printed without a colon gives nothing. The result is a view into the line and must not
// outlive it.
std::optional<std::string_view> extract_exception_type(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = utils::trim(line.substr(0, colon));
  if (!is_recognised_exception_name(name)) return std::nullopt;
  return name;
}

// Counting restarts at each header, and frame lines outside a traceback pass through uncounted.
std::vector<KeptLine> truncate_deep_stack(const std::vector<KeptLine>& lines, Notes& notes) {
  std::vector<KeptLine> out;
  out.reserve(lines.size());
  bool in_traceback = false;
  size_t frames = 0;
  utils::PendingNote note;  // the open traceback's note
  auto close = [&] { note.close(notes, out, utils::stack_note(frames, kMaxFramesShown)); };
  for (const KeptLine& line : lines) {
    if (contains(line.text, kHeader)) {
      close();
      out.push_back(line);
      in_traceback = true;
      frames = 0;
    } else if (in_traceback && is_frame(line.text)) {
      ++frames;
      if (frames <= kMaxFramesShown) {
        out.push_back(line);
      } else if (frames == kMaxFramesShown + 1) {
        // Opened at the first frame over the limit to hold its place in the output; the text waits
        // for close(), because the total is known only once the traceback ends.
        note.open(notes, out);
      }
    } else {
      out.push_back(line);
      // An unindented line with a colon, such as "ValueError: bad", ends the traceback. This is
      // looser than extract_exception_type: the name need not be a recognised one.
      if (in_traceback && contains(line.text, ":") && !line.text.starts_with("  ")) {
        close();
        in_traceback = false;
      }
    }
  }
  // Input that stops before an exception line still needs its open note filled in.
  close();
  return out;
}

// With three chain sentences, the first stays, the second becomes "[CHAINED] 3 exceptions (see
// details below)" and the third is dropped. The lines between them are all kept.
std::vector<KeptLine> compress_chained_exceptions(const std::vector<KeptLine>& lines, Notes& notes) {
  size_t total = 0;
  for (const KeptLine& line : lines) total += contains(line.text, kChainSentence) ? 1 : 0;
  if (total < 2) return lines;
  std::vector<KeptLine> out;
  out.reserve(lines.size());
  size_t seen = 0;
  for (const KeptLine& line : lines) {
    if (!contains(line.text, kChainSentence)) {
      out.push_back(line);
      continue;
    }
    ++seen;
    if (seen == 1) out.push_back(line);
    if (seen == 2) add_note(notes, out, "[CHAINED] " + std::to_string(total) + " exceptions (see details below)");
  }
  return out;
}

std::vector<KeptLine> dedupe_similar_exceptions(const std::vector<KeptLine>& lines, Notes& notes) {
  std::vector<KeptLine> out;
  out.reserve(lines.size());
  // Tracebacks by their whole text, header to exception line: only a repeat of the same frames and message
  // is noted. Looked up only: order never reaches the output.
  std::unordered_map<std::string, size_t> seen;
  // The open block is the half-open range from block_start to block_end in lines; equal values
  // mean none is open.
  size_t block_start = 0, block_end = 0;
  bool in_traceback = false;

  // A traceback that met its exception line (type given) is kept or noted; one without stays whole.
  auto settle = [&](std::optional<std::string_view> type, std::string_view exception_line) {
    if (block_end == block_start) return;
    size_t count = 1;
    if (type) {
      std::string key;
      // The newline keeps line boundaries in the key, so "ab", "c" and "a", "bc" differ. Line ends
      // are not part of it.
      for (size_t k = block_start; k < block_end; ++k) key.append(lines[k].text).push_back('\n');
      count = ++seen[std::move(key)];
    }
    if (count == 1) {
      out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(block_start),
                 lines.begin() + static_cast<std::ptrdiff_t>(block_end));
    } else {
      // The count passes 1 only when a type was given, so reading the type here is valid. The
      // second copy is numbered #2.
      std::string note = "[DUPLICATE] Similar ";
      note.append(*type).append(" #").append(std::to_string(count)).append(": ").append(exception_line);
      add_note(notes, out, std::move(note));
      // The note stands for the block: it takes the line end of the block's last line.
      out.back().end = lines[block_end - 1].end;
    }
    block_start = block_end = 0;
  };

  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = lines[i].text;
    if (contains(text, kHeader)) {
      settle(std::nullopt, {});
      block_start = i;
      block_end = i + 1;
      in_traceback = true;
    } else if (in_traceback) {
      block_end = i + 1;
      if (auto type = extract_exception_type(text)) {
        in_traceback = false;
        settle(type, text);
      }
    } else {
      out.push_back(lines[i]);
    }
  }
  // A traceback cut off by the end of the input is still pending here and would otherwise be lost.
  settle(std::nullopt, {});
  return out;
}

// Counts every line that reads as an exception, inside a traceback or not. The map's keys are
// views into the lines, and its order by name keeps the summary the same from run to run.
std::optional<std::string> exception_summary(const std::vector<KeptLine>& lines) {
  std::map<std::string_view, size_t> counts;
  for (const KeptLine& line : lines) {
    if (auto type = extract_exception_type(line.text)) ++counts[*type];
  }
  if (counts.empty()) return std::nullopt;
  return utils::exception_summary_line(counts);
}

std::string compress_traceback_text(std::string_view text, const DictionaryEngine& dict) {
  std::vector<KeptLine> lines;
  const std::string_view text_end = utils::cut_kept_lines(text, lines);
  const size_t headers = count_of(text, kHeader);
  Notes notes;
  std::optional<std::string> summary;
  if (headers <= 1) {
    if (count_of(text, kFrameMark) > kMaxFramesShown) {
      lines = truncate_deep_stack(lines, notes);
    } else if (contains(text, kChainSentence)) {
      lines = compress_chained_exceptions(lines, notes);
    }
  } else {
    // Counted before the repeats are folded, so that each copy of an exception adds to its total.
    summary = exception_summary(lines);
    lines = dedupe_similar_exceptions(lines, notes);
  }
  utils::trim_trailing_empty(lines, text_end);

  std::string out;
  out.reserve(text.size());
  bool in_traceback = false;
  std::string record;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A record is written only where it reads shorter than its line.
    record.clear();
    // The same in_traceback flag goes through the whole loop, so write_record has to be called for
    // every line, in order, and must stay first in this condition.
    if (write_record(lines[i].text, in_traceback, dict, record) && utils::reads_no_more(lines[i].text, record)) {
      out.append(record);
    } else {
      out.append(lines[i].text);
    }
    out.append(utils::kept_line_end(lines[i], i, lines.size(), text_end));
  }
  // The guard weighs the folds and records; the summary line is added on top of a rewrite that holds,
  // and only while the whole still reads no more than the input.
  if (out == text || !utils::not_longer(text, out)) return std::string(text);
  if (summary) {
    // Built on a copy, so that out can still be returned when the summary makes the whole too
    // long.
    std::string with = out;
    utils::append_last_line(with, *summary, text_end);
    if (utils::not_longer(text, with)) return with;
  }
  return out;
}

pd::Detection PythonTracebackPlugin::detect(const pd::Slice& slice) const {
  const std::string_view text = slice.view();
  return {contains(text, kHeader) || contains(text, ".py\", line "), kConfidence};
}

// The same two strings that detect looks for; change them together.
std::vector<pd::DetectLiteral> PythonTracebackPlugin::detect_literals() const {
  return {{std::string(kHeader), false}, {".py\", line ", false}};
}

pd::CompressOutcome PythonTracebackPlugin::compress(const pd::Slice& slice, DictionaryEngine& dict,
                                                    core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_traceback_text(slice.view(), dict)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

// Only lines rewritten as records are restored. Frames and repeats replaced by notes do not come
// back, as their text is no longer in the output.
std::string PythonTracebackPlugin::decompress(std::string_view text,
                                              const core::dictionary_engine::Dictionary& dictionary) const {
  return utils::restore_record_lines(text, "$PY|", dictionary, restore_record);
}

}  // namespace ql::plugins::python_traceback_plugin
