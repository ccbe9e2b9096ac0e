/*
 * Checks how the plugin's compact mode turns a block of version control output into a shorter
 * text. Control is followed in steps: a tool and a family select a handler name, the handler's
 * text and a mode label come back from whole inputs, and the length and path steps are seen in the
 * final text. Mode and profile are state of the calling thread, set through a scope object, so the
 * last tests watch that neither leaks to another thread nor into the public compress call.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "api.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/arena.hpp"
#include "plugins/vcs_plugin/compact.hpp"
#include "plugins/vcs_plugin/types.hpp"
#include "vcs_compact_harness.hpp"

using namespace ql::plugins::vcs_plugin;
using Family = VcsPlugin::Family;

namespace {

// Built on first use and then shared by the tests that call the plugin directly. Texts sent
// through compact() go by way of the harness instead.
VcsPlugin& plugin() {
  static VcsPlugin p{VcsSettings{}};
  return p;
}

using ql::test::Compacted;

Compacted compact(std::string_view text, uint8_t profile = 0) { return ql::test::compact_mode_on(text, profile); }

TEST(VcsCompactRouting, HandlerTables) {
  // The family is given by hand, so a row checks the handler lookup alone and not how a family is
  // chosen. An empty handler means that no route matches.
  struct Row {
    std::string_view text;
    std::optional<VcsTool> tool;
    Family family;
    std::string_view handler;
  };
  // The family matters as much as the text: the same "gh pr list" goes to the gh log compactor as
  // Status or Log, to the gh other compactor as Other, and to the git diff compactor as Diff.
  // Small differences in the command count too: "git stash" takes the log compactor, while "git
  // stash list" takes GitStashParser.
  const Row rows[] = {
      {"On branch main\n", VcsTool::Git, Family::Status, "vcs_git_plugin::compact_git_status_for_ai"},
      {"git checkout -b x\n", VcsTool::Git, Family::Status, "vcs_git_plugin::compact_git_checkout_for_ai"},
      {"git clean -n\n", VcsTool::Git, Family::Status, "GitCleanParser"},
      {"gh pr list\n", VcsTool::Git, Family::Status, "vcs_gh_plugin::compact_gh_log_for_ai"},
      {"gh pr list\n", VcsTool::Git, Family::Log, "vcs_gh_plugin::compact_gh_log_for_ai"},
      {"gh pr list\n", VcsTool::Git, Family::Other, "vcs_gh_plugin::compact_gh_other_for_ai"},
      {"gh pr list\n", VcsTool::Git, Family::Diff, "vcs_git_plugin::compact_git_diff_for_ai"},
      {"git stash\nSaved working directory\n", VcsTool::Git, Family::Log, "vcs_git_plugin::compact_git_log_enhanced"},
      {"git stash list\nstash@{0}: WIP\n", VcsTool::Git, Family::Log, "GitStashParser"},
      {"git rebase -i HEAD~3\n", VcsTool::Git, Family::Log, "vcs_git_plugin::compact_git_rebase_enhanced"},
      {"git rebase --interactive main\n", VcsTool::Git, Family::Log, "vcs_git_plugin::compact_git_rebase_enhanced"},
      {"git rebase main\n", VcsTool::Git, Family::Log, "GitRebaseParser"},
      {"git grep -n foo\n", VcsTool::Svn, Family::Other, "vcs_git_plugin::compact_git_other_for_ai"},
      {"git blame a.c\n", VcsTool::Git, Family::Other, "vcs_git_plugin::compact_git_blame_for_ai"},
      {"svn update\nU a.c\n", VcsTool::Svn, Family::Status, "SvnUpdateParser"},
      {"svn st\nM a.c\n", VcsTool::Svn, Family::Status, "SvnStatusParser"},
      {"svn proplist -v\n", VcsTool::Svn, Family::Other, "vcs_svn_plugin::compact_svn_prop_for_ai"},
      {"svn log -l 2\n", VcsTool::Svn, Family::Log, "vcs_svn_plugin::compact_svn_log_for_ai"},
      {"hg shelve --list\n", VcsTool::Hg, Family::Log, "vcs_hg_plugin::compact_hg_shelve_enhanced"},
      {"hg shelve\n", VcsTool::Hg, Family::Status, "HgShelveParser"},
      {"p4 opened\n", VcsTool::P4, Family::Status, "vcs_p4_plugin::compact_p4_status_for_ai"},
      {"p4 describe 12\n", VcsTool::P4, Family::Diff, "vcs_p4_plugin::compact_p4_describe_for_ai"},
      {"cvs history -c\n", VcsTool::Cvs, Family::CvsHistory, "vcs_cvs_plugin::compact_cvs_history_lines"},
      {"cvs tag v1\n", VcsTool::Cvs, Family::Log, "CvsTagParser"},
      {"darcs whatsnew\n", VcsTool::Darcs, Family::Log, "DarcsWhatsnewParser"},
      {"anything\n", std::nullopt, Family::Status, ""},
      {"anything\n", std::nullopt, Family::Log, ""},
      {"plain words\n", std::nullopt, Family::None, ""},
  };
  // Several rows share one text, so after a failure compare the handler names as well as the
  // printed text to find the row.
  for (const auto& row : rows) {
    EXPECT_EQ(compact_route_handler(Block(row.text), row.tool, {row.family}), row.handler) << row.text;
  }
  // A git show block: the show compactor before the git row of the log family, and in the fallback.
  const std::string show = "commit 3f2a9c1d\nAuthor: A <a@b.c>\n\n    fix\n\n src/a.c | 2 +-\n 1 file changed\n";
  // The choice carries a flag beside the family. The lookup below needs it, because Log alone
  // would not tell a show block from an ordinary log.
  const VcsPlugin::FamilyChoice git_show = plugin().choose_family(Block(show), VcsTool::Git, 0);
  EXPECT_EQ(git_show, (VcsPlugin::FamilyChoice{Family::Log, true}));
  EXPECT_EQ(compact_route_handler(Block(show), VcsTool::Git, git_show), "vcs_git_plugin::compact_git_show_for_ai");
  // With neither tool nor family the text itself decides: this block still finds the show
  // compactor, while "plain words" in the table above finds nothing.
  EXPECT_EQ(compact_route_handler(Block(show), std::nullopt, {Family::None}), "vcs_git_plugin::compact_git_show_for_ai");
  // The show flag is git's alone: another tool's log family goes to its own row.
  const VcsPlugin::FamilyChoice hg_log = plugin().choose_family(Block("hg log\n" + show), VcsTool::Hg, 2);
  EXPECT_EQ(hg_log, (VcsPlugin::FamilyChoice{Family::Log, false}));
  EXPECT_EQ(compact_route_handler(Block("hg log\n" + show), VcsTool::Hg, hg_log), "vcs_hg_plugin::compact_hg_log_family_for_ai");
}

TEST(VcsCompactRouting, ModeNamesTheWayTaken) {
  // The label starts with "ai-compact" and a suffix names the way taken. Status has no suffix, and
  // cvs history gets a longer one of its own under log.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"git status\nOn branch main\nnothing to commit, working tree clean\n", "ai-compact"},
      {"git diff\ndiff --git a/x.c b/x.c\n--- a/x.c\n+++ b/x.c\n@@ -1 +1 @@\n-a\n+b\n", "ai-compact-diff"},
      {"git log -n 1\ncommit 3f2a9c1d\nAuthor: A <a@b.c>\n\n    fix\n", "ai-compact-log"},
      {"git show\ncommit 3f2a9c1d\nAuthor: A <a@b.c>\n\n    fix\n\n src/a.c | 2 +-\n 1 file changed\n", "ai-compact-show"},
      {"cvs history -c\nM 2024-01-05 10:30 +0000 dev 1.2 a.c mod ==\n", "ai-compact-log-cvs-history"},
      {"some words\nmore words\n", "ai-compact-generic"},
  };
  for (const auto& [text, mode] : rows) EXPECT_EQ(compact(text).mode, mode) << text;
  // No family and a git show block, whatever the tool: the show fallback.
  ScopedVcsAiSettings on(true, 0);
  // A direct call to compact_text needs its own engine and arena, which the harness otherwise
  // supplies.
  auto engine = ql::core::dictionary_engine::DictionaryEngine::with_manager(
      ql::core::dictionary_manager::DictionaryManager::create());
  ql::core::utils::Arena arena;
  const std::string show = "commit 3f2a9c1d\nAuthor: A <a@b.c>\n\n    fix\n\n src/a.c | 2 +-\n 1 file changed\n";
  // The second half of the result is the mode label. The same block after a "git show" line is
  // labelled "ai-compact-show" above, so the two labels tell a chosen route from the fallback.
  EXPECT_EQ(plugin().compact_text(Block(show), std::nullopt, {Family::None}, engine, arena).second,
            "ai-compact-show-fallback");
}

TEST(VcsCompactRouting, ChainsOfTheFamilies) {
  // Checkout: only the length guard and the tail; its paths stay as written.
  const std::string checkout =
      "git checkout feature\nSwitched to branch 'feature'\nM\t/srv/app/src/module/one.c\nM\t/srv/app/src/module/two.c\n";
  // "Switched to branch 'feature'" shrinks from 28 characters to the 10 of "BR:feature", and the
  // two file lines keep their common directory in full.
  EXPECT_EQ(compact(checkout).text,
            "git checkout feature\nBR:feature\nM\t/srv/app/src/module/one.c\nM\t/srv/app/src/module/two.c\n");
  // A status text takes the guarded path step: repeated directories become one listed key.
  std::string status = "git status\nOn branch main\nChanges not staged for commit:\n";
  // Three files under one directory of 42 characters give the path step enough repetition to pay
  // for its listed key.
  for (std::string_view name : {"one", "two", "three"}) {
    status += "\tmodified:   /srv/application/source/components/module/" + std::string(name) + ".c\n";
  }
  const Compacted s = compact(status);
  EXPECT_EQ(s.mode, "ai-compact");
  // Only the "[paths] " marker is checked, so the spelling of the key may change without breaking
  // the test.
  EXPECT_NE(s.text.find("[paths] "), std::string::npos) << s.text;
  EXPECT_LT(s.text.size(), status.size());
  // A log without any slash: one record per commit, sizes and dates shortened (no path pass).
  EXPECT_EQ(compact("git log\ncommit 3f2a9c1d\nDate:   2024-01-05 10:30:00 +0000\n\n    wrote 1048576 bytes\n").text,
            "git log\n3f2a9c1d 20240105 10:30 +0000 wrote 1M\n");
  // A diff: the revision facts its compactor left out come back right after the command line.
  const std::string svn_diff = "svn diff\nIndex: a.c\n--- a.c\t(revision 10)\n+++ a.c\t(working copy)\n@@ -1 +1 @@\n-a\n+b";
  const Compacted d = compact(svn_diff);
  EXPECT_EQ(d.mode, "ai-compact-diff");
  // The three header lines become "DIFF:a.c", while "(revision 10)" and "(working copy)" survive
  // as the old-rev and new-rev lines. The input has no final line feed, so the output has none
  // either.
  EXPECT_EQ(d.text, "svn diff\nold-rev: 10\nnew-rev: working-copy\nDIFF:a.c\n@@ -1 +1 @@\n-a\n+b");
  // The generic fallback collapses inline white space and keeps the slice's final line feed.
  EXPECT_EQ(compact("some   words\n\n\n\nsize: 2048\n").text, "some words\n\nsize: 2K\n");
}

TEST(VcsCompactRouting, ProfilesAreReadPerThread) {
  // Profile 1 takes every recognised text as status; 7 reads as 0.
  EXPECT_EQ(compact("git ls-files\na\n", 1).mode, "ai-compact");
  // Comparing 7 with 0 directly keeps the test valid whatever label profile 0 gives.
  EXPECT_EQ(compact("git ls-files\na\n", 7).mode, compact("git ls-files\na\n", 0).mode);
  EXPECT_EQ(compact("git ls-files\na\n", 7).text, compact("git ls-files\na\n", 0).text);
  for (uint8_t profile : {1, 2, 3, 4}) {
    ScopedVcsAiSettings on(true, profile);
    // Both start values are the opposite of what is expected, so a thread that failed to write
    // them would fail the test.
    bool other_mode = true;
    uint8_t other_profile = 99;
    // The lambda writes to locals by reference, so the join must come before they are read.
    std::thread([&] {
      other_mode = compact_mode();
      other_profile = compact_profile();
    }).join();
    // The new thread sees mode off and profile 0 although the scope above is still active on this
    // thread.
    EXPECT_FALSE(other_mode);
    EXPECT_EQ(other_profile, 0);
    EXPECT_TRUE(compact_mode());
    EXPECT_EQ(compact_profile(), profile);
  }
  // Each scope in the loop has ended by now, and its end must have restored the mode.
  EXPECT_FALSE(compact_mode());
}

TEST(VcsCompactRouting, CompressNeverSwitchesTheModeOn) {
  const std::string status = "git status\nOn branch main\nnothing to commit, working tree clean\n";
  auto result = ql::api::compress(status);
  // A failed result stops the test here, since the checks below depend on its text.
  ASSERT_TRUE(result.ok) << result.text;
  EXPECT_EQ(result.text.find("ai-compact"), std::string::npos) << result.text;
  EXPECT_FALSE(compact_mode());
  // The public call has to give back every byte, which a text shortened for reading could not do.
  EXPECT_EQ(ql::api::decompress(result.text).text, status);
}

}  // namespace
