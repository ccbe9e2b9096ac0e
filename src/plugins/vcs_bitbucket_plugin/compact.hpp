// Bitbucket command-line output in the compact mode: pull-request and issue tables become one record
// per row, a pull-request view one line of fields and one description line, a creation its source
// branch and confirmation; any other output a generic line pass.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/review_common.hpp"

namespace ql::plugins::vcs_bitbucket_plugin {

using vcs_plugin::review::Capabilities;

std::string compact_bitbucket_log_for_ai(std::string_view text);
std::string compact_bitbucket_other_for_ai(std::string_view text);
std::string compact_bb_dispatch(std::string_view text, Capabilities caps = vcs_plugin::review::loaded_capabilities());
std::string compact_bb_pr_list(std::string_view text);
std::string compact_bb_pr_view(std::string_view text);
std::string compact_bb_pr_create(std::string_view text);
std::string compact_bb_issue_list(std::string_view text);
bool is_bb_table_header(std::string_view line);

std::span<const vcs_plugin::NamedCompactor> compactors();

}  // namespace ql::plugins::vcs_bitbucket_plugin
