// The CVS half of the compact mode: line rules, per-command compactors, the dispatcher, its entry points
// and the record parsers. Every function is pure and takes the whole echoed output of one command.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/tool_record.hpp"

namespace ql::plugins::vcs_cvs_plugin {

// ---- Line rules ----
bool is_cvs_noise(std::string_view line);
std::optional<std::string> map_cvs_status(std::string_view line);
std::string collapse_ws(std::string_view line);
bool is_cvs_log_boilerplate(std::string_view line);
// A line a reader must not miss (an error, an abort, a failure or a conflict), flagged with one "!";
// nothing for any other line.
std::optional<std::string> flag_cvs_problem_line(std::string_view line);

// ---- Per-command compactors ----
std::string compact_cvs_commit(std::string_view text);
std::string compact_cvs_status(std::string_view text);
std::string compact_cvs_unedit(std::string_view text);
std::string compact_cvs_log_cmd(std::string_view text);
std::string compact_cvs_tag(std::string_view text);

// ---- Dispatcher and entry points ----
std::string compact_cvs_dispatch(std::string_view text);
std::string compact_cvs_log_for_ai(std::string_view text);
std::string compact_cvs_status_for_ai(std::string_view text);
std::string compact_cvs_log_family_for_ai(std::string_view text);
std::string compact_cvs_other_for_ai(std::string_view text);
std::string compact_cvs_history_lines(std::string_view text);
std::string compact_cvs_diff_for_ai(std::string_view text);

// ---- Record parsers ----
std::optional<std::pair<char, std::string>> parse_single_char_status_path(std::string_view line,
                                                                          std::string_view allowed);
std::optional<std::string> parse_cvs_quoted_path(std::string_view line);

struct CvsUpdateParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override;
};
struct CvsCommitParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override;
};
struct CvsTagParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override;
};
struct CvsEditParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override;
};

// The handlers of this module by the names the compact routing gives them.
std::span<const vcs_plugin::NamedCompactor> compactors();

}  // namespace ql::plugins::vcs_cvs_plugin
