// Gerrit review command-line output (query, review, checkout, push) and a git push to a review server
// in the compact mode; any other output goes through a line filter that drops progress noise, flags
// failures and shortens service addresses.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/regex.hpp"
#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/review_common.hpp"

namespace ql::plugins::vcs_gerrit_plugin {

using vcs_plugin::review::Capabilities;

// A double-quoted text (group 1), or a single-quoted one, optionally in square brackets (group 2).
inline constexpr std::string_view kExtractQuotedPattern = R"re("([^"]+)"|'(\[?[^\]]+\]?)')re";
const core::utils::Regex& EXTRACT_QUOTED_RE();

std::string compact_gerrit_log_for_ai(std::string_view text);
std::string compact_gerrit_other_for_ai(std::string_view text);
// The compact form before the length guard.
std::string compact_gerrit_dispatch(std::string_view text,
                                    Capabilities caps = vcs_plugin::review::loaded_capabilities());
std::string compact_gerrit_query(std::string_view text);
std::string compact_gerrit_review(std::string_view text);
std::string compact_gerrit_checkout(std::string_view text);
bool is_gerrit_noise(std::string_view line);
void flush_change(std::vector<std::string>& out, std::vector<std::string>& parts);

std::span<const vcs_plugin::NamedCompactor> compactors();

}  // namespace ql::plugins::vcs_gerrit_plugin
