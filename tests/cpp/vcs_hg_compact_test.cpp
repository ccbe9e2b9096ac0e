/*
 * Checks how the output of hg commands is shortened, mainly by comparing whole strings, so every
 * space and final newline counts. Sample text takes one of three paths: to a handler looked up by
 * its registered name, straight to a parser or small helper, or through the whole plugin with a
 * dictionary engine and an arena. The handlers also depend on ambient state, the current route and
 * the AI settings, which scoped objects replace while they are alive. Such an object has to be
 * constructed before the call it should affect. One table of samples is run under two routes,
 * because the route decides whether the echoed command can be read.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/plugin_config_loader/types.hpp"
#include "core/utils/arena.hpp"
#include "plugins/vcs_hg_plugin/methods.hpp"
#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/tool_blocks.hpp"
#include "plugins/vcs_plugin/types.hpp"

using namespace ql::plugins;
using namespace ql::plugins::vcs_hg_plugin;
using vcs_plugin::ScopedVcsAiSettings;
using vcs_plugin::ScopedVcsRoute;
using vcs_plugin::VcsRoute;

namespace {

// Looks the handler up by name at run time, so a misspelled or unregistered name is a test failure
// and not a build error. It then fails twice: once here, and again in the caller, because the
// marker text matches no expected output.
std::string run(std::string_view handler, std::string_view text) {
  const auto compactor = vcs_plugin::compactor_named(handler);
  // This has to be an EXPECT: the ASSERT macros return without a value, which does not compile in
  // a function returning std::string. Execution therefore goes on after a failure, and the next
  // line must test for null again before calling.
  EXPECT_NE(compactor, nullptr) << handler;
  return compactor ? compactor(text) : std::string("<no compactor>");
}

// Gives the route used for the run without the shipped capability; under it the subcommand of an
// echoed "hg copy a b" is not read. The static is built on the first call and lives until the
// program ends, so the returned reference stays valid for any scope that holds on to it.
const VcsRoute& bare_route() {
  static const VcsRoute route =
      VcsRoute::from_capabilities(ql::core::plugin_config_loader::builtin_run_route_capabilities());
  return route;
}

// Shared by the entry table and the plugin test, so a change here means changing both expected
// texts. The two records differ on purpose: the first has a tag and a plain user name, which stays
// "Dev One", the second has no tag and a mail address, which becomes "@dev2".
constexpr std::string_view kLog =
    "hg log -l 2\n"
    "changeset:   3:b4f1d12c3a5e\n"
    "tag:         tip\n"
    "user:        Dev One\n"
    "date:        Mon Mar 04 13:22:11 2024 +0100\n"
    "summary:     Fix parser\n"
    "\n"
    "changeset:   2:0a1b2c3d4e5f\n"
    "user:        Dev Two <dev2@example.com>\n"
    "date:        Sun Mar 03 10:00:00 2024 +0100\n"
    "summary:     Add tests\n";

// One sample and its expected result; the views point at string literals, so nothing is owned. The
// final newline is significant: output rebuilt from records ends without one, while a row whose
// expected text ends in a newline equals its input byte for byte, meaning the text came back
// untouched.
struct EntryCase {
  // Either a qualified function name such as "vcs_hg_plugin::compact_hg_diff_for_ai" or a bare
  // parser name such as "HgPullParser"; both kinds go through the same lookup.
  std::string_view handler;
  std::string_view input;
  std::string_view expected;
  // An unset value means both runs expect the same text; an empty view would instead demand empty
  // output. The default lets rows give three values. Only the copy and move rows set it: without
  // the subcommand the copy line stays unrewritten and loses its final newline, and the move block
  // comes back whole.
  std::optional<std::string_view> text_signs_only = std::nullopt;  // when the echoed subcommand is not read
};

// One table, run with the shipped route capability and then without one (the block tests then see only
// the text's own signs).
const EntryCase kEntryCases[] = {
    {"vcs_hg_plugin::compact_hg_log_family_for_ai", kLog,
     "hg log -l 2\n"
     "CH:3:b4f1d12c3a5e tag:tip OW:Dev One DT:2024-03-04 13:22:11 CM:Fix parser\n"
     "CH:2:0a1b2c3d4e5f OW:@dev2 DT:2024-03-03 10:00:00 CM:Add tests"},
    // Fields the engine does not name end the changeset; run-on headers are split.
    {"vcs_hg_plugin::compact_hg_log_family_for_ai",
     "hg log -v\nchangeset:   4:1a2b3c4d5e6f\nbranch:      stable\nuser:        <@x>\ndate:        Mar 04 13:22:11 2024\n"
     "files:       src/a.c src/b.c\ndescription:\nFix it. changeset: 5:abcdef0 next\nsummary: stays\n\n"
     "changeset:   3:0a1b2c3d4e5f\nuser:\nparent: 1:aa\nparent: 2:bb\ndate: Thu Jan 01 00:00:00 1970 +0000\n",
     "hg log -v\nCH:4:1a2b3c4d5e6f BR:stable OW:@< DT:Mar 04 13:22:11 2024\nfiles:       src/a.c src/b.c\n"
     "description:\nFix it.\nCH:5:abcdef0 next CM:stays\n"
     "CH:3:0a1b2c3d4e5f OW: parent:1:aa parent:2:bb DT:1970-01-01 00:00:00"},
    {"vcs_hg_plugin::compact_hg_log_family_for_ai",
     "hg log --style compact\n3:1a2b3c4d5e6f Fix parser (dev1, 2 hours ago)\n2:0a1b2c3d4e5f Add tests (dev1, 2 hours ago)\n",
     "hg log --style compact\nOW:dev1 DT:2 hours ago\n3:1a2b3c4d5e6f Fix parser\n2:0a1b2c3d4e5f Add tests"},
    {"vcs_hg_plugin::compact_hg_log_family_for_ai",
     "hg log --style compact\n3:1a2b Fix (dev1, 2 hours ago)\n5[tip] 9f8e Merge (dev2, 3 hours ago)\n4:cd34 Fix ()\n"
     "7:ab12 Fix (dev2)\n",
     "hg log --style compact\n3:1a2b Fix (dev1, 2 hours ago)\n5 tip 9f8e Merge (dev2, 3 hours ago)\n4:cd34 Fix\n"
     "7:ab12 Fix (dev2)"},
    // Without "--style" the listing lines stay as they are.
    {"vcs_hg_plugin::compact_hg_log_family_for_ai", "hg log\n3:1a2b Fix (dev1, 2 hours ago)\n",
     "hg log\n3:1a2b Fix (dev1, 2 hours ago)"},
    {"vcs_hg_plugin::compact_hg_log_family_for_ai",
     "hg incoming\ncomparing with ssh://hg.example.com/repo\nsearching for changes\nchangeset:   9:1a2b3c4d5e6f\n"
     "user:        A <a@b.c>\nsummary:     X\n",
     "hg incoming\nCH:9:1a2b3c4d5e6f OW:@a CM:X"},
    // Nothing but the echo and the searching lines: no record, the text itself.
    {"vcs_hg_plugin::compact_hg_log_family_for_ai", "hg outgoing\ncomparing with x\nsearching for changes\n",
     "hg outgoing\ncomparing with x\nsearching for changes\n"},
    {"vcs_hg_plugin::compact_hg_log_family_for_ai",
     "hg merge\nmerging with 5:abc...\nmerging src/a.c\n0 files updated, 1 files merged, 0 files removed, 0 files unresolved\n",
     "hg merge\nmerge 5:abc\nmerging src/a.c\n0 updated, 1 merged, 0 removed, 0 unresolved"},
    {"vcs_hg_plugin::compact_hg_log_family_for_ai",
     "hg rollback\nrolling back to revision 5 (undo commit).\nrollback completed\n",
     "hg rollback\nrollback revision 5 (undo commit)"},
    {"vcs_hg_plugin::compact_hg_log_family_for_ai",
     "hg backout -r 4\nsummary: early\nbacking out changeset 4:1a2b3c\nchangeset: 6:ffee\nsummary: Backed out 4\n"
     "summary: second\nbacked out changeset 4:1a2b3c\n",
     "hg backout -r 4\nsummary: early\nbackout target: 4:1a2b3c\nCH:6:ffee\nCM:Backed out 4\nsummary: second\nbacked out"},
    {"vcs_hg_plugin::compact_hg_log_family_for_ai", "hg phase -r 4\n4:1a2b3c (public)\n", "hg phase -r 4\n4:1a2b3c public"},
    {"vcs_hg_plugin::compact_hg_log_family_for_ai", "hg bookmarks\n * feature-x                 12:3f4e5d6c7b8a\n   work\n",
     "hg bookmarks\n*feature-x 12:3f4e5d6c7b8a\nwork"},
    {"vcs_hg_plugin::compact_hg_log_family_for_ai", "hg tag v1.0\ntag 'v1.0' added\ntag 'broken\n",
     "hg tag v1.0\ntag: v1.0 added\ntag 'broken"},
    // The "other" router needs the subcommand: without the route the block goes to the log parser.
    {"vcs_hg_plugin::compact_hg_log_family_for_ai", "hg copy a.c b.c\ncopying a.c to b.c\n",
     "hg copy a.c b.c\ncopy a.c -> b.c", "hg copy a.c b.c\ncopying a.c to b.c"},
    {"vcs_hg_plugin::compact_hg_other_for_ai", "hg move a.c b\nmoving a.c to b/a.c\n", "hg move a.c b\nmove a.c -> b/a.c",
     "hg move a.c b\nmoving a.c to b/a.c\n"},
    {"vcs_hg_plugin::compact_hg_other_for_ai", "hg rename a b\nx\n", "hg rename a b\nx\n"},
    {"vcs_hg_plugin::compact_hg_status_for_ai", "hg status\nM  src/a.c\nA src/b.c\n?  my notes.c\nR  old/name.c\n",
     "hg status\nM src/a.c\nA src/b.c\n?  my notes.c\nR old/name.c"},
    {"vcs_hg_plugin::compact_hg_diff_for_ai",
     "hg diff\ndiff -r 1a2b3c -r 4d5e6f src/main.c\n--- a/src/main.c\tMon Mar 04 13:22:11 2024 +0100\n"
     "+++ b/src/main.c\tMon Mar 04 13:25:00 2024 +0100\n@@ -1,3 +1,3 @@\n int main() {\n-  return 1;\n+  return 0;\n"
     "diff -r 1a2b3c README\ndiff --git a/src/x.c b/src/x.c\n",
     "hg diff\nDIFF://src/main.c (1a2b3c 4d5e6f)\n--- a/src/main.c\n+++ b/src/main.c\n@@ -1,3 +1,3 @@\n int main() {\n"
     "-  return 1;\n+  return 0;\nDIFF://src/x.c"},
    {"HgPullParser", "\nhg pull\npulling from https://hg.example.com/repo\nsearching for changes\nno changes found\n",
     "hg pull\npull: https://hg.example.com/repo\nno changes"},
    {"HgPullParser",
     "hg pull -u\npulling from ssh://hg@example.com/repo\nadding changesets\nadded 2 changesets with 3 changes to 3 files\n"
     "no changes found\nupdated to 5:1a2b\n",
     "hg pull -u\npull: ssh://hg@example.com/repo\nadding changesets\nadded 2 changesets with 3 changes to 3 files\n"
     "updated: 5:1a2b"},
    {"HgPushParser",
     "hg push\nsearching for changes\npushing to ssh://one\nremote: added 1 changesets\npushing to ssh://two\n",
     "hg push\npush: ssh://one\nsearching for changes\nremote: added 1 changesets"},
    {"HgCloneParser",
     "hg clone https://hg.example.com/repo work\ndestination directory: work\nrequesting all changes\nadding changesets\n"
     "added 4 changesets with 9 changes to 5 files\nupdating to branch default\n"
     "5 files updated, 0 files merged, 0 files removed, 0 files unresolved\n",
     "hg clone https://hg.example.com/repo work\ndest: work\nadded 4 changesets with 9 changes to 5 files\n"
     "branch: default\n5 updated, 0 merged, 0 removed, 0 unresolved"},
    {"HgCommitParser",
     "hg commit -m \"Fix\"\ncommitting files:\nsrc/a.c\ncommitting manifest\ncommitted changeset 3:1a2b3c4d5e6f\n",
     "hg commit -m \"Fix\"\nsrc/a.c\ncommitting manifest\nCH:3:1a2b3c4d5e6f"},
    {"HgBranchesParser", "hg branches\nstable      7:0a1b2c3d (inactive)\ndefault    12:3f4e5d6c7b8a\n",
     "hg branches\nstable 7:0a1b2c3d~\ndefault 12:3f4e5d6c7b8a"},
    {"HgUpdateParser",
     "hg update\nupdating to changeset 5.\n3 files updated, 0 files merged, 1 files removed, 0 files unresolved\n"
     "working directory now at 1a2b3c.\n",
     "hg update\nupdate 5\n3 updated, 0 merged, 1 removed, 0 unresolved\nwd 1a2b3c"},
    {"HgShelveParser", "hg shelve\nshelved as default\nsrc/a.c\n", "hg shelve\nshelved: default\nsrc/a.c"},
    {"HgRollbackParser", "hg rollback\nrollback completed\nrollback completed\n", "hg rollback\nrollback\nrollback"},
    {"HgPurgeParser", "hg purge\nremoved: build/out.o\nremoved: x\n", "hg purge\nD build/out.o\nremoved: x"},
    {"HgVerifyParser", "hg verify\nchecking changesets\nverified 1 x\nverified 12 changesets\n",
     "hg verify\nverified 12 changesets"},
    // Problem lines stay beside the verified line.
    {"HgVerifyParser",
     "hg verify\nchecking files\n data/src/a.c.i@3: missing revlog!\nverified 12 changesets\n1 integrity errors encountered!\n",
     "hg verify\ndata/src/a.c.i@3: missing revlog!\nverified 12 changesets\n1 integrity errors encountered!"},
    {"HgVerifyParser", "hg verify\nchecking changesets\n", "hg verify\nchecking changesets"},
    {"HgPathsParser", "hg paths\ndefault = https://hg.example.com/repo\nempty =\n",
     "hg paths\ndefault=https://hg.example.com/repo\nempty ="},
    {"HgConfigParser", "hg config\n[ui]\nusername = Dev One\nempty =\n", "hg config\n[ui]\nusername=Dev One\nempty="},
    {"HgSummarizeParser", "hg summarize\nBranch: default\nParent:  7:0a1b2c3d   tip\nbranch: x\ncommit:   (clean)\n",
     "hg summarize\nBR:default\nparent:7:0a1b2c3d tip\nbranch=x\ncommit=(clean)"},
    {"HgTransplantParser", "hg transplant 5\ntransplanting 5:1a2b3c: Fix\ntransplanted  5:1a2b3c   to 9:ff\n",
     "hg transplant 5\ntransplant 5\ntransplanted 5:1a2b3c to 9:ff"},
    {"HgArchiveParser", "hg archive\narchive created: /tmp/x.tar\nfiles: 12\nsize:   1024   bytes\n",
     "hg archive\narchive:/tmp/x.tar\nfiles:12\nsize:1024 bytes"},
    {"HgIdentifyParser", "hg identify\n1a2b3c4d5e6f+ tip\n", "hg identify\n1a2b3c4d5e6f+ tip"},
    {"HgCopyParser", "hg copy\ncopying  to x.c\n", "hg copy\ncopy  -> x.c"},
    // Echo lines: status drops its echoes in any case; an exact echo only for the other parsers.
    {"vcs_hg_plugin::compact_hg_status_for_ai", "HG ST\n? build/out.log\nhg status --all\n", "HG ST\n? build/out.log"},
    {"HgCommitParser", "hg commit\ncommitted changeset\nnothing: changed\n", "hg commit\ncommitted changeset\nnothing: changed"},
    {"HgCloneParser", "hg clone x\ndestination directory:\nupdating to branch   \n",
     "hg clone x\nupdating to branch"},
    // A field line before any changeset is a plain line; a wrapped summary makes a compact listing a
    // changeset listing, whose lines then stay.
    {"vcs_hg_plugin::compact_hg_log_family_for_ai", "hg log\nbranch: stable\nchangeset: 1:ab\nuser: Dev <dev@x.org>\n",
     "hg log\nbranch: stable\nCH:1:ab OW:@dev"},
    {"vcs_hg_plugin::compact_hg_log_family_for_ai", "hg log --style compact\n3:1a2b Fix (dev1, now)\nwrapped summary\n",
     "hg log --style compact\n3:1a2b Fix (dev1, now)\nwrapped summary"},
};

// The flag only selects the expected column; it does not install a route. The caller must already
// have the matching route in place, otherwise the copy and move rows fail, since those are the two
// whose results differ.
void check_entry_cases(bool shipped_route) {
  for (const EntryCase& c : kEntryCases) {
    const std::string_view expected = shipped_route ? c.expected : c.text_signs_only.value_or(c.expected);
    // A failed row does not stop the loop, so one run shows every broken sample. All rows share
    // this source line, which is why the handler and the input are printed to tell them apart.
    EXPECT_EQ(run(c.handler, c.input), expected) << c.handler << "\n" << c.input;
  }
}

// Creates no scope, so the table runs under the default route, where the echoed word is read: "hg
// copy a.c b.c" followed by "copying a.c to b.c" gives "copy a.c -> b.c".
TEST(VcsHgCompact, EntriesWithTheShippedRoute) { check_entry_cases(true); }

TEST(VcsHgCompact, EntriesWithTextSignsOnly) {
  // The object needs a name: an unnamed temporary would be destroyed at the end of this statement,
  // and the table below would run under the default route again.
  ScopedVcsRoute bare(bare_route());
  // Proves that the bare route is in force before the table runs. Nearly all rows expect the same
  // text under both routes, so without this check a route that had no effect would show up in two
  // rows only.
  EXPECT_FALSE(hg_subcommand_from_raw("hg copy a b\n").has_value());
  check_entry_cases(false);
}

// Which parser the router picked is not reported, so each sample is built to make two candidate
// parsers print different text. In the last one "hg x" names no useful command and both signs are
// present: "merging with" is rewritten to "merge 5:ab", while the rollback line stays as it was.
TEST(VcsHgCompact, LogFamilyRouterOrder) {
  // A changeset listing without an echoed command is a heads block: the heads parser keeps a later
  // "hg log" line that the log parser would drop.
  const std::string_view listing = "changeset:   4:1a2b3c4d5e6f\nsummary:     Fix\nhg log -v\n";
  EXPECT_EQ(compact_hg_log_family_for_ai(listing), process_parser(HgHeadsParser::instance(), listing));
  // Needed beside the equality above: if both parsers printed the same text for this sample, the
  // first check would pass whichever one the router chose. Keep the sample one on which they
  // disagree.
  EXPECT_NE(compact_hg_log_family_for_ai(listing), process_parser(HgLogParser::instance(), listing));
  // Incoming output that says "searching for changes" goes to the outgoing parser, which keeps the
  // "hg incoming" echoes the incoming parser drops.
  const std::string_view incoming = "hg incoming\nsearching for changes\nhg incoming\n";
  // Only the "searching for changes" line and the final newline go; both echoes survive, which is
  // the mark of the outgoing parser.
  EXPECT_EQ(compact_hg_log_family_for_ai(incoming), "hg incoming\nhg incoming");
  // Called directly, the incoming parser drops both echoes and the searching line and is left with
  // no record. The input then comes back whole, including its final newline.
  EXPECT_EQ(process_parser(HgIncomingParser::instance(), incoming), incoming);
  // Merge signs come before rollback signs.
  EXPECT_EQ(compact_hg_log_family_for_ai("hg x\nmerging with 5:ab\nrolling back to 3\n"),
            "hg x\nmerge 5:ab\nrolling back to 3");
}

// Covers the graft, histedit and shelve handlers, which replace a listing by a counted summary
// line. The guard compares lengths: for the single short graft, dropping "grafting " saves nine
// characters while the [GRAFT] line costs almost thirty, so the input wins. Histedit shows the
// other side, where the long block of "#" help lines makes the summary far shorter.
TEST(VcsHgCompact, SummariesAndTheirGuard) {
  const struct {
    std::string_view handler, input, expected;
  } rows[] = {
      {"vcs_hg_plugin::compact_hg_graft_enhanced",
       "hg graft -r 3 -r 4\ngrafting 3:1a2b3c4d5e6f \"Fix parser in the reader\"\nmerging src/a.c\n"
       "grafting 4:2b3c4d5e6f7a \"Add tests for the reader\"\nmerging src/b.c\n",
       "hg graft -r 3 -r 4\n[GRAFT] 2 changesets grafted\n3:1a2b3c4d5e6f \"Fix parser in the reader\"\n"
       "4:2b3c4d5e6f7a \"Add tests for the reader\""},
      // A graft stopped by a conflict keeps the lines that say so.
      {"vcs_hg_plugin::compact_hg_graft_enhanced",
       "hg graft -r 3 -r 4\ngrafting 3:1a2b3c4d5e6f \"Fix parser in the reader\"\nmerging src/a.c\n"
       "grafting 4:2b3c4d5e6f7a \"Add tests for the reader\"\nmerging src/b.c\n"
       "warning: conflicts while merging src/b.c! (edit, then use 'hg resolve --mark')\n"
       "abort: unresolved conflicts, can't continue\n(use 'hg resolve' and 'hg graft --continue')\n",
       "hg graft -r 3 -r 4\n[GRAFT] 2 changesets grafted\n3:1a2b3c4d5e6f \"Fix parser in the reader\"\n"
       "4:2b3c4d5e6f7a \"Add tests for the reader\"\nwarning: conflicts while merging src/b.c! (edit, then use 'hg "
       "resolve --mark')\nabort: unresolved conflicts, can't continue\n(use 'hg resolve' and 'hg graft --continue')"},
      // One short graft line: the summary would be longer, the guard keeps the input.
      {"vcs_hg_plugin::compact_hg_graft_enhanced", "hg graft 3\ngrafting 3:ab \"x\"\n", "hg graft 3\ngrafting 3:ab \"x\"\n"},
      // The first line is the header and never counts.
      {"vcs_hg_plugin::compact_hg_graft_enhanced", "grafting 3:ab \"x\"\n", "grafting 3:ab \"x\"\n"},
      {"vcs_hg_plugin::compact_hg_histedit_enhanced",
       "hg histedit 3\npick 1a2b3c4d 3 Fix parser\npick 2b3c4d5e 4 Add tests\npick 3c4d5e6f 5 Docs\n\n"
       "# Edit history between 1a2b3c4d and 3c4d5e6f\n#\n# Commits are listed from least to most recent\n#\n"
       "# You can reorder changesets by reordering the lines\n#\n# Commands:\n#\n#  e, edit = use commit, but stop for "
       "amending\n#  m, mess = edit commit message without changing commit content\n#  p, pick = use commit\n"
       "#  b, base = checkout changeset and apply further changesets from there\n#  d, drop = remove commit from "
       "history\n#  f, fold = use commit, but combine it with the one above\n#  r, roll = like fold, but discard "
       "this commit's description and date\n#\n",
       "hg histedit 3\n[HISTEDIT] 3 changesets (interactive mode, help suppressed)\npick 1a2b3c4d 3 Fix parser\n"
       "pick 2b3c4d5e 4 Add tests\npick 3c4d5e6f 5 Docs"},
      // Without the header comment: comments and blanks go, no summary line; a lone "pick" is kept.
      {"vcs_hg_plugin::compact_hg_histedit_enhanced",
       "hg histedit 3\npick 1a2b3c4d 3 Fix parser\npick\n\n# Commands:\n#  p, pick = use commit\n#  d, drop = remove\n",
       "hg histedit 3\npick 1a2b3c4d 3 Fix parser\npick"},
  };
  for (const auto& row : rows) EXPECT_EQ(run(row.handler, row.input), row.expected) << row.input;

  // Builds a listing of n shelves with three lines each: name, one file, and totals. For i = 0 the
  // name line starts with "shelf-0" and says "(2m ago)". The totals line is the same for every
  // shelf, and it is the one the summary prints, so the expected text for six shelves repeats it
  // five times and contains no shelf names.
  auto shelves = [](int n) {
    std::string text = "hg shelve --list --stat\n";
    for (int i = 0; i < n; ++i) {
      text += "shelf-" + std::to_string(i) + "      (" + std::to_string(i + 2) + "m ago)    changes to: work " +
              std::to_string(i) + "\n src/a.c |  3 ++-\n 2 files, 3 insertions(+), 1 deletions(-)\n";
    }
    return text;
  };
  // Five counted lines: the listing comes back unchanged; six: the first five and the count of the rest.
  EXPECT_EQ(run("vcs_hg_plugin::compact_hg_shelve_enhanced", shelves(5)), shelves(5));
  EXPECT_EQ(run("vcs_hg_plugin::compact_hg_shelve_enhanced", shelves(6)),
            "hg shelve --list --stat\n[SHELVE] 6 shelves (first 5 shown, 1 omitted)\n"
            " 2 files, 3 insertions(+), 1 deletions(-)\n 2 files, 3 insertions(+), 1 deletions(-)\n"
            " 2 files, 3 insertions(+), 1 deletions(-)\n 2 files, 3 insertions(+), 1 deletions(-)\n"
            " 2 files, 3 insertions(+), 1 deletions(-)");
  // Any "-l" in the first line takes the list summary, "--name fix-login" too.
  std::string named = shelves(6);
  // The position of the first newline equals the length of the first line, here 23, so exactly
  // that line is swapped and its newline stays. The new line has no list option; its only "-l" is
  // inside "fix-login".
  named.replace(0, named.find('\n'), "hg shelve --name fix-login --stat");
  // With a start position of 0, rfind can match only at the beginning of the text. It returns 0
  // when the output starts with this prefix and npos otherwise, so this is a "starts with" test.
  EXPECT_EQ(run("vcs_hg_plugin::compact_hg_shelve_enhanced", named).rfind("hg shelve --name fix-login --stat\n[SHELVE] 6", 0),
            0u);
  // Without a list option (or with a blank first line) the shelve parser reads the text.
  EXPECT_EQ(run("vcs_hg_plugin::compact_hg_shelve_enhanced", "hg shelve\nshelved as default-work-in-progress\n"),
            "hg shelve\nshelved: default-work-in-progress");
  // The leading newline moves the "--list" line to second place. The choice of summary looks at
  // the very first line, even when it is blank, so the option is no longer seen.
  const std::string blank_first = "\n" + shelves(6);
  EXPECT_EQ(run("vcs_hg_plugin::compact_hg_shelve_enhanced", blank_first).find("[SHELVE]"), std::string::npos);
}

// A line starting with "--- " can be a file header, whose tab and date are cut, or a removed line
// whose own text starts with "-- ". Only the position inside or outside a hunk tells them apart.
// Mistaking body for header would cut source text after the tab.
TEST(VcsHgCompact, DiffBodyLinesStayWhole) {
  // Inside a hunk a removed "-- note" line and an added "++ x" line are body, tabs and all.
  const std::string_view diff =
      "hg diff\ndiff -r 1a2b3c src/notes.txt\n--- a/src/notes.txt\tMon Mar 04 13:22:11 2024 +0100\n"
      "+++ b/src/notes.txt\tMon Mar 04 13:25:00 2024 +0100\n@@ -1,2 +1,2 @@\n first\n--- note\twith a tab\n"
      "+++ fresh\tline\n\\ No newline at end of file\n--- a/src/other.c\tMon Mar 04 13:22:11 2024 +0100\n";
  // The header "@@ -1,2 +1,2 @@" allows two old and two new lines. " first" uses one of each, "---
  // note" the second old one and "+++ fresh" the second new one, so the hunk is full. The later
  // "--- a/src/other.c" is therefore a header again and loses its tab and date.
  EXPECT_EQ(compact_hg_diff_for_ai(diff),
            "hg diff\nDIFF://src/notes.txt (1a2b3c)\n--- a/src/notes.txt\n+++ b/src/notes.txt\n@@ -1,2 +1,2 @@\n first\n"
            "--- note\twith a tab\n+++ fresh\tline\n\\ No newline at end of file\n--- a/src/other.c");
  // The same in patches printed with changesets: a removed "-- note about the parser" stays whole.
  const std::string_view log_patch =
      "hg log -p -l 2\nchangeset:   4:1a2b3c4d5e6f\nuser:        Dev <dev@example.org>\nsummary:     Notes\n\n"
      "diff -r 0a1b2c3d4e5f -r 1a2b3c4d5e6f notes.txt\n--- a/notes.txt\tMon Mar 04 13:22:11 2024 +0100\n"
      "+++ b/notes.txt\tMon Mar 04 13:25:00 2024 +0100\n@@ -1,3 +1,3 @@\n keep this\n--- note about the parser\n"
      "+++ added text here\n   indented\n\nchangeset:   3:0a1b2c3d4e5f\nuser:        Dev <dev@example.org>\n"
      "summary:     Before\n";
  // Here the counts are three and three: " keep this" takes one of each, the "---" line an old
  // one, the "+++" line a new one, and "   indented" the last of both, keeping its three spaces.
  // The next changeset then starts a new record. Unlike the diff handler, the log output gives the
  // DIFF line without revisions.
  EXPECT_EQ(compact_hg_log_family_for_ai(log_patch),
            "hg log -p -l 2\nCH:4:1a2b3c4d5e6f OW:@dev CM:Notes\nDIFF://notes.txt\n--- a/notes.txt\n+++ b/notes.txt\n"
            "@@ -1,3 +1,3 @@\n keep this\n--- note about the parser\n+++ added text here\n   indented\n"
            "CH:3:0a1b2c3d4e5f OW:@dev CM:Before");
  // A hunk header without counts keeps the hunk open while lines carry a body sign.
  EXPECT_EQ(compact_hg_diff_for_ai("hg diff\n@@ x @@\n--- a\tb\n+c\n"), "hg diff\n@@ x @@\n--- a\tb\n+c");
}

TEST(VcsHgCompact, RenderingKeepsTheFirstRecordsIndentation) {
  // No command is echoed, so the first line is already diff context and its leading space is the
  // sign for an unchanged line. Trimming the joined output as a whole would turn " int a;" into
  // "int a;" and damage the diff.
  const std::string_view context_first = " int a;\n-int b;\n+int c;\n";
  EXPECT_EQ(compact_hg_diff_for_ai(context_first), " int a;\n-int b;\n+int c;");
  // Blank lines at both ends go; the anchor keeps its own spaces.
  EXPECT_EQ(process_parser(HgStatusParser::instance(), "\n  hg status  \nM  src/a.c\n\n"), "  hg status  \nM src/a.c");
  // The empty line and the line of blanks and a tab are skipped. The result loses its line ending,
  // "\r" included, but keeps two leading spaces and one trailing space.
  EXPECT_EQ(first_nonblank_line_untrimmed("\n \t\n  hg pull \r\nx"), "  hg pull ");
}

// Fixes the printed form of single records. Author and Date are printed as given, with no "@name"
// and no reordered date, so that shortening has to happen before a record is rendered. A
// FileStatus without a status prints the bare path with no leading space, and one DiffFiles record
// yields two lines.
TEST(VcsHgCompact, RecordLine) {
  const std::pair<VcsRecord, std::string_view> rows[] = {
      {VcsRecord::Tag{"CONFLICT"}, "[CONFLICT]"},
      {VcsRecord::Branch{"stable"}, "BR:stable"},
      {VcsRecord::FileStatus{U'M', "a.c"}, "M a.c"},
      {VcsRecord::FileStatus{std::nullopt, "a.c"}, "a.c"},
      {VcsRecord::KeyValue{"Rev", "12"}, "[Rev] 12"},
      {VcsRecord::DiffFiles{"a", "b"}, "--- a\n+++ b"},
      {VcsRecord::Message{"Fix parser"}, "CM:Fix parser"},
      {VcsRecord::Author{"Dev One <dev1@example.org>"}, "OW:Dev One <dev1@example.org>"},
      {VcsRecord::Date{"Mon Jan 5 10:30:00 2024"}, "DT:Mon Jan 5 10:30:00 2024"},
      {VcsRecord::Commit{"3:1a2b3c"}, "CH:3:1a2b3c"},
      {VcsRecord::Raw{" a.c | 2 +-"}, " a.c | 2 +-"},
      {VcsRecord::Verbatim{" ctx"}, " ctx"},
      {VcsRecord::Compact{"@@ -1 +1 @@"}, "@@ -1 +1 @@"},
      {VcsRecord::Plain{"p"}, "p"},
  };
  for (const auto& [record, printed] : rows) EXPECT_EQ(render(record), printed);
}

// Tests the helpers on single values. An empty optional means the text does not have the form the
// helper handles, which is different from an empty result. The table shows the effect: a date
// without an offset, "Mar 04 13:22:11 2024", appears unchanged after "DT:".
TEST(VcsHgCompact, FieldHelpers) {
  // The weekday is optional but must be the short form, and both seconds and offset are required.
  // The offset is dropped, not applied: 13:22:11 +0100 stays 13:22:11. The day is padded to at
  // least two digits, so 4 becomes 04 and 123 stays 123. 4294967296 is 2 to the power 32, one more
  // than an unsigned 32-bit number holds, and is refused.
  const std::pair<std::string_view, std::optional<std::string_view>> dates[] = {
      {"Mon Mar 04 13:22:11 2024 +0100", "2024-03-04 13:22:11"},
      {"Thu Jan 01 00:00:00 1970 +0000", "1970-01-01 00:00:00"},
      {"Mar 4 13:22:11 2024 +0100", "2024-03-04 13:22:11"},
      {"Mar 123 13:22:11 2024 +0100", "2024-03-123 13:22:11"},
      {"Mar 04 13:22:11 2024", std::nullopt},
      {"Monday Mar 04 13:22:11 2024 +0100", std::nullopt},
      {"Mon Mar 04 13:22 2024 +0100", std::nullopt},
      {"Mon Mar 4294967296 13:22:11 2024 +0100", std::nullopt},
  };
  for (const auto& [in, out] : dates) EXPECT_EQ(compact_hg_date_value(in), out) << in;

  // The short name is the part before "@", taken from the angle brackets or from a bare address.
  // Brackets without "@" give their whole content, so "Dev <dev1>" becomes "@dev1". Empty brackets
  // leave the text alone, and a plain name is only trimmed.
  const std::pair<std::string_view, std::string_view> authors[] = {
      {"Dev One <dev1@example.com>", "@dev1"}, {"dev1@example.com", "@dev1"}, {" Dev One ", "Dev One"},
      {"Dev <>", "Dev <>"},                    {"<@x>", "@<"},               {"Dev <dev1>", "@dev1"},
  };
  for (const auto& [in, out] : authors) EXPECT_EQ(extract_hg_author(in), out) << in;

  // Each part between commas loses its "file" or "files", and a closing dot goes too; a single
  // part is enough. A line with other wording is refused, so the pull line "added 2 changesets
  // with 3 changes to 3 files" passes through unshortened.
  const std::pair<std::string_view, std::optional<std::string_view>> summaries[] = {
      {"3 files updated, 0 files merged, 1 files removed, 0 files unresolved",
       "3 updated, 0 merged, 1 removed, 0 unresolved"},
      {"1 file updated.", "1 updated"},
      {"2 files copied", std::nullopt},
      {"added 1 changesets with 2 changes to 2 files", std::nullopt},
      {", ,", std::nullopt},
  };
  for (const auto& [in, out] : summaries) EXPECT_EQ(compact_hg_update_summary_line(in), out) << in;

  // The inactive mark shrinks to a "~" joined to the revision, while "(closed)" on the next line
  // keeps its full text, so the two states stay distinguishable.
  EXPECT_EQ(compact_hg_branch_line("stable 7:0a1b2c3d (inactive)"), "stable 7:0a1b2c3d~");
  EXPECT_EQ(compact_hg_branch_line("old 3:aa (closed)"), "old 3:aa (closed)");
  using Split = std::pair<std::string, std::string>;
  // The split falls at the first run of two or more blanks, and later runs remain in the second
  // half. A single space does not separate, so names containing one stay together.
  EXPECT_EQ(split_on_repeated_whitespace("name  rest  more"), Split("name", "rest  more"));
  // A run at the very start would give an empty name, so there is no split at all.
  EXPECT_EQ(split_on_repeated_whitespace("  name  rest"), std::nullopt);
  EXPECT_EQ(split_on_repeated_whitespace("one two"), std::nullopt);
  using Status = std::pair<char32_t, std::string>;
  EXPECT_EQ(parse_simple_status_path("M  src/a.c"), Status(U'M', "src/a.c"));
  // A path containing a space is not accepted as a simple one. This is why the status row in the
  // table keeps "?  my notes.c" with both its spaces while "M  src/a.c" loses one.
  EXPECT_EQ(parse_simple_status_path("?  my notes.c"), std::nullopt);
  // A break is inserted only before a "changeset:" followed by a number and hash; "changeset: tip"
  // is left inside its line. The space before the break stays, hence "a " in the result. This is
  // the step that lets the run-on "Fix it. changeset: 5:abcdef0 next" in the table become two
  // lines.
  EXPECT_EQ(enforce_hg_changeset_boundaries("a changeset: 4:1a2b3c\nb changeset: tip\n"),
            "a \nchangeset: 4:1a2b3c\nb changeset: tip\n");
}

// One echoed sample per command through VcsPlugin::compress_text with the compact mode on.
TEST(VcsHgCompact, ThroughTheVcsPlugin) {
  // Results here differ from the direct handler calls: the text ends in a newline, log dates are
  // shorter still ("20240304 13:22" where the handler gives "2024-03-04 13:22:11"), and the diff
  // gains a "revs:" line. A mismatch in this test alone therefore points at the plugin layer
  // around the hg handlers.
  const struct {
    // Passed to the scoped settings for this row; the graft and paths samples use other values
    // than the rest. It comes first in the struct, and the rows are filled by position, so members
    // must not be reordered.
    uint8_t profile;
    std::string_view input, mode, expected;
  } rows[] = {
      {0, kLog, "ai-compact-log",
       "hg log -l 2\nCH:3:b4f1d12c3a5e tag:tip OW:Dev One DT:20240304 13:22 CM:Fix parser\n"
       "CH:2:0a1b2c3d4e5f OW:@dev2 DT:20240303 10:00 CM:Add tests\n"},
      {0, "hg status\nM  src/a.c\nA src/b.c\n", "ai-compact", "hg status\nM src/a.c\nA src/b.c\n"},
      {0, "hg update\n3 files updated, 0 files merged, 1 files removed, 0 files unresolved\n", "ai-compact",
       "hg update\n3 updated, 0 merged, 1 removed, 0 unresolved\n"},
      {0, "hg diff\ndiff -r 1a2b3c -r 4d5e6f src/main.c\n--- a/src/main.c\tMon Mar 04 13:22:11 2024 +0100\n"
          "+++ b/src/main.c\tMon Mar 04 13:25:00 2024 +0100\n@@ -1,2 +1,2 @@\n--- note\n+++ fresh\n",
       "ai-compact-diff",
       "hg diff\nrevs: 1a2b3c -> 4d5e6f\nDIFF://src/main.c (1a2b3c 4d5e6f)\n--- a/src/main.c\n+++ b/src/main.c\n"
       "@@ -1,2 +1,2 @@\n--- note\n+++ fresh\n"},
      {0, "hg pull\npulling from https://hg.example.com/repo\nsearching for changes\nno changes found\n",
       "ai-compact-log", "hg pull\npull: https://hg.example.com/repo\nno changes\n"},
      {0, "hg branches\nstable      7:0a1b2c3d (inactive)\ndefault    12:3f4e5d6c7b8a\n", "ai-compact-log",
       "hg branches\nstable 7:0a1b2c3d~\ndefault 12:3f4e5d6c7b8a\n"},
      {0, "hg heads\nchangeset:   3:b4f1d12c3a5e\nuser:        Dev One\nsummary:     Fix parser\n", "ai-compact-log",
       "hg heads\nCH:3:b4f1d12c3a5e OW:Dev One CM:Fix parser\n"},
      {2, "hg graft -r 3 -r 4\ngrafting 3:1a2b3c4d5e6f \"Fix parser in the reader\"\nmerging src/a.c\n"
          "grafting 4:2b3c4d5e6f7a \"Add tests for the reader\"\nmerging src/b.c\n",
       "ai-compact-log",
       "hg graft -r 3 -r 4\n[GRAFT] 2 changesets grafted\n3:1a2b3c4d5e6f \"Fix parser in the reader\"\n"
       "4:2b3c4d5e6f7a \"Add tests for the reader\"\n"},
      {4, "hg paths\ndefault = https://hg.example.com/repo\n", "ai-compact-other",
       "hg paths\ndefault=https://hg.example.com/repo\n"},
  };
  // One plugin object serves all rows although the profile changes from row to row, so the profile
  // reaches it through the scoped settings and not through its constructor.
  vcs_plugin::VcsPlugin plugin{vcs_plugin::VcsSettings{}};
  for (const auto& row : rows) {
    // Must exist before compress_text is called. Being declared first in the loop body, it is
    // destroyed last, so the settings hold for the entire row and end before the next one begins.
    ScopedVcsAiSettings on(true, row.profile);
    // A new engine for each row keeps the expected texts independent of row order: nothing an
    // earlier call left in an engine can change a later result.
    auto engine = ql::core::dictionary_engine::DictionaryEngine::with_manager(
        ql::core::dictionary_manager::DictionaryManager::create());
    // Declared before the result, so it is destroyed after it; anything in the output that refers
    // to arena memory is still valid during the checks below.
    ql::core::utils::Arena arena;
    auto [out, meta] = plugin.compress_text(row.input, engine, arena);
    // Checked apart from the text, because a block could take another mode and still print the
    // same lines.
    EXPECT_EQ(meta["mode"], row.mode) << row.input;
    EXPECT_EQ(out, row.expected) << row.input;
  }
}

}  // namespace
