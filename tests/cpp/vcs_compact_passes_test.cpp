/*
 * Checks the text-shrinking steps of the version control plugin by feeding them literal text and
 * comparing the output exactly, mostly through tables of input and expected output. The first
 * tests call single helpers for sizes and dates; later ones run the line-by-line pass through
 * path_pass, or build a Road and register paths in its manager before the dictionary step looks
 * their keys up. The rest put revision records back, shorten confirmation lines and track which
 * lines belong to a diff hunk. Many rows pin what must stay unchanged, so a rule made broader
 * fails here as surely as one that stops working.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/plugin_config_loader/types.hpp"
#include "core/utils/arena.hpp"
#include "plugins/vcs_plugin/compact.hpp"
#include "plugins/vcs_plugin/types.hpp"

using namespace ql::plugins::vcs_plugin;
using ql::core::dictionary_manager::DictionaryManager;
namespace pcl = ql::core::plugin_config_loader;

namespace {

struct Road {
  // Declared before dict because members are initialised in declaration order and dict is built
  // from this pointer. Tests also keep using it to register paths, which dict then resolves from
  // the same manager.
  std::shared_ptr<DictionaryManager> manager = DictionaryManager::create();
  ql::core::dictionary_engine::DictionaryEngine dict = ql::core::dictionary_engine::DictionaryEngine::with_manager(manager);
  ql::core::utils::Arena arena;
};

// Each call builds a new plugin, dictionary and arena, so no key or setting carries over from one
// row to the next. The result is an owned string, formed before road is destroyed.
std::string path_pass(std::string_view text, bool collapse_inline_ws = false, VcsSettings settings = {}) {
  const VcsPlugin plugin{std::move(settings)};
  Road road;
  return compact_vcs_text_with_paths(plugin, text, road.dict, road.arena, collapse_inline_ws);
}

TEST(VcsCompactSizes, HumanSizeTable) {
  const std::pair<std::string_view, std::optional<std::string>> rows[] = {
      {"1023", "1023B"},
      {"0", "0B"},
      {"1024", "1K"},
      {"1075", "1K"},
      {"1076", "1.1K"},
      {"1280", "1.2K"},  // 1.25: ties go to even
      {"1536", "1.5K"},
      {"2047", "2.0K"},
      {"123456", "120.6K"},
      {"1048576", "1M"},
      {"1099511627776", "1T"},
      {"1125899906842624", "1024T"},
      {"18446744073709551615", "16777216T"},
      {"+12", "12B"},
      {"1,2,3", "123B"},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {",", std::nullopt},
      {"1.5", std::nullopt},
      {"12k", std::nullopt},
      {"\u0663", std::nullopt},  // a digit, but not an ASCII one
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(compact_human_size_text(in), out) << in;
}

// A count is rewritten when a unit follows it or a size label precedes it; with both, the unit is
// consumed too, so "size: 1536 bytes" becomes "size: 1.5K". A labelled count below 1024 without a
// unit stays bare. The label must be a whole word, which is why "filesizes" does not match, and a
// count too large for 64 bits leaves the text as it was.
TEST(VcsCompactSizes, MentionsInText) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"sent 1536 bytes", "sent 1.5K"},
      {"1,536 bytes and 2048 B and 10b", "1.5K and 2K and 10B"},
      {"wrote 100b", "wrote 100B"},
      {"1 byte", "1B"},
      {"size: 2048", "size: 2K"},
      {"Content-Length=1,048,576", "Content-Length=1M"},
      {"size: 512", "size: 512"},
      {"size: 1536 bytes", "size: 1.5K"},
      {"filesizes: 2048", "filesizes: 2048"},
      {"10 bytesize", "10 bytesize"},
      {"{\"size\": 123456}", "{\"size\": 120.6K}"},
      {"{\"blob-size\" : 2048}", "{\"blob-size\" : 2K}"},
      {"no sizes here", "no sizes here"},
      {"size: 99999999999999999999 bytes", "size: 99999999999999999999 bytes"},
      // A count and its unit on two lines stay two lines, whatever the line end.
      {"total 1536\nbytes", "total 1536\nbytes"},
      {"size:\r\n2048\r\n", "size:\r\n2048\r\n"},
      {"a\n2048 B\r\nsize = 4096\n", "a\n2K\r\nsize = 4K\n"},
      // A count glued to its unit and to the word before it is a name or a hash, kept as written.
      {"  remotes/origin/bugfix/topic-277-73563b", "  remotes/origin/bugfix/topic-277-73563b"},
      {"obj_2048b.o and v1.512b and #1024b", "obj_2048b.o and v1.512b and #1024b"},
      {"topic-2048 bytes, (2048b), x=2048b", "topic-2K, (2K), x=2K"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(compact_size_mentions_for_text(in), out) << in;
}

// A date is shortened only when a time follows on the same line; a lone date keeps its dashes.
// Seconds go together with their fraction, but a zone letter stays. In "10:30.5" there are no
// seconds, so the ".5" is not taken for a fraction of them and remains.
TEST(VcsCompactConventions, DateTimesTakeOneShortForm) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"at 2024-01-15T10:30:45 ok", "at 20240115 10:30 ok"},
      {"at 2024/01/15 10:30 ok", "at 20240115 10:30 ok"},
      {"2024-01-15", "2024-01-15"},
      {"Date: 2024-01-15T10:30:00.000000Z", "Date: 20240115 10:30Z"},
      {"at 2024-01-15 10:30:45,123 INFO", "at 20240115 10:30 INFO"},
      {"at 2024-01-15 10:30.5", "at 20240115 10:30.5"},
      {"2024-01-15 10:30:00 to 2024-01-16 11:00", "20240115 10:30 to 20240116 11:00"},
      {"", ""},
      {"no dates\r\n", "no dates\r\n"},
      {"2024-01-15\n10:30 stays on its line", "2024-01-15\n10:30 stays on its line"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(normalize_compact_vcs_conventions(std::string(in)), out) << in;
}

TEST(VcsCompactPathPass, NoiseRulesAndBlankRuns) {
  // The three settings meet nearly the same input. Three blank lines come out as one both with a
  // limit of 3 and with collapsing switched off, while a limit of 0 removes blank lines
  // altogether.
  VcsSettings three;
  three.max_blank_lines = 3;
  VcsSettings none;
  none.max_blank_lines = 0;
  VcsSettings keep;
  keep.collapse_blank_lines = false;
  struct Row {
    std::string_view in, out;
    VcsSettings settings;
  };
  // The near misses matter as much as the hits: the shorter run of equals signs and the one split
  // by a space survive, and "TOTAL 12" is not the transfer summary. A repeated "To" line is
  // dropped even with another line between, yet the ordinary repeated "same" stays. Date lines
  // lose only their zone, whether it is an offset or a name in brackets.
  const std::vector<Row> rows = {
      {"\n  \n\n", "", {}},
      {"==========\nremote: Counting Objects: 5, done.\n", "", {}},
      {"=========\n==========\n===== =====\n", "=========\n===== =====", {}},
      {"Total 3 (delta 1), Reused 0\nTOTAL 12\n", "TOTAL 12", {}},
      {"\x1b[32mok\x1b[0m\r\n", "ok", {}},
      {"a\n\n\n\nb", "a\n\nb", three},
      {"a\n\n\nb", "a\nb", none},
      {"a\n\n\n\nb", "a\n\nb", keep},
      {"To https://example.com/r.git\nx\nTo https://example.com/r.git\n", "To https://example.com/r.git\nx", {}},
      {"same\nother\nsame", "same\nother\nsame", {}},
      {"Date: Mon Jan 5 10:30:00 2024 +0800", "Date: Mon Jan 5 10:30:00 2024", {}},
      {"Date: Mon Jan 5 10:30:00 2024 (UTC)", "Date: Mon Jan 5 10:30:00 2024", {}},
      {"CommitDate: Mon Jan 5 10:30:00 2024 -05:30", "CommitDate: Mon Jan 5 10:30:00 2024", {}},
      {"Date: Mon Jan 5 10:30:00 2024", "Date: Mon Jan 5 10:30:00 2024", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(path_pass(row.in, false, row.settings), row.out) << row.in;
}

TEST(VcsCompactPathPass, DiffBodyLinesKeepTheirBytesAndRepeats) {
  // Two equal added lines in a row are two lines of the diff: both stay.
  const std::string diff = "--- a/x\n+++ b/x\n@@ -1 +1,3 @@\n+dup\n+dup\n ctx  a\n";
  // The hunk header is used up exactly: two added lines and one context line make the 3 new lines,
  // and the context line is the 1 old line.
  EXPECT_EQ(path_pass(diff), "--- a/x\n+++ b/x\n@@ -1 +1,3 @@\n+dup\n+dup\n ctx  a");
  // The same kind of line before any diff header is ordinary text.
  EXPECT_EQ(path_pass(" ctx:  a\n ctx:  a\n", true), " ctx: a");
}

// The switch does not flatten all spacing alike. Header-like rows keep two spaces as a column gap,
// so three shrink to two, while plain words get one. A single tab becomes one space and a double
// tab two. Deep indentation shrinks to one space rather than none, so the line still reads as
// indented.
TEST(VcsCompactPathPass, InlineWhiteSpaceWithTheSwitch) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"NAME  STATUS   AGE", "NAME  STATUS  AGE"},
      {"alpha   beta", "alpha beta"},
      {"Run id\tdone", "Run id done"},
      {"ID\t\tdone", "ID  done"},
      {"see  //a and //b", "see  //a and //b"},
      {"    lead: only", " lead: only"},
  };
  for (const auto& [in, out] : rows) {
    EXPECT_EQ(path_pass(in, true), out) << in;
  }
  // Without the switch the same text keeps its three spaces, so callers that need exact spacing
  // can leave it off.
  EXPECT_EQ(path_pass("alpha   beta", false), "alpha   beta");
}

TEST(VcsCompactPathDictionary, ListsKeysUsedOftenAndWritesBackTheRest) {
  Road road;
  const std::string often = road.manager->get_or_add_path("/srv/app/src/components/widgets");
  const std::string once = road.manager->get_or_add_path("/srv/app/docs/reference/manual");
  // The text already holds keys in place of paths, as the step expects. The first key is used
  // three times and earns a listing. The second counts once, before "/x.md"; in the last line a
  // letter follows it directly, so it is not read as a key and stays unexpanded.
  const std::string text = "svn status\nM " + often + "/a.c\nM " + often + "/b.c\nM " + often + "/c.c\nA " + once +
                           "/x.md\nU " + once + "x\n";
  const std::string out = append_inline_path_dictionary(text, road.dict);
  EXPECT_EQ(out, "svn status\n[paths] " + often + "=/srv/app/src/components/widgets\nM " + often + "/a.c\nM " + often +
                     "/b.c\nM " + often + "/c.c\nA /srv/app/docs/reference/manual/x.md\nU " + once + "x\n");
  // Without a command line the block opens the text; leading line ends go.
  const std::string bare = "\r\n\n" + often + "/a " + often + "/b " + often + "/c";
  EXPECT_EQ(append_inline_path_dictionary(bare, road.dict),
            "[paths] " + often + "=/srv/app/src/components/widgets\n" + often + "/a " + often + "/b " + often + "/c");
  // A key the dictionary does not hold stays as it is, and nothing is listed.
  EXPECT_EQ(append_inline_path_dictionary("$P999999 $P999999\n", road.dict), "$P999999 $P999999\n");
  // When the block does not pay, every key is written out.
  const std::string short_key = road.manager->get_or_add_path("/srv/a/b/c");
  // The path has 10 characters, so writing it twice costs 20. A block would need the path once,
  // the 8-character label, an equals sign and a line end, already 20 before any key is written, so
  // expansion wins. The leading line end goes here as well.
  EXPECT_EQ(append_inline_path_dictionary("\n" + short_key + " " + short_key, road.dict), "/srv/a/b/c /srv/a/b/c");
}

TEST(VcsCompactPathDictionary, OrderByNumberThenText) {
  Road road;
  std::vector<std::string> keys;
  // Twelve paths are needed so that the keys reach two digits.
  for (int i = 0; i < 12; ++i) keys.push_back(road.manager->get_or_add_path("/srv/project/module" + std::to_string(i)));
  const std::string& low = keys[1];    // a one-digit number
  const std::string& high = keys[11];  // a two-digit number, before `low` in byte order
  // Guards the premise: if byte order and number order agreed for this pair, the expected block
  // would not show which one the code sorts by. Hence ASSERT, which ends the test at once.
  ASSERT_LT(high, low);
  // Both keys appear three times, so the counts tie, and the higher one comes first, so listing
  // keys by first appearance would fail too.
  const std::string text = high + " " + high + " " + low + " " + low + " " + high + " " + low;
  const std::string out = append_inline_path_dictionary(text, road.dict);
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "[paths] " + low + "=/srv/project/module1; " + high + "=/srv/project/module11");
  // The same text gives the same block every time.
  EXPECT_EQ(append_inline_path_dictionary(text, road.dict), out);
}

// Once a path is listed, literal copies of it in the text are shortened with the same key. The
// match must end at a slash or backslash, otherwise "projection" would be cut in the middle of a
// name.
TEST(VcsCompactPathDictionary, DepotPathsUnderAListedPathUseItsKey) {
  Road road;
  const std::string key = road.manager->get_or_add_path("//depot/main/project");
  const std::string text = "p4 opened\n" + key + " " + key + "\n//depot/main/project/src/a.c\n"
                           "//depot/main/project\\b.c\n//depot/main/projection/x.c\n";
  const std::string out = append_inline_path_dictionary(text, road.dict);
  EXPECT_EQ(out, "p4 opened\n[paths] " + key + "=//depot/main/project\n" + key + " " + key + "\n" + key +
                     "/src/a.c\n" + key + "\\b.c\n//depot/main/projection/x.c\n");
}

TEST(VcsCompactPathDictionary, TheBlockNeverListsAPathItCannotSeparate) {
  // The block is "key=path; key=path": the path tests keep ";" and "=" out of the paths they key...
  for (std::string_view token : {"src/a;b.c", "dir/k=v.c"}) EXPECT_FALSE(looks_like_vcs_path(token)) << token;
  // ...and a path keyed elsewhere that holds one is written out in place, never listed.
  Road road;
  const std::string key = road.manager->get_or_add_path("/srv/odd;name=1/very/long/dir");
  // Three uses of a long path would normally pay for a block, so its absence comes from the
  // separators in the path, not from the cost.
  const std::string text = key + "/a " + key + "/b " + key + "/c";
  const std::string out = append_inline_path_dictionary(text, road.dict);
  EXPECT_EQ(out.find("[paths]"), std::string::npos);
  EXPECT_EQ(out, "/srv/odd;name=1/very/long/dir/a /srv/odd;name=1/very/long/dir/b /srv/odd;name=1/very/long/dir/c");
}

// Revision facts are read from the raw text and added only if the compacted text lacks them. A
// lone "-r" gives no pair, so nothing is added. When a line holds two revisions the last one
// counts, and a repeated record is written once. The check for an existing record ignores case, so
// "REV: 1.5" is enough. A blank compacted text becomes the record alone, and with no record even
// the final line end is kept.
TEST(VcsCompactRevisionHeaders, RecordsComeBackAfterTheCommandLine) {
  struct Row {
    std::string_view raw, compacted, out;
  };
  const Row rows[] = {
      {"diff -r 10 -r 20 a.c\n-x\n+y\n", "a.c changed", "a.c changed\nrevs: 10 -> 20"},
      {"diff -r10 -r20 a.c\n", "a.c", "a.c\nrevs: 10 -> 20"},
      {"diff -r 10 a.c\n", "a.c", "a.c"},
      {"svn diff\nIndex: a.c\n--- a.c\t(revision 10)\n+++ a.c\t(working copy)\n", "svn diff\nIndex: a.c",
       "svn diff\nold-rev: 10\nnew-rev: working-copy\nIndex: a.c"},
      {"svn diff\n--- a.c\t(revision 3) (revision 12))\n", "svn diff\nx", "svn diff\nold-rev: 12\nx"},
      {"cvs diff\nretrieving revision 1.5\nretrieving revision 1.5\n", "cvs diff\nx", "cvs diff\nrev: 1.5\nx"},
      {"cvs diff\nretrieving revision 1.5\n", "cvs diff\nREV: 1.5", "cvs diff\nREV: 1.5"},
      {"svn diff\n--- a.c\t(revision 10)\n", "Index: a.c\nbody", "old-rev: 10\nIndex: a.c\nbody"},
      {"svn diff\n--- a.c\t(revision 10)\n", " \n", "old-rev: 10"},
      {"p4 describe 12\nChange 12  on 2024/01/05  by dev@ws\n", "p4 describe 12\nx",
       "p4 describe 12\nChange 12 on 2024/01/05 by dev@ws\nx"},
      {"no revisions\n", "kept as is\n", "kept as is\n"},
  };
  for (const auto& row : rows) EXPECT_EQ(merge_revision_headers(row.raw, std::string(row.compacted)), row.out) << row.raw;
}

TEST(VcsCompactRevisionHeaders, P4Diff2PairIsPutBackOnce) {
  const std::string raw = "p4 diff2 //depot/a.c#1 //depot/a.c#3\n==== //depot/a.c#1 (text) - //depot/a.c#3 (text) ====\n";
  const std::string record = "revs: //depot/a.c#1 (text) -> //depot/a.c#3 (text)";
  EXPECT_EQ(merge_revision_headers(raw, "p4 diff2 //depot/a.c#1 //depot/a.c#3\nbody"),
            "p4 diff2 //depot/a.c#1 //depot/a.c#3\n" + record + "\nbody");
  // The record in capitals must count as present; a case-sensitive comparison would insert it a
  // second time.
  const std::string upper = "p4 diff2\nREVS: //DEPOT/A.C#1 (TEXT) -> //DEPOT/A.C#3 (TEXT)";
  EXPECT_EQ(merge_revision_headers(raw, upper), upper);
}

}  // namespace

namespace {

TEST(VcsCompactAck, ShortFormsOfConfirmationLines) {
  // Order decides several rows: the echoed-command guard runs before the rewrites, and the
  // indented-line step comes before the one that drops "This reverts commit". An empty result
  // means the line has nothing worth keeping. Patterns must fit whole, so "Committed revision 12"
  // without its full stop and a branch name with no closing quote stay. In "a = b = c" only the
  // first equals sign is tightened.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""},
      {"   ", ""},  // blanks only: the indented-line step
      // The command guard: echoed commands stay, a tool's own "word:" message goes on.
      {"git commit -m x", "git commit -m x"},
      {"git", "git"},
      {"cvs commit: Examining .", "cvs commit: Examining ."},
      {"git grep \"a b\" src", "git grep \"a b\" src"},
      {"Committed revision 12.", "r12"},
      {"Committed revision .", "r"},
      {"Committed revision 12", "Committed revision 12"},
      {"Switched to branch 'main'", "branch: main"},
      {"Switched to branch '", "Switched to branch '"},
      {"Switched to branch 'main' in /w", "branch: main @ /w"},
      {"Switched to a new branch 'topic'", "new-branch: topic"},
      {"HEAD@{0}: checkout: moving from main to dev", "HEAD@{0}: co main->dev"},
      {"HEAD@{1}: commit (merge): Merge branch 'a' into b", "HEAD@{1}: merge a->b"},
      {"HEAD@{2}: commit: fix the build", "HEAD@{2}: c fix the build"},
      {"HEAD@{3}: rebase (finish): returning to refs/heads/x", "HEAD@{3}: rebase (finish): returning to refs/heads/x"},
      {"\u2713 Created pull request #12 in org/repo", "pr+ #12 in org/repo"},
      {"Created pull request #12 in org/repo", "Created pull request #12 in org/repo"},
      {"//depot/main/a.c#3 - opened for edit", "E //depot/main/a.c#3"},
      {"//depot/b.c#1 - moved from //depot/a.c#1", "mv //depot/a.c#1 -> //depot/b.c#1"},
      {"//depot/a.c - resolved using 'theirs'", "resolved(theirs) //depot/a.c"},
      {"key = value", "key=value"},
      {"a = b = c", "a=b = c"},
      {"my-repo (draft)", "my-repo d"},
      {"my-repo (secret)", "my-repo (secret)"},
      {"Submodule 'x' (url) registered", "Submodule 'x' (url) registered"},  // same length: kept
      {"Cleanup completed.", "cleanup done"},
      {"Export completed.", "Export completed."},
      {"Updating '.':", ""},
      {"Updating '.': now", "Updating '.': now"},
      {"  This reverts commit abc", "This reverts commit abc"},  // the indented-line step comes first
      {"\tThis reverts commit abc", ""},
      {"  This reverts commit abc: see x", ""},
      {"M 2024-01-05 10:30 +0000 dev 1.2 a.c", "M 2024-01-05 +0000 dev 1.2 a.c"},
      {"M 2024-01-05 10:30:00 +0000 dev 1.2", "M 2024-01-05 10:30:00 +0000 dev 1.2"},
      {"abc 2024/01/05 10:30:45 dev 'msg'''", "abc 2024/01/05 10:30 dev 'msg'"},
      {"Transmitting file data .done", ""},
      {"Sending        src/a.c", "M src/a.c"},
      {"Merge made by the 'ort' strategy.", "merge: ort"},
      {"Bisecting: 3 revisions left to test after this (roughly 2 steps)", "bisecting: 3 revs left (~2 steps)"},
      {"Pull: 3 commits, 2 files", "Pull: 3c,2f"},
      {"Commit 'abc' reset to HEAD.", "reset: abc -> HEAD"},
      {"'a.c' locked by user 'dev'.", "lock a.c by dev"},
      {"'a.c' unlocked.", "unlock a.c"},
      {"project src/app/ branch main (dirty)", "p src/app@main d"},
      {"42 files updated, 3 files merged", "42 updated,3 merged"},
      {"tag 'v1' created", "tag:v1 created"},
      {"Tag v1 marked on 2024-01-05", "tag v1 on 2024-01-05"},
      {"nothing to see here", "nothing to see here"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(compact_common_vcs_ack_line(in), out) << in;
  // Review-tool commands reach their steps when no route capability names gh or az as a git alias.
  const std::pair<std::string_view, std::string_view> review[] = {
      {"gh pr create --title T --body B", "gh pr create -t T -b B"},
      {"az repos delete --id 1 --project P --yes", "az repos del --id 1 -p P -y"},
  };
  {
    // Declared before scoped, and therefore destroyed after it. The braces end the scoped route,
    // so the check after them runs under the shipped one again.
    const VcsRoute bare = VcsRoute::from_capabilities(pcl::builtin_run_route_capabilities());
    ScopedVcsRoute scoped(bare);
    for (const auto& [in, out] : review) EXPECT_EQ(compact_common_vcs_ack_line(in), out) << in;
  }
  // With the shipped capability gh is an alias of git: its echoed command stays as it is.
  EXPECT_EQ(compact_common_vcs_ack_line(review[0].first), review[0].first);
  // On equal length the first argument wins, so a rewrite that saves nothing leaves the original
  // line.
  EXPECT_EQ(prefer_shorter_line("abc", "xyz"), "abc");
  EXPECT_EQ(prefer_shorter_line("abc", "xy"), "xy");
}

TEST(VcsCompactAck, TheLinePassDropsTransmittingLinesWithoutCountingABlank) {
  const VcsPlugin plugin{VcsSettings{}};
  Road road;
  // The "Transmitting" line shortens to an empty string but is removed whole; the one blank line
  // in the result is the blank that the input already had.
  EXPECT_EQ(compact_vcs_text_with_paths(plugin, "Sending a.c\nTransmitting file data .\n\nCommitted revision 7.\n",
                                        road.dict, road.arena, false),
            "M a.c\n\nr7");
}

}  // namespace

TEST(VcsCompactHunks, TheHeaderCountsDecideWhichLinesAreBody) {
  struct Row {
    std::string_view lines;  // "|" between lines
    std::string_view body;   // one mark per line: b body, - not
  };
  // In the first row the header promises 2 old lines and 1 new. "--- comment" is a removed line
  // and uses one old; " kept" uses one of each, so both counts reach zero and "Index: b" is
  // outside. An empty line counts as context while lines are still owed. A header without readable
  // counts falls back to the markers, and there an empty line ends the body.
  const Row rows[] = {
      {"@@ -1,2 +1,1 @@|--- comment| kept|Index: b", "-bb-"},
      {"@@ -1 +1 @@|-a|+b|\\ No newline at end of file|+c", "-bb--"},
      {"@@ -0,0 +1 @@|+new|---", "-b-"},
      {"@@ -1,3 +1,3 @@|| x|-y|+y", "-bbbb"},
      {"@@ weird @@| ctx|+add||+gone", "-bb--"},
      {"no hunk| ctx", "--"},
  };
  for (const Row& r : rows) {
    // The tracker remembers what the current hunk still owes, so each row needs its own and the
    // lines must be fed in order, once each.
    HunkTracker hunks;
    std::string marks;
    std::string_view rest = r.lines;
    while (true) {
      const size_t bar = rest.find('|');
      // Judged before the loop can end, because the last line has no bar after it; substr then
      // takes all that is left.
      marks += hunks.body(rest.substr(0, bar)) ? 'b' : '-';
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    EXPECT_EQ(marks, r.body) << r.lines;
  }
}
