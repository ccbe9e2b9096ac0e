// Perforce compactors and their three routers. Claims p4 output by its echoed "p4 <command>" line or the
// command's own line shapes (" - opened for edit", "... depotFile", "Change N on D by U"); its rewrites
// drop routine chatter, clients and times of day, never an error, an open conflict or a change number.
#include <algorithm>
#include <array>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/path_compressor/path_compressor.hpp"
#include "plugins/vcs_git_plugin/error_lines.hpp"
#include "plugins/vcs_p4_plugin/compactors.hpp"
#include "plugins/vcs_plugin/lines.hpp"
#include "plugins/vcs_plugin/tool_blocks.hpp"

namespace ql::plugins::vcs_p4_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;
using vcs_plugin::trimmed_vcs_lines;

namespace {

bool has(string_view t, string_view n) { return t.find(n) != string_view::npos; }
bool is_command(string_view line) { return line.starts_with("p4 "); }

// The output lines, or the input itself when none is left.
string joined_or_input(string_view text, const std::vector<string>& lines) {
  return lines.empty() ? string(text) : vcs_plugin::join_vcs_lines(lines);
}

// Cuts the revision: "//depot/a.c#3" gives "//depot/a.c". Without a "#", find answers npos and
// substr takes the whole path, so a bare path passes through. The result is a view into the
// argument.
string_view cut_at_hash(string_view path) { return u::trim(path.substr(0, path.find('#'))); }

// The one "path - action" reading of the file passes: a line split at its first " - ", the path trimmed
// (its revision cut when asked), the action trimmed; nothing for a line without " - ".
struct PathAction {
  // Both views borrow from the line that was split, so a PathAction must not outlive the text it
  // was read from.
  string_view path, action;
};
std::optional<PathAction> path_action(string_view line, bool cut_revision) {
  const size_t dash = line.find(" - ");
  if (dash == string_view::npos) return std::nullopt;
  const string_view path = line.substr(0, dash);
  // The dash offset plus 3 steps over " - ". With the cut, "//depot/a.c#3 - edit" gives
  // ("//depot/a.c", "edit"); without it the path stays "//depot/a.c#3".
  return PathAction{cut_revision ? cut_at_hash(path) : u::trim(path), u::trim(line.substr(dash + 3))};
}
string file_record(char code, string_view path) { return string(1, code) + ":" + string(path); }

// Lines a pass drops as chatter, told apart from what must stay: true when the line is handled (kept as
// its record, or dropped).
bool take_chatter(string_view line, std::vector<string>& out) {
  // This question comes before the noise test: a line that both would claim leaves its record in
  // `out` and is not dropped. An answer of false means nothing was appended and the caller still
  // has to place the line.
  if (auto kept = p4_line_kept_before_chatter(line)) {
    out.push_back(std::move(*kept));
    return true;
  }
  return is_p4_narrative_noise(line);
}

// The last step of each compact_p4_*_for_ai function that handles a single command. It takes the
// untouched input next to the rewritten body, so callers must pass the original text and not an
// intermediate form.
string guard(string_view text, string body) { return vcs_plugin::tool_record::apply_anchor_rule(text, std::move(body)); }

// Recognizes the separator row of a context diff: at least five characters, all of them stars. A
// range header such as "*** 1,4 ****" holds blanks and digits and is therefore not a separator.
bool all_stars(string_view line) {
  return line.size() >= 5 && std::all_of(line.begin(), line.end(), [](char c) { return c == '*'; });
}

}  // namespace

std::optional<char> p4_action_code(string_view action) {
  static constexpr std::pair<string_view, char> kCodes[] = {{"add", 'A'},      {"edit", 'M'},     {"delete", 'D'},
                                                            {"branch", 'B'},   {"move/add", 'A'}, {"integrate", 'I'},
                                                            {"move/delete", 'D'}};
  // The whole word must match after lower-casing: "Edit" gives M, while "edited" or "edit change
  // 12" gives nothing. Callers that hold a longer action text have to cut out the first word
  // themselves.
  const string low = u::ascii_lower(action);
  for (const auto& [word, code] : kCodes) {
    if (low == word) return code;
  }
  return std::nullopt;
}

std::optional<string> p4_line_kept_before_chatter(string_view line) {
  // The shared error reader hands back an equal line when it has nothing to change, so the
  // inequality is the signal that the line is a problem. Its rewritten form is then the record.
  if (string shared = vcs_git_plugin::normalize_error_line(line); shared != line) return shared;
  const string low = u::ascii_lower(line);
  if (has(low, "conflict remaining") || has(low, "conflicts remaining")) {
    // A line already flagged keeps its single "!", so running the output through a second time
    // does not pile up marks.
    return line.starts_with("!") ? string(line) : "!" + string(line);
  }
  // "Change 1234 created." names the new change: the one thing to keep of it.
  const auto words = u::split_white_space(low);
  // "Change 1234 created." splits into "change", "1234" and "created."; the prefix test on the
  // third word lets the full stop through. The words come from `low`, but the number is read from
  // the original line. If no number can be read, the line falls through and may still count as
  // chatter.
  if (words.size() >= 3 && words[0] == "change" && words[2].starts_with("created")) {
    if (auto n = parse_p4_change_number(line); n && !n->empty()) return "CH:" + *n;
  }
  return std::nullopt;
}

// ---- Generic pass, diff heads, copy and submit ----

std::optional<string> compact_p4_diff_head(string_view line) {
  // Reads two header forms. One is closed by " ====" and gives DIFF with a single path; the other
  // has text after its closing signs, or none, and gives DIFF2. Anything whose path does not start
  // with "//" is refused, and the caller decides what to do with the line.
  const string_view t = u::trim(line);
  if (t.size() < 5 || !t.starts_with("==== ")) return std::nullopt;
  if (t.ends_with(" ====")) {
    // "==== ====" is nine characters long and passes both the prefix and the suffix test, because
    // they share the one blank. Without this check t.size() - 10 would wrap round to a huge
    // length.
    if (t.size() < 10) return std::nullopt;
    const string_view inner = u::trim(t.substr(5, t.size() - 10));
    const size_t dash = inner.find(" - ");
    const string_view path = cut_at_hash(dash == string_view::npos ? inner : u::trim(inner.substr(0, dash)));
    if (!path.starts_with("//")) return std::nullopt;
    return "DIFF:" + string(path);
  }
  const string_view rest = u::trim(t.substr(5));
  const size_t dash = rest.find(" - ");
  if (dash == string_view::npos) return std::nullopt;
  const string_view left = u::trim(rest.substr(0, dash)), right = u::trim(rest.substr(dash + 3));
  // When both sides are depot paths, their revisions stay, since they may be the only difference
  // between the two sides. If only the left side is a depot path, the next test keeps that side
  // alone.
  if (left.starts_with("//") && right.starts_with("//")) return "DIFF2:" + string(left) + " - " + string(right);
  if (rest.substr(0, dash).starts_with("//")) return "DIFF2:" + string(rest.substr(0, dash));
  return std::nullopt;
}

