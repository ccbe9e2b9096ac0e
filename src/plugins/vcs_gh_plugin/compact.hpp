// GitHub command-line output in the compact mode: the echoed command picks a per-command compactor
// (lists, creation and merge acknowledgements, workflow runs, authentication status, REST calls); every
// other command goes through a generic line pass that tags "key: value" lines.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/review_common.hpp"

namespace ql::plugins::vcs_gh_plugin {

using vcs_plugin::review::Capabilities;

std::string compact_gh_log_for_ai(std::string_view text);
std::string compact_gh_other_for_ai(std::string_view text);
std::string compact_gh_dispatch(std::string_view text, Capabilities caps = vcs_plugin::review::loaded_capabilities());

std::optional<std::string> compact_gh_kv(std::string_view line);
std::string abbreviate_gh_url(std::string_view text);

std::string compact_gh_pr_list(std::string_view text);
std::string compact_gh_issue_list(std::string_view text);
std::string compact_gh_pr_create(std::string_view text);
std::string compact_gh_issue_create(std::string_view text);
std::string compact_gh_pr_merge(std::string_view text);
std::string compact_gh_run_list(std::string_view text);
std::string compact_gh_run_view(std::string_view text);
std::string compact_gh_auth(std::string_view text);
std::string compact_gh_api(std::string_view text);
std::optional<std::string> parse_gh_pr_row(std::string_view line);
std::string compact_gh_result(std::string_view text);
std::optional<std::string> extract_gh_json(std::string_view text, std::string_view key);

// A line gh reports a failure on: an alert word, or its cross mark ("X " or U+2717) in front.
bool is_gh_failure_line(std::string_view line);

std::span<const vcs_plugin::NamedCompactor> compactors();

}  // namespace ql::plugins::vcs_gh_plugin
