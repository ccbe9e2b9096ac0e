// Darcs entries, dispatcher, log and generic paths, the five per-command compactors, the structured log
// and the parsers. Claims only texts the routing hands it for tool darcs (echoed "darcs <sub>" or a
// recognised Darcs shape); may drop prompts and routine messages (noise), echoed repeats and patch lines
// it folds into one header, never an error line.
#include <array>
#include <vector>

#include "core/utils/unicode.hpp"
#include "plugins/vcs_darcs_plugin/darcs_compact.hpp"
#include "plugins/vcs_plugin/generic_records.hpp"
#include "plugins/vcs_plugin/lines.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace ql::plugins::vcs_darcs_plugin {

namespace u = core::utils;
namespace tr = vcs_plugin::tool_record;
using std::string;
using std::string_view;
using Kept = std::optional<string>;

namespace {

// Shaped as a per-line step: an empty result makes the caller drop the line, a filled one is the
// text to keep.
Kept unless_noise(string_view l) { return is_darcs_noise(l) ? Kept{} : Kept{string(l)}; }

// The text after the first ":", trimmed.
string_view value_of(string_view line) {
  // The split is at the first colon, so "Date: 10:30:00" gives "10:30:00" with its own colons
  // intact. A line without a colon gives an empty view, not the whole line.
  const size_t colon = line.find(':');
  return colon == string_view::npos ? string_view{} : u::trim(line.substr(colon + 1));
}

// The blank in second place is what separates a change from a word: "M ./a.c" matches, "Makefile"
// does not. The size test comes first because t[1] is read.
bool starts_with_change(string_view t) {
  return t.size() >= 2 && t[1] == ' ' && string_view("MARD").find(t[0]) != string_view::npos;
}

// Both prefixes are six bytes long, and the structured log cuts the rest of the line at offset 6
// on that basis. A word such as "patches" does not match.
bool patch_line(string_view t) { return t.starts_with("patch ") || t.starts_with("patch\t"); }

// A pair of lines ("Old message:"/"New message:", "Rebasing from:"/"Rebasing to:") folded into one
// "<TAG>:<first>-><second>" line after the others; when one of the two is missing the lines stay where
// they were, unchanged.
struct PairedLines {
  // The prefixes and the tag are held as views, so they must outlive the object; the callers pass
  // string literals.
  PairedLines(string_view first_prefix, string_view second_prefix, string_view tag, size_t min_size = 0)
      : first_prefix(first_prefix), second_prefix(second_prefix), tag(tag), min_size(min_size) {}

  string_view first_prefix, second_prefix, tag;
  size_t min_size;
  // A repeated prefix overwrites its value, so the last one is printed, while the positions of all
  // its lines pile up in `at`.
  std::optional<string> first, second;
  std::vector<size_t> at;  // output positions of the pair's lines

  // Returns true when the line belongs to the pair. The line is still written to `out` unchanged,
  // because whether the partner exists is known only at the end; finish() then folds the pair or
  // leaves it.
  bool take(string_view l, std::vector<string>& out) {
    if (l.size() < min_size) return false;
    for (const auto& [prefix, value] : {std::pair{first_prefix, &first}, std::pair{second_prefix, &second}}) {
      if (!l.starts_with(prefix)) continue;
      *value = string(u::trim(l.substr(prefix.size())));
      // Taken before the append, so the size is the index the line is about to get.
      at.push_back(out.size());
      out.emplace_back(l);
      return true;
    }
    return false;
  }
  string finish(std::vector<string> out) const {
    if (first && second) {
      for (auto it = at.rbegin(); it != at.rend(); ++it) out.erase(out.begin() + static_cast<std::ptrdiff_t>(*it));
      out.push_back(tr::concat({tag, ":", *first, "->", *second}));
    }
    return vcs_plugin::join_vcs_lines(out);
  }
};

// `noise_first`: the noise test comes before the pair's prefixes (amend) or after them (rebase).
string paired_cmd(string_view text, string_view command, PairedLines pair, bool noise_first) {
  // `pair` is passed by value and collects the state of this one text. Lines with the command's
  // prefix pass before any other test, repeats included.
  std::vector<string> out;
  for (string_view l : vcs_plugin::trimmed_vcs_lines(text)) {
    if (l.starts_with(command)) {
      out.emplace_back(l);
    } else if (noise_first && is_darcs_noise(l)) {
    } else if (!pair.take(l, out) && !is_darcs_noise(l)) {
      out.emplace_back(l);
    }
  }
  return pair.finish(std::move(out));
}

// Serves the subcommands without a compactor of their own and log texts in which no patch was
// found. Noise is tested before error words, so the order of the two tests decides what happens to
// a line matching both.
string generic_path(string_view text) {
  return tr::command_then(text, "darcs ", [](string_view l) -> Kept {
    if (is_darcs_noise(l)) return std::nullopt;
    if (tr::holds_error_keyword(l)) return tr::flag_error_line(l);
    return string(l);
  });
}

string log_path(string_view text) {
  const std::optional<string> structured = compact_darcs_log_structured(text);
  // No patch found: the lines are kept through the generic path rather than lost.
  if (!structured) return generic_path(text);
  // The echoed command lines are collected from the input itself, since the structured result
  // carries just the first nonblank line, whatever that line is.
  std::vector<string> out;
  for (string_view l : vcs_plugin::trimmed_vcs_lines(text)) {
    if (l.starts_with("darcs log") || l.starts_with("darcs changes")) out.emplace_back(l);
  }
  string_view rest = *structured;
  // Everything up to the first newline is that first line. It is cut off here because it was
  // either added above as the command or is already told by the patch records.
  const size_t nl = rest.find('\n');
  if (nl != string_view::npos) out.emplace_back(rest.substr(nl + 1));
  return cost_gate(text, vcs_plugin::join_vcs_lines(out));
}

// One log entry. The optional fields tell "not given" from "given but empty", and a field that was
// not given prints no tag.
struct Patch {
  string name;
  std::vector<string> changes;
  std::optional<string> hash, author, date;

