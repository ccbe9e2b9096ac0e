// The git compactors of the compact mode: one entry per command family, the router of the less common
// commands, the graph and reflog summaries, and the rebase, stash, worktree, help and grep compactors.
// Claims: an echoed git command (first non-blank line) or git's own output shapes. May lose: hints,
// progress, patch bodies past a file's budget, graph drawing, reflog and graph tails past their caps.
#include "plugins/vcs_git_plugin/compactors.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "core/plugin_config_loader/command_words.hpp"
#include "core/tree_restructure/tree_restructure.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/vcs_git_plugin/records.hpp"

namespace ql::plugins::vcs_git_plugin {

namespace u = core::utils;
namespace tree = core::tree_restructure;
using std::string;
using std::string_view;

namespace {

// Stops at the first line by returning true. The result is a view that outlives the callback, so
// the text must stay alive while it is used.
string_view first_line_as_written(string_view text) {
  string_view first;
  vcs_plugin::any_vcs_line(text, [&](string_view line) {
    first = line;
    return true;
  });
  return first;
}

// Removes line ends only; blanks at the end of the last line stay.
string trimmed_end_lines(string out) {
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Compares sizes first, so lines of different length cost no lower-case copies. Only ASCII letters
// are folded.
bool iequals(string_view a, string_view b) { return a.size() == b.size() && u::ascii_lower(a) == u::ascii_lower(b); }

// Keeps every line for which keep(trimmed) holds, each with a line end; the input when none is kept.
template <class Keep>
string keep_lines(string_view text, Keep&& keep) {
  string out;
  bool any = false;
  vcs_plugin::any_vcs_line(text, [&](string_view line) {
    const string_view t = u::trim(line);
    // A blank line is kept too and counts as kept, so a text with a blank line does not fall back
    // to the input.
    if (t.empty() || keep(t)) {
      out += line;
      out += '\n';
      any = true;
    }
    return false;
  });
  return any ? out : string(text);
}

// Built on the first call and then shared, so the reference stays valid for later calls.
const tree::TreeRestructureConfig& tree_settings() {
  static const tree::TreeRestructureConfig config = tree::TreeRestructureConfig::vcs_defaults();
  return config;
}

// Sibling files of one directory that carry the same status share one tree line ("├─ M a.c b.c c.c"),
// at most kNamesPerLine names each: a listing of many changed files reads as a few lines per directory.
string join_sibling_leaves(string_view drawn) {
  constexpr size_t kNamesPerLine = 16;
  // The views point into the drawn tree, which must outlive the rows. A line without a connector
  // keeps its default row and is copied unchanged.
  struct Row {
    string_view indent, connector, tag, name;  // tag: the status, empty when none
    bool joinable = false;
  };
  const auto lines = vcs_plugin::vcs_lines(drawn);
  std::vector<Row> rows;
  rows.reserve(lines.size());
  for (string_view line : lines) {
    Row r;
    // Tries the connector of a middle child first, then that of a last child.
    size_t at = line.find("\u251c\u2500 ");
    if (at == string_view::npos) at = line.find("\u2514\u2500 ");
    if (at != string_view::npos) {
      constexpr size_t kConnector = 7;  // two 3-byte box characters and a blank
      r.indent = line.substr(0, at);
      r.connector = line.substr(at, kConnector);
      const string_view rest = line.substr(at + kConnector);
      const auto words = u::split_white_space(rest);
      // One word is a bare name and two are a status and a name. With three or more words the
      // split between them would be unclear, so such a row keeps its own line.
      if (!words.empty() && words.size() <= 2 && rest.find('\t') == string_view::npos) {
        r.name = words.back();
        r.tag = words.size() == 2 ? words.front() : string_view{};
        r.joinable = true;
      }
    }
    // Added for non-tree lines as well, since rows[i] must describe lines[i] in the loops below.
    rows.push_back(r);
  }
  // A row is a file when the next row is no deeper.
  for (size_t i = 0; i + 1 < rows.size(); ++i) {
    // A deeper next row means this one is a directory; joining it with its siblings would leave
    // its children under the wrong line.
    if (rows[i + 1].indent.size() > rows[i].indent.size()) rows[i].joinable = false;
  }
  string out;
  for (size_t i = 0; i < rows.size();) {
    if (!rows[i].joinable) {
      out += string(lines[i]) + "\n";
      ++i;
      continue;
    }
    // Extends the run while the neighbours share indentation and status, up to 16 rows. Only
    // adjacent rows are joined, so the order of the files is unchanged.
    size_t j = i + 1;
    while (j < rows.size() && j - i < kNamesPerLine && rows[j].joinable && rows[j].indent == rows[i].indent &&
           rows[j].tag == rows[i].tag) {
      ++j;
    }
    std::vector<string_view> names;
    for (size_t k = i; k < j; ++k) names.push_back(rows[k].name);
    out += rows[i].indent;
    // Takes the connector of the last row in the run: "├─ M a.c" and "└─ M b.c" become "└─ M a.c
    // b.c", which still closes the branch.
    out += rows[j - 1].connector;
    if (!rows[i].tag.empty()) (out += rows[i].tag) += ' ';
    out += join_words(names, 0, " ");
    out += '\n';
    i = j;
  }
  return out;
}

// The parser's records with its file rows drawn as a path tree, when the tree settings draw one: the
// anchor, the tree, then every other record in its order (branch state, notes, errors and the rows the
// tree does not take). Only file rows go into the tree, so a note naming "origin/main" stays a note.
string records_with_path_tree(string_view text, const VcsParser& parser) {
  // Without a parsed document there are no records to draw, and the text goes back as it came.
  const auto doc = parser.parse(text);
  if (!doc) return string(text);
  auto is_row = [](const VcsRecord& r) { return std::holds_alternative<VcsRecord::FileStatus>(r.value); };
  string listing;
  for (const VcsRecord& r : doc->records) {
    if (is_row(r)) listing += render(r) + "\n";
  }
  // Holds one flag for each file row, in listing order, telling whether the tree shows it. This
  // pairing relies on each file row being rendered as one line. An empty vector means that no tree
  // was drawn.
  std::vector<bool> in_tree;
  const string drawn = tree::restructure_as_tree(listing, tree_settings(), &in_tree);
  if (in_tree.empty()) return print_document(text, doc);
  string out(first_untrimmed_nonblank_line(text));
  out += '\n';
  out += join_sibling_leaves(drawn);
  size_t row = 0;
  for (const VcsRecord& r : doc->records) {
    // row must advance for file rows only, which the short-circuit of && ensures; otherwise the
    // flags would shift and rows would be doubled or lost.
    if (is_row(r) && in_tree[row++]) continue;
    out += render(r) + "\n";
  }
  const string_view kept = u::trim(out);
  return kept.empty() ? string(text) : string(kept);
}

}  // namespace

// ---- Thin entries ----

#define QL_GIT_THIN_ENTRY(fn, parser) \
  string fn(string_view text) { return process_parser(parser::instance(), text); }
// Each line defines a function that runs the text through the shared instance of its parser. To be
// reached, such a function also needs a row in the router table or in the handler list below.
QL_GIT_THIN_ENTRY(compact_git_show_for_ai, GitShowParser)
QL_GIT_THIN_ENTRY(compact_git_blame_for_ai, GitBlameParser)
QL_GIT_THIN_ENTRY(compact_git_checkout_for_ai, GitCheckoutParser)
QL_GIT_THIN_ENTRY(compact_git_rm_for_ai, GitRmParser)
QL_GIT_THIN_ENTRY(compact_git_tag_for_ai, GitTagParser)
QL_GIT_THIN_ENTRY(compact_git_push_for_ai, GitPushParser)
QL_GIT_THIN_ENTRY(compact_git_pull_for_ai, GitPullParser)
QL_GIT_THIN_ENTRY(compact_git_fetch_for_ai, GitFetchParser)
QL_GIT_THIN_ENTRY(compact_git_revert_for_ai, GitRevertParser)
QL_GIT_THIN_ENTRY(compact_git_branch_for_ai, GitBranchParser)
QL_GIT_THIN_ENTRY(compact_git_remote_for_ai, GitRemoteParser)
QL_GIT_THIN_ENTRY(compact_git_bisect_for_ai, GitBisectParser)
QL_GIT_THIN_ENTRY(compact_git_rebase_for_ai, GitRebaseParser)
QL_GIT_THIN_ENTRY(compact_git_submodule_for_ai, GitSubmoduleParser)
QL_GIT_THIN_ENTRY(compact_git_cherry_pick_for_ai, GitCherryPickParser)
#undef QL_GIT_THIN_ENTRY

// ---- Log, diff, status ----

string compact_git_log_for_ai(string_view text) {
  // An unchanged text is returned before any filter runs, so its comment lines survive. Otherwise
  // lines that start with "#" and echoes of "git tag" are removed in two passes; a pass that would
  // keep nothing returns its input.
  string parsed = process_parser(GitLogParser::instance(), text);
  if (parsed == text) return parsed;
  string no_comments = keep_lines(parsed, [](string_view t) { return !t.starts_with("#"); });
  string no_tag_echo = keep_lines(no_comments, [](string_view t) { return !iequals(t, "git tag"); });
  return string(u::trim(no_tag_echo));
}

string compress_log_graph(string_view text) {
  // A row of the graph with its drawing removed. Rows without "*" can also carry text, so commits
  // are counted by this flag and not by the number of entries.
  struct Entry {
    string text;
    bool commit;  // the row of a commit: its graph prefix holds "*"
  };
  constexpr size_t kShown = 10;
  const string_view header = first_line_as_written(text);
  std::vector<Entry> entries;
  bool graph = false, first = true;
  vcs_plugin::any_vcs_line(text, [&](string_view line) {
    // Skips the first line, which is written as the header: exchange yields true on the first call
    // only.
    if (std::exchange(first, false)) return false;
    const string_view t = u::trim(line);
    // With a graph present, a line that does not begin with a drawing character is left out.
    if (t.empty() || string_view("*|/\\").find(t.front()) == string_view::npos) return false;
    graph = true;
    // Only the drawing in front goes: slashes in decorations and subjects stay.
    const size_t body = t.find_first_not_of("*|/\\ _");
    const string_view prefix = t.substr(0, std::min(body, t.size()));
    const string_view rest = body == string_view::npos ? string_view{} : u::trim(t.substr(body));
    // Fewer than two words means a connecting row or a lone word, which is not listed.
    if (u::split_white_space(rest).size() >= 2) {
      entries.push_back({string(rest), prefix.find('*') != string_view::npos});
    }
    return false;
  });
  // Text without a graph, or with nothing but drawing, is returned unchanged.
  if (!graph || entries.empty()) return string(text);
  string out(header);
  out += '\n';
  // Up to ten rows are shown in full, without a summary line.
  if (entries.size() <= kShown) {
    for (const Entry& e : entries) out += e.text + "\n";
    return string(u::trim(out));
  }
  const size_t commits = std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.commit; });
  // The step of kShown from begin() is valid because the short case has already returned. With 14
  // rows, 12 of them commits and 8 of those among the first ten, the summary says 12 commits and
  // the last line says 4 omitted.
  const size_t shown_commits = std::count_if(entries.begin(), entries.begin() + kShown, [](const Entry& e) { return e.commit; });
  out += "[GRAPH] " + std::to_string(commits) + " commits (use --no-graph for details)\n";
  for (size_t i = 0; i < kShown; ++i) out += entries[i].text + "\n";
  out += "... (" + std::to_string(commits - shown_commits) + " more commits omitted)\n";
  return string(u::trim(out));
}

