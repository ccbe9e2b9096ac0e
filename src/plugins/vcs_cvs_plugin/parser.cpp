// CVS record parsers: update, commit, tag and edit output as status and key records.
#include <algorithm>

#include "plugins/vcs_cvs_plugin/compactors.hpp"
#include "plugins/vcs_plugin/lines.hpp"

namespace ql::plugins::vcs_cvs_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;
using vcs_plugin::trimmed_vcs_lines;

namespace {

// Only the line is lowered, so the prefix must be passed in lower case or it can never match.
bool istarts(string_view line, string_view lower_prefix) {
  return line.size() >= lower_prefix.size() && u::ascii_lower(line.substr(0, lower_prefix.size())) == lower_prefix;
}

// The colon test keeps tool messages such as "cvs update: ..." from passing as files, and the
// length limit does the same for long prose lines.
bool bare_path_line(string_view line) {
  return looks_like_vcs_path(line) && line.find(':') == string_view::npos && line.size() < 220;
}

VcsRecord plain(string_view line) { return VcsRecord::Plain{collapse_inline_whitespace(line)}; }

}  // namespace

// Splits "M  src/a.c" into 'M' and "src/a.c". The letter is compared by case, and only letters in
// `allowed` count, so each caller decides which codes it understands.
std::optional<std::pair<char, string>> parse_single_char_status_path(string_view line, string_view allowed) {
  if (line.size() < 2) return std::nullopt;
  // The first token is one byte: white space right after it.
  size_t pos = 1;
  // If trimming takes nothing off the rest, the second byte is not white space and the line is an
  // ordinary word: "Makefile" must not be read as status M.
  if (u::trim_start(line.substr(1)).size() == line.size() - 1) return std::nullopt;
  if (allowed.find(line[0]) == string_view::npos) return std::nullopt;
  const string_view path = u::trim_start(line.substr(pos));
  if (path.empty()) return std::nullopt;
  return std::pair{line[0], string(path)};
}

std::optional<string> parse_cvs_quoted_path(string_view line) {
  // The order matters. In "`a.c' and `b.c'" the first pair finds "a.c", while the apostrophe pair
  // alone would span from the end of one name to the end of the next.
  static constexpr std::pair<char, char> kPairs[] = {{'`', '\''}, {'\'', '\''}, {'"', '"'}};
  for (const auto& [open, close] : kPairs) {
    const size_t a = line.find(open);
    if (a == string_view::npos) continue;
    const size_t b = line.find(close, a + 1);
    if (b == string_view::npos) continue;
    const string_view candidate = u::trim(line.substr(a + 1, b - a - 1));
    // A quoted text that does not look like a path does not end the search; the next kind of quote
    // is tried. Within one kind only the first opening quote is looked at.
    if (!candidate.empty() && looks_like_vcs_path(candidate)) return string(candidate);
  }
  return std::nullopt;
}

std::optional<VcsDocument> CvsUpdateParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  for (string_view line : trimmed_vcs_lines(text)) {
    // Drops the bare echo and the per-directory progress lines. An echo with arguments, such as
    // "cvs update -d", is not dropped and becomes a record.
    if (u::ascii_lower(line) == "cvs update" || istarts(line, "cvs update: updating ")) continue;
    if (auto sp = parse_single_char_status_path(line, "UARMDC?!")) {
      records.emplace_back(VcsRecord::FileStatus{char32_t(sp->first), std::move(sp->second)});
    } else if (bare_path_line(line)) {
      records.emplace_back(VcsRecord::FileStatus{std::nullopt, string(line)});
    } else {
      records.push_back(plain(line));
    }
  }
  return to_doc_if_any(std::move(records), 0);
}

std::optional<VcsDocument> CvsCommitParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  std::optional<string> file, revision;
  // Writes out a file that got no message line, with "checkin" as the key when no revision was
  // seen. Does nothing visible when no file is open, so it can be called at every boundary.
  const auto flush = [&] {
    if (file) records.emplace_back(VcsRecord::KeyValue{revision.value_or("checkin"), *file});
    file.reset();
    revision.reset();
  };
  for (string_view line : trimmed_vcs_lines(text)) {
    if (line.starts_with("Checking in ")) {
      string_view name = line.substr(12);
      while (name.ends_with(';')) name.remove_suffix(1);
      name = u::trim(name);
      // A name that does not look like a path opens nothing; the line then falls through and is
      // handled like any other, even as the message of a file still open.
      if (!name.empty() && looks_like_vcs_path(name)) {
        // The previous file must be written before the new name replaces it, or a file without a
        // message would be lost.
        flush();
        file = string(name);
        continue;
      }
    }
    // The dot is required, so "1.4" counts as a revision and a plain number such as "12" does not.
    const bool revision_shape =
        line.find('.') != string_view::npos &&
        std::all_of(line.begin(), line.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '_'; });
    // Only the first such line after a file name is its revision; a second one is taken as the
    // message.
    if (file && !revision && revision_shape) {
      revision = string(line);
    } else if (file) {
      // The first other line closes the file: "Checking in src/a.c;", "1.4", "fix leak" give the
      // pair "1.4" and "src/a.c", then the message "fix leak". The message record must directly
      // follow its pair. Further lines find no open file and become path or plain records.
      records.emplace_back(VcsRecord::KeyValue{revision.value_or("checkin"), *file});
      records.emplace_back(VcsRecord::Message{string(line)});
      file.reset();
      revision.reset();
    } else if (bare_path_line(line)) {
      records.emplace_back(VcsRecord::FileStatus{std::nullopt, string(line)});
    } else {
      records.push_back(plain(line));
    }
  }
  // The last file may still be open when the input ends.
  flush();
  return to_doc_if_any(std::move(records), 1);
}

