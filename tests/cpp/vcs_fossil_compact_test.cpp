/*
 * Checks the Fossil compactors, first as plain functions and parsers and then through the whole
 * compact mode. The dispatcher reads the echoed command on the first line and sends the text down
 * a road for status, sync, undo or a general pass; the guarded entries add the command again when
 * a compactor lost it. The last tests compare the same text with and without route capabilities,
 * and check that handler names lead to real compactors. The route is changed through a scope
 * object, so the order of steps matters there.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "plugins/vcs_fossil_plugin/fossil_compact.hpp"
#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/types.hpp"
#include "vcs_compact_harness.hpp"

namespace {

using namespace ql::plugins::vcs_fossil_plugin;
using ql::plugins::vcs_plugin::ScopedVcsRoute;
using ql::plugins::vcs_plugin::VcsRoute;

// Keeps only the text of the harness result; the mode label is not checked here.
std::string compact(std::string_view text) { return ql::test::compact_mode_on(text).text; }

// Holding the function in the row lets one table run inputs through different entry points.
struct Row {
  std::string (*entry)(std::string_view);
  std::string_view in, out;
};

TEST(VcsFossilCompact, DispatcherRoads) {
  // The first row has 31 bytes and is under the limit, so its conflict is not even flagged. In the
  // longer rows, a word without a short form, such as MISSING or MERGE, keeps its line as written.
  // The second echoed command survives the general pass but not the status road. A failed sync
  // keeps its error line and drops the server's remark after it.
  const Row rows[] = {
      // Under 50 bytes: unchanged.
      {compact_fossil_dispatch, "fossil update\nCONFLICT src/x.c\n", "fossil update\nCONFLICT src/x.c\n"},
      // General pass: errors flagged before the status words, meta lines dropped.
      {compact_fossil_dispatch,
       "fossil update trunk\nrepository: /home/x/repo.fossil\nCONFLICT src/x.c\nMODIFIED src/y.c\ndone.\nfossil update\n",
       "fossil update trunk\n!CONFLICT src/x.c\nST:M src/y.c\nfossil update"},
      // Status command: status words, one-letter codes with their blank, later commands dropped.
      {compact_fossil_dispatch,
       "fossil status\ncheckout: 1a2b3c 2024-01-15\nEDITED     src/a.c\nA  new.txt\nMISSING    src/b.c\nfossil status\n",
       "fossil status\nST:M src/a.c\nA:new.txt\nMISSING    src/b.c"},
      // Sync: the command and the Pull:/Push: lines; a failed sync keeps its error.
      {compact_fossil_dispatch,
       "fossil sync\nSync with https://example.com/repo\nRound-trips: 1   Artifacts sent: 0  received: 0\nPull: 12\nPush: 3\n",
       "fossil sync\nPull: 12\nPush: 3"},
      {compact_fossil_dispatch,
       "fossil sync\nSync with https://example.com/repo\nError: login failed\nserver says: 401 not authorized\n",
       "fossil sync\n!Error: login failed"},
      // Undo: the reverted version; an error stays.
      {compact_fossil_dispatch, "fossil undo\nReverting to version abc123\nUNDO    src/a.c\nundo successful\n",
       "fossil undo\nREVERT:@abc123"},
      {compact_fossil_dispatch, "fossil undo\nfailed: nothing to undo in this checkout right now\n",
       "fossil undo\n!failed: nothing to undo in this checkout right now"},
      {compact_fossil_dispatch, "fossil merge trunk\nMERGE src/a.c\nUPDATE src/b.c\ndone.\n",
       "fossil merge trunk\nMERGE src/a.c\nUPDATE src/b.c"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.entry(row.in), row.out) << row.in;
  // Called alone, the mapping turns a conflict into "ST:!". The dispatcher never shows this form
  // in the rows above because it flags errors first, giving "!CONFLICT src/x.c"; swapping the two
  // steps would change that output.
  EXPECT_EQ(*map_fossil_status("CONFLICT  src/x.c"), "ST:! src/x.c");
  // Without a blank after the word there is no status, so a longer word that merely starts with
  // EDITED is not cut in two.
  EXPECT_FALSE(map_fossil_status("EDITEDsrc/a.c"));
  // Blanks around the line do not hide it from the rule.
  EXPECT_TRUE(is_fossil_narrative("  Done.  "));
  // Capitals make no difference to this key: the lower-case "local-root:" is dropped as well in
  // the entry tests.
  EXPECT_TRUE(is_fossil_meta_noise("Local-Root: /home/x"));
}

TEST(VcsFossilCompact, Timeline) {
  // Two layouts are read: date, owner, hash and comment, or a bracketed hash, date, time and an
  // optional bracketed owner. Both come out as hash, date, owner and comment, and an empty "[]"
  // adds no owner. A day heading, a line that starts with a time and a hash without a date fit
  // neither layout and stay as written.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"2024-01-15 dev1 1a2b3c4d Fix the parser", "@1a2b3c4d 2024-01-15 OW:@dev1 Fix the parser"},
      {"[1a2b3c4d] 2024-01-15 14:30:22", "@1a2b3c4d 2024-01-15 14:30:22"},
      // The comment after a bracketed owner is kept.
      {"[1a2b3c4d] 2024-01-15 14:30:22 [dev1] Fix the parser", "@1a2b3c4d 2024-01-15 14:30:22 OW:@dev1 Fix the parser"},
      {"[1a2b3c4d] 2024-01-15 14:30:22 [] Fix", "@1a2b3c4d 2024-01-15 14:30:22 Fix"},
      {"[1a2b3c4d] 2024-01-15 14:30:22 Fix the parser", "@1a2b3c4d 2024-01-15 14:30:22 Fix the parser"},
      {"=== 2024-01-15 ===", "=== 2024-01-15 ==="},
      {"14:30:22 [1a2b3c] Fix (user: dev1)", "14:30:22 [1a2b3c] Fix (user: dev1)"},
      {"[1a2b3c4d] single", "[1a2b3c4d] single"},
  };
  for (const auto& [in, out] : rows) {
    // Each sample is placed between the command and two lines that must vanish, a user line and a
    // second echoed command, so every row checks the filtering too.
    const std::string text = "fossil timeline -n 5\n" + std::string(in) + "\nuser: dev1\nfossil timeline\n";
    EXPECT_EQ(compact_fossil_timeline(text), "fossil timeline -n 5\n" + std::string(out)) << in;
  }
}

TEST(VcsFossilCompact, EntriesAndDiffs) {
  const Row rows[] = {
      // The guard puts the anchor back when the compactor dropped it, even when that is longer.
      {compact_fossil_log_for_ai, "  fossil info\nrepository: /home/x/repo.fossil\nlocal-root: /home/x/\n",
       "fossil info"},
      {compact_fossil_other_for_ai, "fossil info trunk\nrepository: /home/x/repo.fossil\nproject-name: x\n",
       "fossil info trunk\nproject-name: x"},
      // A changes listing takes the status road.
      {compact_fossil_diff_for_ai, "fossil changes\nADDED      src/new.c\nEDITED     src/a.c\n",
       "fossil changes\nST:A src/new.c\nST:M src/a.c"},
      // A diff whose body mentions a status word stays a diff; its hunk body lines stay as written.
      {compact_fossil_diff_for_ai,
       "fossil diff\nIndex: src/main.c\n==================================================================\n"
       "--- src/main.c\n+++ src/main.c\n@@ -1,3 +1,3 @@\n  say(\"ADDED file\");\n-----\n+++++\n x\n",
       "fossil diff\nDIFF://src/main.c\n--- src/main.c\n+++ src/main.c\n@@ -1,3 +1,3 @@\n  say(\"ADDED file\");\n-----\n"
       "+++++\n x"},
      // An index line that names no path ends as a plain line; separators outside a hunk go.
      {compact_fossil_diff_for_ai, "FOSSIL GDIFF --tk\nIndex: (no path)\n----\n--\n+\nhunk ./a.c 3\n",
       "FOSSIL GDIFF --tk\nIndex: (no path)\n--\n+\nhunk ./a.c 3"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.entry(row.in), row.out) << row.in;
}

TEST(VcsFossilCompact, BoundParsers) {
  // The parsers are named objects because the rows below hold references to them, and they must
  // live until the loop has finished.
  const FossilChangesParser changes;
  const FossilTimelineParser timeline;
  const FossilSyncParser sync;
  struct ParserRow {
    const VcsParser& parser;
    std::string_view in, out;
  };
  const ParserRow rows[] = {
      {changes, "FOSSIL CHANGES\nM  src/a.c\n?? notes.txt\n12 src/b.c\nmodified:   src/c.c\ndeleted:\nhunk ./a.c 3\n",
       "M src/a.c\n? notes.txt\n12 src/b.c\nM src/c.c\ndeleted:\nhunk ./a.c 3"},
      {timeline,
       "fossil timeline\n----------------------------------------\n--\nAuthor: Dev One\nuser: dev1\nDate: 2024-01-15 10:00\n"
       "timestamp: 2024-01-16\n    indented text\nsrc/a.c\nC:\\src\\a.c\nplain words\r\r\n",
       "--\nOW:@Dev One\nOW:@user: dev1\nDate: 2024-01-15 10:00\nDate: 2024-01-16\nindented text\nsrc/a.c\nC:\\src\\a.c\n"
       "plain words"},
      {sync, "fossil sync\n", "fossil sync\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(process_parser(row.parser, row.in), row.out) << row.in;
}

TEST(VcsFossilCompact, ThroughTheCompactModeWithAndWithoutARoute) {
  // One input with two expected texts: the first under the normal route, the second under a route
  // without capabilities.
  struct TwoWays {
    std::string_view in, shipped, bare;
  };
  // Without capabilities the status text gets only the general shortening: "2024-01-15 10:00:00
  // UTC" becomes "20240115 10:00 UTC" and blanks collapse, but the checkout line stays and no
  // "ST:" appears. Both log results are equal, and the date that has no time beside it is left
  // alone.
  const TwoWays rows[] = {
      {"fossil status\ncheckout: 1a2b3c 2024-01-15 10:00:00 UTC\nEDITED     src/a.c\nADDED      src/new.c\nMISSING    src/b.c\n",
       "fossil status\nST:M src/a.c\nST:A src/new.c\nMISSING    src/b.c\n",
       "fossil status\ncheckout: 1a2b3c 20240115 10:00 UTC\nEDITED src/a.c\nADDED src/new.c\nMISSING src/b.c\n"},
      // The timeline's records are longer than the lines they come from: the length guard keeps the text.
      {"fossil log -n 2\n[1a2b3c4d] 2024-01-15 14:30:22 [dev1] Fix the parser and the lexer\n"
       "2024-01-14 dev2 9f8e7d6c Add the timeline reader\n",
       "fossil log -n 2\n[1a2b3c4d] 20240115 14:30 [dev1] Fix the parser and the lexer\n"
       "2024-01-14 dev2 9f8e7d6c Add the timeline reader\n",
       "fossil log -n 2\n[1a2b3c4d] 20240115 14:30 [dev1] Fix the parser and the lexer\n"
       "2024-01-14 dev2 9f8e7d6c Add the timeline reader\n"},
  };
  // This loop has to run before the scope below is created, because from there on the bare route
  // applies until the end of the test.
  for (const auto& row : rows) EXPECT_EQ(compact(row.in), row.shipped) << row.in;
  const VcsRoute bare = VcsRoute::from_capabilities({});
  ScopedVcsRoute scoped(bare);
  for (const auto& row : rows) EXPECT_EQ(compact(row.in), row.bare) << row.in;
}

TEST(VcsFossilCompact, EveryRoutedHandlerIsBuilt) {
  // Parsers are listed by class name and functions with their plugin prefix. The lookup goes by
  // this text, so renaming a handler means changing its name here as well.
  for (std::string_view name : {"FossilChangesParser", "FossilTimelineParser", "FossilUndoParser", "FossilStashParser",
                                "FossilMergeParser", "FossilSyncParser", "vcs_fossil_plugin::compact_fossil_status_for_ai",
                                "vcs_fossil_plugin::compact_fossil_diff_for_ai",
                                "vcs_fossil_plugin::compact_fossil_log_family_for_ai",
                                "vcs_fossil_plugin::compact_fossil_other_for_ai"}) {
    // A failed expectation does not stop the loop, so one run reports every name that has no
    // compactor.
    EXPECT_NE(ql::plugins::vcs_plugin::compactor_named(name), nullptr) << name;
  }
}

}  // namespace
