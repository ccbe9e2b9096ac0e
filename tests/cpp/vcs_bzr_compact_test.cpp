#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "plugins/vcs_bzr_plugin/bzr_compact.hpp"
#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/types.hpp"
#include "vcs_compact_harness.hpp"

namespace {

using namespace ql::plugins::vcs_bzr_plugin;
using ql::test::Compacted;
using ql::plugins::vcs_plugin::ScopedVcsRoute;
using ql::plugins::vcs_plugin::VcsRoute;

Compacted compact(std::string_view text) { return ql::test::compact_mode_on(text); }

constexpr std::string_view kLog =
    "bzr log -l1\n"
    "------------------------------------------------------------\n"
    "revno: 42\n"
    "committer: Dev One <dev1@example.com>\n"
    "branch nick: trunk\n"
    "timestamp: Mon 2024-01-15 14:30:22 +0100\n"
    "message:\n"
    "  Fix the parser\n"
    "  and add tests\n";

TEST(VcsBzrCompact, LogRecords) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {kLog, "bzr log -l1\nr42 Mon 2024-01-15 14:30:22 +0100 OW:@Dev One CM:Fix the parser and add tests"},
      // No committer, timestamp or message.
      {"bzr log -r7\nrevno: 7\n", "bzr log -r7\nr7"},
      // A one-line "message: Fix" holds a colon and is not indented; tags and author lines are ignored.
      {"bzr log -r3\nrevno: 3\ntags: 1.0\nauthor: X\nmessage: Fix\n", "bzr log -r3\nr3"},
      // A revno line right after a block's last line starts the next revision.
      {"bzr log -l2\nrevno: 2\nmessage:\n  two\nrevno: 1\nmessage:\n  one\n", "bzr log -l2\nr2 CM:two\nr1 CM:one"},
      // Merged revisions: the indented dashes end the block, the indented revno starts its own.
      {"bzr log -n0\nrevno: 5 [merge]\nmessage:\n  merge it\n    ------------------------------------------------------------\n"
       "    revno: 4.1.1\n    committer: Ann <a@b>\n    message:\n      side work\n",
       "bzr log -n0\nr5 [merge] CM:merge it\nr4.1.1 OW:@Ann CM:side work"},
      // A blank line inside an indented message: the message goes on while the next line is indented.
      {"bzr log -l1\nrevno: 9\nmessage:\n  First paragraph\n\n  second paragraph\nrevno: 8\nmessage:\n  eight\n",
       "bzr log -l1\nr9 CM:First paragraph second paragraph\nr8 CM:eight"},
      // Without a revno line the fallback keeps the command and drops dashes and noise.
      {"bzr log --line\n------------\n42: Dev One 2024-01-15 Fix the parser\nYou are missing 2 revisions.\n",
       "bzr log --line\n42: Dev One 2024-01-15 Fix the parser"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(compact_bzr_log_cmd(in), out) << in;
}

TEST(VcsBzrCompact, DispatcherAndEntries) {
  struct Row {
    std::string (*entry)(std::string_view);
    std::string_view in, out;
  };
  const Row rows[] = {
      // Under 30 bytes: unchanged, whatever the command.
      {compact_bzr_dispatch, "bzr status\nmodified:\n  a.c\n", "bzr status\nmodified:\n  a.c\n"},
      // Status pass: long headings, short status columns, later echoed commands dropped.
      {compact_bzr_dispatch, "bzr status\nmodified:\n  src/a.c\n+N  foo.txt\n?   notes\nM  README.txt\nbzr status\n",
       "bzr status\nST:M \nsrc/a.c\nST:A foo.txt\nST:? notes\nST:M README.txt"},
      // General pass: error keywords flagged once, long statuses mapped, noise dropped.
      {compact_bzr_dispatch, "bzr update\nText conflict in foo.c\n!already marked\nAll changes applied successfully.\n",
       "bzr update\n!Text conflict in foo.c\n!already marked"},
      {compact_bzr_dispatch, "bzr revert\nreverted src/a.c\nM  src/b.c\n", "bzr revert\nST:R src/a.c\nM  src/b.c"},
      {compact_bzr_dispatch, "bzr commit -m x\nCommitting to: /srv/trunk/\nmodified src/a.c\nCommitted revision 9.\n",
       "bzr commit -m x\nST:M src/a.c"},
      // Push keeps its first echoed command only; pull keeps every one.
      {compact_bzr_dispatch, "bzr push ../mirror\nbzr push again\nPushed up to revision 9.\n",
       "bzr push ../mirror\nPushed up to revision 9."},
      {compact_bzr_dispatch, "bzr pull\nbzr pull --overwrite\nNow on revision 12.\n",
       "bzr pull\nbzr pull --overwrite\nNow on revision 12."},
      // The clean marker: a status text of noise only.
      {compact_bzr_status_for_ai, "bzr status\nYou are missing 2 revisions.\n", "bzr status\nST:[CLEAN]"},
      {compact_bzr_status_for_ai, "bzr st\nYou are missing 2 revisions in the branch.\n", "bzr st\nST:[CLEAN]"},
      // The marker would make "bzr st" longer: the input stays.
      {compact_bzr_status_for_ai, "bzr st", "bzr st"},
      // A pull of noise only earns no marker.
      {compact_bzr_log_family_for_ai, "bzr pull\nYou are missing 2 revisions in the branch.\n", "bzr pull"},
      // The anchor goes back in front when the dispatcher dropped it.
      {compact_bzr_other_for_ai, "bzr info --verbose\nconflict: a very long line here\n",
       "bzr info --verbose\n!conflict: a very long line here"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.entry(row.in), row.out) << row.in;
  EXPECT_EQ(*map_bzr_long_status("modified:"), "ST:M ");
  EXPECT_EQ(*map_bzr_long_status("Unknown:  x.tmp"), "ST:? x.tmp");
  EXPECT_FALSE(map_bzr_long_status("unknown x.tmp"));
  EXPECT_TRUE(is_bzr_noise("  Committed revision 12."));
  EXPECT_FALSE(is_bzr_noise("Committed a change"));
}

TEST(VcsBzrCompact, Parsers) {
  const BzrDiffParser diff;
  const BzrPullParser pull;
  const BzrPushParser push;
  const BzrMergeParser merge;
  const BzrResolveParser resolve;
  const BzrBranchParser branch;
  struct Row {
    const VcsParser& parser;
    std::string_view in, out;
  };
  const Row rows[] = {
      {diff,
       "bzr diff -r 3\n=== modified file 'src/main.c'\n=== added file 'x'\n--- src/main.c\t2024-01-01\n"
       "+++ src/main.c\t2024-01-02\n@@ -1,3 +1,3 @@\n context\n-old\n+new\n======\n----------\n",
       "DIFF://src/main.c\n=== added file 'x'\n--- src/main.c\t2024-01-01\n+++ src/main.c\t2024-01-02\n@@ -1,3 +1,3 @@\n"
       " context\n-old\n+new"},
      // Inside a hunk a removed "---" line ("----") and a leading context line stay as written.
      {diff, "@@ -1,3 +1,2 @@\n  indented context\n----\n+++\n-x\n--\n",
       "@@ -1,3 +1,2 @@\n  indented context\n----\n+++\n-x\n--"},
      {pull, "bzr pull\nNow on revision 12.\nPulled 3 revisions.\n", "pull 3 revs\nNow on revision 12."},
      {pull, "bzr pull\nPulled 3 revisions.\nTotal 40 revisions\n", "pull 3/40 revs"},
      {pull, "bzr pull\nPulled revision 5\n", "Pulled revision 5"},
      {push, "bzr push ../mirror\nNo remote branch to push to.\n", "push: no remote -> ../mirror"},
      {push, "To push to a branch, use:\nNo remote branch to push to.\n", "push: no remote"},
      {push, "bzr push lp:proj\nPushed up to revision 7.\n", "push lp:proj\nPushed up to revision 7."},
      {merge, "bzr merge\nMerging from: ../trunk\nAll changes applied successfully.\n", "merge ../trunk\napplied"},
      {resolve, "bzr resolve\nResolved conflicts in:\nsrc/a.c\nsrc/b.c\n2 conflicts left\nsrc/c.c\n",
       "ST:resolved src/a.c\nST:resolved src/b.c\n2 conflicts left\nsrc/c.c"},
      {branch, "bzr branch trunk feature\nBranched 42 revisions.\n", "branch trunk feature\n42 revs"},
      {branch, "bzr branch\n", "bzr branch"},
      {merge, "  a   b  \n", "a b"},
  };
  for (const auto& row : rows) EXPECT_EQ(process_parser(row.parser, row.in), row.out) << row.in;
  EXPECT_EQ(parse_bzr_revision_count_line("Pulled +7 revisions.", "Pulled "), 7u);
  EXPECT_FALSE(parse_bzr_revision_count_line("Pulled 99999999999999999999 revisions.", "Pulled "));
  EXPECT_FALSE(parse_bzr_revision_count_line("Pulled + revisions.", "Pulled "));
  EXPECT_EQ(parse_bzr_total_revisions_line("Total 12 revisions"), 12u);
}

// A parser whose records print only white space.
struct BlankRecords final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view) const override {
    return to_doc_if_any({VcsRecord::Plain{"  "}, VcsRecord::Verbatim{""}}, 1);
  }
};

