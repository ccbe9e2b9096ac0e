// Compact mode, acknowledgement lines: the one-line confirmations of the version-control and review
// tools in short forms ("Committed revision 12." -> "r12", "Switched to branch 'main'" -> "branch: main").
// The steps are tried in order and the first whose shape matches decides; a form that is not shorter
// than the line keeps the line.
#include <array>
#include <optional>
#include <vector>

#include "core/utils/unicode.hpp"
#include "plugins/vcs_plugin/compact.hpp"
#include "plugins/vcs_plugin/lines.hpp"

namespace ql::plugins::vcs_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;
using Out = std::optional<string>;

namespace {

// One textual substitution of a Begins step. A step has four slots and apply runs them all in
// array order, unfilled ones too, so replace_every has to leave the text alone when `from` is
// empty.
struct Repl {
  string_view from, to;
};

// Strips the whole run of `c` at the end, not just one: "src//" without '/' gives "src". The
// result is a view into the caller's text.
string_view without_trailing(string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// The parts before and after the first occurrence of `sep`.
std::optional<std::pair<string_view, string_view>> split_at(string_view s, string_view sep) {
  const size_t at = s.find(sep);
  // A missing separator is "no match", which callers must tell apart from a separator at either
  // end, where one part is merely empty.
  if (at == string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, at), s.substr(at + sep.size())};
}

// "begins <prefix>; the rest contains <sep> (a before, b after)".
std::optional<std::pair<string_view, string_view>> prefixed_split(string_view line, string_view prefix, string_view sep) {
  if (!line.starts_with(prefix)) return std::nullopt;
  // The separator is looked for after the prefix, so it can never overlap it: "Tag v1 marked on x"
  // with "Tag " and " marked on " gives "v1" and "x".
  return split_at(line.substr(prefix.size()), sep);
}

// Joins the views into a string that owns its bytes, so a step's result no longer depends on the
// line it was cut from.
string cat(std::initializer_list<string_view> parts) {
  string out;
  for (string_view p : parts) out += p;
  return out;
}

// How a step tests its line. A new kind needs a case in apply and a decision in
// steps_by_first_byte: whether its text must stand at the very start of the line.
enum class Kind : uint8_t {
  Equals,        // the line is `lit`: `out`
  Begins,        // the line begins with `lit`: out + r (r after replacements)
  BeginsFixed,   // the line begins with `lit`: `out`
  TrimBegins,    // the line without leading white space begins with `lit`: `out`
  Ends,          // the line ends with `lit`: out + h
  Between,       // begins with `lit`, ends with `end`, room for both: out + the bytes between + suffix
  Custom,        // `fn` decides
};

// Bits that apply reads for Begins steps alone. kTrimRest and kStripDots clean the rest before the
// replacements; kWholeLine runs the replacements over `out` and the rest together instead of over
// the rest.
enum Flag : uint8_t { kNone = 0, kTrimRest = 1, kStripDots = 2, kWholeLine = 4 };

// One row of the table. The constexpr helpers below fill it by position, so reordering or
// inserting fields means changing each of them.
struct Step {
  Kind kind;
  string_view lit;
  string_view out;
  std::array<Repl, 4> repls = {};
  uint8_t flags = kNone;
  string_view end = {};
  string_view suffix = {};
  // Set by custom() alone; apply calls it without a null test, so a Custom step must carry a
  // function.
  Out (*fn)(string_view) = nullptr;
};

constexpr Step eq(string_view lit, string_view out) { return {Kind::Equals, lit, out}; }
constexpr Step begins(string_view lit, string_view out, std::array<Repl, 4> repls = {}, uint8_t flags = kNone) {
  return {Kind::Begins, lit, out, repls, flags};
}
constexpr Step begins_fixed(string_view lit, string_view out) { return {Kind::BeginsFixed, lit, out}; }
// The empty `out` makes the matched line's short form the empty text.
constexpr Step trim_begins(string_view lit) { return {Kind::TrimBegins, lit, ""}; }
constexpr Step ends(string_view lit, string_view out) { return {Kind::Ends, lit, out}; }
constexpr Step between(string_view lit, string_view end, string_view out, string_view suffix = {}) {
  return {Kind::Between, lit, out, {}, kNone, end, suffix};
}
// `lit` stays empty, which keeps the step from being filed under a single first byte; the function
// has to check the shape of the line itself.
constexpr Step custom(Out (*fn)(string_view)) { return {Kind::Custom, {}, {}, {}, kNone, {}, {}, fn}; }

// Review-tool options written short on the whole echoed line.
constexpr std::array<Repl, 4> kPrOptions = {{{" --title ", " -t "}, {" --body ", " -b "}}};
// Here " -b " stands for the target branch, while in kPrOptions it stands for the body, so the
// lists can't be merged. The blanks on both sides limit a replacement to a whole option word;
// "--title=x" is left as it is.
constexpr std::array<Repl, 4> kMrOptions = {{{" --title ", " -t "}, {" --description ", " -d "}, {" --target-branch ", " -b "}}};
constexpr std::array<Repl, 4> kIssueOptions = {{{" --title ", " -t "}, {" --description ", " -d "}}};

// Shortens checkout, merge and commit entries: "HEAD@{2}: checkout: moving from main to dev" gives
// "HEAD@{2}: co main->dev". An entry whose inner separator is missing falls through to the next
// form, and finally to no match.
Out reflog(string_view line) {
  if (!line.starts_with("HEAD@{")) return std::nullopt;
  // Skips the six bytes of "HEAD@{", so the part before "}: " is the entry's index.
  const string_view r = line.substr(6);
  if (auto nx = split_at(r, "}: checkout: moving from ")) {
    if (auto ab = split_at(nx->second, " to ")) return cat({"HEAD@{", nx->first, "}: co ", ab->first, "->", ab->second});
  }
  if (auto nx = split_at(r, "}: commit (merge): Merge branch '")) {
    if (auto ab = split_at(nx->second, "' into ")) return cat({"HEAD@{", nx->first, "}: merge ", ab->first, "->", ab->second});
  }
  if (auto nm = split_at(r, "}: commit: ")) return cat({"HEAD@{", nm->first, "}: c ", nm->second});
  return std::nullopt;
}

// Confirmations behind a leading mark (a check mark, a bullet, a dash, blanks).
Out marked_confirmation(string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // Stops at the first ASCII letter, digit or '#'. The bytes of a multi-byte mark fall in none
    // of these ranges, so a UTF-8 check mark is skipped whole without decoding.
    if (c == '#' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) break;
    ++i;
  }
  // A line with no mark in front is not a confirmation of this kind, even if its words are in the
  // list below.
  if (i == 0) return std::nullopt;
  const string_view s = line.substr(i);
  static constexpr std::pair<string_view, string_view> kMarked[] = {
      {"Created pull request ", "pr+ "},   {"Labeled as ", "label "},         {"Merged pull request ", "merged "},
      {"Created issue ", "issue+ "},       {"Created PR ", "pr+ "},           {"Deleted branch ", "del-branch "},
      {"Created merge request ", "mr+ "},  {"Repository created: ", "repo+ "}, {"Repository deleted: ", "repo- "},
  };
  for (const auto& [prefix, out] : kMarked) {
    if (s.starts_with(prefix)) return cat({out, s.substr(prefix.size())});
  }
  return std::nullopt;
}

