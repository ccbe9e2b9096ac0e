// Mercurial output read into tool records: the changeset engine (one line per changeset), the shared
// line helpers and the thirty command parsers. Every parser is a stateless constant shared by all
// threads; a parser that keeps nothing gives no document and its text passes through unchanged.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/vcs_plugin/tool_record.hpp"

namespace ql::plugins::vcs_hg_plugin {

// ---- Changeset engine and field helpers ----

// One line per changeset ("CH:3:b4f1d12c3a5e tag:tip OW:@dev DT:2024-03-04 13:22:11 CM:Fix"); lines whose
// lower-cased trimmed form starts with one of `skip_prefixes` (lower case) are passed over.
std::vector<VcsRecord> parse_hg_changeset_like_records(std::string_view text,
                                                       std::initializer_list<std::string_view> skip_prefixes);
// A line feed put before every "changeset: N:hash" that does not open a line.
std::string enforce_hg_changeset_boundaries(std::string_view text);
// The rest of `line` after `prefix`, leading white space removed; nothing unless the line starts with it.
std::optional<std::string_view> strip_hg_field_prefix(std::string_view line, std::string_view prefix);
std::string extract_hg_author(std::string_view text);
// "Mon Mar 04 13:22:11 2024 +0100" -> "2024-03-04 13:22:11"; nothing for any other shape.
std::optional<std::string> compact_hg_date_value(std::string_view text);
bool looks_like_hg_weekday(std::string_view word);
bool looks_like_hg_time_token(std::string_view word);
bool looks_like_hg_year(std::string_view word);
// "stable 7:0a1b2c3d (inactive)" -> "stable 7:0a1b2c3d~".
std::string compact_hg_branch_line(std::string_view line);
// "3 files updated, 0 files merged, ..." -> "3 updated, 0 merged, ..."; nothing for any other line.
std::optional<std::string> compact_hg_update_summary_line(std::string_view line);
// Patch metadata, hunk headers, body lines and diffstat lines: appends one record and answers true.
// `in_hunk` tells a body line from a file header: inside a hunk every line opening with " ", "+", "-"
// or "\" is body, whatever follows the sign.
bool parse_generic_patch_or_stat_line(std::string_view raw, std::string_view trimmed, std::vector<VcsRecord>& out,
                                      bool in_hunk = false);
// "M  src/a.c" -> ('M', "src/a.c") when the rest is a path.
std::optional<std::pair<char32_t, std::string>> parse_simple_status_path(std::string_view line);
// The left and right parts around the first run of two white-space characters, both not empty.
std::optional<std::pair<std::string, std::string>> split_on_repeated_whitespace(std::string_view text);

// ---- Parsers ----

#define QL_HG_PARSERS(X)                                                                                      \
  X(HgLogParser) X(HgHeadsParser) X(HgOutgoingParser) X(HgIncomingParser) X(HgParentsParser) X(HgDiffParser) \
  X(HgStatusParser) X(HgCommitParser) X(HgMergeParser) X(HgBackoutParser) X(HgBookmarksParser)              \
  X(HgBranchesParser) X(HgCloneParser) X(HgPhaseParser) X(HgPullParser) X(HgPushParser) X(HgRollbackParser) \
  X(HgShelveParser) X(HgTagParser) X(HgUpdateParser) X(HgCopyParser) X(HgMoveParser) X(HgPurgeParser)        \
  X(HgArchiveParser) X(HgVerifyParser) X(HgIdentifyParser) X(HgPathsParser) X(HgConfigParser)               \
  X(HgSummarizeParser) X(HgTransplantParser)

QL_HG_PARSERS(QL_VCS_DECLARE_PARSER)

// The compact one-line log listing of an echoed "hg log --style ..." command.
bool is_hg_log_compact_oneline(std::string_view text);
std::vector<VcsRecord> parse_hg_log_compact_oneline(std::string_view text);

}  // namespace ql::plugins::vcs_hg_plugin
