// Block tests of the single tool modules: each tool reads its echoed subcommand through the "vcs" route
// capability and has its own rules, so the same names mean other tests than those of vcs_plugin.
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/vcs_plugin/types.hpp"

namespace ql::plugins::vcs_svn_plugin {
using vcs_plugin::Block;
std::optional<std::string> svn_subcommand_from_raw(std::string_view text);
bool is_svn_log_block(const Block& b);
bool is_svn_info_block(const Block& b);
bool is_svn_list_block(const Block& b);
bool is_svn_prop_block(const Block& b);
bool is_svn_blame_block(const Block& b);
bool is_svn_status_block(const Block& b);
}  // namespace ql::plugins::vcs_svn_plugin

namespace ql::plugins::vcs_cvs_plugin {
using vcs_plugin::Block;
bool cvs_subcommand_is(std::string_view text, std::initializer_list<std::string_view> words);
bool is_cvs_log_block(const Block& b);
bool is_cvs_status_block(const Block& b);
}  // namespace ql::plugins::vcs_cvs_plugin

namespace ql::plugins::vcs_p4_plugin {
using vcs_plugin::Block;
bool p4_subcommand_is(std::string_view text, std::string_view word);
#define QL_P4_BLOCKS(X)                                                                                   \
  X(is_p4_add_block) X(is_p4_tag_block) X(is_p4_copy_block) X(is_p4_edit_block) X(is_p4_info_block)       \
  X(is_p4_move_block) X(is_p4_sync_block) X(is_p4_files_block) X(is_p4_fstat_block) X(is_p4_delete_block) \
  X(is_p4_labels_block) X(is_p4_opened_block) X(is_p4_revert_block) X(is_p4_shelve_block)                 \
  X(is_p4_changes_block) X(is_p4_filelog_block) X(is_p4_resolve_block) X(is_p4_unshelve_block)
#define QL_P4_DECLARE(name) bool name(const Block& b);
QL_P4_BLOCKS(QL_P4_DECLARE)
#undef QL_P4_DECLARE
bool is_p4_narrative_noise(std::string_view line);
}  // namespace ql::plugins::vcs_p4_plugin

namespace ql::plugins::vcs_hg_plugin {
using vcs_plugin::Block;
std::optional<std::string> hg_subcommand_from_raw(std::string_view text);
#define QL_HG_BLOCKS(X)                                                                                       \
  X(is_hg_log_block) X(is_hg_diff_block) X(is_hg_heads_block) X(is_hg_parents_block) X(is_hg_incoming_block) \
  X(is_hg_outgoing_block) X(is_hg_status_block) X(is_hg_tag_like_block) X(is_hg_merge_like_block)           \
  X(is_hg_phase_like_block) X(is_hg_shelve_like_block) X(is_hg_backout_like_block)                          \
  X(is_hg_rollback_like_block) X(is_hg_other_like_block) X(is_hg_bookmarks_like_block)
#define QL_HG_DECLARE(name) bool name(const Block& b);
QL_HG_BLOCKS(QL_HG_DECLARE)
#undef QL_HG_DECLARE
}  // namespace ql::plugins::vcs_hg_plugin

namespace ql::plugins::vcs_bzr_plugin {
using vcs_plugin::Block;
bool bzr_subcommand_is(std::string_view text, std::initializer_list<std::string_view> words);
bool is_bzr_log_block(const Block& b);
bool is_bzr_status_block(const Block& b);
bool should_append_bzr_clean_marker(const Block& b);
}  // namespace ql::plugins::vcs_bzr_plugin

namespace ql::plugins::vcs_fossil_plugin {
using vcs_plugin::Block;
bool fossil_subcommand_is(std::string_view text, std::initializer_list<std::string_view> words);
bool is_fossil_log_block(const Block& b);
bool is_fossil_status_block(const Block& b);
}  // namespace ql::plugins::vcs_fossil_plugin

namespace ql::plugins::vcs_darcs_plugin {
using vcs_plugin::Block;
bool darcs_subcommand_is(std::string_view text, std::initializer_list<std::string_view> words);
bool is_darcs_log_block(const Block& b);
bool is_darcs_status_block(const Block& b);
}  // namespace ql::plugins::vcs_darcs_plugin

// First-line tests of the review and multi-repository tools: the first non-blank line, leading white
// space removed, begins with the tool word and one blank (letter case as written).
namespace ql::plugins::vcs_gh_plugin {
bool is_gh_log_block(std::string_view text);
}
namespace ql::plugins::vcs_glab_plugin {
bool is_glab_log_block(std::string_view text);
}
namespace ql::plugins::vcs_bitbucket_plugin {
bool is_bitbucket_log_block(std::string_view text);
}
namespace ql::plugins::vcs_az_plugin {
bool is_az_log_block(std::string_view text);
}
namespace ql::plugins::vcs_repo_plugin {
bool is_repo_log_block(std::string_view text);
}
namespace ql::plugins::vcs_gerrit_plugin {
bool is_gerrit_log_block(std::string_view text);
}

namespace ql::plugins::vcs_plugin {
// Whether a first non-blank line (first_non_empty_line) passes one of the six tests above: the block
// tests ask it once for all six, on the line the block found once.
bool opens_review_tool_line(std::string_view first);
}  // namespace ql::plugins::vcs_plugin
