// Subversion info, list and property records, and the line and value helpers every parser of the tool
// shares.
#include <algorithm>

#include "core/utils/unicode.hpp"
#include "plugins/vcs_git_plugin/error_lines.hpp"
#include "plugins/vcs_plugin/compact.hpp"
#include "plugins/vcs_plugin/lines.hpp"
#include "plugins/vcs_svn_plugin/parser.hpp"

namespace ql::plugins::vcs_svn_plugin {

namespace u = core::utils;
namespace tr = vcs_plugin::tool_record;
using std::string;
using std::string_view;

// ---- Lines and flags ----

std::vector<SvnLine> svn_lines(string_view text) {
  // The result holds views rather than copies, so the buffer behind `text` has to outlive the
  // returned vector. `raw` keeps its leading blanks because the property parser measures
  // indentation on it.
  std::vector<SvnLine> out;
  vcs_plugin::any_vcs_line(text, [&](string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back({line, u::trim(line)});
    return false;
  });
  return out;
}

// Only `text` is folded, by adding 32 to the bytes 'A' to 'Z', so the prefix must be passed in
// lower case: "SVN Info x" matches "svn info", but a prefix written "SVN" would match nothing that
// contains those letters. Bytes outside ASCII have to be equal as they stand.
bool ascii_istarts_with(string_view text, string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// The empty check comes first because `all_of` over nothing is true, and callers rely on at least
// one digit being there.
bool all_ascii_digits(string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The line has to be trimmed already, since the tool word is looked for at its very start. "svn:
// E155011: locked" has its first ": " at 3, so the rest is "E155011: locked" and the result is
// "!svn: E155011: locked".
std::optional<string> svn_error_flag(string_view line) {
  // "svn: E155011: ...", "svnadmin: warning: W..." : a tool word beginning with "svn", then its code.
  if (line.starts_with("svn")) {
    const size_t colon = line.find(": ");
    // A blank before the colon means the line opens with a phrase and not with a bare tool word,
    // so "svn info: E1" is not flagged.
    if (colon != string_view::npos && line.substr(0, colon).find(' ') == string_view::npos) {
      const string_view rest = line.substr(colon + 2);
      // The digit after the 'E' tells an error code from an ordinary word: "svn: Exported" stays
      // unflagged.
      if (rest.starts_with("warning:") || (rest.size() > 1 && rest[0] == 'E' && rest[1] >= '0' && rest[1] <= '9')) {
        return concat({"!", line});
      }
    }
  }
  return std::nullopt;
}

// The tool's own form is tried first and gets its "!" there. For other lines, a change made by the
// shared normalizer is the sign that it saw an error; an unchanged line means there is nothing to
// flag.
std::optional<string> svn_failure_flag(string_view line) {
  if (auto own = svn_error_flag(line)) return own;
  string flagged = vcs_git_plugin::normalize_error_line(line);
  if (flagged != line) return flagged;
  return std::nullopt;
}

// ---- Values ----

std::optional<string> compact_svn_schedule(string_view value) {
  // "normal" is the ordinary schedule, so it is dropped in any letter case; any other value is
  // kept in its own spelling.
  const string_view v = u::trim(value);
  if (v.empty() || u::ascii_lower(v) == "normal") return std::nullopt;
  return string(v);
}

std::optional<string> compact_human_size_token(string_view token) {
  // A number with grouping commas is refused rather than converted, and the callers here then keep
  // the token as written.
  if (token.find(',') != string_view::npos) return std::nullopt;
  return vcs_plugin::compact_human_size_text(token, vcs_plugin::SizeForm::Bare);
}

namespace {

bool ends_with_any(string_view s, std::initializer_list<string_view> ends) {
  return std::any_of(ends.begin(), ends.end(), [&](string_view e) { return s.ends_with(e); });
}

// The unit is cut from a lower-case copy and the number is shortened only if pure digits remain.
// "1536 bytes" and "1536B" both reach the conversion as "1536"; "12 KB" leaves "12 k", which is no
// plain count, so the value comes back in its original spelling.
string size_value(string_view v) {
  if (v.empty()) return string(v);
  const string w = u::ascii_lower(v);
  string_view n = w;
  if (n.ends_with(" bytes")) {
    n = u::trim(n.substr(0, n.size() - 6));
  } else if (n.ends_with(" byte")) {
    n = u::trim(n.substr(0, n.size() - 5));
  } else if (n.ends_with("b")) {
    n = u::trim(n.substr(0, n.size() - 1));
  }
  if (all_ascii_digits(n)) {
    if (auto short_form = compact_human_size_token(n)) return *short_form;
  }
  return string(v);
}

// The value is shortened by what its key ends with or contains, dates being tested before sizes.
// The separator in the date endings matters: "commit date" is a date, while "update" ends in the
// same four letters and is not.
string other_value(string_view key, string_view value) {
  const string k = u::ascii_lower(key);
  const bool date = k == "date" || ends_with_any(k, {" date", "_date", "-date", " timestamp", "_timestamp", "-timestamp"});
  if (date) return compact_info_timestamp(value);
  if (k.find("size") != string::npos || k.ends_with("bytes")) return size_value(value);
  return string(value);
}

// A plain file is the usual case and yields nothing, so only other kinds are printed. An unknown
// kind passes through in lower case instead of being lost.
std::optional<string> normalized_kind(string_view value) {
  const string k = u::ascii_lower(u::trim(value));
  if (k.empty() || k == "file") return std::nullopt;
  if (k == "directory") return "dir";
  if (k == "symlink") return "link";
  return k;
}

// What one target of `svn info` says, in either form.
struct InfoGroup {
  // An unset field means the target did not state it, or stated the usual value, and it is left
  // out of the output.
  std::optional<string> path, wcroot, url, rel_url, root, rev, kind, schedule, author, last_rev, date;
  std::optional<string> depth, uuid, commit_rev;  // the XML form only
  // Lines and values that no field takes, in the order read; they are printed after the fields of
  // the same target.
  std::vector<string> others;
  bool any = false;  // a value or a line has been taken

  // A labelled value, printed only when present.
  using Part = std::pair<string_view, const std::optional<string>*>;
  // The list holds pointers to the group's own fields, so each call has to be used up before the
  // group is reset. With `rev` "42" and `kind` unset, the labels "Rev: " and "Kind: " give the
  // single part "Rev: 42".
  static std::vector<string> parts(std::initializer_list<Part> list) {
    std::vector<string> out;
    for (const auto& [label, value] : list) {
      if (*value) out.push_back(concat({label, **value}));
    }
    return out;
  }

  // Writes the target gathered so far and then resets the whole group, so no value can leak into
  // the next target. Without `any` set it writes nothing, which makes a call on an empty group
  // harmless.
  void flush_plain(std::vector<VcsRecord>& out) {
    if (!any) return;
    if (path) out.emplace_back(VcsRecord::KeyValue{"Path", *path});
    if (wcroot) out.emplace_back(VcsRecord::KeyValue{"WCRoot", *wcroot});
    // The relative URL takes the place of the full one when both were given; the repository root
    // beside it still tells where it belongs.
    push_compact_raw_line(out, parts({rel_url ? Part{"RelURL: ", &rel_url} : Part{"URL: ", &url}, {"Repo: ", &root}}));
    push_compact_raw_line(out, parts({{"Rev: ", &rev}, {"Kind: ", &kind}, {"Sched: ", &schedule},
                                     {"Author: ", &author}, {"LastRev: ", &last_rev}, {"Date: ", &date}}));
    push_compact_raw_line(out, std::move(others));
    *this = InfoGroup{};
  }

  // The XML twin of `flush_plain`, with the same guard and reset. It runs at a new entry, at a
  // closing entry tag and at the end of the text; the guard keeps these overlapping calls from
  // printing a target twice.
  void flush_xml(std::vector<VcsRecord>& out) {
    if (!any) return;
    if (path) out.emplace_back(VcsRecord::KeyValue{"Path", *path});
    if (wcroot) out.emplace_back(VcsRecord::KeyValue{"WCRoot", *wcroot});
    push_compact_raw_line(out, parts({{"URL: ", &url}, {"Repo: ", &root}}));
    // Stays unset, and so unprinted, when the UUID has fewer than 8 bytes or when byte 8 is a
    // UTF-8 continuation byte (top bits 10), since a cut there would split a character.
    // "a1b2c3d4-0000" gives "a1b2c3d4".
    std::optional<string> short_uuid;
    // The first 8 bytes of the UUID, when they end on a character boundary.
    if (uuid && uuid->size() >= 8 && (uuid->size() == 8 || (static_cast<unsigned char>((*uuid)[8]) & 0xC0) != 0x80)) {
      short_uuid = uuid->substr(0, 8);
    }
    push_compact_raw_line(out, parts({{"Rev: ", &rev}, {"Kind: ", &kind}, {"Depth: ", &depth},
                                     {"UUID: ", &short_uuid}}));
    push_compact_raw_line(out, parts({{"CommitRev: ", &commit_rev}, {"Author: ", &author}, {"Date: ", &date}}));
    push_compact_raw_line(out, std::move(others));
    *this = InfoGroup{};
  }
};

bool starts_with_url_scheme(string_view t) {
  for (string_view scheme : {"https://", "http://", "svn://", "ssh://", "file://"}) {
    if (t.starts_with(scheme)) return true;
  }
  return false;
}

// The form is chosen from the whole text. An echoed command that mentions xml settles it at once;
// otherwise both an echoed command and an XML opening must be present, in either order. An XML
// opening alone is not enough, and the text is then read as the plain form.
bool use_xml_form(const std::vector<SvnLine>& lines) {
  bool command = false, marker = false;
  for (const SvnLine& l : lines) {
    if (l.trimmed.empty()) continue;
    if (ascii_istarts_with(l.trimmed, "svn info")) {
      if (u::ascii_lower(l.trimmed).find("xml") != string::npos) return true;
      command = true;
    } else if (l.trimmed.starts_with("<?xml") || l.trimmed.starts_with("<info>")) {
      marker = true;
    }
  }
  return command && marker;
}

}  // namespace

// ---- Info, plain form ----

std::vector<VcsRecord> compact_svn_info_records(string_view text) {
  const std::vector<SvnLine> lines = svn_lines(text);
  // The XML reader splits the text again for itself, so nothing from the plain pass carries over.
  if (use_xml_form(lines)) return compact_svn_info_xml_records(text);
  std::vector<VcsRecord> out;
  InfoGroup g;
  for (const SvnLine& l : lines) {
    const string_view t = l.trimmed;
    // Skipped before `any` is set, so a text that holds only the echoed command yields no records.
    if (t.empty() || ascii_istarts_with(t, "svn info")) continue;
    g.any = true;
    // Failure lines have to be caught before the split at the colon, which would turn "svn:
    // E155010: x" into a key "svn".
    if (auto flagged = svn_error_flag(t)) {
      g.others.push_back(std::move(*flagged));
      continue;
    }
    if (starts_with_url_scheme(t)) {
      g.others.emplace_back(t);
      continue;
    }
    const size_t colon = t.find(':');
    const string_view key = colon == string_view::npos ? string_view{} : u::trim(t.substr(0, colon));
    const string_view value = colon == string_view::npos ? string_view{} : u::trim(t.substr(colon + 1));
    if (key.empty() || value.empty()) {
      g.others.emplace_back(t);
      continue;
    }
    // Every target of the output opens with its path: the values before it belong to the one before.
    if (key == "Path" && g.path) {
      g.flush_plain(out);
      // The flush has just cleared `any`, but the current line is still to be stored in the new
      // group. Without this, a target made of a path alone would rest on the cleared flag and be
      // lost.
      g.any = true;
    }
    // Keys are compared exactly, letter case included. The schedule and the kind may store nothing
    // when the value is the usual one. The repository UUID is singled out at the end of the chain
    // only to be dropped; every other unknown key is kept under its own name.
    if (key == "Path") g.path = string(value);
    else if (key == "Working Copy Root Path") g.wcroot = string(value);
    else if (key == "URL") g.url = string(value);
    else if (key == "Relative URL") g.rel_url = string(value);
    else if (key == "Repository Root") g.root = string(value);
    else if (key == "Revision") g.rev = string(value);
    else if (key == "Node Kind") g.kind = normalized_kind(value);
    else if (key == "Schedule") g.schedule = compact_svn_schedule(value);
    else if (key == "Last Changed Author") g.author = string(value);
    else if (key == "Last Changed Rev") g.last_rev = string(value);
    else if (key == "Last Changed Date") g.date = compact_info_timestamp(value);
    else if (key != "Repository UUID") g.others.push_back(concat({key, ": ", other_value(key, value)}));
  }
  // No further path line follows the last target, so it has to be written here.
  g.flush_plain(out);
  return out;
}

// ---- Info, XML form ----

std::optional<string> xml_tag_text(string_view line, string_view open, string_view close) {
  // The closing tag is searched only after the opening one, and both must stand on this line. An
  // empty element gives an empty string, not nothing, so the caller still counts the line as
  // taken.
  const size_t a = line.find(open);
  if (a == string_view::npos) return std::nullopt;
  const string_view rest = line.substr(a + open.size());
  const size_t b = rest.find(close);
  if (b == string_view::npos) return std::nullopt;
  return string(u::trim(rest.substr(0, b)));
}

// Skips the tag name, then reads name="value" pairs from left to right. The tag <entry kind="dir"
// path="a b"> gives kind = dir and path = a b; blanks inside the quotes belong to the value.
std::vector<std::pair<string, string>> parse_xml_attrs(string_view line) {
  std::vector<std::pair<string, string>> out;
  string_view s = line;
  while (s.starts_with('<')) s.remove_prefix(1);
  s = u::trim_start(s);
  size_t pos = 0;
  // A tag with no white space after its name has no attributes, so <entry> returns the empty list.
  bool found_space = false;
  while (pos < s.size()) {
    size_t next = pos;
    if (u::is_white_space(u::decode_utf8(s, next))) {
      found_space = true;
      break;
    }
    pos = next;
  }
  if (!found_space) return out;
  s.remove_prefix(pos);
  while (true) {
    // Each turn takes one pair and goes on behind its closing quote, so an '=' inside a value is
    // never taken for the next separator. The '>' left after the last pair has no '=' and ends the
    // loop.
    const size_t eq = s.find('=');
    if (eq == string_view::npos) break;
    const string_view name = u::trim(s.substr(0, eq));
    string_view after = u::trim_start(s.substr(eq + 1));
    // A value not in double quotes, or not closed, ends the reading; the pairs found before it are
    // still returned.
    if (!after.starts_with('"')) break;
    after.remove_prefix(1);
    const size_t close = after.find('"');
    if (close == string_view::npos) break;
    if (!name.empty()) out.emplace_back(string(name), string(after.substr(0, close)));
    s = after.substr(close + 1);
  }
  return out;
}

// True when nothing but white space remains once the tags are taken out. The caller uses it to
// drop lines of bare structure while keeping lines that carry text.
bool is_pure_xml_markup(string_view line) {
  const string_view t = u::trim(line);
  if (t.empty()) return true;
  if (t.size() >= 2 && t.starts_with("<?") && t.ends_with(">")) return true;
  string joined;
  size_t pos = 0;
  while (true) {
    // The line is cut at each '<' and every piece loses what stands up to its first '>'.
    // "<a>x</a>" gives the pieces "", "a>x" and "/a>", of which "x" remains, so it is not pure
    // markup. A piece without '>' is kept whole, so an unclosed tag counts as text.
    const size_t lt = t.find('<', pos);
    const string_view part = t.substr(pos, lt == string_view::npos ? string_view::npos : lt - pos);
    const size_t gt = part.find('>');
    joined += gt == string_view::npos ? part : part.substr(gt + 1);
    if (lt == string_view::npos) break;
    pos = lt + 1;
  }
  return u::trim(joined).empty();
}

std::vector<VcsRecord> compact_svn_info_xml_records(string_view text) {
  std::vector<VcsRecord> out;
  InfoGroup g;
  string gathered;       // an opening entry or commit tag written over several lines, up to its ">"
  // While this is set, every line belongs to the unfinished tag and no other rule may look at it.
  bool gathering = false;
  const auto take_tag = [&g](string_view tag) {
    // Both tags carry a `revision` attribute with a different meaning: on an entry it is the
    // target's revision, on a commit the one that goes out as CommitRev.
    const bool entry = tag.starts_with("<entry");
    for (auto& [name, value] : parse_xml_attrs(tag)) {
      if (entry) {
        if (name == "path") g.path = value;
        else if (name == "kind") g.kind = value;
        else if (name == "wcroot") g.wcroot = value;
        else if (name == "revision") g.rev = value;
      } else if (name == "revision") {
        g.commit_rev = value;
      }
    }
    g.any = true;
  };
  for (const SvnLine& l : svn_lines(text)) {
    const string_view t = l.trimmed;
    if (t.empty()) continue;
    if (gathering) {
      // The blank stands in for the line break. Without it "<entry" and the attribute on the next
      // line would run together, and the attribute reader would find no end of the tag name.
      gathered += ' ';
      gathered += t;
      if (t.find('>') == string_view::npos) continue;
      gathering = false;
      take_tag(gathered);
      continue;
    }
    if (ascii_istarts_with(t, "svn info")) continue;
    if (auto flagged = svn_error_flag(t)) {
      g.others.push_back(std::move(*flagged));
      g.any = true;
      continue;
    }
    if (t.starts_with("<entry") || t.starts_with("<commit")) {
      // Closes a preceding entry whose end tag was not seen. After a normal end tag the group is
      // already empty and this does nothing; failure lines read before the first entry come out
      // here as a group of their own.
      if (t.starts_with("<entry")) g.flush_xml(out);  // a new target
      gathering = t.find('>') == string_view::npos;   // its attributes go on over the next lines
      if (gathering) gathered = string(t);
      else take_tag(t);
      continue;
    }
    static constexpr std::pair<string_view, string_view> kTags[] = {
        {"<url>", "</url>"},       {"<root>", "</root>"},       {"<uuid>", "</uuid>"}, {"<wcroot>", "</wcroot>"},
        {"<depth>", "</depth>"},   {"<author>", "</author>"},   {"<date>", "</date>"}};
    // Entry i belongs to tag i of `kTags`, so both lists must keep the same order and length. The
    // pointers stay valid across targets because a flush resets the group in place.
    std::optional<string>* const fields[] = {&g.url, &g.root, &g.uuid, &g.wcroot, &g.depth, &g.author, &g.date};
    bool taken = false;
    // The first tag of the table found on the line wins, so a line fills one field at most.
    for (size_t i = 0; i < std::size(kTags) && !taken; ++i) {
      if (auto v = xml_tag_text(t, kTags[i].first, kTags[i].second)) {
        *fields[i] = std::move(*v);
        g.any = true;
        taken = true;
      }
    }
    // Text that fits no field is kept, while structural lines such as "</commit>" are dropped.
    if (!taken && !is_pure_xml_markup(t)) {
      g.others.emplace_back(t);
      g.any = true;
    }
    // Comes after the fields are taken, so a value on the same line as the closing tag still goes
    // to this entry.
    if (t.find("</entry>") != string_view::npos) g.flush_xml(out);
  }
  if (gathering) g.others.push_back(gathered);  // a tag never closed: its text, as read
  g.flush_xml(out);
  return out;
}

std::optional<VcsDocument> SvnInfoParser::parse(string_view text) const {
  return to_doc_if_any(compact_svn_info_records(text), 3);
}

// ---- List ----

bool looks_like_hhmm_token(string_view token) {
  // The length is tested first so that index 2 exists. Only the shape is checked, not the range:
  // "09:05" passes and so does "99:99", while "9:05" does not.
  return token.size() == 5 && token[2] == ':' && all_ascii_digits(token.substr(0, 2)) && all_ascii_digits(token.substr(3));
}

namespace {

// Shape only, four, two and two digits around the dashes; month and day are not checked against a
// calendar. The length test guards the fixed indexes.
bool is_iso_date(string_view w) {
  return w.size() == 10 && w[4] == '-' && w[7] == '-' && all_ascii_digits(w.substr(0, 4)) &&
         all_ascii_digits(w.substr(5, 2)) && all_ascii_digits(w.substr(8, 2));
}

// One leading '+' is allowed for the digit test, but the conversion of the whole token, sign
// included, has the last word.
bool is_size_number(string_view w) {
  string_view d = w;
  if (d.starts_with('+')) d.remove_prefix(1);
  if (!all_ascii_digits(d)) return false;
  return compact_human_size_token(w).has_value();
}

string joined_with_size(std::vector<string_view> f, std::optional<size_t> size_at) {
  // Declared before the words are joined because the word list holds views, and the replaced word
  // points into this string. The list itself is taken by value, since one of its words is
  // overwritten.
  string size;
  if (size_at && *size_at < f.size()) {
    if (auto s = compact_human_size_token(f[*size_at])) {
      size = std::move(*s);
      f[*size_at] = size;
    }
  }
  return collapse_inline_whitespace([&] {
    string all;
    for (string_view w : f) (all += w) += ' ';
    return all;
  }());
}

}  // namespace

// Tries the row forms from the strictest to the loosest: a row opening with a dash or an ISO date,
// a verbose row, then a bare path. Nothing is returned when none fits, and the caller keeps the
// line verbatim.
std::optional<string> parse_svn_list_entry(string_view line) {
  const std::vector<string_view> f = u::split_white_space(line);
  const size_t n = f.size();
  if (n == 0) return std::nullopt;
  if ((f[0] == "-" && n >= 2) || (n >= 4 && is_iso_date(f[0]))) {
    // The size stands one word later when a time follows the date: "2024-01-05 10:30 alice 2048
    // a.txt" has it at 3, "2024-01-05 alice 2048 a.txt" at 2. If that word is no size, the row is
    // joined unchanged.
    std::optional<size_t> size_at;
    if (n >= 5 && looks_like_hhmm_token(f[1])) size_at = 3;
    else if (n >= 4) size_at = 2;
    return joined_with_size(f, size_at);
  }
  // A verbose row: revision, author, an optional lock mark, size, month, day, time or year, name.
  if (n >= 6 && all_ascii_digits(f[0])) {
    // A single non-digit character after the author is the lock mark and shifts the size to 3. In
    // "42 alice O 2048 Jan 05 10:30 a.txt" the size is word 3; without the "O" it is word 2. A
    // one-digit size such as "7" is not mistaken for a mark.
    const size_t s = (n >= 7 && f[2].size() == 1 && !all_ascii_digits(f[2])) ? 3 : 2;
    // The count comes first, as the later tests read up to word s + 3 and a name must still
    // follow. A directory row without a size, "42 alice Jan 05 10:30 src/", has only 6 words,
    // fails here and is returned whole by the trailing slash test below.
    if (n >= s + 5 && is_size_number(f[s]) && f[s + 1].size() == 3 && !f[s + 2].empty() && f[s + 2].size() <= 2 &&
        all_ascii_digits(f[s + 2]) && (looks_like_hhmm_token(f[s + 3]) || (f[s + 3].size() == 4 && all_ascii_digits(f[s + 3])))) {
      return joined_with_size(f, s);
    }
  }
  // The whole line is tried before its last word, so a name with blanks in it is not cut down to
  // its tail.
  if (line.ends_with('/') || looks_like_vcs_path(line)) return string(line);
  if (f.back().ends_with('/') || looks_like_vcs_path(f.back())) return string(f.back());
  return std::nullopt;
}

std::optional<VcsDocument> SvnListParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  for (const SvnLine& l : svn_lines(text)) {
    const string_view t = l.trimmed;
    if (t.empty() || (t.size() >= 8 && ascii_istarts_with(t, "svn list"))) continue;
    // Failure lines go first, since one that ends in a path could otherwise pass for an entry.
    if (auto flagged = svn_error_flag(t)) {
      records.emplace_back(VcsRecord::Verbatim{std::move(*flagged)});
    } else if (auto entry = parse_svn_list_entry(t)) {
      records.emplace_back(VcsRecord::FileStatus{std::nullopt, std::move(*entry)});
    } else {
      records.emplace_back(VcsRecord::Verbatim{string(t)});
    }
  }
  return to_doc_if_any(std::move(records), 3);
}

// ---- Properties ----

namespace {

// The text between the first and the last single quote of the line, trimmed; nothing when blank.
std::optional<string> quoted_target(string_view line) {
  // Reaching to the last quote keeps an apostrophe inside the name: "Properties on 'it's':" gives
  // "it's". Equal positions mean a lone quote, which encloses nothing.
  const size_t a = line.find('\'');
  const size_t b = line.rfind('\'');
  if (a == string_view::npos || b == a) return std::nullopt;
  const string_view inner = u::trim(line.substr(a + 1, b - a - 1));
  if (inner.empty()) return std::nullopt;
  return string(inner);
}

// The properties of one target while they are being read. Entries are already in their
// "name=value" form when they are joined.
struct PropBlock {
  std::optional<string> target;
  std::vector<string> entries;
  size_t entry_indent = 0;  // the indentation of the block's property names

  // A block without entries prints nothing, not even its target, and every call leaves the block
  // empty. Target "src" with the entries "a=1" and "b=2" gives "PROPS:src | a=1; b=2".
  void flush(std::vector<VcsRecord>& out) {
    if (!entries.empty()) {
      string joined;
      for (const string& e : entries) {
        if (!joined.empty()) joined += "; ";
        joined += e;
      }
      out.emplace_back(VcsRecord::Verbatim{target ? concat({"PROPS:", *target, " | ", joined}) : concat({"PROPS:", joined})});
    }
    *this = PropBlock{};
  }
};

}  // namespace

// Takes the first pair of quotes, unlike `quoted_target`, because lines such as "'src/a.c' locked
// by user 'bob'." quote a second thing after the path. Text that does not look like a path is
// refused.
std::optional<string> parse_svn_first_quoted_path(string_view line) {
  const size_t a = line.find('\'');
  if (a == string_view::npos) return std::nullopt;
  const size_t b = line.find('\'', a + 1);
  if (b == string_view::npos) return std::nullopt;
  const string_view inner = u::trim(line.substr(a + 1, b - a - 1));
  if (inner.empty() || !looks_like_vcs_path(inner)) return std::nullopt;
  return string(inner);
}

std::optional<VcsDocument> SvnPropParser::parse(string_view text) const {
  std::vector<VcsRecord> records;
  PropBlock block;
  for (const SvnLine& l : svn_lines(text)) {
    const string_view t = l.trimmed;
    if (t.empty()) continue;
    if (ascii_istarts_with(t, "svn propget") || ascii_istarts_with(t, "svn propset") ||
        ascii_istarts_with(t, "svn proplist")) {
      continue;
    }
    // Written at once, while the open block waits for its flush, so a failure line in the middle
    // of a block comes out ahead of that block.
    if (auto flagged = svn_error_flag(t)) {
      records.emplace_back(VcsRecord::Verbatim{std::move(*flagged)});
      continue;
    }
    if (t.starts_with("Properties on ")) {
      // The previous target's block has to be written before its target is replaced.
      block.flush(records);
      block.target = quoted_target(t);
      continue;
    }
    constexpr string_view kSet = "property '";
    if (t.starts_with(kSet)) {
      // The search starts behind the opening words, and the separator is 10 characters long, hence
      // the offset used for the target. "property 'svn:eol-style' set on 'a.c'" gives the key "set
      // svn:eol-style" and the value "a.c".
      const size_t sep = t.find("' set on '", kSet.size());
      if (sep != string_view::npos) {
        string_view target = t.substr(sep + 10);
        while (target.ends_with('\'')) target.remove_suffix(1);
        records.emplace_back(VcsRecord::KeyValue{concat({"set ", t.substr(kSet.size(), sep - kSet.size())}), string(target)});
        continue;
      }
    }
    // Measured on the raw line, as the trimmed one has lost the blanks that tell names from
    // values.
    const size_t indent = l.raw.size() - u::trim_start(l.raw).size();
    // An unindented line belongs to no block, so it is kept as it is and does not end the open
    // one.
    if (indent == 0) {
      records.emplace_back(VcsRecord::Verbatim{string(t)});
      continue;
    }
    // A property name stands at the block's first indentation, its value lines deeper; a name keeps its
    // colons ("svn:ignore"), an older verbose form gives "name : value" on one line.
    if (block.entries.empty() || indent <= block.entry_indent) {
      // Only the first entry sets the level; later lines at this depth or less start a new
      // property. With "svn:ignore" at 2 blanks, a line at 4 is one of its values and a line at 2
      // is the next name.
      if (block.entries.empty()) block.entry_indent = indent;
      const size_t sep = t.find(" : ");
      block.entries.push_back(sep == string_view::npos ? string(t)
                                                       : string(u::trim(t.substr(0, sep))) + "=" +
                                                             string(u::trim(t.substr(sep + 3))));
      continue;
    }
    string& last = block.entries.back();
    // The first value line is joined to the name with '=', the following ones with a blank:
    // "svn:ignore", "*.o", "*.a" become "svn:ignore=*.o *.a". An entry that already got its value
    // on the name's line goes straight to the blank.
    last += last.find('=') == string::npos ? '=' : ' ';
    last += t;
  }
  // The last block has no header after it to trigger its flush.
  block.flush(records);
  return to_doc_if_any(std::move(records), 3);
}

}  // namespace ql::plugins::vcs_svn_plugin