std::optional<VcsDocument> CvsTagParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  string tag;
  for (string_view line : trimmed_vcs_lines(text)) {
    const auto words = u::split_white_space(line);
    if (words.size() >= 2 && u::ascii_lower(words[0]) == "cvs" && u::ascii_lower(words[1]) == "tag") {
      // Takes the first word after "cvs tag" that has no leading dash, so "cvs tag -F REL_1 src"
      // gives REL_1. If there is none, the line goes on to the rules below.
      auto it = std::find_if(words.begin() + 2, words.end(), [](string_view w) { return !w.starts_with("-"); });
      if (it != words.end()) {
        tag = string(*it);
        continue;
      }
    }
    if (istarts(line, "cvs tag: tagging ")) continue;
    // Worked out for each line because the echo may come later or repeat: "T src/a.c" is keyed
    // "tag(REL_1)" after the echo above, and just "tag" before any echo.
    const string label = tag.empty() ? "tag" : "tag(" + tag + ")";
    if (auto sp = parse_single_char_status_path(line, "T")) {
      records.emplace_back(VcsRecord::KeyValue{label, std::move(sp->second)});
    } else if (auto quoted = parse_cvs_quoted_path(line)) {
      records.emplace_back(VcsRecord::KeyValue{label, std::move(*quoted)});
    } else {
      records.push_back(plain(line));
    }
  }
  return to_doc_if_any(std::move(records), 1);
}

std::optional<VcsDocument> CvsEditParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  std::optional<string> target;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (line.starts_with("cvs edit ")) {
      const string_view arg = u::trim(line.substr(9));
      // Held back as a fallback; the echo itself is never a record at this point, whether or not
      // its argument looks like a path.
      if (!arg.empty() && looks_like_vcs_path(arg)) target = string(arg);
      continue;
    }
    if (auto path = parse_cvs_quoted_path(line)) {
      const string low = u::ascii_lower(line);
      const size_t by = low.rfind("edited by ");
      // Lowering ASCII letters keeps every byte in place, so a position found in the lowered copy
      // is valid in the original line, which keeps the name's own case. "`src/a.c' edited by dev1"
      // gives the key "edited(dev1)".
      const string_view who = by == string::npos ? string_view{} : u::trim(line.substr(by + 10));
      records.emplace_back(VcsRecord::KeyValue{who.empty() ? "edited" : "edited(" + string(who) + ")", std::move(*path)});
      target.reset();
    } else {
      records.push_back(plain(line));
    }
  }
  // Used only when the output said nothing beyond the echo: "cvs edit src/a.c" alone gives the
  // pair "edit" and "src/a.c".
  if (records.empty() && target) records.emplace_back(VcsRecord::KeyValue{"edit", *target});
  return to_doc_if_any(std::move(records), 0);
}

std::span<const vcs_plugin::NamedCompactor> compactors() {
  // Static storage keeps the returned span valid after the call. The names are lookup keys, so
  // renaming a function or parser must leave its string as the routing spells it.
  static const vcs_plugin::NamedCompactor kList[] = {
      {"CvsUpdateParser", vcs_plugin::tool_record::process_parser_of<CvsUpdateParser>},
      {"CvsCommitParser", vcs_plugin::tool_record::process_parser_of<CvsCommitParser>},
      {"CvsTagParser", vcs_plugin::tool_record::process_parser_of<CvsTagParser>},
      {"CvsEditParser", vcs_plugin::tool_record::process_parser_of<CvsEditParser>},
      {"vcs_cvs_plugin::compact_cvs_status_for_ai", compact_cvs_status_for_ai},
      {"vcs_cvs_plugin::compact_cvs_diff_for_ai", compact_cvs_diff_for_ai},
      {"vcs_cvs_plugin::compact_cvs_log_family_for_ai", compact_cvs_log_family_for_ai},
      {"vcs_cvs_plugin::compact_cvs_other_for_ai", compact_cvs_other_for_ai},
      {"vcs_cvs_plugin::compact_cvs_history_lines", compact_cvs_history_lines},
  };
  return kList;
}

}  // namespace ql::plugins::vcs_cvs_plugin
