// Subversion log and diff records: one line per revision with its message and changed paths, and a
// diff whose file headers shrink to one line while every hunk line stays as written.
#include <algorithm>
#include <cstdio>

#include "core/utils/unicode.hpp"
#include "plugins/vcs_plugin/compact.hpp"
#include "plugins/vcs_svn_plugin/parser.hpp"
#include "core/utils/text_utils.hpp"

namespace ql::plugins::vcs_svn_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;

namespace {

using u::is_ascii_letter;

// An unsigned decimal number with an optional leading "+" that fits in `max`.
std::optional<uint64_t> read_unsigned(string_view w, uint64_t max) {
  // Just one sign is removed; a second "+" then fails the digit test.
  if (w.starts_with('+')) w.remove_prefix(1);
  if (!all_ascii_digits(w)) return std::nullopt;
  uint64_t v = 0;
  for (char c : w) {
    const uint64_t d = uint64_t(c - '0');
    // Tests for overflow before multiplying. With max 4294967295 and v 429496729, the digit 5
    // gives a limit of 429496729 and passes, while 6 gives 429496728 and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// ---- Log dates ----

bool looks_like_hg_weekday(string_view word) {
  for (string_view d : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) {
    if (word == d) return true;
  }
  return false;
}

std::optional<int> hg_month_number(string_view word) { return vcs_plugin::tool_record::month_number(word); }

bool looks_like_hg_time_token(string_view word) {
  // The length test comes first so that the indexes and substrings after it are in range. Only the
  // shape is checked: "99:99:99" passes.
  return word.size() == 8 && word[2] == ':' && word[5] == ':' && all_ascii_digits(word.substr(0, 2)) &&
         all_ascii_digits(word.substr(3, 2)) && all_ascii_digits(word.substr(6, 2));
}

bool looks_like_hg_year(string_view word) { return word.size() == 4 && all_ascii_digits(word); }

// Rewrites a date spelled with a month name as year, month and day followed by the time, or
// returns nothing so that the caller can try its other formats. A zone after the year is dropped.
std::optional<string> compact_hg_date_value(string_view text) {
  const auto words = u::split_white_space(text);
  if (words.size() < 5) return std::nullopt;
  // With a weekday in front, the year is word 4, which is why five words are required above.
  // Without one the year is word 3 and the fifth word is required but not read.
  const size_t i = looks_like_hg_weekday(words[0]) ? 1 : 0;
  const auto month = hg_month_number(words[i]);
  const auto day = read_unsigned(words[i + 1], UINT32_MAX);
  if (!month || !day || !looks_like_hg_time_token(words[i + 2]) || !looks_like_hg_year(words[i + 3])) {
    return std::nullopt;
  }
  char buf[64];
  // "Jan" and "5" give "-01-05 ", which goes between the year and the time.
  std::snprintf(buf, sizeof buf, "-%02d-%02llu ", *month, static_cast<unsigned long long>(*day));
  return string(words[i + 3]) + buf + string(words[i + 2]);
}

string strip_seconds(string_view s) {
  // Only a time written with two colons has seconds: "10:30:45" loses ":45", "10:30" stays.
  const size_t last = s.rfind(':');
  // In "10:30:45" last is 5, s[2] is a colon and the size 8 equals last + 3, so the cut is made.
  // The test for last < 3 keeps s[last - 3] inside the string and is also what leaves "10:30"
  // alone.
  if (last == string_view::npos || last < 3 || s[last - 3] != ':' || s.size() < last + 3) return string(s);
  const char a = s[last + 1], b = s[last + 2];
  if (a < '0' || a > '9' || b < '0' || b > '9') return string(s);
  return string(s.substr(0, last));
}

// Reduces a log date to minutes by peeling it from the right: parenthesised long form, zone,
// fraction, seconds. A field ending in "10:30:45 +0000 (...)" comes out ending in "10:30".
string compact_log_date_value(string_view field) {
  string_view d = field;
  if (size_t p = d.find(" ("); p != string_view::npos) d = d.substr(0, p);
  d = u::trim(d);
  // This form returns at once and so keeps its seconds, unlike those below.
  if (auto hg = compact_hg_date_value(d)) return *hg;
  if (!d.empty() && d.ends_with('Z')) {
    string_view e = d.substr(0, d.size() - 1);
    const size_t dot = e.rfind('.');
    // "10:30:45.123456Z" loses the Z, then the fraction, then the seconds. The fraction has to go
    // before strip_seconds, and only when digits alone follow the dot.
    if (dot != string_view::npos && dot + 1 < e.size() && all_ascii_digits(e.substr(dot + 1))) e = e.substr(0, dot);
    return strip_seconds(e);
  }
  string_view e = d;
  if (size_t p = d.rfind(" +"); p != string_view::npos) {
    e = u::trim(d.substr(0, p));
  } else if (size_t m = d.rfind(" -"); m != string_view::npos && m > 15) {
    e = u::trim(d.substr(0, m));
  }
  // The same 16 characters are protected here: the dot of a fraction comes after the minutes,
  // never inside the date.
  if (size_t dot = e.rfind('.'); dot != string_view::npos && dot >= 16) e = e.substr(0, dot);
  return strip_seconds(e);
}

// ---- Log ----

std::optional<VcsDocument> SvnLogParser::parse(string_view text) const {
  // Builds one header record per revision, followed by its changed paths. Message lines wait in
  // pending and are added to the header record later, so the message ends up on the header's line
  // although the paths come between them in the input.
  std::vector<VcsRecord> records;
  std::vector<string_view> pending;
  bool message = false, changed_paths = false, header_seen = false;
  bool after_separator = false;  // the last non-blank line was a separator
  // An index rather than a pointer, since adding records can move the vector's elements.
  size_t header_pos = 0;
  // Appends the waiting lines to the current header, joined by single blanks: "Fix parser" and
  // "Add test" give " | CM:Fix parser Add test". An empty message adds nothing.
  const auto flush = [&] {
    if (!header_seen || pending.empty()) return;
    if (header_pos < records.size()) {
      if (auto* v = std::get_if<VcsRecord::Verbatim>(&records[header_pos].value)) {
        v->text += " | CM:";
        for (size_t i = 0; i < pending.size(); ++i) {
          if (i) v->text += ' ';
          v->text += pending[i];
        }
      }
    }
    pending.clear();
  };
  // A header is read only where one can stand: right after a separator, or outside any message.
  const auto try_header = [&](string_view t) {
    // The previous revision's message must be attached before header_pos moves on to the new
    // header.
    flush();
    std::vector<string_view> pieces;
    string_view rest = t.substr(1);
    // Reads number, author and date; a fourth field such as "2 lines" is left out. "r12 | ann |
    // DATE | 2 lines" keeps its first three fields, the date shortened.
    for (size_t i = 0; i < 3; ++i) {
      const size_t bar = rest.find('|');
      pieces.push_back(u::trim(rest.substr(0, bar)));
      if (bar == string_view::npos) break;
      rest = rest.substr(bar + 1);
    }
    // A line with too few or empty fields isn't a header; the main loop then treats it as message
    // text or a path.
    if (pieces.size() < 3 || pieces[0].empty() || pieces[1].empty() || pieces[2].empty()) return false;
    records.emplace_back(
        VcsRecord::Verbatim{concat({"r", pieces[0], " | ", pieces[1], " | ", compact_log_date_value(pieces[2])})});
    header_pos = records.size() - 1;
    header_seen = true;
    message = true;
    changed_paths = false;
    return true;
  };
  for (const SvnLine& l : svn_lines(text)) {
    const string_view t = l.trimmed;
    if (t.empty()) continue;
    // Must be computed before the flag is cleared on the next line. Blank lines were skipped
    // above, so they don't cancel a separator.
    const bool header_place = after_separator || !message;
    after_separator = false;
    if (t.size() >= 4 && t.starts_with("----")) {
      // Only a line of nothing but dashes separates; "---- notes" is text. The message flag stays
      // set across a separator, so a dashed rule inside a commit message doesn't end that message
      // unless a header or an error line follows.
      if (std::all_of(t.begin(), t.end(), [](char c) { return c == '-'; })) {
        changed_paths = false;
        after_separator = true;
        continue;
      }
      if (message) pending.push_back(t);
      else records.emplace_back(VcsRecord::Verbatim{string(t)});
      continue;
    }
    // Errors are looked for only where a header could stand, so a commit message that quotes one
    // remains message text. A real one closes the current message.
    if (auto flagged = header_place ? svn_error_flag(t) : std::nullopt) {
      flush();
      records.emplace_back(VcsRecord::Verbatim{std::move(*flagged)});
      message = changed_paths = false;
      continue;
    }
    if (t.size() == 14 && u::ascii_lower(t) == "changed paths:") {
      changed_paths = true;
      continue;
    }
    // "M /trunk/a.c" gives status M and path "/trunk/a.c". The path must begin with "/"; otherwise
    // the line goes on to the message tests.
    if (changed_paths && is_ascii_letter(t[0])) {
      const string_view path = u::trim_start(t.substr(1));
      if (!path.empty() && path.front() == '/') {
        records.emplace_back(VcsRecord::FileStatus{char32_t(t[0]), string(path)});
        continue;
      }
    }
    if (t.starts_with('r') && header_place && try_header(t)) continue;
    if (message) {
      pending.push_back(t);
      continue;
    }
    // Reached only outside a message, for example before the first header or after an error line.
    if (looks_like_vcs_path(t)) records.emplace_back(VcsRecord::FileStatus{std::nullopt, string(t)});
    else records.emplace_back(VcsRecord::Message{string(t)});
    changed_paths = false;
  }
  // The last revision has no header after it to trigger the flush.
  flush();
  return to_doc_if_any(std::move(records), 1);
}

// ---- Diff ----

std::optional<StatusPath> parse_simple_status_path(string_view line) {
  // Reads "M a.c" style lines. A leading blank is refused at once, which leaves indented lines to
  // the caller's other tests.
  if (line.empty() || u::is_white_space(static_cast<unsigned char>(line[0]))) return std::nullopt;
  size_t end = 0;
  while (end < line.size()) {
    size_t next = end;
    // decode_utf8 advances next past one character, so end stays on a character boundary and stops
    // before the first white space, including any beyond ASCII.
    if (u::is_white_space(u::decode_utf8(line, next))) break;
    end = next;
  }
  if (end == line.size()) return std::nullopt;
  const string_view token = line.substr(0, end);
  const string_view path = u::trim_start(line.substr(end));
  if (path.empty()) return std::nullopt;
  constexpr string_view kLetters = "?ACDIMR~!";
  const auto letter = [&](char c) { return kLetters.find(c) != string_view::npos; };
  bool ok = false;
  // Accepts one listed letter, two listed letters, or R or C with digits such as "R100". Only the
  // first character is returned, so "MM a.c" gives M.
  if (token.size() == 1) ok = letter(token[0]);
  else if (token.size() == 2 && !std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }))
    ok = letter(token[0]) && letter(token[1]);
  if (!ok && token.size() >= 2) ok = (token[0] == 'R' || token[0] == 'C') && all_ascii_digits(token.substr(1));
  if (!ok) return std::nullopt;
  return StatusPath{token[0], string(path)};
}

bool looks_like_diff_stat_line(string_view line) {
  // A lone " | " is enough to match, and source code may contain it too, so the diff parser asks
  // this only after its other line kinds have been tried.
  auto has = [&](string_view n) { return line.find(n) != string_view::npos; };
  return has(" | ") || line.ends_with("files changed") || line.ends_with("file changed") || has("insertion(+)") ||
         has("insertions(+)") || has("deletion(-)") || has("deletions(-)");
}

string compact_diff_stat_line(string_view line) {
  const string s = collapse_inline_whitespace(line);
  if (size_t bar = s.find('|'); bar != string::npos) {
    const string_view left = u::trim(string_view(s).substr(0, bar));
    const string_view right = u::trim(string_view(s).substr(bar + 1));
    if (!left.empty() && !right.empty()) {
      // "src/a.c | 12 +++---" becomes "src/a.c:12". If no number follows the bar, the line is
      // tried as a summary and otherwise returned with its blanks collapsed.
      const string_view first = right.substr(0, right.find(' '));
      if (all_ascii_digits(first)) return concat({left, ":", first});
    }
  }
  const string low = u::ascii_lower(s);
  if (low.find("file changed") != string::npos || low.find("files changed") != string::npos) {
    const auto count = read_unsigned(string_view(s).substr(0, s.find(' ')), UINT64_MAX);
    if (count) {
      // Takes the word just before the phrase: in "2 files changed, 10 insertions(+)" that is 10.
      // Lowering ASCII letters leaves the length alone, so positions found in low also fit s.
      const auto before = [&](string_view phrase) -> std::optional<uint64_t> {
        const size_t at = low.find(phrase);
        if (at == string::npos) return std::nullopt;
        const auto words = u::split_white_space(string_view(s).substr(0, at));
        if (words.empty()) return std::nullopt;
        return read_unsigned(words.back(), UINT64_MAX);
      };
      // Tries the singular, then the plural, then 0: "1 file changed, 1 insertion(+)" gives "1
      // file changed +1 -0".
      const uint64_t ins = before(" insertion(+)").value_or(before(" insertions(+)").value_or(0));
      const uint64_t del = before(" deletion(-)").value_or(before(" deletions(-)").value_or(0));
      return concat({std::to_string(*count), *count == 1 ? " file" : " files", " changed +", std::to_string(ins), " -",
                     std::to_string(del)});
    }
  }
  return s;
}

namespace {

using core::utils::starts_with_any;

}  // namespace

std::optional<VcsDocument> SvnDiffParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  // Set by an "Index:" line and cleared by the hunk header. While it is set, the "---" and "+++"
  // lines only repeat the file name and are dropped.
  bool after_index = false;
  vcs_plugin::HunkTracker hunks;  // inside a hunk every line is body, "--- x" and " A word" too
  for (const SvnLine& l : svn_lines(text)) {
    const string_view raw = l.raw;
    const string_view t = l.trimmed;
    // The tracker must see each raw line before any other test, blank ones included; otherwise the
    // skips below would remove lines that belong to a hunk.
    if (hunks.body(raw)) {
      records.emplace_back(VcsRecord::Compact{string(raw)});
      continue;
    }
    if (t.empty()) continue;
    // Rulers of "=" or "-" need at least three characters, so "--" isn't taken for one.
    if (std::all_of(t.begin(), t.end(), [](char c) { return c == '-' || c == '='; }) && t.size() > 2) continue;
    if (auto flagged = svn_error_flag(t)) {
      records.emplace_back(VcsRecord::Verbatim{std::move(*flagged)});
      continue;
    }
    if (t.size() >= 7 && t.starts_with("Index: ")) {
      records.emplace_back(VcsRecord::Verbatim{concat({"DIFF:", u::trim(t.substr(7))})});
      after_index = true;
      continue;
    }
    if (after_index && t.size() >= 4 && (t.starts_with("--- ") || t.starts_with("+++ "))) continue;
    if (t.starts_with("@@")) {
      after_index = false;
      records.emplace_back(VcsRecord::Plain{string(t)});
      continue;
    }
    if (auto sp = parse_simple_status_path(t)) {
      records.emplace_back(VcsRecord::FileStatus{char32_t(sp->status), std::move(sp->path)});
      continue;
    }
    if (t.size() > 1) {
      if (starts_with_any(t, {"--- ", "+++ ", "*** "})) {
        // Without an "Index:" line these headers are the only place the file is named, so they
        // stay, cut at the tab: the revision note after it is lost.
        records.emplace_back(VcsRecord::Verbatim{string(t.substr(0, t.find('\t')))});
        continue;
      }
      if (starts_with_any(t, {"index ", "new file mode ", "deleted file mode ", "old mode ", "new mode ",
                              "similarity index ", "rename from ", "rename to ", "Binary files "})) {
        records.emplace_back(VcsRecord::Verbatim{string(t)});
        continue;
      }
    }
    // Uses the raw line, since trimming would remove the leading blank that marks a context line.
    const char c = raw.empty() ? '\0' : raw[0];
    if ((c == ' ' || c == '+' || c == '-') && (t.size() < 3 || !(t.starts_with("+++") || t.starts_with("---")))) {
      records.emplace_back(VcsRecord::Compact{string(raw)});
      continue;
    }
    if (looks_like_diff_stat_line(t)) {
      records.emplace_back(VcsRecord::Raw{compact_diff_stat_line(t)});
    } else if (looks_like_vcs_path(t)) {
      records.emplace_back(VcsRecord::FileStatus{std::nullopt, string(t)});
    } else {
      records.emplace_back(VcsRecord::Verbatim{string(t)});
    }
  }
  return to_doc_if_any(std::move(records), 2);
}

}  // namespace ql::plugins::vcs_svn_plugin
