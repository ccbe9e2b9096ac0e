// CVS compactors: one rule table per command, the dispatcher that picks one by the echoed subcommand,
// and the entry points the compact routing names. Claims cvs output by its echoed "cvs <command>" line;
// its rewrites drop progress chatter and log header fields, never an error, abort, warning or conflict line.
#include <algorithm>
#include <array>

#include "core/plugin_config_loader/command_words.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/vcs_cvs_plugin/compactors.hpp"
#include "plugins/vcs_git_plugin/error_lines.hpp"
#include "plugins/vcs_plugin/lines.hpp"

namespace ql::plugins::vcs_cvs_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;
using vcs_plugin::trimmed_vcs_lines;

namespace {

bool all_of_char(string_view line, char c, size_t min_len) {
  return line.size() >= min_len && std::all_of(line.begin(), line.end(), [c](char x) { return x == c; });
}


// The first "cvs " line of a text is its echoed command; later ones repeat it.
struct FirstCommand {
  bool seen = false;
  // Kept: the line is the first command line. Repeat: a later one.
  enum class Is { Kept, Repeat, No };
  Is check(string_view line) {
    if (line.size() < 4 || !line.starts_with("cvs ")) return Is::No;
    if (seen) return Is::Repeat;
    seen = true;
    return Is::Kept;
  }
};

// The first-command rule: the echoed command kept, a repeat dropped unless it reports a problem.
bool take_command_line(FirstCommand& cmd, string_view line, std::vector<string>& out) {
  switch (cmd.check(line)) {
    case FirstCommand::Is::Kept: out.emplace_back(line); return true;
    case FirstCommand::Is::Repeat:
      if (auto flagged = flag_cvs_problem_line(line)) out.push_back(std::move(*flagged));
      return true;
    case FirstCommand::Is::No: break;
  }
  return false;
}

// The first-command rule, then `rule(line, out)` on every other line; the kept lines joined. A repeated
// command line is dropped (unless it reports a problem) when `drop_repeats` is set, else it goes on to
// the rule.
template <class Rule>
string filter_cvs_lines(string_view text, bool drop_repeats, Rule&& rule) {
  FirstCommand cmd;
  std::vector<string> out;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (drop_repeats) {
      if (take_command_line(cmd, line, out)) continue;
    } else if (cmd.check(line) == FirstCommand::Is::Kept) {
      out.emplace_back(line);
      continue;
    }
    rule(line, out);
  }
  return vcs_plugin::join_vcs_lines(out);
}

string anchor_rule(string_view raw, string body) {
  return vcs_plugin::tool_record::apply_anchor_rule(raw, std::move(body));
}

// A compactor's body under the anchor rule, then the size guard; never an empty answer for a text that
// said something.
string guarded(string_view raw, string body) {
  return vcs_plugin::tool_record::input_if_emptied(raw, u::roi::prefer_non_expanding(raw, anchor_rule(raw, std::move(body))));
}

}  // namespace

// ---- Line rules ----

bool is_cvs_noise(string_view line) {
  const string l = u::ascii_lower(line);
  const string_view v = l;
  return v.find("updating ") != string_view::npos || v.starts_with("checking in") || v.starts_with("cvs tag: tagging") ||
         v.ends_with("files updated") || v.starts_with("new directory") || v.starts_with("annotations for") ||
         v.starts_with("you have no outstanding edits") || v == "done";
}

std::optional<string> map_cvs_status(string_view line) {
  const string_view t = u::trim(line);
  if (t.size() < 2 || string_view("?ACMPRU").find(t[0]) == string_view::npos || t[1] != ' ') return std::nullopt;
  const string_view rest = u::trim(t.substr(2));
  if (rest.empty()) return std::nullopt;
  return "ST:" + string(1, t[0]) + " " + string(rest);
}

