// Perforce line functions and record parsers: where, info, labels, dirs, unshelve, resolve and revert.
#include <algorithm>

#include "plugins/vcs_p4_plugin/compactors.hpp"
#include "plugins/vcs_plugin/compact.hpp"
#include "plugins/vcs_plugin/lines.hpp"

namespace ql::plugins::vcs_p4_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;
using vcs_plugin::trimmed_vcs_lines;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// An empty view also passes, since all_of over nothing is true, so callers for whom no digits is a
// different case have to test for emptiness themselves.
bool all_digits(string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }
// Only the line is lowered, so lower_prefix must already be lower case or nothing can match.
bool istarts(string_view line, string_view lower_prefix) {
  return line.size() >= lower_prefix.size() && u::ascii_lower(line.substr(0, lower_prefix.size())) == lower_prefix;
}

}  // namespace

// Cuts the leading word from the text and hands back the remainder with its leading space removed
// but its inner spacing intact. Blank text gives nullopt, while a lone word gives an empty second
// part. Both results are views, so the text behind them must outlive them.
std::optional<std::pair<string_view, string_view>> split_first_token(string_view text) {
  const string_view t = u::trim_start(text);
  if (t.empty()) return std::nullopt;
  const auto words = u::split_white_space(t);
  const string_view first = words.front();
  // The first word begins exactly where t does because t was trimmed, so its length is also the
  // offset of the rest.
  return std::pair{first, u::trim_start(t.substr(first.size()))};
}

// Takes everything from the first "//", wherever it stands in the text, up to the next white
// space. A revision suffix stays attached: "edit //depot/a.c#3 now" gives "//depot/a.c#3".
std::optional<string> parse_p4_depot_spec(string_view text) {
  const size_t at = text.find("//");
  if (at == string_view::npos) return std::nullopt;
  const auto words = u::split_white_space(text.substr(at));
  return string(u::trim(words.front()));
}

// The first word equal to "change", in any letter case, decides the result: if no number follows
// it, later words are not tried. "Change 1234: done" gives "1234". A following word made only of
// colons or dots is stripped to nothing and comes back as an empty string rather than nullopt, so
// callers must check for that.
std::optional<string> parse_p4_change_number(string_view text) {
  const auto words = u::split_white_space(text);
  for (size_t i = 0; i < words.size(); ++i) {
    if (u::ascii_lower(words[i]) != "change") continue;
    if (i + 1 == words.size()) return std::nullopt;
    string_view n = words[i + 1];
    while (!n.empty() && (n.back() == ':' || n.back() == '.')) n.remove_suffix(1);
    if (!all_digits(n)) return std::nullopt;
    return string(n);
  }
  return std::nullopt;
}

// Shortens a count line, so "12 files restored." with the word "restored" becomes "12 restored".
// The word has to be passed in lower case because it is compared with the lowered line. The line
// must also begin with a plain number; otherwise nullopt lets the caller try another form.
std::optional<string> compact_p4_files_summary(string_view line, string_view word) {
  const string low = u::ascii_lower(line);
  const string end = " files " + string(word);
  if (!string_view(low).ends_with(end) && !string_view(low).ends_with(end + ".")) return std::nullopt;
  const auto words = u::split_white_space(line);
  if (words.empty() || !all_digits(words.front())) return std::nullopt;
  return string(words.front()) + " " + string(word);
}

// Splits at the first " - " into a path and an action, so "//depot/a.c#3 - reverted" gives
// "//depot/a.c#3" and "reverted".
std::optional<std::pair<string, string>> parse_p4_action_path_line(string_view line) {
  const string_view t = u::trim(line);
  const size_t dash = t.find(" - ");
  if (dash == string_view::npos) return std::nullopt;
  const string_view head = t.substr(0, dash);
  auto path = parse_p4_depot_spec(head);
  // A depot path before the dash wins, then one found anywhere in the line. Failing both, the
  // whole text before the dash serves as the path, which keeps local file names, including those
  // with spaces.
  if (!path) path = parse_p4_depot_spec(t);
  if (!path) {
    if (u::trim(head).empty()) return std::nullopt;
    path = string(u::trim(head));
  }
  return std::pair{std::move(*path), string(u::trim(t.substr(dash + 3)))};
}