// Records that print nothing: only a status command's text gains the clean marker; a merge, diff or pull
// whose parse printed nothing says nothing about the tree and keeps its text.
TEST(VcsBzrCompact, AnEmptyParseClaimsACleanTreeOnlyForStatusCommands) {
  const BlankRecords blank;
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"bzr status\n  \n", "bzr status\nST:[CLEAN]"},
      {"bzr st -S\n", "bzr st -S\nST:[CLEAN]"},
      {"bzr resolve --all\n", "bzr resolve --all\nST:[CLEAN]"},
      {"bzr merge ../other\nAll changes applied successfully.\n", "bzr merge ../other\nAll changes applied successfully.\n"},
      {"bzr diff -r 3\n", "bzr diff -r 3\n"},
      {"bzr pull\n", "bzr pull\n"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(process_parser(blank, in), out) << in;
}

TEST(VcsBzrCompact, ThroughTheCompactMode) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {kLog, "bzr log -l1\nr42 Mon 20240115 14:30 +0100 OW:@Dev One CM:Fix the parser and add tests\n"},
      {"bzr status\nYou are missing 2 revisions.\n", "bzr status\nST:[CLEAN]\n"},
      {"bzr pull\nNow on revision 12.\nPulled 3 revisions.\n", "bzr pull\npull 3 revs\nNow on revision 12.\n"},
      {"bzr diff\n=== modified file 'src/main.c'\n--- src/main.c\n+++ src/main.c\n@@ -1,2 +1,2 @@\n ctx\n-old\n+new\n",
       "bzr diff\nDIFF://src/main.c\n--- src/main.c\n+++ src/main.c\n@@ -1,2 +1,2 @@\n ctx\n-old\n+new\n"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(compact(in).text, out) << in;
}

