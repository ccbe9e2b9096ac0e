/*
 * Pins the exact text that the Perforce compactors give back, from helpers that read a single
 * line, through the compactors for one command, up to the routers that pick a compactor and the
 * plugin that wraps them all. Most tests walk a table of input and expected output and stream the
 * input on failure, so that the broken row can be found. Text goes in as a view and comes back as
 * a new string. Compactors that turn paths into dictionary keys also need an engine, and one test
 * expands those keys again to prove that no path was lost. The plugin test has to hold its scoped
 * settings alive during the call, because they switch the compact mode on.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/arena.hpp"
#include "plugins/vcs_p4_plugin/compactors.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace p4 = ql::plugins::vcs_p4_plugin;
using ql::core::dictionary_engine::DictionaryEngine;
using ql::core::dictionary_manager::DictionaryManager;
using ql::core::dictionary_manager::KeyKind;
using ql::plugins::vcs_plugin::ScopedVcsAiSettings;
using ql::plugins::vcs_plugin::VcsPlugin;
using ql::plugins::vcs_plugin::VcsSettings;

namespace {

using Fn = std::string (*)(std::string_view);

// The function is held as a plain pointer, so a row can name a compactor that takes just the text;
// one that needs an engine goes through the wrapper below. Both views point at string literals,
// which outlive the table.
struct Row {
  Fn fn;
  std::string_view in, out;
};

// Builds a new engine for each call, so keys handed out for one row cannot change the numbering or
// the result of the next.
std::string other(std::string_view text) {
  DictionaryEngine engine;
  return p4::compact_p4_other_for_ai(text, engine);
}

// Checks the small parsers directly, since a compactor built on them leaves a line as it stands
// when they return nothing.
TEST(P4Compact, LineFunctions) {
  EXPECT_FALSE(p4::split_first_token("   "));
  // Blanks before the first token and between the two parts are skipped, but the rest of the line
  // keeps its own trailing blanks.
  EXPECT_EQ(p4::split_first_token("  Client  root: /ws  ")->second, "root: /ws  ");
  EXPECT_EQ(p4::parse_p4_depot_spec("... //depot/main/a.c#3 - edit"), "//depot/main/a.c#3");
  // The date and the time survive and the zone goes; the next check shows blanks around the stamp
  // trimmed as well.
  EXPECT_EQ(p4::compact_info_timestamp("2024/01/15 10:20:30 -0800 PST"), "2024/01/15 10:20:30");
  EXPECT_EQ(p4::compact_info_timestamp("  2024/01/15 10:20:30  "), "2024/01/15 10:20:30");
  // The word is matched in either case and the number may end in punctuation, so "CHANGE 77: done"
  // gives 77, while "12a" is refused as a whole instead of being cut to 12. Note the last row:
  // "change ..." gives a present but empty string, not an absent one, so testing for presence
  // alone does not prove that there is a number.
  const std::pair<std::string_view, std::optional<std::string>> changes[] = {
      {"Change 1234 created.", "1234"}, {"CHANGE 77: done", "77"}, {"change abc 5", std::nullopt},
      {"change 12a", std::nullopt},     {"Change", std::nullopt},  {"change ...", ""}};
  for (const auto& [in, want] : changes) EXPECT_EQ(p4::parse_p4_change_number(in), want) << in;
  // The count and the asked-for verb are kept and the word for files is dropped, whatever its
  // case.
  EXPECT_EQ(p4::compact_p4_files_summary("3 files reverted.", "reverted"), "3 reverted");
  EXPECT_EQ(p4::compact_p4_files_summary("12 Files Restored", "restored"), "12 restored");
  // A line with no closing period and a blank after the verb does not have the summary's shape, so
  // the caller gets nothing and can keep the line.
  EXPECT_FALSE(p4::compact_p4_files_summary("5 files reverted ", "reverted"));
  EXPECT_EQ(p4::parse_p4_action_path_line("a.c - reverted"), (std::pair<std::string, std::string>{"a.c", "reverted"}));
  // An action with no path before the dash is refused, so no record with an empty path can arise.
  EXPECT_FALSE(p4::parse_p4_action_path_line(" - x"));
  // Units step by 1024: 1536 / 1024 gives 1.5K, and 3145728 is 3 * 1024 * 1024, hence 3M. An exact
  // multiple has no decimals, while 2047 / 1024 = 1.999 rounds to "2.0K", which still tells it
  // from 2048. Values below 1024 stay as written, leading zero included. A key that is not a size,
  // a value with a separate unit, or a number too large for 64 bits gives nothing.
  const std::tuple<std::string_view, std::string_view, std::optional<std::string>> sizes[] = {
      {"fileSize", "2048", "2K"},   {"fileSize", "1536 bytes", "1.5K"}, {"headSize", "2047", "2.0K"},
      {"size", "3145728", "3M"},    {"size", "1099511627776", "1T"},    {"maxSize", "0512", "0512"},
      {"size", "1 GB", std::nullopt}, {"size", "1024b", "1K"},          {"count", "2048", std::nullopt},
      {"size", "99999999999999999999", std::nullopt}};
  for (const auto& [k, v, want] : sizes) EXPECT_EQ(p4::compact_size_metadata_value(k, v), want) << k << " " << v;
}

// A status line may carry a change number or a conflict count that must outlive the removal of
// chatter. The function answers with the text to keep, or with nothing when the line holds no such
// fact.
TEST(P4Compact, ChatterNeverHidesProblemsOrNumbers) {
  // The word "created" counts only as the line's own verb: in the third row it stands inside a
  // quoted description, so no record is made. A line that reports a conflict is kept whole behind
  // a "!" even though it also reports success.
  const std::pair<std::string_view, std::optional<std::string>> rows[] = {
      {"Change 1234 created.", "CH:1234"},
      {"Change 1234 created with 2 open file(s).", "CH:1234"},
      {"Change 12 on 2024/01/15 by a@w 'created'", std::nullopt},
      {"2 files resolved, 1 conflict remaining.", "!2 files resolved, 1 conflict remaining."},
      {"Change 12 submitted.", std::nullopt},
      {"Sync completed.", std::nullopt},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(p4::p4_line_kept_before_chatter(in), want) << in;
}

// Lines that a compactor does not recognise pass through unchanged, which is why several rows mix
// in a stray line such as "x.c - updating y". Revisions follow the command: sync drops them, while
// opened drops "#3" for the default change but keeps "#1" for the numbered change 12.
TEST(P4Compact, PassesAndCompactors) {
  // The first row guards the hunk rule. "--- a" and "+++ b" before the first "@@" are file headers
  // and go, but "--- old" after it is a removed line whose text starts with "-- " and has to stay,
  // as do the doubled blanks of the context line. In the submit rows the last change number wins,
  // so a change renamed from 1235 to 1236 is reported as 1236. Paths that contain an action's
  // name, such as address.c, test that the action is read from its own field.
  const Row rows[] = {
      {p4::compact_p4_generic, "p4 diff -du\n==== //depot/a.c#3 - /ws/a.c ====\n--- a\n+++ b\n@@ -1,2 +1,2 @@\n  ctx  x\n--- old\n+y",
       "p4 diff -du\nDIFF://depot/a.c\n@@ -1,2 +1,2 @@\n  ctx  x\n--- old\n+y"},
      {p4::compact_p4_generic, "Change 12 created.\n... //depot/a.c#1 - edit", "CH:12\n//depot/a.c#1 - edit"},
      {p4::compact_p4_generic, "p4 sync\np4 sync", "p4 sync\np4 sync"},
      {p4::compact_p4_copy_cmd, "//depot/main/a.c#3 -> //depot/rel/a.c#1", "C://depot/main/a.c -> //depot/rel/a.c"},
      {p4::compact_p4_copy_cmd, "p4 copy x y", "p4 copy x y"},
      {p4::compact_p4_submit_cmd, "p4 submit -d fix\nLocking 2 files ...\nChange 1234 submitted.", "Locking 2 files ...\nSUB:1234"},
      {p4::compact_p4_submit_cmd, "Change 1235 renamed change 1236 and submitted.", "SUB:1236"},
      {p4::compact_p4_submit_cmd, "p4 submit\n", "p4 submit\n"},
      {p4::compact_p4_simple_status, "p4 edit a.c\n//depot/a.c#3 - opened for edit\n//depot/b.c#1 - opened for add",
       "M://depot/a.c#3\n//depot/b.c#1 - opened for add"},
      {p4::compact_p4_move_for_ai, "p4 move //depot/a.c //depot/b.c\n//depot/b.c#1 - moved from //depot/a.c#3",
       "p4 move //depot/a.c //depot/b.c\nR://depot/b.c <- //depot/a.c#3"},
      {p4::compact_p4_sync_for_ai,
       "p4 sync\n//depot/a.c#3 - updating /ws/a.c\n//depot/b.c#1 - added as /ws/b.c\n//depot/c.c#2 - deleted as /ws/c.c\nx.c - updating y",
       "p4 sync\nM://depot/a.c\nA://depot/b.c\nD://depot/c.c\nx.c - updating y"},
      {p4::compact_p4_sync_for_ai, "p4 sync\nSync completed.", "p4 sync\nSync completed."},
      {p4::compact_p4_tag_for_ai, "p4 tag -l rel-1 //depot/main/...\nTag rel-1 marked on //depot/main/a.c#3.",
       "p4 tag -l rel-1 //depot/main/...\nTAG:rel-1 N://depot/main/a.c#3"},
      {p4::compact_p4_files_for_ai, "p4 files //...\n//depot/a.c#3 - edit\n//depot/b.c#1 - MOVE/ADD\n//depot/c.c#2 - edit change 12 (text)",
       "p4 files //...\nM://depot/a.c\nA://depot/b.c\n//depot/c.c#2 - edit change 12 (text)"},
      {p4::compact_p4_fstat_for_ai,
       "p4 fstat //depot/a.c\n... depotFile //depot/a.c\n... clientFile /ws/a.c\n... headAction edit\n... headType text\n"
       "... headRev 3\n... haveRev 3\n... isMapped",
       "p4 fstat //depot/a.c\nDF://depot/a.c ACT:edit TYPE:text REV:3 HAVE:3"},
      // Fields before any depot path keep a line of their own.
      {p4::compact_p4_fstat_for_ai, "p4 fstat x\n... headRev 3\n... depotFile //depot/a.c\n... headType text",
       "p4 fstat x\nREV:3\nDF://depot/a.c TYPE:text"},
      {p4::compact_p4_fstat_for_ai, "//depot/b.c ... headRev 4 headType binary depotFile //depot/b.c extra",
       "//depot/b.c ... headRev 4 headType binary depotFile //depot/b.c extra\nDF://depot/b.c REV:4 TYPE:binary"},
      {p4::compact_p4_dirs_for_ai, "p4 dirs //depot/main/*\n//depot/main/alpha\n//depot/main/beta\n//depot/main/gamma",
       "p4 dirs //depot/main/*\nroot: //depot/main/\nalpha\nbeta\ngamma\n"},
      {p4::compact_p4_info_for_ai,
       "p4 info\nUser name: alice\nClient name: ws1\nClient host: box\nClient root: /home/alice/ws1\nServer address: ssl:1666\n"
       "Server version: 2023.1\nServer uptime: 100:00:00\nServer license: none\nServer services: standard",
       "p4 info\nUser: alice | Client: ws1 | Host: box\nRoot: /home/alice/ws1\nServer: ssl:1666\nVer: 2023.1\nServer services: standard"},
      {p4::compact_p4_changes_for_ai,
       "p4 changes -m 2\nChange 12 on 2024/01/15 by alice@ws1 'Fix build '\nChange 11 on 2024/01/14 by bob@ws2 *pending* 'WIP'",
       "p4 changes -m 2\nCH:12 CR:20240115 OW:@alice ST:submitted CM:Fix build\nCH:11 CR:20240114 OW:@bob ST:pending CM:WIP"},
      {p4::compact_p4_changes_for_ai, "p4 changes -m 1\nChange 13 on 2024/01/16 by bob@ws2 'Tests created.'",
       "p4 changes -m 1\nCH:13 CR:20240116 OW:@bob ST:submitted CM:Tests created."},
      {p4::compact_p4_changes_for_ai, "p4 changes -l\nChange 12 on 2024/01/15 10:30:00 by alice@ws1\n\n\tFix the build\n\tand tests",
       "p4 changes -l\nCH:12 CR:20240115 OW:@alice ST:submitted CM:Fix the build and tests"},
      {p4::compact_p4_describe_for_ai,
       "p4 describe -s 12\nChange 12 by alice@ws1 on 2024/01/15 10:30:00\n\n\tFix build\n\nAffected files ...\n\n"
       "... //depot/a.c#3 edit\n... //depot/address.c#1 add\n... //depot/b.c#2 delete",
       "p4 describe -s 12\nCH:12 CR:20240115 OW:@alice CM: Fix build\nM://depot/a.c\nA://depot/address.c\nD://depot/b.c"},
      {p4::compact_p4_describe_for_ai,
       "p4 describe 12\nChange 12 by a@w on 2024/01/15\n\n\tx\n\nDifferences ...\n\n==== //depot/a.c#3 (text) ====\n\n"
       "@@ -1,2 +1,2 @@\n  ctx\n--- gone\n+y",
       "p4 describe 12\nCH:12 CR:20240115 OW:@a CM: x\nDIFF://depot/a.c\n@@ -1,2 +1,2 @@\n  ctx\n--- gone\n+y"},
      {p4::compact_p4_filelog_for_ai,
       "p4 filelog a.c\n//depot/a.c\n... #3 change 12 edit 2024/01/15 by alice@ws1 (text) 'Fix it'\n"
       "... #2 change 11 edit on 2024/01/14 by bob@ws2 (text) 'x'",
       "p4 filelog a.c\n//depot/a.c\n#3|CH:12|M|2024-01-15|@alice@ws1 Fix it\n... #2 change 11 edit on 2024/01/14 by bob@ws2 (text) 'x'"},
      {p4::compact_p4_context_diff_for_ai, "p4 diff -dc a.c\n***************\n*** 1,3 ****\n--- 1,3 ----\n****",
       "p4 diff -dc a.c\n*** 1,3 ****\n--- 1,3 ----\n****"},
      {p4::compact_p4_opened_for_ai,
       "p4 opened\n//depot/a.c#3 - edit default change (text)\n... //depot/c.c#2 - delete default change (text)\n"
       "//depot/b.c#1 - add change 12 (text)\n//depot/d.c#1 - move/add default change (text)\n"
       "//depot/address.c#2 - edit change 5 (text)\nLocked files follow",
       "p4 opened\nM://depot/a.c\nD://depot/c.c\nA://depot/b.c#1\nA://depot/d.c\nM://depot/address.c#2\nLocked files follow"},
      {p4::compact_p4_labels_for_ai,
       "p4 labels\nLabel rel-1.0 2024/01/15 12:34:56 'Release build '\nLabel rel-1.1 2024/01/16 bob 'x'\n",
       "p4 labels\nLabel rel-1.0 2024/01/15 12:34:56 Release build\nLabel rel-1.1 2024/01/16 x\n"},
      {p4::compact_p4_users_for_ai, "p4 users\nalice <alice@mail.example>   (Alice)   accessed 2024/01/15",
       "p4 users\nalice <alice> (Alice) accessed 2024/01/15"},
      {p4::compact_p4_workspaces_for_ai, "p4 workspaces\nClient  ws1   2024/01/15  root /home/ws1  'Created by alice. '",
       "p4 workspaces\nClient ws1 2024/01/15 root /home/ws1 'Created by alice. '"},
      {p4::compact_p4_where_for_ai, "p4 where //depot/a.c\n//depot/a.c //ws1/a.c /home/u/ws1/a.c\n-//depot/x.c //ws1/x.c /x",
       "p4 where //depot/a.c\ndepot: //depot/a.c\nclient: //ws1/a.c\nlocal: /home/u/ws1/a.c\n-//depot/x.c //ws1/x.c /x"},
      {p4::compact_p4_resolve_for_ai,
       "p4 resolve -am\n//depot/a.c#3 - resolved using theirs\n//depot/b.c#2 - skipped (conflict)\n"
       "//depot/c.c#1 - Resolved using yours\n2 files resolved, 1 conflict remaining.",
       "p4 resolve -am\ntheirs: //depot/a.c#3\nskip: //depot/b.c#2\nResolved using yours: //depot/c.c#1\n2 resolved, 1 conflict"},
      {p4::compact_p4_revert_for_ai, "p4 revert //...\n//depot/a.c#3 - reverted\n//depot/b.c#3 - was edit, reverted\n2 files reverted.",
       "p4 revert //...\nR //depot/a.c#3\n//depot/b.c#3 - was edit, reverted\n2 reverted"},
      {p4::compact_p4_unshelve_for_ai,
       "p4 unshelve -s 12\nUnshelved change 12\n//depot/a.c#3 - unshelved, opened for edit\nchange 13\nchange 12\nchange ...\n2 files restored.",
       "p4 unshelve -s 12\ncommit 12\n//depot/a.c#3\ncommit 13\ncommit 12\nchange ...\n2 restored"},
  };
  // Whole outputs are compared, so line order and the final line feed count too: the labels row
  // keeps the one it had, and the dirs row gains one after its last name.
  for (const auto& [fn, in, out] : rows) EXPECT_EQ(fn(in), out) << in;
}

// Covers two decisions that other compactors build on: which header a diff marker becomes, and
// which letter stands for an action.
TEST(P4Compact, DiffHeadsAndActions) {
  // The depot path must come first, so a marker that opens with a local path gives nothing. With
  // the closing "====" the revision and the local side are dropped. Without it the DIFF2 form
  // keeps the revision, and it names the right side only when that is a depot path too.
  const std::pair<std::string_view, std::optional<std::string>> heads[] = {
      {"==== //depot/main/a.c#3 - /home/u/ws/a.c ====", "DIFF://depot/main/a.c"},
      {"==== //depot/main/a.c#3 (text) ====", "DIFF://depot/main/a.c"},
      {"==== /home/u/a.c - //depot/a.c#3 ====", std::nullopt},
      {"==== //depot/a.c#3 - //depot/b.c#1", "DIFF2://depot/a.c#3 - //depot/b.c#1"},
      {"==== //depot/a.c#3 - /ws/a.c", "DIFF2://depot/a.c#3"},
      {"==== //depot/a.c#3", std::nullopt},
      {"=== //depot/a.c#3 ===", std::nullopt},
      {"==== ====", std::nullopt},
  };
  for (const auto& [in, want] : heads) EXPECT_EQ(p4::compact_p4_diff_head(in), want) << in;
  // The letter comes from the action, not from the path: "address.txt" contains "add" and is still
  // M. The two halves of a move count as what they do to that path, so move/delete is D and
  // move/add is A.
  const std::pair<std::string_view, std::string_view> letters[] = {
      {"//depot/x#1 - move/delete change 5", "D"}, {"//depot/x#1 - move/add change 5", "A"},
      {"//depot/address.txt#2 - edit", "M"},       {"//depot/a#2 - edit", "M"},
      {"... //depot/a.c#1 branch", "B"},           {"//depot/x#1 - move/rename", "R"}};
  for (const auto& [in, want] : letters) EXPECT_EQ(p4::detect_p4_opened_action_from_line(in), want) << in;
}

// Branch and label specs go through the catch-all compactor, the one that takes a dictionary
// engine.
TEST(P4Compact, BranchAndLabelSpecs) {
  // Only a real date loses its slashes: "2024/01/15" becomes "20240115", whereas "b/c/d" stays. A
  // second blank before a name is not swallowed, so "Label  beta" gives "LB: beta" and remains
  // distinct from the line above it.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"p4 branch -o rel\nBranch rel-1 2024/01/15 'Created by bob.'", "p4 branch -o rel\nBR:rel-1 20240115 'Created by bob.'"},
      {"p4 label -o rel\nLabel rel-2 2024/02/01 'Release two'\nLabel beta\nLabel  beta",
       "p4 label -o rel\nLB:rel-2 20240201 'Release two'\nLB:beta\nLB: beta"},
      {"p4 branch -o a\nBranch a b/c/d", "p4 branch -o a\nBR:a b/c/d"},
      {"p4 branch -o a\nView:", "p4 branch -o a\nV:"},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(other(in), want) << in;
  // The "View:" keys come from the road's dictionary and resolve to the branch's own depot paths.
  auto engine = DictionaryEngine::with_manager(DictionaryManager::create());
  // Four long paths that share their upper directories, so that replacing them by keys really
  // saves bytes.
  const std::string spec =
      "p4 branch -o rel\nView: //depot/main/project/src/... //depot/rel/project/src/... //depot/main/project/lib/... "
      "//depot/rel/project/lib/...";
  const std::string out = p4::compact_p4_other_for_ai(spec, engine);
  // The search result is asserted before use, because adding 2 to npos would wrap round to a small
  // offset.
  const size_t v = out.find("V:");
  ASSERT_NE(v, std::string::npos) << out;
  std::string restored = out.substr(v + 2);
  // Expands the keys until none is left. Searching from the start each time also catches a key
  // that sits inside a value just put in.
  for (size_t pos = restored.find("$P"); pos != std::string::npos; pos = restored.find("$P")) {
    // Reads all the digits after "$P", otherwise "$P12" would be looked up as "$P1" followed by a
    // stray 2.
    size_t end = pos + 2;
    while (end < restored.size() && restored[end] >= '0' && restored[end] <= '9') ++end;
    // Asks the live manager, which knows the keys handed out during this call.
    const auto value = engine.manager()->value_of(KeyKind::Path, restored.substr(pos, end - pos));
    // Stops the test here, since the next line dereferences the value.
    ASSERT_TRUE(value) << restored;
    restored.replace(pos, end - pos, *value);
  }
  // The offset 6 skips "View:" and the blank after it, leaving just the paths.
  EXPECT_EQ(restored, spec.substr(spec.find("View:") + 6));
  EXPECT_LT(out.size(), spec.size());
  // So does the document's dictionary, its directory keys included.
  const auto dictionary = engine.manager()->snapshot();
  // Starts again from the compact output, not from the restored text, so the snapshot has to
  // resolve the keys by itself.
  std::string from_document = out.substr(v + 2);
  for (size_t pos = from_document.find("$P"); pos != std::string::npos; pos = from_document.find("$P")) {
    size_t end = pos + 2;
    while (end < from_document.size() && from_document[end] >= '0' && from_document[end] <= '9') ++end;
    const auto value = dictionary.resolve(from_document.substr(pos, end - pos));
    ASSERT_TRUE(value) << from_document;
    from_document.replace(pos, end - pos, *value);
  }
  // Both ways of resolving must give the same text, or a reader of the document would see other
  // paths than the running process.
  EXPECT_EQ(from_document, restored);
}

// Routers choose the compactor themselves, so the checks look for a telling fragment instead of
// the whole output.
TEST(P4Compact, Routers) {
  const std::pair<std::string_view, std::string_view> other_rows[] = {
      {"p4 fstat //depot/a.c\n... depotFile //depot/a.c\n... headRev 3\nUser name: x", "DF://depot/a.c REV:3"},
      {"p4 integrate //a/... //b/...\n//b/x.c#1 - branch/sync from //a/x.c#1", "//b/x.c#1 - branch/sync from //a/x.c#1"},
      {"p4 tag -l r //x/...\nTag r marked on //x/a.c#1", "TAG:r N://x/a.c#1"},
      {"p4 counters\nchange 5\n... x y", "x y"},
  };
  // The second call to the router sits in the failure message and runs only when the check fails.
  for (const auto& [in, want] : other_rows) EXPECT_NE(other(in).find(want), std::string::npos) << in << "\n" << other(in);
  // A line that no rule knows must still be found in the result.
  EXPECT_NE(p4::compact_p4_status_for_ai("p4 integrate //a/... //b/...\nnothing").find("nothing"), std::string::npos);
  // Chatter alone: the input, never an empty answer.
  EXPECT_EQ(p4::compact_p4_status_for_ai("Change 5 submitted.\nSync completed.\n"), "Change 5 submitted.\nSync completed.\n");
  EXPECT_EQ(p4::compact_p4_log_family_for_ai("p4 submit\nSubmitting change 5.\nChange 5 submitted."),
            "p4 submit\nSubmitting change 5.\nSUB:5");
  // With no echoed command the first line stays as written and its compact record follows below
  // it.
  EXPECT_EQ(p4::compact_p4_log_family_for_ai("Change 12 on 2024/01/15 by alice@ws1 'x'"),
            "Change 12 on 2024/01/15 by alice@ws1 'x'\nCH:12 CR:20240115 OW:@alice ST:submitted CM:x");
}

// One table run twice: with the echoed command (its words read through the shipped route capability) and
// without it, where only the output's own shapes choose the compactor.
TEST(P4Compact, RoutersByCommandAndByShape) {
  // One case for both runs. The last two fields hold the fragment expected with the command line
  // in front and the one expected from the body alone; they differ where the body does not give
  // its command away, as for users and submit.
  struct RouteRow {
    std::string (*router)(std::string_view);
    std::string_view command, body, with_command, shapes_only;
  };
  // Captures nothing, so it converts to the plain function pointer that the row stores.
  const auto other_router = [](std::string_view t) { return other(t); };
  const RouteRow rows[] = {
      {other_router, "p4 fstat //depot/a.c", "... depotFile //depot/a.c\n... headRev 3", "DF://depot/a.c REV:3", "DF://depot/a.c REV:3"},
      {other_router, "p4 files //...", "//depot/a.c#3 - edit", "M://depot/a.c", "M://depot/a.c"},
      {other_router, "p4 users", "alice <alice@mail.example> (Alice)", "alice <alice> (Alice)", "alice <alice@mail.example> (Alice)"},
      {other_router, "p4 tag -l r //x/...", "Tag r marked on //x/a.c#1", "TAG:r N://x/a.c#1", "TAG:r N://x/a.c#1"},
      {p4::compact_p4_status_for_ai, "p4 opened", "//depot/a.c#3 - edit default change (text)", "M://depot/a.c", "M://depot/a.c"},
      {p4::compact_p4_status_for_ai, "p4 sync", "//depot/a.c#3 - updated", "M://depot/a.c", "M://depot/a.c"},
      {p4::compact_p4_log_family_for_ai, "p4 labels", "Label rel-1 2024/01/15 'Release by bob'", "Label rel-1 2024/01/15 Release by bob",
       "Label rel-1 2024/01/15 Release by bob"},
      {p4::compact_p4_log_family_for_ai, "p4 filelog a.c", "... #3 change 12 edit 2024/01/15 by alice@ws1 (text) 'x'",
       "#3|CH:12|M|2024-01-15|@alice@ws1 x", "#3|CH:12|M|2024-01-15|@alice@ws1 x"},
      {p4::compact_p4_log_family_for_ai, "p4 submit -d x", "Submitting change 5.\nChange 5 submitted.", "SUB:5",
       "Submitting change 5."},
  };
  for (const auto& row : rows) {
    const std::string echoed = std::string(row.command) + "\n" + std::string(row.body);
    // Printing both the input and the real output shows at once which compactor was chosen.
    EXPECT_NE(row.router(echoed).find(row.with_command), std::string::npos) << echoed << "\n" << row.router(echoed);
    EXPECT_NE(row.router(row.body).find(row.shapes_only), std::string::npos) << row.body << "\n" << row.router(row.body);
  }
}

// One echoed sample per command through the plugin with the mode on.
TEST(P4Compact, ThroughThePlugin) {
  // Shared by all rows, while the settings, dictionary and arena are made anew in each pass.
  static VcsPlugin plugin{VcsSettings{}};
  // Each expected text is a fragment. For sync and where it is the unchanged input, because there
  // the compact form brings no gain.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"p4 changes -m 1\nChange 12 on 2024/01/15 by alice@ws1 'Fix build'\n", "CH:12 CR:20240115 OW:@alice ST:submitted CM:Fix build"},
      {"p4 opened\n//depot/a.c#3 - edit default change (text)\n//depot/b.c#1 - add default change (text)\n", "M://depot/a.c"},
      {"p4 fstat //depot/a.c\n... depotFile //depot/a.c\n... headAction edit\n... headType text\n... headRev 3\n... haveRev 3\n",
       "DF://depot/a.c ACT:edit TYPE:text REV:3 HAVE:3"},
      {"p4 sync\nSync completed.\n", "Sync completed."},
      // Hunk bodies of a description stay as written, blanks and all.
      {"p4 describe -du 5\nChange 5 by a@w on 2024/01/15\n\n\tFix\n\nDifferences ...\n\n==== //depot/main/src/a.c#5 (text) ====\n\n"
       "@@ -1,3 +1,3 @@\n     int depth = 0;\n-    if (tok == NULL)\n+    if (tok == NULL || tok->kind == TK_EOF)\n",
       "@@ -1,3 +1,3 @@\n     int depth = 0;\n-    if (tok == NULL)\n+    if (tok == NULL || tok->kind == TK_EOF)"},
      // Labelled records longer than the mapping line: the size guard keeps the input.
      {"p4 where //depot/a.c\n//depot/a.c //ws1/a.c /home/u/ws1/a.c\n", "//depot/a.c //ws1/a.c /home/u/ws1/a.c"},
      {"p4 dirs //depot/main/*\n//depot/main/alpha\n//depot/main/beta\n//depot/main/gamma\n", "root: //depot/main/"},
  };
  for (const auto& [in, want] : rows) {
    // Has to be alive while compress_text runs; it ends with the loop pass, so the compact mode
    // does not leak into other tests.
    ScopedVcsAiSettings on(true, 0);
    auto engine = DictionaryEngine::with_manager(DictionaryManager::create());
    // Declared before the result and destroyed after it, so it stays valid during the whole pass.
    ql::core::utils::Arena arena;
    const std::string out = plugin.compress_text(in, engine, arena).first;
    // The echoed command must still open the output, as later readers tell the tool from it.
    EXPECT_TRUE(out.starts_with(in.substr(0, in.find('\n')))) << out;
    EXPECT_NE(out.find(want), std::string::npos) << in << "\n--->\n" << out;
  }
}

}  // namespace
