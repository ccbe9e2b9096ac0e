// Gerrit review command line: query, review, checkout and push records and the line filter.
// Claims gerrit output (and a git push to a review server) by its echoed command line; the rewrite may
// lose progress and field-echo lines, the status columns of pushed refs and the scheme and host of
// review and service addresses, never a failure line.
#include "plugins/vcs_gerrit_plugin/compact.hpp"

#include <optional>
#include <utility>

#include "core/utils/text_utils.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace ql::plugins::vcs_gerrit_plugin {

namespace r = vcs_plugin::review;
namespace u = core::utils;
using std::string;
using std::string_view;

namespace {

// Used on the address lines of line_filter; other lines keep their addresses.
string shorten(string_view text) {
  using H = r::Host;
  return r::shorten_hosts(text, {H::ReviewWeb, H::GitHub, H::GitLab, H::Azure, H::Bitbucket, H::ReviewSsh});
}

// The fallback for texts without a compactor of their own and for compactors that came out empty.
// It works line by line and keeps what it does not recognise, unlike the command compactors, which
// drop it.
string line_filter(string_view text) {
  std::vector<string> out;
  bool command_kept = false;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    // Both command forms share one flag, so just the first echo of either is kept.
    if (line.starts_with("gerrit ") || line.starts_with("git push ")) {
      if (!command_kept) out.emplace_back(line);
      command_kept = true;
      continue;
    }
    if (is_gerrit_noise(line)) continue;
    // A short line ending in dots is taken as progress: "Connecting..." is dropped, while one of
    // 40 bytes or more is kept as text.
    if (line.size() >= 3 && line.size() <= 39 && line.ends_with("...")) continue;
    if (line.size() > 3 && (line.starts_with("http") || line.starts_with("URL:"))) {
      // An address line carries one "URL:" tag, the one it had or a new one.
      out.push_back(line.starts_with("URL:") ? shorten(line) : "URL:" + shorten(line));
      continue;
    }
    // Lines with an alert word are flagged; the others pass through the masking of secret values.
    out.push_back(r::has_alert_word(line) ? r::flag_alert(line) : r::mask_secret_value(line));
  }
  return r::join(out, "\n");
}

// Returns a view into `piece`, so the pushed line must still be alive. `change` is reset first,
// which lets a caller reuse its variable. "refs/changes/34/1234/2" gives "34/1234/2" and sets it.
string_view without_ref_prefix(string_view piece, bool& change) {
  change = false;
  if (piece.starts_with("refs/heads/")) return piece.substr(11);
  if (piece.starts_with("refs/changes/")) {
    change = true;
    return piece.substr(13);
  }
  return piece;
}

// Sorts the lines into commands, refs, the "Pushed" line and alerts, and prints them in that order
// whatever order they came in. Lines of no such kind are left out.
string push_summary(string_view text) {
  std::vector<string> commands, refs, alerts;
  std::optional<string> pushed;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("gerrit push") || line.starts_with("git push")) {
      commands.emplace_back(line);
      continue;
    }
    if (is_gerrit_noise(line)) continue;
    // A rejected ref or a failed push is said as such, not folded into a ref change.
    if (r::has_alert_word(line)) {
      alerts.push_back(r::flag_alert(line));
      continue;
    }
    if (line.starts_with("Push to ssh://") || line.starts_with("http")) continue;
    if (line.find(" -> ") != string_view::npos) {
      const string_view arrow = " -> ";
      const size_t at = line.find(arrow);
      // A line with a second arrow has no clear source and target, so it makes no ref record.
      if (line.find(arrow, at + arrow.size()) != string_view::npos) continue;
      bool change_from = false, change_to = false;
      const string_view from = without_ref_prefix(r::trimmed(line.substr(0, at)), change_from);
      const string_view to = without_ref_prefix(r::trimmed(line.substr(at + arrow.size())), change_to);
      // Compared after the prefixes are gone, so "main -> refs/heads/main" is printed once as
      // "main". Two equal change refs print as "@34/1234/2", and differing names as "dev->main".
      if (from != to) {
        refs.push_back(string(from) + "->" + string(to));
      } else {
        refs.push_back(change_from ? "@" + string(from) : string(from));
      }
      continue;
    }
    // With several such lines the last one is printed.
    if (line.starts_with("Pushed ")) pushed = string(line);
  }
  std::vector<string> out = std::move(commands);
  if (!refs.empty()) out.push_back(r::join(refs, ", "));
  if (pushed) out.push_back(std::move(*pushed));
  out.insert(out.end(), alerts.begin(), alerts.end());
  return r::join(out, "\n");
}