string compact_p4_generic(string_view text) {
  // The fallback pass for output no special compactor claims. It walks raw lines, not trimmed
  // ones, because the leading sign or blank of a diff body line carries meaning.
  std::vector<string> out;
  bool command_seen = false, in_hunk = false;
  // The walker serves as a plain loop here: each path through the callback answers false, so no
  // line ends the walk early.
  vcs_plugin::any_vcs_line(text, [&](string_view raw) {
    // Inside a hunk a body line is content: kept as written, a "--- " removal line included.
    if (in_hunk && vcs_plugin::is_hunk_body_line(raw)) {
      out.emplace_back(raw);
      return false;
    }
    const string_view line = u::trim(raw);
    // The hunk state is set again by each line that is not a body line, so a new file header, a
    // blank line that reaches this point or ordinary text ends the hunk. From then on "--- " and
    // "+++ " lines count as file headers and are left out.
    in_hunk = vcs_plugin::opens_diff_hunk(line);
    if (line.empty()) return false;
    // The first echoed command is kept, and it is tested before the chatter check so that check
    // cannot drop it. Later "p4 " lines get no such treatment and go through the ordinary tests.
    if (!command_seen && is_command(line)) {
      command_seen = true;
      out.emplace_back(line);
    } else if (take_chatter(line, out)) {
    } else if (auto head = compact_p4_diff_head(line)) {
      out.push_back(std::move(*head));
    } else if (line.size() >= 4 && (line.starts_with("--- ") || line.starts_with("+++ "))) {
    } else if (line.size() >= 4 && line.starts_with("... ")) {
      // Drops the four-character marker of tagged output: "... depotFile //depot/a.c" becomes
      // "depotFile //depot/a.c".
      out.emplace_back(line.substr(4));
    } else {
      out.emplace_back(line);
    }
    return false;
  });
  return vcs_plugin::join_vcs_lines(out);
}

string compact_p4_copy_cmd(string_view text) {
  std::vector<string> out;
  for (string_view line : trimmed_vcs_lines(text)) {
    // The order inside the condition matters: take_chatter appends to `out` as a side effect, and
    // the short circuit keeps it from ever seeing the command line. The same pattern is used in
    // the passes below.
    if (is_command(line) || take_chatter(line, out)) continue;
    if (line.starts_with("//") && has(line, " -> ")) {
      const size_t arrow = line.find(" -> ");
      const string_view right = line.substr(arrow + 4);
      if (!has(right, " -> ")) {
        out.push_back("C:" + string(cut_at_hash(line.substr(0, arrow))) + " -> " + string(cut_at_hash(right)));
        continue;
      }
    }
    out.emplace_back(line);
  }
  return joined_or_input(text, out);
}

string compact_p4_submit_cmd(string_view text) {
  std::vector<string> out;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (is_command(line)) continue;
    const string low = u::ascii_lower(line);
    // Lower-casing ASCII letters keeps the length, so offsets found in `low` can be used to cut
    // `line`.
    if (string_view(low).starts_with("change ") && string_view(low).ends_with(" submitted.")) {
      // The change that went in: the new number of a renamed change, and only a number.
      const size_t renamed = low.find(" renamed change ");
      // "Change 1200 renamed change 1234 submitted." gives "1234 submitted." here, 16 being the
      // length of " renamed change ", and ends as "SUB:1234". Without a renaming, the text after
      // the 7 characters of "Change " is read instead.
      const string_view from = renamed == string::npos ? line.substr(7) : line.substr(renamed + 16);
      if (auto first = split_first_token(from)) {
        string_view number = first->first;
        while (number.ends_with('.')) number.remove_suffix(1);
        if (!number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          out.push_back("SUB:" + string(number));
          continue;
        }
      }
      // A submit line whose number cannot be read is kept whole and goes round the chatter test,
      // which might otherwise drop the only statement of the result.
      out.emplace_back(line);
      continue;
    }
    if (!take_chatter(line, out)) out.emplace_back(line);
  }
  // A result with nothing left would read as nothing done: the input says what happened.
  return joined_or_input(text, out);
}

// ---- Status helpers ----

string compact_p4_simple_status(string_view text) {
  std::vector<string> out;
  static constexpr std::pair<string_view, char> kTails[] = {
      {"added for add", 'A'}, {"deleted for delete", 'D'}, {"opened for edit", 'M'}};
  for (string_view line : trimmed_vcs_lines(text)) {
    if (is_command(line) || take_chatter(line, out)) continue;
    if (const auto pa = path_action(line, false)) {
      const string tail = u::ascii_lower(pa->action);
      const auto hit = std::find_if(std::begin(kTails), std::end(kTails), [&](const auto& t) { return t.first == tail; });
      if (hit != std::end(kTails)) {
        out.push_back(file_record(hit->second, pa->path));
        continue;
      }
    }
    out.emplace_back(line);
  }
  return joined_or_input(text, out);
}

string detect_p4_opened_action_from_line(string_view line) {
  // The action word: after " - ", else right after the revision ("... //depot/a.c#3 edit"); a path that
  // holds "add" or "delete" decides nothing.
  string_view action;
  if (const size_t dash = line.find(" - "); dash != string_view::npos) {
    action = u::trim(line.substr(dash + 3));
  } else if (const size_t hash = line.find('#'); hash != string_view::npos) {
    // Cutting from the "#" makes the revision the first token: "#3 edit" splits into "#3" and
    // "edit", and the second part is the action. A revision with nothing after it leaves the
    // action empty.
    const auto rest = split_first_token(line.substr(hash));
    action = rest ? rest->second : string_view{};
  }
  if (!action.empty()) {
    const string_view word = split_first_token(action)->first;
    // The exact table comes before the substring tests, so "move/add" answers A and "move/delete"
    // answers D. The tests below only see words outside the table, such as "deleted"; a word that
    // matches none of them counts as an edit.
    if (auto code = p4_action_code(word)) return string(1, *code);
    const string low = u::ascii_lower(word);
    if (has(low, "delete")) return "D";
    if (has(low, "add")) return "A";
    if (has(low, "move")) return "R";
    return "M";
  }
  const string low = u::ascii_lower(line);
  if (has(low, "delete")) return "D";
  if (has(low, "add")) return "A";
  if (has(low, "move")) return "R";
  return "M";
}

// ---- File operations ----

