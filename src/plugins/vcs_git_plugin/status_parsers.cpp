// git status (long and short form) and the working-tree commands: rm, restore, reset, clean, switch,
// checkout and stash.
#include <array>
#include <set>

#include "plugins/vcs_git_plugin/records.hpp"

namespace ql::plugins::vcs_git_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;

namespace {

// One table row: the text a line opens with and the status code it stands for. The views point at
// string literals, so they never dangle.
struct Prefixed {
  string_view prefix, status;
};

// t.starts_with(p) for a fixed, non-empty p, its first byte compared in place: most lines of a listing
// are turned away there by every test but one.
inline bool begins(string_view t, string_view p) { return !t.empty() && t.front() == p.front() && t.starts_with(p); }

// One-letter codes, which file_status() can store as the record's status. The colon is part of the
// prefix, so "deleted by us:" does not match "deleted:" and is left for the unmerged table.
constexpr Prefixed kLongRows[] = {{"modified:", "M"}, {"new file:", "A"}, {"deleted:", "D"},
                                  {"renamed:", "R"},  {"copied:", "C"},   {"typechange:", "T"}};
// Two-letter codes as in git's short form, our side first and their side second. Being longer than
// one character, they end up in front of the path.
constexpr Prefixed kUnmergedRows[] = {{"both modified:", "UU"}, {"added by us:", "AU"},  {"added by them:", "UA"},
                                      {"deleted by us:", "DU"},  {"deleted by them:", "UD"}, {"both added:", "AA"},
                                      {"both deleted:", "DD"}};

// Returns the first matching row, or nullptr when none matches. The pointer leads into the table
// passed in, here one of the constants above, so it stays valid.
template <size_t N>
const Prefixed* find_prefixed(string_view t, const Prefixed (&rows)[N]) {
  for (const Prefixed& p : rows) {
    if (begins(t, p.prefix)) return &p;
  }
  return nullptr;
}

// Lines that tell the state of the branch or of an operation in progress.
constexpr string_view kStateLines[] = {"Your branch ", "and have ", "HEAD detached ", "You have unmerged paths",
                                       "You are currently ", "All conflicts fixed", "No commits yet",
                                       "Not currently on any branch", "interactive rebase in progress",
                                       "rebase in progress", "The stash entry is kept"};

bool is_state_line(string_view t) {
  for (string_view p : kStateLines) {
    if (begins(t, p)) return true;
  }
  return false;
}

// The texts the status parser's notes begin with, besides the state lines and the long-form rows.
constexpr string_view kNoteTexts[] = {"fatal: ", "error: ", "CONFLICT", "On branch ", "## ", "Changes ",
                                      "Untracked files:", "Ignored files:", "Unmerged paths:", "(use \"",
                                      "no changes added", "nothing ", "Dropped "};

// Whether a line opening with `c` can be a status note: one of the texts above, a state line or a
// long-form row opens with it. Any other line is a row of the current section.
bool opens_note(char c) {
  // Table of first bytes, built at compile time. A text newly tested in the status parser's note()
  // must also stand in one of these three tables, or lines with a new first byte never reach that
  // test. For example "modified:" sets 'm', while nothing sets 's', so "src/a.c" skips note()
  // altogether.
  static constexpr auto kLeads = [] {
    std::array<bool, 256> t{};
    for (string_view p : kNoteTexts) t[static_cast<unsigned char>(p.front())] = true;
    for (string_view p : kStateLines) t[static_cast<unsigned char>(p.front())] = true;
    for (const Prefixed& p : kLongRows) t[static_cast<unsigned char>(p.prefix.front())] = true;
    return t;
  }();
  // The cast matters where char is signed: a byte above 127, as in a UTF-8 path, would otherwise
  // give a negative index.
  return kLeads[static_cast<unsigned char>(c)];
}

// Takes an optional "+" and then 1 to 10 digits; anything else gives nothing. Ten digits always
// fit in 64 bits, so stoull cannot throw, and the comparison then turns away values such as
// 4294967296, one above the 32-bit maximum.
std::optional<uint32_t> parse_u32(string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != string_view::npos) return std::nullopt;
  const uint64_t v = std::stoull(string(s));
  if (v > UINT32_MAX) return std::nullopt;
  return uint32_t(v);
}

// A one-character status text as the record's status; longer codes go in front of the path.
VcsRecord file_status(string_view status, string path) {
  // decode_utf8 moves pos past the first character; if that is the end, the status is a single
  // character. "M" with "a.c" gives status M and path "a.c", while ".M" gives no status and the
  // path ".M a.c".
  size_t pos = 0;
  const char32_t first = u::decode_utf8(status, pos);
  if (pos == status.size()) return VcsRecord::FileStatus{first, std::move(path)};
  return VcsRecord::FileStatus{std::nullopt, string(status) + " " + path};
}

