// Fossil entries, dispatcher, general pass, per-command compactors and the timeline; the parsers.
// Claims only texts the routing hands it for tool fossil (echoed "fossil <sub>" or a recognised Fossil
// shape); may drop narrative and repository meta lines, echoed repeats, "user:" lines and sync chatter,
// never an error line.
#include <array>
#include <vector>

#include "core/utils/unicode.hpp"
#include "plugins/vcs_fossil_plugin/fossil_compact.hpp"
#include "plugins/vcs_plugin/generic_records.hpp"
#include "plugins/vcs_plugin/lines.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace ql::plugins::vcs_fossil_plugin {

namespace u = core::utils;
namespace tr = vcs_plugin::tool_record;
using std::string;
using std::string_view;
using Kept = std::optional<string>;

namespace {

bool lowered_starts_with_any(string_view line, std::initializer_list<string_view> prefixes) {
  const string low = u::ascii_lower(u::trim(line));
  for (string_view p : prefixes) {
    if (string_view(low).starts_with(p)) return true;
  }
  return false;
}

// Narrative lines dropped, the rest kept.
string without_narrative(string_view text, string_view command) {
  return tr::command_lines_then(text, command, [](string_view l) { return is_fossil_narrative(l) ? Kept{} : Kept{string(l)}; });
}

// The first line beginning with one of `commands` passes; every other "fossil " line is dropped; the
// rest go through `step`.
template <class Step>
string first_command_then(string_view text, std::initializer_list<string_view> commands, Step&& step) {
  std::vector<string> out;
  bool command_seen = false;
  for (string_view l : vcs_plugin::trimmed_vcs_lines(text)) {
    if (l.starts_with("fossil ")) {
      const bool named = std::any_of(commands.begin(), commands.end(), [&](string_view c) { return l.starts_with(c); });
      if (named && !command_seen) out.emplace_back(l);
      command_seen = command_seen || named;
    } else if (Kept kept = step(l)) {
      out.push_back(std::move(*kept));
    }
  }
  return vcs_plugin::join_vcs_lines(out);
}

// Splits at single blanks into at most `n` pieces, the last holding the rest.
std::vector<string_view> split_blanks(string_view s, size_t n) {
  std::vector<string_view> out;
  while (out.size() + 1 < n) {
    const size_t sp = s.find(' ');
    if (sp == string_view::npos) break;
    out.push_back(s.substr(0, sp));
    s.remove_prefix(sp + 1);
  }
  out.push_back(s);
  return out;
}

// "[id] date time [owner] comment" -> "@id date time OW:@owner comment"; nothing when the line has no
// closing bracket or fewer than two pieces after it.
Kept bracketed_timeline_line(string_view l) {
  const size_t close = l.find(']');
  if (close == string_view::npos) return std::nullopt;
  const string_view id = l.substr(1, close - 1);
  const string_view rest = u::trim(l.substr(close + 1));
  const std::vector<string_view> pieces = split_blanks(rest, 3);
  if (pieces.size() < 2) return std::nullopt;
  string out = tr::concat({"@", id, " ", pieces[0], " ", pieces[1]});
  string_view comment = pieces.size() > 2 ? pieces[2] : string_view{};
  const size_t open = rest.find('[');
  const size_t owner_close = open == string_view::npos ? string_view::npos : rest.find(']', open);
  if (owner_close != string_view::npos) {
    const string_view owner = rest.substr(open + 1, owner_close - open - 1);
    if (!owner.empty()) out += tr::concat({" OW:@", owner});
    comment = rest.substr(owner_close + 1);
  }
  // The comment is kept: the text after the owner's bracket, or the rest when there is no owner.
  if (const string_view c = u::trim(comment); !c.empty()) out += tr::concat({" ", c});
  return out;
}

// "2024-01-15 dev1 1a2b3c4d Fix the parser" -> "@1a2b3c4d 2024-01-15 OW:@dev1 Fix the parser".
Kept word_timeline_line(string_view l) {
  const auto words = u::split_white_space(l);
  if (words.size() < 4 || words[0].size() != 10 || words[0][4] != '-') return std::nullopt;
  string out = tr::concat({"@", words[2], " ", words[0], " OW:@", words[1]});
  for (size_t i = 3; i < words.size(); ++i) out += tr::concat({" ", words[i]});
  return out;
}

// Whether a line of the text begins with a status word and its blank (a `fossil changes` listing), as
// opposed to a diff that merely mentions one.
bool lists_status_words(string_view text) {
  return vcs_plugin::any_vcs_line(text, [](string_view line) {
    for (string_view w : {"ADDED ", "MODIFIED ", "DELETED ", "EDITED "}) {
      if (line.starts_with(w)) return true;
    }
    return false;
  });
}

string general_pass(string_view text) {
  return tr::command_then(text, "fossil ", [](string_view l) -> Kept {
    if (is_fossil_narrative(l) || is_fossil_meta_noise(l)) return std::nullopt;
    if (tr::holds_error_keyword(l)) return tr::flag_error_line(l);
    if (Kept st = map_fossil_status(l)) return st;
    return string(l);
  });
}

}  // namespace