string compress_reflog(string_view text) {
  constexpr size_t kShown = 20;
  const string_view header = first_line_as_written(text);
  std::vector<string_view> entries;
  bool first = true;
  vcs_plugin::any_vcs_line(text, [&](string_view line) {
    if (std::exchange(first, false)) return false;
    // Only lines that hold "HEAD@{" count as entries. Once the list is cut, other lines after the
    // header disappear.
    if (!u::trim(line).empty() && line.find("HEAD@{") != string_view::npos) entries.push_back(line);
    return false;
  });
  // Twenty entries or fewer leave the text untouched. With 25, the summary reads 25 entries, 20
  // shown, 5 omitted.
  if (entries.size() <= kShown) return string(text);
  string out(header);
  out += "\n[REFLOG] " + std::to_string(entries.size()) + " entries (first " + std::to_string(kShown) + " shown, " +
         std::to_string(entries.size() - kShown) + " omitted)\n";
  for (size_t i = 0; i < kShown; ++i) out += string(entries[i]) + "\n";
  return string(u::trim(out));
}

// Shortens a graph or a reflog before the log parser sees it, choosing by the first line;
// "--graph" wins when both words occur. The helpers keep that first line, so the parser still
// finds the command. The final guard compares with the original text, not with the shortened one.
string compact_git_log_enhanced(string_view text) {
  const string first = first_line_lowered(text);
  string out;
  if (first.find("--graph") != string::npos) {
    out = compact_git_log_for_ai(compress_log_graph(text));
  } else if (first.find("reflog") != string::npos) {
    out = compact_git_log_for_ai(compress_reflog(text));
  } else {
    out = compact_git_log_for_ai(text);
  }
  return u::roi::prefer_non_expanding(text, std::move(out));
}