// With ignore_case the echo must be passed in lower case, since only t is lowered. A t shorter
// than the echo simply compares unequal. Callers test every line, not just the first.
bool echo_is(string_view t, string_view echo, bool ignore_case) {
  if (!ignore_case) return t.starts_with(echo);
  return u::ascii_lower(t.substr(0, echo.size())) == echo;
}

}  // namespace

// Reads long and short form in one pass. note() handles the lines that mean the same anywhere and
// switches sections; each remaining line is a row, read according to the section that is open, or
// as a short-format row when none of the ignored, untracked and unmerged sections is.
std::optional<VcsDocument> GitStatusParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  // At most one of these is true, because each section head sets its own flag and clears the other
  // three.
  bool in_changes = false, in_untracked = false, in_ignored = false, in_unmerged = false;
  // Read only together with in_changes, and set anew whenever that is set, so the other section
  // heads need not clear it.
  bool unstaged = false;  // the changes section is "not staged for commit"
  auto compact = [&records](string line) { records.emplace_back(VcsRecord::Compact{std::move(line)}); };
  // Errors, the branch, section heads, hints, state notes and long-form rows; false for any other line.
  auto note = [&](string_view t) {
    if (begins(t, "fatal: ") || begins(t, "error: ") || begins(t, "CONFLICT")) {
      compact(normalize_error_line(t));
    } else if (begins(t, "On branch ")) {
      records.emplace_back(VcsRecord::Branch{string(u::trim(t.substr(10)))});
    } else if (begins(t, "## ")) {
      const string_view rest = t.substr(3);
      if (begins(rest, "ahead ") || begins(rest, "behind ")) {
        const bool ahead = begins(rest, "ahead ");
        // "## ahead 2" gives "AHEAD:2". If the number does not parse, the line is still used up
        // but leaves no record.
        if (auto n = parse_u32(u::trim(rest.substr(ahead ? 6 : 7)))) {
          compact((ahead ? "AHEAD:" : "BEHIND:") + std::to_string(*n));
        }
      } else {
        // "main...origin/main [ahead 1, behind 2]" -> "main [ahead 1, behind 2]".
        const size_t dots = rest.find("..."), bracket = rest.find(" [");
        // npos is the largest value, so min() picks whichever mark is present, and with neither
        // the whole rest is the name: "## main" gives "main".
        string branch(u::trim(rest.substr(0, std::min(dots, bracket))));
        // The bracket is copied with the space before it, which keeps it apart from the name.
        if (bracket != string_view::npos) branch += string(rest.substr(bracket));
        if (!branch.empty()) records.emplace_back(VcsRecord::Branch{std::move(branch)});
      }
    } else if (t == "Changes to be committed:" || t == "Changes not staged for commit:") {
      in_changes = true;
      unstaged = t != "Changes to be committed:";
      in_untracked = in_ignored = in_unmerged = false;
    } else if (t == "Untracked files:") {
      in_untracked = true;
      in_changes = in_ignored = in_unmerged = false;
    } else if (t == "Ignored files:") {
      in_ignored = true;
      in_changes = in_untracked = in_unmerged = false;
    } else if (t == "Unmerged paths:") {
      in_unmerged = true;
      in_changes = in_untracked = in_ignored = false;
    } else if (begins(t, "(use \"") || begins(t, "no changes added to commit")) {
    } else if (begins(t, "nothing ") || is_state_line(t)) {
      // Kept word for word, unlike the hints of the branch above, which are used up without a
      // record.
      compact(string(t));
    } else if (const Prefixed* row = find_prefixed(t, kLongRows)) {
      // A change in the work tree only is written as git's short form does, its index column blank (".").
      const string status = (in_changes && unstaged ? "." : "") + string(row->status);
      // "modified:   a.c" gives status M with path "a.c" under the staged head, but ".M a.c" under
      // the unstaged one, where the code has two characters.
      records.push_back(file_status(status, string(u::trim(t.substr(row->prefix.size())))));
    } else if (begins(t, "Dropped ") && t.find("refs/stash@{") != string_view::npos) {
      // The stash reference is required so that a path that merely starts with "Dropped " is still
      // read as a row.
      records.emplace_back(VcsRecord::Verbatim{string(t)});
    } else {
      // Tells the caller that the line is a row, to be read by the open section.
      return false;
    }
    return true;
  };
  vcs_plugin::any_vcs_line(text, [&](string_view raw) {
    const string_view t = u::trim(raw);
    if (t.empty()) return false;
    // Notes come before rows, so a section head or hint is not recorded as a path of the section
    // still open. The first-byte test spares most paths the chain of comparisons in note().
    if (opens_note(t.front()) && note(t)) return false;
    if (in_ignored) {
      // In the ignored and untracked sections the whole trimmed line is the path, with no code to
      // split off.
      records.emplace_back(VcsRecord::FileStatus{U'I', string(t)});
    } else if (in_untracked) {
      records.emplace_back(VcsRecord::FileStatus{U'?', string(t)});
    } else if (in_unmerged) {
      // "both modified:   a.c" gives "UU a.c" as the path and no separate status. A row that
      // matches no prefix of the table is left out.
      if (const Prefixed* row = find_prefixed(t, kUnmergedRows)) {
        records.push_back(file_status(row->status, string(u::trim(t.substr(row->prefix.size())))));
      }
    } else if (in_changes && begins(t, "both modified:")) {
      // 14 is the length of "both modified:". In a changes section this gives a plain M, not the
      // UU of the unmerged section.
      records.emplace_back(VcsRecord::FileStatus{U'M', string(u::trim(t.substr(14)))});
    } else {
      // Needs raw, not t: trimming " M a.c" would lose the blank index column that marks a change
      // in the work tree only. A line that is no valid row leaves no record.
      if (auto pair = parse_simple_status_path(raw)) records.push_back(file_status(pair->first, std::move(pair->second)));
      in_untracked = in_ignored = in_unmerged = false;
    }
    return false;
  });
  return to_doc_if_any(std::move(records), 0);
}

