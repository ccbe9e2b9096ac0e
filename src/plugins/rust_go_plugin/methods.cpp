#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "plugins/rust_go_plugin/types.hpp"
#include "plugins/smart_path_plugin/types.hpp"

namespace ql::plugins::rust_go_plugin {

namespace utils = core::utils;
namespace itc = infra_tools_common;

namespace {

const utils::Regex& location_re() {
  static const utils::Regex re(R"(^(?P<prefix>\s*-->\s*)(?P<file>[^:]+):(?P<line>\d+):(?P<col>\d+)$)");
  return re;
}
const utils::Regex& goroutine_re() {
  static const utils::Regex re(R"(^goroutine\s+(?P<id>\d+)\s+\[(?P<state>[^\]]+)\]:$)");
  return re;
}
const utils::Regex& go_frame_re() {
  static const utils::Regex re(R"(^\s+(?P<file>[^:]+):(?P<line>\d+)(?:\s+\+(?P<offset>0x[0-9a-fA-F]+))?$)");
  return re;
}

constexpr size_t kDetectLines = 15;
constexpr float kClaimShare = 0.15f;

bool is_blank_byte(char c) { return c == ' ' || c == '\t'; }

// Where the file of a location or frame line stands in `line`; nothing for any other line. Cheap byte
// tests come first: most lines of a log are neither.
struct FileSpan {
  size_t start = 0;
  size_t end = 0;
};
// location_re on an ASCII line, read by hand (the pattern's submatch pass costs far more than the line's
// bytes): "-->" after blanks, blanks, the file up to the first ':', then "<digits>:<digits>" to the end.
// Blanks are \s's ASCII bytes. The file is never empty: a ':' right after the blanks takes the last blank
// as the file, as the pattern's backtracking does.
std::optional<FileSpan> ascii_location_file(std::string_view line) {
  const auto digits_end = [&](size_t at) {
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    return at;
  };
  size_t i = 0;
  while (i < line.size() && utils::is_ascii_space(line[i])) ++i;
  if (line.substr(i, 3) != "-->") return std::nullopt;
  i += 3;
  const size_t blanks_from = i;
  while (i < line.size() && utils::is_ascii_space(line[i])) ++i;
  const size_t colon = line.find(':', i);
  if (colon == std::string_view::npos) return std::nullopt;
  size_t start = i;
  if (colon == i) {
    if (i == blanks_from) return std::nullopt;
    start = i - 1;
  }
  const size_t row_end = digits_end(colon + 1);
  if (row_end == colon + 1 || row_end >= line.size() || line[row_end] != ':') return std::nullopt;
  const size_t col_end = digits_end(row_end + 1);
  if (col_end == row_end + 1 || col_end != line.size()) return std::nullopt;
  return FileSpan{start, colon};
}
// location_file for a line that may hold the arrow.
std::optional<FileSpan> arrow_line_file(std::string_view line) {
  if (utils::is_ascii(line)) return ascii_location_file(line);
  auto caps = location_re().captures(line);
  if (!caps) return std::nullopt;
  return FileSpan{caps->start(2), caps->end(2)};
}
std::optional<FileSpan> location_file(std::string_view line) {
  // The arrow's '>' is rarer than its dashes.
  if (line.find('>') == std::string_view::npos || line.find("-->") == std::string_view::npos) return std::nullopt;
  return arrow_line_file(line);
}
// The same, given the line without its leading white space: trim_start takes every byte the pattern's \s
// and is_ascii_space read, so the arrow opens `left` of every location line and no search is needed.
std::optional<FileSpan> location_file(std::string_view line, std::string_view left) {
  if (!left.starts_with("-->")) return std::nullopt;
  return arrow_line_file(line);
}
// A frame ends with a line number or a hexadecimal offset (\d also reads a non-ASCII digit).
bool may_end_frame(std::string_view line) {
  const auto last = static_cast<unsigned char>(line.back());
  return last >= 0x80 || (last >= '0' && last <= '9') || ((last | 0x20) >= 'a' && (last | 0x20) <= 'f');
}
// Byte tests a frame line passes: indented (or opened by a byte the pattern's \s may read past ASCII),
// ending as a frame ends, and holding the ':' before its line number. The search comes last.
bool may_be_frame(std::string_view line) {
  if (line.empty()) return false;
  if (!is_blank_byte(line[0]) && static_cast<unsigned char>(line[0]) < 0x80) return false;
  return may_end_frame(line) && line.find(':') != std::string_view::npos;
}
std::optional<FileSpan> frame_file(std::string_view line) {
  if (!may_be_frame(line)) return std::nullopt;
  auto caps = go_frame_re().captures(line);
  if (!caps) return std::nullopt;
  return FileSpan{caps->start(1), caps->end(1)};
}
bool is_goroutine_header(std::string_view line) {
  return line.starts_with("goroutine") && goroutine_re().is_match(line);
}

// The path key a file field is made of ("$P12", alone or followed by a separator and a file name): the
// key's length; 0 when the field is not such a key.
size_t path_key_length(std::string_view file) {
  if (!file.starts_with("$P") || file.size() < 3) return 0;
  size_t i = 2;
  while (i < file.size() && file[i] >= '0' && file[i] <= '9') ++i;
  if (i == 2) return 0;
  if (i < file.size() && file[i] != '/' && file[i] != '\\') return 0;
  return i;
}

// The text with its final line end matched to `like`: a text whose source had no final line feed keeps
// none.
void match_final_line_end(std::string& text, std::string_view like) {
  if (like.ends_with('\n')) return;
  if (text.ends_with('\n')) {
    text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
  }
}

// keep_error_signal for a text that may end with a line feed: the added line goes after the last line.
std::string keep_signal(std::string_view input, std::string output) {
  // The input as it stands names an error exactly when it did: nothing to add, and no word search.
  if (output == input) return output;
  if (!output.ends_with('\n')) return itc::keep_error_signal(input, std::move(output));
  // The line feed comes off and back on: the output is never copied.
  output.pop_back();
  std::string kept = itc::keep_error_signal(input, std::move(output));
  kept.push_back('\n');
  return kept;
}

// Whether " test result:" stands in the line, found through its rarer 't' run: a search for the blank
// first would stop at every blank of the line.
bool holds_test_result(std::string_view line) {
  for (size_t at = line.find("test result:", 1); at != std::string_view::npos; at = line.find("test result:", at + 1)) {
    if (line[at - 1] == ' ') return true;
  }
  return false;
}

// Whether "unexpected argument" stands in the line, found through its rare 'x': a search for the whole
// word stops at every 'u' of the line.
bool holds_unexpected_argument(std::string_view line) {
  static constexpr std::string_view kWord = "unexpected argument";
  constexpr size_t kX = kWord.find('x');
  for (size_t x = line.find('x', kX); x != std::string_view::npos; x = line.find('x', x + 1)) {
    if (line.substr(x - kX, kWord.size()) == kWord) return true;
  }
  return false;
}

}  // namespace

bool is_go_frame_line(std::string_view line) { return may_be_frame(line) && go_frame_re().is_match(line); }

// The patterns compile on their first use: a process whose texts hold no Rust or Go output never pays for them.
RustGoPlugin::RustGoPlugin() = default;

int RustGoPlugin::line_points(std::string_view line) const {
  if (line.empty()) return 0;
  // A test verdict, a location and a frame all hold a ':': a line without one is spared their searches.
  const bool colon = line.find(':') != std::string_view::npos;
  // The prefixes are told apart by their first byte: a line meets the one or two its byte opens.
  const char first = line.front();
  int points = 0;
  if (first == 'e' && line.starts_with("error[E")) {
    points += 4;
  } else {
    if ((first == 'w' && line.starts_with("warning: ")) || (first == 'p' && line.starts_with("panic: "))) points += 2;
    bool word = false;
    switch (first) {
      case 'e': word = line.starts_with("error:"); break;
      case 'U': word = line.starts_with("Usage:"); break;
      case 't': word = line.starts_with("tip:"); break;
      case 'c': word = line.starts_with("cargo ") && line.find(" test") != std::string_view::npos; break;
      default: break;
    }
    if (word || holds_unexpected_argument(line)) points += 2;
  }
  // A test head stops the reading before its line is scored (score_lines): only the verdict is looked for.
  if (colon && holds_test_result(line)) points += 2;
  const std::string_view left = utils::trim_start(line);
  if (left.starts_with("Compiling ") ||
      (first == 'F' && line.starts_with("Finished ") && line.find("] target(s) in") != std::string_view::npos))
    points += 2;
  // The line trimmed at both ends; its first byte, which the end's trim keeps, turns most lines away first.
  if (!left.empty() && is_progress_byte(left.front()) && is_progress_line(utils::trim_end(left))) points += 1;
  // go test's verdict is "PASS" on a line of its own; "PASS <file> (1.2s)" is another runner's (Jest's) line.
  // The prefix is tested first: it spares every other line the trim.
  switch (first) {
    case '=': if (line.starts_with("=== RUN")) points += 2; break;
    case '-': if (line.starts_with("--- PASS") || line.starts_with("--- FAIL")) points += 2; break;
    case 'P': if (line.starts_with("PASS") && utils::trim_end(line) == "PASS") points += 2; break;
    case 'n': if (line.starts_with("note:")) points += 1; break;
    default: break;
  }
  if (colon && (location_file(line, left) || is_goroutine_header(line) || is_go_frame_line(line))) points += 1;
  return points;
}

std::optional<pd::Detection> RustGoPlugin::score_lines(std::string_view text, float stop_above) const {
  // The lines read when no test head stops the reading: the share's divisor, needed only to stop early,
  // so counted only once a line is read that is not the last to be read. A text of one line (most slices
  // of a build) is never counted: the test after its line is the one at the end.
  const bool may_stop = stop_above < 1.0f;
  size_t lines = 0;
  size_t taken = 0;
  int64_t score = 0;
  auto past = [&](size_t divisor) {
    const float share = static_cast<float>(score) / static_cast<float>(divisor);
    return share >= kClaimShare && std::min(share, 1.0f) > stop_above;
  };
  for (size_t start = 0; start < text.size() && taken < kDetectLines;) {
    const std::string_view line = utils::line_at(text, start).content;
    ++taken;
    // A test head opens with "running ": its first byte spares most lines the call.
    if (line.starts_with('r') && is_cargo_test_head(line)) return pd::Detection{true, 1.0f};
    score += line_points(line);
    // No line takes points away, and a test head further down claims the text whole: a share past the
    // claim and `stop_above` now stays past both.
    if (may_stop && start < text.size() && taken < kDetectLines) {
      if (lines == 0) lines = taken + utils::lines_up_to(text.substr(start), kDetectLines - taken);
      if (past(lines)) return std::nullopt;
    }
  }
  if (taken == 0) return pd::Detection{false, 1.0f};
  if (may_stop && past(taken)) return std::nullopt;
  const float share = static_cast<float>(score) / static_cast<float>(taken);
  return pd::Detection{share >= kClaimShare, share < 1.0f ? share : 1.0f};
}

pd::Detection RustGoPlugin::detect_text(std::string_view text) const {
  return *score_lines(text, std::numeric_limits<float>::infinity());
}

pd::Detection RustGoPlugin::detect(const pd::Slice& slice) const { return detect_text(slice.view()); }

bool RustGoPlugin::claims_above(const pd::Slice& slice, float threshold) const {
  return !detect_unless_above(slice, threshold).has_value();
}

std::optional<pd::Detection> RustGoPlugin::detect_unless_above(const pd::Slice& slice, float threshold) const {
  std::optional<pd::Detection> d = score_lines(slice.view(), threshold);
  if (!d || (d->claims && d->confidence > threshold)) return std::nullopt;
  return d;
}

std::string RustGoPlugin::line_pass(std::string_view folded, DictionaryEngine& dict) const {
  std::string out;
  out.reserve(folded.size());
  bool in_diagnostic = false;  // from a diagnostic's anchor line to the next blank line
  // Lines that stay as written are copied in runs: `copied` is where the text not yet copied starts.
  size_t copied = 0;
  utils::for_each_line(folded, [&](const TextLine& line) {
    const std::string_view c = line.content;
    const auto at = static_cast<size_t>(c.data() - folded.data());
    // The line without its leading white space, read by every test below: empty for a blank line.
    const std::string_view left = utils::trim_start(c);
    if (left.empty()) {
      in_diagnostic = false;
    } else if (smart_path_plugin::is_diagnostic_anchor_line(left)) {
      in_diagnostic = true;
    }
    std::optional<FileSpan> file = location_file(c, left);
    if (!file && !is_goroutine_header(c)) {
      file = frame_file(c);
      // Only a frame naming a file path: an indented "host:port" line stays as written.
      if (file && c.substr(file->start, file->end - file->start).find_first_of("/\\") == std::string_view::npos)
        file.reset();
    }
    if (file) {
      // The rest of the line and its end are copied with the run after it.
      out.append(folded.substr(copied, at + file->start - copied));
      out += dict.add_path_layered(c.substr(file->start, file->end - file->start));
      copied = at + file->end;
      return true;
    }
    if (in_diagnostic && (left.starts_with('|') || (!left.empty() && left[0] >= '0' && left[0] <= '9' && left.find('|') != std::string_view::npos))) {
      if (is_render_noise_line(c)) {  // a bare gutter line of a diagnostic: dropped
        out.append(folded.substr(copied, at - copied));
        copied = at + c.size() + line.end.size();
      }
    }
    return true;
  });
  out.append(folded.substr(copied));
  match_final_line_end(out, folded);
  return out;
}

std::string RustGoPlugin::compress_text(std::string_view text, DictionaryEngine& dict) const {
  if (text.empty()) return {};
  const std::string folded = apply_advanced_compression(text);
  std::string candidate = line_pass(folded, dict);
  const std::string summary = extract_error_code_stats(text);
  // The stats line rides along only while the whole still reads no more than the input, so it never
  // costs a line pass that pays on its own.
  if (!summary.empty()) {
    std::string with_stats = candidate;
    if (!with_stats.empty() && !with_stats.ends_with('\n')) with_stats.push_back('\n');
    with_stats += summary;
    match_final_line_end(with_stats, text);
    std::string kept = utils::roi::prefer_non_expanding(text, std::move(with_stats));
    if (kept != text) return keep_signal(text, std::move(kept));
  }
  return keep_signal(text, utils::roi::prefer_non_expanding(text, std::move(candidate)));
}

pd::CompressOutcome RustGoPlugin::compress(const pd::Slice& slice, DictionaryEngine& dict,
                                           core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(utils::CowText::owned(compress_text(slice.view(), dict))));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::optional<std::string> RustGoPlugin::decompress_if_changed(std::string_view text,
                                                               const Dictionary& dictionary) const {
  if (dictionary.paths.empty() || text.find("$P") == std::string_view::npos) return std::nullopt;
  // Resolution is bounded by the document's own size; past the budget the keys stay for the engine's
  // bounded resolution, which resolves them or reports the document.
  const size_t budget = Dictionary::default_resolve_budget(text.size());
  size_t grown = text.size();
  return utils::rewrite_lines_holding(text, "$P", [&](std::string_view line, std::string& out) {
    std::optional<FileSpan> file = location_file(line);
    if (!file) file = frame_file(line);
    if (!file) return false;
    const std::string_view field = line.substr(file->start, file->end - file->start);
    const size_t key_len = path_key_length(field);
    if (key_len == 0) return false;
    auto it = dictionary.paths.find(field.substr(0, key_len));
    if (it == dictionary.paths.end()) return false;
    if (grown + it->second.size() > budget) return false;
    grown += it->second.size();
    out.append(line.substr(0, file->start));
    out += it->second;
    out.append(line.substr(file->start + key_len));
    return true;
  });
}

std::string RustGoPlugin::decompress(std::string_view text, const Dictionary& dictionary) const {
  auto changed = decompress_if_changed(text, dictionary);
  return changed ? std::move(*changed) : std::string(text);
}

}  // namespace ql::plugins::rust_go_plugin