// Shortens a byte count when the key suggests a size. Nullopt means the value is not a plain
// count, and the caller then shows it unchanged.
std::optional<string> compact_size_metadata_value(string_view key, string_view value) {
  const string k = u::ascii_lower(u::trim(key));
  if (k.find("size") == string::npos && !string_view(k).ends_with("bytes")) return std::nullopt;
  const string_view v = u::trim(value);
  if (v.empty()) return std::nullopt;
  const string low = u::ascii_lower(v);
  string_view n = low;
  // The unit is removed from the longest form to the shortest, so "2048 bytes", "2048 byte" and
  // "2048b" all leave "2048". A value such as "2kb" leaves "2k", which fails the digit test below
  // and is not rescaled.
  if (n.size() > 5 && n.ends_with(" bytes")) {
    n = u::trim(n.substr(0, n.size() - 6));
  } else if (n.size() >= 5 && n.ends_with(" byte")) {
    n = u::trim(n.substr(0, n.size() - 5));
  } else if (n.ends_with("b")) {
    n = u::trim(n.substr(0, n.size() - 1));
  }
  if (n.empty() || !all_digits(n)) return std::nullopt;
  uint64_t number = 0;
  for (char c : n) {
    const uint64_t digit = uint64_t(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. With
    // 1844674407370955161 read so far, a final 5 gives exactly UINT64_MAX and passes, while a 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  // Small counts keep their digits but lose the unit, so "512 bytes" is shown as "512".
  if (number < 1024) return string(n);
  // Within 0.05 above a whole number the shared humaniser prints that number, as rounding to the
  // nearest would.
  return vcs_plugin::compact_human_size_text(n);
}

// ---- Parsers ----

std::optional<VcsDocument> P4WhereParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (istarts(line, "p4 where")) continue;
    const auto first = split_first_token(line);
    const auto second = first ? split_first_token(first->second) : std::nullopt;
    // A set second implies a set first, so both can be dereferenced here. The local path is the
    // untouched remainder, so "//depot/a.c //ws/a.c /home/my dir/a.c" keeps the space in "/home/my
    // dir/a.c".
    if (second && first->first.size() >= 2 && second->first.size() >= 2 && first->first.starts_with("//") &&
        second->first.starts_with("//") && !second->second.empty()) {
      records.emplace_back(VcsRecord::KeyValue{"depot", string(first->first)});
      records.emplace_back(VcsRecord::KeyValue{"client", string(second->first)});
      records.emplace_back(VcsRecord::KeyValue{"local", string(second->second)});
    } else {
      records.emplace_back(VcsRecord::Verbatim{string(line)});
    }
  }
  return to_doc_if_any(std::move(records), 3);
}

// Collects known fields into slots first and emits them afterwards, so the output order is fixed
// whatever order the lines arrive in. If a known key repeats, its last value wins.
std::optional<VcsDocument> P4InfoParser::parse(string_view text) const {
  // The values index the slots array, and kSlots gives its size, so it must stay last.
  enum Slot { User, Client, Host, Root, Cwd, Server, SRoot, SDate, Ver, Case, Unicode, kSlots };
  // Keys match exactly, including case. A slot of -1 marks a field that is recognised but left out
  // of the result; removing such an entry would send the field to the extras instead.
  static constexpr std::pair<string_view, int> kKeys[] = {
      {"User name", User},       {"Client name", Client},    {"Client host", Host},       {"Client root", Root},
      {"Current directory", Cwd}, {"Server address", Server}, {"Server root", SRoot},      {"Server date", SDate},
      {"Server version", Ver},   {"Case Handling", Case},    {"Unicode enabled", Unicode}, {"Server uptime", -1},
      {"Server license", -1},    {"Client address", -1},     {"Client unknown", -1}};
  std::optional<string> slots[kSlots];
  std::vector<string> extras;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (istarts(line, "p4 info")) continue;
    // Splitting at the first colon keeps later ones in the value: "Server address: host:1666"
    // yields "host:1666".
    const size_t colon = line.find(':');
    const string_view key = colon == string_view::npos ? string_view{} : u::trim(line.substr(0, colon));
    const string_view value = colon == string_view::npos ? string_view{} : u::trim(line.substr(colon + 1));
    // Lines without a colon, or with nothing on one side of it, are kept whole among the extras.
    if (key.empty() || value.empty()) {
      extras.emplace_back(line);
      continue;
    }
    const auto known = std::find_if(std::begin(kKeys), std::end(kKeys), [&](const auto& k) { return k.first == key; });
    if (known != std::end(kKeys)) {
      if (known->second >= 0) slots[known->second] = known->second == SDate ? compact_info_timestamp(value) : string(value);
      continue;
    }
    const string k = u::ascii_lower(key);
    const string_view kv = k;
    // A separator is required before "date" unless it is the entire key, so "build_date" counts as
    // a date but "update" does not.
    const bool date = kv == "date" || (kv.size() > 4 && (kv.ends_with(" date") || kv.ends_with("_date") || kv.ends_with("-date"))) ||
                      (kv.size() >= 10 && (kv.ends_with(" timestamp") || kv.ends_with("_timestamp") || kv.ends_with("-timestamp")));
    // Dates are tested first, so a key accepted as a date never reaches the size check.
    const string shown = date ? compact_info_timestamp(value) : compact_size_metadata_value(key, value).value_or(string(value));
    extras.push_back(string(key) + ": " + shown);
  }
  std::vector<VcsRecord> records;
  // An unfilled slot yields an empty string, so the optional is never dereferenced while unset.
  const auto part = [&](string_view label, int slot) { return slots[slot] ? string(label) + *slots[slot] : string(); };
  vcs_plugin::tool_record::push_compact_raw_line(records, {part("User: ", User), part("Client: ", Client), part("Host: ", Host)});
  if (slots[Root]) records.emplace_back(VcsRecord::KeyValue{"Root", *slots[Root]});
  if (slots[Cwd]) records.emplace_back(VcsRecord::KeyValue{"Cwd", *slots[Cwd]});
  vcs_plugin::tool_record::push_compact_raw_line(records, {part("Server: ", Server), part("SRoot: ", SRoot)});
  vcs_plugin::tool_record::push_compact_raw_line(
      records, {part("SDate: ", SDate), part("Ver: ", Ver), part("Case: ", Case), part("Unicode: ", Unicode)});
  vcs_plugin::tool_record::push_compact_raw_line(records, std::move(extras));
  return to_doc_if_any(std::move(records), 3);
}

