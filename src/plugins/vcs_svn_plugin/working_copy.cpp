// Subversion working-copy commands (update, switch, relocate, export, status, lock, unlock, revert,
// cleanup, resolve): one loop over the trimmed lines, each parser its own table of line rules.
#include <algorithm>
#include <functional>

#include "core/utils/unicode.hpp"
#include "plugins/vcs_svn_plugin/parser.hpp"

namespace ql::plugins::vcs_svn_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;

namespace {

using Records = std::vector<VcsRecord>;

string collapsed(string_view line) { return collapse_inline_whitespace(line); }

// The shared loop: the exact echoed command is skipped, the tool's failure and warning lines are kept
// flagged before any rule can read them, and a line no rule takes is kept with its blanks collapsed
// (kept as written when `keep_blanks`).
template <class Rules>
std::optional<VcsDocument> line_loop(string_view text, string_view command, uint8_t kind, Rules&& rules,
                                     bool keep_blanks = false) {
  // A rule returns true when it has dealt with the line, which includes dropping it without a
  // record. One that returns false must have added nothing, because the next rule or the fallback
  // below will then record the same line.
  Records records;
  for (const SvnLine& l : svn_lines(text)) {
    const string_view t = l.trimmed;
    // Only the bare command is skipped here. With arguments, as in "svn switch URL", the line goes
    // on to the rules, and a parser that wants it gone has to drop it itself.
    if (t.empty() || (t.size() == command.size() && ascii_istarts_with(t, command))) continue;
    if (auto flagged = svn_failure_flag(t)) {
      records.emplace_back(VcsRecord::Verbatim{std::move(*flagged)});
      continue;
    }
    if (rules(t, records)) continue;
    records.emplace_back(VcsRecord::Verbatim{keep_blanks ? string(t) : collapsed(t)});
  }
  return to_doc_if_any(std::move(records), kind);
}

void push_status(Records& out, std::optional<char32_t> status, string path) {
  out.emplace_back(VcsRecord::FileStatus{status, std::move(path)});
}

// Reports whether there was something to record, so that rules can be chained with `||` and the
// first one that takes the line ends the chain.
bool push_if(Records& out, std::optional<string> text) {
  if (!text) return false;
  out.emplace_back(VcsRecord::Verbatim{std::move(*text)});
  return true;
}

bool simple_status(string_view t, Records& out) {
  // The record is added only after the whole line has parsed, which keeps the promise that a
  // refused line leaves no trace.
  auto sp = parse_simple_status_path(t);
  if (!sp) return false;
  push_status(out, char32_t(sp->status), std::move(sp->path));
  return true;
}

// "Updating 'trunk/src':" names the target the lines after it belong to: a record without a status.
bool update_target(string_view t, Records& out) {
  auto path = parse_svn_update_path(t);
  if (!path) return false;
  push_status(out, std::nullopt, std::move(*path));
  return true;
}

// Reads the update letters in either case and maps them to the shared statuses: a conflict becomes
// '!', and both a merged and a plainly updated file become 'M'. "U    src/a.c" gives 'M' and
// "src/a.c". The line must not be empty, which the loop ensures by skipping blank lines.
bool update_letter_line(string_view t, Records& out) {
  char32_t status;
  switch (t[0]) {
    case 'A': case 'a': status = 'A'; break;
    case 'C': case 'c': status = '!'; break;
    case 'D': case 'd': status = 'D'; break;
    case 'G': case 'g': case 'U': case 'u': status = 'M'; break;
    default: return false;
  }
  const string_view path = u::trim_start(t.substr(1));
  // A remainder with a dot but no slash is refused, so "U a.txt" is left to the status rule tried
  // next, and "At revision 42." is not read as an added path. Two blanks in a row, a double quote,
  // a parenthesis or a colon also rule it out.
  if (path.empty() || (path.find('.') != string_view::npos && path.find('/') == string_view::npos) ||
      path.find("  ") != string_view::npos || path.find_first_of("\"(:") != string_view::npos) {
    return false;
  }
  push_status(out, status, string(path));
  return true;
}

// Equality without regard to ASCII case; the equal length turns the prefix test into a full match.
// The second argument must be in lower case.
bool ieq(string_view a, string_view lower_b) { return a.size() == lower_b.size() && ascii_istarts_with(a, lower_b); }

}  // namespace

