// The git compactors of the compact mode. Each takes the whole echoed output of one command and gives
// its compact form; none fails.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "plugins/vcs_plugin/compact_handlers.hpp"

namespace ql::plugins::vcs_git_plugin {

using vcs_plugin::Compactor;

// Entries of the compact routing.
std::string compact_git_log_enhanced(std::string_view text);
std::string compact_git_diff_for_ai(std::string_view text);
std::string compact_git_status_for_ai(std::string_view text);
std::string compact_git_show_for_ai(std::string_view text);
std::string compact_git_blame_for_ai(std::string_view text);
std::string compact_git_checkout_for_ai(std::string_view text);
std::string compact_git_rebase_enhanced(std::string_view text);
// The router of the less common commands (and of help requests), by the first command word.
std::string compact_git_other_for_ai(std::string_view text);

// Log records without comment lines and echoed "git tag" lines.
std::string compact_git_log_for_ai(std::string_view text);
// A drawn graph as its first 10 entries under a "[GRAPH]" note counting the commits; the text when it
// holds no graph entry.
std::string compress_log_graph(std::string_view text);
// A reflog of more than 20 entries as its first 20 under a "[REFLOG]" note.
std::string compress_reflog(std::string_view text);
std::string compress_rebase_interactive(std::string_view text);

// Entries of the router.
std::string compact_git_rm_for_ai(std::string_view text);
std::string compact_git_tag_for_ai(std::string_view text);
std::string compact_git_push_for_ai(std::string_view text);
std::string compact_git_pull_for_ai(std::string_view text);
std::string compact_git_fetch_for_ai(std::string_view text);
std::string compact_git_revert_for_ai(std::string_view text);
std::string compact_git_branch_for_ai(std::string_view text);
std::string compact_git_remote_for_ai(std::string_view text);
std::string compact_git_bisect_for_ai(std::string_view text);
std::string compact_git_rebase_for_ai(std::string_view text);
std::string compact_git_submodule_for_ai(std::string_view text);
std::string compact_git_cherry_pick_for_ai(std::string_view text);
std::string compact_git_stash_for_ai(std::string_view text);
bool is_git_stash_list(std::string_view text);
std::string compact_git_stash_list_for_ai(std::string_view text);
// Worktree paths sharing a prefix of 8 bytes or more at a separator: the prefix once as "$P0".
std::string compact_git_worktree_for_ai(std::string_view text);
std::string compact_git_help_for_ai(std::string_view text);
std::string compact_git_grep_for_ai(std::string_view text);

// The handlers the compact routing names.
std::span<const vcs_plugin::NamedCompactor> compactors();

}  // namespace ql::plugins::vcs_git_plugin