// Rebuilds each label line without the quotes around its description: "Label rel1 2024/01/02
// 'Nightly build '" becomes "Label rel1 2024/01/02 Nightly build". Lines of another shape, or with
// fewer than two words before the description, stay verbatim.
std::optional<VcsDocument> P4LabelsParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (istarts(line, "p4 labels")) continue;
    if (!line.starts_with("Label ")) {
      records.emplace_back(VcsRecord::Verbatim{string(line)});
      continue;
    }
    const string_view r = u::trim(line.substr(6));
    // Taking the first and the last quote keeps apostrophes inside the description, as in 'don't
    // use'.
    const size_t q1 = r.find('\''), q2 = r.rfind('\'');
    // One quote only: no description, the whole text is the head.
    const bool described = q1 != string_view::npos && q2 != q1;
    const string_view desc = described ? u::trim(r.substr(q1 + 1, q2 - q1 - 1)) : string_view{};
    const string_view head = described ? u::trim(r.substr(0, q1)) : r;
    const auto words = u::split_white_space(head);
    if (words.size() < 2) {
      records.emplace_back(VcsRecord::Verbatim{string(line)});
      continue;
    }
    string composed = "Label " + string(words[0]) + " " + string(words[1]);
    if (words.size() > 2) {
      const string_view w = words[2];
      const size_t digits = size_t(std::count_if(w.begin(), w.end(), is_digit));
      // The third word is kept only if it looks like a clock time: a colon, at least four digits,
      // and nothing but digits, signs, dots and colons. "10:30" passes.
      const bool time = w.size() >= 4 && w.find(':') != string_view::npos && digits >= 4 &&
                        std::all_of(w.begin(), w.end(), [](char c) { return is_digit(c) || c == '+' || c == '-' || c == '.' || c == ':'; });
      if (time) composed += " " + string(w);
    }
    if (words.size() > 3) composed += " " + string(words[3]);
    if (!desc.empty()) composed += " " + string(desc);
    records.emplace_back(VcsRecord::Verbatim{std::move(composed)});
  }
  return to_doc_if_any(std::move(records), 3);
}

// Lines starting with "//" become file records with no status letter; the rest are kept as
// written.
std::optional<VcsDocument> P4DirsParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (istarts(line, "p4 dirs")) continue;
    if (line.starts_with("//")) {
      records.emplace_back(VcsRecord::FileStatus{std::nullopt, string(line)});
    } else {
      records.emplace_back(VcsRecord::Verbatim{string(line)});
    }
  }
  return to_doc_if_any(std::move(records), 3);
}