std::optional<VcsDocument> GitRmParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  // Paths already recorded. One named both by "rm 'a.c'" and by "deleted: a.c" gives a single D
  // record, at the place where it first appeared.
  std::set<string, std::less<>> seen;
  for_each_trimmed_line(text, [&](string_view t) {
    if (echo_is(t, "git rm", true) || is_git_hint_line(t)) return;
    std::optional<string_view> path;
    // The prefix is 4 bytes and itself ends in a quote, so size > 4 makes sure the closing quote
    // is another one and size - 5 cannot wrap around. "rm 'a.c'" has size 8, which leaves 3 bytes
    // from offset 4: "a.c".
    if (t.starts_with("rm '") && t.size() > 4 && t.ends_with("'")) {
      path = t.substr(4, t.size() - 5);
    } else if (t.starts_with("remove '") && t.size() > 8 && t.ends_with("'")) {
      // The same arithmetic with the 8 bytes of "remove '" and the closing quote.
      path = t.substr(8, t.size() - 9);
    } else if (t.starts_with("deleted:")) {
      path = u::trim(t.substr(8));
    }
    // Lines that name no path, such as errors, are kept. The comma with void() lets the lambda
    // return in the same statement while its return type stays void.
    if (!path) return records.emplace_back(VcsRecord::Compact{normalize_error_line(t)}), void();
    if (seen.emplace(*path).second) records.emplace_back(VcsRecord::FileStatus{U'D', string(*path)});
  });
  return to_doc_if_any(std::move(records), 0);
}

// Shortens the two known phrases, so "Restored path: a.c" becomes "Restored: a.c"; every other
// line except the echo is kept through normalize_error_line(). The echo is matched in lower case
// only.
std::optional<VcsDocument> GitRestoreParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  for_each_trimmed_line(text, [&](string_view t) {
    if (echo_is(t, "git restore", false)) return;
    if (t.starts_with("Restored path:")) {
      records.emplace_back(VcsRecord::Compact{"Restored: " + string(u::trim(t.substr(14)))});
    } else if (t.starts_with("Discarded changes in")) {
      records.emplace_back(VcsRecord::Compact{"Discarded: " + string(u::trim(t.substr(20)))});
    } else {
      records.emplace_back(VcsRecord::Verbatim{normalize_error_line(t)});
    }
  });
  return to_doc_if_any(std::move(records), 0);
}

std::optional<VcsDocument> GitResetParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  // Walks the raw lines instead of using for_each_trimmed_line, because parse_simple_status_path()
  // reads the status columns, leading blank included.
  vcs_plugin::any_vcs_line(text, [&](string_view raw) {
    const string_view t = u::trim(raw);
    if (t.empty() || echo_is(t, "git reset", false) || t.starts_with("Unstaged changes after reset:")) return false;
    if (t.starts_with("Commit '")) {
      const string_view rest = t.substr(8);
      // The hash ends at the closing quote; without one, find() gives npos and the whole rest is
      // taken.
      records.emplace_back(VcsRecord::Commit{string(rest.substr(0, rest.find('\'')))});
    } else if (auto pair = parse_simple_status_path(raw)) {
      records.push_back(file_status(pair->first, std::move(pair->second)));
    } else {
      records.emplace_back(VcsRecord::Verbatim{normalize_error_line(t)});
    }
    return false;
  });
  return to_doc_if_any(std::move(records), 1);
}

