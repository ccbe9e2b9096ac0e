// Subversion in the compact mode: the record parsers of its commands, the value and line helpers they
// share, the merge and annotate summaries and the entry points the compact routing calls by name.
#pragma once
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/generic_records.hpp"
#include "plugins/vcs_plugin/tool_record.hpp"

namespace ql::plugins::vcs_svn_plugin {

// ---- Lines and flags ----

// One line of a text: as split (line end and trailing "\r" removed) and trimmed of white space.
struct SvnLine {
  std::string_view raw, trimmed;
};
std::vector<SvnLine> svn_lines(std::string_view text);
bool ascii_istarts_with(std::string_view text, std::string_view lower_prefix);
bool all_ascii_digits(std::string_view text);  // false for the empty text
using vcs_plugin::tool_record::concat;

// "!" and the line for the tool's own failure and warning lines ("svn: E155011: ...", "svn: warning: ...",
// "svnadmin: E..."); nothing for any other line.
std::optional<std::string> svn_error_flag(std::string_view trimmed_line);
// The same, and the lines the shared error rule flags ("error: x" -> "!error:x"), for output that holds
// no text of the user's (messages, values, file contents) where such a line could stand.
std::optional<std::string> svn_failure_flag(std::string_view trimmed_line);

// ---- Values ----

std::optional<std::string> compact_svn_schedule(std::string_view value);
// A byte count under 1024 as written, larger ones as "1K", "1.2K", "2.0K", "1M" ...
std::optional<std::string> compact_human_size_token(std::string_view token);

// ---- Info ----

std::vector<VcsRecord> compact_svn_info_records(std::string_view text);
std::vector<VcsRecord> compact_svn_info_xml_records(std::string_view text);
std::optional<std::string> xml_tag_text(std::string_view line, std::string_view open, std::string_view close);
std::vector<std::pair<std::string, std::string>> parse_xml_attrs(std::string_view line);
bool is_pure_xml_markup(std::string_view line);

// ---- List and properties ----

bool looks_like_hhmm_token(std::string_view token);
std::optional<std::string> parse_svn_list_entry(std::string_view line);
std::optional<std::string> parse_svn_first_quoted_path(std::string_view line);

// ---- Log ----

std::string compact_log_date_value(std::string_view field);
std::optional<std::string> compact_hg_date_value(std::string_view text);
bool looks_like_hg_weekday(std::string_view word);
std::optional<int> hg_month_number(std::string_view word);
bool looks_like_hg_time_token(std::string_view word);
bool looks_like_hg_year(std::string_view word);
std::string strip_seconds(std::string_view text);

// ---- Diff ----

struct StatusPath {
  char status;
  std::string path;
};
std::optional<StatusPath> parse_simple_status_path(std::string_view trimmed_line);
bool looks_like_diff_stat_line(std::string_view line);
std::string compact_diff_stat_line(std::string_view line);

// ---- Working copy ----

std::optional<std::string> parse_svn_path_after_prefix(std::string_view line, std::string_view prefix);
std::optional<std::string> parse_svn_update_path(std::string_view line);
std::optional<std::string> parse_svn_revision_line(std::string_view line, std::string_view prefix);
std::optional<std::string> compact_svn_file_count_line(std::string_view line);
std::optional<std::string> extract_svn_cmd_target(std::string_view text, std::string_view command);
std::string parse_svn_lock_label(std::string_view line);

// ---- Parsers ----

#define QL_SVN_PARSERS(X)                                                                                   \
  X(SvnInfoParser) X(SvnListParser) X(SvnPropParser) X(SvnLogParser) X(SvnDiffParser) X(SvnUpdateParser)   \
  X(SvnSwitchParser) X(SvnRelocateParser) X(SvnExportParser) X(SvnStatusParser) X(SvnLockParser)           \
  X(SvnUnlockParser) X(SvnRevertParser) X(SvnCleanupParser) X(SvnResolveParser)
QL_SVN_PARSERS(QL_VCS_DECLARE_PARSER)

// ---- Summaries and entry points ----

std::string compress_merge(std::string_view text);
std::string compress_annotate(std::string_view text);

std::string compact_svn_log_for_ai(std::string_view text);
std::string compact_svn_diff_for_ai(std::string_view text);
std::string compact_svn_info_for_ai(std::string_view text);
std::string compact_svn_list_for_ai(std::string_view text);
std::string compact_svn_prop_for_ai(std::string_view text);
std::string compact_svn_blame_for_ai(std::string_view text);
std::string compact_svn_merge_enhanced(std::string_view text);
std::string compact_svn_commit_for_ai(std::string_view text);
std::string compact_svn_other_for_ai(std::string_view text);

// Every compactor and parser of the tool under the name the compact routing gives it.
std::span<const vcs_plugin::NamedCompactor> compactors();

}  // namespace ql::plugins::vcs_svn_plugin