string compact_p4_add_for_ai(string_view text) { return guard(text, compact_p4_simple_status(text)); }
string compact_p4_copy_for_ai(string_view text) { return guard(text, compact_p4_copy_cmd(text)); }

string compact_p4_move_for_ai(string_view text) {
  std::vector<string> out;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (is_command(line) || take_chatter(line, out)) continue;
    const auto pa = path_action(line, true);
    if (!pa) {
      out.emplace_back(line);
      continue;
    }
    string_view source = pa->action;
    if (source.starts_with("moved from ")) source = u::trim(source.substr(11));
    out.push_back(file_record('R', pa->path) + " <- " + string(source));
  }
  return guard(text, joined_or_input(text, out));
}

string compact_p4_sync_for_ai(string_view text) {
  std::vector<string> out;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (is_command(line) || take_chatter(line, out)) continue;
    if (const auto pa = path_action(line, true)) {
      const string a = u::ascii_lower(pa->action);
      const string_view av = a;
      // Matches a full word, either alone or followed by a blank: "added as /ws/a.c" matches
      // "added", "addedx" does not. `av` borrows from `a`, so `a` has to live as long as both.
      const auto word = [&](string_view w) { return av == w || av.starts_with(string(w) + " "); };
      char code = word("updated") ? 'M' : word("added") ? 'A' : word("deleted") ? 'D' : 0;
      if (!code && line.starts_with("//")) {
        code = (av.starts_with("updating") || av.starts_with("updated"))  ? 'M'
               : (av.starts_with("adding") || av.starts_with("added"))    ? 'A'
               : (av.starts_with("deleting") || av.starts_with("deleted")) ? 'D'
                                                                           : 0;
      }
      // Zero means that no action was recognized. Such a line, for example one with "refreshing",
      // is kept as written below.
      if (code) {
        out.push_back(file_record(code, pa->path));
        continue;
      }
    }
    out.emplace_back(line);
  }
  // "Sync completed." alone: the input, never an empty answer.
  return guard(text, joined_or_input(text, out));
}

string compact_p4_tag_for_ai(string_view text) {
  std::vector<string> out;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (is_command(line)) continue;
    if (line.starts_with("Tag ")) {
      // "Tag REL1 marked on 1234." becomes "TAG:REL1 N:1234". The search starts at offset 4,
      // behind "Tag ", so on - 4 cannot wrap below zero; 11 is the length of " marked on ". When
      // the name or the target comes out empty, the line stays as it was.
      if (const size_t on = line.find(" marked on ", 4); on != string_view::npos) {
        const string_view name = u::trim(line.substr(4, on - 4));
        const auto target_word = split_first_token(line.substr(on + 11));
        string_view target = target_word ? target_word->first : string_view{};
        while (target.ends_with('.')) target.remove_suffix(1);
        if (!name.empty() && !target.empty()) {
          out.push_back("TAG:" + string(name) + " N:" + string(target));
          continue;
        }
      }
    }
    out.emplace_back(line);
  }
  return guard(text, joined_or_input(text, out));
}

// ---- Listings ----

string compact_p4_files_for_ai(string_view text) {
  std::vector<string> out;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (is_command(line) || take_chatter(line, out)) continue;
    const auto pa = path_action(line, true);
    const auto code = pa && !pa->action.empty() ? p4_action_code(pa->action) : std::nullopt;
    if (code) {
      out.push_back(file_record(*code, pa->path));
    } else {
      out.emplace_back(line);
    }
  }
  return guard(text, joined_or_input(text, out));
}

namespace {

// Three outcomes: a known key gives its short form, a key listed with an empty short form gives
// nothing and its field is dropped, and a key outside the table comes back unchanged. The last
// case returns a view of the argument, so the caller's line must still be alive.
std::optional<string_view> abbreviate_fstat_key(string_view key) {
  static constexpr std::pair<string_view, string_view> kKeys[] = {
      {"depotFile", "DF"}, {"headRev", "REV"},   {"haveRev", "HAVE"},     {"headType", "TYPE"}, {"headTime", "TIME"},
      {"headAction", "ACT"}, {"headChange", "CHANGE"}, {"action", ""}, {"clientFile", ""}};
  for (const auto& [k, a] : kKeys) {
    if (k == key) return a.empty() ? std::nullopt : std::optional<string_view>(a);
  }
  return key;
}

void flush_fstat_block(std::vector<string>& out, std::optional<string>& path, std::vector<string>& fields) {
  // Without an open file nothing is written and the collected fields stay where they are;
  // start_block relies on this to find fields that came before the first path.
  if (!path) return;
  if (fields.empty()) {
    // A file without fields is written as its bare path. The "DF:" prefix appears only where
    // fields follow it.
    out.push_back(std::move(*path));
  } else {
    string line = "DF:" + *path;
    for (const auto& f : fields) line += " " + f;
    out.push_back(std::move(line));
    fields.clear();
  }
  // Moving the string out does not empty the optional, which would still count as an open file.
  // The reset closes the block, so a second flush does nothing.
  path.reset();
}

}  // namespace

string compact_p4_fstat_for_ai(string_view text) {
  std::vector<string> out, fields;
  std::optional<string> path;
  const auto start_block = [&](string value) {
    flush_fstat_block(out, path, fields);
    // Fields that came before any depot path belong to no file: they keep a line of their own.
    if (!fields.empty()) {
      string loose;
      for (const auto& f : fields) loose += (loose.empty() ? "" : " ") + f;
      out.push_back(std::move(loose));
      fields.clear();
    }
    path = std::move(value);
  };
  for (string_view line : trimmed_vcs_lines(text)) {
    if (is_command(line) || take_chatter(line, out)) continue;
    const bool dots = line.size() >= 4 && line.starts_with("... ");
    if (dots || line.starts_with("\xE2\x80\xA6")) {
      const string_view rest = u::trim_start(line.substr(dots ? 4 : 3));
      const auto kv = split_first_token(rest);
      // A key without a value says nothing in this listing form and is skipped, before the key
      // table is asked.
      if (!kv || kv->second.empty()) continue;
      const auto abbr = abbreviate_fstat_key(kv->first);
      if (!abbr) continue;
      const string value(u::trim(kv->second));
      // The depot path opens a block instead of becoming a field. Fields read afterwards belong to
      // it until the next depot path.
      if (*abbr == "DF") {
        start_block(value);
      } else {
        fields.push_back(string(*abbr) + ":" + value);
      }
    } else if (const size_t at = line.find(" ... "); at != string_view::npos) {
      start_block(string(u::trim(line.substr(0, at))));
      const auto words = u::split_white_space(line.substr(at + 5));
      // Words are taken in pairs of key and value. The bound i + 1 keeps a last key without a
      // value from reading past the end.
      for (size_t i = 0; i + 1 < words.size(); i += 2) {
        if (words[i] == "depotFile") continue;
        if (auto abbr = abbreviate_fstat_key(words[i])) fields.push_back(string(*abbr) + ":" + string(words[i + 1]));
      }
      // The one-line form is complete in itself, so it is closed at once; otherwise fields on
      // later lines would attach to this file.
      flush_fstat_block(out, path, fields);
    } else if (line.starts_with("//") && line.find_first_of(" \t") == string_view::npos) {
      out.emplace_back(line);
    } else if (const auto kv = split_first_token(line); !kv || kv->second.empty()) {
      out.emplace_back(line);
    } else if (auto abbr = abbreviate_fstat_key(kv->first)) {
      // A field line without the dots is handled alone and takes no part in the open block:
      // "headRev 7" becomes "REV: 7", with a blank that the block form does not have.
      out.push_back(string(*abbr) + ": " + string(u::trim(kv->second)));
    }
  }
  // No further depot path follows the last block, so it has to be flushed here or the last file
  // would be missing.
  flush_fstat_block(out, path, fields);
  return guard(text, joined_or_input(text, out));
}

