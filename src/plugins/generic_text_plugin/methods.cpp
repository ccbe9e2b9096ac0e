#include <algorithm>
#include <cstring>
#include <utility>

#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/generic_text_plugin/types.hpp"

namespace ql::plugins::generic_text_plugin {

namespace utils = core::utils;
using core::dedup_engine::DedupEngine;
using core::dictionary_engine::DictionaryEngine;

namespace {

bool has_byte(std::string_view text, char c) {
  return !text.empty() && std::memchr(text.data(), c, text.size()) != nullptr;
}

bool is_blank(std::string_view text) { return utils::trim(text).empty(); }

// A line of tabs is a row of empty fields, not a blank line to squeeze. (Most lines are not blank, told
// before their tabs are looked for.)
bool is_blank_row(std::string_view line) { return is_blank(line) && !has_byte(line, '\t'); }

// Steps 1 to 4 of a line: a stray "\r" before the line end, carriage-return redraws, tabs, trailing blanks.
// A tab at the end stays: it separates an empty last field. With `keep_some`, trailing blanks are not
// trimmed when nothing else is left.
// The line is a piece of `body` (borrowed) unless tabs became blanks.
Line tidy_line(const GenericTextOptions& o, std::string_view body, std::string_view end, bool keep_some) {
  if (body.ends_with('\r')) body.remove_suffix(1);
  // Most lines hold no '\r' and no tab: one search for each tells, and the bytes are read again only
  // from the first one found.
  if (has_byte(body, '\r')) body.remove_prefix(body.rfind('\r') + 1);  // what the terminal shows
  const size_t tab = o.tabs_to_spaces ? body.find('\t') : std::string_view::npos;
  std::string spaced;
  if (tab != std::string_view::npos) {
    spaced.assign(body);
    std::replace(spaced.begin() + static_cast<std::ptrdiff_t>(tab), spaced.end(), '\t', ' ');
    body = spaced;
  }
  if (o.trim_trailing_whitespace) {
    const size_t keep = body.find_last_not_of(' ');
    if (keep != std::string_view::npos) {
      body = body.substr(0, keep + 1);
    } else if (!keep_some) {
      body = {};
    }
  }
  if (spaced.empty()) return Line::borrowed(body, end);
  spaced.resize(body.size());
  return Line(std::move(spaced), end);
}

std::vector<Line> tidy_lines(const GenericTextOptions& o, const std::vector<utils::LineView>& raw) {
  std::vector<Line> lines;
  lines.reserve(raw.size());
  size_t blank_run = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    // A last line without a line end is neither trimmed to nothing nor squeezed: an empty last line
    // would leave the text ending in the previous line's line feed.
    const bool unterminated_last = i + 1 == raw.size() && raw[i].end.empty();
    Line line = tidy_line(o, raw[i].body, raw[i].end, unterminated_last);
    if (unterminated_last && is_blank(line.text())) {
      lines.push_back(std::move(line));
      break;
    }
    if (!is_blank_row(line.text())) {
      blank_run = 0;
    } else {
      if (o.squeeze_blank_lines && blank_run > 0) continue;
      ++blank_run;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

void mask_timestamp(Line& line) {
  const std::string_view text = line.text();
  const auto m = timestamp_re().find(text);
  if (!m || m->start != 0) return;
  std::string out = "[T] ";
  out.append(utils::trim_start(text.substr(m->end)));
  line.set(std::move(out));
}

}  // namespace

const utils::Regex& timestamp_re() {
  static const utils::Regex re(R"(^(?:\d{4}-\d{2}-\d{2}[T ])?\d{1,2}:\d{2}:\d{2}(?:[.,]\d+)?(?:Z|[+-]\d{2}:?\d{2})?\s*)");
  return re;
}

bool is_noise_line(std::string_view line) {
  const std::string_view t = utils::trim(line);
  if (t.empty()) return false;

  bool rule_only = true;
  size_t pos = 0;
  while (pos < t.size()) {
    const char32_t cp = utils::decode_utf8(t, pos);
    switch (cp) {
      case U' ': case U'#': case U'*': case U'-': case U'.': case U'=': case U'>': case U'_': case U'~':
      case U'\u00B7':
        continue;
      default:
        rule_only = false;
    }
    break;
  }
  if (rule_only) return true;

  if (!has_byte(t, '%')) return false;
  for (const char c : t) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && (c == '\0' || std::strchr(" #%-.=>", c) == nullptr)) return false;
  }
  return true;
}

std::string dictionary_line(const DictionaryEngine& dict, std::string_view line) {
  if (line.size() < kDictionaryLineMin) return std::string(line);
  std::string key = dict.add_macro(line);
  return key.size() < line.size() ? key : std::string(line);
}

void mark_repeat(Line& line, size_t count) {
  if (count < 2) return;
  std::string text = std::move(line).take();
  text += " \u00D7";
  text += std::to_string(count);
  line.set(std::move(text));
}

std::vector<Line> collapse_repeat_lines(std::vector<Line> lines, std::string_view end_after) {
  if (lines.empty()) return lines;
  // Folded in place: the run's line stands at lines[kept], the lines before it are written.
  size_t kept = 0;
  size_t count = 1;
  for (size_t i = 1; i < lines.size(); ++i) {
    Line& current = lines[kept];
    // A line ended otherwise ("\n" against "\r\n") is another line: folded, one of the two ends would be
    // lost. So is a last line whose end, past the text, is not known, after one ended in CRLF.
    const std::string_view end = i + 1 == lines.size() && lines[i].end.empty() ? end_after : lines[i].end;
    const bool ends_differ = end != current.end && (end.find('\r') != std::string_view::npos ||
                                                    current.end.find('\r') != std::string_view::npos);
    if (lines[i].text() == current.text() && !ends_differ) {
      ++count;
      current.end = lines[i].end;
      continue;
    }
    mark_repeat(current, count);
    if (++kept != i) lines[kept] = std::move(lines[i]);
    count = 1;
  }
  mark_repeat(lines[kept], count);
  lines.resize(kept + 1);
  return lines;
}

bool is_tidy(const GenericTextOptions& o, std::string_view text) {
  // The switches that rewrite lines of any shape: their texts go the whole way.
  if (o.tabs_to_spaces || o.mask_timestamps || o.drop_noise_lines || o.dictionary_lines || o.dedup_lines) {
    return false;
  }
  // No escape and no carriage return: every line ends in "\n" (the last one perhaps in nothing), and no
  // line is redrawn.
  if (has_byte(text, '\x1b') || has_byte(text, '\r')) return false;
  std::string_view previous;
  bool previous_blank = false;
  for (size_t pos = 0; pos < text.size();) {
    const void* feed = std::memchr(text.data() + pos, '\n', text.size() - pos);
    const size_t stop = feed == nullptr ? text.size() : static_cast<size_t>(static_cast<const char*>(feed) - text.data());
    const std::string_view line = text.substr(pos, stop - pos);
    if (o.trim_trailing_whitespace && line.ends_with(' ')) return false;
    if (o.squeeze_blank_lines) {
      // A line opening with an ASCII byte that is no white space is no blank row: told without the trim.
      const auto first = line.empty() ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(line.front());
      const bool blank = (first >= 0x80 || utils::is_ascii_space(static_cast<char>(first))) && is_blank_row(line);
      if (blank && previous_blank) return false;
      previous_blank = blank;
    }
    // The first line has no line before it to fold with (`pos` is 0 only there).
    if (o.collapse_repeats && pos != 0 && line == previous) return false;
    previous = line;
    pos = stop + 1;
  }
  return true;
}

std::string tidy_text(const GenericTextOptions& o, std::string_view text, const DictionaryEngine& dict,
                      DedupEngine& dedup, std::string_view end_after) {
  // Most texts have nothing to clean up (no escape, redraw, trailing blank, blank run or repeated line):
  // told in one pass, with no line cut out of them.
  if (is_tidy(o, text)) return std::string(text);
  return tidy_text_line_by_line(o, text, dict, dedup, end_after);
}

std::string tidy_text_line_by_line(const GenericTextOptions& o, std::string_view text, const DictionaryEngine& dict,
                                   DedupEngine& dedup, std::string_view end_after) {
  std::string cleaned;
  if (has_byte(text, '\x1b')) {
    cleaned = utils::ansi_re().replace_all(text, "");
    text = cleaned;
  }
  const std::vector<utils::LineView> raw = utils::cut_lines(text);
  const std::string_view text_end = utils::text_ending(raw);
  std::vector<Line> lines = tidy_lines(o, raw);

  if (o.mask_timestamps) {
    for (Line& l : lines) mask_timestamp(l);
  }
  if (o.drop_noise_lines) {
    std::erase_if(lines, [](const Line& l) { return is_noise_line(l.text()); });
  }
  if (o.collapse_repeats) lines = collapse_repeat_lines(std::move(lines), end_after);
  if (o.dictionary_lines) {
    for (Line& l : lines) l.set(dictionary_line(dict, l.text()));
  }
  if (o.dedup_lines) {
    for (Line& l : lines) {
      auto hit = dedup.dedup_cross_slice(l.text(), dict);
      if (!hit) continue;
      std::string joined;
      for (const auto& tok : hit->tokens) {
        if (!tok.is_marker()) joined.append(tok.value());
      }
      if (!joined.empty() && joined.size() < l.text().size()) l.set(std::move(joined));
    }
  }

  // Lines dropped at the end never add or remove a final line end; a text whose every line was dropped
  // keeps its ending alone.
  if (lines.empty()) return std::string(text_end);
  return utils::join_lines(std::move(lines), text_end);
}

pd::CompressResult compress_generic_text(const GenericTextPlugin& plugin, const pd::Slice& slice,
                                         const DictionaryEngine& dict, DedupEngine& dedup) {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(tidy_text(plugin.options(), slice.view(), dict, dedup, slice.end_after)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

pd::Detection GenericTextPlugin::detect(const pd::Slice& slice) const {
  return {!is_blank(slice.view()), kConfidence};
}

pd::CompressOutcome GenericTextPlugin::compress(const pd::Slice& slice, DictionaryEngine& dict, DedupEngine& dedup,
                                                utils::Arena&) const {
  return compress_generic_text(*this, slice, dict, dedup);
}

std::string GenericTextPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

}  // namespace ql::plugins::generic_text_plugin