// "project tools/ branch main (clean)" gives "p tools@main c". Any state other than clean or dirty
// leaves the line to later steps.
Out repo_project(string_view line) {
  if (!line.starts_with("project ")) return std::nullopt;
  auto px = split_at(line.substr(8), " branch ");
  if (!px) return std::nullopt;
  // The last " (" is taken, so a branch name that itself contains " (" stays in one piece.
  const size_t at = px->second.rfind(" (");
  if (at == string_view::npos) return std::nullopt;
  const string_view b = px->second.substr(0, at);
  const string_view f = without_trailing(px->second.substr(at + 2), ')');
  if (f != "clean" && f != "dirty") return std::nullopt;
  return cat({"p ", without_trailing(px->first, '/'), "@", b, " ", f == "clean" ? "c" : "d"});
}

// The size test comes first and guards the indexing; callers must pass `i` and `j` below `size`.
bool has_at(string_view w, size_t size, char c, size_t i, size_t j) { return w.size() == size && w[i] == c && w[j] == c; }

// Takes a record of exactly four words before the first " '", the second shaped like a slash date
// and the third like a time with seconds. The time is cut to its first five bytes, "10:30:45" to
// "10:30", and the closing quote is stripped and written back once.
Out dated_record(string_view line) {
  auto ht = split_at(line, " '");
  if (!ht) return std::nullopt;
  auto w = u::split_white_space(ht->first);
  if (w.size() != 4 || !has_at(w[1], 10, '/', 4, 7) || !has_at(w[2], 8, ':', 2, 5)) return std::nullopt;
  return cat({w[0], " ", w[1], " ", w[2].substr(0, 5), " ", w[3], " '", without_trailing(ht->second, '\''), "'"});
}

