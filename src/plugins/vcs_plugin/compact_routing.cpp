// Compact mode, routing: a recognised text goes to the compactor of its tool and command family, then
// through that family's chain of shared passes and guards; "mode" names the way taken.
//
// The tables list, per family and tool, the command tests in the order they are tried and what handles
// each by its handler name; a name no tool has built yet (see compact_handlers.cpp) gets the row's answer
// for "none recognised" (the text itself; the size pass for the log family).
#include <array>
#include <vector>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/path_compressor/path_compressor.hpp"
#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/compact.hpp"

namespace ql::plugins::vcs_plugin {

using std::string;
using std::string_view;

namespace {

// An echoed command: its tool word, its subcommand (empty: the tool word alone decides) and, when any is
// given, one of the first arguments it must carry.
struct CommandTest {
  // Compared as an exact, case-sensitive match, so a longer or differently cased tool word does
  // not count.
  string_view tool;
  string_view sub = {};
  // Up to two alternatives, either of which satisfies the test. A single wanted argument has to
  // stand in the first slot, because an empty first slot means that no argument is asked for.
  std::array<string_view, 2> first_arg = {};

  // Without an echoed command no test holds, so a text that shows only output goes to its row's
  // otherwise_handler.
  bool holds(const std::optional<ParsedCommand>& cmd) const {
    if (!cmd || cmd->tool != tool || (!sub.empty() && cmd->subcommand != sub)) return false;
    if (first_arg[0].empty()) return true;
    // Only the front argument is looked at: with "-i" and "--interactive" listed, the arguments
    // "-i main" pass and "main -i" do not.
    return !cmd->args.empty() && (cmd->args.front() == first_arg[0] || cmd->args.front() == first_arg[1]);
  }
};

// The handler is kept as a name and turned into a function only when a text is routed, so a table
// can list names that have no function behind them.
struct RouteEntry {
  CommandTest test;
  string_view handler;  // what takes the text: a compactor or a parser
};

// The tests are tried front to back and the first that holds decides, so a narrow test must stand
// before a wider one of the same subcommand. With no tests, otherwise_handler takes all the tool's
// texts in that family.
struct ToolRow {
  std::vector<RouteEntry> tests;
  string_view otherwise_handler;
};

using FamilyTable = std::array<ToolRow, 8>;  // by VcsTool

// The word is a subcommand in by_sub and a tool word in by_tool_word. Both members are views, so
// they must refer to text that outlives the tables, as string literals do.
struct Named {
  string_view word, handler;
};

// Entries of one tool chosen by subcommand, in the order given.
std::vector<RouteEntry> by_sub(string_view tool, std::initializer_list<Named> subs) {
  std::vector<RouteEntry> out;
  // first_arg stays empty here, so the entry holds whatever arguments follow the subcommand. An
  // entry that depends on an argument has to be written out by hand, as the log table does for
  // stash and rebase.
  for (const Named& n : subs) out.push_back({{tool, n.word}, n.handler});
  return out;
}

// Entries chosen by the tool word alone.
std::vector<RouteEntry> by_tool_word(std::initializer_list<Named> tools) {
  std::vector<RouteEntry> out;
  // The subcommand stays empty, which makes the entry hold for every subcommand of that tool.
  for (const Named& n : tools) out.push_back({{n.word}, n.handler});
  return out;
}

// Joins lists in the order they are passed. That order is also the order of the tests, so swapping
// two arguments can change which handler wins.
template <class... Lists>
std::vector<RouteEntry> chained(Lists... lists) {
  std::vector<RouteEntry> out;
  (out.insert(out.end(), lists.begin(), lists.end()), ...);
  return out;
}

// Used as an unchecked array index: the enumerators must run from 0 and stay below the 8 rows of
// FamilyTable. A further tool needs a larger array and a row in each of the four tables.
constexpr size_t at(VcsTool tool) { return static_cast<size_t>(tool); }

const FamilyTable& status_table() {
  // Built on the first call and kept for the rest of the run, so the reference returned stays
  // valid. C++ makes this initialisation happen once even when threads race for it.
  static const FamilyTable table = [] {
    FamilyTable t;
    // The Git row also serves gerrit, repo, gh, glab, az and bitbucket, which are told apart by
    // their tool word. Any other git subcommand, and a text with no echoed command, is handled as
    // git status output.
    t[at(VcsTool::Git)] = {
        chained(by_tool_word({{"gerrit", "vcs_gerrit_plugin::compact_gerrit_log_for_ai"},
                              {"repo", "vcs_repo_plugin::compact_repo_status_for_ai"},
                              {"gh", "vcs_gh_plugin::compact_gh_log_for_ai"},
                              {"glab", "vcs_glab_plugin::compact_glab_log_for_ai"},
                              {"az", "vcs_az_plugin::compact_az_log_for_ai"},
                              {"bitbucket", "vcs_bitbucket_plugin::compact_bitbucket_log_for_ai"}}),
                by_sub("git", {{"checkout", "vcs_git_plugin::compact_git_checkout_for_ai"},
                               {"restore", "GitRestoreParser"},
                               {"switch", "GitSwitchParser"},
                               {"clean", "GitCleanParser"}})),
        "vcs_git_plugin::compact_git_status_for_ai"};
    // "svn status" has no entry of its own: it reaches SvnStatusParser as the row's remaining
    // case, together with output that echoes no command.
    t[at(VcsTool::Svn)] = {by_sub("svn", {{"update", "SvnUpdateParser"},
                                          {"switch", "SvnSwitchParser"},
                                          {"relocate", "SvnRelocateParser"},
                                          {"lock", "SvnLockParser"},
                                          {"unlock", "SvnUnlockParser"},
                                          {"revert", "SvnRevertParser"},
                                          {"cleanup", "SvnCleanupParser"},
                                          {"resolve", "SvnResolveParser"},
                                          {"export", "SvnExportParser"}}),
                           "SvnStatusParser"};
    t[at(VcsTool::Hg)] = {by_sub("hg", {{"clone", "HgCloneParser"},
                                        {"update", "HgUpdateParser"},
                                        {"merge", "HgMergeParser"},
                                        {"rollback", "HgRollbackParser"},
                                        {"backout", "HgBackoutParser"},
                                        {"shelve", "HgShelveParser"},
                                        {"phase", "HgPhaseParser"},
                                        {"bookmarks", "HgBookmarksParser"},
                                        {"tag", "HgTagParser"}}),
                          "vcs_hg_plugin::compact_hg_status_for_ai"};
    // No tests: every P4 text of this family takes the one handler, whatever command it echoes.
    t[at(VcsTool::P4)] = {{}, "vcs_p4_plugin::compact_p4_status_for_ai"};
    t[at(VcsTool::Cvs)] = {by_sub("cvs", {{"update", "CvsUpdateParser"}, {"edit", "CvsEditParser"}}),
                           "vcs_cvs_plugin::compact_cvs_status_for_ai"};
    t[at(VcsTool::Bzr)] = {by_sub("bzr", {{"resolve", "BzrResolveParser"}}), "vcs_bzr_plugin::compact_bzr_status_for_ai"};
    t[at(VcsTool::Fossil)] = {by_sub("fossil", {{"changes", "FossilChangesParser"}}),
                              "vcs_fossil_plugin::compact_fossil_status_for_ai"};
    t[at(VcsTool::Darcs)] = {by_sub("darcs", {{"whatsnew", "DarcsWhatsnewParser"}}),
                             "vcs_darcs_plugin::compact_darcs_status_for_ai"};
    return t;
  }();
  return table;
}

const FamilyTable& diff_table() {
  static const FamilyTable table = [] {
    FamilyTable t;
    // Among the tools here only Git has a test, since diff output from repo needs another handler.
    // The other rows hold nothing but their otherwise_handler.
    t[at(VcsTool::Git)] = {by_tool_word({{"repo", "vcs_repo_plugin::compact_repo_other_for_ai"}}),
                           "vcs_git_plugin::compact_git_diff_for_ai"};
    t[at(VcsTool::Svn)] = {{}, "vcs_svn_plugin::compact_svn_diff_for_ai"};
    t[at(VcsTool::Hg)] = {{}, "vcs_hg_plugin::compact_hg_diff_for_ai"};
    // P4 diffs go to the describe compactor rather than to one named for diffs.
    t[at(VcsTool::P4)] = {{}, "vcs_p4_plugin::compact_p4_describe_for_ai"};
    t[at(VcsTool::Cvs)] = {{}, "vcs_cvs_plugin::compact_cvs_diff_for_ai"};
    t[at(VcsTool::Bzr)] = {{}, "vcs_bzr_plugin::compact_bzr_diff_for_ai"};
    t[at(VcsTool::Fossil)] = {{}, "vcs_fossil_plugin::compact_fossil_diff_for_ai"};
    t[at(VcsTool::Darcs)] = {{}, "vcs_darcs_plugin::compact_darcs_diff_for_ai"};
    return t;
  }();
  return table;
}

// A git show block is taken before this table, by vcs_git_plugin::compact_git_show_for_ai.
const FamilyTable& log_table() {
  static const FamilyTable table = [] {
    FamilyTable t;
    // Order matters for rebase: the entry asking for "-i" or "--interactive" stands before the
    // plain one, which would otherwise take interactive rebases as well. Stash is listed only with
    // "list", so a stash command with "pop" as its first argument matches nothing and goes to the
    // log compactor at the end of the row.
    t[at(VcsTool::Git)] = {
        chained(by_tool_word({{"gh", "vcs_gh_plugin::compact_gh_log_for_ai"},
                              {"glab", "vcs_glab_plugin::compact_glab_log_for_ai"},
                              {"az", "vcs_az_plugin::compact_az_log_for_ai"},
                              {"bitbucket", "vcs_bitbucket_plugin::compact_bitbucket_log_for_ai"},
                              {"repo", "vcs_repo_plugin::compact_repo_other_for_ai"},
                              {"gerrit", "vcs_gerrit_plugin::compact_gerrit_log_for_ai"}}),
                by_sub("git", {{"revert", "GitRevertParser"}, {"reset", "GitResetParser"}}),
                std::vector<RouteEntry>{{{"git", "stash", {"list"}}, "GitStashParser"}},
                by_sub("git", {{"bisect", "GitBisectParser"},
                               {"merge", "GitMergeParser"},
                               {"pull", "GitPullParser"},
                               {"push", "GitPushParser"},
                               {"submodule", "GitSubmoduleParser"},
                               {"cherry-pick", "GitCherryPickParser"}}),
                std::vector<RouteEntry>{
                    {{"git", "rebase", {"-i", "--interactive"}}, "vcs_git_plugin::compact_git_rebase_enhanced"}},
                by_sub("git", {{"rebase", "GitRebaseParser"}})),
        "vcs_git_plugin::compact_git_log_enhanced"};
    t[at(VcsTool::Svn)] = {by_sub("svn", {{"commit", "vcs_svn_plugin::compact_svn_commit_for_ai"},
                                          {"switch", "SvnSwitchParser"},
                                          {"relocate", "SvnRelocateParser"},
                                          {"merge", "vcs_svn_plugin::compact_svn_merge_enhanced"}}),
                           "vcs_svn_plugin::compact_svn_log_for_ai"};
    // Several subcommands are also in the status table, mostly with the same handler. Shelve
    // differs: HgShelveParser there, the enhanced compactor here, so the family chosen earlier
    // decides which one runs.
    t[at(VcsTool::Hg)] = {by_sub("hg", {{"clone", "HgCloneParser"},
                                        {"pull", "HgPullParser"},
                                        {"push", "HgPushParser"},
                                        {"commit", "HgCommitParser"},
                                        {"merge", "HgMergeParser"},
                                        {"rollback", "HgRollbackParser"},
                                        {"backout", "HgBackoutParser"},
                                        {"shelve", "vcs_hg_plugin::compact_hg_shelve_enhanced"},
                                        {"graft", "vcs_hg_plugin::compact_hg_graft_enhanced"},
                                        {"histedit", "vcs_hg_plugin::compact_hg_histedit_enhanced"},
                                        {"phase", "HgPhaseParser"},
                                        {"bookmarks", "HgBookmarksParser"},
                                        {"tag", "HgTagParser"},
                                        {"branches", "HgBranchesParser"}}),
                          "vcs_hg_plugin::compact_hg_log_family_for_ai"};
    t[at(VcsTool::P4)] = {{}, "vcs_p4_plugin::compact_p4_log_family_for_ai"};
    t[at(VcsTool::Cvs)] = {by_sub("cvs", {{"commit", "CvsCommitParser"}, {"tag", "CvsTagParser"}}),
                           "vcs_cvs_plugin::compact_cvs_log_family_for_ai"};
    t[at(VcsTool::Bzr)] = {by_sub("bzr", {{"pull", "BzrPullParser"},
                                          {"push", "BzrPushParser"},
                                          {"merge", "BzrMergeParser"},
                                          {"branch", "BzrBranchParser"}}),
                           "vcs_bzr_plugin::compact_bzr_log_family_for_ai"};
    t[at(VcsTool::Fossil)] = {by_sub("fossil", {{"timeline", "FossilTimelineParser"},
                                                {"undo", "FossilUndoParser"},
                                                {"stash", "FossilStashParser"},
                                                {"merge", "FossilMergeParser"},
                                                {"sync", "FossilSyncParser"}}),
                              "vcs_fossil_plugin::compact_fossil_log_family_for_ai"};
    // "whatsnew" is listed here and in the status table with the same parser, so it is read alike
    // whichever of the two families was chosen.
    t[at(VcsTool::Darcs)] = {by_sub("darcs", {{"record", "DarcsRecordParser"},
                                              {"amend", "DarcsAmendParser"},
                                              {"obliterate", "DarcsObliterateParser"},
                                              {"whatsnew", "DarcsWhatsnewParser"}}),
                             "vcs_darcs_plugin::compact_darcs_log_family_for_ai"};
    return t;
  }();
  return table;
}

// "git" "grep" and "git" "worktree" are taken before this table, by vcs_git_plugin::compact_git_other_for_ai.
const FamilyTable& other_table() {
  static const FamilyTable table = [] {
    FamilyTable t;
    // Blame is the only git subcommand singled out. The rest share the handler that also takes
    // grep and worktree ahead of the table.
    t[at(VcsTool::Git)] = {chained(by_tool_word({{"gh", "vcs_gh_plugin::compact_gh_other_for_ai"},
                                                 {"glab", "vcs_glab_plugin::compact_glab_other_for_ai"},
                                                 {"az", "vcs_az_plugin::compact_az_other_for_ai"},
                                                 {"bitbucket", "vcs_bitbucket_plugin::compact_bitbucket_other_for_ai"},
                                                 {"repo", "vcs_repo_plugin::compact_repo_other_for_ai"},
                                                 {"gerrit", "vcs_gerrit_plugin::compact_gerrit_other_for_ai"}}),
                                   by_sub("git", {{"blame", "vcs_git_plugin::compact_git_blame_for_ai"}})),
                           "vcs_git_plugin::compact_git_other_for_ai"};
    // "propget" and "proplist" share one handler, which therefore has to cope with both outputs.
    t[at(VcsTool::Svn)] = {by_sub("svn", {{"blame", "vcs_svn_plugin::compact_svn_blame_for_ai"},
                                          {"list", "vcs_svn_plugin::compact_svn_list_for_ai"},
                                          {"propget", "vcs_svn_plugin::compact_svn_prop_for_ai"},
                                          {"proplist", "vcs_svn_plugin::compact_svn_prop_for_ai"},
                                          {"info", "vcs_svn_plugin::compact_svn_info_for_ai"}}),
                           "vcs_svn_plugin::compact_svn_other_for_ai"};
    t[at(VcsTool::Hg)] = {by_sub("hg", {{"copy", "HgCopyParser"},
                                        {"move", "HgMoveParser"},
                                        {"purge", "HgPurgeParser"},
                                        {"archive", "HgArchiveParser"},
                                        {"verify", "HgVerifyParser"},
                                        {"identify", "HgIdentifyParser"},
                                        {"paths", "HgPathsParser"},
                                        {"config", "HgConfigParser"},
                                        {"summarize", "HgSummarizeParser"},
                                        {"transplant", "HgTransplantParser"}}),
                          "vcs_hg_plugin::compact_hg_other_for_ai"};
    t[at(VcsTool::P4)] = {{}, "vcs_p4_plugin::compact_p4_other_for_ai"};
    t[at(VcsTool::Cvs)] = {{}, "vcs_cvs_plugin::compact_cvs_other_for_ai"};
    t[at(VcsTool::Bzr)] = {{}, "vcs_bzr_plugin::compact_bzr_other_for_ai"};
    t[at(VcsTool::Fossil)] = {{}, "vcs_fossil_plugin::compact_fossil_other_for_ai"};
    t[at(VcsTool::Darcs)] = {{}, "vcs_darcs_plugin::compact_darcs_other_for_ai"};
    return t;
  }();
  return table;
}

// Carries the name beside the function because the name is also needed for finding a
// dictionary-taking variant and for reporting the route. A name can be present while the function
// is null.
struct Pick {
  string_view handler;  // empty: none recognised
  Compactor compactor = nullptr;
  bool show = false;    // a git show block took the show compactor
};

Pick pick(const FamilyTable& table, std::optional<VcsTool> tool, const std::optional<ParsedCommand>& cmd) {
  // With no tool there is no row to look in: the default Pick has an empty name and a null
  // function, and the caller's substitute step runs.
  if (!tool) return {};
  const ToolRow& row = table[at(*tool)];
  for (const RouteEntry& entry : row.tests) {
    // The first match is final even if its name has no function yet. The search does not go on to
    // later entries or to otherwise_handler, so such a text gets the family's plain treatment and
    // not another command's compactor.
    if (entry.test.holds(cmd)) return {entry.handler, compactor_named(entry.handler)};
  }
  return {row.otherwise_handler, compactor_named(row.otherwise_handler)};
}

constexpr string_view kGitShowHandler = "vcs_git_plugin::compact_git_show_for_ai";
constexpr string_view kGitOtherHandler = "vcs_git_plugin::compact_git_other_for_ai";

// Asked both when the handler is picked and when the chain of passes is chosen, so the two
// decisions cannot drift apart.
bool git_grep_or_worktree(const std::optional<ParsedCommand>& cmd) {
  return CommandTest{"git", "grep"}.holds(cmd) || CommandTest{"git", "worktree"}.holds(cmd);
}

// The handler the routing picks for a text of a family (empty for "none recognised").
Pick route_pick(const Block& b, std::optional<VcsTool> tool, VcsPlugin::FamilyChoice choice) {
  using Family = VcsPlugin::Family;
  const auto& cmd = b.cmd();
  switch (choice.family) {
    case Family::Status: return pick(status_table(), tool, cmd);
    case Family::Diff: return pick(diff_table(), tool, cmd);
    case Family::Log:
      // The show flag outranks both tool and command: neither is looked at once it is set.
      if (choice.show) return {kGitShowHandler, compactor_named(kGitShowHandler), true};
      return pick(log_table(), tool, cmd);
    case Family::Other:
      // Depends on the echoed command alone, so it also applies when the tool is unknown or is not
      // Git.
      if (git_grep_or_worktree(cmd)) return {kGitOtherHandler, compactor_named(kGitOtherHandler)};
      return pick(other_table(), tool, cmd);
    case Family::CvsHistory: {
      constexpr string_view kCvsHistory = "vcs_cvs_plugin::compact_cvs_history_lines";
      // This family has a single handler and ignores the tool.
      return {kCvsHistory, compactor_named(kCvsHistory)};
    }
    case Family::None: break;
  }
  // Reached only for Family::None. The block itself is examined here and choice.show is not read,
  // so a git show text is still recognised when no family was.
  if (is_git_show_block(b)) return {kGitShowHandler, compactor_named(kGitShowHandler), true};
  return {};
}

string run_or(Compactor compactor, string_view x, string (*none_recognised)(string_view)) {
  return compactor ? compactor(x) : none_recognised(x);
}

// The substitute step for families that leave an unrecognised text as it is. It exists as a
// function so that it can be passed where compact_size_mentions_for_text is passed for logs.
string itself(string_view x) { return string(x); }

// Holds what the steps of one compact_text call share. x remains the untouched input throughout,
// since the length guard, the command header and the final newline are all judged against it. The
// members are references and a view, so a Chain must not outlive that call.
struct Chain {
  const VcsPlugin& plugin;
  string_view x;
  core::dictionary_engine::DictionaryEngine& dict;
  core::utils::Arena& arena;