string compact_p4_depot_for_ai(string_view text) {
  std::vector<string> out;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (is_command(line)) continue;
    string words = collapse_inline_whitespace(line);
    // The column header is compared after its white space has been collapsed, so one spelling
    // matches whatever the column widths are.
    if (words != "Depot depottype description") out.push_back(std::move(words));
  }
  return guard(text, joined_or_input(text, out));
}

string maybe_factor_p4_dirs_root(string_view s) {
  const auto lines = vcs_plugin::vcs_lines(s);
  if (lines.size() < 2) return string(s);
  std::vector<string_view> candidates;
  for (string_view l : lines) {
    const string_view t = u::trim(l);
    // Only depot paths without a blank help to choose the root. The same test is repeated in the
    // output loop and the two must stay alike: it guarantees that a line shortened there really
    // starts with the root.
    if (t.starts_with("//") && t.find(' ') == string_view::npos) candidates.push_back(t);
  }
  if (candidates.size() < 2) return string(s);
  string_view p = candidates.front();
  for (string_view c : candidates) {
    size_t n = 0;
    while (n < p.size() && n < c.size() && p[n] == c[n]) ++n;
    // `p` shrinks to the longest text shared by all candidates so far. It is a character prefix,
    // not yet a directory: "//depot/main" and "//depot/maint" share "//depot/main".
    p = p.substr(0, n);
  }
  const size_t slash = p.rfind('/');
  // The root ends at the last slash of the shared text, so no name is cut in half: the pair
  // "//depot/main" and "//depot/maint" gets "//depot/". A slash at index 0 or 1 means only the
  // leading "//" is shared, which is no root worth naming.
  if (slash == string_view::npos || slash <= 1) return string(s);
  const string_view root = p.substr(0, slash + 1);
  string built = "root: " + string(root) + "\n";
  for (string_view l : lines) {
    const string_view t = u::trim(l);
    if (t.starts_with("//") && t.find(' ') == string_view::npos) {
      string_view rest = t.substr(root.size());
      while (rest.starts_with("/")) rest.remove_prefix(1);
      // A path equal to the root has nothing left after the cut and is written as ".", so it does
      // not turn into a blank line.
      built += rest.empty() ? ".\n" : string(rest);
    } else {
      built += t;
    }
    built += '\n';
  }
  // The header line costs space, so the rewrite must win. "//depot/main/a" and "//depot/main/b"
  // take 29 characters with the line feed between them, against 24 for "root: //depot/main/", "a"
  // and "b" with their line feeds. For "//a/b" and "//a/c" it is 11 against 15, and the input
  // stays.
  return built.size() < s.size() ? built : string(s);
}

// The parser runs first and the shared root is taken from its output. The guard still gets the
// original text, not the parsed one.
string compact_p4_dirs_for_ai(string_view text) { return guard(text, maybe_factor_p4_dirs_root(vcs_plugin::tool_record::process_parser_of<P4DirsParser>(text))); }
string compact_p4_info_for_ai(string_view text) { return guard(text, vcs_plugin::tool_record::process_parser_of<P4InfoParser>(text)); }

// ---- Depot paths, branch and label specifications ----

string compress_depot_paths(string_view text, DictionaryEngine& engine) {
  if (text.empty() || !engine.has_manager()) return string(text);
  // The shared prefixes are chosen here; their keys are the road's own, so the document's dictionary
  // resolves every one of them.
  core::path_compressor::PathCompressor chooser(10, 2);
  chooser.extract_and_compress_from_text(text);
  std::vector<string_view> prefixes;
  for (const auto& [key, prefix] : chooser.prefixes()) prefixes.push_back(prefix);
  // Longest first, so a nested directory is replaced before its parent. In the other order the
  // parent's key would overwrite the start of the longer path, which would then no longer be
  // found.
  std::sort(prefixes.begin(), prefixes.end(), [](string_view a, string_view b) { return a.size() > b.size(); });
  string out(text);
  for (string_view prefix : prefixes) {
    string_view dir = prefix;
    while (dir.ends_with('/')) dir.remove_suffix(1);
    // The trailing slashes are gone by now, so the manager sees one spelling of each directory. An
    // answer equal to the directory itself means no key was given.
    string key = engine.manager()->get_or_add_path(dir);
    if (key == dir) continue;  // not a key: the path stays as written
    out = core::path_compressor::replace_prefix_with_boundary(out, dir, key);
  }
  return out;
}

string compact_p4_branch_label_for_ai(string_view text, DictionaryEngine& engine) {
  std::vector<string> out;
  for (string_view line : trimmed_vcs_lines(text)) {
    // Unlike most passes here, this one keeps the echoed command line. Very short lines go the
    // same way, before any of the prefixes is tested.
    if (line.size() < 3 || is_command(line)) {
      out.emplace_back(line);
      continue;
    }
    const bool branch = line.starts_with("Branch ");
    if (branch || line.starts_with("Label ")) {
      const string_view kind = branch ? "BR" : "LB";
      const string_view spec = line.substr(branch ? 7 : 6);
      const auto words = u::split_white_space(spec);
      // With fewer than two words there is no date or second name to look at, so the specification
      // is kept whole behind its kind.
      if (words.size() < 2) {
        out.push_back(string(kind) + ":" + string(spec));
        continue;
      }
      // Only a date ("2024/01/15") loses its slashes: any other second word is a name and stays whole.
      string second(words[1]);
      // The length is checked first, which makes the indexes 4 and 7 valid. Ten characters with
      // two slashes leave eight, and all eight must be digits. "Branch rel 2024/01/15 by dev"
      // becomes "BR:rel 20240115 by dev".
      const bool date = second.size() == 10 && second[4] == '/' && second[7] == '/' &&
                        std::count_if(second.begin(), second.end(), [](char c) { return c >= '0' && c <= '9'; }) == 8;
      if (date) second.erase(std::remove(second.begin(), second.end(), '/'), second.end());
      string rec = string(kind) + ":" + string(words[0]) + " " + second;
      for (size_t i = 2; i < words.size(); ++i) rec += " " + string(words[i]);
      out.push_back(std::move(rec));
    } else if (line.starts_with("View:")) {
      // The one place in this pass that uses the dictionary engine: only a view mapping on the
      // same line as "View:" has its depot paths replaced by keys.
      out.push_back("V:" + compress_depot_paths(u::trim(line.substr(5)), engine));
    } else {
      out.emplace_back(line);
    }
  }
  return guard(text, joined_or_input(text, out));
}

