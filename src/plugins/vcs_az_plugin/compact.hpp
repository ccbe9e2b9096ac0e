// Azure repository command-line output in the compact mode: a repository listing or a shown repository
// becomes short fields, creation and deletion "A:" and "D:" records; any other output a generic pass
// that tags "key: value" lines.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/review_common.hpp"

namespace ql::plugins::vcs_az_plugin {

using vcs_plugin::review::Capabilities;

std::string compact_az_log_for_ai(std::string_view text);
std::string compact_az_other_for_ai(std::string_view text);
std::string compact_az_dispatch(std::string_view text, Capabilities caps = vcs_plugin::review::loaded_capabilities());
std::string compact_az_list(std::string_view text);
std::string compact_az_show(std::string_view text);
std::string compact_az_create(std::string_view text);
std::string compact_az_delete(std::string_view text);
std::optional<std::string> map_az_alert(std::string_view line);
std::string abbreviate_az_url(std::string_view text);
std::optional<std::string> extract_az_json_string(std::string_view text, std::string_view key);

std::span<const vcs_plugin::NamedCompactor> compactors();

}  // namespace ql::plugins::vcs_az_plugin
