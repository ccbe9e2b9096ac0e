// Bazaar entries, dispatcher, status and general passes, per-command compactors and the log compactor.
// Claims only texts the routing hands it for tool bzr (echoed "bzr <sub>" or a recognised Bazaar shape);
// may drop routine messages (noise), echoed repeats, separators and log fields other than revision,
// timestamp, committer name and message.
#include <algorithm>
#include <array>
#include <vector>

#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/vcs_bzr_plugin/bzr_compact.hpp"
#include "plugins/vcs_plugin/generic_records.hpp"
#include "plugins/vcs_plugin/lines.hpp"
#include "plugins/vcs_plugin/tool_blocks.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace ql::plugins::vcs_bzr_plugin {

namespace u = core::utils;
namespace tr = vcs_plugin::tool_record;
using std::string;
using std::string_view;

namespace {

constexpr string_view kClean = "ST:[CLEAN]";

// Judges the original input, not the compacted result, so a result that merely came out empty does
// not by itself earn the marker.
bool clean_marker_holds(string_view text) { return should_append_bzr_clean_marker(vcs_plugin::Block(text)); }

// The anchor and the clean marker, or the compactor's result with the anchor in front (the anchor rule).
template <class Compactor>
string guarded_run(string_view text, Compactor&& compactor) {
  // The anchor is the first non-blank line, normally the echoed command. A result that starts with
  // it and has more text is returned as is; one holding only the anchor gets the marker if the
  // input allows it; one that lost the anchor goes to the anchor rule.
  const string_view anchor = tr::first_trimmed_nonblank_line(text);
  string r = compactor(text);
  if (string_view(r).starts_with(anchor)) {
    if (!u::trim(string_view(r).substr(anchor.size())).empty()) return r;
    return clean_marker_holds(text) ? string(anchor) + "\n" + string(kClean) : r;
  }
  return tr::apply_anchor_rule(text, std::move(r));
}

// "+N  foo.txt" -> "ST:A foo.txt", "?   notes" -> "ST:? notes"; nothing for other lines.
std::optional<string> short_status(string_view line) {
  // A flag, a second column and a path need at least three characters.
  if (line.size() < 3) return std::nullopt;
  const char c = line[0];
  char status;
  if (c == '+' || c == 'A') {
    status = 'A';
  } else if (c == '?' || c == 'D' || c == 'M' || c == 'R') {
    status = c;
  } else {
    return std::nullopt;
  }
  const auto capital = [](char x) { return x >= 'A' && x <= 'Z'; };
  // The second character must be a capital or a space, which keeps ordinary words out: "Merging"
  // starts with M but is refused for its "e".
  if (!capital(line[1]) && line[1] != ' ') return std::nullopt;
  // Capitals directly after the flag are skipped before the spaces, never after them, so a path in
  // capitals survives: "A README" gives "ST:A README", and "RM  a.txt" gives "ST:R a.txt".
  size_t i = 1;
  while (i < line.size() && capital(line[i])) ++i;
  while (i < line.size() && line[i] == ' ') ++i;
  const string_view rest = u::trim(line.substr(i));
  if (rest.empty()) return std::nullopt;
  return "ST:" + string(1, status) + " " + string(rest);
}

// Returning nothing from the callback drops the line, which removes noise and repeated echoes;
// lines of neither status form are kept as they are.
string status_pass(string_view text) {
  return tr::command_then(text, "bzr ", [](string_view l) -> std::optional<string> {
    if (l.starts_with("bzr ") || is_bzr_noise(l)) return std::nullopt;
    // The long form has to be tried first. "MODIFIED: a.txt" would also pass short_status, which
    // would take the capitals as flags and leave ": a.txt" as the path.
    if (auto mapped = map_bzr_long_status(l)) return mapped;
    if (auto st = short_status(l)) return st;
    return string(l);
  });
}

// Does not decode one-letter flags, since outside a status listing a line such as "A tree" may be
// plain text. Error lines are tested only after the status words, so a modified file with an error
// word in its name still becomes a status line.
string general_pass(string_view text) {
  return tr::command_then(text, "bzr ", [](string_view l) -> std::optional<string> {
    if (is_bzr_noise(l)) return std::nullopt;
    if (auto mapped = map_bzr_long_status(l)) return mapped;
    if (tr::holds_error_keyword(l)) return tr::flag_error_line(l);
    return string(l);
  });
}

// Lines after noise removal; `keep(line, first)` may pass a line (the echoed command) before the noise test
// and `map(line)` may rewrite one after it.
template <class Keep, class Map>
string filtered(string_view text, Keep&& keep, Map&& map) {
  std::vector<string> out;
  // Stays true until `keep` accepts a line, so it means "nothing kept yet" and not "first line of
  // the text".
  bool first = true;
  for (string_view l : vcs_plugin::trimmed_vcs_lines(text)) {
    // Must come before the noise test: the echoed "bzr push" is itself on the noise list and would
    // vanish.
    if (keep(l, first)) {
      first = false;
      out.emplace_back(l);
      continue;
    }
    if (is_bzr_noise(l)) continue;
    out.push_back(map(l));
  }
  return vcs_plugin::join_vcs_lines(out);
}

string unchanged(string_view l) { return string(l); }

// With at_least 0 an empty string passes too, so callers that care test for empty first.
bool dashes_only(string_view t, size_t at_least) {
  return t.size() >= at_least && std::all_of(t.begin(), t.end(), [](char c) { return c == '-'; });
}

// A single leading space does not count as indentation.
bool indented(string_view raw) { return raw.starts_with("  ") || raw.starts_with("\t"); }

// One block of the long log. An unset optional means the field line was absent, and revision_line
// then leaves that part out; an empty message is left out the same way.
struct Revision {
  string revno, message;
  std::optional<string> committer, timestamp;
};

// The long form of `bzr log`: one revision per "revno:" block.
std::vector<Revision> read_revisions(string_view text) {
  const std::vector<string_view> lines = vcs_plugin::vcs_lines(text);
  std::vector<Revision> out;
  size_t i = 0;
  while (i < lines.size()) {
    const string_view t = u::trim(lines[i]);
    if (t.empty() || dashes_only(t, 0) || !t.starts_with("revno:")) {
      ++i;
      continue;
    }
    // Everything after "revno:" is kept, so "revno: 42 [merge]" gives "42 [merge]".
    Revision rev{string(u::trim(t.substr(6))), {}, std::nullopt, std::nullopt};
    size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      const string_view raw = lines[j];
      const string_view v = u::trim(raw);
      if (v.empty()) {
        // A blank line inside an indented message does not end it: the message goes on while the next
        // line is indented.
        if (j + 1 < lines.size() && indented(lines[j + 1])) continue;
        break;
      }
      // Tested on the trimmed line, so the indented "revno:" of a merged revision opens an entry
      // of its own. Requiring three dashes lets a message line of one or two dashes through.
      if (v.starts_with("revno:") || dashes_only(v, 3)) break;
      // The named fields are tested before the message because nested blocks indent them as well.
      // The branches for nick, revision id and the "message:" heading are empty on purpose: they
      // consume the line so that it does not end up in the message.
      if (v.starts_with("committer:")) {
        rev.committer = string(u::trim(v.substr(10)));
      } else if (v.starts_with("timestamp:")) {
        rev.timestamp = string(u::trim(v.substr(10)));
      } else if (v.starts_with("branch nick:") || v.starts_with("revision-id:")) {
      } else if (v.size() == 8 && u::ascii_lower(v) == "message:") {
      } else if (indented(raw) || (v.find(':') == string_view::npos && !rev.message.empty())) {
        // Message text is any indented line left over, or an unindented one without a colon once
        // the message has begun. Lines are joined by one space: "  Fix a" and "  and b" give "Fix
        // a and b".
        if (!rev.message.empty()) rev.message += ' ';
        rev.message += v;
      }
    }
    out.push_back(std::move(rev));
    // The scan resumes at the line that ended the block, which may be the next "revno:". As j
    // starts at i + 1, the outer loop always moves forward.
    i = j;
  }
  return out;
}

