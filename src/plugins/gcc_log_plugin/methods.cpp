// The C/C++ toolchain plugin: detection, the line records and the text pass.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/path_optimizer/path_optimizer.hpp"
#include "core/timestamp_converter/types.hpp"
#include "core/utils/ascii_scan.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/token_estimate.hpp"
#include "core/utils/unicode.hpp"
#include "core/utils/tool_signs.hpp"
#include "plugins/gcc_log_plugin/types.hpp"
#include "plugins/infra_tools_common/types.hpp"

namespace ql::plugins::gcc_log_plugin {

namespace utils = core::utils;
namespace po = core::path_optimizer;

namespace {

const utils::Regex& ninja_progress_re() {
  static const utils::Regex re(R"(^\[(?P<step>\d+/\d+)\]\s+(?P<msg>.+)$)");
  return re;
}
const utils::Regex& linker_source_ref_re() {
  static const utils::Regex re(R"(^(?P<file>.+):\((?P<offset>[^)]+)\): undefined reference to [`'](?P<sym>[^`']+)[`'])");
  return re;
}
const utils::Regex& header_re() {
  static const utils::Regex re(R"(^\s*(?:[^\s:]+:\d+:\d+:|\d+:\d+:)?\s*(?:fatal error|error|warning|note):|^\s*-->)");
  return re;
}
const utils::Regex& context_re() {
  // gcc's gutter is always indented: a "|" opening a line is a table row of another text, not an excerpt.
  static const utils::Regex re(R"(^(?:\s*\d+\s+\||\s+\|).*$)");
  return re;
}
const utils::Regex& excerpt_or_marker_re() {
  static const utils::Regex re(R"(^\s*(?:\d+\s+\|.*|\|[\s~^+\-]*[~^][\s~^+\-]*)$)");
  return re;
}
using utils::is_ascii_digit;
using utils::is_ascii_space;
// excerpt_or_marker_re on one line (no line feed), read byte by byte: a table row or any other line
// with a bar costs no pattern run. On ASCII bytes the pattern's blanks are the space and \t to \r and
// its digits 0 to 9; where the reading meets a byte from 0x80 up (a space or digit of another script, or
// a character its "." reads) the line is left to the pattern.
bool excerpt_or_marker(std::string_view line) {
  const auto by_pattern = [&] { return excerpt_or_marker_re().is_match(line); };
  utils::AsciiScan scan(line);
  scan.run(is_ascii_space, 0);
  if (scan.run(is_ascii_digit)) {  // "  12 |     code"
    if (!scan.blanks() || !scan.expect('|')) return scan.unsure() && by_pattern();
    return utils::is_ascii(scan.rest()) || by_pattern();
  }
  if (!scan.expect('|')) return scan.unsure() && by_pattern();  // "      |   ~~~^~~~"
  // Whether the run holds a '~' or a '^' is noted as it is read (a search for either of two bytes
  // afterwards would look each byte up in the pair).
  bool marked = false;
  scan.run(
      [&marked](char c) {
        const bool mark = c == '~' || c == '^';
        marked = marked || mark;
        return mark || c == '+' || c == '-' || is_ascii_space(c);
      },
      0);
  if (scan.unsure()) return by_pattern();
  return scan.rest().empty() && marked;
}
// The CMake and CTest phrases of detection.
constexpr std::string_view kCmakeCtestPhrases[] = {
    "Configuring done", "Generating done", "Build files have been written to:", "CMake Error",
    "Configuring incomplete", "CMake Generate step failed", "The following tests FAILED:",
    "Errors while running CTest", "Test #"};
}  // namespace

// The phrases in any ASCII case by one word search, each then compared in its own case where it stands.
bool has_cmake_ctest_phrase(std::string_view text) {
  static const infra_tools_common::AsciiWords kPhrases(
      std::vector<std::string_view>(std::begin(kCmakeCtestPhrases), std::end(kCmakeCtestPhrases)));
  return kPhrases.any_occurrence(text, [text](size_t phrase, size_t start) {
    return text.substr(start).starts_with(kCmakeCtestPhrases[phrase]);
  });
}

namespace {

const utils::Regex& make_dir_re() {
  static const utils::Regex re(R"((?:^|\]\s*)make\[(?P<lv>\d+)\]: (?:Entering|Leaving) directory '(?P<dir>.*)')");
  return re;
}
const utils::Regex& progress_re() {
  static const utils::Regex re(R"((?:^|\]\s*)\[\s*\d+%\s*\])");
  return re;
}
const utils::Regex& diagnostic_re() {
  static const utils::Regex re(
      R"((?:^|\]\s*)(?P<file>(?:[A-Za-z]:\\?)?[^:\n\[\]]+):(?P<line>\d+):(?P<col>\d+):\s*(?P<lvl>error|warning|note|fatal error): (?P<msg>.*)$)");
  return re;
}

using utils::is_ascii_space;

}  // namespace

bool has_progress_mark_pattern(std::string_view text) { return progress_re().is_match(text); }

namespace {

// The mark read by hand from each '%': back over the digits and blanks to the '[', forward over blanks to
// the ']' (every run is read from one '%' at most), over ASCII bytes only. The '%' may stand close together
// (a disassembly's registers): the places are found sixteen bytes at a time after each.
bool progress_mark_by_hand(std::string_view text) {
  return utils::any_place_of(text, '%', [&](size_t pct) {
    size_t digits = pct;
    while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
    if (digits == pct) return false;
    size_t open = digits;
    while (open > 0 && is_ascii_space(text[open - 1])) --open;
    if (open == 0 || text[open - 1] != '[') return false;
    --open;
    size_t before = open;
    while (before > 0 && is_ascii_space(text[before - 1])) --before;
    if (open != 0 && (before == 0 || text[before - 1] != ']')) return false;
    size_t close = pct + 1;
    while (close < text.size() && is_ascii_space(text[close])) ++close;
    return close < text.size() && text[close] == ']';
  });
}

}  // namespace

// A mark the hand reading finds is all ASCII, and the pattern's classes hold every ASCII byte they hold
// there: the pattern finds it too. One it does not find is none in an ASCII text; a text with other bytes
// (a digit or blank of another script may stand in a mark) is then asked of the pattern.
bool has_progress_mark(std::string_view text) {
  return progress_mark_by_hand(text) || (!utils::is_ascii(text) && has_progress_mark_pattern(text));
}

bool may_open_ninja_step(std::string_view text) {
  return text.size() > 1 && text[0] == '[' &&
         ((text[1] >= '0' && text[1] <= '9') || static_cast<unsigned char>(text[1]) >= 0x80);
}

namespace {

// Whether the text holds "error:", "warning:" or "note:" ("fatal error:" holds the first): each colon
// is looked at once.
bool has_marker(std::string_view text) { return read_markers(text).any(); }

std::string blanks_to_underscores(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

std::string_view strip_prefix_repeated(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}
std::string_view strip_suffix_repeated(std::string_view text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

// A build step's line ("[3/40] Building CXX object src/core/CMakeFiles/core.dir/a.cpp.o", "[ 40%] Linking
// CXX static library lib/libcore.a") kept as written, the relative path of its object or target under its
// directory's key (an absolute one is keyed with any line's paths), appended to `out`; false, and nothing
// appended, for another line or a path with a blank or a leading '.'.
bool append_step_target_keyed(std::string& out, std::string_view line, std::string_view msg, PathKeys& engine) {
  static constexpr std::string_view kHeads[] = {
      "Building CXX object ",         "Building C object ",        "Linking CXX executable ",
      "Linking CXX static library ",  "Linking CXX shared library ", "Linking C executable ",
      "Linking C static library ",    "Linking C shared library "};
  for (std::string_view head : kHeads) {
    if (!utils::begins_with(msg, head)) continue;
    const std::string_view path = msg.substr(head.size());
    if (path.empty() || path.front() == '/' || path.front() == '.' || path.find(' ') != std::string_view::npos) {
      return false;
    }
    out.append(line.substr(0, static_cast<size_t>(path.data() - line.data())));
    engine.append_key(out, path);
    return true;
  }
  return false;
}
// utils::reads_no_more(line, record) for texts of one line each: they share no line to leave out, so
// each is counted whole (the line only as far as it takes to outnumber the record), without the
// reading of shared lines that texts of many lines call for.
bool line_reads_no_more(std::string_view line, std::string_view record) {
  if (line.find('\n') != std::string_view::npos || record.find('\n') != std::string_view::npos) {
    return utils::reads_no_more(line, record);
  }
  const uint64_t after = utils::estimate_tokens(record);
  const uint64_t before = utils::estimate_tokens_up_to(line, after);
  return after < before || (after == before && record.size() <= line.size());
}

// utils::reads_no_more(line, record) for a record that ends, as the line does, in the same `tail` bytes
// after a word and a blank: the pieces from the blank on are the same in both (a word ends at a blank,
// and no piece reads back), so the heads before the blanks decide.
bool reads_no_more_than_line(std::string_view line, std::string_view record, size_t tail) {
  const bool same_tail = tail < line.size() && tail < record.size() && line.ends_with(record.substr(record.size() - tail));
  const auto word_then_blank = [tail](std::string_view text) {
    const size_t blank = text.size() - tail - 1;
    const auto before = static_cast<unsigned char>(blank > 0 ? text[blank - 1] : ' ');
    return text[blank] == ' ' && ((before | 0x20) >= 'a' && (before | 0x20) <= 'z');
  };
  if (!same_tail || !word_then_blank(line) || !word_then_blank(record)) return line_reads_no_more(line, record);
  return line_reads_no_more(line.substr(0, line.size() - tail - 1), record.substr(0, record.size() - tail - 1));
}

// The kinds of Ninja step that a record may stand for, each with its short name.
constexpr std::pair<std::string_view, std::string_view> kNinjaKinds[] = {
    {"Building CXX object ", "CXX"},
    {"Building C object ", "CC"},
    {"Linking CXX executable ", "LINK"},
    {"Running custom command ", "CUSTOM"}};

// Whether the record of a step line of the kind reads no more than the line, for a line whose step is ASCII
// digits and a slash, its ']' followed by one blank and the kind's words. The two are weighed by their
// heads before the path (reads_no_more_than_line): "[<step>] Building CXX object" against "$NINJA <step>
// CXX". In both the step is read as the same pieces: the piece before it ('[', or the blank after "$NINJA")
// ends where its first digit stands, its digits and slash make pieces of their own, and its last digit
// ends a piece where the ']' or blank after it stands. So the heads' counts differ by what the rest of them
// reads, as do their lengths, whatever the step: weighed once for each kind.
bool ninja_record_reads_no_more(size_t kind) {
  static const std::array<bool, std::size(kNinjaKinds)> kPays = [] {
    std::array<bool, std::size(kNinjaKinds)> pays{};
    for (size_t k = 0; k < pays.size(); ++k) {
      const auto& [head, name] = kNinjaKinds[k];
      const std::string line = "[1/1] " + std::string(head.substr(0, head.size() - 1));
      const std::string record = "$NINJA 1/1 " + std::string(name);
      pays[k] = line_reads_no_more(line, record);
    }
    return pays;
  }();
  return kPays[kind];
}

// Whether the step line reads as ninja_record_reads_no_more takes it: ASCII digits and a slash for its step,
// one blank between its ']' and its message.
bool plain_ninja_step(std::string_view trimmed, const NinjaProgress& progress) {
  const size_t close = 1 + progress.step.size();
  if (progress.step.data() != trimmed.data() + 1 || progress.msg.data() != trimmed.data() + close + 2 ||
      trimmed[close + 1] != ' ') {
    return false;
  }
  return std::all_of(progress.step.begin(), progress.step.end(), [](char c) { return (c >= '0' && c <= '9') || c == '/'; });
}

// A Ninja step line's record ("$NINJA 3/40 CXX $P1/a.cpp.o"), or the step line with its target keyed,
// appended to `out`; false, and nothing appended, for any other line.
bool append_ninja_line(std::string& out, std::string_view trimmed, bool whole_line, PathKeys& engine) {
  if (!trimmed.starts_with('[')) return false;
  // A digit (ASCII, or maybe a non-ASCII one) must follow the bracket before the pattern can match.
  if (trimmed.size() < 5 || !((trimmed[1] >= '0' && trimmed[1] <= '9') || static_cast<unsigned char>(trimmed[1]) >= 0x80)) {
    return false;
  }
  const auto progress = match_ninja_progress(trimmed);
  if (!progress) return false;
  const std::string_view step = progress->step;
  const std::string_view msg = progress->msg;
  // A record reads "$NINJA" on top of the line: it is written only for the kinds whose short name saves
  // more than that (the brackets and "Building ... object" go), and only when it reads no more than the
  // line with the same path (a model reads the tag as much as the words it drops); any other line stays
  // as written, its path keyed as in any line. The record is weighed where it is written, at the end of
  // `out`, and taken back when the line stays; a plain step line's is known by its kind alone.
  for (size_t k = 0; k < std::size(kNinjaKinds); ++k) {
    const auto& [head, kind] = kNinjaKinds[k];
    if (!utils::begins_with(msg, head)) continue;
    const std::string_view path = msg.substr(head.size());
    if (plain_ninja_step(trimmed, *progress)) {
      if (!ninja_record_reads_no_more(k)) return whole_line && append_step_target_keyed(out, trimmed, msg, engine);
      out.append(std::string_view("$NINJA ")).append(step).push_back(' ');
      out.append(kind).push_back(' ');
      engine.append_key(out, path);
      return true;
    }
    const size_t start = out.size();
    out.append(std::string_view("$NINJA ")).append(step).push_back(' ');
    out.append(kind).push_back(' ');
    const size_t path_at = out.size();
    out.append(path);
    if (!reads_no_more_than_line(trimmed, std::string_view(out).substr(start), path.size())) {
      out.resize(start);
      return whole_line && append_step_target_keyed(out, trimmed, msg, engine);
    }
    out.resize(path_at);
    engine.append_key(out, path);
    return true;
  }
  // Other steps CMake writes: as written, their target's directory keyed.
  return whole_line && append_step_target_keyed(out, trimmed, msg, engine);
}

std::optional<std::string> compress_ctest_line(std::string_view t) {
  // Every line below holds "Test" (in "CTest" too), "Timeout", "FAILED" or "Failed", or opens with
  // "Start ": any other line is none of them, found from each 'T' and 'F' it holds.
  // Both letters are looked for in one pass over the line.
  const auto word_at = [t](size_t at) {
    const std::string_view rest = t.substr(at);
    if (rest.front() == 'T') return utils::begins_with(rest, "Test") || utils::begins_with(rest, "Timeout");
    return utils::begins_with(rest, "FAILED") || utils::begins_with(rest, "Failed");
  };
  if (!utils::begins_with(t, "Start ") && !utils::any_place_of_either(t, 'T', 'F', word_at)) return std::nullopt;
  if (t == "The following tests FAILED:") return std::string("$CTEST failed:");
  if (contains(t, "Errors while running CTest")) return std::string("$CTEST error");
  if (const size_t dash = find_blank_led(t, "- "); dash != std::string_view::npos) {
    const std::string_view a = utils::trim(t.substr(0, dash));
    const std::string_view r = t.substr(dash + 3);
    if (!a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::string_view status;
      if (contains(r, "Timeout")) {
        status = "timeout";
      } else if (contains(r, "Failed")) {
        status = "fail";
      } else {
        return std::nullopt;
      }
      const std::string_view name = utils::trim(r.substr(0, r.find('(')));
      return "$CTEST " + std::string(status) + " " + std::string(a) + " " + blanks_to_underscores(name);
    }
  }
  if (!(contains(t, "Test #") || contains_blank_led(t, "Test ") || utils::begins_with(t, "Start "))) return std::nullopt;
  std::string_view status;
  if (contains(t, "***Failed")) {
    status = "fail";
  } else if (contains(t, "***Timeout") || contains(t, "Timeout")) {
    status = "timeout";
  } else if (contains_blank_led(t, "Passed ") || t.ends_with(" Passed")) {
    status = "pass";
  } else if (utils::begins_with(t, "Start ")) {
    status = "start";
  } else {
    return std::nullopt;
  }
  if (const size_t at = find_in(t, "Test #"); at != std::string_view::npos) {
    const std::string_view u = t.substr(at + 6);
    const size_t colon = u.find(':');
    const std::string_view number = utils::trim(u.substr(0, colon));
    std::string_view name = u;
    if (colon != std::string_view::npos) {
      name = u.substr(colon + 1);
      name = name.substr(0, name.find(':'));
    }
    name = utils::trim(name.substr(0, find_in(name, "...")));
    return "$CTEST " + std::string(status) + " #" + std::string(number) + " " + blanks_to_underscores(name);
  }
  return "$CTEST " + std::string(status) + " " + blanks_to_underscores(t);
}

// `b` a line's body, trimmed.
std::optional<std::string> compress_cmake_line(std::string_view b, PathKeys& engine) {
  if (b.size() < 3 || !utils::begins_with(b, "-- ")) return std::nullopt;
  const std::string_view m = utils::trim(strip_prefix_repeated(b, "-- "));
  if (contains(m, "compiler identification")) {
    const std::string_view key = m.size() >= 8 && utils::begins_with(m, "The CXX ") ? "CXX" : "C";
    std::string_view value = m;
    if (const size_t is = find_in(m, " is "); is != std::string_view::npos) {
      value = m.substr(is + 4);
      value = value.substr(0, find_in(value, " is "));
    }
    return "$CMAKE " + std::string(key) + "=" + std::string(utils::trim(value));
  }
  if (m.size() >= 10 && utils::begins_with(m, "Detecting ") && (m.ends_with(" - done") || m.ends_with(" - skipped"))) {
    const std::string_view status = m.ends_with(" - done") ? "ok" : "skip";
    std::string_view subject = strip_prefix_repeated(m, "Detecting ");
    subject = strip_suffix_repeated(strip_suffix_repeated(subject, " - done"), " - skipped");
    return "$CMAKE detect:" + std::string(status) + " " + std::string(subject);
  }
  if (m.size() >= 18 && utils::begins_with(m, "Check for working ") && m.ends_with(" - skipped")) {
    return std::string("$CMAKE check:skip compiler");
  }
  if (m == "Generating done") return std::string("$CMAKE generated");
  if (m == "Configuring done") return std::string("$CMAKE configured");
  static constexpr std::string_view kWritten = "Build files have been written to: ";
  if (m.size() >= kWritten.size() && m.starts_with(kWritten)) {
    return "$CMAKE build_dir " + engine.key(m.substr(kWritten.size()));
  }
  return std::nullopt;
}

std::optional<std::string> compress_linker_line(std::string_view line, PathKeys& engine) {
  const size_t at = find_in(line, "/usr/bin/ld:");
  std::string_view after = utils::trim_start(line.substr(at + 12));
  const size_t colon = after.find(':');
  if (colon == std::string_view::npos) return std::string(line);
  const std::string_view object = utils::trim(after.substr(0, colon));
  const std::string_view rest = utils::trim(after.substr(colon + 1));
  if (rest.size() >= 11 && utils::begins_with(rest, "in function")) {
    const size_t q1 = rest.find('\'');
    const size_t q2 = q1 == std::string_view::npos ? q1 : rest.find('\'', q1 + 1);
    if (q2 != std::string_view::npos) {
      const std::string_view function = rest.substr(q1 + 1, q2 - q1 - 1);
      std::string_view tail = utils::trim(rest.substr(q2 + 1));
      if (tail.starts_with(':')) tail = utils::trim(tail.substr(1));
      return "$LD " + engine.key(object) + ":" + std::string(function) + " " + std::string(tail);
    }
  }
  return "$LD " + engine.key(object) + " " + std::string(rest);
}

std::optional<std::string> compress_linker_source_ref(std::string_view body, PathKeys& engine) {
  const auto caps = linker_source_ref_re().captures(body);
  if (!caps) return std::nullopt;
  return "$LD " + engine.key(*caps->name("file")) + " " + std::string(*caps->name("offset")) + " undef " +
         std::string(*caps->name("sym"));
}

}  // namespace

namespace {

// The blanks that \s stands for in ASCII text without a line feed.
bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// Whether the line is all ASCII and holds no line feed: then \d, \s and '.' of the patterns read as
// their ASCII forms, and the readers by hand give what the patterns give.
bool plain_ascii_line(std::string_view line) {
  unsigned char bits = 0;  // the high bit of any byte; no early exit, so the loop vectorises
  for (const char c : line) bits |= static_cast<unsigned char>(c);
  return bits < 0x80 && line.find('\n') == std::string_view::npos;
}

size_t ascii_digits_end(std::string_view text, size_t i) {
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i;
}

// make's directory line from its "make[" at `at`.
std::optional<MakeDir> make_dir_at(std::string_view line, size_t at) {
  if (line.substr(at, 5) != "make[") return std::nullopt;
  const size_t level_start = at + 5;
  size_t i = ascii_digits_end(line, level_start);
  if (i == level_start || line.substr(i, 3) != "]: ") return std::nullopt;
  const std::string_view level = line.substr(level_start, i - level_start);
  i += 3;
  const std::string_view rest = line.substr(i);
  if (utils::begins_with(rest, "Entering directory '")) {
    i += 20;
  } else if (utils::begins_with(rest, "Leaving directory '")) {
    i += 19;
  } else {
    return std::nullopt;
  }
  // The directory runs to the line's last quote.
  const size_t close = line.rfind('\'');
  if (close == std::string_view::npos || close < i) return std::nullopt;
  return MakeDir{level, line.substr(i, close - i)};
}

}  // namespace

std::optional<NinjaProgress> match_ninja_progress_pattern(std::string_view line) {
  const auto caps = ninja_progress_re().captures(line);
  if (!caps) return std::nullopt;
  return NinjaProgress{*caps->name("step"), *caps->name("msg")};
}

std::optional<NinjaProgress> match_ninja_progress(std::string_view line) {
  if (!plain_ascii_line(line)) return match_ninja_progress_pattern(line);
  if (!line.starts_with('[')) return std::nullopt;
  size_t i = ascii_digits_end(line, 1);
  if (i == 1 || i >= line.size() || line[i] != '/') return std::nullopt;
  const size_t total = i + 1;
  i = ascii_digits_end(line, total);
  if (i == total || i >= line.size() || line[i] != ']') return std::nullopt;
  const std::string_view step = line.substr(1, i - 1);
  size_t msg = i + 1;
  while (msg < line.size() && is_ascii_blank(line[msg])) ++msg;
  if (msg == i + 1) return std::nullopt;
  if (msg == line.size()) {
    // Blanks alone: the message is the last of them, when more than one.
    if (msg - (i + 1) < 2) return std::nullopt;
    --msg;
  }
  return NinjaProgress{step, line.substr(msg)};
}

std::optional<MakeDir> match_make_dir_pattern(std::string_view line) {
  const auto caps = make_dir_re().captures(line);
  if (!caps) return std::nullopt;
  return MakeDir{*caps->name("lv"), *caps->name("dir")};
}

std::optional<MakeDir> match_make_dir(std::string_view line) {
  if (!plain_ascii_line(line)) return match_make_dir_pattern(line);
  // The leftmost start: the line's own, then each ']' with the blanks after it.
  if (auto found = make_dir_at(line, 0)) return found;
  for (size_t close = line.find(']'); close != std::string_view::npos; close = line.find(']', close + 1)) {
    size_t at = close + 1;
    while (at < line.size() && is_ascii_blank(line[at])) ++at;
    if (auto found = make_dir_at(line, at)) return found;
  }
  return std::nullopt;
}

namespace {

struct ThreadPathEntries {
  std::vector<po::PathEntry> entries;
  bool held = false;
};

ThreadPathEntries& thread_path_entries() {
  thread_local ThreadPathEntries list;
  return list;
}

}  // namespace

PathKeys::PathKeys(const DictionaryEngine& engine) : manager_(engine.manager().get()) {
  ThreadPathEntries& list = thread_path_entries();
  if (!list.held) {
    list.held = true;
    holds_thread_list_ = true;
    entries_ = &list.entries;
  }
}

PathKeys::~PathKeys() {
  if (!holds_thread_list_) return;
  ThreadPathEntries& list = thread_path_entries();
  // A text that keyed many directories does not leave its room to the next ones.
  constexpr size_t kKeptEntries = 64;
  if (list.entries.size() > kKeptEntries) list.entries = {};
  list.held = false;
}

std::string PathKeys::key(std::string_view path) {
  std::string out;
  append_key(out, path);
  return out;
}

void PathKeys::append_key(std::string& out, std::string_view path) {
  if (manager_ == nullptr || path.starts_with('$')) {
    out.append(path);
    return;
  }
  const size_t cut = DictionaryEngine::layered_cut(path);
  const std::string_view dir = cut == std::string_view::npos ? path : path.substr(0, cut);
  // Short directories cost more as keys.
  if (dir.size() < kMinKeyedBytes) {
    out.append(path);
    return;
  }
  size_t entry = find_dir(dir);
  if (entry == std::string_view::npos) {
    // Texts that would not read back from a block line stay as written (a known directory passed this).
    const bool unreadable = po::token_boundary::find_any_byte(dir, ";=$\n") != std::string_view::npos;
    if (unreadable || utils::trim(dir).size() != dir.size()) {
      out.append(path);
      return;
    }
    entry = used_;
    const uint64_t number = manager_->issue_unstored_number(core::dictionary_manager::KeyKind::Path);
    std::array<char, 24> key{'$', 'P'};
    const auto written = std::to_chars(key.data() + 2, key.data() + key.size(), number);
    // An entry a former text left is written over.
    po::PathEntry& made = used_ < entries_->size() ? (*entries_)[used_] : entries_->emplace_back();
    ++used_;
    made.key.assign(key.data(), written.ptr);
    made.value.assign(dir);
  }
  out.append((*entries_)[entry].key);
  if (cut != std::string_view::npos) out.append(path.substr(cut));
}

std::optional<PathKeys::KnownKey> PathKeys::known_key(std::string_view path) {
  if (manager_ == nullptr || path.starts_with('$')) return std::nullopt;
  const size_t cut = DictionaryEngine::layered_cut(path);
  if (cut == std::string_view::npos || cut < kMinKeyedBytes) return std::nullopt;
  const size_t entry = find_dir(path.substr(0, cut));
  if (entry == std::string_view::npos) return std::nullopt;
  return KnownKey{(*entries_)[entry].key, path.substr(cut)};
}

size_t PathKeys::find_dir(std::string_view dir) {
  constexpr size_t kDirectSearch = 8;
  const std::span<const po::PathEntry> given = entries();
  if (given.size() <= kDirectSearch) {
    for (size_t i = 0; i < given.size(); ++i) {
      if (given[i].value == dir) return i;
    }
    return std::string_view::npos;
  }
  // Directories are unique among the entries: each one added is a new row.
  for (size_t i = by_dir_.size(); i < given.size(); ++i) by_dir_.emplace(given[i].value, i);
  const auto it = by_dir_.find(dir);
  return it == by_dir_.end() ? std::string_view::npos : it->second;
}

po::KeyNumberSource PathKeys::number_source() const {
  core::dictionary_manager::DictionaryManager* manager = manager_;
  return [manager] { return manager->issue_unstored_number(core::dictionary_manager::KeyKind::Path); };
}

bool is_gcc_diagnostic_header_line(std::string_view line) { return is_gcc_diagnostic_header_line(line, has_marker(line)); }

const utils::Regex& diagnostic_header_pattern() { return header_re(); }

namespace {

// The header pattern's reading of an ASCII line, by hand: blanks, then "-->", or an optional location
// ("file:line:col:" or "line:col:"), blanks and a level word with its colon. The file is a run of bytes
// that are neither blanks nor colons, so each field ends at the first byte that cannot go on with it.
bool ascii_header_line(std::string_view line) {
  const auto blanks_from = [&](size_t at) {
    while (at < line.size() && is_ascii_space(line[at])) ++at;
    return at;
  };
  const auto digits_and_colon_from = [&](size_t at) -> std::optional<size_t> {
    const size_t end = ascii_digits_end(line, at);
    if (end == at || end == line.size() || line[end] != ':') return std::nullopt;
    return end + 1;
  };
  const auto level_at = [&](size_t at) {
    const std::string_view rest = line.substr(blanks_from(at));
    return utils::begins_with(rest, "error:") || utils::begins_with(rest, "warning:") || utils::begins_with(rest, "note:") ||
           utils::begins_with(rest, "fatal error:");
  };
  const size_t start = blanks_from(0);
  if (utils::begins_with(line.substr(start), "-->") || level_at(start)) return true;
  // "line:col:" first: the line number is itself a file name the longer form may read.
  if (auto col = digits_and_colon_from(start)) {
    if (auto after = digits_and_colon_from(*col); after && level_at(*after)) return true;
  }
  size_t file_end = start;
  while (file_end < line.size() && line[file_end] != ':' && !is_ascii_space(line[file_end])) ++file_end;
  if (file_end == start || file_end == line.size() || line[file_end] != ':') return false;
  auto col = digits_and_colon_from(file_end + 1);
  if (!col) return false;
  auto after = digits_and_colon_from(*col);
  return after && level_at(*after);
}

// Whether the line holds "-->", found from its '>': a compile command holds a '-' for every flag, and
// rarely a '>'.
bool holds_arrow(std::string_view line) {
  for (size_t at = line.find('>', 2); at != std::string_view::npos; at = line.find('>', at + 1)) {
    if (line[at - 1] == '-' && line[at - 2] == '-') return true;
  }
  return false;
}

}  // namespace

bool is_gcc_diagnostic_header_line(std::string_view line, bool marked) {
  // The pattern cannot match without one of its literals. An ASCII line is read by hand: every thread of
  // every call in flight reading each build line through the one pattern met on the lock of its cache.
  if (!marked && !holds_arrow(line)) return false;
  return utils::is_ascii(line) ? ascii_header_line(line) : header_re().is_match(line);
}

const utils::Regex& context_line_pattern() { return context_re(); }

bool is_gcc_diagnostic_context_line(std::string_view line) {
  const size_t bar = line.find('|');
  if (bar == std::string_view::npos) return false;
  // An ASCII line is read by hand as the pattern reads it: blanks, then digits and blanks, or blanks
  // alone, before a bar; its ".*$" then takes the rest of a line without a line feed.
  if (!plain_ascii_line(line)) return context_re().is_match(line);
  size_t at = 0;
  while (at < line.size() && is_ascii_space(line[at])) ++at;
  if (at < line.size() && is_ascii_digit(line[at])) {
    at = ascii_digits_end(line, at);
    const size_t digits_end = at;
    while (at < line.size() && is_ascii_space(line[at])) ++at;
    return at > digits_end && at == bar;
  }
  return at > 0 && at == bar;
}

namespace {

// Per byte: whether it is an ASCII byte of the path class (a letter, a digit or one of . - + _ ~ = @ #),
// a slash, or a byte that may open a path's prefix (a blank, tab, '(', a quote, or the '-' of "-I").
enum PathByte : uint8_t { kPathClass = 1, kSlash = 2, kOpensPrefix = 4 };
constexpr std::array<uint8_t, 256> kPathBytes = [] {
  std::array<uint8_t, 256> kinds{};
  for (int c = 0; c < 0x80; ++c) {
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == '.' || c == '-' ||
        c == '+' || c == '~' || c == '=' || c == '@' || c == '#') {
      kinds[c] |= kPathClass;
    }
  }
  kinds['/'] |= kSlash;
  for (const char c : {'-', ' ', '\t', '(', '"', '\''}) kinds[static_cast<unsigned char>(c)] |= kOpensPrefix;
  return kinds;
}();

bool ascii_path_class(unsigned char c) { return (kPathBytes[c] & kPathClass) != 0; }

// A character of the path class at `i` (word characters and . - + _ ~ = @ #): its length, 0 when none.
size_t path_class_char(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return ascii_path_class(c) ? 1 : 0;
  size_t next = i;
  const char32_t cp = utils::decode_utf8(text, next);
  return utils::is_word_char(cp) ? next - i : 0;
}

size_t path_class_run(std::string_view text, size_t i) {
  const size_t start = i;
  while (i < text.size()) {
    const size_t n = path_class_char(text, i);
    if (n == 0) break;
    i += n;
  }
  return i - start;
}

}  // namespace

std::optional<PathMatch> find_path_match(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    // Bytes that open no prefix are passed over by the table alone.
    while ((kPathBytes[static_cast<unsigned char>(text[i])] & kOpensPrefix) == 0) {
      if (++i == text.size()) return std::nullopt;
    }
    const char c = text[i];
    size_t pre = 0;
    if (c == '-' && i + 1 < text.size() && (text[i + 1] == 'I' || text[i + 1] == 'L')) {
      pre = 2;
    } else if (c == ' ' || c == '\t' || c == '(' || c == '"' || c == '\'') {
      pre = 1;
    } else {
      continue;
    }
    size_t j = i + pre;
    if (j + 2 < text.size() && ((text[j] | 0x20) >= 'a' && (text[j] | 0x20) <= 'z') && text[j + 1] == ':' &&
        text[j + 2] == '\\') {
      j += 3;
    } else if (j < text.size() && (text[j] == '/' || text[j] == '.')) {
      j += 1;
    } else {
      continue;
    }
    size_t run = path_class_run(text, j);
    if (run == 0) continue;
    j += run;
    while (j + 1 < text.size() && (text[j] == '/' || text[j] == '\\') && (run = path_class_run(text, j + 1)) > 0) {
      j += 1 + run;
    }
    return PathMatch{i, i + pre, j};
  }
  return std::nullopt;
}

namespace {

// A byte of an ASCII relative path: the path class or a slash.
bool path_byte(char c) { return (kPathBytes[static_cast<unsigned char>(c)] & (kPathClass | kSlash)) != 0; }

// Relative paths after a blank whose directory a path key already holds, keyed; the text itself when none.
std::optional<std::string> key_known_relative_paths(std::string_view text, PathKeys& engine) {
  if (engine.entries().empty() || text.find('/') == std::string_view::npos) return std::nullopt;
  std::string out;
  size_t copied = 0;
  // The run after a blank holds none: the next blank is where it stopped, or further on.
  const auto next_blank = [&](size_t end) { return end < text.size() && text[end] == ' ' ? end : text.find(' ', end); };
  for (size_t at = text.find(' '), end = 0; at != std::string_view::npos; at = next_blank(end)) {
    const size_t start = at + 1;
    end = start;
    while (end < text.size() && path_byte(text[end])) ++end;
    if (end == start || text[start] == '/' || text[start] == '.' || (end < text.size() && text[end] != ' ')) continue;
    const std::string_view path = text.substr(start, end - start);
    if (path.find('/') == std::string_view::npos) continue;
    const auto known = engine.known_key(path);
    if (!known) continue;
    out.append(text.substr(copied, start - copied)).append(known->key).append(known->rest);
    copied = end;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// The file of a compiler's context head ("/src/a.c: In function 'f':", "a/b.c: At global scope:"), or nothing.
std::optional<size_t> context_head_file_end(std::string_view text) {
  const size_t colon = text.find(": ");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view rest = text.substr(colon + 2);
  if (!utils::begins_with(rest, "In ") && !utils::begins_with(rest, "At ")) return std::nullopt;
  const std::string_view file = text.substr(0, colon);
  if (file.find('/') == std::string_view::npos || !std::all_of(file.begin(), file.end(), path_byte)) return std::nullopt;
  return colon;
}

}  // namespace

std::string replace_paths_in_text(std::string_view text, PathKeys& engine) {
  std::string out;
  append_paths_replaced(out, text, engine);
  return out;
}

void append_paths_replaced(std::string& out, std::string_view text, PathKeys& engine) {
  if (po::token_boundary::find_any_byte(text, "/\\-") == std::string_view::npos) {
    out.append(text);
    return;
  }
  if (const auto file_end = context_head_file_end(text)) {
    const std::string_view rest = text.substr(*file_end);
    // The rest is read against the keys made before this line's file is keyed.
    auto keyed_rest = key_known_relative_paths(rest, engine);
    engine.append_key(out, text.substr(0, *file_end));
    out.append(keyed_rest ? std::string_view(*keyed_rest) : rest);
    return;
  }
  // The line is written at the end of `out`, then read again from there for relative paths.
  const size_t start = out.size();
  size_t copied = 0;
  size_t from = 0;
  while (auto m = find_path_match(text, from)) {
    const std::string_view pre = text.substr(m->start, m->path_start - m->start);
    const std::string_view path = text.substr(m->path_start, m->end - m->path_start);
    if (po::token_boundary::find_any_byte(path, "/\\") != std::string_view::npos || pre == "-I" || pre == "-L") {
      out.append(text.substr(copied, m->path_start - copied));
      // The key itself, not an abbreviated path: decompression then shows the path that was written.
      engine.append_key(out, path);
      copied = m->end;
    }
    from = m->end;
  }
  out.append(text.substr(copied));
  if (auto keyed = key_known_relative_paths(std::string_view(out).substr(start), engine)) {
    out.resize(start);
    out.append(*keyed);
  }
}

// ---- The plugin --------------------------------------------------------------------------------------------------

GccLogPlugin::GccLogPlugin() { prepare_hint_words(); }

GccLogPlugin::~GccLogPlugin() = default;

std::string GccLogPlugin::normalize_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') out.push_back(text[i]);
  }
  return out;
}

namespace {

// The diagnostic whose file starts at `f` (after any drive), as the pattern reads an ASCII line.
std::optional<Diagnostic> diagnostic_from(std::string_view line, size_t f) {
  const size_t colon = line.find(':', f);
  if (colon == std::string_view::npos || colon == f) return std::nullopt;
  const std::string_view file = line.substr(f, colon - f);
  if (po::token_boundary::find_any_byte(file, "[]") != std::string_view::npos) return std::nullopt;
  size_t i = colon + 1;
  const size_t line_start = i;
  while (i < line.size() && is_ascii_digit(line[i])) ++i;
  if (i == line_start || i >= line.size() || line[i] != ':') return std::nullopt;
  const size_t line_end = i++;
  const size_t col_start = i;
  while (i < line.size() && is_ascii_digit(line[i])) ++i;
  if (i == col_start || i >= line.size() || line[i] != ':') return std::nullopt;
  const size_t col_end = i++;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f' || line[i] == '\r')) ++i;
  for (std::string_view level : {"error", "warning", "note", "fatal error"}) {
    if (utils::begins_with(line.substr(i), level) && utils::begins_with(line.substr(i + level.size()), ": ")) {
      return Diagnostic{line.substr(0, 0), file, line.substr(line_start, line_end - line_start),
                        line.substr(col_start, col_end - col_start), level, line.substr(i + level.size() + 2)};
    }
  }
  return std::nullopt;
}

// A file may start with a drive ("C:" with or without a backslash); the pattern tries that first.
std::optional<Diagnostic> diagnostic_at(std::string_view line, size_t f) {
  if (f + 1 < line.size() && ((line[f] | 0x20) >= 'a' && (line[f] | 0x20) <= 'z') && line[f + 1] == ':') {
    const size_t after = f + 2 < line.size() && line[f + 2] == '\\' ? f + 3 : f + 2;
    // The drive is part of the file text.
    if (auto d = diagnostic_from(line, after)) {
      d->file = line.substr(f, d->file.data() + d->file.size() - (line.data() + f));
      return d;
    }
    if (after == f + 3) {
      if (auto d = diagnostic_from(line, f + 2)) {
        d->file = line.substr(f, d->file.data() + d->file.size() - (line.data() + f));
        return d;
      }
    }
  }
  return diagnostic_from(line, f);
}

// The diagnostic the pattern reads in a plain ASCII line, read by hand.
std::optional<Diagnostic> ascii_diagnostic(std::string_view line) {
  if (auto d = diagnostic_at(line, 0)) return d;
  // A file holds no bracket: only a start whose next colon comes before the next bracket can match, so
  // lines of many brackets cost one pass (the two searches only move forward).
  size_t colon = 0, bracket = 0;
  for (size_t close = line.find(']'); close != std::string_view::npos; close = line.find(']', close + 1)) {
    size_t f = close + 1;
    while (f < line.size() && (line[f] == ' ' || line[f] == '\t' || line[f] == '\v' || line[f] == '\f' || line[f] == '\r')) ++f;
    if (colon != std::string_view::npos && colon < f) colon = line.find(':', f);
    if (bracket != std::string_view::npos && bracket < f) bracket = po::token_boundary::find_any_byte(line, "[]", f);
    if (colon == std::string_view::npos) break;
    if (bracket < colon) continue;
    if (auto d = diagnostic_at(line, f)) return d;
    // White space may stand for the whole file when a colon follows it.
    if (f > close + 1 && f < line.size() && line[f] == ':') {
      if (auto d = diagnostic_from(line, f - 1)) return d;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Diagnostic> GccLogPlugin::match_diagnostic_pattern(std::string_view line) const {
  const auto caps = diagnostic_re().captures(line);
  if (!caps) return std::nullopt;
  return Diagnostic{{}, *caps->name("file"), *caps->name("line"), *caps->name("col"), *caps->name("lvl"),
                    *caps->name("msg")};
}

const utils::Regex& diagnostic_pattern() { return diagnostic_re(); }

bool GccLogPlugin::holds_diagnostic(std::string_view text) const {
  // The pattern's message runs to the end of the text and holds no line feed: a text ending with one
  // never matches. A plain ASCII line is read by hand, as every thread of every call in flight reading
  // each build slice through the one shared pattern met on the lock of its cache.
  if (text.ends_with('\n')) return false;
  if (plain_ascii_line(text)) return ascii_diagnostic(text).has_value();
  return diagnostic_re().is_match(text);
}

std::optional<Diagnostic> GccLogPlugin::match_diagnostic(std::string_view line) const {
  if (!plain_ascii_line(line)) return match_diagnostic_pattern(line);
  return ascii_diagnostic(line);
}

std::string GccLogPlugin::compress_line_standardized(std::string_view line, PathKeys& engine) const {
  std::string out;
  append_line_standardized(out, line, engine);
  return out;
}

void GccLogPlugin::append_line_standardized(std::string& out, std::string_view line, PathKeys& engine,
                                            const BuildStats::Counted* read) const {
  const std::string_view trimmed = utils::trim(line);
  if (trimmed.empty()) return;
  if (append_ninja_line(out, trimmed, trimmed.size() == line.size(), engine)) return;
  if (auto ctest = compress_ctest_line(trimmed)) {
    out.append(*ctest);
    return;
  }

  std::string_view body = line;
  std::string_view prefix;
  if (const size_t close = line.find(']'); close != std::string_view::npos) {
    prefix = line.substr(0, close + 1);
    if (line.starts_with('[')) body = utils::trim_start(line.substr(close + 1));
  }
  // A body that is the line itself reads as the line did.
  const bool whole = body.data() == line.data() && body.size() == line.size();
  if (auto cmake = compress_cmake_line(whole ? trimmed : utils::trim(body), engine)) {
    out.append(*cmake);
    return;
  }

  // The body lies within the line: what the line lacks, it lacks too.
  if ((read == nullptr || read->undefined_ref) && contains(body, "undefined reference")) {
    if (contains(body, "/usr/bin/ld:")) {
      out.append(*compress_linker_line(line, engine));
      return;
    }
    if (auto ld = compress_linker_source_ref(body, engine)) {
      out.append(*ld);
      return;
    }
  }

  const bool marked = (read != nullptr && whole) ? read->marked : (read == nullptr || read->marked) && has_marker(body);
  if (marked) {
    if (const auto d = match_diagnostic(line)) {
      if (line.starts_with('[') && !prefix.empty()) out.append(prefix).push_back(' ');
      out.append("$GCC ");
      engine.append_key(out, d->file);
      out.append(":").append(d->line).append(":").append(d->col);
      out.append(" ").append(d->level).append(" ");
      append_paths_replaced(out, d->message, engine);
      return;
    }
  }

  if (body.size() < 5) {
    append_paths_replaced(out, line, engine);
    return;
  }
  if (utils::begins_with(body, "make[")) {
    if (const auto make = match_make_dir(line)) {
      out.append(prefix);
      out.append(" $MAKE ").append(make->level);
      out.append(contains(body, "Entering") ? " Entering " : " Leaving ");
      engine.append_key(out, make->dir);
      return;
    }
    append_paths_replaced(out, line, engine);
    return;
  }
  if (body.size() >= 9 && utils::begins_with(body, "skipping ")) {
    out.append(prefix).append(" $SKIP ");
    engine.append_key(out, body.substr(9));
    return;
  }
  if (line.starts_with('[') && append_step_target_keyed(out, line, body, engine)) return;
  append_paths_replaced(out, line, engine);
}

std::string with_ending_of(std::string out, std::string_view input) {
  if (out.ends_with('\n')) out.pop_back();
  if (input.ends_with('\n')) out.push_back('\n');
  return out;
}

std::string expand_gcc_path_tokens(std::string_view text, std::span<const po::PathEntry> entries) {
  if (entries.empty()) return std::string(text);
  return po::replace_all_path_tokens(text, entries);
}

namespace {

// The line pass's text with the directories that pay for their key kept under it and listed on one
// block line ("paths: $P3=src/core/CMakeFiles/core.dir; ..."), every other key written out; nothing
// when no key pays. A key pays when its uses save more than its block entry reads: the optimiser keys
// only the prefixes of bare path lines, so the directories of build lines (objects, sources, targets)
// are weighed here.
// Each entry's uses in the line pass's text: the number of places "$P" and its digits spell its key.
void count_key_uses(std::string_view joined, std::span<const po::PathEntry> entries, std::span<uint64_t> uses) {
  // A slice names a few keys: they are looked up one by one, a long list through a map.
  constexpr size_t kListedKeys = 8;
  std::unordered_map<std::string_view, size_t> index;
  if (entries.size() > kListedKeys) {
    index.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) index.emplace(entries[i].key, i);
  }
  auto entry_of = [&](std::string_view key) -> size_t {
    if (entries.size() > kListedKeys) {
      const auto it = index.find(key);
      return it == index.end() ? entries.size() : it->second;
    }
    // Keys of a few bytes each, compared here byte by byte (a library compare is a call for each).
    const auto same = [key](std::string_view other) {
      if (other.size() != key.size()) return false;
      for (size_t k = 0; k < key.size(); ++k) {
        if (other[k] != key[k]) return false;
      }
      return true;
    };
    size_t i = 0;
    while (i < entries.size() && !same(entries[i].key)) ++i;
    return i;
  };
  for (size_t at = find_in(joined, "$P"); at != std::string_view::npos; at = find_in(joined, "$P", at + 2)) {
    size_t end = at + 2;
    while (end < joined.size() && joined[end] >= '0' && joined[end] <= '9') ++end;
    if (const size_t i = entry_of(joined.substr(at, end - at)); i < entries.size()) ++uses[i];
  }
}

// The line pass's text with the directories that pay for their key kept under it and listed on one
// block line, as with_own_path_keys below gives it, each entry's uses read from `uses`: the count is
// written over.
std::optional<std::string> with_own_path_keys_counted(std::string_view joined, std::span<const po::PathEntry> entries,
                                                      std::span<uint64_t> pays) {
  // One use saves at most what the value reads, never more than its block entry costs: such an entry
  // does not pay, and is not counted.
  bool any_pays = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const uint64_t uses = pays[i];
    pays[i] = 0;
    if (uses < 2) continue;
    const uint64_t value_reads = utils::estimate_tokens(entries[i].value);
    const uint64_t key_reads = utils::estimate_tokens(entries[i].key);
    const uint64_t saved = value_reads - std::min(value_reads, key_reads);
    pays[i] = uses * saved > key_reads + value_reads + 2 ? 1 : 0;
    any_pays = any_pays || pays[i] != 0;
  }
  if (!any_pays) return std::nullopt;
  std::vector<po::PathEntry> written_out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (pays[i] == 0) written_out.push_back(entries[i]);
  }
  std::string out = expand_gcc_path_tokens(joined, written_out);
  if (!out.ends_with('\n')) out.push_back('\n');
  out.append(kBlockPrefix);
  bool first = true;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (pays[i] == 0) continue;
    out.append(first ? "" : "; ").append(entries[i].key).append("=").append(entries[i].value);
    first = false;
  }
  out.push_back('\n');
  return out;
}

// A count of uses for each entry, zero at first (the counts of the first entries, the usual case, lie on
// the stack).
class KeyUses {
 public:
  explicit KeyUses(size_t entries) {
    if (entries > few_.size()) many_.assign(entries, 0);
    uses_ = many_.empty() ? std::span<uint64_t>(few_.data(), entries) : std::span<uint64_t>(many_);
  }
  // The span points into this object's own storage: a copy would read the original's.
  KeyUses(const KeyUses&) = delete;
  KeyUses& operator=(const KeyUses&) = delete;
  std::span<uint64_t> uses() const { return uses_; }