// Tries each line as a change number, then a depot path, then a restored count, and otherwise
// keeps it with its white space collapsed. The first match wins, so reordering the branches
// changes the output.
std::optional<VcsDocument> P4UnshelveParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  std::optional<string> last;
  for (string_view line : trimmed_vcs_lines(text)) {
    // Only the bare command is dropped here; with arguments it is handled like other lines.
    if (u::ascii_lower(line) == "p4 unshelve") continue;
    // A change word without digits names no change: the line stays as written.
    if (auto n = parse_p4_change_number(line); n && !n->empty()) {
      // Comparing with the previous number folds a run of lines about one change into a single
      // commit record. A change that returns after a different one is recorded again.
      if (last != n) records.emplace_back(VcsRecord::Commit{*n});
      last = std::move(n);
    } else if (auto path = parse_p4_depot_spec(line)) {
      records.emplace_back(VcsRecord::FileStatus{std::nullopt, std::move(*path)});
    } else if (auto summary = compact_p4_files_summary(line, "restored")) {
      records.emplace_back(VcsRecord::Verbatim{std::move(*summary)});
    } else {
      records.emplace_back(VcsRecord::Verbatim{collapse_inline_whitespace(line)});
    }
  }
  return to_doc_if_any(std::move(records), 1);
}

namespace {
// Removes every leading and trailing copy of c, whether or not the two ends balance.
string strip_ends(string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return string(s);
}
}  // namespace

// File lines become records keyed by how the file was resolved, with the path as value. An action
// that is neither a resolution nor a skip falls through to the summary and plain-text handling
// below.
std::optional<VcsDocument> P4ResolveParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (u::ascii_lower(line) == "p4 resolve") continue;
    if (auto pa = parse_p4_action_path_line(line); pa && !pa->second.empty()) {
      const string& action = pa->second;
      const string low = u::ascii_lower(action);
      if (low.size() > 14 && low.starts_with("resolved using ")) {
        // The offset 15 is the length of "resolved using ", including its final space.
        string method = action.starts_with("resolved using ") ? action.substr(15) : action;
        method = strip_ends(strip_ends(u::trim(method), '"'), '\'');
        // The method is empty when only quotes followed the prefix, as in resolved using "", so a
        // generic key stands in. The path is moved out only here, after the action has been read.
        records.emplace_back(VcsRecord::KeyValue{method.empty() ? "resolve" : method, std::move(pa->first)});
        continue;
      }
      if (low.size() >= 7 && low.starts_with("skipped")) {
        records.emplace_back(VcsRecord::KeyValue{"skip", std::move(pa->first)});
        continue;
      }
    }
    const string low = u::ascii_lower(line);
    if (low.find("resolved") != string::npos && low.find("conflict") != string::npos) {
      string_view l = line;
      while (l.ends_with('.')) l.remove_suffix(1);
      // Trailing dots are already gone, so "3 files resolved, 1 conflicts remaining." ends up as
      // "3 resolved, 1 conflicts". Singular and plural need separate replacements because each
      // pattern includes the space after the noun.
      string s = vcs_plugin::replace_every(string(l), " files ", " ");
      s = vcs_plugin::replace_every(std::move(s), " conflict remaining", " conflict");
      s = vcs_plugin::replace_every(std::move(s), " conflicts remaining", " conflicts");
      records.emplace_back(VcsRecord::Verbatim{std::move(s)});
    } else {
      records.emplace_back(VcsRecord::Verbatim{collapse_inline_whitespace(line)});
    }
  }
  return to_doc_if_any(std::move(records), 0);
}

// A file line counts as reverted only when its whole action is that word, in any letter case. A
// count such as "4 files reverted" has no " - ", so it reaches the summary branch and becomes "4
// reverted".
std::optional<VcsDocument> P4RevertParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  for (string_view line : trimmed_vcs_lines(text)) {
    if (u::ascii_lower(line) == "p4 revert") continue;
    if (auto pa = parse_p4_action_path_line(line); pa && u::ascii_lower(pa->second) == "reverted") {
      records.emplace_back(VcsRecord::FileStatus{U'R', std::move(pa->first)});
    } else if (auto summary = compact_p4_files_summary(line, "reverted")) {
      records.emplace_back(VcsRecord::Verbatim{std::move(*summary)});
    } else {
      records.emplace_back(VcsRecord::Verbatim{collapse_inline_whitespace(line)});
    }
  }
  return to_doc_if_any(std::move(records), 0);
}

}  // namespace ql::plugins::vcs_p4_plugin