// "<h><sep><t><close>" -> "<tag>(<t>) <h>".
template <size_t N1, size_t N2>
Out labelled_tail(string_view line, const char (&sep)[N1], char close, const char (&tag)[N2]) {
  // N1 counts the literal's terminating null, hence the minus one here and for the tag. With the
  // skip form, "a.txt - skipped (locked)" gives "skip(locked) a.txt".
  auto ht = split_at(line, string_view(sep, N1 - 1));
  if (!ht || ht->second.empty() || ht->second.back() != close) return std::nullopt;
  return cat({string_view(tag, N2 - 1), "(", ht->second.substr(0, ht->second.size() - 1), ") ", ht->first});
}

Out resolved_using(string_view line) { return labelled_tail(line, " - resolved using '", '\'', "resolved"); }
Out skipped(string_view line) { return labelled_tail(line, " - skipped (", ')', "skip"); }

Out moved_from(string_view line) {
  auto ht = split_at(line, " - moved from ");
  if (!ht) return std::nullopt;
  // The line names the new path first, so the parts are swapped: "b.c - moved from a.c" gives "mv
  // a.c -> b.c".
  return cat({"mv ", ht->second, " -> ", ht->first});
}

Out tag_marked(string_view line) {
  auto ab = prefixed_split(line, "Tag ", " marked on ");
  if (!ab) return std::nullopt;
  return cat({"tag ", ab->first, " on ", ab->second});
}

// Recognises a record by the shapes of its first three words (one byte, a dashed date, "hh:mm")
// and writes it back without the time. Rejoining the words with one blank also collapses column
// padding.
Out cvs_history_record(string_view line) {
  // Its first word is one byte: an ASCII byte after it that is no blank settles most lines at once.
  const string_view lead = u::trim_start(line);
  if (lead.size() < 2) return std::nullopt;
  const unsigned char second = static_cast<unsigned char>(lead[1]);
  // The range '\t' to '\r' covers the ASCII control blanks. A byte of 0x80 or more is not decided
  // here; it goes on to the full split.
  if (second < 0x80 && second != ' ' && (second < '\t' || second > '\r')) return std::nullopt;
  auto w = u::split_white_space(line);
  if (w.size() < 5 || w[0].size() != 1 || !has_at(w[1], 10, '-', 4, 7) || w[2].size() != 5 || w[2][2] != ':') {
    return std::nullopt;
  }
  string out;
  for (size_t i = 0; i < w.size(); ++i) {
    // The third word is the time, the one field left out.
    if (i == 2) continue;
    if (!out.empty()) out += ' ';
    out += w[i];
  }
  return out;
}

// The line must end right after " files merged"; one that goes on with further counts does not
// match. "3 files updated, 1 files merged" gives "3 updated,1 merged".
Out files_updated(string_view line) {
  auto ht = split_at(line, " files updated, ");
  constexpr string_view kMerged = " files merged";
  if (!ht || ht->second.size() < kMerged.size() || !ht->second.ends_with(kMerged)) return std::nullopt;
  return cat({ht->first, " updated,", ht->second.substr(0, ht->second.size() - kMerged.size()), " merged"});
}