// An empty head is left out, so alerts do not start with a blank line.
string with_alerts(string head, const std::vector<string>& alerts) {
  std::vector<string> out;
  if (!head.empty()) out.push_back(std::move(head));
  out.insert(out.end(), alerts.begin(), alerts.end());
  return r::join(out, "\n");
}

struct QueryKey {
  string_view key, tag;
};

// The keys are in lower case because the lookup lower-cases the field name it read. The "RV" tag
// also selects the splitting of the reviewer list.
constexpr QueryKey kQueryKeys[] = {{"id", "ID"},          {"project", "PRJ"}, {"owner", "OW"},
                                   {"subject", "SJ"},     {"topic", "TP"},    {"updated", "UP"},
                                   {"branch", "BR"},      {"created", "CR"},  {"status", "ST"},
                                   {"reviewers", "RV"}};

}  // namespace

// Compiled on the first call and shared by later ones.
const u::Regex& EXTRACT_QUOTED_RE() {
  static const u::Regex re(kExtractQuotedPattern);
  return re;
}

bool is_gerrit_noise(string_view line) {
  const string low = r::lowered(line);
  // Must come before the prefix list, which holds "remote:" itself. "remote: Processing changes"
  // is noise, but "remote: error: branch closed" returns false here and reaches the caller's
  // further tests.
  if (low.starts_with("remote:")) {
    for (string_view w : {"error:", "fatal", "failed", "rejected", "conflict"})
      if (low.find(w) != string::npos) return false;
  }
  for (string_view p : {"description:", "commit message:", "diff:", "labels are now set", "transmitting",
                        "counting objects", "writing objects", "remote:"})
    if (low.starts_with(p)) return true;
  return false;
}

// Ends the record being built. It does nothing when no field was gathered, so the first "change "
// line does not produce an empty line.
void flush_change(std::vector<string>& out, std::vector<string>& parts) {
  if (parts.empty()) return;
  out.push_back(r::join(parts, " "));
  parts.clear();
}

// Turns each change into one line: its fields gather in `parts` until the next "change " line or
// the end of the text. Fields standing before the first change form a line of their own.
std::string compact_gerrit_query(string_view text) {
  std::vector<string> out, parts;
  bool command_pending = true;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("gerrit query")) {
      if (command_pending) out.emplace_back(line);
      command_pending = false;
      continue;
    }
    if (is_gerrit_noise(line)) continue;
    if (line.starts_with("change ")) {
      flush_change(out, parts);
      parts.push_back("CHG @" + string(r::trimmed(line.substr(7))));
      continue;
    }
    // The first colon splits, so "updated: 2024-01-15 10:30:00" becomes "UP:2024-01-15 10:30:00".
    // Lines without a colon, a key or a value are dropped.
    const size_t colon = line.find(':');
    if (colon == string_view::npos) continue;
    const string_view key = r::trimmed(line.substr(0, colon));
    const string_view value = r::trimmed(line.substr(colon + 1));
    if (key.empty() || value.empty()) continue;
    // A field missing from the table keeps its own name, in its own spelling, as the tag.
    string tag(key);
    const string low = r::lowered(key);
    for (const QueryKey& k : kQueryKeys)
      if (k.key == low) tag = string(k.tag);
    if (tag == "RV") {
      std::vector<string> pieces;
      size_t pos = 0;
      // Trims each reviewer: "dev1, dev2 , dev3" becomes "dev1,dev2,dev3". The last piece has no
      // comma after it, so it is stored before the loop ends.
      for (;;) {
        const size_t comma = value.find(',', pos);
        pieces.emplace_back(r::trimmed(value.substr(pos, comma == string_view::npos ? string_view::npos : comma - pos)));
        if (comma == string_view::npos) break;
        pos = comma + 1;
      }
      parts.push_back(tag + ":" + r::join(pieces, ","));
    } else {
      parts.push_back(tag + ":" + string(value));
    }
  }
  // The last change has no following "change " line to end it.
  flush_change(out, parts);
  return r::join(out, "\n");
}

