// repo (many Git repositories at once): sync, status and upload records and the line filter.
// Claims repo output by its echoed command line; the rewrite may lose progress lines, diff headers and
// the indentation of changed lines, never a failure line.
#include <utility>
#include <vector>

#include "plugins/vcs_plugin/types.hpp"
#include "plugins/vcs_repo_plugin/compact.hpp"

namespace ql::plugins::vcs_repo_plugin {

namespace r = vcs_plugin::review;
using std::string;
using std::string_view;

namespace {

// "@@ -10,7 +10,8 @@ fn" -> "@@-10,7->+10,8@@"; none when the closing marker overlaps the opening one.
std::optional<string> hunk_record(string_view line) {
  // The caller has checked that "@@ " is present, so open is a real position. For "@@ -10,7 +10,8
  // @@ fn" it is 0, body is 3 and close is 14, which leaves the eleven characters "-10,7 +10,8";
  // the text after the closing marker is lost.
  const size_t open = line.find("@@ ");
  const size_t body = open + 3;
  const size_t close = line.rfind(" @@");
  // "@@ @@" puts close at 2, before body at 3, and the length computed below would wrap around to
  // a huge value. With no closing marker at all the middle runs to the end of the line.
  if (close != string_view::npos && close < body) return std::nullopt;
  const string_view middle = line.substr(body, close == string_view::npos ? string_view::npos : close - body);
  return "@@" + r::replace_all(middle, " ", "->") + "@@";
}

// Handles repo output that has no record format of its own. The first test that matches decides
// what happens to a line, so the order matters: echoed command, chatter, addresses, diff headers,
// hunks, changed lines, then the rest.
string line_filter(string_view text) {
  std::vector<string> out;
  bool command_kept = false;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    // Only the first line that begins with "repo " is taken as the command. A later one goes
    // through the tests below, which is how "repo initialized ..." gets dropped once the command
    // has been seen.
    if (!command_kept && line.size() >= 5 && line.starts_with("repo ")) {
      out.emplace_back(line);
      command_kept = true;
      continue;
    }
    // Chatter is matched in lower case: two phrases must be the whole line, the others only its
    // beginning.
    const string low = r::lowered(line);
    bool noise = low == "syncing done." || low == "listing projects ...";
    for (string_view p : {"downloading", "syncing:", "staged changes in:", "upload project:", "repo initialized",
                          "your identity", "will use a mirror", "repo:"})
      noise = noise || low.starts_with(p);
    // repo's own "repo: error: ..." is a failure, not chatter.
    if (noise && !(low.starts_with("repo:") && r::has_alert_word(line))) continue;
    if (line.starts_with("ssh://") || line.starts_with("http://") || line.starts_with("https://")) continue;
    // "diff --git a/x.c b/x.c" finds " a/" at 10 and " b/" at 16, so three characters from 13 on
    // give "D:x.c". A line without both prefixes falls through and is kept as ordinary text.
    if (line.starts_with("diff --git ")) {
      const size_t a = line.find(" a/");
      const size_t b = a == string_view::npos ? a : line.find(" b/", a + 3);
      if (b != string_view::npos) {
        out.push_back("D:" + string(line.substr(a + 3, b - a - 3)));
        continue;
      }
    }
    if (line.starts_with("index ") || line.starts_with("--- ") || line.starts_with("+++ ")) continue;
    // The second test is what hunk_record relies on to find its opening marker. When it returns
    // nothing, the line goes on to the branches below and is kept there.
    if (line.starts_with("@@") && line.find("@@ ") != string_view::npos) {
      if (auto hunk = hunk_record(line)) {
        out.push_back(std::move(*hunk));
        continue;
      }
    }
    // The marker is put back after the rest is trimmed and masked, so "+    return x;" becomes
    // "+return x;". Lines that start with "+++" or "---" without a following blank go to the last
    // branch.
    if (line.starts_with('+') && !line.starts_with("+++")) {
      out.push_back("+" + r::mask_secret_value(r::trimmed(line.substr(1))));
    } else if (line.starts_with('-') && !line.starts_with("---")) {
      out.push_back("-" + r::mask_secret_value(r::trimmed(line.substr(1))));
    } else {
      out.push_back(r::has_alert_word(line) ? r::flag_alert(line) : r::mask_secret_value(line));
    }
  }
  // Unmatched lines were added too, so output of an unknown command passes through instead of
  // vanishing.
  return r::join(out, "\n");
}

}  // namespace

// Shortens the line that reports where a project's HEAD ended up; lines it doesn't recognise are
// kept, failures among them.
std::string compact_repo_sync(string_view text) {
  std::vector<string> out;
  bool command_kept = false;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("repo sync")) {
      if (!command_kept) out.emplace_back(line);
      command_kept = true;
      continue;
    }
    // Progress is matched with exact case here, whereas line_filter lowers the line first.
    if (line.starts_with("Downloading") || line.starts_with("Syncing:") || line == "Syncing done.") continue;
    constexpr string_view kHead = ": HEAD is now at ";
    if (line.starts_with("project ")) {
      const string_view rest = line.substr(8);
      // "project a/b/: HEAD is now at 1a2b3c Fix" becomes "PRJ:a/b @1a2b3c Fix". Without the HEAD
      // phrase the whole line is kept at the end of the loop.
      if (const size_t at = rest.find(kHead); at != string_view::npos) {
        out.push_back("PRJ:" + string(r::trim_trailing(rest.substr(0, at), '/')) + " @" +
                      string(r::trimmed(rest.substr(at + kHead.size()))));
        continue;
      }
    }
    out.emplace_back(line);
  }
  return r::join(out, "\n");
}