// ---- Routines ----

std::optional<string> parse_svn_path_after_prefix(string_view line, string_view prefix) {
  // Peels the punctuation from the outside in. "Updating 'trunk/src':" leaves "'trunk/src':" after
  // the prefix, then loses the colon, then the quotes, and gives "trunk/src". The prefix is
  // matched with its letter case.
  if (!line.starts_with(prefix)) return std::nullopt;
  // Dots and colons go before the quotes, so those inside a quoted name are still protected by the
  // closing quote.
  string_view s = u::trim(line.substr(prefix.size()));
  while (s.ends_with('.')) s.remove_suffix(1);
  while (s.ends_with(':')) s.remove_suffix(1);
  s = u::trim(s);
  while (s.starts_with('\'')) s.remove_prefix(1);
  while (s.ends_with('\'')) s.remove_suffix(1);
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  s = u::trim(s);
  // Words that merely follow the prefix are refused here, and the caller can then keep the line
  // instead of recording a false path.
  if (s.empty() || !looks_like_vcs_path(s)) return std::nullopt;
  return string(s);
}

std::optional<string> parse_svn_update_path(string_view line) { return parse_svn_path_after_prefix(line, "Updating "); }

// "Updated to revision 42." with its prefix gives "r42". Any character besides digits in what
// remains makes the line no revision line.
std::optional<string> parse_svn_revision_line(string_view line, string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  string_view s = u::trim(line.substr(prefix.size()));
  while (s.ends_with('.')) s.remove_suffix(1);
  s = u::trim(s);
  if (s.empty()) return std::nullopt;
  // A leading 'r' is taken off so that the one added below is not doubled: "42" and "r42" both
  // come out as "r42".
  if (s.starts_with('r')) s.remove_prefix(1);
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return concat({"r", s});
}

// "Updated 3 files." gives "3 files". Exactly two words are required, so "Updated to revision 5."
// with its three is refused.
std::optional<string> compact_svn_file_count_line(string_view line) {
  if (!line.starts_with("Updated ")) return std::nullopt;
  string_view s = u::trim(line.substr(8));
  while (s.ends_with('.')) s.remove_suffix(1);
  const auto words = u::split_white_space(s);
  if (words.size() != 2 || !all_ascii_digits(words[0]) || (words[1] != "file" && words[1] != "files")) {
    return std::nullopt;
  }
  return concat({words[0], " ", words[1]});
}

// Looks only at the first line that is not blank, which must be the echoed command. The last word
// is taken as the target, so options before it do no harm: "svn switch --force URL" gives "URL". A
// command without arguments gives nothing.
std::optional<string> extract_svn_cmd_target(string_view text, string_view command) {
  const string_view first = vcs_plugin::tool_record::first_trimmed_nonblank_line(text);
  if (!ascii_istarts_with(first, command)) return std::nullopt;
  const auto words = u::split_white_space(first.substr(command.size()));
  if (words.empty()) return std::nullopt;
  return string(words.back());
}

string parse_svn_lock_label(string_view line) {
  constexpr string_view kBy = " locked by user '";
  // Searched from the end, because the path quoted earlier in the line could contain the same
  // words.
  const size_t at = line.rfind(kBy);
  if (at != string_view::npos) {
    const string_view rest = line.substr(at + kBy.size());
    // The closing "'." has to be there for the name to count. "'src/a.c' locked by user 'bob'."
    // leaves "bob'." and gives "lock(bob)"; any other form, or a blank name, falls back to "lock".
    if (rest.size() >= 2 && rest.ends_with("'.")) {
      const string_view user = u::trim(rest.substr(0, rest.size() - 2));
      if (!user.empty()) return concat({"lock(", user, ")"});
    }
  }
  return "lock";
}

