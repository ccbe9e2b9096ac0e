/*
 * Checks the CVS compactors from the inside out. First come the rules for single lines, then the
 * compactors as plain functions from text to text, then the dispatcher and the guarded entry
 * points, and last whole samples through the plugin with compact mode on. The functions take their
 * input directly and need no mode; only the last test switches it on, inside its helper. Across
 * the levels the same rules return: progress chatter goes, errors stay, and an input that would
 * leave nothing useful comes back unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/arena.hpp"
#include "plugins/vcs_cvs_plugin/compactors.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace cvs = ql::plugins::vcs_cvs_plugin;
using ql::plugins::vcs_plugin::ScopedVcsAiSettings;
using ql::plugins::vcs_plugin::VcsPlugin;
using ql::plugins::vcs_plugin::VcsSettings;

namespace {

struct Row {
  std::string_view in, out;
};

// Switches compact mode on for this thread only while the call runs. The plugin is shared between
// calls, but each call gets a new engine and arena, so one sample cannot influence the next
// through them. The first half of the result is the text.
std::string through_plugin(std::string_view text) {
  static VcsPlugin plugin{VcsSettings{}};
  ScopedVcsAiSettings on(true, 0);
  auto engine = ql::core::dictionary_engine::DictionaryEngine::with_manager(
      ql::core::dictionary_manager::DictionaryManager::create());
  ql::core::utils::Arena arena;
  return plugin.compress_text(text, engine, arena).first;
}

TEST(CvsCompact, LineRules) {
  // Noise covers progress lines and summaries, not every line that resembles them: "done." with
  // its full stop, a bare "Updating" and an empty line are kept below.
  for (std::string_view noise : {"cvs update: Updating src", "DONE", "3 files updated", "Checking in a.c;"}) {
    EXPECT_TRUE(cvs::is_cvs_noise(noise)) << noise;
  }
  for (std::string_view kept : {"done.", "Updating", ""}) EXPECT_FALSE(cvs::is_cvs_noise(kept)) << kept;
  // A status line is one known letter, a blank and a path, and extra blanks shrink to one. The
  // rest give no value: "U" has no path, "UU" is two letters, a tab does not count as the blank,
  // and D is not an accepted letter.
  const std::pair<std::string_view, std::optional<std::string>> status[] = {
      {"U  src/main.c", "ST:U src/main.c"}, {"?  notes.txt", "ST:? notes.txt"}, {"U", std::nullopt},
      {"UU a.c", std::nullopt},             {"U\ta.c", std::nullopt},           {"D a.c", std::nullopt}};
  for (const auto& [line, want] : status) EXPECT_EQ(cvs::map_cvs_status(line), want) << line;
  // Runs of blanks and tabs become one blank, and those at both ends disappear.
  EXPECT_EQ(cvs::collapse_ws(" a\t\tb  c "), "a b c");
  EXPECT_TRUE(cvs::is_cvs_log_boilerplate("Symbolic names:"));
  EXPECT_FALSE(cvs::is_cvs_log_boilerplate("date: 2024/01/06"));
}

TEST(CvsCompact, CommandCompactors) {
  using Fn = std::string (*)(std::string_view);
  // Each row pairs a compactor with its input and exact output. A commit record joins the file,
  // its revision and the repository line, with "@?" when no revision was seen and "@1.5" when one
  // was. In status, "Working revision:" becomes "WR:", "Up-to-date" becomes "OK", and the later
  // echoed command is dropped, whereas unedit keeps its second command. In the log, "date:" has
  // its blanks collapsed but "Date: x  y" does not. An input of blank lines alone gives an empty
  // text.
  const std::tuple<Fn, std::string_view, std::string_view> rows[] = {
      {cvs::compact_cvs_commit, "cvs commit -m fix\nChecking in src/a.c;\n/repo/src/a.c,v  <--  a.c\ndone\n",
       "cvs commit -m fix\nCM:src/a.c@? /repo/src/a.c,v  <--  a.c"},
      {cvs::compact_cvs_commit, "cvs commit -m fix\nChecking in src/a.c;\n1.5\n/repo/src/a.c,v  <--  a.c\nnew revision: 1.5; previous revision: 1.4\n",
       "cvs commit -m fix\nCM:src/a.c@1.5 /repo/src/a.c,v  <--  a.c"},
      // An aborted commit keeps its reasons.
      {cvs::compact_cvs_commit,
       "cvs commit -m fix\ncvs commit: Up-to-date check failed for `a.c'\ncvs [commit aborted]: correct above errors first!\n",
       "cvs commit -m fix\n!cvs commit: Up-to-date check failed for `a.c'\n!cvs [commit aborted]: correct above errors first!"},
      {cvs::compact_cvs_status, "cvs status a.c\n=========\nFile: a.c\t\tStatus: Up-to-date\n\n   Working revision:\t1.2\tSat Jan  6 10:00:00 2024\n   Sticky Tag:\t\t(none)\ncvs status b.c",
       "cvs status a.c\nFile: a.c Status: OK\nWR: 1.2 Sat Jan 6 10:00:00 2024\nTag: (none)"},
      {cvs::compact_cvs_unedit, "cvs unedit a.c\nYou have no outstanding edits to a.c\nyou have no outstanding edits to b.c\ncvs unedit a.c",
       "cvs unedit a.c\nNo edits: a.c\ncvs unedit a.c"},
      {cvs::compact_cvs_log_cmd,
       "cvs log a.c\nRCS file: /repo/a.c,v\nhead: 1.4\nDescription:\n----------------------------\nrevision 1.4\n"
       "date: 2024/01/06 10:00:00;  author: jo;  state: Exp;  lines: +1 -0\nDate: x  y\nfix it\n=============",
       "cvs log a.c\nRCS file: /repo/a.c,v\nrevision 1.4\ndate: 2024/01/06 10:00:00; author: jo; state: Exp; lines: +1 -0\nDate: x  y\nfix it\n============="},
      // Tag: moved and tagged files, and what the tool refused, kept; the progress line dropped.
      {cvs::compact_cvs_tag,
       "cvs tag REL_1\ncvs tag: Tagging .\nT src/a.c\nU src/b.c\nW src/c.c : REL_1 already exists on version 1.2 : NOT MOVING tag to version 1.3\n"
       "cvs [tag aborted]: no such tag REL_0",
       "cvs tag REL_1\nST:T src/a.c\nST:U src/b.c\nW src/c.c : REL_1 already exists on version 1.2 : NOT MOVING tag to version 1.3\n"
       "!cvs [tag aborted]: no such tag REL_0"},
      {cvs::compact_cvs_commit, " \n\n", ""},
  };
  // The comparison is exact, so it also fixes that these compactors end their output without a
  // line feed.
  for (const auto& [fn, in, out] : rows) EXPECT_EQ(fn(in), out) << in;
}

TEST(CvsCompact, DispatcherFilters) {
  // Status letters gain "ST:" and errors gain "!", but a line that already starts with "!" is not
  // marked twice. Blanks are collapsed in the "move away" message, while the unrecognised "strange
  // line" keeps its three.
  const Row rows[] = {
      {"cvs update -d\n", "cvs update -d\n"},  // under 30 bytes
      {"cvs -q update -d\ncvs update: Updating src\nU src/a.c\n? notes.txt\ncvs update: Updating lib\nstrange   line",
       "cvs -q update -d\nST:U src/a.c\nST:? notes.txt\nstrange   line"},
      {"cvs add newfile.c\ncvs add: scheduling file `newfile.c' for addition\ncvs update: move away src/b.c;  it is in the way\n"
       "C src/a.c\ncvs update: conflicts found in src/a.c\n! failed to merge a.c\ntotal revisions: 5;\tselected revisions: 1",
       "cvs add newfile.c\ncvs add: scheduling file `newfile.c' for addition\ncvs update: move away src/b.c; it is in the way\n"
       "ST:C src/a.c\n!cvs update: conflicts found in src/a.c\n! failed to merge a.c"},
      // An error naming the work it stopped is not progress chatter.
      {"cvs annotate src/a.c\ncvs [annotate aborted]: error updating src/a.c\n",
       "cvs annotate src/a.c\n!cvs [annotate aborted]: error updating src/a.c"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(cvs::compact_cvs_dispatch(in), out) << in;
  // 29 bytes is the longest input that the length limit still passes through untouched.
  EXPECT_EQ(cvs::compact_cvs_dispatch(std::string(29, 'x')), std::string(29, 'x'));
}

TEST(CvsCompact, EntryPointsAndDiff) {
  // The hunk holds a removed line that looks like a file header, to check that the compactor knows
  // whether it is inside a hunk.
  const std::string diff =
      "cvs diff -u a.c\nIndex: a.c\n" + std::string(67, '=') +
      "\nRCS file: /repo/a.c,v\nretrieving revision 1.1\ndiff -u -r1.1 a.c\n--- a.c 6 Jan 2024\n+++ a.c 7 Jan 2024\n"
      "@@ -1,3 +1,3 @@\n  keep  indent\n--- removed dashes\n-x\n+y\n";
  // The ruler and the "--- a.c 6 Jan 2024" header go, but "--- removed dashes" stays: after the
  // "@@" line it is a deleted line whose own text begins with two dashes. The indent of the
  // context line must survive as well.
  EXPECT_EQ(cvs::compact_cvs_diff_for_ai(diff),
            "cvs diff -u a.c\nIndex: a.c\nRCS file: /repo/a.c,v\nretrieving revision 1.1\ndiff -u -r1.1 a.c\n"
            "+++ a.c 7 Jan 2024\n@@ -1,3 +1,3 @@\n  keep  indent\n--- removed dashes\n-x\n+y");
  // The context layout: its body lines, the new-range line among them, stay as written.
  EXPECT_EQ(cvs::compact_cvs_diff_for_ai("cvs diff -c a.c\nIndex: a.c\n*** a.c 6 Jan\n--- a.c 7 Jan\n***************\n"
                                         "*** 1,2 ****\n  keep\n! old\n--- 1,2 ----\n  keep\n! new\n"),
            "cvs diff -c a.c\nIndex: a.c\n*** a.c 6 Jan\n***************\n*** 1,2 ****\n  keep\n! old\n--- 1,2 ----\n  keep\n! new");
  // The anchor comes back when the compactor dropped it; never from the "other" entry.
  const std::string history = "cvs history -c\nM 2024-01-05 10:30 +0000 dev 1.2 a.c mod ==\n";
  // The history text comes back whole, including its final line feed.
  EXPECT_EQ(cvs::compact_cvs_history_lines(history), history);
  // Nothing but chatter left: the input, never an empty answer.
  const std::string chatter = "Checking in src/main.c;\nDONE\nNew directory `src/x' -- ignored\n";
  // All three lines count as chatter here, so both entries fall back to the input.
  EXPECT_EQ(cvs::compact_cvs_other_for_ai(chatter), chatter);
  EXPECT_EQ(cvs::compact_cvs_log_for_ai(chatter), chatter);
  // A body longer than its input gives the input.
  EXPECT_EQ(cvs::compact_cvs_status_for_ai("cvs status x.c\nU\tthe path.c\n"), "cvs status x.c\nU\tthe path.c\n");
}

TEST(CvsCompact, Parsers) {
  using Fn = std::string (*)(std::string_view);
  // Finds a parser by its handler name in the plugin's own table, so the test also covers the
  // registration. The last return builds an empty Fn rather than nullptr because both returns of
  // the lambda must have the same type.
  const auto parser = [](std::string_view name) {
    for (const auto& c : cvs::compactors()) {
      if (c.handler == name) return c.run;
    }
    return Fn{};
  };
  // The parsers carry facts from one line to the next. A commit remembers the file from "Checking
  // in": a bare "1.2" on the next line gives "ST:1.2 src/a.c", and anything else gives
  // "ST:checkin" and is kept itself. The tag name comes from the command line, past the -F option,
  // and is put on the later T lines; without a command it is just "ST:tag". An edit command gives
  // a record alone, which a "being edited by" line replaces. With no record at all, the input
  // returns unchanged.
  const std::tuple<std::string_view, std::string_view, std::string_view> rows[] = {
      {"CvsUpdateParser", "cvs update\ncvs update: Updating .\nU src/a.c\nM b.c\n? notes.txt\nP c.c\nsrc/d.c",
       "U src/a.c\nM b.c\n? notes.txt\nP c.c\nsrc/d.c"},
      {"CvsUpdateParser", "CVS UPDATE\n", "CVS UPDATE\n"},
      {"CvsCommitParser",
       "Checking in src/a.c;\n/repo/src/a.c,v  <--  a.c\nnew revision: 1.2; previous revision: 1.1\ndone",
       "ST:checkin src/a.c\n/repo/src/a.c,v  <--  a.c\nnew revision: 1.2; previous revision: 1.1\ndone"},
      {"CvsCommitParser", "Checking in src/a.c;\n1.2\nx", "ST:1.2 src/a.c\nx"},
      {"CvsCommitParser", "Checking in src/a.c;\nChecking in src/b.c;", "ST:checkin src/a.c\nST:checkin src/b.c"},
      {"CvsTagParser", "cvs tag -F REL_1 src\ncvs tag: Tagging src\nT src/a.c", "ST:tag(REL_1) src/a.c"},
      {"CvsTagParser", "T src/a.c", "ST:tag src/a.c"},
      {"CvsTagParser", "cvs tag -d", "cvs tag -d"},
      {"CvsEditParser", "cvs edit src/a.c", "ST:edit src/a.c"},
      {"CvsEditParser", "cvs edit src/a.c\ncvs edit: `src/a.c' is being edited by alice",
       "ST:edited(alice) src/a.c"},
  };
  for (const auto& [name, in, out] : rows) {
    const Fn fn = parser(name);
    // A missing name gives a null pointer, and calling it on the next line would crash, so the
    // test stops here.
    ASSERT_NE(fn, nullptr) << name;
    EXPECT_EQ(fn(in), out) << name << ": " << in;
  }
  // A backquote opens a path and an apostrophe closes it, and the first quoted path wins over the
  // later one.
  EXPECT_EQ(cvs::parse_cvs_quoted_path("`a.c' and \"b.c\""), "a.c");
  // A plain apostrophe does not open a path, so 'no' is passed over and the double quotes supply
  // the answer.
  EXPECT_EQ(cvs::parse_cvs_quoted_path("'no' then \"b.c\""), "b.c");
}

// One echoed sample per command through the plugin with the mode on: its records, its anchor first.
TEST(CvsCompact, ThroughThePlugin) {
  // The second member is only a fragment that the output must contain. For the aborted commit it
  // is the reason for the failure, since there is no record of a checked-in file to look for.
  const Row rows[] = {
      {"cvs commit -m fix\nChecking in src/a.c;\n/repo/src/a.c,v  <--  a.c\nnew revision: 1.2; previous revision: 1.1\ndone\n",
       "ST:checkin src/a.c"},
      {"cvs status a.c\n===================================================================\nFile: a.c\t\tStatus: Up-to-date\n",
       "File: a.c Status: OK"},
      {"cvs tag REL_1 src\ncvs tag: Tagging src\nT src/a.c\n", "ST:tag(REL_1) src/a.c"},
      {"cvs edit src/a.c\ncvs edit: `src/a.c' is being edited by alice\n", "ST:edited(alice) src/a.c"},
      {"cvs -q update -d\nU src/a.c\nU src/b.c\nM src/c.c\n? notes.txt\n", "U src/a.c"},
      {"cvs commit -m fix\ncvs commit: Up-to-date check failed for `a.c'\ncvs [commit aborted]: correct above errors first!\n",
       "cvs [commit aborted]: correct above errors first!"},
  };
  for (const auto& [in, want] : rows) {
    const std::string out = through_plugin(in);
    // The first line of each sample is the echoed command, and the output has to begin with it
    // word for word.
    EXPECT_TRUE(out.starts_with(in.substr(0, in.find('\n')))) << out;
    // The fragment may stand anywhere, so the later steps of the plugin are free to change the
    // text around it.
    EXPECT_NE(out.find(want), std::string::npos) << in << "\n--->\n" << out;
  }
}

}  // namespace
