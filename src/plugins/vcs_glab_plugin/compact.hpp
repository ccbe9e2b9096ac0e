// GitLab command-line output in the compact mode: the echoed command picks a per-command compactor
// (merge-request and issue lists, views and creation); every other command goes through a generic
// line pass.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/review_common.hpp"

namespace ql::plugins::vcs_glab_plugin {

using vcs_plugin::review::Capabilities;

std::string compact_glab_log_for_ai(std::string_view text);
std::string compact_glab_other_for_ai(std::string_view text);
std::string compact_glab_dispatch(std::string_view text,
                                  Capabilities caps = vcs_plugin::review::loaded_capabilities());

bool is_glab_table_header(std::string_view line);
bool line_has_preserved_keyword(std::string_view line);
bool is_glab_view_noise(std::string_view line);
bool is_glab_desc_boundary(std::string_view line);
std::optional<std::string> compact_glab_view_kv(std::string_view line);
std::optional<std::string> parse_glab_mr_id(std::string_view line);

std::string compact_glab_mr_list(std::string_view text);
std::string compact_glab_issue_list(std::string_view text);
std::string compact_glab_mr_view(std::string_view text);
std::string compact_glab_issue_view(std::string_view text);
std::string compact_glab_mr_create(std::string_view text);
std::string compact_glab_issue_create(std::string_view text);

std::span<const vcs_plugin::NamedCompactor> compactors();

}  // namespace ql::plugins::vcs_glab_plugin