// ---- Change history ----

namespace {

bool hhmm_at(string_view a, bool seconds) {
  // The bound is part of the digit test, and the size checks below come before the direct reads of
  // a[2] and a[5]. Only the shape is tested, so "99:99" counts as a time too.
  const auto d = [&](size_t i) { return i < a.size() && a[i] >= '0' && a[i] <= '9'; };
  if (seconds) return a.size() >= 8 && d(0) && d(1) && a[2] == ':' && d(3) && d(4) && a[5] == ':' && d(6) && d(7);
  return a.size() >= 5 && d(0) && d(1) && a[2] == ':' && d(3) && d(4);
}

// The text after `word` ("on", "by") as a field: (prefix, field text), or nothing.
std::optional<std::pair<string_view, string_view>> field_after(string_view s, string_view word) {
  const string lead = string(word) + " ";
  // At the start of the text the word has no blank before it, so this case needs its own test; the
  // prefix is then empty. Otherwise the first occurrence with blanks on both sides counts, which
  // keeps "on" inside a longer word from matching.
  if (s.starts_with(lead)) return std::pair{string_view{}, s.substr(lead.size())};
  const size_t at = s.find(" " + lead);
  if (at == string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, at), s.substr(at + lead.size() + 1)};
}

std::pair<string, string> split_header(string_view line) {
  // Callers must have checked that the line starts with "Change ", 7 characters: substr throws
  // when the offset lies past the end. "Change 1234 on 2024/03/04" gives "1234" and "on
  // 2024/03/04".
  const string_view r = line.substr(7);
  const auto first = split_first_token(r);
  if (!first) return {string(u::trim(r)), string()};
  return {string(u::trim(first->first)), string(first->second)};
}

}  // namespace

std::pair<string, string> extract_change_field_on(string_view text) {
  const string_view s = u::trim(text);
  const auto f = field_after(s, "on");
  // Without the field the first part is empty and the whole trimmed text is handed back, so the
  // caller can go on to look for the user in it.
  if (!f) return {string(), string(s)};
  const string_view date_text = u::trim(f->second);
  const auto word = split_first_token(date_text);
  const string_view date_word = word ? word->first : string_view{};
  string date(date_word);
  date.erase(std::remove(date.begin(), date.end(), '/'), date.end());
  string_view a = u::trim_start(date_text.substr(date_word.size()));
  // The form with seconds must be tried first. "13:22:11" also passes the shorter test, which
  // would cut five characters and leave ":11" in front of the user or the message.
  if (hhmm_at(a, true)) {
    a = u::trim_start(a.substr(8));
  } else if (hhmm_at(a, false)) {
    a = u::trim_start(a.substr(5));
  }
  // What stood before "on" and what follows the time are joined again, so both field orders work:
  // "on 2024/03/04 13:22:11 by dev@ws" and "by dev@ws on 2024/03/04 13:22:11" each give "20240304"
  // and "by dev@ws".
  return {date, string(u::trim(string(f->first) + string(a)))};
}

std::pair<string, string> extract_change_field_by(string_view text) {
  const string_view s = u::trim(text);
  const auto f = field_after(s, "by");
  if (!f) return {string(), string(s)};
  const string_view ut = f->second;
  // The user name ends at the first blank, quote, star or "@". When none of them occurs, substr
  // takes the whole rest as the name and the tail stays empty.
  const size_t stop = ut.find_first_of(" '*@");
  const string user(ut.substr(0, stop));
  string_view tail;
  if (stop != string_view::npos) {
    if (ut[stop] == '@') {
      // The workspace after "@" is skipped. A star ends it as well as a blank, because
      // extract_change_field_on joins its two parts without a blank: "by dev@ws on 2024/03/04
      // *pending*" arrives here as "by dev@ws*pending*", and the status must survive.
      const size_t end = ut.find_first_of(" *", stop + 1);
      tail = end == string_view::npos ? string_view{} : ut.substr(end);
    } else {
      tail = ut.substr(stop);
    }
  }
  return {user, string(u::trim(string(f->first) + string(tail)))};
}

string compact_p4_changes_for_ai(string_view text) {
  std::vector<string> out;
  // The record of the latest change is held back, not written at once, since the lines after its
  // header may continue its message.
  std::optional<string> open;
  for (string_view line : trimmed_vcs_lines(text)) {
    // A change header is never chatter, whatever its message says ("'Tests created.'").
    const bool header = line.starts_with("Change ") && has(line, " on ") && has(line, " by ");
    if (is_command(line) || (!header && take_chatter(line, out))) continue;
    if (line.starts_with("Change ")) {
      if (open) out.push_back(std::move(*open));
      const auto [number, rest] = split_header(line);
      // The fields are peeled off one after another: the date reader returns the text without its
      // field, and the user reader works on that remainder. What is left holds status and message.
      const auto [date, remainder] = extract_change_field_on(rest);
      const auto [user, tail_s] = extract_change_field_by(remainder);
      string_view t = tail_s;
      string status, message;
      // The status may stand before the message, as in "*pending* 'Fix'", or after it; the second
      // position is tried further down once the message has been removed.
      if (t.starts_with("*")) {
        if (const size_t star = t.find('*', 1); star != string_view::npos) {
          status = string(u::trim(t.substr(1, star - 1)));
          t = u::trim(t.substr(star + 1));
        }
      }
      if (t.starts_with("'")) {
        // The last quote closes the message, so an apostrophe inside it survives: "'Don't break'"
        // gives "Don't break". A lone opening quote is found at index 0 and left for the fallback
        // below.
        if (const size_t q = t.rfind('\''); q != 0) {
          message = string(u::trim(t.substr(1, q - 1)));
          t = u::trim(t.substr(q + 1));
        }
      }
      if (status.empty() && t.starts_with("*")) {
        if (const size_t star = t.find('*', 1); star != string_view::npos) status = string(u::trim(t.substr(1, star - 1)));
      }
      // No quoted message was found, so the whole remaining text is the message, with stray quotes
      // removed at both ends.
      if (message.empty()) {
        string_view m = u::trim(t);
        while (m.starts_with("'")) m.remove_prefix(1);
        while (m.ends_with("'")) m.remove_suffix(1);
        message = string(m);
      }
      // A change without a status mark counts as submitted. "Change 1234 on 2024/03/04 by dev@ws
      // *pending* 'Fix'" becomes "CH:1234 CR:20240304 OW:@dev ST:pending CM:Fix".
      open = string(u::trim("CH:" + number + " CR:" + date + " OW:@" + user + " ST:" + (status.empty() ? "submitted" : status) +
                            " CM:" + message));
    } else if (open) {
      // Long listings put the message on the lines below the header. The first of them follows
      // "CM:" directly; later ones are set off by a blank, except after text that itself ends in a
      // colon.
      if (!open->ends_with(":")) *open += ' ';
      *open += line;
    } else {
      out.emplace_back(line);
    }
  }
  if (open) out.push_back(std::move(*open));
  return guard(text, joined_or_input(text, out));
}

