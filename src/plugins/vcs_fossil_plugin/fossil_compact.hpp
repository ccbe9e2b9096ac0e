// The compact half of Fossil output: "ST:" status lines, "@<id>" timeline lines, "REVERT:@" undo lines,
// "DIFF://" heads and the one-command outputs behind the echoed command, error lines flagged with "!".
// Records print through Bazaar's record line. Reached only from the compact mode of the vcs plugin,
// through the handler names of compactors().
#pragma once
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/generic_records.hpp"
#include "plugins/vcs_plugin/tool_record.hpp"

namespace ql::plugins::vcs_fossil_plugin {

using vcs_plugin::tool_record::VcsDocument;
using vcs_plugin::tool_record::VcsRecord;
using VcsParser = vcs_plugin::tool_record::BasicVcsParser<vcs_plugin::tool_record::RecordStyle::Bzr>;

// The printed records, blank lines at the ends taken off; the text itself when there is no document or
// the records print nothing.
std::string process_parser(const VcsParser& parser, std::string_view text);

// ---- Entries ----
std::string compact_fossil_log_family_for_ai(std::string_view text);
std::string compact_fossil_log_for_ai(std::string_view text);
std::string compact_fossil_status_for_ai(std::string_view text);
std::string compact_fossil_diff_for_ai(std::string_view text);
std::string compact_fossil_other_for_ai(std::string_view text);

// ---- Dispatcher and its roads ----
std::string compact_fossil_dispatch(std::string_view text);
std::string compact_fossil_timeline(std::string_view text);
std::string compact_fossil_status_cmd(std::string_view text);
std::string compact_fossil_sync(std::string_view text);
std::string compact_fossil_undo(std::string_view text);
std::string compact_fossil_merge(std::string_view text);
std::string compact_fossil_stash(std::string_view text);
bool is_fossil_narrative(std::string_view line);
bool is_fossil_meta_noise(std::string_view line);
std::optional<std::string> map_fossil_status(std::string_view line);

// ---- Parsers ----
struct FossilDiffParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override;
};
struct FossilChangesParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override;
};
// The log-style parsers, one per command: timeline, undo, stash, merge, sync.
inline constexpr std::array<std::string_view, 5> kLogCommands = {"fossil timeline", "fossil undo", "fossil stash",
                                                                 "fossil merge", "fossil sync"};
template <int Command>
struct FossilLogStyleParser final : VcsParser {
  std::optional<VcsDocument> parse(std::string_view text) const override {
    return vcs_plugin::tool_record::parse_generic_log_for_tool(text, std::span(kLogCommands).subspan(Command, 1));
  }
};
using FossilTimelineParser = FossilLogStyleParser<0>;
using FossilUndoParser = FossilLogStyleParser<1>;
using FossilStashParser = FossilLogStyleParser<2>;
using FossilMergeParser = FossilLogStyleParser<3>;
using FossilSyncParser = FossilLogStyleParser<4>;

// The handler names the routing gives and what runs for each.
std::span<const vcs_plugin::NamedCompactor> compactors();

}  // namespace ql::plugins::vcs_fossil_plugin
