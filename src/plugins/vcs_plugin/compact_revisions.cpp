// Compact mode, diff revision headers: the revisions a raw diff names (revision options, svn heads, cvs
// "retrieving revision" lines, p4 change headers) that its compacted form lost come back as short
// records right after the command line.
#include <unordered_set>

#include "core/utils/unicode.hpp"
#include "plugins/vcs_plugin/compact.hpp"
#include "plugins/vcs_plugin/lines.hpp"

namespace ql::plugins::vcs_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;

namespace {

string revs(string_view a, string_view b) { return "revs: " + string(a) + " -> " + string(b); }

// The record one line of the raw diff gives, if any (t trimmed, low its ASCII lower-cased form).
std::optional<string> header_record(string_view t, string_view low) {
  if (low.starts_with("diff ")) {
    std::vector<string_view> found;
    auto words = u::split_white_space(t);
    for (size_t i = 0; i < words.size() && found.size() < 2; ++i) {
      if (words[i] == "-r") {
        if (i + 1 == words.size()) break;
        found.push_back(words[++i]);
      } else if (words[i].size() > 2 && words[i].starts_with("-r")) {
        found.push_back(words[i].substr(2));
      }
    }
    if (found.size() == 2) return revs(found[0], found[1]);
  }
  if (auto pair = parse_p4_diff_pair_marker(t)) return revs(pair->first, pair->second);
  if (t.size() >= 4 && (t.starts_with("--- ") || t.starts_with("+++ ")) && low.find("(revision ") != string_view::npos &&
      low.ends_with(")")) {
    string_view rev = t.substr(low.rfind("(revision ") + 10);
    while (!rev.empty() && rev.back() == ')') rev.remove_suffix(1);
    rev = u::trim(rev);
    if (!rev.empty()) return string(t.starts_with("--- ") ? "old-rev: " : "new-rev: ") + string(rev);
  }
  if (t.starts_with("+++ ") && t.size() >= 14 && low.ends_with("(working copy)")) return string("new-rev: working-copy");
  struct Labelled {
    string_view prefix, label;
  };
  for (const Labelled& l : {Labelled{"old revision:", "old-rev: "}, Labelled{"new revision:", "new-rev: "},
                            Labelled{"retrieving revision ", "rev: "}}) {
    if (t.size() >= l.prefix.size() && low.starts_with(l.prefix)) {
      string_view rest = u::trim(t.substr(l.prefix.size()));
      if (!rest.empty()) return string(l.label) + string(rest);
    }
  }
  if (t.size() >= 7 && low.starts_with("change ") && low.find(" on ") != string_view::npos &&
      low.find(" by ") != string_view::npos) {
    return multi_hws_re().replace_all(t, " ");
  }
  return std::nullopt;
}

// `records` placed in `text`: right after its command line (or in front of every line when it has none
// equal to `command`), after its first line when there is no command; alone when `text` is blank.
string place_records(const std::vector<string>& records, string_view text, std::optional<string_view> command) {
  string joined_records;
  for (const auto& r : records) {
    if (!joined_records.empty()) joined_records += '\n';
    joined_records += r;
  }
  if (u::trim(text).empty()) return joined_records;
  auto lines = vcs_lines(text);
  size_t after = 1;
  if (command) {
    after = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (command_lines_equivalent(u::trim(lines[i]), *command)) {
        after = i + 1;
        break;
      }
    }
  }
  string out;
  for (size_t i = 0; i <= lines.size(); ++i) {
    if (i == after) {
      if (!out.empty()) out += '\n';
      out += joined_records;
    }
    if (i == lines.size()) break;
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

std::unordered_set<string> lowered_lines(string_view text) {
  std::unordered_set<string> set;
  for (string_view line : vcs_lines(text)) {
    string_view t = u::trim(line);
    if (!t.empty()) set.insert(u::ascii_lower(t));
  }
  return set;
}

}  // namespace

string merge_revision_headers(string_view raw, string compacted) {
  std::optional<string_view> command;
  if (auto c = first_explicit_command_line(raw)) command = u::trim(*c);
  std::vector<string> records;
  std::unordered_set<string> seen;
  for (string_view line : vcs_lines(raw)) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    string_view t = u::trim(line);
    if (t.empty() || (command && command_lines_equivalent(t, *command))) continue;
    const string low = u::ascii_lower(t);
    if (auto record = header_record(t, low); record && seen.insert(*record).second) records.push_back(*record);
  }
  string result = std::move(compacted);
  if (!records.empty()) {
    const auto present = lowered_lines(result);
    std::vector<string> missing;
    for (auto& r : records) {
      if (!present.count(u::ascii_lower(r))) missing.push_back(std::move(r));
    }
    if (!missing.empty()) result = place_records(missing, result, command);
  }
  auto cmd = parse_command_from_raw(raw);
  if (!cmd || cmd->tool != "p4" || cmd->subcommand != "diff2" || result.find('#') != string::npos) return result;
  for (string_view line : vcs_lines(raw)) {
    auto pair = parse_p4_diff_pair_marker(line);
    if (!pair) continue;
    string r = revs(pair->first, pair->second);
    if (lowered_lines(result).count(u::ascii_lower(r))) return result;
    return place_records({r}, result, command);
  }
  return result;
}

}  // namespace ql::plugins::vcs_plugin
