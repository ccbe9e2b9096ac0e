/*
 * Tests and rewrites short pieces of tool output, mostly one line at a time, with no state kept
 * between calls. Trimming, lowercasing and column splitting form the bottom layer; the word,
 * header and key tests build on them, and the rewriting helpers build on those tests. Results
 * typed as string_view point into the caller's text, so that text must outlive them, while
 * rewritten lines come back as new strings. The host and masking helpers return unmatched input
 * unchanged, and never_blank belongs last, once a result is complete.
 */
#include "plugins/vcs_plugin/review_common.hpp"

#include <algorithm>
#include <utility>

#include "core/plugin_config_loader/types.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/vcs_plugin/lines.hpp"
#include "plugins/vcs_plugin/tool_record.hpp"

namespace ql::plugins::vcs_plugin::review {

namespace u = core::utils;
namespace pcl = core::plugin_config_loader;
using std::string;
using std::string_view;

// The span borrows the cached entries, so a caller may not hold it longer than the cache lives.
Capabilities loaded_capabilities() { return *pcl::ROUTE_CAPABILITIES_CACHE; }

// Only one line is ever consulted. Blank text, a line that cannot be split into arguments and a
// line the parser does not accept all end as nullopt, so a caller cannot tell them apart.
std::optional<VcsCommandWords> first_line_command(string_view text, Capabilities caps) {
  const string_view first = tool_record::first_trimmed_nonblank_line(text);
  if (first.empty()) return std::nullopt;
  auto words = pcl::split_command_line(first);
  if (!words) return std::nullopt;
  return pcl::parse_vcs_command_words_from_argv_with_caps(*words, caps);
}

// Words match whole and with letter case. The words {"pr", "list"} pass for "pr" alone and for
// "pr" with "list", but not for "pr" with "view". The size check keeps a one-word command from
// being read past its end.
bool words_are(const VcsCommandWords& cmd, string_view first, string_view second) {
  if (cmd.words.empty() || cmd.words[0] != first) return false;
  return second.empty() || (cmd.words.size() >= 2 && cmd.words[1] == second);
}

string_view trimmed(string_view text) { return u::trim(text); }
string lowered(string_view text) { return u::ascii_lower(text); }
std::vector<string_view> columns_of(string_view line) { return u::split_white_space(line); }

// Empty parts keep their separators: {"a", "", "b"} with "," gives "a,,b".
string join(const std::vector<string>& parts, string_view separator) {
  string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

string join(std::span<const string_view> parts, string_view separator) {
  string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

string replace_all(string_view text, string_view from, string_view to) {
  string out;
  size_t pos = 0;
  // An empty `from` would match at every position without moving `pos`, so it skips the loop and
  // the text comes back unchanged. Replaced text is not searched again: "aaa" with "aa" turned
  // into "a" gives "aa".
  for (size_t hit; !from.empty() && (hit = text.find(from, pos)) != string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

string_view trim_trailing(string_view text, char c) {
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// The colon in "error:" matters: "2 errors" is no alert here, though has_problem_word accepts it.
// The other words match inside longer ones, such as "conflicts".
bool has_alert_word(string_view line) {
  const string low = lowered(line);
  for (string_view w : {"conflict", "error:", "failed", "rejected"})
    if (low.find(w) != string::npos) return true;
  return false;
}

bool has_problem_word(string_view line) {
  const string low = lowered(line);
  for (string_view w : {"error", "fatal", "panic", "exception", "uncaught"})
    if (low.find(w) != string::npos) return true;
  return false;
}

// Applying this twice changes nothing more: "  failed" becomes "!failed", which then stays as it
// is.
string flag_alert(string_view line) {
  const string_view rest = u::trim_start(line);
  return rest.starts_with('!') ? string(rest) : string("!").append(rest);
}

string_view strip_check_marks(string_view line) {
  constexpr string_view kCheck = "\u2713";
  while (line.starts_with(kCheck)) line.remove_prefix(kCheck.size());
  // Trimming comes after the loop, so only marks that touch each other at the very start go; a
  // second mark behind a space stays.
  return u::trim(line);
}

bool is_rule_line(string_view line) {
  // The length test also rejects the empty line, for which the search alone would report no
  // foreign character.
  return line.size() >= 10 && line.find_first_not_of("-=") == string_view::npos;
}

bool has_capital_header_columns(std::span<const string_view> columns) {
  const auto capital = [](string_view c) {
    // One digit or sign disqualifies a column but not the line: "ID TITLE BRANCH x1" still has its
    // three.
    return c.size() >= 2 && std::all_of(c.begin(), c.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; });
  };
  return columns.size() >= 3 && std::count_if(columns.begin(), columns.end(), capital) >= 3;
}

bool is_listing_header(string_view line) {
  static constexpr string_view kTitles[] = {"name",     "files",    "title",      "public",      "active",     "deploy",
                                            "labels",   "author",   "status",     "updated",     "created",    "trigger",
                                            "assignee", "duration", "visibility", "description", "environment"};
  const auto cols = columns_of(line);
  if (cols.size() < 3) return false;
  if (has_capital_header_columns(cols)) return true;
  size_t titles = 0;
  // Each match adds one, repeats included. "Name Status Author" fails the capital test because of
  // its small letters, then reaches three here.
  for (string_view c : cols) titles += std::find(std::begin(kTitles), std::end(kTitles), lowered(c)) != std::end(kTitles);
  return titles >= 3;
}

bool is_unsigned_number(string_view text, unsigned long long max) {
  // Only one sign is skipped, so "++5" fails at the second one and a lone "+" fails as empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // The bound is tested before the multiplication. With max 255, "256" stops at value 25 and
    // digit 6, since (255 - 6) / 10 is 24; "255" passes because (255 - 5) / 10 is 25.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

namespace {

// A row of kHosts, which shorten_hosts indexes by the numeric value of Host. The rows must stay in
// enumerator order, and a new host needs both an enumerator and a row.
struct HostPrefix {
  string_view prefix, tag;
};

// The public web roots of the services; the review host is the example host of a self-hosted server.
constexpr HostPrefix kHosts[] = {
    {"https://github.com/", "gh:"},
    {"https://gitlab.com/", "gl:"},
    {"https://dev.azure.com/", "az:"},
    {"https://bitbucket.org/", "bb:"},
    {"https://gist.github.com/", "gist:"},
    {"https://api.github.com/repos/", "api:"},
    {"https://review.example.com/", "gr:"},
    {"ssh://review.example.com:29418/", "ssh:gr:"},
};

}  // namespace

string shorten_hosts(string_view text, std::initializer_list<Host> order) {
  string out(text);
  for (Host h : order) {
    const HostPrefix& p = kHosts[static_cast<size_t>(h)];
    // The search first avoids building a new string for a prefix that does not occur.
    if (out.find(p.prefix) != string::npos) out = replace_all(out, p.prefix, p.tag);
  }
  return out;
}

std::optional<string> quoted_key_value(string_view text, string_view key) {
  // The quotes belong to the search, so the key "id" does not match inside "node_id".
  const string quoted = string("\"").append(key).append("\"");
  const size_t at = text.find(quoted);
  if (at == string_view::npos) return std::nullopt;
  string_view rest = text.substr(at + quoted.size());
  while (rest.starts_with(':')) rest.remove_prefix(1);
  rest = u::trim(rest);
  if (rest.starts_with('"')) {
    rest.remove_prefix(1);
    const size_t close = rest.find('"');
    if (close == string_view::npos) return std::nullopt;
    // An empty quoted value is returned as an empty string, whereas an empty unquoted one gives
    // nullopt below.
    return string(rest.substr(0, close));
  }
  // Without a delimiter the value runs to the end of the text. Literals are not interpreted: null
  // comes back as the four letters "null".
  const string_view value = u::trim(rest.substr(0, std::min(rest.find_first_of(",}"), rest.size())));
  if (value.empty()) return std::nullopt;
  return string(value);
}

string reviewer_names(string_view value) {
  std::vector<string> names;
  size_t pos = 0;
  for (;;) {
    const size_t comma = value.find(',', pos);
    const string_view piece = value.substr(pos, comma == string_view::npos ? string_view::npos : comma - pos);
    // A piece without "(" is kept whole, because substr clamps the npos count. "ana (approved),
    // bo" gives "ana" and "bo", joined as "ana,bo".
    names.emplace_back(u::trim(piece.substr(0, piece.find('('))));
    if (comma == string_view::npos) break;
    pos = comma + 1;
  }
  return join(names, ",");
}

bool is_secret_key(string_view lowered_key) {
  // This test has to precede the word loop, which would otherwise accept "token scopes" for its
  // "token".
  if (lowered_key.find("scope") != string_view::npos) return false;
  for (string_view w : {"token", "password", "secret"})
    if (lowered_key.find(w) != string_view::npos) return true;
  return false;
}

string mask_secret_value(string_view line) {
  const size_t colon = line.find(':');
  // Only the first colon splits the line, and one past byte 64 is taken as part of running text,
  // not as the end of a key.
  if (colon == string_view::npos || colon > 64) return string(line);
  string_view key = strip_check_marks(line.substr(0, colon));
  while (key.starts_with('-')) key.remove_prefix(1);
  // A key with nothing after its colon stays as it is, so a bare "Token:" heading gains no marker.
  if (!is_secret_key(lowered(u::trim(key))) || u::trim(line.substr(colon + 1)).empty()) return string(line);
  // The original text up to the colon is kept, bullet and indent included: "  - Token:   abc"
  // becomes "  - Token: [SEC]".
  return string(line.substr(0, colon + 1)).append(" ").append(kSecretMarker);
}

string never_blank(string_view input, string result) {
  if (!u::trim(result).empty() || u::trim(input).empty()) return result;
  return string(input);
}

}  // namespace ql::plugins::vcs_plugin::review
