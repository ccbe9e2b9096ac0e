#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "plugins/vcs_darcs_plugin/darcs_compact.hpp"
#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/types.hpp"
#include "vcs_compact_harness.hpp"

namespace {

using namespace ql::plugins::vcs_darcs_plugin;
using ql::plugins::vcs_plugin::ScopedVcsRoute;
using ql::plugins::vcs_plugin::VcsRoute;

struct Row {
  std::string (*entry)(std::string_view);
  std::string_view in, out;
};

constexpr std::string_view kLog =
    "darcs log --last 1\n"
    "patch 5a2b3c4d5e6f708192a3b4c5d6e7f80912a3b4c5\n"
    "Author: Dev One <dev1@example.com>\n"
    "Date:   Mon Jan 15 14:30:22 CET 2024\n"
    "  * Fix the parser\n"
    "\n"
    "    M ./src/a.c -2 +3\n";

TEST(VcsDarcsCompact, StructuredLog) {
  EXPECT_EQ(*compact_darcs_log_structured(kLog),
            "darcs log --last 1\nCR:Mon Jan 15 14:30:22 CET 2024 OW:@Dev One <dev1@example.com> "
            "@5a2b3c4d5e6f708192a3b4c5d6e7f80912a3b4c5 CM:Fix the parser\n  M ./src/a.c -2 +3");
  const std::pair<std::string_view, std::string_view> rows[] = {
      // Every part absent but the date: "CR:" alone; a later date line replaces the opening one.
      {"patch 2024-01-15 14:30:22 UTC\n", "patch 2024-01-15 14:30:22 UTC\nCR:2024-01-15 14:30:22"},
      {"patch 2024-01-15 14:30:22 UTC\nDate: Tue\n", "patch 2024-01-15 14:30:22 UTC\nCR:Tue"},
      // Two titles and a free comment line make one name; a lower-case author: line sets the author.
      {"x\npatch abc\n* one\n* two\nmore words\nauthor: Ann\n", "x\nOW:@Ann @abc CM:one two more words"},
      // Opened by an author line: the title keeps its asterisk, a lower-case author: line is name text.
      {"Author: Ann\n* fix\nauthor: Bob\nDate: Mon\nA ./b.c\nAuthor: Cy\n",
       "Author: Ann\nCR:Mon OW:@Ann CM:* fix author: Bob\n  A ./b.c\nOW:@Cy"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(*compact_darcs_log_structured(in), out) << in;
  EXPECT_FALSE(compact_darcs_log_structured("darcs log\nnothing here\n"));
  EXPECT_FALSE(compact_darcs_log_structured(" \n\n"));
}

TEST(VcsDarcsCompact, DispatcherRoads) {
  const Row rows[] = {
      // 49 bytes stay byte for byte; 50 are processed.
      {compact_darcs_dispatch, "darcs push\nShall I push this patch? (yes/no) yes\n", "darcs push\nShall I push this patch? (yes/no) yes\n"},
      {compact_darcs_dispatch, "darcs push\nShall I push this patch? (yes/no) yes!\n", "darcs push"},
      // Generic path: the first echoed line passes, errors are flagged once, a second echoed line is judged.
      {compact_darcs_dispatch,
       "darcs push --all\nError: Failed to connect\n!!already failed\ndarcs failed: no repository\nyes\nPushing to x\n",
       "darcs push --all\n!Error: Failed to connect\n!!already failed\n!darcs failed: no repository\nPushing to x"},
      // Log path: echoed log lines and the patch headers, kept when shorter.
      {compact_darcs_dispatch, kLog,
       "darcs log --last 1\nCR:Mon Jan 15 14:30:22 CET 2024 OW:@Dev One <dev1@example.com> "
       "@5a2b3c4d5e6f708192a3b4c5d6e7f80912a3b4c5 CM:Fix the parser\n  M ./src/a.c -2 +3"},
      // A log with no patch is not emptied: the generic path keeps its lines.
      {compact_darcs_dispatch, "darcs changes --count\nfailed to read the inventory of this repository\n",
       "darcs changes --count\n!failed to read the inventory of this repository"},
      {compact_darcs_log_for_ai, "/usr/bin/darcs log -s\nThere are no patches in this repository yet.\n",
       "/usr/bin/darcs log -s\nThere are no patches in this repository yet."},
      // Amend and rebase pairs fold into one line; a half pair keeps its line.
      {compact_darcs_dispatch, "darcs amend -p fix\nOld message: Fix parser\nNew message: Fix the parser\nAmending patch x\n",
       "darcs amend -p fix\nAMEND:Fix parser->Fix the parser"},
      {compact_darcs_dispatch, "darcs amend -p fix\nOld message: Fix parser\nFinished amending patch now\n",
       "darcs amend -p fix\nOld message: Fix parser\nFinished amending patch now"},
      {compact_darcs_dispatch, "darcs rebase pull\nRebasing from: ../upstream\nRebasing to: trunk\nRebase in progress\n",
       "darcs rebase pull\nREBASE:../upstream->trunk"},
      {compact_darcs_dispatch, "darcs rebase pull\nRebasing from: ../upstream\nsome other message here\n",
       "darcs rebase pull\nRebasing from: ../upstream\nsome other message here"},
      // Obliterate: errors before the patch-listing tags.
      {compact_darcs_dispatch, "darcs obliterate -p x\npatch: Fix the parser\nError: Failed to read x\nAbout to delete\n",
       "darcs obliterate -p x\nD:patch: Fix the parser\n!Error: Failed to read x"},
      // Status: letters with their blank, later echoed commands dropped, the tool's own error kept.
      {compact_darcs_dispatch,
       "darcs whatsnew -s\nM ./src/main.c -1 +2\nR  old.txt\ndarcs whatsnew\ndarcs: odd\ndarcs failed: not a repository\n",
       "darcs whatsnew -s\nM:./src/main.c -1 +2\nR:old.txt\ndarcs: odd\n!darcs failed: not a repository"},
      {compact_darcs_dispatch, "darcs record -m x\nRecording changes in \"x\":\nFinished recording patch 'x'\n",
       "darcs record -m x\nFinished recording patch 'x'"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.entry(row.in), row.out) << row.in;
  EXPECT_EQ(cost_gate("abcd", "wxyz"), "abcd");
  EXPECT_EQ(cost_gate("abcd", "xyz"), "xyz");
  EXPECT_TRUE(is_darcs_noise("  No changes!  "));
  EXPECT_FALSE(is_darcs_noise("no changes"));
}

TEST(VcsDarcsCompact, ParsersAndGuards) {
  const DarcsDiffParser diff;
  const DarcsStatusParser status;
  const DarcsRecordParser record;
  struct ParserRow {
    const VcsParser& parser;
    std::string_view in, out;
  };
  const ParserRow rows[] = {
      {diff, "DARCS DIFF -u\nIndex: src/main.c\n----\n@@ -1,2 +1,2 @@\n  context\n-----\n+\nhunk ./src/a.c 3\n",
       "--- src/main.c\n+++ src/main.c\n@@ -1,2 +1,2 @@\n  context\n-----\n+\n./src/a.c"},
      // A first record that is a context line keeps its indent.
      {diff, "@@ -1 +1 @@\n  first\n", "@@ -1 +1 @@\n  first"},
      {status, "darcs status\nM  ./a.c\nhunk ./src/b.c 12\n", "M ./a.c\n./src/b.c"},
      {record, "darcs record -a\nAuthor: Dev One\nauthor: x\nDate: today\n", "au:Dev One\nau:author: x\nDate: today"},
      {record, "darcs record -a\n", "darcs record -a\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(process_parser(row.parser, row.in), row.out) << row.in;
  // The guarded entries put the echoed command back in front.
  EXPECT_EQ(compact_darcs_status_for_ai("darcs status\nM  ./a.c\n"), "darcs status\nM ./a.c");
  EXPECT_EQ(compact_darcs_diff_for_ai("darcs diff\nIndex: a.c\n"), "darcs diff\n--- a.c\n+++ a.c");
  EXPECT_EQ(ql::plugins::vcs_plugin::tool_record::render_record(*parse_darcs_hunk_record("hunk ./x.c 4"),
                                                                ql::plugins::vcs_plugin::tool_record::RecordStyle::Darcs),
            "./x.c");
  EXPECT_FALSE(parse_darcs_hunk_record("hunk  "));
}

TEST(VcsDarcsCompact, ThroughTheCompactModeWithAndWithoutARoute) {
  struct TwoWays {
    std::string_view in, shipped, bare;
  };
  // Without a route capability no command is read: the text is no log block and takes the generic fallback.
  const TwoWays rows[] = {
      {kLog,
       "darcs log --last 1\nCR:Mon Jan 15 14:30:22 CET 2024 OW:@Dev One <dev1@example.com> "
       "@5a2b3c4d5e6f708192a3b4c5d6e7f80912a3b4c5 CM:Fix the parser\nM ./src/a.c -2 +3\n",
       "darcs log --last 1\npatch 5a2b3c4d5e6f708192a3b4c5d6e7f80912a3b4c5\nau:Dev One <dev1@example.com>\n"
       "Date: Mon Jan 15 14:30:22 CET 2024\n* Fix the parser\n\nM ./src/a.c -2 +3\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(ql::test::compact_mode_on(row.in).text, row.shipped) << row.in;
  const VcsRoute bare = VcsRoute::from_capabilities({});
  ScopedVcsRoute scoped(bare);
  for (const auto& row : rows) EXPECT_EQ(ql::test::compact_mode_on(row.in).text, row.bare) << row.in;
}

TEST(VcsDarcsCompact, EveryRoutedHandlerIsBuilt) {
  for (std::string_view name : {"DarcsRecordParser", "DarcsAmendParser", "DarcsObliterateParser", "DarcsWhatsnewParser",
                                "vcs_darcs_plugin::compact_darcs_status_for_ai", "vcs_darcs_plugin::compact_darcs_diff_for_ai",
                                "vcs_darcs_plugin::compact_darcs_log_family_for_ai",
                                "vcs_darcs_plugin::compact_darcs_other_for_ai"}) {
    EXPECT_NE(ql::plugins::vcs_plugin::compactor_named(name), nullptr) << name;
  }
}

}  // namespace