string process_parser(const VcsParser& parser, string_view text) {
  return tr::printed_or_text(text, parser.parse(text), tr::RecordStyle::Bzr);
}

bool is_fossil_narrative(string_view line) {
  return u::ascii_lower(u::trim(line)) == "done." ||
         lowered_starts_with_any(line, {"undo successful", "sync with", "pulling from", "stash changes:"});
}

bool is_fossil_meta_noise(string_view line) {
  return lowered_starts_with_any(line, {"repository:", "local-root:", "checkout:", "tags:", "comment:"});
}

Kept map_fossil_status(string_view line) {
  static constexpr std::pair<string_view, string_view> kWords[] = {
      {"EDITED ", "M"}, {"MODIFIED ", "M"}, {"ADDED ", "A"}, {"DELETED ", "D"}, {"RENAMED ", "R"}, {"CONFLICT ", "!"}};
  for (const auto& [word, letter] : kWords) {
    if (line.starts_with(word)) return tr::concat({"ST:", letter, " ", u::trim(line.substr(word.size()))});
  }
  return std::nullopt;
}

string compact_fossil_sync(string_view text) {
  return tr::command_lines_then(text, "fossil sync", [](string_view l) -> Kept {
    // A failed sync keeps its error lines: they are what the reader must see.
    if (tr::holds_error_keyword(l)) return tr::flag_error_line(l);
    if (is_fossil_narrative(l) || l.size() < 5) return std::nullopt;
    if (l.starts_with("Pull:") || l.starts_with("Push:")) return string(l);
    return std::nullopt;
  });
}

string compact_fossil_undo(string_view text) {
  return tr::command_lines_then(text, "fossil undo", [](string_view l) -> Kept {
    if (tr::holds_error_keyword(l)) return tr::flag_error_line(l);
    const size_t at = l.rfind("version ");
    if (at == string_view::npos) return std::nullopt;
    return tr::concat({"REVERT:@", u::trim(l.substr(at + 8))});
  });
}

string compact_fossil_merge(string_view text) { return without_narrative(text, "fossil merge"); }

string compact_fossil_stash(string_view text) { return without_narrative(text, "fossil stash"); }

string compact_fossil_status_cmd(string_view text) {
  return first_command_then(text, {"fossil status", "fossil changes"}, [](string_view l) -> Kept {
    if (is_fossil_meta_noise(l)) return std::nullopt;
    if (Kept st = map_fossil_status(l)) return st;
    // A one-letter status needs its blank: "MISSING  src/a.c" is a word, not "M".
    if (l.size() >= 3 && string_view("ADMR").find(l[0]) != string_view::npos && (l[1] == ' ' || l[1] == '\t')) {
      return tr::concat({l.substr(0, 1), ":", u::trim(l.substr(1))});
    }
    return string(l);
  });
}