string collapse_ws(string_view line) {
  string out;
  out.reserve(line.size());
  for (char c : line) {
    if (c == '\t') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return string(u::trim(out));
}

bool is_cvs_log_boilerplate(string_view line) {
  static constexpr std::array<string_view, 9> kFields = {"head:",         "branch:",         "locks:",
                                                         "access list:",  "symbolic names:", "keyword substitution:",
                                                         "total revisions:", "description:", "working file:"};
  const string l = u::ascii_lower(line);
  return std::any_of(kFields.begin(), kFields.end(), [&](string_view f) { return string_view(l).starts_with(f); });
}

std::optional<string> flag_cvs_problem_line(string_view line) {
  if (string shared = vcs_git_plugin::normalize_error_line(line); shared != line) return shared;
  const string l = u::ascii_lower(line);
  const string_view v = l;
  for (string_view sign : {"conflict", "error:", "failed", "rejected", " aborted]"}) {
    if (v.find(sign) != string_view::npos) return line.starts_with("!") ? string(line) : "!" + string(line);
  }
  return std::nullopt;
}

// ---- Per-command compactors ----

string compact_cvs_commit(string_view text) {
  std::optional<string> file, revision;
  return filter_cvs_lines(text, true, [&](string_view line, std::vector<string>& out) {
    if (line.starts_with("Checking in ")) {
      string_view name = u::trim(line.substr(12));
      while (name.ends_with(';')) name.remove_suffix(1);
      file = string(name);
      return;
    }
    // A failed commit says so on lines of its own: they stay whether or not a file is open.
    if (auto flagged = flag_cvs_problem_line(line)) {
      out.push_back(std::move(*flagged));
      return;
    }
    if (is_cvs_noise(line)) return;
    if (line.size() >= 3 && std::all_of(line.begin(), line.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
      revision = string(line);
      return;
    }
    if (!file) {
      // A warning outside a file record ("W ...") is kept as written.
      if (line.starts_with("W ")) out.emplace_back(line);
      return;
    }
    out.push_back("CM:" + *file + "@" + revision.value_or("?") + " " + string(line));
    file.reset();
    revision.reset();
  });
}

string compact_cvs_status(string_view text) {
  return filter_cvs_lines(text, true, [&](string_view line, std::vector<string>& out) {
    if (all_of_char(line, '=', 8) || is_cvs_noise(line)) return;
    if (auto st = map_cvs_status(line)) {
      out.push_back(std::move(*st));
    } else if (line.find(':') != string_view::npos) {
      string s = collapse_ws(line);
      static constexpr std::pair<string_view, string_view> kShort[] = {
          {"Working revision:", "WR:"}, {"Repository revision:", "RR:"}, {"Sticky Tag:", "Tag:"},
          {"Sticky Date:", "Date:"},    {"Sticky Options:", "Opts:"},     {"Locally Modified", "M"},
          {"Up-to-date", "OK"},         {"Needs Patch", "NP"}};
      for (const auto& [from, to] : kShort) s = vcs_plugin::replace_every(std::move(s), from, to);
      out.push_back(std::move(s));
    } else if (line.starts_with("v") || line.starts_with("HEAD") || line.starts_with("release")) {
      out.push_back(collapse_ws(line));
    } else {
      out.emplace_back(line);
    }
  });
}

string compact_cvs_unedit(string_view text) {
  constexpr string_view kNoEdits = "You have no outstanding edits to ";
  return filter_cvs_lines(text, false, [&](string_view line, std::vector<string>& out) {
    if (is_cvs_noise(line)) {
      if (line.starts_with(kNoEdits)) out.push_back("No edits: " + string(u::trim(line.substr(kNoEdits.size()))));
      return;
    }
    out.emplace_back(line);
  });
}

string compact_cvs_log_cmd(string_view text) {
  static constexpr string_view kFields[] = {"RCS file:", "commit ", "revision ", "date:",
                                            "author:",   "state:",  "lines:",    "branches:"};
  return filter_cvs_lines(text, true, [&](string_view line, std::vector<string>& out) {
    if (all_of_char(line, '-', 8) || is_cvs_noise(line)) return;
    if (auto st = map_cvs_status(line)) {
      out.push_back(std::move(*st));
    } else if (std::any_of(std::begin(kFields), std::end(kFields), [&](string_view f) { return line.starts_with(f); })) {
      out.push_back(collapse_ws(line));
    } else if (!is_cvs_log_boilerplate(line)) {
      out.emplace_back(line);
    }
  });
}

string compact_cvs_tag(string_view text) {
  return filter_cvs_lines(text, true, [&](string_view line, std::vector<string>& out) {
    if (auto flagged = flag_cvs_problem_line(line)) {
      out.push_back(std::move(*flagged));
    } else if (is_cvs_noise(line)) {
      return;
    } else if (line.starts_with("T ")) {
      out.push_back("ST:T " + string(u::trim(line.substr(2))));
    } else if (auto st = map_cvs_status(line)) {
      out.push_back(std::move(*st));
    } else if (line.starts_with("W ") || line.starts_with("cvs ")) {
      // A tag left where it was, and the tool's own warnings, say what the command did not do.
      out.emplace_back(line);
    }
  });
}

// ---- Dispatcher and entry points ----

namespace {

string update_filter(string_view text) {
  return filter_cvs_lines(text, true, [&](string_view line, std::vector<string>& out) {
    if (auto flagged = flag_cvs_problem_line(line)) {
      out.push_back(std::move(*flagged));
    } else if (is_cvs_noise(line)) {
      return;
    } else if (auto st = map_cvs_status(line)) {
      out.push_back(std::move(*st));
    } else {
      out.emplace_back(line);
    }
  });
}

string generic_filter(string_view text) {
  return filter_cvs_lines(text, false, [&](string_view line, std::vector<string>& out) {
    // Errors first: "cvs [update aborted]: error updating a.c" must not pass for progress chatter.
    if (auto flagged = flag_cvs_problem_line(line)) {
      out.push_back(std::move(*flagged));
    } else if (is_cvs_noise(line) || all_of_char(line, '=', 8)) {
      return;
    } else if (auto st = map_cvs_status(line)) {
      out.push_back(std::move(*st));
    } else if (!is_cvs_log_boilerplate(line)) {
      out.push_back(collapse_ws(line));
    }
  });
}

}  // namespace

string compact_cvs_dispatch(string_view text) {
  if (text.size() < 30) return string(text);
  const auto words = core::plugin_config_loader::parse_vcs_command_words_from_line(
      vcs_plugin::tool_record::first_trimmed_nonblank_line(text));
  if (!words || words->keyword != "cvs" || words->words.empty()) return generic_filter(text);
  const string& sub = words->words.front();
  if (sub == "log") return compact_cvs_log_cmd(text);
  if (sub == "tag") return compact_cvs_tag(text);
  if (sub == "status" || sub == "edit") return compact_cvs_status(text);
  if (sub == "commit") return compact_cvs_commit(text);
  if (sub == "unedit") return compact_cvs_unedit(text);
  if (sub == "update" || sub == "checkout") return update_filter(text);
  return generic_filter(text);
}

string compact_cvs_log_for_ai(string_view text) { return guarded(text, compact_cvs_dispatch(text)); }
string compact_cvs_status_for_ai(string_view text) { return compact_cvs_log_for_ai(text); }
string compact_cvs_log_family_for_ai(string_view text) { return compact_cvs_log_for_ai(text); }
string compact_cvs_other_for_ai(string_view text) {
  return vcs_plugin::tool_record::input_if_emptied(text, u::roi::prefer_non_expanding(text, compact_cvs_dispatch(text)));
}
string compact_cvs_history_lines(string_view text) { return string(text); }

string compact_cvs_diff_for_ai(string_view text) {
  bool command_seen = false, header_pending = false, in_hunk = false;
  std::vector<string> out;
  vcs_plugin::any_vcs_line(text, [&](string_view raw) {
    // Inside a hunk a body line is kept as written: its leading blank, or its "--- ", is content.
    if (in_hunk && vcs_plugin::is_hunk_body_line(raw)) {
      out.emplace_back(raw);
      return false;
    }
    in_hunk = false;
    const string_view line = u::trim(raw);
    if (line.empty()) return false;
    if (line.size() < 4) {
      out.emplace_back(line);
    } else if (line.starts_with("cvs ")) {
      if (!command_seen) out.emplace_back(line);
      command_seen = true;
    } else if (all_of_char(line, '=', 8)) {
    } else if (line.starts_with("Index: ")) {
      out.emplace_back(line);
      header_pending = true;
    } else if (line.starts_with("--- ") || line.starts_with("+++ ")) {
      if (header_pending) {
        header_pending = false;
      } else {
        out.emplace_back(line);
      }
    } else {
      out.emplace_back(line);
      in_hunk = vcs_plugin::opens_diff_hunk(line);
    }
    return false;
  });
  return guarded(text, vcs_plugin::join_vcs_lines(out));
}

}  // namespace ql::plugins::vcs_cvs_plugin