// "... #3 change 120 edit by bob" gives "#3 ch120 edit bob". The number is cut at the first blank
// after " change ", and each " by " in what follows becomes one blank.
Out p4_change_line(string_view line) {
  if (!line.starts_with("... #")) return std::nullopt;
  auto ax = split_at(line.substr(5), " change ");
  if (!ax) return std::nullopt;
  auto bc = split_at(ax->second, " ");
  if (!bc) return std::nullopt;
  return cat({"#", ax->first, " ch", bc->first, " ", replace_every(string(bc->second), " by ", " ")});
}

// Takes a line with " = " anywhere in it, not just settings, so the steps listed after this one
// never see such a line. The first " = " alone is tightened: "a = b = c" gives "a=b = c".
Out key_equals_value(string_view line) {
  auto ht = split_at(line, " = ");
  if (!ht) return std::nullopt;
  return cat({ht->first, "=", ht->second});
}

template <size_t N1, size_t N2>
Out from_to(string_view line, const char (&prefix)[N1], const char (&out)[N2]) {
  const string_view p(prefix, N1 - 1);
  // The first " to " divides the two names: "copying a to b" gives "cp a -> b".
  auto ab = prefixed_split(line, p, " to ");
  if (!ab) return std::nullopt;
  return cat({string_view(out, N2 - 1), " ", ab->first, " -> ", ab->second});
}
Out copying(string_view line) { return from_to(line, "copying ", "cp"); }
Out moving(string_view line) { return from_to(line, "moving ", "mv"); }

Out phase_word(string_view line) {
  auto ht = split_at(line, " (");
  if (!ht) return std::nullopt;
  const string_view t = ht->second;
  // The remainder after the first " (" must be exactly the word and its bracket, so text after the
  // bracket, or an earlier " (" in the line, means no match. "rev 4 (draft)" gives "rev 4 d".
  const string_view letter = t == "draft)" ? "d" : t == "inactive)" ? "i" : t == "public)" ? "p" : "";
  if (letter.empty()) return std::nullopt;
  return cat({ht->first, " ", letter});
}

Out property_set(string_view line) {
  auto ab = prefixed_split(line, "property '", "' set on '");
  if (!ab) return std::nullopt;
  return cat({"prop ", ab->first, " set ", without_trailing(ab->second, '\'')});
}

// Handles a quoted name followed by more text, "tag 'v1' created" to "tag:v1 created", and a
// quoted name alone, "tag 'v1'" to "tag:v1". Blank names are refused in both forms.
Out tag_quoted(string_view line) {
  if (!line.starts_with("tag '")) return std::nullopt;
  if (auto ab = split_at(line.substr(5), "' ")) {
    const string_view a = u::trim(ab->first), b = u::trim(ab->second);
    if (!a.empty() && !b.empty()) return cat({"tag:", a, " ", b});
  }
  // The size test matters for the bare "tag '", which also ends with a quote: at five bytes,
  // size() - 6 would wrap around.
  if (line.size() > 5 && line.back() == '\'') {
    const string_view inner = u::trim(line.substr(5, line.size() - 6));
    if (!inner.empty()) return cat({"tag:", inner});
  }
  return std::nullopt;
}

// The new URL is required for the match but dropped from the result, which keeps the quoted path
// alone.
Out relocated(string_view line) {
  auto ab = prefixed_split(line, "Relocated '", "' to new URL ");
  if (!ab) return std::nullopt;
  return cat({"relocated: ", ab->first});
}

Out starred_at(string_view line) {
  auto ab = prefixed_split(line, "* ", " @ ");
  if (!ab) return std::nullopt;
  return cat({"*", u::trim(ab->first), "@", u::trim(ab->second)});
}

// Removes the indent of a line that starts with a blank, unless it holds a colon or starts with "
// -". It is a broad catch, so steps for particular indented lines must stand before it, as the one
// for " reverted " does.
Out indented_plain(string_view line) {
  if (!line.starts_with(" ") || line.find(':') != string_view::npos || line.starts_with(" -")) return std::nullopt;
  return string(u::trim_start(line));
}