string compact_p4_describe_for_ai(string_view text) {
  std::vector<string> out;
  std::optional<string> open;
  // `diff` tells the file list from the diffs, and `in_hunk` matters only while `diff` is set.
  // `open` holds the change record, which keeps growing with description lines until a section
  // title, a file or a diff header closes it.
  bool diff = false, in_hunk = false;
  const auto close = [&] {
    if (open) out.push_back(std::move(*open));
    // The string has been moved out, but the optional would still count as filled; the reset keeps
    // the next close from writing an empty record.
    open.reset();
  };
  vcs_plugin::any_vcs_line(text, [&](string_view raw) {
    // Body lines are copied untrimmed and before any other test, so a removed line that reads like
    // a header, or an added one that starts with blanks, is kept exactly.
    if (diff && in_hunk && vcs_plugin::is_hunk_body_line(raw)) {
      out.emplace_back(raw);
      return false;
    }
    const string_view line = u::trim(raw);
    in_hunk = diff && vcs_plugin::opens_diff_hunk(line);
    if (line.empty() || is_command(line)) return false;
    const string low = u::ascii_lower(line);
    const string_view lv = low;
    if (lv.starts_with("affected files") || lv.starts_with("differences") || lv.starts_with("shelved files") ||
        lv.starts_with("updated files")) {
      // A section title ends the description and is not written itself. It also leaves diff mode,
      // so the lines after it are read as a file list again.
      close();
      diff = false;
    } else if (line.starts_with("Change ")) {
      close();
      const auto [number, rest] = split_header(line);
      const auto [date, remainder] = extract_change_field_on(rest);
      const auto [user, tail] = extract_change_field_by(remainder);
      string_view m = u::trim(tail);
      while (m.starts_with("'")) m.remove_prefix(1);
      while (m.ends_with("'")) m.remove_suffix(1);
      // "Change 1234 by dev@ws on 2024/03/04 13:22:11" becomes "CH:1234 CR:20240304 OW:@dev CM:",
      // and the description lines below are added to it. There is no ST field here, so a status
      // mark stays in the CM text.
      open = string(u::trim("CH:" + number + " CR:" + date + " OW:@" + user + " CM:" + string(m)));
      diff = false;
    } else if (!diff) {
      if (line.starts_with("==== ") && line.ends_with(" ====")) {
        if (auto head = compact_p4_diff_head(line)) {
          close();
          out.push_back(std::move(*head));
          // From here on, lines are diff content: "//" at the start of a line no longer means a
          // file of the list, and "--- " and "+++ " headers outside a hunk are left out.
          diff = true;
        }
      } else if (line.starts_with("//") || (line.size() > 5 && line.starts_with("... //"))) {
        close();
        const string letter = detect_p4_opened_action_from_line(line);
        string_view p = line;
        while (p.starts_with("...")) p.remove_prefix(3);
        p = u::trim(p);
        // The revision sign is the preferred end of the path. Only without one does the first
        // blank end it.
        if (const size_t hash = p.find('#'); hash != string_view::npos) {
          p = p.substr(0, hash);
        } else if (const size_t blank = p.find(' '); blank != string_view::npos) {
          p = p.substr(0, blank);
        }
        out.push_back(letter + ":" + string(p));
      } else if (open) {
        *open += " " + string(line);
      } else {
        out.emplace_back(line);
      }
    } else if (line.size() < 4) {
      out.emplace_back(line);
    } else if (line.starts_with("--- ") || line.starts_with("+++ ")) {
    } else if (line.size() > 4 && line.starts_with("==== ") && line.ends_with(" ====")) {
      // A further file header inside the diff part is shortened like the first one, and diff mode
      // stays on.
      if (auto head = compact_p4_diff_head(line)) out.push_back(std::move(*head));
    } else {
      out.emplace_back(line);
    }
    return false;
  });
  // Output that ends with the description has had nothing to close its record, so it is written
  // here before the lines are joined.
  close();
  return guard(text, joined_or_input(text, out));
}

string compact_p4_filelog_for_ai(string_view text) {
  std::vector<string> out;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (is_command(line) || take_chatter(line, out)) continue;
    const string_view after = line.size() >= 4 && line.starts_with("... ") ? u::trim(line.substr(4)) : string_view{};
    if (after.starts_with("#")) {
      const auto rev = split_first_token(after.substr(1));
      const string_view u_text = rev ? u::trim(rev->second) : string_view{};
      if (rev && u_text.size() >= 7 && u_text.starts_with("change ") && after.substr(1).find_first_of(" \t") != string_view::npos) {
        // The words after "change " must be number, action, date, "by" and user; any other shape
        // keeps its line. "... #3 change 1234 edit 2024/03/04 by dev (text) 'Fix typo'" becomes
        // "#3|CH:1234|M|2024-03-04|@dev Fix typo".
        const auto w = u::split_white_space(u_text.substr(7));
        if (w.size() >= 5 && w[3] == "by") {
          const auto code = p4_action_code(w[1]);
          // An action with a slash, such as "move/add", is written out in full: its letter A would
          // hide that the revision came from a move.
          const bool known = code && u::ascii_lower(w[1]).find('/') == string::npos;
          string date(w[2]);
          std::replace(date.begin(), date.end(), '/', '-');
          string rec = "#" + string(rev->first) + "|CH:" + string(w[0]) + "|" +
                       (known ? string(1, *code) : string(w[1])) + "|" + date + "|@" + string(w[4]);
          // The description after the user (and the file type) is the revision's message: it stays.
          size_t i = 5;
          // One word in parentheses right after the user is taken as the file type and left out;
          // all later words belong to the message.
          if (i < w.size() && w[i].starts_with("(") && w[i].ends_with(")")) ++i;
          string desc;
          for (; i < w.size(); ++i) desc += (desc.empty() ? "" : " ") + string(w[i]);
          string_view d = desc;
          // The quotes go only when both ends have one, and the size check keeps a single quote
          // character from being counted as both.
          if (d.size() >= 2 && d.starts_with("'") && d.ends_with("'")) d = d.substr(1, d.size() - 2);
          if (!u::trim(d).empty()) rec += " " + string(u::trim(d));
          out.push_back(std::move(rec));
          continue;
        }
      }
    }
    out.emplace_back(line);
  }
  return guard(text, joined_or_input(text, out));
}

