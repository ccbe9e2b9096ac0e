// The compact half of Bazaar output: one line per revision, "ST:" status lines, "DIFF://" heads and the
// one-command outputs behind the echoed command, error lines flagged with "!". Reached only from the
// compact mode of the vcs plugin, through the handler names of compactors().
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/tool_record.hpp"

namespace ql::plugins::vcs_bzr_plugin {

using vcs_plugin::tool_record::collapse_inline_whitespace;
using vcs_plugin::tool_record::to_doc_if_any;
using vcs_plugin::tool_record::VcsDocument;
using vcs_plugin::tool_record::VcsRecord;
using VcsParser = vcs_plugin::tool_record::BasicVcsParser<vcs_plugin::tool_record::RecordStyle::Bzr>;

// The record line of Bazaar (and Fossil).
std::string render(const VcsRecord& record);
// The path test shared with the CVS, Mercurial, Darcs and Fossil modules (dotted names, ".txt").
bool looks_like_vcs_path(std::string_view token);

// The printed records, blank lines at the ends taken off; the text itself when there is no document.
// When the records print nothing, a status command (`bzr st`, `status`, `resolve`) answers its echoed
// command and "ST:[CLEAN]"; any other command gets its text back: an empty parse of a diff, pull or
// merge says nothing about the tree.
std::string process_parser(const VcsParser& parser, std::string_view text);

// ---- Entries ----
std::string compact_bzr_log_family_for_ai(std::string_view text);
std::string compact_bzr_log_for_ai(std::string_view text);
std::string compact_bzr_status_for_ai(std::string_view text);
std::string compact_bzr_diff_for_ai(std::string_view text);
std::string compact_bzr_other_for_ai(std::string_view text);

// ---- Dispatcher and its roads ----
std::string compact_bzr_dispatch(std::string_view text);
std::string compact_bzr_pull(std::string_view text);
std::string compact_bzr_push(std::string_view text);
std::string compact_bzr_merge(std::string_view text);
std::string compact_bzr_commit(std::string_view text);
std::string compact_bzr_revert(std::string_view text);
std::string compact_bzr_log_cmd(std::string_view text);
bool is_bzr_noise(std::string_view line);
std::optional<std::string> map_bzr_long_status(std::string_view line);

// ---- Parsers ----
std::optional<uint64_t> parse_bzr_revision_count_line(std::string_view line, std::string_view prefix);
std::optional<uint64_t> parse_bzr_total_revisions_line(std::string_view line);

struct BzrDiffParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override;
};
struct BzrPullParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override;
};
struct BzrPushParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override;
};
struct BzrMergeParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override;
};
struct BzrResolveParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override;
};
struct BzrBranchParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override;
};

// The handler names the routing gives and what runs for each.
std::span<const vcs_plugin::NamedCompactor> compactors();

}  // namespace ql::plugins::vcs_bzr_plugin