// Reached when the line does not end with a quote, since the Between step for "Switched to branch
// '" stands earlier and takes those that do.
Out branch_in(string_view line) {
  auto ab = prefixed_split(line, "Switched to branch '", "' in ");
  if (!ab) return std::nullopt;
  return cat({"branch: ", ab->first, " @ ", ab->second});
}

Out submodule_path(string_view line) {
  auto ab = prefixed_split(line, "Submodule path '", "': checked out '");
  if (!ab) return std::nullopt;
  return cat({"submodule: ", ab->first, " @ ", without_trailing(ab->second, '\'')});
}

Out submodule_url(string_view line) {
  auto ab = prefixed_split(line, "Submodule '", "' (");
  if (!ab) return std::nullopt;
  return cat({"submodule: ", ab->first, " <", without_trailing(ab->second, ')'), ">"});
}

// "'a.c' unlocked." gives "unlock a.c", and "'a.c' locked by user 'bob'." gives "lock a.c by bob".
Out lock_line(string_view line) {
  if (!line.starts_with("'")) return std::nullopt;
  const string_view r = line.substr(1);
  constexpr string_view kUnlocked = "' unlocked.";
  if (r.size() >= kUnlocked.size() && r.ends_with(kUnlocked)) return cat({"unlock ", r.substr(0, r.size() - kUnlocked.size())});
  // The two-byte line "'." passes the first test and ends with "'." as well, so without the size
  // check size() - 3 would wrap. Those three bytes are the opening quote and the closing "'.".
  if (line.size() >= 3 && line.ends_with("'.")) {
    if (auto ab = split_at(line.substr(1, line.size() - 3), "' locked by user '")) {
      return cat({"lock ", ab->first, " by ", ab->second});
    }
  }
  return std::nullopt;
}

