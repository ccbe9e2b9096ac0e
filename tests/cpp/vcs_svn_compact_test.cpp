/*
 * Checks how Subversion output is shortened, from small helpers up to the whole plugin path. Most
 * tests pass literal output, led by the echoed command line, to one function or parser and compare
 * the complete result, so spacing, line order and the presence of a final newline are part of what
 * is pinned. Later tests go through compact(), where the plugin picks the handler itself, once
 * with the default route and once with a barer one. The last test reads fixture files from disk
 * and checks general properties instead of exact text. A theme shared by many tests is that
 * failure lines survive, normally with a leading "!".
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/plugin_config_loader/types.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/vcs_plugin/compact.hpp"
#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/types.hpp"
#include "plugins/vcs_svn_plugin/parser.hpp"
#include "vcs_compact_harness.hpp"

namespace {

namespace svn = ql::plugins::vcs_svn_plugin;
namespace vp = ql::plugins::vcs_plugin;
namespace pcl = ql::core::plugin_config_loader;
using std::string;
using std::string_view;

// svn log prints this line of 72 dashes around its records, and the log samples are assembled with
// it. A shorter dashed line such as "----- cut -----" therefore stands for ordinary text, not for
// a record border.
const string kRule(72, '-');

// Runs the plugin with the compact mode on and keeps just the resulting text. Unlike the direct
// handler calls elsewhere, the result also depends on the route in force when it is called.
string compact(string_view text) { return ql::test::compact_mode_on(text).text; }

// The name is a view because the rows give it string literals. The two texts own their storage,
// since some are concatenated from kRule at run time and a view of such a temporary would dangle.
struct Case {
  string_view name;
  string in, out;
};

// Uses EXPECT_EQ, not ASSERT_EQ, so one failing row does not hide the rows after it. The handler
// comes as a plain function pointer, so its signature must match exactly: a string_view in, a
// string out.
void expect_all(string (*fn)(string_view), std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(fn(c.in), c.out) << c.name << "\n--- input:\n" << c.in;
}

// Status words become one letter (Sending gives M, Adding A, Deleting D), progress lines go, and
// "Committed revision 7." becomes "r7". A commit that failed has no such revision line, so its
// error lines must remain as the sign that nothing was committed. Text after the revision, such as
// a failing hook's output, is kept too. When no line is recognised, the input comes back
// unchanged, down to its final newline.
TEST(VcsSvnCompact, CommitPassKeepsPathsRevisionAndFailures) {
  expect_all(svn::compact_svn_commit_for_ai,
             {
                 {"example",
                  "svn commit -m x\nSending        a.c\nAdding         b.c\nDeleting       c.c\n"
                  "Transmitting file data ...done\nCommitted revision 7.",
                  "svn commit -m x\nM a.c\nA b.c\nD c.c\nr7"},
                 {"nothing known comes back whole", "svn commit -m x\nnothing here\n", "svn commit -m x\nnothing here\n"},
                 {"a failed commit keeps its error",
                  "svn commit -m x\nSending        a.c\nTransmitting file data .done\nCommitting transaction...\n"
                  "svn: E155011: Commit failed (details follow):\nsvn: E155011: File '/wc/a.c' is out of date\n",
                  "svn commit -m x\nM a.c\n!svn: E155011: Commit failed (details follow):\n"
                  "!svn: E155011: File '/wc/a.c' is out of date"},
                 {"only an error", "svn commit -m x\nsvn: E200009: Commit failed\n",
                  "svn commit -m x\n!svn: E200009: Commit failed"},
                 {"a hook's error is flagged", "svn commit -m x\nSending        a.c\nerror: hook refused the path\n",
                  "svn commit -m x\nM a.c\n!error:hook refused the path"},
                 {"hook output stays",
                  "svn ci -m y\nSending        a.c\nCommitted revision 8.\n\nWarning: post-commit hook failed (exit code 1) "
                  "with output:\nmail relay down",
                  "svn ci -m y\nM a.c\nr8\nWarning: post-commit hook failed (exit code 1) with output:\nmail relay down"},
             });
}

TEST(VcsSvnCompact, MergeSummaryCountsEveryKindAndKeepsConflictsAndErrors) {
  // Expected to count as 3 updated: a.c, b.c and the " U   ." line, whose U sits in the second
  // column because it reports a property change on the directory. The "Summary of conflicts" block
  // adds nothing to the counts, so the one conflict is c.c itself.
  const string merge =
      "svn merge ^/trunk\n--- Merging r5 through r9 into '.':\nU    a.c\nU    b.c\nC    c.c\nA    d.c\n"
      "--- Recording mergeinfo for merge of r5 through r9 into '.':\n U   .\nSummary of conflicts:\n  Text conflicts: 1\n";
  // The updated and conflicts counts are printed even at zero, while added, deleted, merged and
  // skipped appear when they are above zero. Conflicted paths are repeated below the summary
  // because someone has to act on them; the other paths are reduced to numbers. Without a
  // "Merging" line the label is the word "merge", and with two such lines the later range is shown
  // while the counts run on across both. With no counts and no error, just the command line
  // remains.
  expect_all(svn::compress_merge,
             {
                 {"example", merge, "svn merge ^/trunk\n[MERGE] r5-r9: 3 updated, 1 conflicts, 1 added\nC    c.c"},
                 {"two conflicts", "svn merge ^/b\nC    x.c\nC    y.c\n",
                  "svn merge ^/b\n[MERGE] merge: 0 updated, 2 conflicts\nC    x.c\nC    y.c"},
                 {"added, deleted, merged and skipped are counted",
                  "svn merge ^/b\nA    n.c\nD    o.c\nG    p.c\nSkipped missing target: 'q.c'\n",
                  "svn merge ^/b\n[MERGE] merge: 0 updated, 0 conflicts, 1 added, 1 deleted, 1 merged, 1 skipped"},
                 {"the second range wins",
                  "svn merge ^/b\n--- Merging r1 through r2 into '.':\nU    a.c\n--- Merging r4 through r6 into '.':\n",
                  "svn merge ^/b\n[MERGE] r4-r6: 1 updated, 0 conflicts"},
                 {"an error is never hidden", "svn merge ^/b\nsvn: E195020: Cannot merge into mixed-revision working copy\n",
                  "svn merge ^/b\n[MERGE] merge: 0 updated, 0 conflicts\n!svn: E195020: Cannot merge into mixed-revision "
                  "working copy"},
                 {"nothing counted", "svn merge ^/b\n--- Recording mergeinfo for x\n", "svn merge ^/b"},
             });
  // The summary "[MERGE] merge: 1 updated, 0 conflicts" would be longer than the single line "U
  // a.c" it replaces, so this entry point returns the input as it was. compress_merge, tested
  // above, builds the summary regardless of length.
  EXPECT_EQ(svn::compact_svn_merge_enhanced("svn merge ^/b\nU a.c\n"), "svn merge ^/b\nU a.c\n");  // longer: kept
}

// Builds blame output from pairs of a "revision author" text and a number of lines. The code line
// number runs on across the pairs, so no two lines are equal, and lines can be grouped by their
// revision and author but not by their whole text.
string blame_of(std::initializer_list<std::pair<string_view, int>> runs) {
  string out = "svn blame f.c\n";
  int line = 0;
  for (const auto& [who, n] : runs) {
    for (int i = 0; i < n; ++i) out += "  " + string(who) + "  code line " + std::to_string(++line) + "\n";
  }
  return out;
}

// Pins a threshold: 20 blamed lines come back untouched, while 10 + 6 + 5 = 21 are summarised. The
// echoed command does not count towards it. An entry is a revision together with an author, so r3
// by dev1 and r3 by dev2 stay apart, and dev1 counts once as a contributor despite having two
// entries.
TEST(VcsSvnCompact, AnnotateSummaryCountsLinesEntriesAndContributors) {
  const string twenty = blame_of({{"3 dev1", 20}});
  EXPECT_EQ(svn::compress_annotate(twenty), twenty);
  EXPECT_EQ(svn::compress_annotate(blame_of({{"3 dev1", 10}, {"4 dev1", 6}, {"3 dev2", 5}})),
            "svn blame f.c\n[ANNOTATE] 21 lines (2 contributors: dev1, dev2)\nr3 @dev1 (10 lines)\nr4 @dev1 (6 lines)\n"
            "r3 @dev2 (5 lines)");
  // Thirteen entries: ten shown, the rest counted by contributor (h and zed; b is shown), entry and line.
  const string many = blame_of({{"1 a", 5}, {"2 a", 4}, {"3 b", 3}, {"4 c", 3}, {"5 d", 2}, {"6 e", 2}, {"7 f", 2},
                                {"8 g", 2}, {"9 h", 1}, {"10 i", 1}, {"11 a", 1}, {"12 b", 1}, {"13 zed@example.com", 1}});
  // The sample has 28 lines in 13 entries. The expected order is by line count, with ties ordered
  // by revision as text: among the one-line entries "10" and "11" come before "12", "13" and "9".
  // The ten places therefore end with r10 and r11, and r9, r12 and r13 are folded into the closing
  // line.
  const string summary = svn::compress_annotate(many);
  // The heading gives the full number of contributors, 10, but names just the first five.
  EXPECT_NE(summary.find("[ANNOTATE] 28 lines (10 contributors: a, b, c, d, e)\nr1 @a (5 lines)\n"), string::npos)
      << summary;
  EXPECT_NE(summary.find("r10 @i (1 lines)\nr11 @a (1 lines)\n... and 2 more contributors (3 entries, 3 lines)"),
            string::npos)
      << summary;
  // A failure line is kept, flagged, and not counted as an entry.
  const string failed = blame_of({{"3 dev1", 21}}) + "svn: E195012: Unable to find repository location\n";
  // The total must stay at 21. Counting the failure line as blame would give 22 lines and an entry
  // with a made-up author.
  EXPECT_EQ(svn::compress_annotate(failed),
            "svn blame f.c\n[ANNOTATE] 21 lines (1 contributors: dev1)\nr3 @dev1 (21 lines)\n"
            "!svn: E195012: Unable to find repository location");
}

// A record becomes one header line with the message after "CM:", its lines joined by spaces,
// followed by the changed paths. The message moves ahead of the paths although svn prints it after
// them. The hard part is telling message text from structure: a message may hold lines that look
// like a header, a border, a copy source or an error.
TEST(VcsSvnCompact, LogRevisionsBecomeOneLineEach) {
  const string verbose = "svn log -v -l 1\n" + kRule +
                         "\nr123 | alice | 2024-01-15 10:30:45 +0000 (Mon, 15 Jan 2024) | 2 lines\nChanged paths:\n"
                         "   M /trunk/src/a.c\n   A /trunk/src/b.c (from /trunk/src/old.c:120)\n\nFix the parser\n"
                         "and its tests\n" +
                         kRule + "\n";
  // In the header lookalike case the real header announces 3 lines, so "r8 | was | wrong before"
  // is the second line of that message and must not open a record. The same words can need
  // opposite treatment: "svn: E1 was the bug" inside a message stays plain, while an "svn:
  // E160013" line outside a record gets the "!" flag. The short "r1|x|y" row comes back as is,
  // since a rewritten header would be longer than the input.
  expect_all(svn::compact_svn_log_for_ai,
             {
                 {"verbose example", verbose,
                  "svn log -v -l 1\nr123 | alice | 2024-01-15 10:30 | CM:Fix the parser and its tests\nM /trunk/src/a.c\n"
                  "A /trunk/src/b.c (from /trunk/src/old.c:120)"},
                 {"plain", "svn log -l 1\n" + kRule + "\nr7 | bob | 2024-02-01 09:00:00 +0000 (Thu, 01 Feb 2024) | 1 line\n\n"
                               "Initial import of the tree\n" + kRule + "\n",
                  "svn log -l 1\nr7 | bob | 2024-02-01 09:00 | CM:Initial import of the tree"},
                 {"a message line like a header stays in the message",
                  "svn log\n" + kRule + "\nr9 | erin | 2024-03-01 08:00:00 +0000 (Fri, 01 Mar 2024) | 3 lines\n\nFix\n"
                  "r8 | was | wrong before\ndone\n" + kRule + "\n",
                  "svn log\nr9 | erin | 2024-03-01 08:00 | CM:Fix r8 | was | wrong before done"},
                 {"a message line opening with ( is kept in verbose output",
                  "svn log -v\n" + kRule + "\nr9 | erin | 2024-03-01 08:00:00 +0000 (Fri, 01 Mar 2024) | 2 lines\n"
                  "Changed paths:\n   M /trunk/a.c\n\nTidy up\n(see the review)\n" + kRule + "\n",
                  "svn log -v\nr9 | erin | 2024-03-01 08:00 | CM:Tidy up (see the review)\nM /trunk/a.c"},
                 {"a date without seconds keeps its minutes",
                  "svn log\n" + kRule + "\nr4 | dan | 2024-01-15 10:30 | 1 line\n\nx y z\n" + kRule + "\n",
                  "svn log\nr4 | dan | 2024-01-15 10:30 | CM:x y z"},
                 {"never longer than the input", "r1|x|y", "r1|x|y"},
                 {"a dashed line inside a message keeps its place",
                  "svn log\n" + kRule + "\nr4 | dan | 2024-01-15 10:30:00 +0000 | 3 lines\n\nbefore\n----- cut -----\nafter\n" +
                      kRule + "\n",
                  "svn log\nr4 | dan | 2024-01-15 10:30 | CM:before ----- cut ----- after"},
                 {"a dashed line outside a message is a record of its own", "svn log\n----- cut -----\n",
                  "svn log\n----- cut -----"},
                 {"message lines that read like failures stay in the message",
                  "svn log\n" + kRule + "\nr4 | dan | 2024-01-15 10:30:00 +0000 | 2 lines\n\nerror: handle null\n"
                  "svn: E1 was the bug\n" + kRule + "\n",
                  "svn log\nr4 | dan | 2024-01-15 10:30 | CM:error: handle null svn: E1 was the bug"},
                 {"a failure is flagged", "svn log ^/nope\nsvn: E160013: File not found: revision 9, path '/nope'\n",
                  "svn log ^/nope\n!svn: E160013: File not found: revision 9, path '/nope'"},
             });
}

TEST(VcsSvnCompact, LogDates) {
  // Zone offsets are dropped without shifting the clock: 10:30:45 at -0500 stays 10:30. ISO forms
  // lose their seconds and keep their T or space, whereas dates with a month name are reordered to
  // year-month-day and keep the seconds. The day is padded, so "Jan 5" gives 01-05. Text that is
  // no date passes through.
  const std::pair<string_view, string_view> rows[] = {
      {"2024-01-15T10:30:45.123456Z", "2024-01-15T10:30"},
      {"2024-01-15T10:30:45Z", "2024-01-15T10:30"},
      {"Mon Jan 15 10:30:45 2024 +0100", "2024-01-15 10:30:45"},
      {"Jan 5 10:30:45 2024 +0100", "2024-01-05 10:30:45"},
      {"2024-01-15 10:30:45 -0500", "2024-01-15 10:30"},
      {"2024-01-15 10:30:45.5 +0000", "2024-01-15 10:30"},
      {"2024-01-15 10:30:45 +0000 (Mon, 15 Jan 2024)", "2024-01-15 10:30"},
      {"2024-01-15 10:30", "2024-01-15 10:30"},
      {"yesterday", "yesterday"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(svn::compact_log_date_value(in), out) << in;
  // A fraction goes together with the seconds. The second call has no minutes after the hour, so
  // there is nothing to cut and the text must come back whole.
  EXPECT_EQ(svn::strip_seconds("10:30:45.123"), "10:30");
  EXPECT_EQ(svn::strip_seconds("2024-01-15 10"), "2024-01-15 10");
}

// The Index line, the row of equals signs and the two file headers shrink to one "DIFF:" line,
// while hunk lines keep their leading character and spacing. Losing or trimming one of them would
// change what the diff says.
TEST(VcsSvnCompact, DiffKeepsEveryHunkLine) {
  // The separator that svn diff prints under an Index line.
  const string rule67(67, '=');
  // In the q.sql case, "--- comment" is the removal of an SQL line "-- comment" and "+++x" is the
  // addition of "++x". Both look like file headers, so the decision has to depend on being inside
  // a hunk and not on the prefix alone. Likewise " A new feature" is a context line, not an added
  // path. The two-file case checks the way out: after the "No newline" marker, the next Index line
  // must end the hunk and start a new file.
  expect_all(svn::compact_svn_diff_for_ai,
             {
                 {"example",
                  "svn diff\nIndex: trunk/a.c\n" + rule67 +
                      "\n--- trunk/a.c\t(revision 41)\n+++ trunk/a.c\t(working copy)\n@@ -1,3 +1,3 @@\n int a;\n-int b;\n"
                      "+long b;\n",
                  "svn diff\nDIFF:trunk/a.c\n@@ -1,3 +1,3 @@\n int a;\n-int b;\n+long b;"},
                 {"removed dashes, blank and status-like context lines stay",
                  "svn diff\nIndex: q.sql\n" + rule67 +
                      "\n--- q.sql\t(revision 3)\n+++ q.sql\t(working copy)\n@@ -1,5 +1,4 @@\n-- comment\n--- comment\n \n"
                      " A new feature\n----\n+++x\n",
                  "svn diff\nDIFF:q.sql\n@@ -1,5 +1,4 @@\n-- comment\n--- comment\n \n A new feature\n----\n+++x"},
                 {"no newline marker and a following file",
                  "svn diff\nIndex: a\n" + rule67 + "\n--- a\t(revision 1)\n+++ a\t(working copy)\n@@ -1 +1 @@\n-x\n+y\n"
                      "\\ No newline at end of file\nIndex: b/c.txt\n" + rule67 + "\n--- b/c.txt\t(revision 1)\n"
                      "+++ b/c.txt\t(working copy)\n@@ -0,0 +1 @@\n+new\n",
                  "svn diff\nDIFF:a\n@@ -1 +1 @@\n-x\n+y\n\\ No newline at end of file\nDIFF:b/c.txt\n@@ -0,0 +1 @@\n+new"},
                 {"summary", "svn diff --summarize\nM       trunk/a.c\nA  +    trunk/b.c\n",
                  "svn diff --summarize\nM trunk/a.c\nA +    trunk/b.c"},
                 {"stat lines", "svn diff | diffstat\nsrc/a.c | 12 +++++-------\n3 files changed, 10 insertions(+), 2 deletions(-)\n",
                  "svn diff | diffstat\nsrc/a.c:12\n3 files changed +10 -2"},
             });
}

// A Path line opens a new group, which stops the fields of one target from mixing with those of
// the next. Default values are left out: "Schedule: normal" and "Node Kind: file" vanish, while
// "Schedule: add" and a directory kind are shown. The relative URL replaces the full one when both
// are there, and an unlisted key such as "Lock Date" is still kept.
TEST(VcsSvnCompact, InfoPlainKeepsOneGroupPerTarget) {
  const string one =
      "svn info\nPath: .\nWorking Copy Root Path: /home/u/wc\nURL: https://svn.example.com/repo/trunk\n"
      "Relative URL: ^/trunk\nRepository Root: https://svn.example.com/repo\n"
      "Repository UUID: 0f6b2d8e-1111-2222-3333-444455556666\nRevision: 123\nNode Kind: directory\nSchedule: normal\n"
      "Last Changed Author: alice\nLast Changed Rev: 120\nLast Changed Date: 2024-01-15 10:30:00 +0000 (Mon, 15 Jan 2024)\n";
  expect_all(svn::compact_svn_info_for_ai,
             {
                 {"directory", one,
                  "svn info\n[Path] .\n[WCRoot] /home/u/wc\nRelURL: ^/trunk | Repo: https://svn.example.com/repo\n"
                  "Rev: 123 | Kind: dir | Author: alice | LastRev: 120 | Date: 2024-01-15 10:30:00"},
                 {"two targets",
                  "svn info a.c b.c\nPath: a.c\nName: a.c\nURL: ^/a.c\nRevision: 5\nNode Kind: file\nSize: 2048\n\n"
                  "Path: b.c\nName: b.c\nURL: ^/b.c\nRevision: 6\nNode Kind: file\nSchedule: add\n"
                  "Lock Date: 2024-01-15 10:30:00 +0000\n",
                  "svn info a.c b.c\n[Path] a.c\nURL: ^/a.c\nRev: 5\nName: a.c | Size: 2K\n[Path] b.c\nURL: ^/b.c\n"
                  "Rev: 6 | Sched: add\nName: b.c | Lock Date: 2024-01-15 10:30:00"},
                 {"a missing target is flagged",
                  "svn info nope\nsvn: warning: W155010: The node '/wc/nope' was not found.\n",
                  "svn info nope\n!svn: warning: W155010: The node '/wc/nope' was not found."},
             });
}

TEST(VcsSvnCompact, InfoXmlReadsTagsWrittenOverSeveralLines) {
  // svn writes the attributes of a tag on lines of their own, so a reader working line by line
  // meets fragments such as path="." before the closing bracket. The second entry has its whole
  // tag on one line, which covers the other layout.
  const string xml =
      "svn info --xml\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<info>\n<entry\n   kind=\"dir\"\n   path=\".\"\n"
      "   revision=\"123\">\n<url>https://svn.example.com/repo/trunk</url>\n<relative-url>^/trunk</relative-url>\n"
      "<repository>\n<root>https://svn.example.com/repo</root>\n<uuid>0f6b2d8e-1111-2222-3333-444455556666</uuid>\n"
      "</repository>\n<wc-info>\n<depth>infinity</depth>\n</wc-info>\n<commit\n   revision=\"120\">\n"
      "<author>alice</author>\n<date>2024-01-15T10:30:00.000000Z</date>\n</commit>\n</entry>\n"
      "<entry kind=\"file\" path=\"b.c\" revision=\"7\">\n</entry>\n</info>\n";
  // Two tags carry a revision attribute, and they must not overwrite each other: 123 from the
  // entry becomes Rev and 120 from the commit becomes CommitRev. The UUID is cut to its first
  // eight characters. The relative-url element has no short form here and is passed on as it
  // stands, so its value is not lost. The second entry shows that "Kind: file" is printed for XML,
  // unlike in the plain form.
  EXPECT_EQ(svn::compact_svn_info_for_ai(xml),
            "svn info --xml\n[Path] .\nURL: https://svn.example.com/repo/trunk | Repo: https://svn.example.com/repo\n"
            "Rev: 123 | Kind: dir | Depth: infinity | UUID: 0f6b2d8e\nCommitRev: 120 | Author: alice | Date: "
            "2024-01-15T10:30:00.000000Z\n<relative-url>^/trunk</relative-url>\n[Path] b.c\nRev: 7 | Kind: file");
  // Mixing quote styles yields no attributes at all, not even the double-quoted path, so a caller
  // cannot end up with half of a tag.
  EXPECT_EQ(svn::parse_xml_attrs("<entry kind='dir' path=\".\">").size(), 0u);
  // The tail of a tag split over lines counts as markup and can be dropped once read, while an
  // element with text inside carries a value and cannot.
  EXPECT_TRUE(svn::is_pure_xml_markup("revision=\"1\">"));
  EXPECT_FALSE(svn::is_pure_xml_markup("<url>x</url>"));
}

TEST(VcsSvnCompact, SizesAndTimestamps) {
  // Sizes are divided by powers of 1024 and shown with at most one decimal. 1050 / 1024 is 1.03,
  // close enough to whole to print as 1K, whereas 2047 / 1024 is 1.999, whose decimal is kept and
  // rounds to 2.0K. Exact halves go to the even digit: 1.25 gives 1.2 and 1.75 gives 1.8. An empty
  // optional means the token is not a size; that covers signs below zero, suffixes, thousands
  // separators and a number too large for 64 bits.
  const std::pair<string_view, std::optional<string_view>> sizes[] = {
      {"1023", "1023"}, {"+2048", "2K"}, {"1024", "1K"},   {"1050", "1K"},      {"1126", "1.1K"},
      {"1280", "1.2K"}, {"1536", "1.5K"}, {"1792", "1.8K"}, {"2047", "2.0K"},    {"1048576", "1M"},
      {"1073741824", "1G"}, {"-5", std::nullopt}, {"12k", std::nullopt}, {"", std::nullopt},
      {"1,024", std::nullopt}, {"123456789012345678901", std::nullopt},
  };
  for (const auto& [in, out] : sizes) EXPECT_EQ(svn::compact_human_size_token(in), out) << in;
  // Keeps the date and time fields and drops what follows. A value in one piece, such as the ISO
  // form with T and Z, is returned whole, so info output keeps seconds that log output loses.
  EXPECT_EQ(svn::compact_info_timestamp("2024/01/15 10:30:00 x"), "2024/01/15 10:30:00");
  EXPECT_EQ(svn::compact_info_timestamp("  2024-01-15  "), "2024-01-15");
  EXPECT_EQ(svn::compact_info_timestamp("2024-01-15T10:30:00Z"), "2024-01-15T10:30:00Z");
}

TEST(VcsSvnCompact, ListRows) {
  // The size is found by its place next to the date: before a month name, after an ISO date and
  // time. That keeps revision 123 from being read as a size. A directory row has no size, so its
  // spacing is left alone. A lone word counts as an entry when it has a slash or a dot; "README"
  // has neither, and the empty optional leaves it to the caller.
  const std::pair<string_view, std::optional<string_view>> rows[] = {
      {"123 alice   4096 Jan 15 10:30 notes.txt", "123 alice 4K Jan 15 10:30 notes.txt"},
      {"123 alice 512 Jan 15 10:30 notes.txt", "123 alice 512 Jan 15 10:30 notes.txt"},
      {"123 alice 4096 Jan 15  2023 notes.txt", "123 alice 4K Jan 15 2023 notes.txt"},
      {"123 alice O 4096 Jan 15 10:30 notes.txt", "123 alice O 4K Jan 15 10:30 notes.txt"},
      {"120 bob        Jan 10 10:30 src/", "120 bob        Jan 10 10:30 src/"},
      {"2024-01-15 10:30 2048 build.log", "2024-01-15 10:30 2K build.log"},
      {"2024-01-15 10:30 alice 2048 build.log", "2024-01-15 10:30 alice 2K build.log"},
      {"src/", "src/"},
      {"notes.txt", "notes.txt"},
      {"README", std::nullopt},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(svn::parse_svn_list_entry(in), out) << in;
  // README is accepted here because the columns before it identify the row, although the bare word
  // above is not. Indentation goes, and a size of 3 is below 1024 and stays.
  EXPECT_EQ(svn::compact_svn_list_for_ai("svn list -v ^/trunk\n    123 alice             4096 Jan 15 10:30 notes.txt\n"
                                         "    120 bob                    Jan 10 10:30 src/\n     99 carol            3 Jan 01  2023 README\n"),
            "svn list -v ^/trunk\n123 alice 4K Jan 15 10:30 notes.txt\n120 bob                    Jan 10 10:30 src/\n"
            "99 carol 3 Jan 01 2023 README");
  // With no entries to shorten, the input is returned with its final newline.
  EXPECT_EQ(svn::compact_svn_list_for_ai("svn list\n"), "svn list\n");
}

// Property names are indented by two spaces and their values by four, and that difference decides
// which is which. The heading names the target, so "trunk" is accepted without a dot or a slash.
// Several value lines are joined with spaces, as in "svn:ignore=*.o build". Values printed without
// a heading have no target to attach to and stay on lines of their own.
TEST(VcsSvnCompact, PropertiesStayWithTheirTarget) {
  expect_all(svn::compact_svn_prop_for_ai,
             {
                 {"proplist", "svn proplist src/main.c\nProperties on 'src/main.c':\n  svn:eol-style\n  svn:keywords\n",
                  "svn proplist src/main.c\nPROPS:src/main.c | svn:eol-style; svn:keywords"},
                 {"verbose propget", "svn propget -v svn:ignore .\nProperties on '.':\n  svn:ignore\n    *.o\n    build\n",
                  "svn propget -v svn:ignore .\nPROPS:. | svn:ignore=*.o build"},
                 {"a target without a dot or slash keeps its entries",
                  "svn proplist -v trunk docs\nProperties on 'trunk':\n  svn:mergeinfo\n    /branches/b1:5-9\n"
                  "Properties on 'docs':\n  svn:ignore\n    *.tmp\n",
                  "svn proplist -v trunk docs\nPROPS:trunk | svn:mergeinfo=/branches/b1:5-9\nPROPS:docs | svn:ignore=*.tmp"},
                 {"older one-line values", "svn proplist -v a.c\nProperties on 'a.c':\n  svn:eol-style : native\n",
                  "svn proplist -v a.c\nPROPS:a.c | svn:eol-style=native"},
                 {"set acknowledgement", "svn propset svn:ignore build src/\nproperty 'svn:ignore' set on 'src/'\n",
                  "svn propset svn:ignore build src/\n[set svn:ignore] src/"},
                 {"plain values", "svn propget svn:ignore .\n*.o\nbuild\n", "svn propget svn:ignore .\n*.o\nbuild"},
             });
}

TEST(VcsSvnCompact, WorkingCopyParsers) {
  // Refers to a parser without owning it, so the parser objects have to be declared before the
  // table and outlive it. The reference to the base type lets one table drive parsers of different
  // classes.
  struct Row {
    string_view name;
    const svn::VcsParser& parser;
    string in, out;
  };
  const svn::SvnUpdateParser update;
  const svn::SvnSwitchParser switch_;
  const svn::SvnRelocateParser relocate;
  const svn::SvnExportParser export_;
  const svn::SvnStatusParser status;
  const svn::SvnLockParser lock;
  const svn::SvnUnlockParser unlock;
  const svn::SvnRevertParser revert;
  const svn::SvnCleanupParser cleanup;
  const svn::SvnResolveParser resolve;
  // The same letter is treated differently by command: U becomes M for update but stays U for
  // switch, and a conflict in update becomes "!". Messages with one meaning collapse, so two
  // "Export complete." lines or two cleanup notices give a single ST marker. Lines a parser does
  // not recognise are kept, which is why "Reverted 'Makefile'", a name without slash or dot,
  // appears in full. A lock by an empty user name prints "[lock]" without brackets for the owner.
  const Row rows[] = {
      {"update", update, "svn update\nUpdating '.':\nU    trunk/a/b.c\nA    trunk/new\nUpdated to revision 42.\n",
       "M trunk/a/b.c\nA trunk/new\nr42"},
      {"update target", update, "svn up\nUpdating 'trunk/src':\nD    old.txt\nAt revision 42.\nUpdated 3 files.\n",
       "svn up\ntrunk/src\nD old.txt\nr42\n3 files"},
      {"update conflict", update, "svn update\nC    b/x.c\nSummary of conflicts:\n  Text conflicts: 1\n",
       "! b/x.c\nSummary of conflicts:\nText conflicts: 1"},
      {"update failure", update, "svn update\nsvn: E155004: Run 'svn cleanup' to remove locks\n",
       "!svn: E155004: Run 'svn cleanup' to remove locks"},
      {"switch", switch_, "svn switch ^/branches/b1\nU    src/a.c\nUpdated to revision 9.\nSwitched to new URL: ^/branches/b1\n",
       "U src/a.c\nr9\nswitched"},
      {"relocate", relocate, "svn relocate ^/old ^/new\nRelocated '^/old' to new URL ^/new\nRelocated 'a' to new URL b\n",
       "relocated: ^/old\nrelocate: a -> b"},
      {"export", export_, "svn export\nA    dist/a.c\nExported revision 9.\nExport complete.\nExport complete.\n",
       "A dist/a.c\nr9\nST:[EXPORTED]"},
      {"status", status,
       "svn status\nM       trunk/a.c\n?       notes.txt\n!       gone.c\nX       ext\nStatus against revision:     42\n"
       "Checked out revision 12.\nsrc/deep/file.c\n",
       "M trunk/a.c\n? notes.txt\n! gone.c\nX       ext\nStatus against revision:     42\nsrc/deep/file.c"},
      {"status warning", status, "svn status\nsvn: warning: W155010: The node '/wc/x' was not found.\n",
       "!svn: warning: W155010: The node '/wc/x' was not found."},
      {"lock", lock, "svn lock\n'a.c' locked by user 'alice'.\n'b.c' locked by user ''.\n", "[lock(alice)] a.c\n[lock] b.c"},
      {"lock warning", lock,
       "svn lock\nsvn: warning: W160035: Path '/trunk/a.c' is already locked by user 'bob' in filesystem '/repo/db'\n",
       "!svn: warning: W160035: Path '/trunk/a.c' is already locked by user 'bob' in filesystem '/repo/db'"},
      {"unlock", unlock, "svn unlock\n'a.c' unlocked.\nno quotes   here\n", "[unlock] a.c\nno quotes here"},
      {"unlock warning", unlock, "svn unlock\nsvn: warning: W160040: No lock on path '/trunk/a.c'\n",
       "!svn: warning: W160040: No lock on path '/trunk/a.c'"},
      {"revert", revert, "svn revert\nReverted 'src/a.c'\nReverted 'Makefile'\nsrc/b.c\n",
       "R src/a.c\nReverted 'Makefile'\nsrc/b.c"},
      {"cleanup", cleanup, "svn cleanup\nCleanup completed.\ncleaned up.\n", "ST:[CLEANED]"},
      {"resolve", resolve, "svn resolve\nResolved conflicted state of 'src/a.c'\nResolved: src/b.c.\n",
       "[resolved] src/a.c\n[resolved] src/b.c"},
  };
  for (const Row& r : rows) {
    // Goes through the plugin's shared wrapper instead of calling parse directly, so the expected
    // text is what a tool record would hold.
    EXPECT_EQ(ql::plugins::vcs_plugin::tool_record::process_parser(r.parser, r.in), r.out) << r.name;
  }
  // Blank lines alone give an empty result, which lets a caller tell "nothing to report" from a
  // parsed but short output.
  EXPECT_FALSE(update.parse("\n  \n"));
}

TEST(VcsSvnCompact, OtherRoutesBySubcommandThenByShape) {
  // The output of cat is the content of a file, so it must come back byte for byte: a line like
  // "1. item" is data there, not a list to tidy.
  EXPECT_EQ(svn::compact_svn_other_for_ai("svn cat f.c\n1. item\n"), "svn cat f.c\n1. item\n");
  EXPECT_EQ(svn::compact_svn_other_for_ai("svn info\nURL: ^/x\n"), "svn info\nURL: ^/x");
  // The first line names no svn subcommand, so the "Properties on" heading is what selects the
  // property handler.
  EXPECT_EQ(svn::compact_svn_other_for_ai("some tool\nProperties on 'a.c':\n  svn:eol-style\n"),
            "some tool\nPROPS:a.c | svn:eol-style");
  // Names are looked up as strings, so the compiler cannot notice a mismatch after a rename; this
  // lookup does. Function handlers are registered with their namespace, parser classes without it.
  for (string_view name : {"vcs_svn_plugin::compact_svn_log_for_ai", "vcs_svn_plugin::compact_svn_commit_for_ai",
                           "SvnStatusParser", "SvnResolveParser", "vcs_svn_plugin::compact_svn_other_for_ai"}) {
    EXPECT_NE(vp::compactor_named(name), nullptr) << name;
  }
}

// One echoed sample per command through the plugin with the compact mode on: with the shipped route
// capability the subcommand picks the handler; without one only the content tests decide, and what they
// do not recognise takes the generic line pass (which keeps every line).
TEST(VcsSvnCompact, EchoedCommandsThroughThePlugin) {
  // The two expected texts belong to the same input under two routes. An empty second text is
  // shorthand for "no difference", so a row whose output really is empty without the capability
  // could not be expressed here.
  struct Row {
    string_view name;
    string in;
    string shipped, bare;  // bare empty: the same as shipped
  };
  // Results can differ from the direct handler tests because the plugin applies further steps: the
  // log date reads 20240201 here and 2024-02-01 there, and the diff gains old-rev and new-rev
  // lines. The bare column shows what depends on knowing the subcommand. In the failed commit, for
  // example, the error line is still present without it but loses its "!".
  const Row rows[] = {
      {"commit", "svn commit -m x\nSending        a.c\nTransmitting file data .done\nCommitted revision 7.\n",
       "svn commit -m x\nM a.c\nr7\n", ""},
      {"failed commit", "svn commit -m x\nSending        a.c\nsvn: E155011: File '/wc/a.c' is out of date\n",
       "svn commit -m x\nM a.c\n!svn: E155011: File '/wc/a.c' is out of date\n",
       "svn commit -m x\nM a.c\nsvn: E155011: File '/wc/a.c' is out of date\n"},
      {"log", "svn log -l 1\n" + kRule + "\nr7 | bob | 2024-02-01 09:00:00 +0000 (Thu, 01 Feb 2024) | 1 line\n\n"
                  "Initial import of the tree\n" + kRule + "\n",
       "svn log -l 1\nr7 | bob | 20240201 09:00 | CM:Initial import of the tree\n", ""},
      {"diff removing a comment line",
       "svn diff\nIndex: q.sql\n" + string(67, '=') + "\n--- q.sql\t(revision 3)\n+++ q.sql\t(working copy)\n"
       "@@ -1,4 +1,2 @@\n select 1;\n--- comment\n-----------\n ==========\n",
       "svn diff\nold-rev: 3\nnew-rev: working-copy\nDIFF:q.sql\n@@ -1,4 +1,2 @@\n select 1;\n--- comment\n-----------\n"
       " ==========\n",
       ""},
      {"update", "svn update\nUpdating '.':\nU    trunk/a/b.c\nA    trunk/new\nUpdated to revision 42.\n",
       "svn update\nM trunk/a/b.c\nA trunk/new\nr42\n", "svn update\n\nU trunk/a/b.c\nA trunk/new\nrev: 42\n"},
      {"status", "svn status\nM       trunk/a.c\n?       notes.txt\n", "svn status\nM trunk/a.c\n? notes.txt\n", ""},
      {"lock", "svn lock a.c\n'a.c' locked by user 'alice'.\n", "svn lock a.c\n[lock(alice)] a.c\n", "svn lock a.c\nlock a.c by alice\n"},
      {"resolve", "svn resolve --accept working src/a.c\nResolved conflicted state of 'src/a.c'\n",
       "svn resolve --accept working src/a.c\n[resolved] src/a.c\n",
       "svn resolve --accept working src/a.c\nResolved conflicted state of 'src/a.c'\n"},
      {"merge", "svn merge ^/trunk\n--- Merging r5 through r9 into '.':\nU    a.c\nU    b.c\nC    c.c\nU    d.c\n"
                "U    e.c\nSummary of conflicts:\n  Text conflicts: 1\n",
       "svn merge ^/trunk\n[MERGE] r5-r9: 4 updated, 1 conflicts\nC    c.c\n",
       "svn merge ^/trunk\n--- Merging r5 through r9 into '.':\nU a.c\nU b.c\nC c.c\nU d.c\nU e.c\nSummary of "
       "conflicts:\n  Text conflicts: 1\n"},
      {"info", "svn info\nPath: .\nURL: https://svn.example.com/repo/trunk\nRevision: 12\nNode Kind: directory\n",
       "svn info\n[Path] .\nurl https://svn.example.com/repo/trunk\nRev: 12 | Kind: dir\n", ""},
      {"list", "svn list -v\n    123 alice             4096 Jan 15 10:30 notes.txt\n",
       "svn list -v\n123 alice 4K Jan 15 10:30 notes.txt\n", ""},
      {"proplist", "svn proplist -v a.c\nProperties on 'a.c':\n  svn:eol-style\n    native\n",
       "svn proplist -v a.c\nPROPS:a.c | svn:eol-style=native\n", ""},
      {"switch", "svn switch ^/branches/b1\nD    trunk/gone.c\nSwitched to new URL: ^/branches/b1\n",
       "svn switch ^/branches/b1\nD trunk/gone.c\nswitched\n", ""},
      {"relocate", "svn relocate ^/old ^/new\nRelocated '^/old' to new URL ^/new\n", "svn relocate ^/old ^/new\nrelocated: ^/old\n",
       ""},
      {"export", "svn export ^/trunk dist\nA    dist/a.c\nExported revision 9.\n", "svn export ^/trunk dist\nA dist/a.c\nr9\n",
       "svn export ^/trunk dist\nA dist/a.c\nExported revision 9.\n"},
      {"unlock", "svn unlock a.c\n'a.c' unlocked.\n", "svn unlock a.c\n[unlock] a.c\n", "svn unlock a.c\nunlock a.c\n"},
      {"revert", "svn revert src/a.c\nReverted 'src/a.c'\n", "svn revert src/a.c\nR src/a.c\n", "svn revert src/a.c\nR 'src/a.c'\n"},
      {"cleanup", "svn cleanup\nCleanup completed.\n", "svn cleanup\nST:[CLEANED]\n", "svn cleanup\ncleanup done\n"},
  };
  // Built from the capabilities that ship inside the program, which serve here as the route
  // without the svn entry.
  const vp::VcsRoute bare = vp::VcsRoute::from_capabilities(pcl::builtin_run_route_capabilities());
  for (const Row& r : rows) {
    EXPECT_EQ(compact(r.in), r.shipped) << r.name << " (shipped route)";
    // Replaces the route until the end of this loop pass. The shipped check has to come before it,
    // and its destruction at the closing brace gives the next row the default route again.
    vp::ScopedVcsRoute scoped(bare);
    EXPECT_EQ(compact(r.in), r.bare.empty() ? r.shipped : r.bare) << r.name << " (no route capability)";
  }
}

// Every echoed output of the module's fixtures, with the mode on: no failure or warning line of the tool
// goes missing (each comes back flagged), and nothing reads longer than the output itself.
TEST(VcsSvnCompact, FixturesKeepEveryFailureAndNeverGrow) {
  // The folder is found relative to the test data path set by the build. The iterator throws when
  // the folder does not exist, so a wrong path fails the test.
  const std::filesystem::path folder = std::filesystem::path(QL_TEST_DATA).parent_path() / "python" / "fixtures" / "svn_outputs";
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".txt") continue;
    ++seen;
    // Binary mode keeps the bytes as stored, including carriage returns, which text mode would
    // translate on Windows.
    std::ifstream in(entry.path(), std::ios::binary);
    const string text(std::istreambuf_iterator<char>(in), {});
    const string out = compact(text);
    // The helper returns one of its two arguments, falling back to the original when the compacted
    // text is no gain. Getting the compacted text back shows that this fallback was not needed.
    EXPECT_EQ(ql::core::utils::roi::prefer_non_expanding(text, out), out) << entry.path();
    for (const auto& l : svn::svn_lines(text)) {
      // Uses the module's own test for failure lines, then looks for the flagged form and not the
      // raw line, so an error that survives without its mark fails too.
      if (auto flagged = svn::svn_error_flag(l.trimmed)) {
        EXPECT_NE(out.find(*flagged), string::npos) << entry.path() << "\n" << out;
      }
    }
  }
  // Guards against a hollow pass: with no matching files the loop would check nothing and still
  // succeed. Lower the number if fixtures are removed on purpose.
  EXPECT_GE(seen, 20u);
}

}  // namespace