  // Joins a name spread over several lines with single blanks: "Fix the" and then "parser" give
  // "Fix the parser".
  void name_more(string_view t) {
    if (!name.empty()) name += ' ';
    name += t;
  }
};

// The date at the head of an opening line's rest: its first 19 bytes, cut back to a character boundary.
string leading_date(string_view rest) {
  // "2024-01-15 10:30:00" is 19 bytes. The loop steps back while the byte at the cut is a UTF-8
  // continuation byte: a two-byte character at offsets 18 and 19 moves the cut to 18. The size
  // test avoids reading past a rest of exactly 19 bytes.
  size_t n = 19;
  while (n > 0 && n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) --n;
  return string(rest.substr(0, n));
}

}  // namespace

string process_parser(const VcsParser& parser, string_view text) {
  return tr::printed_or_text(text, parser.parse(text), tr::RecordStyle::Darcs);
}

// Compares a trimmed, lower-case copy. Phrases that can sit inside a prompt are searched anywhere,
// but "yes" must be the whole line, so "yes, rename it" stays.
bool is_darcs_noise(string_view line) {
  const string low = u::ascii_lower(u::trim(line));
  const string_view l = low;
  const auto has = [&](string_view k) { return l.find(k) != string_view::npos; };
  return has("about to delete") || has("really delete") || has("(yes/no)") || l == "yes" ||
         l.starts_with("recording patch") || l.starts_with("recording changes") || has("patch applied") ||
         has("rebase in progress") || has("rebasing in progress") || l.starts_with("amending patch") ||
         l == "no changes!" || l == "no patches selected." || l.starts_with("deleted ");
}

// The compacted text must be strictly shorter; at equal length the input is returned unchanged.
string cost_gate(string_view input, string compacted) {
  return compacted.size() < input.size() ? compacted : string(input);
}

string compact_darcs_record_cmd(string_view text) { return tr::command_lines_then(text, "darcs record", unless_noise); }

// "Old message: fix" and "New message: fix typo" end up as a last line "AMEND:fix->fix typo".
// Noise is dropped before the pair is looked for.
string compact_darcs_amend_cmd(string_view text) {
  return paired_cmd(text, "darcs amend", {"Old message:", "New message:", "AMEND"}, true);
}

// Here the pair is looked for before the noise test, because the noise phrases speak of rebasing
// too.
string compact_darcs_rebase_cmd(string_view text) {
  return paired_cmd(text, "darcs rebase", {"Rebasing from:", "Rebasing to:", "REBASE", 12}, false);
}

string compact_darcs_obliterate_cmd(string_view text) {
  return tr::command_lines_then(text, "darcs obliterate", [](string_view l) -> Kept {
    if (is_darcs_noise(l)) return std::nullopt;
    // Errors first: "Error: ..." is a failure to read, not an obliterated patch.
    if (tr::holds_error_keyword(l)) return tr::flag_error_line(l);
    // A short key before a colon is read as the patch's identifier: "1a2b3c: Fix parser" becomes
    // "D:1a2b3c: Fix parser". Without ": " or with the first colon beyond offset 12, the line
    // passes as it is. The ": " test also ensures that `colon` is a real position below.
    const size_t colon = l.find(':');
    if (l.find(": ") == string_view::npos || colon > 12) return string(l);
    const string_view key = l.substr(0, colon);
    // The key is walked by character, with decode_utf8 moving `pos` on. One character that is not
    // alphanumeric, such as the blank in "Fix bug: x", makes the line ordinary text.
    size_t pos = 0;
    while (pos < key.size()) {
      const char32_t c = u::decode_utf8(key, pos);
      if (!u::is_alphanumeric(c)) return string(l);
    }
    return tr::concat({"D:", l});
  });
}