bool is_p4_context_diff_block(string_view text) {
  // The option is searched in lower case anywhere in the text, so "-dc" with a line count behind
  // it matches too. Without the option, a single separator row of stars is enough.
  if (has(u::ascii_lower(text), " -dc")) return true;
  return vcs_plugin::any_vcs_line(text, [](string_view l) { return all_stars(u::trim(l)); });
}

string compact_p4_context_diff_for_ai(string_view text) {
  std::vector<string> out;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (!is_command(line) && !all_stars(line)) out.emplace_back(line);
  }
  return guard(text, joined_or_input(text, out));
}

// ---- Opened files, labels, users, workspaces ----

string compact_p4_opened_for_ai(string_view text) {
  std::vector<string> out;
  // Each suffix starts with a blank, so only a separate last word counts: "//depot/a.c edit"
  // matches " edit", while "//depot/credit" does not.
  static constexpr std::pair<string_view, char> kSuffixes[] = {{" move/rename", 'R'}, {" move", 'R'}, {" rename", 'R'},
                                                               {" edit", 'M'},        {" add", 'A'},  {" delete", 'D'},
                                                               {" integrate", 'I'}};
  for (string_view line : trimmed_vcs_lines(text)) {
    if (is_command(line) || take_chatter(line, out)) continue;
    string_view s = line;
    if (line.size() >= 4 && line.starts_with("... ")) {
      s = u::trim_start(line.substr(4));
    } else if (line.starts_with("...") || line.starts_with("\xE2\x80\xA6")) {
      s = u::trim_start(line.substr(3));
    }
    if (!s.starts_with("//")) {
      out.emplace_back(s);
      continue;
    }
    string_view head = s;
    if (const size_t dc = s.find(" default change"); dc != string_view::npos) {
      head = u::trim(s.substr(0, dc));
    } else if (const size_t on = s.find(" on "); on != string_view::npos) {
      out.push_back(detect_p4_opened_action_from_line(s) + ":" + string(cut_at_hash(s.substr(0, on))));
      continue;
    } else if (const auto pa = path_action(s, false)) {
      out.push_back(detect_p4_opened_action_from_line(s) + ":" + string(pa->path));
      continue;
    }
    // The action word after " - " decides ("move/add" included); the suffix table reads the rest.
    if (const auto pa = path_action(head, true)) {
      if (auto code = p4_action_code(pa->action)) {
        out.push_back(file_record(*code, pa->path));
        continue;
      }
    }
    const auto hit = std::find_if(std::begin(kSuffixes), std::end(kSuffixes), [&](const auto& sfx) { return head.ends_with(sfx.first); });
    if (hit != std::end(kSuffixes)) {
      out.push_back(file_record(hit->second, cut_at_hash(head.substr(0, head.size() - hit->first.size()))));
    } else {
      // No action was found, so the path is written without a letter; inventing one would claim a
      // state the output does not give.
      out.emplace_back(cut_at_hash(head));
    }
  }
  return guard(text, joined_or_input(text, out));
}

string compact_p4_labels_for_ai(string_view text) {
  const string p = vcs_plugin::tool_record::process_parser_of<P4LabelsParser>(text);
  string o;
  for (string_view line : vcs_plugin::vcs_lines(p)) {
    const auto w = u::split_white_space(line);
    // A time of day loses its seconds; a word holding other than ASCII is never cut inside a character.
    if (w.size() >= 4 && has(w[1], "/") && w[2].size() == 8 && std::count(w[2].begin(), w[2].end(), ':') == 2 &&
        u::is_ascii(w[2])) {
      string joined_words;
      for (size_t i = 0; i < w.size(); ++i) {
        if (i) joined_words += ' ';
        joined_words += i == 2 ? w[2].substr(0, 5) : w[i];
      }
      o += joined_words;
    } else {
      o += line;
    }
    o += '\n';
  }
  // The loop ends each line with a line feed, so the last one is taken off when the input had
  // none.
  if (!text.ends_with('\n') && o.ends_with('\n')) o.pop_back();
  return guard(text, o.size() < text.size() ? o : string(text));
}

string compact_p4_users_for_ai(string_view text) {
  std::vector<string> out;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (is_command(line)) continue;
    string built;
    bool first = true;
    for (string_view w : u::split_white_space(line)) {
      if (!first) built += ' ';
      first = false;
      // Everything from the "@" on is cut out of the word, so "alice <alice@mail>" becomes "alice
      // <alice>". The cut applies to each word of the line, not only to one column.
      const size_t at = w.find('@');
      if (at == string_view::npos) {
        built += w;
        continue;
      }
      built += w.substr(0, at);
      // "<alice@mail>" keeps its closing ">".
      if (w.starts_with("<") && w.ends_with(">")) built += '>';
    }
    out.push_back(std::move(built));
  }
  return guard(text, joined_or_input(text, out));
}

string compact_p4_workspaces_for_ai(string_view text) {
  std::vector<string> out;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (!is_command(line)) out.push_back(collapse_inline_whitespace(line));
  }
  return guard(text, joined_or_input(text, out));
}

string compact_p4_where_for_ai(string_view text) { return guard(text, vcs_plugin::tool_record::process_parser_of<P4WhereParser>(text)); }
string compact_p4_revert_for_ai(string_view text) { return guard(text, vcs_plugin::tool_record::process_parser_of<P4RevertParser>(text)); }
string compact_p4_resolve_for_ai(string_view text) { return guard(text, vcs_plugin::tool_record::process_parser_of<P4ResolveParser>(text)); }
string compact_p4_unshelve_for_ai(string_view text) { return guard(text, vcs_plugin::tool_record::process_parser_of<P4UnshelveParser>(text)); }
// Shares the submit pass, and with it the rule that the input comes back when no line is left. The
// log router sends "p4 submit" output here as well.
string compact_p4_shelve_for_ai(string_view text) { return guard(text, compact_p4_submit_cmd(text)); }