// A listing by name or status carries no patch, so its files can be drawn as a path tree. Other
// diffs go to the parser directly. The choice looks at the first line only.
string compact_git_diff_for_ai(string_view text) {
  const string first = first_line_lowered(text);
  if (first.find("--name-only") == string::npos && first.find("--name-status") == string::npos) {
    return process_parser(GitDiffParser::instance(), text);
  }
  return records_with_path_tree(text, GitDiffParser::instance());
}

string compact_git_status_for_ai(string_view text) { return records_with_path_tree(text, GitStatusParser::instance()); }

// ---- Rebase, stash, worktree, help, grep ----

string compress_rebase_interactive(string_view text) {
  const string_view header = first_line_as_written(text);
  string kept;
  bool seen = false, first = true;
  uint64_t commands = 0;
  vcs_plugin::any_vcs_line(text, [&](string_view line) {
    if (std::exchange(first, false)) return false;
    const string_view t = u::trim(line);
    if (t.empty()) return false;
    // Such a line is recognised by both its start and " commands)". If there are several, the last
    // one sets the count, because the count is reset each time.
    if (t.starts_with("# Rebase ") && t.find(" commands)") != string_view::npos) {
      seen = true;
      commands = 0;
      if (const size_t open = t.find('('); open != string_view::npos) {
        string_view inner = t.substr(open + 1);
        // In "# Rebase a..b onto a (3 commands)" the part after the bracket is "3 commands)", and
        // its first word gives 3.
        inner = inner.substr(0, inner.find('('));
        const auto words = u::split_white_space(inner);
        if (!words.empty()) {
          string_view w = words.front();
          if (w.starts_with("+")) w.remove_prefix(1);
          // Digits only and at most 18 of them: stoull throws on text that is no number or that
          // overflows, and 18 digits fit in 64 bits.
          if (!w.empty() && w.size() < 19 && w.find_first_not_of("0123456789") == string_view::npos) {
            commands = std::stoull(string(w));
          }
        }
      }
      return false;
    }
    if (t.starts_with("#")) return false;
    // The line goes in untrimmed, so its indentation is still there for the parser.
    kept += string(line) + "\n";
    return false;
  });
  string out = string(header) + "\n";
  // A count of zero also stands for one that could not be read, so no summary is written then.
  if (seen && commands != 0) out += "[REBASE] " + std::to_string(commands) + " commits (interactive mode, help suppressed)\n";
  out += kept;
  return string(u::trim(out));
}