  string path_pass(string_view text, bool collapse_inline_ws) const {
    return compact_vcs_text_with_paths(plugin, text, dict, arena, collapse_inline_ws);
  }
  string replace_paths(string text) const {
    auto replaced = core::path_compressor::replace_paths_in_text_scoped(text, dict, nullptr);
    // A borrowed result is answered with the string already at hand. Otherwise the view has to be
    // copied out, because `replaced` is destroyed on return.
    if (replaced.is_borrowed()) return text;
    return string(replaced.view());
  }
  // Paths to keys, the inline path block, then the length guard against X.
  string guarded_path_step(string p) const {
    // The block is appended before the guard so that its own length counts. A body cut from 100 to
    // 80 bytes that needs a 30-byte block is compared as 110 against 100, not as 80.
    return prefer_non_expanding(x, append_inline_path_dictionary(replace_paths(std::move(p)), dict));
  }
  string tail(string f) const {
    // The header comes first so that the date rewriting covers it too: "2024-03-05 10:30:00"
    // becomes "20240305 10:30". The newline is aligned last, after the steps that still change the
    // text.
    string h = ensure_explicit_command_header(x, std::move(f));
    return align_trailing_newline_with_raw(x, normalize_compact_vcs_conventions(std::move(h)));
  }
};

}  // namespace

// Tells which handler would be used without running it. It shares route_pick with compact_text, so
// the name reported is the one acted on.
string_view compact_route_handler(const Block& b, std::optional<VcsTool> tool, VcsPlugin::FamilyChoice choice) {
  return route_pick(b, tool, choice).handler;
}

string_view compact_route_handler(const Block& b, std::optional<VcsTool> tool, VcsPlugin::Family family) {
  // Works out the show flag for callers that know only the family, and sets it only for Git. For
  // Family::None the flag has no effect, as route_pick examines the block itself.
  return compact_route_handler(b, tool, {family, tool == VcsTool::Git && is_git_show_block(b)});
}

// Returns the compacted text and its mode. Each family first runs the picked handler, then its own
// selection of path passes and guards, and ends in Chain::tail.
std::pair<string, string> VcsPlugin::compact_text(const Block& b, std::optional<VcsTool> tool, FamilyChoice choice,
                                                  core::dictionary_engine::DictionaryEngine& dict,
                                                  core::utils::Arena& arena) const {
  const Family family = choice.family;
  const Chain chain{*this, b.text(), dict, arena};
  const string_view x = b.text();
  const auto& cmd = b.cmd();
  const Pick picked = route_pick(b, tool, choice);
  const Compactor compactor = picked.compactor;
  // Looked up under the same name as the plain compactor. An empty name means nothing was
  // recognised, so no lookup is made.
  const DictCompactor with_dict = picked.handler.empty() ? nullptr : dict_compactor_named(picked.handler);
  // Order of preference: the variant that takes the dictionary, then the plain compactor, then the
  // step given for unrecognised text.
  const auto run = [&](string (*none_recognised)(string_view)) {
    return with_dict ? with_dict(x, dict) : run_or(compactor, x, none_recognised);
  };
  switch (family) {
    case Family::Status: {
      string r = run(itself);
      // Checkout output skips the path keys and gets the length guard alone. Other status texts go
      // through the whole guarded path step.
      const bool checkout = tool == VcsTool::Git && CommandTest{"git", "checkout"}.holds(cmd);
      return {chain.tail(checkout ? prefer_non_expanding(x, std::move(r)) : chain.guarded_path_step(std::move(r))),
              "ai-compact"};
    }
    case Family::Diff: {
      // The path pass comes before the revision headers are merged, and the merge is given x as
      // well as the shortened text. Keys replace the paths only afterwards, in guarded_path_step.
      string p = merge_revision_headers(x, chain.path_pass(run(itself), false));
      return {chain.tail(chain.guarded_path_step(std::move(p))), "ai-compact-diff"};
    }
    case Family::Log: {
      const bool show = picked.show;
      // Unlike the other families, an unrecognised log has its byte counts shortened instead of
      // being returned unchanged.
      string r = run(compact_size_mentions_for_text);
      if (tool == VcsTool::Hg) r = compact_size_mentions_for_text(r);
      string s = compact_size_mentions_for_text(r);
      // A text with neither slash nor backslash skips both path steps. When they do run, paths are
      // already keys at this point, which is why the next line appends the block and applies the
      // guard directly instead of calling guarded_path_step.
      string q = s.find_first_of("/\\") != string::npos ? chain.replace_paths(chain.path_pass(s, false)) : std::move(s);
      string f = prefer_non_expanding(x, append_inline_path_dictionary(std::move(q), dict));
      return {chain.tail(std::move(f)), show ? "ai-compact-show" : "ai-compact-log"};
    }
    case Family::Other: {
      string r = run(itself);
      // Grep and worktree output keeps its paths written out: no path pass and no keys, only the
      // length guard.
      if (git_grep_or_worktree(cmd)) return {chain.tail(prefer_non_expanding(x, std::move(r))), "ai-compact-other"};
      return {chain.tail(chain.guarded_path_step(chain.path_pass(r, false))), "ai-compact-other"};
    }
    case Family::CvsHistory: {
      string r = run(itself);
      return {chain.tail(chain.guarded_path_step(chain.path_pass(r, false))), "ai-compact-log-cvs-history"};
    }
    case Family::None:
      break;
  }
  // Only Family::None gets here, since every other case returns. A recognised git show block is
  // separated from the generic way by this flag.
  if (picked.show) {
    string r = run(itself);
    return {chain.tail(chain.guarded_path_step(chain.path_pass(r, false))), "ai-compact-show-fallback"};
  }
  string r = compact_size_mentions_for_text(x);
  // The only way that asks the path pass to collapse white space inside lines. The others pass
  // false.
  return {chain.tail(chain.guarded_path_step(chain.path_pass(r, true))), "ai-compact-generic"};
}

}  // namespace ql::plugins::vcs_plugin