std::string compact_gerrit_review(string_view text) {
  std::optional<string> command;
  std::vector<string> votes, alerts;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("gerrit review")) {
      // A repeated echo replaces the earlier one.
      command = string(line);
      continue;
    }
    if (is_gerrit_noise(line)) continue;
    if (r::has_alert_word(line)) {
      alerts.push_back(r::flag_alert(line));
      continue;
    }
    // From the first "(" to the last ")", so brackets inside the reviewer's name stay part of it.
    // A line without such a pair is not a vote and is dropped.
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == string_view::npos || close == string_view::npos || close < open) continue;
    string label(r::trimmed(line.substr(0, open)));
    const string_view reviewer = r::trimmed(line.substr(open + 1, close - open - 1));
    // The score behind the label is kept: "Code-Review+2 (dev1)" becomes "CR+2@dev1" and
    // "Verified+1 (ci)" becomes "V+1@ci".
    if (label.starts_with("Code-Review")) {
      label = "CR" + label.substr(11);
    } else if (label.starts_with("Verified")) {
      label = "V" + label.substr(8);
    }
    votes.push_back(label + "@" + string(reviewer));
  }
  const string joined = r::join(votes, ", ");
  // The three cases avoid a dangling ": ". With both parts it reads "gerrit review 1234:
  // CR+2@dev1, V+1@ci"; otherwise the one that exists stands alone.
  string head = !command ? joined : votes.empty() ? *command : *command + ": " + joined;
  return with_alerts(std::move(head), alerts);
}

std::string compact_gerrit_checkout(string_view text) {
  std::optional<string> command, branch, status;
  std::vector<string> alerts;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("gerrit checkout")) {
      command = string(line);
    } else if (line.starts_with("Switched to branch")) {
      // The branch name may come from either of two capture groups; the first that took part in
      // the match is used.
      if (const auto caps = EXTRACT_QUOTED_RE().captures(line)) {
        if (auto g = caps->get(1)) {
          branch = string(*g);
        } else if (auto g2 = caps->get(2)) {
          branch = string(*g2);
        }
      }
    } else if (line.starts_with("Your branch is")) {
      if (line.find("up to date") != string_view::npos) {
        status = "up-to-date";
      } else if (line.find("ahead") != string_view::npos) {
        status = "ahead";
      } else if (line.find("behind") != string_view::npos) {
        status = "behind";
      }
    } else if (r::has_alert_word(line)) {
      // Reached by lines that are not the command, the switch or the branch state, so an alert
      // word in a branch name raises no alert.
      alerts.push_back(r::flag_alert(line));
    }
  }
  string head;
  // Branch and state are printed just behind a command, and the state just behind a branch, as in
  // "gerrit checkout 1234: *main (ahead)". Without a command the head stays empty, and with no
  // alerts either the dispatcher turns to the line filter.
  if (command) {
    head = *command;
    if (branch) head += ": *" + *branch + (status ? " (" + *status + ")" : "");
  }
  return with_alerts(std::move(head), alerts);
}

std::string compact_gerrit_dispatch(string_view text, Capabilities caps) {
  // Colour codes go first, because the prefix tests and the 50-byte limit must see plain text. A
  // short text is therefore returned stripped, not as it came.
  const string clean = u::strip_ansi(text);
  if (clean.size() < 50) return clean;
  string out;
  const auto cmd = r::first_line_command(clean, caps);
  // A push may be echoed by git as well as gerrit; the other commands are accepted from gerrit
  // alone.
  if (cmd && (cmd->keyword == "git" || cmd->keyword == "gerrit") && r::words_are(*cmd, "push")) {
    out = push_summary(clean);
  } else if (cmd && cmd->keyword == "gerrit" && r::words_are(*cmd, "query")) {
    out = compact_gerrit_query(clean);
  } else if (cmd && cmd->keyword == "gerrit" && r::words_are(*cmd, "review")) {
    out = compact_gerrit_review(clean);
  } else if (cmd && cmd->keyword == "gerrit" && r::words_are(*cmd, "checkout")) {
    out = compact_gerrit_checkout(clean);
  } else {
    return line_filter(clean);
  }
  // A command whose records came out empty is read through the line filter.
  return r::trimmed(out).empty() ? line_filter(clean) : out;
}

std::string compact_gerrit_log_for_ai(string_view text) {
  // Both wrappers receive the original text beside the result, so they can weigh one against the
  // other.
  return r::never_blank(text, vcs_plugin::prefer_non_expanding(text, compact_gerrit_dispatch(text)));
}

std::string compact_gerrit_other_for_ai(string_view text) { return compact_gerrit_log_for_ai(text); }

std::span<const vcs_plugin::NamedCompactor> compactors() {
  // The array is static, so the returned span outlives the call. Both names lead to the same
  // compaction.
  static constexpr vcs_plugin::NamedCompactor list[] = {
      {"vcs_gerrit_plugin::compact_gerrit_log_for_ai", compact_gerrit_log_for_ai},
      {"vcs_gerrit_plugin::compact_gerrit_other_for_ai", compact_gerrit_other_for_ai},
  };
  return list;
}

}  // namespace ql::plugins::vcs_gerrit_plugin