// Removes the help block before the rebase parser runs, then compares the result with the original
// text. The handler list uses this version, while the router calls compact_git_rebase_for_ai
// without the first step.
string compact_git_rebase_enhanced(string_view text) {
  string out = compact_git_rebase_for_ai(compress_rebase_interactive(text));
  if (out.empty()) return string(text);  // a text of blank lines only
  return u::roi::prefer_non_expanding(text, std::move(out));
}

// Accepts the command on any line, not just the first, in any letter case.
bool is_git_stash_list(string_view text) {
  return vcs_plugin::any_vcs_line(text, [](string_view line) { return iequals(u::trim(line), "git stash list"); });
}

string compact_git_stash_list_for_ai(string_view text) {
  // The echo is written once in a fixed form, so echoes in the text are skipped below.
  string out = "git stash list\n";
  for_each_trimmed_line(text, [&](string_view t) {
    if (iequals(t, "git stash list")) return;
    // "stash@{0}: WIP on main: 1a2b Fix" becomes "WIP on main: 1a2b Fix". The index can go because
    // the entries keep their order, so the position still tells it. An entry with nothing behind
    // the brace is dropped.
    if (t.starts_with("stash@{")) {
      if (const size_t close = t.find('}'); close != string_view::npos) {
        string_view rest = t.substr(close + 1);
        while (rest.starts_with(":")) rest.remove_prefix(1);
        rest = u::trim_start(rest);
        if (!rest.empty()) out += string(rest) + "\n";
        return;
      }
    }
    // Other lines, including a stash mark without its closing brace, are kept trimmed.
    out += string(t) + "\n";
  });
  return trimmed_end_lines(std::move(out));
}

// A stash listing has its own line format and is handled here; other stash output goes to the
// parser.
string compact_git_stash_for_ai(string_view text) {
  if (is_git_stash_list(text)) return compact_git_stash_list_for_ai(text);
  return process_parser(GitStashParser::instance(), text);
}