// ---- Parsers ----

std::optional<VcsDocument> SvnUpdateParser::parse(string_view text) const {
  return line_loop(text, "svn update", 0, [](string_view t, Records& out) {
    // The working copy root says nothing about which target follows, so the line is taken without
    // a record.
    if (t == "Updating '.':" || t == "Updating \".\":") return true;
    // Tried from left to right until one takes the line. A path with a slash is thus read by the
    // letter rule, which turns "U" into 'M', before the general status rule can see it.
    return update_target(t, out) || update_letter_line(t, out) || simple_status(t, out) ||
           push_if(out, parse_svn_revision_line(t, "Updated to revision ")) ||
           push_if(out, parse_svn_revision_line(t, "At revision ")) || push_if(out, compact_svn_file_count_line(t));
  });
}

std::optional<VcsDocument> SvnSwitchParser::parse(string_view text) const {
  // Read before the loop, since the loop drops the command line and the rule below needs its
  // target for comparison.
  const auto target = extract_svn_cmd_target(text, "svn switch");
  return line_loop(text, "svn switch", 0, [&](string_view t, Records& out) {
    if (ascii_istarts_with(t, "svn switch ")) return true;
    if (update_target(t, out) || simple_status(t, out) ||
        push_if(out, parse_svn_revision_line(t, "Updated to revision "))) {
      return true;
    }
    constexpr string_view kSwitched = "Switched to new URL: ";
    if (!t.starts_with(kSwitched)) return false;
    const string_view url = u::trim(t.substr(kSwitched.size()));
    out.emplace_back(VcsRecord::Verbatim{target && *target == url ? string("switched") : concat({"switch-url: ", url})});
    return true;
  });
}

std::optional<VcsDocument> SvnRelocateParser::parse(string_view text) const {
  // As with a switch, the command's last word is compared with the new URL further down.
  const auto target = extract_svn_cmd_target(text, "svn relocate");
  return line_loop(text, "svn relocate", 1, [&](string_view t, Records& out) {
    if (ascii_istarts_with(t, "svn relocate ")) return true;
    constexpr string_view kRelocated = "Relocated '";
    constexpr string_view kTo = "' to new URL ";
    if (!t.starts_with(kRelocated)) return false;
    const string_view rest = t.substr(kRelocated.size());
    const size_t sep = rest.find(kTo);
    // Without the second half of the sentence there is no telling path from URL, so the line is
    // refused and the loop keeps it.
    if (sep == string_view::npos) return false;
    const string from(u::trim(rest.substr(0, sep)));
    const string_view to = u::trim(rest.substr(sep + kTo.size()));
    out.emplace_back(VcsRecord::Verbatim{target && *target == to ? concat({"relocated: ", from})
                                                                 : concat({"relocate: ", from, " -> ", to})});
    return true;
  });
}

std::optional<VcsDocument> SvnExportParser::parse(string_view text) const {
  // Outlives the single line, as the rule captures it by reference; a repeated completion notice
  // is swallowed after the first.
  bool marker = false;
  return line_loop(text, "svn export", 1, [&](string_view t, Records& out) {
    if (ieq(t, "export complete.")) {
      if (!marker) out.emplace_back(VcsRecord::Verbatim{"ST:[EXPORTED]"});
      marker = true;
      return true;
    }
    // The revision goes out alone, "Exported revision 42." as "r42".
    if (push_if(out, parse_svn_revision_line(t, "Exported revision "))) return true;
    auto path = parse_svn_path_after_prefix(t, "Exporting ");
    // An "Exporting" line whose rest does not look like a path goes back to the loop and is kept
    // as text.
    if (!path) return false;
    push_status(out, std::nullopt, std::move(*path));
    return true;
  });
}