 private:
  std::array<uint64_t, 8> few_{};
  std::vector<uint64_t> many_;
  std::span<uint64_t> uses_;
};

// The same, the uses counted here.
std::optional<std::string> with_own_path_keys(std::string_view joined, std::span<const po::PathEntry> entries) {
  const KeyUses counts(entries.size());
  count_key_uses(joined, entries, counts.uses());
  return with_own_path_keys_counted(joined, entries, counts.uses());
}

// expand_gcc_path_tokens, each entry's uses (as count_key_uses counts them) put in `uses` and `counted` set
// when the expansion reads them all in its one scan; a lone key in a short text keeps its one pass, and
// its uses are left to be counted apart.
std::string expand_gcc_path_tokens_counting(std::string_view joined, std::span<const po::PathEntry> entries,
                                            std::span<uint64_t> uses, bool& counted) {
  counted = false;
  if (entries.size() == 1 && joined.size() <= 256) return expand_gcc_path_tokens(joined, entries);
  return po::replace_all_path_tokens(joined, entries, uses, counted);
}

}  // namespace

bool opens_a_line_with_block_prefix(std::string_view joined) {
  bool block_like = joined.starts_with(kBlockPrefix);
  for (size_t at = find_in(joined, kBlockPrefix); !block_like && at != std::string_view::npos;
       at = find_in(joined, kBlockPrefix, at + 1)) {
    block_like = joined[at - 1] == '\n';
  }
  return block_like;
}

namespace {

// Whether the line pass's text is one line whose one key, used once, expands back to the input: the
// text holds a single line feed, at its end, and a single '$', where the key stands before a key
// boundary, and the input is the text with the key's directory there (with or without a line feed at
// its end). The path lines are then at most one, so the optimiser is not asked, and a key used once
// pays for no block line: every way on gives the expansion, which is the input.
bool lone_key_gives_input(std::string_view input, std::string_view joined, const po::PathEntry& entry) {
  const size_t at = joined.find('$');
  if (at == std::string_view::npos || joined.find('$', at + 1) != std::string_view::npos) return false;
  if (joined.find('\n') != joined.size() - 1) return false;
  const std::string_view key = entry.key, value = entry.value;
  if (!utils::begins_with(joined.substr(at), key) || !po::token_boundary::is_key_boundary(joined, at + key.size())) {
    return false;
  }
  const std::string_view body = input.ends_with('\n') ? input.substr(0, input.size() - 1) : input;
  const std::string_view after = joined.substr(at + key.size(), joined.size() - 1 - at - key.size());
  return body.size() == at + value.size() + after.size() && std::memcmp(body.data(), joined.data(), at) == 0 &&
         std::memcmp(body.data() + at, value.data(), value.size()) == 0 &&
         std::memcmp(body.data() + at + value.size(), after.data(), after.size()) == 0;
}

}  // namespace

std::string finalize_gcc_compaction(std::string_view input, std::string_view joined, const PathKeys& keys,
                                    bool block_like) {
  const std::span<const po::PathEntry> entries = keys.entries();
  if (entries.empty()) return utils::roi::prefer_non_expanding(input, with_ending_of(std::string(joined), input));
  // A build step's line with its target keyed, most slices of a build, comes back as it stands. (A text
  // this short expands within any budget.)
  if (entries.size() == 1 && joined.size() <= 256 && input.size() <= 4096 && lone_key_gives_input(input, joined, entries[0])) {
    return std::string(input);
  }
  // A line of the build's own that reads as a block line would be taken for one: keep the paths as written.
  if (!block_like) {
    // The optimiser keys the prefixes of bare path lines only: a text without one it would hand back with
    // every key written out, so the build lines' own keys are weighed against that straight away.
    size_t path_lines = 0;
    utils::for_each_line(joined, [&](const utils::TextLine& line) {
      // A line without a slash holds no path that counts.
      if (line.content.find('/') == std::string_view::npos) return true;
      const auto occurrence = po::parse_vcs_path_line(line.content);
      if (occurrence && occurrence->path.find('/') != std::string_view::npos) ++path_lines;
      return path_lines < 2;
    });
    if (path_lines == 0) {
      // The keys' uses are counted first: the expansion is made only when no key pays or the keyed text
      // reads more.
      if (auto own = with_own_path_keys(joined, entries)) {
        std::string keyed = with_ending_of(std::move(*own), input);
        if (utils::reads_no_more(input, keyed)) return keyed;
      }
      return utils::roi::prefer_non_expanding(input, with_ending_of(expand_gcc_path_tokens(joined, entries), input));
    }
    po::PathDictionaryOptions options;
    options.min_uses = 2;
    options.second_pass_min_uses = 2;
    options.key_cost = 0;
    options.min_total_gain = 0;
    options.second_pass_use_overhead = 1;
    options.min_token_occurrences = 1;
    // One path line uses each of its prefixes once: the optimiser keys none of them and writes every key
    // out, so it is asked only from two lines on.
    std::optional<std::string> chosen;
    if (path_lines >= 2) {
      std::string with_block(joined);
      if (!with_block.ends_with('\n')) with_block.push_back('\n');
      with_block.append(kBlockPrefix);
      for (size_t i = 0; i < entries.size(); ++i) {
        with_block.append(i == 0 ? "" : "; ").append(entries[i].key).append("=").append(entries[i].value);
      }
      with_block.push_back('\n');
      std::string candidate = po::optimize_path_dictionary_blocks_with_options(with_block, options, keys.number_source());
      chosen = utils::roi::prefer_non_expanding(input, with_ending_of(std::move(candidate), input));
    }
    // The expansion counts the keys' uses as it reads them where it can: the keys are weighed from its count.
    const KeyUses counts(entries.size());
    bool counted = false;
    if (!chosen || *chosen == input) {
      chosen = utils::roi::prefer_non_expanding(
          input, with_ending_of(expand_gcc_path_tokens_counting(joined, entries, counts.uses(), counted), input));
    }
    if (!counted) count_key_uses(joined, entries, counts.uses());
    if (auto own = with_own_path_keys_counted(joined, entries, counts.uses())) {
      std::string keyed = with_ending_of(std::move(*own), input);
      // Counted only where the two differ, as every guard counts (the lines both share read alike).
      if (utils::reads_fewer(*chosen, keyed)) return keyed;
    }
    return std::move(*chosen);
  }
  return utils::roi::prefer_non_expanding(input, with_ending_of(expand_gcc_path_tokens(joined, entries), input));
}

std::string GccLogPlugin::compress_text(std::string_view text, const DictionaryEngine& dict,
                                        core::timestamp_converter::TimestampConverter* converter) const {
  if (auto listing = compress_binutils_block(text)) {
    return utils::roi::prefer_non_expanding(text, with_ending_of(std::move(*listing), text));
  }
  // The lines and their counts live in buffers of the thread, reused from one text to the next (a build's
  // slices are mostly a line or two each).
  thread_local std::vector<std::string_view> lines;
  thread_local std::vector<BuildStats::Counted> counted;
  utils::line_contents_into(text, lines);
  PathKeys engine(dict);
  BuildStats stats;
  counted.resize(lines.size());
  for (size_t n = 0; n < lines.size(); ++n) counted[n] = stats.classify_counted(lines[n], n);

  // The line pass's text: a buffer of the thread as well (what it returns is written anew).
  thread_local std::string joined;
  joined.clear();
  joined.reserve(text.size() / 2 + 64);
  std::set<std::string, std::less<>> emitted;
  // Whether a line of the pass opens as the block line does, noted as each line's record is written from
  // `at` on (the fold, omission and summary lines open with a '['); a record that holds a line feed is
  // searched whole. finalize_gcc_compaction then need not search the whole text again.
  bool block_like = false;
  auto note_written = [&](size_t at) {
    const std::string_view written = std::string_view(joined).substr(at);
    block_like = block_like || utils::begins_with(written, kBlockPrefix) ||
                 (written.find('\n') != std::string_view::npos && opens_a_line_with_block_prefix(written));
  };
  bool suppressing = false;
  uint64_t omitted = 0;
  auto flush_omitted = [&] {
    if (omitted == 0) return;
    joined.append("[DIAG] ").append(std::to_string(omitted)).append(" context lines omitted\n");
    omitted = 0;
  };
  for (size_t n = 0; n < lines.size(); ++n) {
    utils::CowText converted = converter != nullptr ? converter->convert_line(lines[n]) : utils::CowText::borrowed(lines[n]);
    const std::string_view line = converted.view();
    // What was read of the line as counted holds for the line itself when the converter left it alone.
    const bool as_counted = line.data() == lines[n].data() && line.size() == lines[n].size();
    const BuildStats::Counted* read = as_counted ? &counted[n] : nullptr;
    if (as_counted) {
      // The line as counted: it folds when it came after the first lines of its signature (a line not
      // counted as a warning has no signature whose lines hold it).
      if (const BuildStats::Counted& c = counted[n]; c.signature != nullptr && c.place >= kShownWarnings) {
        if (emitted.find(*c.signature) == emitted.end()) {
          if (auto fold = stats.generate_fold_summary(*c.signature)) joined.append(*fold).push_back('\n');
          emitted.insert(*c.signature);
        }
        suppressing = true;
        continue;
      }
    } else if (contains(line, "warning:")) {
      if (auto signature = gcc_warning_signature(line); signature && stats.should_fold_warning(n, *signature)) {
        if (emitted.find(*signature) == emitted.end()) {
          if (auto fold = stats.generate_fold_summary(*signature)) joined.append(*fold).push_back('\n');
          emitted.insert(std::move(*signature));
        }
        suppressing = true;
        continue;
      }
    }
    if (is_gcc_diagnostic_context_line(line)) {
      if (suppressing) {
        ++omitted;
        continue;
      }
    } else {
      flush_omitted();
      suppressing = is_gcc_diagnostic_header_line(line, read != nullptr ? read->marked : has_marker(line));
    }
    const size_t line_at = joined.size();
    append_line_standardized(joined, line, engine, read);
    note_written(line_at);
    joined.push_back('\n');
  }
  flush_omitted();
  if (auto summary = stats.generate_summary()) joined.append(*summary).push_back('\n');
  // A long text's room is not kept for the next ones.
  constexpr size_t kKeptLines = 1024;
  constexpr size_t kKeptBytes = size_t{64} << 10;
  if (lines.capacity() > kKeptLines) {
    lines = {};
    counted = {};
  }
  std::string out = finalize_gcc_compaction(text, joined, engine, block_like);
  if (joined.capacity() > kKeptBytes) joined = {};
  return out;
}

pd::Detection GccLogPlugin::detect(const pd::Slice& slice) const { return detect_text(slice.view()); }

namespace {

// The compiler family's own lines, each opening a line: a compile command, a tool's "name: error:" line,
// a diagnostic on a C, C++ or Objective-C source (gcc's and clang's "a.c:3:5: error: ...", clang's
// "a.c(3,5): ..." and "a.c +3:5: ..." forms, with or without source gutters), gcc's include and function
// context heads, make's own lines. A bare "error:" or "gcc" elsewhere (rustc's "error[E0308]:", a package
// named gcc-12) is not one.
const utils::ToolSigns& toolchain_signs() {
  // A build log's lines may carry a bracketed time stamp first.
  static const utils::ToolSigns kSigns = {
      R"((?:\[[^\]\n]*\]\s*)?(?:)"
      R"((?:[$>] )?(?:\S*/)?(?:gcc|g\+\+|cc|c\+\+|clang|clang\+\+)(?:-\d+)? (?:[^\n]* )?-[cCoISEOWgf]|)"
      R"((?:collect2|ld|\S*/ld|\S*(?:cc1plus|cc1|gcc|g\+\+|clang|clang\+\+|as)(?:-\d+)?): (?:error|warning|fatal error|note)\b|)"
      R"([^\s:]+\.(?:c|cc|cpp|cxx|c\+\+|C|h|hh|hpp|hxx|ipp|inl|tcc|m|mm|cu))"
      R"((?::\d+(?::\d+)?:| \+\d+:\d+:|\(\d+(?:,\d+)?\):) (?:fatal error|error|warning|note): |)"
      R"(In file included from \S|[^\n]*: (?:In (?:member )?function|At global scope|In instantiation of)|)"
      R"(make(?:\[\d+\])?: (?:\*\*\*|Entering|Leaving|Nothing to be done)))"};
  return kSigns;
}

}  // namespace

bool toolchain_sign_by_pattern(std::string_view text) { return toolchain_signs().found_in(text); }

// Every sign holds, within the line it opens, ": " before a word the signs put there ("error", "warning",
// "fatal error", "note", "In", "At", "***", "Entering", "Leaving", "Nothing"), a compile command's " -"
// before its flag, or gcc's include head; a sign reaches below its line only after a bracketed time stamp
// opening it. So only the lines holding one of those, and the lines opening with a bracket, are read with
// the pattern.
bool has_toolchain_sign(std::string_view text) {
  // The signs are compiled only once some line is to be read with them: detection asks about every text.
  constexpr size_t npos = std::string_view::npos;
  if (text.find("In file included from ") != npos) return toolchain_signs().found_in(text);
  const size_t n = text.size();
  static constexpr std::string_view kAfterColon = "ewfnIA*ELN";
  static constexpr std::string_view kFlags = "cCoISEOWgf";
  utils::EitherByte places(text, ':', '-');
  const auto next_key = [&](size_t from) {
    places.skip_to(from);
    for (size_t at; (at = places.next()) != npos;) {
      const bool key = text[at] == ':'
                           ? at + 2 < n && text[at + 1] == ' ' && kAfterColon.find(text[at + 2]) != npos
                           : at > 0 && text[at - 1] == ' ' && at + 1 < n && kFlags.find(text[at + 1]) != npos;
      if (key) return at;
    }
    return npos;
  };
  if (const size_t first_key = next_key(0); first_key != npos) {
    bool first = true;
    const auto from_first = [&](size_t from) {
      if (!first) return next_key(from);
      first = false;
      return first_key;
    };
    if (toolchain_signs().found_in_lines_at(text, from_first)) return true;
  }
  // A line opening with a bracket: after a time stamp there, the pattern's white space may reach the
  // lines below, and a sign there is read from this line.
  for (size_t at = text.find('['); at != npos;) {
    const size_t line = utils::line_start_at(text, at);
    if (text.find_first_not_of(" \t", line) == at && toolchain_signs().opens_at(text, line)) return true;
    const size_t lf = text.find('\n', at);
    if (lf == npos) break;
    at = text.find('[', lf + 1);
  }
  return false;
}

pd::Detection GccLogPlugin::detect_text(std::string_view text) const {
  return score_text(text, std::numeric_limits<float>::infinity());
}

bool GccLogPlugin::claims_above(const pd::Slice& slice, float threshold) const {
  return !detect_unless_above(slice, threshold).has_value();
}

std::optional<pd::Detection> GccLogPlugin::detect_unless_above(const pd::Slice& slice, float threshold) const {
  const std::string_view text = slice.view();
  // A build's progress line ("[ 42%] Building CXX object ...") holds two signs worth 0.8 together, found
  // without the scan for every literal; every other sign only adds to them.
  if (threshold < 0.75f && holds_ninja_words(text) && text.find('%') != std::string_view::npos &&
      has_progress_mark(text)) {
    return std::nullopt;
  }
  const pd::Detection d = score_text(text, threshold);
  if (d.claims && d.confidence > threshold) return std::nullopt;
  // The scan stops early only with a score above the threshold, which below 1 is a confidence above it:
  // short of it, the scan read every sign and `d` is the whole score.
  if (threshold < 1.0f) return d;
  return detect_text(text);
}

namespace {

// Adds a listing's signs to a score in detection's order, each through `past` (which adds it and tells
// whether the score is now past what is asked); true once one is.
template <class Past>
bool add_listing_signs(const ListingScan& scan, uint32_t hints, Past&& past) {
  if (scan.nm_run && past(*scan.nm_run >= 3 ? 1.0f : 0.35f)) return true;
  if (scan.objdump_symbol_run && past(*scan.objdump_symbol_run >= 3 ? 1.0f : 0.4f)) return true;
  if (scan.disasm && past(0.9f)) return true;
  if (scan.reloc && past(0.9f)) return true;
  if ((hints & kHintSymbolTable) && past(0.4f)) return true;
  if (scan.ar_members && past(0.7f)) return true;
  if (scan.ar_create && past(0.7f)) return true;
  for (size_t i = 0; i < scan.table_headers; ++i) {
    if (past(0.9f)) return true;
  }
  return false;
}

}  // namespace

pd::Detection GccLogPlugin::score_text(std::string_view text, float stop_above) const {
  // Each pattern runs only on a text holding a literal it cannot match without, so that the logs of
  // other tools pay one scan for all of them. (No literal starts inside another, so none hides one.)
  // Every sign adds to the score, so once it claims above `stop_above` no later sign changes that.
  // A compiler's own line decides most build slices: its literal and its sign are looked for before the
  // scan for every literal, which such a slice then never pays.
  float score = 0.0f;
  const auto passes = [stop_above](float sum) { return sum > 0.3f && sum > stop_above; };
  auto past = [&](float add) {
    score += add;
    return passes(score);
  };
  auto verdict = [&] { return pd::Detection{score > 0.3f, std::min(score, 1.0f)}; };
  std::optional<bool> signed_lines;
  auto toolchain = [&] {
    if (!signed_lines) signed_lines = has_toolchain_sign(text);
    return *signed_lines;
  };
  const bool compiler_literal = holds_compiler_literal(text);
  if (compiler_literal && toolchain() && past(0.8f)) return verdict();
  // The digest that keeps a text's reading for its compression is not taken for a single line unless it
  // is scanned for a listing: most such lines are other tools' (a build's, a test run's), never compressed
  // here, and their hints are cheap to read again.
  const bool one_line = utils::fewer_lines_than(text, 2);
  ListingKey key = one_line ? ListingKey{} : listing_key(text);
  const uint32_t hints = text_hints(text, key, compiler_literal);
  if ((hints & kHintMake) && make_dir_re().is_match(text) && past(0.8f)) return verdict();
  if ((hints & kHintPercent) && has_progress_mark(text) && past(0.3f)) return verdict();
  if ((hints & kHintCmakeWord) && has_cmake_ctest_phrase(text) && past(0.4f)) return verdict();
  if (may_open_ninja_step(text) && ninja_progress_re().is_match(text) && past(0.5f)) return verdict();
  if ((hints & kHintNinjaWord) && past(0.5f)) return verdict();
  // Every listing sign but a disassembly's or a table's header takes two lines or more (a run of rows, a
  // header and its row, a command and its members): a single line without those headers' words holds
  // none, and is not scanned.
  const bool listing_read = (hints & kOneLineListingHints) != 0 || !one_line;
  if (listing_read && one_line) key = listing_key(text);
  // The listing's scan stops once the signs its lines make certain, added to the score so far, are past
  // what is asked: a listing's first rows decide it. Any sign left unread (a later row, a diagnostic) only
  // adds to the score in the same order, and no sum of floats in one order falls when a term grows.
  std::optional<ListingScan> scan;
  const auto read_listing = [&] {
    if (stop_above == std::numeric_limits<float>::infinity()) {
      // The whole score is asked for: nothing stops the scan, which then need not weigh its lines' signs.
      scan = scan_listing(text, hints, key);
      return false;
    }
    float sure_score = score;
    scan = scan_listing_until(text, hints, key, [&](const ListingScan& sure) {
      float sum = score;
      if (!add_listing_signs(sure, hints, [&](float add) { return passes(sum += add); })) return false;
      sure_score = sum;
      return true;
    });
    if (scan) return false;
    score = sure_score;
    return true;
  };
  // A text whose reading is kept is scanned before the diagnostic pattern and the signs run: its
  // compression reads the same scan, and a listing is decided by it. Others are scanned last, as few as may
  // be: a build's slice is decided by its diagnostics.
  if (listing_read && key.kept && read_listing()) return verdict();
  if ((hints & kHintMarker) && holds_diagnostic(text) && past(0.8f)) return verdict();
  if ((hints & kHintMarker) && toolchain() && past(0.5f)) return verdict();
  if (!listing_read) {
    if (hints & kHintSymbolTable) past(0.4f);
    return verdict();
  }
  if (!scan && read_listing()) return verdict();
  add_listing_signs(*scan, hints, past);
  return verdict();
}

pd::CompressOutcome GccLogPlugin::compress(const pd::Slice& slice, DictionaryEngine& dict, core::dedup_engine::DedupEngine&,
                                           utils::Arena&) const {
  const std::string_view input = slice.view();
  const bool has_cr = input.find('\r') != std::string_view::npos;
  const std::string text = has_cr ? normalize_crlf(input) : std::string();
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_text(has_cr ? std::string_view(text) : input, dict, nullptr)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

pd::CompressOutcome GccLogPlugin::compress_with_context(const pd::Slice& slice, DictionaryEngine& dict,
                                                        core::dedup_engine::DedupEngine&, utils::Arena&,
                                                        core::timestamp_converter::TimestampConverter& converter) const {
  const std::string_view input = slice.view();
  const bool has_cr = input.find('\r') != std::string_view::npos;
  const std::string text = has_cr ? normalize_crlf(input) : std::string();
  std::vector<pd::Token> tokens;
  std::string out = compress_text(has_cr ? std::string_view(text) : input, dict, &converter);
  // A slice that comes back as it stands (most of a build's lines) is handed on where it lies, as a slice
  // passed through is: the road reads it in place instead of copying it into a token of its own.
  if (!has_cr && slice.text.is_borrowed() && out == input) {
    tokens.push_back(pd::Token::text(utils::CowText::borrowed(input)));
  } else {
    tokens.push_back(pd::Token::text(std::move(out)));
  }
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string GccLogPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

bool GccLogPlugin::must_see_every_copy(std::string_view text) const {
  // Only a source excerpt ("  12 |     code") or a marker line ("      |   ^~~~") of a diagnostic.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.find('|') == std::string_view::npos || text.find('\n') != std::string_view::npos) return false;
  return excerpt_or_marker(text);
}

}  // namespace ql::plugins::gcc_log_plugin