// Splits each line into a path and the rest, and replaces a common start of the paths by $P0 when
// that start ends at a sensible place.
string compact_git_worktree_for_ai(string_view text) {
  struct Entry {
    string_view path;
    string rest;
  };
  std::vector<Entry> entries;
  for_each_trimmed_line(text, [&](string_view t) {
    if (iequals(t, "git worktree list")) return;
    const auto words = u::split_white_space(t);
    // front() needs at least one word, so this relies on the helper passing on no blank lines.
    entries.push_back(Entry{words.front(), join_words(words, 1, " ")});
  });
  if (entries.empty()) return string(u::trim(text));
  // Begins with one whole path and shrinks to what it shares with each of the others.
  string_view prefix = entries.back().path;
  for (const Entry& e : entries) {
    size_t n = 0;
    while (n < prefix.size() && n < e.path.size() && prefix[n] == e.path[n]) ++n;
    prefix = prefix.substr(0, n);
  }
  // A prefix never ends inside a character.
  auto splits_a_character = [&] {
    return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) {
      // In UTF-8 a byte of the form 10xxxxxx continues a character. If a path goes on with such a
      // byte, the cut lies inside that character, and the loop below moves it back.
      return prefix.size() < e.path.size() && (static_cast<unsigned char>(e.path[prefix.size()]) & 0xC0) == 0x80;
    });
  };
  while (!prefix.empty() && splits_a_character()) prefix.remove_suffix(1);
  // Needs at least 8 bytes, and each path must end there or go on with a separator. "/work/app"
  // and "/work/app-dev" share 9 bytes and become "$P0" and "$P0-dev". The size test comes first so
  // that the index stays inside the path.
  const bool use = prefix.size() >= 8 && std::all_of(entries.begin(), entries.end(), [&](const Entry& e) {
                     return e.path.size() == prefix.size() || string_view("-/\\_").find(e.path[prefix.size()]) != string_view::npos;
                   });
  string out = "git worktree list\n";
  if (use) out += "[paths] $P0=" + string(prefix) + "\n";
  for (const Entry& e : entries) {
    out += use ? "$P0" + string(e.path.substr(prefix.size())) : string(e.path);
    if (!e.rest.empty()) out += " " + e.rest;
    out += '\n';
  }
  return u::roi::prefer_non_expanding(text, trimmed_end_lines(std::move(out)));
}

// Squeezes runs of blank lines to one, folds the usage block into one line and collapses the
// blanks of indented lines.
string compact_git_help_for_ai(string_view text) {
  const auto lines = vcs_plugin::vcs_lines(text);
  string out;
  bool blank_run = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const string_view line = lines[i];
    if (u::trim(line).empty()) {
      if (!blank_run) out += '\n';
      blank_run = true;
      continue;
    }
    blank_run = false;
    if (u::trim_start(line).starts_with("usage:")) {
      string block(u::trim(line));
      // Continuation lines of the usage begin with "[" or "<". They are joined with one blank, and
      // i moves past them so that the outer loop does not print them again.
      while (i + 1 < lines.size()) {
        const string_view next = u::trim(lines[i + 1]);
        if (next.empty() || !(next.starts_with("[") || next.starts_with("<"))) break;
        (block += ' ') += next;
        ++i;
      }
      out += block + "\n";
      continue;
    }
    const string_view kept = u::trim_end(line);
    // Only lines that begin with a blank are collapsed; unindented text keeps its inner spacing.
    out += kept.starts_with(" ") ? vcs_plugin::tool_record::collapse_inline_whitespace(kept) : string(kept);
    out += '\n';
  }
  return trimmed_end_lines(std::move(out));
}

// Puts the echoed command first and keeps the matches as written, indentation included, since they
// quote file contents. Blank lines are dropped.
string compact_git_grep_for_ai(string_view text) {
  const string_view anchor = u::trim(first_untrimmed_nonblank_line(text));
  string out;
  if (!anchor.empty()) out += string(anchor) + "\n";
  bool anchor_skipped = false;
  vcs_plugin::any_vcs_line(text, [&](string_view line) {
    const string_view t = u::trim(line);
    if (t.empty()) return false;
    // Only the first line equal to the command is skipped; a later match with the same text is a
    // result and stays.
    if (!anchor_skipped && t == anchor) {
      anchor_skipped = true;
      return false;
    }
    out += string(line) + "\n";
    return false;
  });
  // Empty only when the text has no line with content.
  if (out.empty()) return string(text);
  return trimmed_end_lines(std::move(out));
}

// ---- Router ----