std::optional<VcsDocument> SvnStatusParser::parse(string_view text) const {
  return line_loop(
      text, "svn status", 0,
      [](string_view t, Records& out) {
        // Status rows have to be read before the notices below, which are partly matched anywhere
        // in the line; a changed file whose path contains such words would otherwise be dropped.
        if (simple_status(t, out)) return true;
        const string low = u::ascii_lower(t);
        const auto has = [&](string_view n) { return low.find(n) != string::npos; };
        // Notices of other commands carry no status, so they are taken without a record. They are
        // matched in lower case, some anywhere, some at the start and some only as the whole line.
        if (has("svn status:") || has("checked out revision") || low.starts_with("updating '.':") ||
            has("transmitting file data") || low == "cleanup completed." || low == "export complete." ||
            low == "cleaned up." || low.starts_with("merged") || low.starts_with("switched to ") ||
            low.starts_with("relocated ")) {
          return true;
        }
        // A line that is only a path is recorded without a status. The colon and length tests
        // (under 200 bytes) keep messages that mention a path out of this rule; such lines are
        // kept verbatim, blanks included.
        if (looks_like_vcs_path(t) && t.find(':') == string_view::npos && t.size() < 200) {
          push_status(out, std::nullopt, string(t));
          return true;
        }
        return false;
      },
      true);
}

std::optional<VcsDocument> SvnLockParser::parse(string_view text) const {
  return line_loop(text, "svn lock", 1, [](string_view t, Records& out) {
    // The path is the first quoted text and the label comes from the end of the same line:
    // "'src/a.c' locked by user 'bob'." gives the key "lock(bob)" with the value "src/a.c".
    auto path = parse_svn_first_quoted_path(t);
    if (!path) return false;
    out.emplace_back(VcsRecord::KeyValue{parse_svn_lock_label(t), std::move(*path)});
    return true;
  });
}

std::optional<VcsDocument> SvnUnlockParser::parse(string_view text) const {
  return line_loop(text, "svn unlock", 1, [](string_view t, Records& out) {
    // Only the path is taken; whatever follows its closing quote is not carried over. A line
    // without a quoted path is kept by the loop.
    auto path = parse_svn_first_quoted_path(t);
    if (!path) return false;
    out.emplace_back(VcsRecord::KeyValue{"unlock", std::move(*path)});
    return true;
  });
}

std::optional<VcsDocument> SvnRevertParser::parse(string_view text) const {
  return line_loop(text, "svn revert", 0, [](string_view t, Records& out) {
    // "Reverted 'src/a.c'" gives the status 'R' and the bare path. If the rest is no path, the
    // line still gets the test below as a whole.
    if (auto path = parse_svn_path_after_prefix(t, "Reverted ")) {
      push_status(out, char32_t('R'), std::move(*path));
      return true;
    }
    if (!looks_like_vcs_path(t)) return false;
    push_status(out, std::nullopt, string(t));
    return true;
  });
}

std::optional<VcsDocument> SvnCleanupParser::parse(string_view text) const {
  // Shared by all lines of the run: both completion phrases stand for the same result, so
  // whichever comes first prints the marker and later ones print nothing.
  bool marker = false;
  return line_loop(text, "svn cleanup", 1, [&](string_view t, Records& out) {
    if (!ieq(t, "cleanup completed.") && !ieq(t, "cleaned up.")) return false;
    if (!marker) out.emplace_back(VcsRecord::Verbatim{"ST:[CLEANED]"});
    marker = true;
    return true;
  });
}

std::optional<VcsDocument> SvnResolveParser::parse(string_view text) const {
  return line_loop(text, "svn resolve", 0, [](string_view t, Records& out) {
    // None of these openings is the beginning of another, so their order does not affect the
    // result. "Resolved conflicted state of 'src/a.c'" gives the key "resolved" with the value
    // "src/a.c"; a matching opening without a path after it leaves the line to the loop.
    for (string_view prefix : {"Resolved conflict at ", "Resolved: ", "Resolved conflicted state of "}) {
      if (auto path = parse_svn_path_after_prefix(t, prefix)) {
        out.emplace_back(VcsRecord::KeyValue{"resolved", std::move(*path)});
        return true;
      }
    }
    return false;
  });
}

}  // namespace ql::plugins::vcs_svn_plugin
