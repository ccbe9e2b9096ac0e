/*
 * Sorts the lines of log, status and diff output from version control tools into typed records,
 * and turns parsed documents back into text. Each of the three parsers walks the text once through
 * a shared line loop, and the first rule that fits a line decides its record. Callers supply what
 * differs between tools: the words that begin an echoed command and optional steps for a tool's
 * own lines. In a diff, HunkBody counts down the lines announced by an @@ header and claims them
 * before other rules see them, so start must run on the header before take can accept anything. A
 * line that no rule knows becomes a path or plain record instead of being dropped.
 */
#include "plugins/vcs_plugin/generic_records.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "core/utils/unicode.hpp"
#include "plugins/vcs_plugin/lines.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace ql::plugins::vcs_plugin::tool_record {

namespace u = core::utils;
using std::string;
using std::string_view;
using Records = std::vector<VcsRecord>;

namespace {

// Each line without its trailing carriage returns (raw) and the lower-cased copy of it trimmed; `fn`
// decides what becomes of it.
template <class Fn>
void for_each_raw_line(string_view text, Fn&& fn) {
  any_vcs_line(text, [&](string_view raw) {
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Leading blanks are still there: the log parser tells messages by them, and the diff parser
    // needs the first column.
    fn(raw);
    return false;
  });
}

bool separator(string_view t) {
  // Needs at least three characters, and the two kinds may be mixed: "---" and "-=-" pass, "--"
  // does not.
  return t.size() > 2 && std::all_of(t.begin(), t.end(), [](char c) { return c == '-' || c == '='; });
}

// A prefix test on lower-cased text, so the tool words must be lower case. A word given without a
// trailing blank also matches longer words that begin with it.
bool echoed(string_view lowered, ToolWords tool_words) {
  return std::any_of(tool_words.begin(), tool_words.end(), [&](string_view w) { return lowered.starts_with(w); });
}

bool is_status_code(char c) { return string_view("?ACDIMR~!").find(c) != string_view::npos; }

// A path line, or the line itself.
VcsRecord path_or_plain(string_view t) {
  // The colon test keeps "key: value" lines out of the file records. A text of 219 bytes can still
  // be a path, one of 220 cannot.
  if (looks_like_tool_path(t, true) && t.find(':') == string_view::npos && t.size() <= 219) {
    return VcsRecord::FileStatus{std::nullopt, string(t)};
  }
  return VcsRecord::Plain{string(t)};
}

std::optional<VcsRecord> code_and_path(string_view t) {
  const auto words = u::split_white_space(t);
  if (words.empty()) return std::nullopt;
  const string_view code = words.front();
  // Relies on t being trimmed, so that the code starts at offset 0. Only the blanks after the code
  // are removed, so "M my file.txt" keeps the path "my file.txt".
  const string_view path = u::trim_start(t.substr(code.size()));
  if (path.empty()) return std::nullopt;
  if ((code.size() == 1 && is_status_code(code[0])) ||
      (code.size() == 2 && is_status_code(code[0]) && is_status_code(code[1]))) {
    // Of a two-letter code only the first letter is kept: "AM src/a.c" gives status A.
    return VcsRecord::FileStatus{static_cast<char32_t>(code[0]), string(path)};
  }
  return std::nullopt;
}

std::optional<VcsRecord> word_and_path(string_view t, string_view lowered) {
  static constexpr std::pair<string_view, char> kWords[] = {
      {"modified:", 'M'}, {"added:", 'A'}, {"removed:", 'D'}, {"deleted:", 'D'}, {"renamed:", 'R'}};
  for (const auto& [word, status] : kWords) {
    if (!lowered.starts_with(word)) continue;
    // A label with nothing after it gives no record here, and the caller goes on to its next rule.
    // The offset found in the lowered copy fits t because ASCII lowering keeps the length.
    if (const string_view path = u::trim(t.substr(word.size())); !path.empty()) {
      return VcsRecord::FileStatus{static_cast<char32_t>(status), string(path)};
    }
  }
  return std::nullopt;
}

std::optional<uint64_t> count_of(string_view digits) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be digits: empty text, "12a", a sign or a value beyond 64 bits gives no
  // count.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

bool holds_error_keyword(string_view line) {
  static constexpr string_view kKeywords[] = {"conflict", "error:", "failed", "rejected"};
  const string low = u::ascii_lower(line);
  // Matches anywhere in the line and in any case. "error:" needs its colon, so "errors found"
  // alone does not count.
  return std::any_of(std::begin(kKeywords), std::end(kKeywords), [&](string_view k) { return low.find(k) != string::npos; });
}

string flag_error_line(string_view line) {
  string out;
  // A line already starting with "!" is left as it is, so flagging twice adds no second mark.
  if (!line.starts_with("!")) out += '!';
  out += line;
  return out;
}

string concat(std::initializer_list<string_view> parts) {
  string out;
  for (string_view p : parts) out.append(p);
  return out;
}

std::optional<string> anchor_subcommand(string_view text, string_view tool) {
  auto cmd = parse_command_from_raw(first_trimmed_nonblank_line(text));
  // Only the first non-blank line can be the echoed command, and another tool's command counts as
  // none.
  if (!cmd || cmd->tool != tool) return std::nullopt;
  return std::move(cmd->subcommand);
}

string printed_or_text(string_view text, const std::optional<VcsDocument>& doc, RecordStyle style) {
  if (!doc) return string(text);
  string printed = print_records_keeping_indent(*doc, style);
  // Falls back to the input when nothing was parsed or the print came out empty, so a non-empty
  // text never turns into an empty one.
  return printed.empty() ? string(text) : printed;
}

std::optional<VcsDocument> parse_generic_log_for_tool(string_view text, ToolWords tool_words) {
  Records records;
  for_each_raw_line(text, [&](string_view raw) {
    const string_view t = u::trim(raw);
    if (t.empty() || separator(t)) return;
    const string low = u::ascii_lower(t);
    if (echoed(low, tool_words)) return;
    const string_view l = low;
    if ((l.size() >= 7 && l.starts_with("author:")) || (l.size() >= 10 && l.starts_with("committer:")) ||
        (l.size() >= 5 && l.starts_with("user:"))) {
      records.emplace_back(VcsRecord::Author{string(t)});
    } else if ((l.size() >= 5 && l.starts_with("date:")) || (l.size() >= 10 && l.starts_with("timestamp:"))) {
      // Only what follows the first colon is kept, so the colons of a time survive: "Date:
      // 2024-03-05 10:30" gives "2024-03-05 10:30". Author lines keep their label.
      records.emplace_back(VcsRecord::Date{string(u::trim(t.substr(t.find(':') + 1)))});
    } else if (raw.starts_with("    ") || raw.starts_with("\t")) {
      records.emplace_back(VcsRecord::Message{string(t)});
    } else {
      records.push_back(path_or_plain(t));
    }
  });
  return to_doc_if_any(std::move(records), 1);
}

std::optional<VcsDocument> parse_generic_status_for_tool(string_view text, ToolWords tool_words, LineStep own_line) {
  Records records;
  for_each_raw_line(text, [&](string_view raw) {
    const string_view t = u::trim(raw);
    if (t.empty()) return;
    const string low = u::ascii_lower(t);
    if (echoed(low, tool_words)) return;
    // The built-in codes and labels go before own_line, so a tool's own step sees only lines they
    // refused. own_line may be empty.
    if (auto r = code_and_path(t)) {
      records.push_back(std::move(*r));
    } else if (auto w = word_and_path(t, low)) {
      records.push_back(std::move(*w));
    } else if (auto own = own_line ? own_line(t) : std::nullopt) {
      records.push_back(std::move(*own));
    } else {
      records.push_back(path_or_plain(t));
    }
  });
  return to_doc_if_any(std::move(records), 0);
}

std::optional<VcsDocument> parse_diff_for_tool(string_view text, const DiffSteps& steps) {
  Records records;
  HunkBody body;
  for_each_raw_line(text, [&](string_view raw) {
    // Must come first: a removed line whose text is "-- x" reads "--- x" and would otherwise pass
    // for a file header, and blank lines inside a hunk would be dropped.
    if (body.take(raw)) {
      records.emplace_back(VcsRecord::Verbatim{string(raw)});
      return;
    }
    const string_view t = u::trim(raw);
    if (t.empty() || separator(t) || steps.echoed_command(u::ascii_lower(t))) return;
    if (t.starts_with("Index: ")) {
      // index_line may decline, and the line then goes through the remaining rules.
      if (auto r = steps.index_line(u::trim(t.substr(7)))) {
        records.push_back(std::move(*r));
        return;
      }
    }
    if ((t.size() >= 6 && t.starts_with("index ")) || (t.size() >= 4 && (t.starts_with("--- ") || t.starts_with("+++ ")))) {
      records.emplace_back(VcsRecord::Plain{string(t)});
    } else if (t.starts_with("@@")) {
      records.emplace_back(VcsRecord::Compact{string(t)});
      // Arms the counter for the lines that follow. If the header's ranges can't be read, they are
      // sorted by the ordinary rules.
      body.start(t);
    } else if ((raw.front() == ' ' || raw.front() == '+' || raw.front() == '-') && !t.starts_with("+++") &&
               !t.starts_with("---")) {
      records.emplace_back(VcsRecord::Verbatim{string(raw)});
    } else if (auto own = steps.own_line ? steps.own_line(t) : std::nullopt) {
      records.push_back(std::move(*own));
    } else {
      records.push_back(path_or_plain(t));
    }
  });
  return to_doc_if_any(std::move(records), 2);
}

void HunkBody::start(string_view header) {
  old_left_ = new_left_ = 0;
  const auto count_after = [&](string_view mark) -> std::optional<uint64_t> {
    const size_t at = header.find(mark);
    if (at == string_view::npos) return std::nullopt;
    string_view range = header.substr(at + mark.size());
    range = range.substr(0, range.find(' '));
    const size_t comma = range.find(',');
    // A range without a comma stands for one line: "@@ -3 +3,2 @@" gives 1 old and 2 new.
    if (comma == string_view::npos) return count_of(range) ? std::optional<uint64_t>(1) : std::nullopt;
    return count_of(range.substr(comma + 1));
  };
  const auto old_count = count_after(" -"), new_count = count_after(" +");
  // Both counts are needed. With one missing both stay 0, and take refuses the next line.
  if (old_count && new_count) {
    old_left_ = *old_count;
    new_left_ = *new_count;
  }
}

bool HunkBody::take(string_view raw) {
  if (old_left_ == 0 && new_left_ == 0) return false;
  // An empty line counts as a context line, so it uses up one old and one new line.
  const char c = raw.empty() ? ' ' : raw.front();
  if (c == '\\') return true;  // "\ No newline at end of file"
  if (c == ' ' || (c == '-' && old_left_ > 0) || (c == '+' && new_left_ > 0)) {
    // From 2 old and 2 new, " a" leaves 1 and 1, "-b" leaves 0 and 1, "+c" leaves 0 and 0, and the
    // next line is refused.
    if (c != '+' && old_left_ > 0) --old_left_;
    if (c != '-' && new_left_ > 0) --new_left_;
    return true;
  }
  // A line that fits neither remaining count ends the hunk early, so lines after it are not
  // claimed by stale counts.
  old_left_ = new_left_ = 0;
  return false;
}

}  // namespace ql::plugins::vcs_plugin::tool_record