string compact_git_other_for_ai(string_view text) {
  // Decides by the first non-blank line. Text that is not recognised as a git command, or whose
  // command word is not in the table, is returned unchanged.
  const string_view anchor = u::trim(first_untrimmed_nonblank_line(text));
  const string lower = u::ascii_lower(anchor);
  // The help forms are compared as whole lines before the command words are parsed, so a bare
  // "git" is covered too.
  if (lower == "git" || lower == "git -h" || lower == "git --help" || lower.starts_with("git help")) {
    return compact_git_help_for_ai(text);
  }
  const auto words = core::plugin_config_loader::parse_vcs_command_words_from_line(anchor);
  if (!words || words->keyword != "git") return string(text);
  using Entry = std::pair<string_view, Compactor>;
  // The size must match the number of rows, because a spare slot would hold an empty name and a
  // null function.
  static constexpr std::array<Entry, 18> kTable = {{
      {"-h", compact_git_help_for_ai},
      {"--help", compact_git_help_for_ai},
      {"rm", compact_git_rm_for_ai},
      {"tag", compact_git_tag_for_ai},
      {"push", compact_git_push_for_ai},
      {"pull", compact_git_pull_for_ai},
      {"grep", compact_git_grep_for_ai},
      {"blame", compact_git_blame_for_ai},
      {"stash", compact_git_stash_for_ai},
      {"fetch", compact_git_fetch_for_ai},
      {"revert", compact_git_revert_for_ai},
      {"branch", compact_git_branch_for_ai},
      {"remote", compact_git_remote_for_ai},
      {"bisect", compact_git_bisect_for_ai},
      {"rebase", compact_git_rebase_for_ai},
      {"worktree", compact_git_worktree_for_ai},
      {"submodule", compact_git_submodule_for_ai},
      {"cherry-pick", compact_git_cherry_pick_for_ai},
  }};
  // Relies on a successful parse yielding at least one command word.
  const string& word = words->words.front();
  for (const auto& [name, run] : kTable) {
    if (word == name) return run(text);
  }
  return string(text);
}

// ---- The handler list of the compact routing ----

std::span<const vcs_plugin::NamedCompactor> compactors() {
  using P = vcs_plugin::NamedCompactor;
// Names the handler after the parser class, without a namespace in front. The lambda captures
// nothing, so it converts to a plain function pointer.
#define QL_GIT_PARSER_HANDLER(name) P{#name, [](string_view t) { return process_parser(name::instance(), t); }}
  // Static, so the returned span stays valid. The stash handler here goes straight to the parser;
  // the special form for "git stash list" is reached through compact_git_other_for_ai.
  static const std::array<P, 21> list = {{
      {"vcs_git_plugin::compact_git_status_for_ai", compact_git_status_for_ai},
      {"vcs_git_plugin::compact_git_diff_for_ai", compact_git_diff_for_ai},
      {"vcs_git_plugin::compact_git_log_enhanced", compact_git_log_enhanced},
      {"vcs_git_plugin::compact_git_show_for_ai", compact_git_show_for_ai},
      {"vcs_git_plugin::compact_git_blame_for_ai", compact_git_blame_for_ai},
      {"vcs_git_plugin::compact_git_checkout_for_ai", compact_git_checkout_for_ai},
      {"vcs_git_plugin::compact_git_rebase_enhanced", compact_git_rebase_enhanced},
      {"vcs_git_plugin::compact_git_other_for_ai", compact_git_other_for_ai},
      QL_GIT_PARSER_HANDLER(GitRestoreParser),
      QL_GIT_PARSER_HANDLER(GitSwitchParser),
      QL_GIT_PARSER_HANDLER(GitCleanParser),
      QL_GIT_PARSER_HANDLER(GitResetParser),
      QL_GIT_PARSER_HANDLER(GitMergeParser),
      QL_GIT_PARSER_HANDLER(GitRevertParser),
      QL_GIT_PARSER_HANDLER(GitStashParser),
      QL_GIT_PARSER_HANDLER(GitBisectParser),
      QL_GIT_PARSER_HANDLER(GitPullParser),
      QL_GIT_PARSER_HANDLER(GitPushParser),
      QL_GIT_PARSER_HANDLER(GitSubmoduleParser),
      QL_GIT_PARSER_HANDLER(GitCherryPickParser),
      QL_GIT_PARSER_HANDLER(GitRebaseParser),
  }};
#undef QL_GIT_PARSER_HANDLER
  return list;
}

}  // namespace ql::plugins::vcs_git_plugin