string compact_darcs_status_cmd(string_view text) {
  std::vector<string> out;
  bool command_seen = false;
  for (string_view l : vcs_plugin::trimmed_vcs_lines(text)) {
    // The first status or whatsnew echo is kept; later echoes and other "darcs " lines are dropped
    // unless they hold an error word.
    if (l.starts_with("darcs ")) {
      const bool named = l.starts_with("darcs status") || l.starts_with("darcs whatsnew");
      if (named && !command_seen) {
        out.emplace_back(l);
        command_seen = true;
      } else if (tr::holds_error_keyword(l)) {
        out.push_back(tr::flag_error_line(l));  // "darcs failed: ..." is the tool's error, kept
      }
    } else if (starts_with_change(l)) {
      // "M ./src/a.c" becomes "M:./src/a.c".
      out.push_back(tr::concat({l.substr(0, 1), ":", u::trim(l.substr(2))}));
    } else {
      out.emplace_back(l);
    }
  }
  return vcs_plugin::join_vcs_lines(out);
}

// Reads two shapes of log, entries opened by a "patch " line and entries opened by an "Author:"
// line, and prints both alike. Gives nothing when the text is blank or no entry is found, which
// log_path answers with the generic path.
std::optional<string> compact_darcs_log_structured(string_view text) {
  const string_view anchor = tr::first_trimmed_nonblank_line(text);
  if (anchor.empty()) return std::nullopt;
  const std::vector<string_view> lines = vcs_plugin::vcs_lines(text);
  std::vector<Patch> patches;
  size_t i = 0;
  // The loop has no step of its own, so each branch must move `i` on, or it would not end.
  while (i < lines.size()) {
    const string_view t = u::trim(lines[i]);
    const string low = u::ascii_lower(t);
    if (patch_line(t)) {
      Patch p;
      const string_view rest = u::trim(t.substr(6));
      // A rest of at least 19 bytes starting with "20" is taken as a date, otherwise its first
      // word becomes the hash: "patch 1a2b3c4d" gives hash "1a2b3c4d".
      if (rest.size() >= 19 && rest.starts_with("20")) {
        p.date = leading_date(rest);
      } else if (const auto words = u::split_white_space(rest); !words.empty()) {
        p.hash = string(words.front());
      }
      for (++i; i < lines.size(); ++i) {
        const string_view v = u::trim(lines[i]);
        if (v.empty()) continue;
        // Leaves `i` on the next opening line, so the outer loop reads it as a new entry.
        if (patch_line(v)) break;
        const string lv = u::ascii_lower(v);
        if (string_view(lv).starts_with("author:")) {
          p.author = string(value_of(v));
        } else if (string_view(lv).starts_with("date:") || (lv.size() >= 10 && string_view(lv).starts_with("timestamp:"))) {
          // Replaces a date already taken from the opening line.
          p.date = string(value_of(v));
        } else if (v.starts_with("* ")) {
          string_view title = v;
          while (title.starts_with("*")) title.remove_prefix(1);
          p.name_more(u::trim(title));
        } else if (starts_with_change(v)) {
          p.changes.emplace_back(v);
        } else {
          // Whatever is not recognised joins the name, so wrapped titles and longer descriptions
          // are not lost.
          p.name_more(v);
        }
      }
      patches.push_back(std::move(p));
    } else if (string_view(low).starts_with("author:")) {
      // This shape has no hash, so its header has no "@" part of its own.
      Patch p;
      p.author = string(value_of(t));
      for (++i; i < lines.size(); ++i) {
        const string_view v = u::trim(lines[i]);
        if (v.empty()) continue;
        if (v.starts_with("Author:") || v.starts_with("patch ")) break;
        if (u::ascii_lower(v).starts_with("date:")) {
          p.date = string(value_of(v));
        } else if (starts_with_change(v)) {
          p.changes.emplace_back(v);
        } else {
          p.name_more(v);
        }
      }
      patches.push_back(std::move(p));
    } else {
      ++i;
    }
  }
  if (patches.empty()) return std::nullopt;
  // log_path counts on this line being first, as it cuts the result at the first newline.
  std::vector<string> out{string(anchor)};
  for (const Patch& p : patches) {
    // The order is fixed: date, author, hash, name. Hash 1a2b3c4d, author dev1 and title "Fix
    // parser" without a date give "OW:@dev1 @1a2b3c4d CM:Fix parser", followed by the changes,
    // indented by two blanks.
    std::vector<string> parts;
    if (p.date) parts.push_back(tr::concat({"CR:", *p.date}));
    if (p.author) parts.push_back(tr::concat({"OW:@", *p.author}));
    if (p.hash) parts.push_back(tr::concat({"@", *p.hash}));
    if (!p.name.empty()) parts.push_back(tr::concat({"CM:", p.name}));
    string header;
    for (const string& part : parts) header += (header.empty() ? "" : " ") + part;
    out.push_back(std::move(header));
    for (const string& change : p.changes) out.push_back(tr::concat({"  ", change}));
  }
  return vcs_plugin::join_vcs_lines(out);
}