// The steps in order: the first whose shape matches decides.
constexpr Step kSteps[] = {
    // Message headers and hosted-review commands.
    begins("git grep ", "git g "),
    begins("darcs amend ", "amend "),
    begins("Amending patch for: ", "amend: "),
    begins("Old message: ", "old: "),
    begins("New message: ", "new: "),
    begins("Modified files: ", "M "),
    begins("gh pr create ", "gh pr create ", kPrOptions, kWholeLine),
    begins("gh issue create ", "gh issue create ", kPrOptions, kWholeLine),
    begins("glab mr create ", "glab mr create ", kMrOptions, kWholeLine),
    begins("glab issue create ", "glab issue create ", kIssueOptions, kWholeLine),
    begins("bitbucket pr create ", "bitbucket pr create ", kIssueOptions, kWholeLine),
    begins("az repos create ", "az repos create ",
           {{{" --name ", " -n "}, {" --project ", " -p "}, {" --source-control ", " -s "}}}, kWholeLine),
    begins("az repos delete ", "az repos del ", {{{" --project ", " -p "}, {" --yes", " -y"}}}, kWholeLine),
    // Fields of hosted-review views and reflog entries.
    begins("issue #", "i#"),
    begins("Labels: ", "labels:"),
    begins("Assignees: ", "asg:"),
    begins("Author: ", "au:"),
    begins("State: ", "st:"),
    begins("Description: ", "desc:"),
    begins("Files: ", "files:"),
    eq("Public: true", "public:y"),
    eq("Public: false", "public:n"),
    begins("Created: ", "created:"),
    begins("URL: ", "url "),
    begins("Source: ", "src "),
    custom(reflog),
    custom(marked_confirmation),
    // Status lines, dated records and Perforce file lines.
    eq("repo status", "repo st"),
    begins(" - Modified: ", "M "),
    begins(" - Added: ", "A "),
    custom(repo_project),
    custom(dated_record),
    eq("Sync completed.", "sync done"),
    ends(" - updated", "U "),
    ends(" - added", "A "),
    custom(resolved_using),
    ends(" - reverted", "R "),
    ends(" - opened for edit", "E "),
    ends(" - added for add", "A "),
    ends(" - deleted for delete", "D "),
    custom(skipped),
    begins("p4 branches", "branches"),
    begins("p4 move ", "mv "),
    begins("p4 integrate ", "integrate "),
    begins("p4 filelog ", "filelog "),
    custom(moved_from),
    begins("p4 tag ", "tag "),
    custom(tag_marked),
    begins("p4 passwd ", "passwd "),
    eq("Password updated.", "passwd updated"),
    // CVS messages and history records.
    begins("cvs checkout ", "checkout "),
    begins("cvs checkout: Updating ", "updating "),
    begins("cvs checkout: ", "checkout: "),
    begins("cvs tag ", "tag "),
    between("cvs tag: Tagging `", "'", "tagging "),
    begins("cvs edit ", "edit "),
    begins("cvs edit: `", "", {{{"' is already marked as being edited by ", " edited by "}}}),
    begins("cvs unedit ", "unedit "),
    begins("You have no outstanding edits to ", "no edits: "),
    begins("cvs history ", "history "),
    custom(cvs_history_record),
    begins("Checking in ", "checkin "),
    eq("initial version", "init"),
    // Bazaar, Fossil and Subversion merge messages.
    begins("bzr merge", "merge"),
    begins("Merging from: ", "from: "),
    eq("All changes applied successfully.", "merged ok"),
    begins("bzr branch ", "branch "),
    begins("Branched ", "branched ", {{{" revisions.", " revs"}}}),
    begins("bzr revert ", "revert "),
    begins(" reverted ", "R "),
    begins("bzr commit ", "commit "),
    begins("Committing to: ", "to: "),
    begins("modified ", "M "),
    between("Committed revision ", ".", "r"),
    begins("Pulled ", "pulled ", {{{" revisions.", " revs"}}}),
    begins("Total ", "total ", {{{" revisions in branch", " revs"}}}),
    begins("bzr missing ", "missing "),
    eq("Stash changes:", "stash:"),
    begins("These commits are missing from ", "missing from "),
    begins("Undo successful: ", "undo: "),
    begins("fossil merge ", "merge "),
    begins("Pulling from ", "pull ", {}, kStripDots),
    eq("Merging differences between repository URLs", "repo-merge"),
    begins("Merging r", "merge r", {{{" through r", "..r"}}}),
    begins("Merging ", "merge "),
    // Merge counts, transfer summaries and Mercurial messages.
    custom(files_updated),
    begins("fossil sync", "sync"),
    begins("Sync with ", "sync ", {}, kStripDots),
    begins("Pull: ", "Pull: ", {{{" commits", "c"}, {" files", "f"}, {", ", ","}}}),
    begins("Push: ", "Push: ", {{{" commits", "c"}, {" files", "f"}, {" file", "f"}, {", ", ","}}}),
    custom(p4_change_line),
    eq("Done.", "done"),
    begins("hg transplant ", "transplant "),
    custom(key_equals_value),
    begins("removed: ", "rm "),
    custom(copying),
    custom(moving),
    begins("archive created: ", "archive: "),
    between("verified ", " changesets", "verified ", " csets"),
    begins("checking ", "check "),
    begins("crosschecking ", "crosscheck "),
    custom(phase_word),
    begins("Components: ", "Components:", {{{" revisions", " revs"}, {", ", ","}}}),
    begins("transplanting ", "xplant "),
    begins("transplanted ", "transplanted ", {{{" revisions", " revs"}}}),
    begins("svn propset ", "propset ", {{{"\"Id\"", "Id"}}}),
    custom(property_set),
    begins("cloning from ", "clone: "),
    begins("destination directory: ", "dest: "),
    eq("requesting all changes", "requesting changes"),
    eq("adding changesets", "adding csets"),
    begins("pulling from ", "pull: "),
    eq("no changes found", "no changes"),
    eq("searching for changes", "searching changes"),
    begins("pushing to ", "push: "),
    begins("updating to changeset ", "update: "),
    begins("working directory now at ", "wd: "),
    eq("committing files:", "commit files:"),
    begins("committed changeset ", "committed: "),
    begins("merging with ", "merge "),
    eq("Merge completed", "merge"),
    begins("backing out changeset ", "backout: "),
    eq("rollback completed", "rollback done"),
    begins("backed out changeset ", "backed-out: "),
    begins("shelved as ", "shelved:"),
    // Tags, completion notices, Subversion commit lines and Git merge lines.
    custom(tag_quoted),
    eq("Export complete.", "export done"),
    eq("Cleanup completed.", "cleanup done"),
    eq("Updating '.':", ""),
    eq("Updating \".\":", ""),
    begins_fixed("Switched to new URL: ", "switched"),
    custom(relocated),
    begins("-- Non-conflicting: ", "ok: "),
    begins("Importing into ", "import: "),
    begins("Importing ", "I "),
    begins("Sending ", "M ", {}, kTrimRest),
    begins("Adding ", "A ", {}, kTrimRest),
    begins("Deleting ", "D ", {}, kTrimRest),
    begins_fixed("Transmitting file data", ""),
    between("Merge made by the '", "' strategy.", "merge: "),
    begins("Auto-merging ", "auto:"),
    custom(starred_at),
    custom(indented_plain),
    begins("CONFLICT (content): Merge conflict in ", "conflict(content): "),
    eq("Automatic merge failed; fix conflicts and then commit the result.", "merge failed: fix conflicts then commit"),
    // Git branch, bisect and revert messages, Subversion and Mercurial updates, locks.
    between("Switched to branch '", "'", "branch: "),
    between("Switched to branch \"", "\"", "branch: "),
    custom(branch_in),
    between("Switched to a new branch '", "'", "new-branch: "),
    begins("Previous HEAD position was ", "prev-head: "),
    begins("git bisect bad ", "bisect bad "),
    begins("git bisect good ", "bisect good "),
    begins("Bisecting: ", "bisecting: ", {{{" revisions left to test after this ", " revs left "}, {"(roughly ", "(~"}}}),
    between("Current branch ", " is up to date.", "up-to-date: "),
    between("Your branch is up to date with '", "'.", "up-to-date: "),
    between("Reverting commit ", ":", "revert: "),
    trim_begins("This reverts commit "),
    trim_begins("which was originally committed on "),
    between("Automatic revert of commit ", " completed successfully.", "revert ok: "),
    eq("Changes made:", ""),
    between("Commit '", "' reset to HEAD.", "reset: ", " -> HEAD"),
    begins("Restored path: ", "restored: "),
    begins("Discarded changes in ", "discarded: "),
    between("Updated to revision ", ".", "rev: "),
    between("Updated ", " files.", "files: +"),
    begins("Reverted ", "R "),
    custom(submodule_path),
    custom(submodule_url),
    begins("Resolved conflict at ", "resolved: "),
    custom(lock_line),
};

