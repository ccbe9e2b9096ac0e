// Git output as short records: the record names of the shared tool template in the git style, the
// line helpers every git parser uses and the 24 parsers of git command output. Everything here is lossy
// and reached only from the compact mode.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/utils/unicode.hpp"
#include "plugins/vcs_git_plugin/error_lines.hpp"
#include "plugins/vcs_plugin/lines.hpp"
#include "plugins/vcs_plugin/tool_record.hpp"

namespace ql::plugins::vcs_git_plugin {

using vcs_plugin::tool_record::normalize_git_datetime;
using vcs_plugin::tool_record::to_doc_if_any;
using vcs_plugin::tool_record::utf8_head;
using vcs_plugin::tool_record::VcsDocument;
using vcs_plugin::tool_record::VcsRecord;
using VcsParser = vcs_plugin::tool_record::BasicVcsParser<vcs_plugin::tool_record::RecordStyle::Git>;

inline std::string render(const VcsRecord& r) {
  return vcs_plugin::tool_record::render_record(r, vcs_plugin::tool_record::RecordStyle::Git);
}

// The first line that is not blank, exactly as written (leading white space kept); empty when none.
std::string_view first_untrimmed_nonblank_line(std::string_view text);

// The very first line (blank or not), trimmed and ASCII-lowered.
std::string first_line_lowered(std::string_view text);

// The anchor line, then each record on its own line, the whole trimmed; the text itself when the
// parser finds no record or everything prints blank.
std::string process_parser(const VcsParser& parser, std::string_view text);
// The same for a document already parsed from `text`.
std::string print_document(std::string_view text, const std::optional<VcsDocument>& doc);

// Calls fn(trimmed) for each line that is not blank, in order.
template <class Fn>
void for_each_trimmed_line(std::string_view text, Fn&& fn);

// ---- Line tests and rewriters ----

bool is_git_hint_line(std::string_view line);
bool is_git_transfer_noise(std::string_view line);
// A path: holds "/" or "\", or ends (any case) in ".rs", ".md" or ".txt".
bool looks_like_vcs_path(std::string_view token);
// The local part of the bracketed address of an author line, or the trimmed name.
std::string extract_author_local(std::string_view text);
std::string collapse_multi_spaces(std::string_view text);
// words[from..] joined by `sep`.
std::string join_words(const std::vector<std::string_view>& words, size_t from, std::string_view sep);
std::string compact_diff_stat_line(std::string_view line);
std::string compact_git_summary_line(std::string_view line);
std::string compact_git_reflog_line(std::string_view line);
// The status and path of one short-format row ("XY path"). Written columns keep their meaning: a staged
// change gives its letter ("M"), a change in the work tree only the letter after "." (".M"), both give
// both ("MM"), "??" gives "?". Any path is taken after a valid code; an indented row (columns lost) is
// read by its first character.
std::optional<std::pair<std::string, std::string>> parse_simple_status_path(std::string_view line);
// Every byte a hexadecimal digit (letters in either case).
bool is_hex_word(std::string_view word);
// Whether the line, trimmed, contains a diff-stat row or a summary row.
bool is_diff_stat_row(std::string_view line);
bool is_diff_summary_row(std::string_view line);

// ---- Record builders ----

// Hash -> printed prefix; both views into the texts the candidates were taken from.
using PrefixMap = std::unordered_map<std::string_view, std::string_view>;

// The printed form of a hash: its prefix in the map, else its first 10 bytes.
std::string short_hash(const PrefixMap& map, std::string_view hash);
void flush_git_show_commit(std::vector<VcsRecord>& records, std::string& hash, std::string& author, std::string& date,
                           std::vector<std::string>& body, const PrefixMap& map);
void flush_git_shortlog_bucket(std::vector<VcsRecord>& records, std::string& header, std::vector<std::string>& items);
std::vector<VcsRecord> parse_git_pull_records(std::string_view text);
std::vector<VcsRecord> parse_git_remote_transfer_records(std::string_view text, std::string_view header_prefix);
// The hash-like words of the text, views into it, in line order with repeats.
std::vector<std::string_view> collect_git_log_hash_candidates(std::string_view text);
// Each distinct hash to its shortest prefix (at least 10 bytes) that no other candidate begins with.
// The candidates' texts must outlive the map.
PrefixMap build_shortest_unique_prefix_map(const std::vector<std::string_view>& candidates);

// ---- Parsers ----

#define QL_GIT_PARSERS(X)                                                                                      \
  X(GitLogParser) X(GitDiffParser) X(GitRmParser) X(GitTagParser) X(GitRemoteParser) X(GitMergeParser)         \
  X(GitRebaseParser) X(GitFetchParser) X(GitPushParser) X(GitStatusParser) X(GitPullParser) X(GitResetParser) \
  X(GitRestoreParser) X(GitSwitchParser) X(GitBisectParser) X(GitCleanParser) X(GitSubmoduleParser)           \
  X(GitCherryPickParser) X(GitRevertParser) X(GitBranchParser) X(GitCheckoutParser) X(GitShowParser)         \
  X(GitBlameParser) X(GitStashParser)
QL_GIT_PARSERS(QL_VCS_DECLARE_PARSER)

template <class Fn>
void for_each_trimmed_line(std::string_view text, Fn&& fn) {
  vcs_plugin::any_vcs_line(text, [&](std::string_view line) {
    const std::string_view t = core::utils::trim(line);
    if (!t.empty()) fn(t);
    return false;
  });
}

}  // namespace ql::plugins::vcs_git_plugin
