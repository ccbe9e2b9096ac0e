// Line helpers shared by the compactors of the hosted-review and multi-repository tools (gh, glab,
// bitbucket, az, gerrit, repo): the echoed command's words, the alert flag, check marks and rule lines,
// the hosting-service address prefixes, quoted JSON values read as text, and the guards every entry
// puts on its result.
#pragma once
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_config_loader/command_words.hpp"
#include "plugins/vcs_plugin/lines.hpp"

namespace ql::plugins::vcs_plugin::review {

using Capabilities = std::span<const core::plugin_config_loader::RunRouteCapability>;
using core::plugin_config_loader::VcsCommandWords;

// The capabilities in force for the process.
Capabilities loaded_capabilities();

// The command words of the first non-blank line of `text`, trimmed, under `caps`.
std::optional<VcsCommandWords> first_line_command(std::string_view text, Capabilities caps);
// Whether the words begin with `first` (and `second` when it is not empty).
bool words_are(const VcsCommandWords& cmd, std::string_view first, std::string_view second = {});

std::string_view trimmed(std::string_view text);  // Unicode white space at both ends
std::string lowered(std::string_view text);       // ASCII letters only
// Runs of white space; no empty piece.
std::vector<std::string_view> columns_of(std::string_view line);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string join(std::span<const std::string_view> parts, std::string_view separator);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
std::string_view trim_trailing(std::string_view text, char c);

// "conflict", "error:", "failed" or "rejected" in the ASCII-lowered line.
bool has_alert_word(std::string_view line);
// "error", "fatal", "panic", "exception" or "uncaught" in the ASCII-lowered line: a line no noise rule drops.
bool has_problem_word(std::string_view line);
// The line, leading white space removed, with "!" in front unless it already opens with one.
std::string flag_alert(std::string_view line);
// The run of check marks (U+2713) that opens the line removed, then trimmed.
std::string_view strip_check_marks(std::string_view line);
// At least 10 bytes, only "-" and "=".
bool is_rule_line(std::string_view line);
// At least three columns of two or more capital letters A to Z.
bool has_capital_header_columns(std::span<const std::string_view> columns);
// A column-title line: at least three columns, three of them capital words (as above) or, failing
// that, three of them (lowercased) usual column titles ("name", "title", "status", "author", ...).
bool is_listing_header(std::string_view line);
// A decimal number with an optional "+", digits only, not above `max`.
bool is_unsigned_number(std::string_view text, unsigned long long max);

// Hosting-service web roots and their short forms.
enum class Host { GitHub, GitLab, Azure, Bitbucket, Gist, GitHubApi, ReviewWeb, ReviewSsh };
// Replaces every occurrence of each host's prefix by its short form, in the order given.
std::string shorten_hosts(std::string_view text, std::initializer_list<Host> order);

// The value after the first "\"key\"" of a JSON text read as plain text: colons right after the key
// skipped, then a quoted text (no escapes; none when it does not close) or the text up to "," or "}",
// trimmed (none when empty).
std::optional<std::string> quoted_key_value(std::string_view text, std::string_view key);

// Reviewer names of a "a (approved), b" list: each piece cut before its "(", trimmed, joined with ",".
std::string reviewer_names(std::string_view value);

// Whether an ASCII-lowered key names a secret ("token", "password" or "secret" in it; a key about
// scopes, such as "token scopes", names none).
bool is_secret_key(std::string_view lowered_key);
inline constexpr std::string_view kSecretMarker = "[SEC]";
// A "key: value" line whose key names a secret, with the value replaced by the marker; any other line
// as it is. The key may follow a "- " bullet or check marks.
std::string mask_secret_value(std::string_view line);

// A non-blank input never gives a blank result: the input comes back instead.
std::string never_blank(std::string_view input, std::string result);

}  // namespace ql::plugins::vcs_plugin::review
