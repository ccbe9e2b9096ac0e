// Echoed command lines of version-control tools: shell-like splitting, the tool keyword and the words
// from the subcommand on, with global options skipped by the "vcs" route capability's parse hints.
#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_config_loader/types.hpp"

namespace ql::core::plugin_config_loader {

struct VcsCommandWords {
  std::string keyword;             // route keyword of the tool word (lower case)
  std::vector<std::string> words;  // subcommand first, then every later word; ASCII-lowered; never empty

  bool operator==(const VcsCommandWords&) const = default;
};

// Trims the line and splits it like a shell: white space separates words outside quotes, single
// quotes keep everything, double quotes honour \" and \\ only. Nothing for an open quote or no word.
std::optional<std::vector<std::string>> split_command_line(std::string_view line);

// The tool word without surrounding double quotes and directory part, ASCII-lowered, without a final
// ".exe", ".cmd", ".bat", ".com" or ".ps1". Possibly empty.
std::string command_keyword_for_route(std::string_view word);

// Index of the subcommand within `args` (the words after the tool word), skipping options by the
// capability's hints for `keyword`; nothing when the words run out first.
std::optional<size_t> find_subcommand_index_for_route(const RunRouteCapability& capability,
                                                      std::string_view keyword,
                                                      std::span<const std::string> args);

// The first enabled, non-fallback "vcs" capability listing the tool word decides alone.
std::optional<VcsCommandWords> parse_vcs_command_words_from_argv_with_caps(
    std::span<const std::string> argv, std::span<const RunRouteCapability> capabilities);

// False when the first word split_command_line gives of `line` surely names no tool of an enabled "vcs"
// capability (the above then gives nothing), read without splitting the rest of the line; true otherwise
// (a quote in the first word leaves the answer to the split).
bool first_word_may_name_vcs_tool(std::string_view line, std::span<const RunRouteCapability> capabilities);

// split_command_line, then the above over ROUTE_CAPABILITIES_CACHE (loaded on the first line with words).
std::optional<VcsCommandWords> parse_vcs_command_words_from_line(std::string_view line);

// The length of the shell prompt that opens `line`, 0 when none: "$ " or "% ", "user@host:dir$ " (or
// "# " after it), "[user@host dir]$ ", or PowerShell's "PS C:\dir> ".
size_t shell_prompt_length(std::string_view line);
// The same through the pattern alone (for tests: the common form is read by hand).
size_t shell_prompt_length_by_pattern(std::string_view line);

// Whether the text's first non-blank line is an echoed version-control command, after a shell prompt
// too: its tool word is a keyword of an enabled "vcs" capability and a subcommand follows. Texts
// opening with any other word cost one look at that word.
bool opens_with_vcs_command(std::string_view text);
// The same for `command`, a line without blanks before it nor its shell prompt.
bool is_vcs_command(std::string_view command);

}  // namespace ql::core::plugin_config_loader
