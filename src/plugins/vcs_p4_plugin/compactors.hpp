// The Perforce half of the compact mode: line functions, record parsers, per-command compactors and the
// three routers the compact routing names. Every function is pure and takes the whole echoed output of
// one command, except the depot-path pass, which draws its keys from the road's dictionary engine.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/vcs_plugin/compact_handlers.hpp"
#include "plugins/vcs_plugin/tool_record.hpp"

namespace ql::core::dictionary_engine {
class DictionaryEngine;
}

namespace ql::plugins::vcs_p4_plugin {

using core::dictionary_engine::DictionaryEngine;

// ---- Line functions ----
std::optional<std::pair<std::string_view, std::string_view>> split_first_token(std::string_view text);
std::optional<std::string> parse_p4_depot_spec(std::string_view text);
std::optional<std::string> parse_p4_change_number(std::string_view text);
std::optional<std::string> compact_p4_files_summary(std::string_view line, std::string_view word);
std::optional<std::pair<std::string, std::string>> parse_p4_action_path_line(std::string_view line);
std::optional<std::string> compact_size_metadata_value(std::string_view key, std::string_view value);

// The one-letter code of a file action word ("add" A, "edit" M, "delete" D, "branch" B, "integrate" I,
// "move/add" A, "move/delete" D), letter case ignored; nothing for another word.
std::optional<char> p4_action_code(std::string_view action);
// What a line the chatter test would drop still has to say: a flagged problem ("!" and the line: errors,
// open conflicts) or the number of a change just created ("CH:1234"); nothing for true chatter.
std::optional<std::string> p4_line_kept_before_chatter(std::string_view line);

// ---- Parsers ----
#define QL_P4_PARSER(Name)                                                  \
  struct Name final : VcsParser {                                           \
    std::optional<VcsDocument> parse(std::string_view text) const override; \
  };
QL_P4_PARSER(P4WhereParser)
QL_P4_PARSER(P4InfoParser)
QL_P4_PARSER(P4LabelsParser)
QL_P4_PARSER(P4DirsParser)
QL_P4_PARSER(P4UnshelveParser)
QL_P4_PARSER(P4ResolveParser)
QL_P4_PARSER(P4RevertParser)
#undef QL_P4_PARSER

// ---- Passes and compactors ----
std::string compact_p4_generic(std::string_view text);
std::optional<std::string> compact_p4_diff_head(std::string_view line);
std::string compact_p4_copy_cmd(std::string_view text);
std::string compact_p4_submit_cmd(std::string_view text);
std::string compact_p4_simple_status(std::string_view text);
std::string detect_p4_opened_action_from_line(std::string_view line);
std::string compress_depot_paths(std::string_view text, DictionaryEngine& engine);
std::pair<std::string, std::string> extract_change_field_on(std::string_view text);
std::pair<std::string, std::string> extract_change_field_by(std::string_view text);
bool is_p4_context_diff_block(std::string_view text);
std::string maybe_factor_p4_dirs_root(std::string_view text);

#define QL_P4_COMPACTORS(X)                                                                                     \
  X(add) X(copy) X(move) X(sync) X(tag) X(files) X(fstat) X(depot) X(dirs) X(info) X(changes) X(describe)    \
  X(filelog) X(context_diff) X(opened) X(labels) X(users) X(workspaces) X(where) X(revert) X(resolve)        \
  X(unshelve) X(shelve)
#define QL_P4_DECLARE(name) std::string compact_p4_##name##_for_ai(std::string_view text);
QL_P4_COMPACTORS(QL_P4_DECLARE)
#undef QL_P4_DECLARE
std::string compact_p4_branch_label_for_ai(std::string_view text, DictionaryEngine& engine);

// ---- Routers ----
std::string compact_p4_other_for_ai(std::string_view text, DictionaryEngine& engine);
std::string compact_p4_status_for_ai(std::string_view text);
std::string compact_p4_log_family_for_ai(std::string_view text);

std::span<const vcs_plugin::NamedCompactor> compactors();

}  // namespace ql::plugins::vcs_p4_plugin
