// Output of repo, the tool that drives many Git repositories at once, in the compact mode: sync, status
// and upload have their own records; any other command goes through a line filter.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/review_common.hpp"

namespace ql::plugins::vcs_repo_plugin {

using vcs_plugin::review::Capabilities;

std::string compact_repo_other_for_ai(std::string_view text);
std::string compact_repo_status_for_ai(std::string_view text);
// The compact form before the length guard.
std::string compact_repo_log_for_ai(std::string_view text,
                                    Capabilities caps = vcs_plugin::review::loaded_capabilities());
std::string compact_repo_sync(std::string_view text);
std::string compact_repo_status_cmd(std::string_view text);
std::string compact_repo_upload(std::string_view text);

std::span<const vcs_plugin::NamedCompactor> compactors();

}  // namespace ql::plugins::vcs_repo_plugin
