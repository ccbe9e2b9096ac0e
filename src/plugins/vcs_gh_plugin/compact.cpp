// GitHub command-line dispatch, generic line pass, key tags and address shortening.
// Claims gh output by its echoed command line; the rewrite may lose table furniture, success notices,
// column layout and the scheme and host of known service addresses, never a failure line.
#include "plugins/vcs_gh_plugin/compact.hpp"

#include <array>
#include <utility>
#include <vector>

#include "plugins/vcs_plugin/types.hpp"

namespace ql::plugins::vcs_gh_plugin {

namespace r = vcs_plugin::review;
using std::string;
using std::string_view;

namespace {

// Pairs a lower-case label of a "key: value" line with the short tag that compact_gh_kv writes in
// its place.
struct KeyTag {
  string_view key, tag;
};

// Keys must be in lower case, because compact_gh_kv lowers the label before an exact comparison.
// Labels may share a tag: "state" and "status" both become ST. A label that is absent here still
// gets through, written in lower case.
constexpr KeyTag kKeyTags[] = {
    {"id", "ID"},          {"run", "RN"},          {"due", "DU"},           {"jobs", "JB"},
    {"node", "NODE"},      {"name", "NM"},         {"state", "ST"},         {"status", "ST"},
    {"event", "EV"},       {"owner", "OW"},        {"branch", "BR"},        {"author", "AU"},
    {"labels", "LB"},      {"source", "SRC"},      {"target", "TGT"},       {"workflow", "WF"},
    {"assignee", "AS"},    {"assignees", "AS"},    {"priority", "PRI"},     {"milestone", "MS"},
    {"conclusion", "CN"},  {"visibility", "VIS"},  {"description", "DC"},   {"merge commit", "MC"},
    {"default branch", "DB"}, {"current account", "ACC"}, {"created", "CR"}, {"updated", "UP"},
    {"license", "LC"},     {"project", "PRJ"},     {"manager", "MGR"},
};

// Compared with the lowered line, so an entry with a capital would not match. The array size must
// equal the number of entries: a spare slot would be an empty prefix, which any line starts with,
// and the generic pass would drop nearly everything.
constexpr std::array<string_view, 12> kNoisePrefixes = {
    "created pull request", "created issue", "labeled as", "merged pull request", "deleted branch", "logged in",
    "steps to reproduce",   "expected:",     "actual:",    "url:",                "description:",   "changes:"};


// Turns the three status marks into blanks, then squeezes each run of blanks to one, so "✓ Created
// issue" becomes "Created issue" and the prefix table can match it.
string normalise(string_view line) {
  string s(line);
  for (string_view mark : {"\u2713", "\u2717", "\u25CB"}) s = r::replace_all(s, mark, " ");
  string out;
  bool blank = false;
  for (char c : r::trimmed(s)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return string(r::trimmed(out));
}

// Rewrites the text line by line. The order of the tests matters: echo, table furniture, noise,
// failures, then "key: value" lines, and what is left is kept as normalised text.
string generic_pass(string_view text) {
  std::vector<string> out;
  bool command_pending = true;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    // Only the first line that starts with "gh " counts as the echo and stays as written; a later
    // one is treated as ordinary output.
    if (command_pending && line.starts_with("gh ")) {
      out.emplace_back(line);
      command_pending = false;
      continue;
    }
    // A rule of ten or more dashes is table furniture; a shorter one such as "---" stays.
    if (line.size() > 9 && line.find_first_not_of('-') == string_view::npos) continue;
    if (r::is_listing_header(line)) continue;
    const string norm = normalise(line);
    const string low = r::lowered(norm);
    // The noise prefixes apply only to lines without a problem word, so a notice that also reports
    // trouble is kept.
    if (!norm.empty() && !r::has_problem_word(norm)) {
      bool noise = false;
      for (string_view p : kNoisePrefixes) noise = noise || low.starts_with(p);
      if (noise) continue;
    }
    // A failure line keeps its flag even when it reads as "error: value".
    if (r::has_alert_word(norm)) {
      out.push_back(r::flag_alert(norm));
    } else if (auto kv = compact_gh_kv(norm)) {
      out.push_back(std::move(*kv));
    } else {
      out.push_back(norm);
    }
  }
  return r::join(out, "\n");
}

// Adds the bool of each test as 0 or 1; compact_gh_dispatch uses the count to tell whether a
// compactor kept more than the echo.
size_t non_blank_lines(string_view text) {
  size_t n = 0;
  for (string_view line : vcs_plugin::vcs_lines(text)) n += !r::trimmed(line).empty();
  return n;
}

using CommandCompactor = string (*)(string_view);

struct CommandRow {
  string_view first, second;  // an empty second word: any or none
  CommandCompactor run;
};

// Searched in order, and the first row whose words match decides. "api" and "auth" leave the
// second word empty, so one compactor serves their subcommands.
constexpr CommandRow kCommands[] = {
    {"pr", "list", compact_gh_pr_list},       {"pr", "create", compact_gh_pr_create},
    {"pr", "merge", compact_gh_pr_merge},     {"issue", "list", compact_gh_issue_list},
    {"issue", "create", compact_gh_issue_create}, {"run", "list", compact_gh_run_list},
    {"run", "view", compact_gh_run_view},     {"api", "", compact_gh_api},
    {"auth", "", compact_gh_auth},
};

}  // namespace

std::string abbreviate_gh_url(string_view text) {
  using H = r::Host;
  return r::shorten_hosts(text, {H::GitHub, H::GitLab, H::Azure, H::Bitbucket, H::Gist, H::GitHubApi});
}

// Splits at the first colon only, so a value may hold colons itself: "Created: 10:20" becomes
// "CR:10:20". A leading "- " is dropped, and a line without a colon or without a value gives none,
// which lets the caller try something else.
std::optional<string> compact_gh_kv(string_view line) {
  if (line.starts_with("- ")) line.remove_prefix(2);
  const size_t colon = line.find(':');
  if (colon == string_view::npos) return std::nullopt;
  const string key = r::lowered(r::trimmed(line.substr(0, colon)));
  const string_view value = r::trimmed(line.substr(colon + 1));
  if (value.empty()) return std::nullopt;
  if (key == "url" || key == "web url" || key == "html_url") return "URL:" + abbreviate_gh_url(value);
  // A token, password or secret never leaves in clear.
  const string shown = r::is_secret_key(key) ? string(r::kSecretMarker) : string(value);
  for (const KeyTag& t : kKeyTags)
    if (t.key == key) return string(t.tag) + ":" + shown;
  return key + ":" + shown;
}

// "X" needs the blank behind it, so a word that merely begins with X does not count. Pass the line
// with its mark still on it, as the record compactors do, since the mark may be the only sign of
// failure.
bool is_gh_failure_line(string_view line) {
  const string_view t = r::trimmed(line);
  return r::has_alert_word(t) || t.starts_with("X ") || t.starts_with("\u2717");
}

// Text under 50 bytes is returned untouched. The result has no guard here: sixty blanks, for
// example, give an empty string.
std::string compact_gh_dispatch(string_view text, Capabilities caps) {
  if (text.size() < 50) return string(text);
  if (const auto cmd = r::first_line_command(text, caps); cmd && cmd->keyword == "gh") {
    for (const CommandRow& row : kCommands) {
      if (!r::words_are(*cmd, row.first, row.second)) continue;
      string out = row.run(text);
      // A compactor that kept nothing but the echoed command hides what the tool said: read it plainly.
      if (non_blank_lines(out) <= 1 && non_blank_lines(text) > 1) return generic_pass(text);
      return out;
    }
  }
  // Reached when the first line is not a gh command or when no row of the table matches it.
  return generic_pass(text);
}

// Both wrappers also receive the original text, so that a rewrite that grew or came out blank can
// be replaced.
std::string compact_gh_log_for_ai(string_view text) {
  return r::never_blank(text, vcs_plugin::prefer_non_expanding(text, compact_gh_dispatch(text)));
}

std::string compact_gh_other_for_ai(string_view text) { return compact_gh_log_for_ai(text); }

std::span<const vcs_plugin::NamedCompactor> compactors() {
  // Static storage keeps the returned span valid after the call.
  static constexpr vcs_plugin::NamedCompactor list[] = {
      {"vcs_gh_plugin::compact_gh_log_for_ai", compact_gh_log_for_ai},
      {"vcs_gh_plugin::compact_gh_other_for_ai", compact_gh_other_for_ai},
  };
  return list;
}

}  // namespace ql::plugins::vcs_gh_plugin
