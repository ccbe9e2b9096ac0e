// The compact half of Darcs output: one header line per patch with its changed files, "M:" status
// lines, "AMEND:"/"REBASE:" pairs, "D:" obliterated patches and diff heads behind the echoed command,
// error lines flagged with "!". Reached only from the compact mode of the vcs plugin, through the
// handler names of compactors().
#pragma once
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/generic_records.hpp"
#include "plugins/vcs_plugin/tool_record.hpp"

namespace ql::plugins::vcs_darcs_plugin {

using vcs_plugin::tool_record::VcsDocument;
using vcs_plugin::tool_record::VcsRecord;
using VcsParser = vcs_plugin::tool_record::BasicVcsParser<vcs_plugin::tool_record::RecordStyle::Darcs>;

// The printed records, blank lines at the ends taken off; the text itself when there is no document or
// the records print nothing.
std::string process_parser(const VcsParser& parser, std::string_view text);

// ---- Entries ----
std::string compact_darcs_log_family_for_ai(std::string_view text);
std::string compact_darcs_log_for_ai(std::string_view text);
std::string compact_darcs_other_for_ai(std::string_view text);
std::string compact_darcs_diff_for_ai(std::string_view text);
std::string compact_darcs_status_for_ai(std::string_view text);

// ---- Dispatcher and its roads ----
std::string compact_darcs_dispatch(std::string_view text);
std::string compact_darcs_record_cmd(std::string_view text);
std::string compact_darcs_amend_cmd(std::string_view text);
std::string compact_darcs_rebase_cmd(std::string_view text);
std::string compact_darcs_obliterate_cmd(std::string_view text);
std::string compact_darcs_status_cmd(std::string_view text);
// One header line per patch ("CR:<date> OW:@<author> @<hash> CM:<name>") and its change lines, after
// the text's first non-blank line; nothing when no patch is found.
std::optional<std::string> compact_darcs_log_structured(std::string_view text);
bool is_darcs_noise(std::string_view line);
// `compacted` when it is strictly shorter than `input`, else `input`.
std::string cost_gate(std::string_view input, std::string compacted);

// ---- Parsers ----
// "hunk ./src/a.c 12" -> the path alone.
std::optional<VcsRecord> parse_darcs_hunk_record(std::string_view line);

struct DarcsDiffParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override;
};
// The parsers over the shared log-style (record, amend, obliterate) and status-style (whatsnew, status)
// readings, one per command.
inline constexpr std::array<std::string_view, 5> kParserCommands = {"darcs record", "darcs amend", "darcs obliterate",
                                                                    "darcs whatsnew", "darcs status"};
template <int Command>
struct DarcsBoundParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override {
    namespace tr = vcs_plugin::tool_record;
    if constexpr (Command < 3) return tr::parse_generic_log_for_tool(text, std::span(kParserCommands).subspan(Command, 1));
    // The status parser takes "darcs whatsnew" for its echo too.
    return tr::parse_generic_status_for_tool(text, std::span(kParserCommands).subspan(3, Command == 3 ? 1 : 2),
                                             parse_darcs_hunk_record);
  }
};
using DarcsRecordParser = DarcsBoundParser<0>;
using DarcsAmendParser = DarcsBoundParser<1>;
using DarcsObliterateParser = DarcsBoundParser<2>;
using DarcsWhatsnewParser = DarcsBoundParser<3>;
using DarcsStatusParser = DarcsBoundParser<4>;

// The handler names the routing gives and what runs for each.
std::span<const vcs_plugin::NamedCompactor> compactors();

}  // namespace ql::plugins::vcs_darcs_plugin