// ---- Routers: the first test that holds picks the compactor ----

namespace {

using Block = vcs_plugin::Block;
using BlockTest = bool (*)(const Block&);

// One row of a routing table: a test and the compactor to run when it holds. The test gets both
// the prepared Block and the plain text, since some tests read line shapes and others the echoed
// command.
template <class Run>
struct Route {
  bool (*holds)(const Block&, string_view);
  Run run;
};

template <BlockTest... Tests>
bool any_block(const Block& b, string_view) {
  // The tests are template arguments, so each combination is a plain function that fits into a
  // table. The fold stops at the first test that holds.
  return (Tests(b) || ...);
}
template <const string_view& Word>
bool sub(const Block&, string_view text) {
  // The word is passed as a reference because a string_view value is not allowed as a template
  // argument. The words must therefore be objects with static storage, like the constants below.
  return p4_subcommand_is(text, Word);
}
template <const string_view& Word, BlockTest Test>
bool sub_or(const Block& b, string_view text) {
  return p4_subcommand_is(text, Word) || Test(b);
}
bool context_diff(const Block&, string_view text) { return is_p4_context_diff_block(text); }
bool branch_or_label(const Block&, string_view text) {
  return p4_subcommand_is(text, "branch") || p4_subcommand_is(text, "label");
}

constexpr string_view kWhere = "where", kDirs = "dirs", kUsers = "users", kWorkspaces = "workspaces", kDepot = "depot",
                      kIntegrate = "integrate", kSubmit = "submit";

template <class Run, size_t N, class Fallback>
string first_match(string_view text, const std::array<Route<Run>, N>& routes, Fallback&& fallback) {
  // The Block is built once and shared by all tests. The first row that holds decides and no later
  // row is asked, so the order of a table is part of its meaning.
  const Block b(text);
  for (const auto& r : routes) {
    // Both exits go through the same check with the original text, so the fallback is held to the
    // same rule as a routed compactor.
    if (r.holds(b, text)) return vcs_plugin::tool_record::input_if_emptied(text, r.run(text));
  }
  return vcs_plugin::tool_record::input_if_emptied(text, fallback(text));
}

using Plain = string (*)(string_view);

}  // namespace

string compact_p4_other_for_ai(string_view text, DictionaryEngine& engine) {
  // The array size must equal the number of rows: with a larger one the extra rows would hold null
  // pointers, and first_match would call them when nothing else matched. Narrow tests belong above
  // broader ones; the shared edit, add and delete row comes last.
  static const std::array<Route<Plain>, 15> kRoutes = {{
      {any_block<is_p4_fstat_block>, compact_p4_fstat_for_ai},
      {sub<kWhere>, compact_p4_where_for_ai},
      {any_block<is_p4_info_block>, compact_p4_info_for_ai},
      {sub<kDirs>, compact_p4_dirs_for_ai},
      {sub<kUsers>, compact_p4_users_for_ai},
      {sub<kWorkspaces>, compact_p4_workspaces_for_ai},
      {sub<kDepot>, compact_p4_depot_for_ai},
      {context_diff, compact_p4_context_diff_for_ai},
      {any_block<is_p4_files_block>, compact_p4_files_for_ai},
      {any_block<is_p4_move_block>, compact_p4_move_for_ai},
      {sub_or<kIntegrate, is_p4_copy_block>, compact_p4_copy_for_ai},
      {any_block<is_p4_sync_block>, compact_p4_sync_for_ai},
      {any_block<is_p4_resolve_block>, compact_p4_resolve_for_ai},
      {any_block<is_p4_revert_block>, compact_p4_revert_for_ai},
      {any_block<is_p4_edit_block, is_p4_add_block, is_p4_delete_block>, compact_p4_add_for_ai},
  }};
  // Branch and label output needs the dictionary engine, which a Plain function cannot receive.
  // That is why it is tested in this fallback, whose lambda holds the engine by reference for this
  // one call, and not in the static table.
  return first_match(text, kRoutes, [&](string_view t) {
    if (branch_or_label(Block(t), t)) return compact_p4_branch_label_for_ai(t, engine);
    return is_p4_tag_block(Block(t)) ? compact_p4_tag_for_ai(t) : compact_p4_generic(t);
  });
}

string compact_p4_status_for_ai(string_view text) {
  // The opened test stands first, ahead of the edit, add and delete row. Sync is also asked before
  // move here, the reverse of the order in compact_p4_other_for_ai, so a block that passes both
  // tests is routed differently by the two.
  static const std::array<Route<Plain>, 5> kRoutes = {{
      {any_block<is_p4_opened_block>, compact_p4_opened_for_ai},
      {any_block<is_p4_sync_block>, compact_p4_sync_for_ai},
      {any_block<is_p4_move_block>, compact_p4_move_for_ai},
      {sub_or<kIntegrate, is_p4_copy_block>, compact_p4_copy_for_ai},
      {any_block<is_p4_edit_block, is_p4_add_block, is_p4_delete_block>, compact_p4_add_for_ai},
  }};
  return first_match(text, kRoutes, compact_p4_generic);
}

string compact_p4_log_family_for_ai(string_view text) {
  static const std::array<Route<Plain>, 5> kRoutes = {{
      {any_block<is_p4_labels_block>, compact_p4_labels_for_ai},
      {any_block<is_p4_shelve_block>, compact_p4_shelve_for_ai},
      {any_block<is_p4_unshelve_block>, compact_p4_unshelve_for_ai},
      {any_block<is_p4_filelog_block>, compact_p4_filelog_for_ai},
      {sub<kSubmit>, compact_p4_shelve_for_ai},
  }};
  // The fallback is the change list reader, not the generic pass. Lines it does not recognize
  // before the first change header are kept as written, so output of another kind still comes
  // through.
  return first_match(text, kRoutes, compact_p4_changes_for_ai);
}

std::span<const vcs_plugin::NamedCompactor> compactors() {
  // The list is static because the returned span only points at it. The last entry leaves the
  // plain function empty and fills the next slot instead, since its compactor also takes the
  // dictionary engine.
  static const vcs_plugin::NamedCompactor kList[] = {
      {"vcs_p4_plugin::compact_p4_status_for_ai", compact_p4_status_for_ai},
      {"vcs_p4_plugin::compact_p4_describe_for_ai", compact_p4_describe_for_ai},
      {"vcs_p4_plugin::compact_p4_log_family_for_ai", compact_p4_log_family_for_ai},
      {"vcs_p4_plugin::compact_p4_other_for_ai", nullptr, compact_p4_other_for_ai},
  };
  return kList;
}

}  // namespace ql::plugins::vcs_p4_plugin
