// The hg half of the compact mode: the entries the routing calls, the two routers and the graft,
// shelve-list and histedit summaries. Each takes one echoed hg block and gives its compact text, at
// worst the block itself.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "plugins/vcs_hg_plugin/parser.hpp"
#include "plugins/vcs_plugin/compact_handlers.hpp"

namespace ql::plugins::vcs_hg_plugin {

// The first line of `text` that is not blank after trimming, as written (untrimmed, without its line
// end); empty when there is none.
std::string_view first_nonblank_line_untrimmed(std::string_view text);

// The parser's records, one per line, blank lines at both ends dropped, with the block's first non-blank
// line in front unless the records already open with it; the text itself when nothing was recognised.
std::string process_parser(const VcsParser& parser, std::string_view text);

std::string compact_hg_status_for_ai(std::string_view text);
std::string compact_hg_diff_for_ai(std::string_view text);
std::string compact_hg_log_family_for_ai(std::string_view text);
std::string compact_hg_other_for_ai(std::string_view text);
std::string compact_hg_graft_enhanced(std::string_view text);
std::string compact_hg_shelve_enhanced(std::string_view text);
std::string compact_hg_histedit_enhanced(std::string_view text);

std::string compress_graft(std::string_view text);
std::string compress_histedit(std::string_view text);
std::string compress_shelve_list(std::string_view text);

// Every hg compactor and parser by the name the routing tables give it.
std::span<const vcs_plugin::NamedCompactor> compactors();

}  // namespace ql::plugins::vcs_hg_plugin