string compact_fossil_timeline(string_view text) {
  return first_command_then(text, {"fossil timeline", "fossil log"}, [](string_view l) -> Kept {
    if (u::ascii_lower(l).starts_with("user:")) return std::nullopt;
    if (l.starts_with("[")) {
      if (Kept b = bracketed_timeline_line(l)) return b;
    }
    if (Kept w = word_timeline_line(l)) return w;
    return string(l);
  });
}

string compact_fossil_dispatch(string_view text) {
  if (text.size() < 50) return string(text);
  if (const auto word = tr::anchor_subcommand(text, "fossil")) {
    if (*word == "undo") return compact_fossil_undo(text);
    if (*word == "sync") return compact_fossil_sync(text);
    if (*word == "stash") return compact_fossil_stash(text);
    if (*word == "merge") return compact_fossil_merge(text);
    if (*word == "status" || *word == "changes") return compact_fossil_status_cmd(text);
    if (*word == "timeline" || *word == "log") return compact_fossil_timeline(text);
  }
  return general_pass(text);
}

string compact_fossil_log_for_ai(string_view text) { return tr::anchor_guard(text, text, compact_fossil_dispatch); }

string compact_fossil_log_family_for_ai(string_view text) { return compact_fossil_log_for_ai(text); }

string compact_fossil_status_for_ai(string_view text) { return compact_fossil_log_for_ai(text); }

string compact_fossil_diff_for_ai(string_view text) {
  static const FossilDiffParser parser;
  if (lists_status_words(text)) return tr::anchor_guard(text, text, compact_fossil_status_cmd);
  return tr::anchor_guard(text, text, [](string_view t) { return process_parser(parser, t); });
}

string compact_fossil_other_for_ai(string_view text) { return compact_fossil_dispatch(text); }

// ---- Parsers ----

std::optional<VcsDocument> FossilDiffParser::parse(string_view text) const {
  static constexpr tr::DiffSteps kSteps{
      [](string_view lowered) { return lowered.starts_with("fossil diff") || lowered.starts_with("fossil gdiff"); },
      [](string_view path) -> std::optional<VcsRecord> {
        if (!tr::looks_like_tool_path(path, true)) return std::nullopt;
        return VcsRecord::Plain{tr::concat({"DIFF://", path})};
      }};
  return tr::parse_diff_for_tool(text, kSteps);
}

std::optional<VcsDocument> FossilChangesParser::parse(string_view text) const {
  static constexpr std::array<string_view, 1> kWords = {"fossil changes"};
  return tr::parse_generic_status_for_tool(text, kWords);
}

std::span<const vcs_plugin::NamedCompactor> compactors() {
  static const std::array<vcs_plugin::NamedCompactor, 10> list = {{
      {"vcs_fossil_plugin::compact_fossil_status_for_ai", compact_fossil_status_for_ai},
      {"vcs_fossil_plugin::compact_fossil_diff_for_ai", compact_fossil_diff_for_ai},
      {"vcs_fossil_plugin::compact_fossil_log_family_for_ai", compact_fossil_log_family_for_ai},
      {"vcs_fossil_plugin::compact_fossil_other_for_ai", compact_fossil_other_for_ai},
      {"FossilChangesParser", tr::run_parser<FossilChangesParser, process_parser>},
      {"FossilTimelineParser", tr::run_parser<FossilTimelineParser, process_parser>},
      {"FossilUndoParser", tr::run_parser<FossilUndoParser, process_parser>},
      {"FossilStashParser", tr::run_parser<FossilStashParser, process_parser>},
      {"FossilMergeParser", tr::run_parser<FossilMergeParser, process_parser>},
      {"FossilSyncParser", tr::run_parser<FossilSyncParser, process_parser>},
  }};
  return list;
}

}  // namespace ql::plugins::vcs_fossil_plugin