// Runs one step on one line. nullopt means the step does not match and the search goes on; an
// empty string is a match whose line carries nothing, so the two must not be confused.
Out apply(const Step& step, string_view line) {
  switch (step.kind) {
    case Kind::Equals:
      if (line == step.lit) return string(step.out);
      return std::nullopt;
    case Kind::BeginsFixed:
      if (line.starts_with(step.lit)) return string(step.out);
      return std::nullopt;
    case Kind::TrimBegins:
      if (u::trim_start(line).starts_with(step.lit)) return string(step.out);
      return std::nullopt;
    case Kind::Ends:
      // The ending turns into a mark in front: "a.txt - updated" gives "U a.txt".
      if (line.ends_with(step.lit)) return cat({step.out, line.substr(0, line.size() - step.lit.size())});
      return std::nullopt;
    case Kind::Between:
      // The length test keeps `lit` and `end` from sharing bytes. "Switched to branch '" both
      // begins and ends as its step asks, but has 20 bytes where 21 are needed; without the test
      // the length passed to substr below would wrap.
      if (line.size() < step.lit.size() + step.end.size() || !line.starts_with(step.lit) || !line.ends_with(step.end)) {
        return std::nullopt;
      }
      // The suffix lets words go behind the kept part: "Commit 'a1' reset to HEAD." gives "reset:
      // a1 -> HEAD".
      return cat({step.out, line.substr(step.lit.size(), line.size() - step.lit.size() - step.end.size()), step.suffix});
    case Kind::Custom:
      return step.fn(line);
    case Kind::Begins:
      // Begins is handled after the switch because it alone uses the flags and the replacements.
      break;
  }
  if (!line.starts_with(step.lit)) return std::nullopt;
  string_view r = line.substr(step.lit.size());
  if (step.flags & kTrimRest) r = u::trim(r);
  if (step.flags & kStripDots) r = without_trailing(r, '.');
  // `lit` has already taken the blank after the command, so the rest may start with "--title".
  // Putting `out` back in front restores that blank, and " --title " matches for the first option
  // too.
  string out = (step.flags & kWholeLine) ? cat({step.out, r}) : string(r);
  // Each replacement works on the result of the one before, so longer texts go first. For "Push: 1
  // commits, 2 files" the rest becomes "1c, 2 files", "1c, 2f", then "1c,2f"; with " file" ahead
  // of " files" the count would read "2fs".
  for (const Repl& repl : step.repls) out = replace_every(std::move(out), repl.from, repl.to);
  // With kWholeLine `out` is already part of the text, so adding it again would double the
  // command.
  return (step.flags & kWholeLine) ? out : cat({step.out, out});
}

