// Subversion compact mode: claims svn output only through the routing (the echoed "svn" command or the
// tool's own line shapes); each rewrite keeps paths, revisions, conflicts and every "svn: E"/"svn:
// warning:" line, and may lose the command's progress lines, separators and repeated file names.
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/vcs_plugin/tool_blocks.hpp"
#include "plugins/vcs_svn_plugin/parser.hpp"

namespace ql::plugins::vcs_svn_plugin {

namespace u = core::utils;
namespace tr = vcs_plugin::tool_record;
using std::string;
using std::string_view;

namespace {

string joined_lines(const std::vector<string>& lines) {
  string out;
  // The separator goes in front of each line after the first, so the result has no trailing
  // newline.
  for (const string& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// Shared body of the diff, info, list and prop entry points, which differ only in the parser they
// name.
template <class Parser>
string parsed_with_anchor(string_view text) {
  return anchor_guard(text, text, [](string_view t) { return process_parser(Parser::instance(), t); });
}

// Commit output: one status line per sent path and the new revision. Progress lines go; the tool's
// failures, warnings and any line of unknown kind (hook output) stay.
string commit_line_pass(string_view text) {
  static constexpr std::array<std::pair<string_view, string_view>, 4> kSent = {
      {{"Sending ", "M "}, {"Adding ", "A "}, {"Deleting ", "D "}, {"Replacing ", "R "}}};
  // The first non-blank line is left out of the collected output, once; a later line with the same
  // text is handled like any other. The caller runs this pass through anchor_guard, which gets the
  // original text as well.
  const string_view anchor = tr::first_trimmed_nonblank_line(text);
  std::vector<string> out;
  bool recognised = false, anchor_seen = false;
  for (const SvnLine& l : svn_lines(text)) {
    const string_view t = l.trimmed;
    if (t.empty()) continue;
    if (!anchor_seen && t == anchor) {
      anchor_seen = true;
      continue;
    }
    // Failures are tested before the prefixes, so they are flagged and not rewritten as something
    // else.
    if (auto flagged = svn_failure_flag(t)) {
      out.push_back(std::move(*flagged));
      recognised = true;
      continue;
    }
    const auto sent = std::find_if(kSent.begin(), kSent.end(), [&](const auto& k) { return t.starts_with(k.first); });
    if (sent != kSent.end()) {
      // "Sending        src/a.c" becomes "M src/a.c": the prefix holds one blank and the trim
      // removes the rest of the padding.
      out.push_back(string(sent->second) + string(u::trim(t.substr(sent->first.size()))));
      recognised = true;
      continue;
    }
    constexpr string_view kCommitted = "Committed revision ";
    // "Committed revision 42." becomes "r42". The size test guarantees room for the final dot, so
    // the length computed below can't wrap around. With no number between them the line is kept as
    // it is.
    if (t.starts_with(kCommitted) && t.ends_with('.') && t.size() > kCommitted.size()) {
      const string_view rev = u::trim(t.substr(kCommitted.size(), t.size() - kCommitted.size() - 1));
      if (!rev.empty()) {
        out.push_back(concat({"r", rev}));
        recognised = true;
        continue;
      }
    }
    if (t.starts_with("Transmitting file data") || t.starts_with("Committing transaction")) continue;
    out.emplace_back(t);
  }
  // Unknown lines are collected but don't count as recognised. If nothing else was found, the text
  // isn't treated as commit output and comes back whole, first line and progress included.
  return recognised ? joined_lines(out) : string(text);
}

// The leading status columns of a merge line ("U", " U", "UU", "A", "   C"): nothing for other lines.
std::optional<string_view> merge_status_token(string_view t) {
  // Expects a trimmed line. A leading blank would put end at 0 and yield an empty token, whose
  // front() the caller reads.
  const size_t end = t.find_first_of(" \t");
  if (end == string_view::npos || end > 3) return std::nullopt;
  const string_view token = t.substr(0, end);
  // At most three columns, each one a known letter, so ordinary words such as "At" or "Skipped"
  // are refused.
  if (!std::all_of(token.begin(), token.end(), [](char c) { return string_view("ADGUCER").find(c) != string_view::npos; })) {
    return std::nullopt;
  }
  if (u::trim(t.substr(end)).empty()) return std::nullopt;
  return token;
}

std::string_view head_line(string_view text) {
  const size_t nl = text.find('\n');
  string_view head = text.substr(0, nl);
  // A carriage return is removed only when a newline followed it.
  if (nl != string_view::npos && head.ends_with('\r')) head.remove_suffix(1);
  return head;
}

}  // namespace

// ---- Merge and annotate summaries ----

string compress_merge(string_view text) {
  const auto lines = svn_lines(text);
  if (lines.empty()) return string(u::trim(text));
  std::optional<string> label;
  // updated, added, deleted, merged, replaced, existed, skipped
  std::array<int64_t, 7> counts{};
  static constexpr std::array<string_view, 7> kNames = {"updated", "added", "deleted", "merged",
                                                         "replaced", "existed", "skipped"};
  int64_t conflicts = 0;
  std::vector<string> kept;  // conflict lines as written, flagged failures
  for (size_t i = 1; i < lines.size(); ++i) {
    const string_view t = lines[i].trimmed;
    if (t.size() < 2) continue;
    constexpr string_view kMerging = "--- Merging r";
    if (t.starts_with(kMerging)) {
      // "--- Merging r10 through r15 into '.':" gives the label "r10-r15". A heading for a single
      // revision has no " through r" and leaves the label as it was; with several ranges the last
      // one wins.
      const size_t through = t.find(" through r");
      if (through != string_view::npos) {
        const string_view rest = t.substr(through + 10);
        if (const size_t blank = rest.find(' '); blank != string_view::npos) {
          label = concat({"r", t.substr(kMerging.size(), through - kMerging.size()), "-r", rest.substr(0, blank)});
        }
      }
      continue;
    }
    if (t.starts_with("--- Recording mergeinfo") || t.starts_with("Summary of conflicts:") ||
        t.starts_with("Text conflicts:")) {
      continue;
    }
    if (auto flagged = svn_failure_flag(t)) {
      kept.push_back(std::move(*flagged));
      continue;
    }
    if (t.starts_with("Skipped ")) {
      ++counts[6];
      continue;
    }
    const auto token = merge_status_token(t);
    if (!token) continue;
    // A C in any column makes the line a conflict, and it is counted only as that. The raw line is
    // stored because its leading blanks show which column the C stands in.
    if (token->find('C') != string_view::npos) {
      ++conflicts;
      kept.emplace_back(lines[i].raw);
      continue;
    }
    // The letters stand in the order of the first six entries of counts and kNames; change them
    // together. The token check allows only these letters and C, which was handled above, so find
    // succeeds. The first column decides: "UU" is one update.
    static constexpr string_view kOrder = "UADGRE";
    ++counts[kOrder.find(token->front())];
  }
  const string_view head = head_line(text);
  const bool none = std::all_of(counts.begin(), counts.end(), [](int64_t c) { return c == 0; });
  // With nothing counted or kept, the command line alone is the result.
  if (!label && none && conflicts == 0 && kept.empty()) return string(u::trim(head));
  string out(head);
  // Updates and conflicts are printed even at zero, the other counts only when they occur:
  // "[MERGE] r10-r15: 3 updated, 1 conflicts, 2 added".
  out += concat({"\n[MERGE] ", label.value_or("merge"), ": ", std::to_string(counts[0]), " updated, ",
                 std::to_string(conflicts), " conflicts"});
  for (size_t k = 1; k < counts.size(); ++k) {
    if (counts[k] != 0) out += concat({", ", std::to_string(counts[k]), " ", kNames[k]});
  }
  out += '\n';
  for (const string& line : kept) out += line + "\n";
  return string(u::trim(out));
}

string compress_annotate(string_view text) {
  const auto lines = svn_lines(text);
  std::map<string, int64_t> entries;
  std::vector<string> failures;
  uint64_t total = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const string_view t = lines[i].trimmed;
    if (t.empty()) continue;
    if (auto flagged = svn_error_flag(t)) {
      failures.push_back(std::move(*flagged));
      continue;
    }
    const auto words = u::split_white_space(t);
    // The first two words are the revision and the author. A line with fewer isn't counted in the
    // total.
    if (words.size() < 2) continue;
    ++total;
    // "12 ann int x;" adds one line to the entry "r12 @ann".
    ++entries[concat({"r", words[0], " @", words[1]})];
  }
  // Up to 20 annotated lines are short enough to return as they came, source text and failures
  // included.
  if (total <= 20) return string(text);
  // Takes the author back out of the key: "r12 @ann" gives "ann". The name ends at a second "@" if
  // there is one.
  const auto name_of = [](const string& key) {
    const size_t a = key.find('@');
    const size_t b = key.find('@', a + 1);
    return key.substr(a + 1, b == string::npos ? string::npos : b - a - 1);
  };
  // One author may own many entries; the set counts each name once and sorts them.
  std::set<string> names;
  for (const auto& [key, n] : entries) names.insert(name_of(key));
  string out(head_line(text));
  out += concat({"\n[ANNOTATE] ", std::to_string(total), " lines (", std::to_string(names.size()), " contributors: "});
  size_t listed = 0;
  for (const string& name : names) {
    if (listed == 5) break;
    // The increment is part of the test: the first name gets no comma, later ones do. The list
    // ends after five names, though the count before it covers them all.
    if (listed++) out += ", ";
    out += name;
  }
  out += ")\n";
  std::vector<std::pair<string, int64_t>> ranked(entries.begin(), entries.end());
  // Entries arrive in the map's text order, and the stable sort keeps that order for equal counts,
  // so the same input gives the same list.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::set<string> shown_names;
  for (size_t i = 0; i < ranked.size() && i < 10; ++i) {
    out += concat({ranked[i].first, " (", std::to_string(ranked[i].second), " lines)\n"});
    shown_names.insert(name_of(ranked[i].first));
  }
  if (ranked.size() > 10) {
    // What the ten shown entries leave out: the authors not named above, and the entries and lines.
    std::set<string> more;
    int64_t more_lines = 0;
    for (size_t i = 10; i < ranked.size(); ++i) {
      // With 12 entries the last two are summed up here. If their authors already appear among the
      // ten shown, the line says 0 more contributors but still gives the entries and lines.
      if (!shown_names.count(name_of(ranked[i].first))) more.insert(name_of(ranked[i].first));
      more_lines += ranked[i].second;
    }
    out += concat({"... and ", std::to_string(more.size()), " more contributors (", std::to_string(ranked.size() - 10),
                   " entries, ", std::to_string(more_lines), " lines)\n"});
  }
  // Failures come last, after the summary, however early they stood in the input.
  for (const string& f : failures) out += f + "\n";
  return string(u::trim(out));
}

// ---- Entry points ----

string compact_svn_log_for_ai(string_view text) {
  // Merge output can arrive here too; the log parser has no rules for it, so the subcommand is
  // checked first.
  if (svn_subcommand_from_raw(text) == "merge") return u::roi::prefer_non_expanding(text, compress_merge(text));
  // prefer_non_expanding is applied last, so it is given the text as the anchor rule left it.
  return u::roi::prefer_non_expanding(text, tr::apply_anchor_rule(text, process_parser(SvnLogParser::instance(), text)));
}

string compact_svn_diff_for_ai(string_view text) { return parsed_with_anchor<SvnDiffParser>(text); }
string compact_svn_info_for_ai(string_view text) { return parsed_with_anchor<SvnInfoParser>(text); }
string compact_svn_list_for_ai(string_view text) { return parsed_with_anchor<SvnListParser>(text); }
string compact_svn_prop_for_ai(string_view text) { return parsed_with_anchor<SvnPropParser>(text); }

string compact_svn_blame_for_ai(string_view text) {
  return u::roi::prefer_non_expanding(text, compress_annotate(text));
}

string compact_svn_merge_enhanced(string_view text) { return u::roi::prefer_non_expanding(text, compress_merge(text)); }

string compact_svn_commit_for_ai(string_view text) { return anchor_guard(text, text, commit_line_pass); }

string compact_svn_other_for_ai(string_view text) {
  // A named subcommand settles the choice. Without one, or with one not listed here, the shape of
  // the text is tested below.
  if (const auto sub = svn_subcommand_from_raw(text)) {
    if (sub == "list") return compact_svn_list_for_ai(text);
    if (sub == "info") return compact_svn_info_for_ai(text);
    if (sub == "blame" || sub == "annotate") return compact_svn_blame_for_ai(text);
    if (sub == "propget" || sub == "proplist") return compact_svn_prop_for_ai(text);
  }
  // The first shape that matches wins, in the order list, blame, prop, info, so reordering these
  // can change the result for text that fits more than one. Text that fits none is returned
  // unchanged.
  const vcs_plugin::Block b(text);
  if (vcs_svn_plugin::is_svn_list_block(b)) return compact_svn_list_for_ai(text);
  if (vcs_svn_plugin::is_svn_blame_block(b)) return compact_svn_blame_for_ai(text);
  if (vcs_svn_plugin::is_svn_prop_block(b)) return compact_svn_prop_for_ai(text);
  if (vcs_svn_plugin::is_svn_info_block(b)) return compact_svn_info_for_ai(text);
  return string(text);
}

std::span<const vcs_plugin::NamedCompactor> compactors() {
  // Static, so the span stays valid for the caller. The rows named after a parser use run_parser
  // instances directly and need no wrapper function like the ones above them.
  static constexpr vcs_plugin::NamedCompactor kAll[] = {
      {"vcs_svn_plugin::compact_svn_log_for_ai", compact_svn_log_for_ai},
      {"vcs_svn_plugin::compact_svn_diff_for_ai", compact_svn_diff_for_ai},
      {"vcs_svn_plugin::compact_svn_info_for_ai", compact_svn_info_for_ai},
      {"vcs_svn_plugin::compact_svn_list_for_ai", compact_svn_list_for_ai},
      {"vcs_svn_plugin::compact_svn_prop_for_ai", compact_svn_prop_for_ai},
      {"vcs_svn_plugin::compact_svn_blame_for_ai", compact_svn_blame_for_ai},
      {"vcs_svn_plugin::compact_svn_merge_enhanced", compact_svn_merge_enhanced},
      {"vcs_svn_plugin::compact_svn_commit_for_ai", compact_svn_commit_for_ai},
      {"vcs_svn_plugin::compact_svn_other_for_ai", compact_svn_other_for_ai},
      {"SvnUpdateParser", tr::run_parser<SvnUpdateParser, process_parser>},
      {"SvnSwitchParser", tr::run_parser<SvnSwitchParser, process_parser>},
      {"SvnRelocateParser", tr::run_parser<SvnRelocateParser, process_parser>},
      {"SvnExportParser", tr::run_parser<SvnExportParser, process_parser>},
      {"SvnStatusParser", tr::run_parser<SvnStatusParser, process_parser>},
      {"SvnLockParser", tr::run_parser<SvnLockParser, process_parser>},
      {"SvnUnlockParser", tr::run_parser<SvnUnlockParser, process_parser>},
      {"SvnRevertParser", tr::run_parser<SvnRevertParser, process_parser>},
      {"SvnCleanupParser", tr::run_parser<SvnCleanupParser, process_parser>},
      {"SvnResolveParser", tr::run_parser<SvnResolveParser, process_parser>},
  };
  return kAll;
}

}  // namespace ql::plugins::vcs_svn_plugin