// Turns project headings into "PRJ:... BR:..." and file entries into a letter with the path. No
// project is carried from line to line: entries belong to the heading above them only by order, so
// the order must not change.
std::string compact_repo_status_cmd(string_view text) {
  std::vector<string> out;
  bool command_kept = false;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("repo status")) {
      if (!command_kept) out.emplace_back(line);
      command_kept = true;
      continue;
    }
    if (line.starts_with("project ")) {
      const string_view rest = line.substr(8);
      // The search is case-sensitive, so "project a/ (*** NO BRANCH ***)" doesn't match and is
      // kept whole.
      const size_t at = rest.find("branch ");
      if (at == string_view::npos) {
        out.emplace_back(line);
        continue;
      }
      const string name(r::trim_trailing(r::trimmed(rest.substr(0, at)), '/'));
      const string_view b = r::trimmed(rest.substr(at + 7));
      // Splits at the last "(": "main (2 ahead)" gives "BR:main (2 ahead)". The closing
      // parenthesis is trimmed and then written again, so a heading that lacks it still ends with
      // one.
      if (const size_t paren = b.rfind('('); paren != string_view::npos) {
        out.push_back("PRJ:" + name + " BR:" + string(r::trimmed(b.substr(0, paren))) + " (" +
                      string(r::trimmed(r::trim_trailing(b.substr(paren + 1), ')'))) + ")");
      } else {
        out.push_back("PRJ:" + name + " BR:" + string(b));
      }
      continue;
    }
    if (line.starts_with("- ")) {
      // Skips the dash and the blanks after it. A line made up only of those characters finds
      // nothing, and the min turns that into the line's length, giving an empty rest instead of an
      // out-of-range substr.
      const string_view rest = line.substr(std::min(line.find_first_not_of("- \t\n\f\r"), line.size()));
      for (auto [label, tag] : {std::pair<string_view, string_view>{"Modified:", "M:"}, {"Added:", "A:"},
                                {"Deleted:", "D:"}}) {
        if (rest.starts_with(label)) {
          out.push_back(string(tag) + string(r::trimmed(rest.substr(label.size()))));
          break;
        }
      }
      continue;
    }
    out.emplace_back(line);
  }
  return r::join(out, "\n");
}

// The name from "Upload project:" isn't printed by itself but held until the next such line and
// put in front of each ref line between them. "Upload project: a/b/" followed by "* HEAD ->
// refs/for/main" gives "PRJ:a/b: HEAD -> refs/for/main".
std::string compact_repo_upload(string_view text) {
  std::vector<string> out;
  string project;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("repo upload")) {
      out.emplace_back(line);
    } else if (line.starts_with("Upload project:")) {
      project = string(r::trim_trailing(r::trimmed(line.substr(15)), '/'));
    } else if (line.starts_with("To ssh://") || line.starts_with("To https://")) {
      continue;
    } else if (line.find("HEAD -> refs/") != string_view::npos && !project.empty()) {
      // This branch needs a project name; a ref line that comes before one is kept as written.
      if (line.starts_with('!') || r::has_alert_word(line)) {
        // A rejected ref keeps its status and reason.
        out.push_back("!PRJ:" + project + ": " + string(line));
        continue;
      }
      constexpr string_view kHead = "HEAD ->";
      const size_t from = line.find(kHead) + kHead.size();
      // The part stops before a second "HEAD ->", so one record holds one ref. If the part were
      // blank, find_last_not_of would return npos, and adding 1 makes that 0, an empty string.
      const size_t next = line.find(kHead, from);
      const string_view part = line.substr(from, next == string_view::npos ? string_view::npos : next - from);
      out.push_back("PRJ:" + project + ": HEAD ->" + string(part.substr(0, part.find_last_not_of(" \t\r\n\f\v") + 1)));
    } else if (line.ends_with("projects uploaded.") || line.ends_with("project uploaded.")) {
      continue;
    } else {
      out.emplace_back(line);
    }
  }
  return r::join(out, "\n");
}

// The echoed command on the first line picks the record format. Text without one, or with another
// subcommand, goes to line_filter, and text under 50 bytes is returned unchanged.
std::string compact_repo_log_for_ai(string_view text, Capabilities caps) {
  if (text.size() < 50) return string(text);
  if (const auto cmd = r::first_line_command(text, caps); cmd && cmd->keyword == "repo") {
    if (r::words_are(*cmd, "sync")) return compact_repo_sync(text);
    if (r::words_are(*cmd, "status")) return compact_repo_status_cmd(text);
    if (r::words_are(*cmd, "upload")) return compact_repo_upload(text);
  }
  return line_filter(text);
}

std::string compact_repo_other_for_ai(string_view text) {
  return r::never_blank(text, vcs_plugin::prefer_non_expanding(text, compact_repo_log_for_ai(text)));
}

// Needs no path of its own, because compact_repo_log_for_ai already picks the status format from
// the command line.
std::string compact_repo_status_for_ai(string_view text) { return compact_repo_other_for_ai(text); }

std::span<const vcs_plugin::NamedCompactor> compactors() {
  // Static storage keeps the returned span valid after the function ends.
  static constexpr vcs_plugin::NamedCompactor list[] = {
      {"vcs_repo_plugin::compact_repo_other_for_ai", compact_repo_other_for_ai},
      {"vcs_repo_plugin::compact_repo_status_for_ai", compact_repo_status_for_ai},
  };
  return list;
}

}  // namespace ql::plugins::vcs_repo_plugin