// The same entries without any route capability: no command word is read, so every text takes the
// general pass and no status command earns the clean marker.
TEST(VcsBzrCompact, WithoutARouteCapabilityNoCommandIsRead) {
  struct Row {
    std::string (*entry)(std::string_view);
    std::string_view in, shipped, bare;
  };
  const Row rows[] = {
      {compact_bzr_status_for_ai, "bzr status\nYou are missing 2 revisions.\n", "bzr status\nST:[CLEAN]", "bzr status"},
      {compact_bzr_log_family_for_ai, kLog, "bzr log -l1\nr42 Mon 2024-01-15 14:30:22 +0100 OW:@Dev One CM:Fix the parser and add tests",
       "bzr log -l1\n------------------------------------------------------------\nrevno: 42\ncommitter: Dev One <dev1@example.com>\n"
       "branch nick: trunk\ntimestamp: Mon 2024-01-15 14:30:22 +0100\nmessage:\nFix the parser\nand add tests"},
      {compact_bzr_dispatch, "bzr revert\nreverted src/a.c\nM  src/b.c\n", "bzr revert\nST:R src/a.c\nM  src/b.c",
       "bzr revert\nST:R src/a.c\nM  src/b.c"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.entry(row.in), row.shipped) << row.in;
  const VcsRoute bare = VcsRoute::from_capabilities({});
  ScopedVcsRoute scoped(bare);
  for (const auto& row : rows) EXPECT_EQ(row.entry(row.in), row.bare) << row.in;
}

TEST(VcsBzrCompact, EveryRoutedHandlerIsBuilt) {
  for (std::string_view name : {"BzrResolveParser", "BzrPullParser", "BzrPushParser", "BzrMergeParser", "BzrBranchParser",
                                "vcs_bzr_plugin::compact_bzr_status_for_ai", "vcs_bzr_plugin::compact_bzr_diff_for_ai",
                                "vcs_bzr_plugin::compact_bzr_log_family_for_ai", "vcs_bzr_plugin::compact_bzr_other_for_ai"}) {
    EXPECT_NE(ql::plugins::vcs_plugin::compactor_named(name), nullptr) << name;
  }
}

}  // namespace