// Builds for example "r7 OW:@dev CM:Fix crash" from revision 7, committer "dev <mail>", no
// timestamp and that message.
string revision_line(const Revision& r) {
  std::vector<string> parts{"r" + r.revno};
  if (r.timestamp) parts.push_back(*r.timestamp);
  if (r.committer) {
    string_view name = *r.committer;
    // Cuts the mail part; without a "<" the search gives npos and the whole name is kept.
    name = u::trim(name.substr(0, name.find('<')));
    parts.push_back("OW:@" + string(name));
  }
  if (!r.message.empty()) parts.push_back("CM:" + r.message);
  string out;
  for (const string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

string render(const VcsRecord& record) { return tr::render_record(record, tr::RecordStyle::Bzr); }

bool looks_like_vcs_path(string_view token) { return tr::looks_like_tool_path(token, true); }

string process_parser(const VcsParser& parser, string_view text) {
  const auto doc = parser.parse(text);
  if (!doc) return string(text);
  string printed = tr::print_records_keeping_indent(*doc, tr::RecordStyle::Bzr);
  if (!printed.empty()) return printed;
  // An empty print alone does not prove a clean tree, so the input has to qualify for the marker,
  // or it is returned whole.
  if (!clean_marker_holds(text)) return string(text);
  return string(tr::first_trimmed_nonblank_line(text)) + "\n" + string(kClean);
}

// The first list matches anywhere in the line, the second only at its start. The space after
// "pulled " and "branched " makes them match as whole words. Case and outer blanks are ignored. A
// caller that wants to keep an echoed push command has to do so before asking here.
bool is_bzr_noise(string_view line) {
  const string low = u::ascii_lower(u::trim(line));
  for (string_view k : {"committing to:", "all changes applied", "revisions in branch", "resolved conflicts"}) {
    if (low.find(k) != string::npos) return true;
  }
  for (string_view k : {"committed revision", "to push to a branch", "bzr push", "pulled ", "branched ",
                        "these commits are missing", "you are missing"}) {
    if (string_view(low).starts_with(k)) return true;
  }
  return false;
}

// "Renamed: a => b" becomes "ST:R a => b". Reverted files share the letter R with renamed ones.
// "unknown" is accepted only with its colon, so a message such as "unknown option" is not read as
// a status.
std::optional<string> map_bzr_long_status(string_view line) {
  static constexpr std::pair<string_view, char> kPrefixes[] = {
      {"modified:", 'M'}, {"modified ", 'M'}, {"added:", 'A'},    {"added ", 'A'},    {"removed:", 'D'},
      {"removed ", 'D'},  {"deleted:", 'D'},  {"deleted ", 'D'},  {"renamed:", 'R'},  {"renamed ", 'R'},
      {"reverted:", 'R'}, {"reverted ", 'R'}, {"unknown:", '?'},
  };
  // Nine characters cover the longest prefixes, "modified:" and "reverted:", so only that much is
  // lowered; a longer prefix in the table would need a larger limit. The path is cut from the
  // original line and keeps its case.
  const string low = u::ascii_lower(line.substr(0, std::min<size_t>(line.size(), 9)));
  for (const auto& [prefix, letter] : kPrefixes) {
    if (string_view(low).starts_with(prefix)) {
      return "ST:" + string(1, letter) + " " + string(u::trim(line.substr(prefix.size())));
    }
  }
  return std::nullopt;
}

string compact_bzr_pull(string_view text) {
  return filtered(text, [](string_view l, bool) { return l.starts_with("bzr pull"); }, unchanged);
}

// Only the first echoed command is kept; a later "bzr push" line is then dropped as noise, whereas
// the pull, merge and commit passes keep each echo.
string compact_bzr_push(string_view text) {
  return filtered(text, [](string_view l, bool first) { return first && l.starts_with("bzr push"); }, unchanged);
}

string compact_bzr_merge(string_view text) {
  return filtered(text, [](string_view l, bool) { return l.starts_with("bzr merge"); }, unchanged);
}

// Status words are mapped after the noise test, so "Committed revision 5." is gone and "added
// foo.txt" becomes "ST:A foo.txt".
string compact_bzr_commit(string_view text) {
  return filtered(text, [](string_view l, bool) { return l.starts_with("bzr commit"); },
                  [](string_view l) { return map_bzr_long_status(l).value_or(string(l)); });
}

string compact_bzr_revert(string_view text) {
  std::vector<string> out;
  for (string_view l : vcs_plugin::trimmed_vcs_lines(text)) {
    if (l.starts_with("bzr revert")) {
      out.emplace_back(l);
    } else if (l.starts_with("reverted")) {
      // Handled ahead of the noise test, so a reverted path that contains a noise phrase is still
      // reported; 8 is the length of "reverted".
      out.push_back("ST:R " + string(u::trim(l.substr(8))));
    } else if (!is_bzr_noise(l)) {
      out.emplace_back(l);
    }
  }
  return vcs_plugin::join_vcs_lines(out);
}

// Prefers the long form. The first non-blank line goes in front of the revision lines because
// guarded_run looks for it at the start of the result.
string compact_bzr_log_cmd(string_view text) {
  const std::vector<Revision> revisions = read_revisions(text);
  if (!revisions.empty()) {
    std::vector<string> out{string(tr::first_trimmed_nonblank_line(text))};
    for (const Revision& r : revisions) out.push_back(revision_line(r));
    std::erase_if(out, [](const string& l) { return u::trim(l).empty(); });
    return vcs_plugin::join_vcs_lines(out);
  }
  // With no "revno:" line there are no blocks to read, so lines are kept one by one, less the
  // separators and noise.
  return tr::command_then(text, "bzr ", [](string_view l) -> std::optional<string> {
    if (dashes_only(l, 3) || is_bzr_noise(l)) return std::nullopt;
    return string(l);
  });
}

// Texts under 30 bytes are returned unchanged. Otherwise the subcommand of the echoed command
// selects the pass; an unlisted one, or no echoed command, gets general_pass.
string compact_bzr_dispatch(string_view text) {
  if (text.size() < 30) return string(text);
  const std::optional<string> word = tr::anchor_subcommand(text, "bzr");
  if (word) {
    if (*word == "log") return compact_bzr_log_cmd(text);
    if (*word == "pull") return compact_bzr_pull(text);
    if (*word == "push") return compact_bzr_push(text);
    if (*word == "merge") return compact_bzr_merge(text);
    if (*word == "commit") return compact_bzr_commit(text);
    if (*word == "revert") return compact_bzr_revert(text);
    if (*word == "status" || *word == "resolve") return status_pass(text);
  }
  return general_pass(text);
}

string compact_bzr_log_for_ai(string_view text) {
  // The size guard is applied last so that it sees the finished text, with any anchor and marker
  // that guarded_run added.
  return u::roi::prefer_non_expanding(text, guarded_run(text, compact_bzr_dispatch));
}

string compact_bzr_log_family_for_ai(string_view text) { return compact_bzr_log_for_ai(text); }

string compact_bzr_status_for_ai(string_view text) { return compact_bzr_log_for_ai(text); }

string compact_bzr_diff_for_ai(string_view text) {
  // The parser holds no data of its own, so one constant instance serves all calls, and being
  // static it needs no capture in the lambda.
  static const BzrDiffParser parser;
  return u::roi::prefer_non_expanding(text, guarded_run(text, [](string_view t) { return process_parser(parser, t); }));
}

// Skips guarded_run, so neither the anchor rule nor its clean marker applies to this entry.
string compact_bzr_other_for_ai(string_view text) { return u::roi::prefer_non_expanding(text, compact_bzr_dispatch(text)); }

std::span<const vcs_plugin::NamedCompactor> compactors() {
  // Holds both function names and bare parser names; the latter run their parser through
  // process_parser. The size is part of the type: an extra entry without raising 9 fails to
  // compile, and a missing one leaves an empty slot in the returned span.
  static const std::array<vcs_plugin::NamedCompactor, 9> list = {{
      {"vcs_bzr_plugin::compact_bzr_status_for_ai", compact_bzr_status_for_ai},
      {"vcs_bzr_plugin::compact_bzr_diff_for_ai", compact_bzr_diff_for_ai},
      {"vcs_bzr_plugin::compact_bzr_log_family_for_ai", compact_bzr_log_family_for_ai},
      {"vcs_bzr_plugin::compact_bzr_other_for_ai", compact_bzr_other_for_ai},
      {"BzrResolveParser", tr::run_parser<BzrResolveParser, process_parser>},
      {"BzrPullParser", tr::run_parser<BzrPullParser, process_parser>},
      {"BzrPushParser", tr::run_parser<BzrPushParser, process_parser>},
      {"BzrMergeParser", tr::run_parser<BzrMergeParser, process_parser>},
      {"BzrBranchParser", tr::run_parser<BzrBranchParser, process_parser>},
  }};
  return list;
}

}  // namespace ql::plugins::vcs_bzr_plugin