// The steps that can match a line, by the line's first byte, in table order: a step that needs the line
// to begin with its text is listed only under that text's first byte; the others under every byte.
const std::array<std::vector<const Step*>, 256>& steps_by_first_byte() {
  // Built on the first call and shared from then on; initialisation of a local static is
  // thread-safe. The stored pointers stay valid because kSteps has static storage.
  static const auto table = [] {
    std::array<std::vector<const Step*>, 256> t;
    for (const Step& step : kSteps) {
      // Ends, TrimBegins and Custom steps can match whatever byte the line starts with, so they go
      // under every byte. Counting one of them as anchored would silently hide its matches. The
      // empty test also guards front() below.
      const bool anchored = !step.lit.empty() && (step.kind == Kind::Equals || step.kind == Kind::Begins ||
                                                  step.kind == Kind::BeginsFixed || step.kind == Kind::Between);
      for (size_t b = 0; b < t.size(); ++b) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise compare as
        // negative and equal no index. Walking the steps in the outer loop keeps table order
        // within each list.
        if (!anchored || static_cast<unsigned char>(step.lit.front()) == b) t[b].push_back(&step);
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

string prefer_shorter_line(string_view line, string candidate) {
  // Sizes are in bytes, and a tie keeps the line: "Branched trunk" would become "branched trunk",
  // no shorter, so the original spelling stays.
  if (candidate.size() < line.size()) return candidate;
  return string(line);
}

// Looks up the steps for the line's first byte and lets the first match settle the result. Even
// when that match is discarded, because the line is an echoed command or the form is not shorter,
// no later step is tried; moving a row in the table can therefore change results for lines that
// several rows fit.
string compact_common_vcs_ack_line(string_view line) {
  // An echoed command line stays as it is unless its second word ends with ":". Asked only once a step
  // matched: a line no step takes comes back unchanged either way.
  const auto echoed_command = [line] {
    if (!infer_tool_from_explicit_command(line)) return false;
    auto words = u::split_white_space(u::trim_start(line));
    // The size test comes first so that a one-word command counts as echoed without reading
    // words[1]. "cvs checkout: Updating src" has "checkout:" as its second word, so it is a
    // message and may be shortened to "updating src".
    return words.size() < 2 || !words[1].ends_with(":");
  };
  // front() on an empty view is undefined, so an empty line uses list 0; no step there takes it,
  // and it comes back empty.
  const auto& steps = steps_by_first_byte()[line.empty() ? 0 : static_cast<unsigned char>(line.front())];
  for (const Step* step : steps) {
    if (auto out = apply(*step, line)) {
      if (echoed_command()) return string(line);
      // An empty result is shorter than any line with text, so lines that carry nothing come back
      // as the empty text and not as themselves.
      return prefer_shorter_line(line, std::move(*out));
    }
  }
  return string(line);
}

}  // namespace ql::plugins::vcs_plugin