string compact_darcs_dispatch(string_view text) {
  // Texts under 50 bytes go back unchanged, before any command is looked at.
  if (text.size() < 50) return string(text);
  if (const auto word = tr::anchor_subcommand(text, "darcs")) {
    if (*word == "log" || *word == "changes") return log_path(text);
    if (*word == "record") return compact_darcs_record_cmd(text);
    if (*word == "amend") return compact_darcs_amend_cmd(text);
    if (*word == "rebase") return compact_darcs_rebase_cmd(text);
    if (*word == "obliterate") return compact_darcs_obliterate_cmd(text);
    if (*word == "status" || *word == "whatsnew") return compact_darcs_status_cmd(text);
  }
  return generic_path(text);
}

string compact_darcs_log_for_ai(string_view text) { return tr::anchor_guard(text, text, compact_darcs_dispatch); }

string compact_darcs_log_family_for_ai(string_view text) { return compact_darcs_log_for_ai(text); }

// Calls the dispatcher directly, without the anchor_guard the log entry uses.
string compact_darcs_other_for_ai(string_view text) { return compact_darcs_dispatch(text); }

string compact_darcs_diff_for_ai(string_view text) {
  // Being static, the parser can be used in the lambda without a capture, and one instance serves
  // all calls.
  static const DarcsDiffParser parser;
  return tr::anchor_guard(text, text, [](string_view t) { return process_parser(parser, t); });
}

string compact_darcs_status_for_ai(string_view text) {
  static const DarcsStatusParser parser;
  return tr::anchor_guard(text, text, [](string_view t) { return process_parser(parser, t); });
}

// ---- Parsers ----

std::optional<VcsRecord> parse_darcs_hunk_record(string_view line) {
  // "hunk ./src/a.c 12" gives a record with the path "./src/a.c" and an empty first field; the
  // words after the path are dropped.
  const string_view t = u::trim(line);
  if (!t.starts_with("hunk ")) return std::nullopt;
  const auto words = u::split_white_space(t.substr(5));
  if (words.empty()) return std::nullopt;
  return VcsRecord::FileStatus{std::nullopt, string(words.front())};
}

std::optional<VcsDocument> DarcsDiffParser::parse(string_view text) const {
  // The command test receives the line lower-cased. A path is set on both sides of the record, and
  // the last step adds Darcs's own hunk lines to the shared diff parsing.
  static constexpr tr::DiffSteps kSteps{
      [](string_view lowered) { return lowered.starts_with("darcs diff"); },
      [](string_view path) -> std::optional<VcsRecord> { return VcsRecord::DiffFiles{string(path), string(path)}; },
      parse_darcs_hunk_record};
  return tr::parse_diff_for_tool(text, kSteps);
}

std::span<const vcs_plugin::NamedCompactor> compactors() {
  // The returned span points into this static array, so it stays valid after the call. The array's
  // size is written out and must be raised when an entry is added.
  static const std::array<vcs_plugin::NamedCompactor, 8> list = {{
      {"vcs_darcs_plugin::compact_darcs_status_for_ai", compact_darcs_status_for_ai},
      {"vcs_darcs_plugin::compact_darcs_diff_for_ai", compact_darcs_diff_for_ai},
      {"vcs_darcs_plugin::compact_darcs_log_family_for_ai", compact_darcs_log_family_for_ai},
      {"vcs_darcs_plugin::compact_darcs_other_for_ai", compact_darcs_other_for_ai},
      {"DarcsRecordParser", tr::run_parser<DarcsRecordParser, process_parser>},
      {"DarcsAmendParser", tr::run_parser<DarcsAmendParser, process_parser>},
      {"DarcsObliterateParser", tr::run_parser<DarcsObliterateParser, process_parser>},
      {"DarcsWhatsnewParser", tr::run_parser<DarcsWhatsnewParser, process_parser>},
  }};
  return list;
}

}  // namespace ql::plugins::vcs_darcs_plugin