std::optional<VcsDocument> GitCleanParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  for_each_trimmed_line(text, [&](string_view t) {
    if (echo_is(t, "git clean", true) || is_git_hint_line(t) || t.starts_with("Dry run complete")) return;
    if (t.starts_with("Removing ")) {
      // "D " marks what was removed and "? " below what a dry run would remove, so the two stay
      // apart in the output: "Removing a.o" gives "D a.o", "Would remove a.o" gives "? a.o".
      records.emplace_back(VcsRecord::Compact{"D " + string(u::trim(t.substr(9)))});
    } else if (t.starts_with("Would remove ")) {
      records.emplace_back(VcsRecord::Compact{"? " + string(u::trim(t.substr(13)))});
    } else {
      records.emplace_back(VcsRecord::Compact{normalize_error_line(t)});
    }
  });
  return to_doc_if_any(std::move(records), 0);
}

namespace {

// git switch and git checkout differ only in their echo and in dropping hints (checkout only).
std::optional<VcsDocument> parse_branch_move(string_view text, string_view echo, bool drop_hints) {
  // echo has to be in lower case, as echo_is() is asked to ignore case.
  std::vector<VcsRecord> records;
  // Drops one closing quote if there is one; the opening quote is already part of the prefixes cut
  // off below.
  auto unquoted = [](string_view rest) { return string(rest.ends_with("'") ? rest.substr(0, rest.size() - 1) : rest); };
  for_each_trimmed_line(text, [&](string_view t) {
    if (echo_is(t, echo, true) || (drop_hints && is_git_hint_line(t))) return;
    if (t.starts_with("Switched to branch '")) {
      records.emplace_back(VcsRecord::Branch{unquoted(t.substr(20))});
    } else if (t.starts_with("Switched to a new branch '")) {
      // The star tells a new branch from an existing one: "Switched to a new branch 'topic'" gives
      // "*topic".
      records.emplace_back(VcsRecord::Branch{string("*").append(unquoted(t.substr(26)))});
    } else if (t.starts_with("Previous HEAD position was ")) {
      const string_view rest = t.substr(27);
      // Only the hash is kept and the subject after it dropped: "Previous HEAD position was
      // 1a2b3c4 Fix typo" gives "BR:prev@1a2b3c4".
      records.emplace_back(VcsRecord::Compact{string("BR:prev@").append(rest.substr(0, rest.find(' ')))});
    } else {
      records.emplace_back(VcsRecord::Compact{normalize_error_line(t)});
    }
  });
  return to_doc_if_any(std::move(records), 0);
}

}  // namespace

std::optional<VcsDocument> GitSwitchParser::parse(string_view text) const {
  return parse_branch_move(text, "git switch", false);
}

std::optional<VcsDocument> GitCheckoutParser::parse(string_view text) const {
  return parse_branch_move(text, "git checkout", true);
}

// Picks out the saved message, stat rows and summary rows itself and hands everything else to the
// status parser in one piece. The status records therefore follow all the direct ones, wherever
// their lines stood in the text.
std::optional<VcsDocument> GitStashParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  string status_text;
  vcs_plugin::any_vcs_line(text, [&](string_view raw) {
    const string_view t = u::trim(raw);
    if (t.empty() || t.starts_with("git stash")) return false;
    if (t.starts_with("Saved working directory and index state")) {
      records.emplace_back(VcsRecord::Message{string(t)});
    } else if (t.find('|') != string_view::npos && t.find_first_of("+-") != string_view::npos) {
      records.emplace_back(VcsRecord::Compact{string(t)});
    } else if (is_diff_summary_row(t)) {
      records.emplace_back(VcsRecord::Compact{compact_git_summary_line(t)});
    } else {
      // Collected raw and with the line break put back, since the status parser depends on line
      // starts for short-format rows and on earlier section heads for the long form.
      status_text += raw;
      status_text += '\n';
    }
    return false;
  });
  // This is also where "Dropped refs/stash@{0}" and "The stash entry is kept" become records. With
  // nothing recognized the result is empty and only the direct records remain.
  if (auto status = GitStatusParser::instance().parse(status_text)) {
    // Moving is fine here because the parsed document is a local result that nothing reads
    // afterwards.
    for (auto& r : status->records) records.push_back(std::move(r));
  }
  return to_doc_if_any(std::move(records), 1);
}

}  // namespace ql::plugins::vcs_git_plugin
