// Mercurial changeset listings, diffs, status and the commands that change the repository or list its
// names, read into records. Claims nothing by itself: the compact routing hands it hg output only. What
// a rewrite may lose: changeset field labels, file-header dates, blank lines and the echoed subcommand
// of status and a few change commands; every changeset, path, hunk and body line stays.
#include "plugins/vcs_hg_plugin/parser.hpp"

#include <charconv>

#include "core/utils/unicode.hpp"
#include "plugins/vcs_hg_plugin/lines.hpp"

namespace ql::plugins::vcs_hg_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;
using Line = VcsRecord::Plain;
using PathOrLine = VcsRecord::FileStatus;

namespace {

// A plain range test accepts any char value. std::isdigit would be undefined for the negative
// values that bytes of UTF-8 text can have where char is signed.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An unsigned 32-bit decimal: an optional "+", then digits only.
std::optional<uint32_t> parse_u32(string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  // One "+" has been removed by now, so "+5" passes while "++5", "-5" and a lone "+" are refused
  // here.
  if (word.empty() || !std::all_of(word.begin(), word.end(), is_digit)) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Digits alone do not guarantee a fit: "4294967295" is accepted, while "4294967296" makes
  // from_chars report an out-of-range result and gives nothing.
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// `t` as a path record when it is one, else as a line: both print `t`.
VcsRecord path_or_line(string_view t) {
  if (looks_like_vcs_path(t)) return PathOrLine{std::nullopt, string(t)};
  return Line{string(t)};
}

// Digits, ":" and hexadecimal digits, as a changeset written "7:0a1b2c".
bool is_rev_and_hash(string_view word) {
  const size_t colon = word.find(':');
  // Both sides of the first colon must hold something, so "7:" and ":0a1b" fail. A second colon
  // fails as well, since it is not a hexadecimal digit.
  if (colon == string_view::npos || colon == 0 || colon + 1 == word.size()) return false;
  return std::all_of(word.begin(), word.begin() + colon, is_digit) &&
         std::all_of(word.begin() + colon + 1, word.end(), is_hex);
}

string_view first_word(string_view text) {
  auto words = u::split_white_space(text);
  return words.empty() ? string_view{} : words.front();
}

// Only `t` is lowered, so the prefixes must be given in lower case or they can never match.
bool lowered_starts_with_any(string_view t, std::initializer_list<string_view> prefixes) {
  if (prefixes.size() == 0) return false;
  const string low = u::ascii_lower(t);
  return std::any_of(prefixes.begin(), prefixes.end(), [&](string_view p) { return string_view(low).starts_with(p); });
}

// "--- a/x.c<TAB>date" -> "--- a/x.c".
string_view up_to_tab(string_view t) { return t.substr(0, t.find('\t')); }

// Where a diff walk stands: inside a hunk the "@@" header's line counts say how many old and new lines
// are still to come; a header without counts keeps the hunk open while lines carry a body sign.
struct HunkState {
  bool open = false;
  bool counted = false;
  // The counts are read as 32-bit values and held in 64 bits, so adding the two cannot overflow.
  uint64_t old_left = 0, new_left = 0;

  // Opens the hunk as uncounted first and upgrades it once both ranges have been read. A header
  // that cannot be parsed therefore still leaves a hunk open, which take() then follows by the
  // body signs alone.
  void start(string_view header) {
    open = true;
    counted = false;
    // "@@ -a[,b] +c[,d] @@"
    auto count_of = [](string_view range, uint64_t& left) {
      const size_t comma = range.find(',');
      // In a unified diff a range without a comma covers one line, so "@@ -3 +3 @@" expects one
      // old and one new line.
      if (comma == string_view::npos) return left = 1, true;
      auto n = parse_u32(range.substr(comma + 1));
      if (!n) return false;
      left = *n;
      return true;
    };
    const auto words = u::split_white_space(header);
    if (words.size() < 3 || words[0] != "@@" || !words[1].starts_with('-') || !words[2].starts_with('+')) return;
    if (!count_of(words[1], old_left) || !count_of(words[2], new_left)) return;
    counted = true;
    // For "@@ -1,3 +1,4 @@" the counts are 3 and 4 and the hunk stays open. With both at zero
    // there is no body to wait for, and the hunk closes at once.
    open = old_left + new_left > 0;
  }
  // Takes the untrimmed line when it belongs to the open hunk (a body sign, or an empty context line
  // of a counted hunk) and counts it; any other line closes the hunk and is not taken.
  bool take(string_view raw) {
    if (!open) return false;
    // An empty line stands for an empty context line whose leading blank was lost. The test below
    // accepts it in a counted hunk alone, because without counts it could just as well be the end
    // of the hunk.
    const char sign = raw.empty() ? ' ' : raw[0];
    const bool body = sign == ' ' || sign == '+' || sign == '-' || sign == '\\';
    if (!body || (raw.empty() && !counted)) {
      open = false;
      return false;
    }
    // A line starting with a backslash is a remark about the line before it, such as a missing
    // final line feed, and belongs to neither side's count.
    if (!counted || sign == '\\') return true;
    // A context line uses up one line on both sides, a signed line one on its own side. With 3 old
    // and 4 new lines, three context lines and one "+" line close the hunk, so a following "---
    // a/x.c" is read as a file header and not as a removed line. The tests against zero keep the
    // unsigned counts from wrapping.
    if ((sign == ' ' || sign == '-') && old_left > 0) --old_left;
    if ((sign == ' ' || sign == '+') && new_left > 0) --new_left;
    open = old_left + new_left > 0;
    return true;
  }
};


}  // namespace

// ---- Field helpers ----

std::optional<string_view> strip_hg_field_prefix(string_view line, string_view prefix) {
  // Removes the padding after the label too: "user:        dev" with the prefix "user:" gives
  // "dev". Letter case counts, and blanks in front of the label must already be gone.
  if (!line.starts_with(prefix)) return std::nullopt;
  return u::trim_start(line.substr(prefix.size()));
}

// Tries three forms in turn: the part before the at sign inside angle brackets, the part before a
// bare at sign, then the whole text trimmed. "Dev <dev@host>" and "dev@host" both become "@dev",
// while "Dev" stays "Dev".
string extract_hg_author(string_view s) {
  const size_t lt = s.find('<');
  if (lt != string_view::npos) {
    const size_t gt = s.find('>');
    // At least one character must stand between the brackets. The test also rejects a ">" that
    // comes before the "<", for which the length computed below would wrap around.
    if (gt != string_view::npos && gt >= lt + 2) {
      string_view inner = s.substr(lt + 1, gt - lt - 1);
      // Without an at sign find returns npos and substr keeps the whole inner text, so "Dev <dev>"
      // gives "@dev" as well.
      inner = inner.substr(0, inner.find('@'));
      if (!inner.empty()) return "@" + string(inner);
    }
  }
  if (const size_t at = s.find('@'); at != string_view::npos) {
    string_view local = u::trim(s.substr(0, at));
    if (!local.empty()) return "@" + string(local);
  }
  return string(u::trim(s));
}

bool looks_like_hg_weekday(string_view word) {
  for (string_view d : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) {
    if (word == d) return true;
  }
  return false;
}

// Checks the shape alone, two digits three times with colons between them, and not the range of
// the hours, minutes or seconds.
bool looks_like_hg_time_token(string_view word) {
  if (word.size() != 8 || word[2] != ':' || word[5] != ':') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (!is_digit(word[i])) return false;
  }
  return true;
}

bool looks_like_hg_year(string_view word) { return word.size() == 4 && std::all_of(word.begin(), word.end(), is_digit); }

std::optional<string> compact_hg_date_value(string_view text) {
  const auto words = u::split_white_space(text);
  // Five words are needed so that index i + 3 exists even when a weekday comes first and i is 1.
  if (words.size() < 5) return std::nullopt;
  // "Thu Jan 01 00:00:00 1970 +0000" starts reading at word 1, the same text without "Thu" at word
  // 0. Both give "1970-01-01 00:00:00". If a part does not fit, nothing is returned and the caller
  // prints the date as written.
  const size_t i = looks_like_hg_weekday(words[0]) ? 1 : 0;
  const auto month = vcs_plugin::tool_record::month_number(words[i]);
  const auto day = parse_u32(words[i + 1]);
  if (!month || !day || !looks_like_hg_time_token(words[i + 2]) || !looks_like_hg_year(words[i + 3])) {
    return std::nullopt;
  }
  auto two = [](uint32_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); };
  return string(words[i + 3]) + "-" + two(uint32_t(*month)) + "-" + two(*day) + " " + string(words[i + 2]);
}

// The suffix is matched with exactly one blank before the bracket, so runs of blanks must be
// collapsed first, as HgBranchesParser does. "default 7:0a1b (inactive)" becomes "default
// 7:0a1b~".
string compact_hg_branch_line(string_view line) {
  constexpr string_view kInactive = " (inactive)";
  if (!line.ends_with(kInactive)) return string(line);
  return string(line.substr(0, line.size() - kInactive.size())) + "~";
}

// All or nothing: one piece of another shape makes the whole line unrecognised, so that no text is
// lost from a line that merely resembles a summary. "3 files updated, 1 files merged" becomes "3
// updated, 1 merged".
std::optional<string> compact_hg_update_summary_line(string_view line) {
  string out;
  size_t pieces = 0;
  size_t pos = 0;
  // After the last piece pos is line.size() + 1, which ends the loop. The value line.size() itself
  // is still allowed, for an empty line or a comma at the very end, and yields an empty piece that
  // is skipped.
  while (pos <= line.size()) {
    size_t comma = line.find(',', pos);
    if (comma == string_view::npos) comma = line.size();
    string_view piece = without_trailing_dots(u::trim(line.substr(pos, comma - pos)));
    pos = comma + 1;
    if (piece.empty()) continue;
    const auto words = u::split_white_space(piece);
    if (words.size() != 3 || !parse_u32(words[0]) || (words[1] != "file" && words[1] != "files")) return std::nullopt;
    if (words[2] != "updated" && words[2] != "merged" && words[2] != "removed" && words[2] != "unresolved") {
      return std::nullopt;
    }
    if (pieces++ > 0) out += ", ";
    out += string(words[0]) + " " + string(words[2]);
  }
  if (pieces == 0) return std::nullopt;
  return out;
}

// Tries the forms from the most to the least certain and appends at most one record. False means
// that nothing was added and the caller has to place the line itself. `raw` carries the body sign
// and the indentation, `t` is the same line trimmed.
bool parse_generic_patch_or_stat_line(string_view raw, string_view t, std::vector<VcsRecord>& out, bool in_hunk) {
  const bool body_sign = !raw.empty() && (raw[0] == ' ' || raw[0] == '+' || raw[0] == '-');
  // This comes first because a removed line whose own text starts with "-- " looks just like a
  // "--- " file header. Inside a hunk it must stay body text with its spacing intact.
  if (in_hunk && (body_sign || raw.starts_with('\\'))) {
    out.emplace_back(VcsRecord::Verbatim{string(raw)});
    return true;
  }
  for (string_view p : {"index ", "new file mode ", "deleted file mode ", "old mode ", "new mode ", "similarity index ",
                        "rename from ", "rename to ", "Binary files ", "--- ", "+++ ", "*** "}) {
    if (!t.starts_with(p)) continue;
    // These three prefixes name a file and may carry a date after a tab, which is cut off. The
    // other lines in the list are kept whole.
    const bool header = p == "--- " || p == "+++ " || p == "*** ";
    out.emplace_back(Line{string(header ? up_to_tab(t) : t)});
    return true;
  }
  if (t.starts_with("@@")) {
    out.emplace_back(VcsRecord::Compact{string(t)});
    return true;
  }
  // Outside a hunk a signed line still counts as patch text. The "+++" and "---" forms that reach
  // this point have no blank after them, so they are neither file headers nor taken as body.
  if (body_sign && !t.starts_with("+++") && !t.starts_with("---")) {
    out.emplace_back(VcsRecord::Verbatim{string(raw)});
    return true;
  }
  // Takes stat lines such as "a.cpp | 3 ++-" that start in the first column. An indented one has a
  // blank as its first character and was already kept verbatim by the test above.
  if (contains(t, " | ") && t.find_first_of("+-") != string_view::npos) {
    out.emplace_back(VcsRecord::Raw{string(t)});
    return true;
  }
  return false;
}

std::optional<std::pair<char32_t, string>> parse_simple_status_path(string_view line) {
  const string_view t = u::trim(line);
  // Four bytes make t[2] and the text behind it valid to read in the loop below.
  if (t.size() < 4) return std::nullopt;
  size_t after = 0;
  const char32_t status = u::decode_utf8(t, after);
  // The two-column form is tried before the one-column form. "MM src/a.cpp" has its blank at index
  // 2, "M src/a.cpp" at index 1. The status returned is the first code point in either case.
  for (size_t blank : {size_t{2}, size_t{1}}) {
    if (t[blank] != ' ') continue;
    string_view path = u::trim(t.substr(blank + 1));
    if (looks_like_vcs_path(path)) return std::pair{status, string(path)};
  }
  return std::nullopt;
}

// Splits at the first place where two white-space characters stand side by side, as in padded
// columns. "main line   7:0a1b" gives "main line" and "7:0a1b", since the single blank inside the
// name does not count.
std::optional<std::pair<string, string>> split_on_repeated_whitespace(string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t first_end = pos;
    const char32_t a = u::decode_utf8(text, first_end);
    if (!u::is_white_space(a)) {
      pos = first_end;
      continue;
    }
    if (first_end >= text.size()) return std::nullopt;
    size_t second_end = first_end;
    const char32_t b = u::decode_utf8(text, second_end);
    if (!u::is_white_space(b)) {
      // The second character is known not to be white space, so the scan continues behind it and
      // not merely behind the first.
      pos = second_end;
      continue;
    }
    string_view left = u::trim_end(text.substr(0, pos));
    string_view right = u::trim_start(text.substr(second_end));
    // A run at the very start or end leaves one side empty. That counts as no split at all, and no
    // later run is looked for.
    if (left.empty() || right.empty()) return std::nullopt;
    return std::pair{string(left), string(right)};
  }
  return std::nullopt;
}

// ---- Changeset engine ----

string enforce_hg_changeset_boundaries(string_view text) {
  constexpr string_view kHeader = "changeset:";
  string out;
  out.reserve(text.size() + 16);
  size_t copied = 0;
  for (size_t at = text.find(kHeader); at != string_view::npos; at = text.find(kHeader, at + kHeader.size())) {
    if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') continue;
    // Only a label followed by a revision and hash is split off, so a commit message that mentions
    // "changeset: something" stays in one piece.
    if (!is_rev_and_hash(first_word(text.substr(at + kHeader.size())))) continue;
    out.append(text.substr(copied, at - copied));
    out += '\n';
    // The label itself is not copied yet: it becomes the start of the next stretch, which the next
    // match or the final append writes out.
    copied = at;
  }
  out.append(text.substr(copied));
  return out;
}

// Walks the lines in one of three states: inside a hunk, inside a changeset, or between them. The
// fields of a changeset gather in one record, "CH:7:0a1b OW:@dev CM:Fix" for instance, and other
// lines become records of their own in their original place. skip_prefixes must be in lower case.
std::vector<VcsRecord> parse_hg_changeset_like_records(string_view text,
                                                       std::initializer_list<string_view> skip_prefixes) {
  struct Field {
    string_view prefix, label;
  };
  static constexpr Field kFields[] = {{"branch:", "BR:"}, {"user:", "OW:"},       {"tag:", "tag:"},
                                      {"date:", "DT:"},   {"summary:", "CM:"},    {"parent:", "parent:"},
                                      {"bookmark:", "bookmark:"}};
  const string normalized = enforce_hg_changeset_boundaries(text);
  std::vector<VcsRecord> out;
  string pending;  // the fields of the changeset being read, joined by blanks
  bool in_changeset = false;
  auto flush = [&] {
    if (pending.empty()) return;
    out.emplace_back(Line{std::move(pending)});
    // A string that has been moved from holds an unspecified value, so it is cleared before the
    // next changeset's fields are added.
    pending.clear();
  };
  auto add_field = [&](string_view label, string_view value) {
    if (!pending.empty()) pending += ' ';
    pending += label;
    pending += value;
  };
  HunkState hunk;  // patches printed with the changesets: their body lines are never headers
  for_each_hg_line(normalized, [&](string_view line) {
    const string_view t = u::trim(line);
    // The hunk sees the line before any other test, blank ones included. A context line reading
    // "user: x" would otherwise be taken for a field, and an uncounted blank line would put the
    // hunk's counts out of step. Blank body lines are counted here but not printed.
    if (hunk.take(line)) {
      if (!t.empty()) out.emplace_back(VcsRecord::Verbatim{string(line)});
      return;
    }
    if (t.empty() || lowered_starts_with_any(t, skip_prefixes)) return;
    if (auto rest = strip_hg_field_prefix(t, "changeset:")) {
      // A new header ends the changeset before it, so two entries need no blank line between them.
      flush();
      add_field("CH:", *rest);
      in_changeset = true;
      return;
    }
    // Field labels have a meaning only after a "changeset:" line. Elsewhere a line such as "user:
    // x" is ordinary text and is printed as it stands. A label that occurs twice, like "tag:", is
    // added twice.
    if (in_changeset) {
      for (const Field& f : kFields) {
        auto rest = strip_hg_field_prefix(t, f.prefix);
        if (!rest) continue;
        if (f.prefix == "user:") {
          add_field(f.label, extract_hg_author(*rest));
        } else if (f.prefix == "date:") {
          auto date = compact_hg_date_value(*rest);
          add_field(f.label, date ? string_view(*date) : *rest);
        } else {
          add_field(f.label, *rest);
        }
        return;
      }
    }
    // These progress lines are dropped before the flush below, so they do not end a changeset.
    if (lowered_starts_with_any(t, {"comparing with ", "searching for changes"})) return;
    // The gathered fields must be written out before the line that ended them, or the records
    // would come out of order.
    flush();
    in_changeset = false;
    // Starts the count for the lines that follow. There is no return here, so the header itself
    // moves on and is recorded further down.
    if (t.starts_with("@@")) hunk.start(t);
    if (t.starts_with("diff -r ")) {
      const auto words = u::split_white_space(t);
      if (looks_like_vcs_path(words.back())) {
        out.emplace_back(Line{"DIFF://" + string(words.back())});
        return;
      }
    }
    if (t.starts_with("--- ") || t.starts_with("+++ ")) {
      if (t.find('\t') != string_view::npos) {
        out.emplace_back(Line{string(up_to_tab(t))});
      } else {
        const auto words = u::split_white_space(t);
        out.emplace_back(Line{words.size() < 2 ? string(t) : string(words[0]) + " " + string(words[1])});
      }
      return;
    }
    if (looks_like_vcs_path(t) && !contains(t, ":") && t.size() <= 199) {
      out.emplace_back(PathOrLine{std::nullopt, string(t)});
    } else {
      out.emplace_back(Line{string(t)});
    }
  });
  // The last changeset has no line after it to end it, so without this call it would be missing
  // from the result.
  flush();
  return out;
}

// ---- Log family ----

bool is_hg_log_compact_oneline(string_view text) {
  bool styled = false, listing = false, broken = false;
  for_each_hg_line(text, [&](string_view line) {
    const string_view l = u::trim_start(line);
    if (broken || l.empty()) return;
    if (l.starts_with("hg log")) {
      styled = styled || contains(u::ascii_lower(l), "--style");
      return;
    }
    // A listing line starts with its revision number and has a bracketed part somewhere, like
    // "5[tip] 9f8e Merge (dev, 1970-01-01)".
    if (!is_digit(l.front()) || !contains(l, " (")) {
      broken = true;
      return;
    }
    listing = true;
  });
  return !broken && listing && styled;
}

// Reads the lines into entries first and prints them afterwards, because whether author and date
// can be said once at the top is known only when all entries have been compared.
std::vector<VcsRecord> parse_hg_log_compact_oneline(string_view text) {
  struct Entry {
    string word, rest, author, date;
  };
  std::vector<Entry> entries;
  for_each_hg_line(text, [&](string_view line) {
    const string_view t = u::trim(line);
    if (t.empty() || line.starts_with("hg log")) return;
    // The last " (" is the one that opens author and date, so brackets within the description stay
    // in `head`.
    const size_t open = t.rfind(" (");
    string head(t), author, date;
    if (open != string_view::npos) {
      head = string(t.substr(0, open));
      string_view tail = t.substr(open + 2);
      while (tail.ends_with(')')) tail.remove_suffix(1);
      if (const size_t comma = tail.find(", "); comma != string_view::npos) {
        author = string(u::trim(tail.substr(0, comma)));
        date = string(u::trim(tail.substr(comma + 2)));
      } else {
        author = string(tail);
      }
    }
    // "5[tip] 9f8e Merge" -> "5 tip 9f8e Merge".
    if (const size_t lb = head.find('['); lb != string::npos) {
      const size_t rb = head.find(']', lb);
      // Rewrites the first bracket pair only when no second "[" opens inside it. When there is no
      // further "[", find returns npos, which is greater than rb, and the test holds.
      if (rb != string::npos && head.find('[', lb + 1) > rb) {
        string rewritten = head.substr(0, lb) + " " + head.substr(lb + 1, rb - lb - 1);
        if (string_view after = u::trim_start(string_view(head).substr(rb + 1)); !after.empty()) {
          rewritten += " ";
          rewritten += after;
        }
        head = std::move(rewritten);
      }
    }
    Entry e;
    if (const size_t blank = head.find(' '); blank != string::npos) {
      e.word = head.substr(0, blank);
      e.rest = string(u::trim_start(string_view(head).substr(blank + 1)));
    } else {
      e.word = head;
    }
    e.author = std::move(author);
    e.date = std::move(date);
    entries.push_back(std::move(e));
  });
  auto joined = [](std::initializer_list<const string*> parts, string_view sep) {
    string out;
    for (const string* p : parts) {
      if (p->empty()) continue;
      if (!out.empty()) out += sep;
      out += *p;
    }
    return out;
  };
  // These point into `entries`, which must not grow from here on, since a reallocation would leave
  // them dangling.
  const string* first_author = nullptr;
  const string* first_date = nullptr;
  bool uniform = true;
  for (const Entry& e : entries) {
    if (!e.author.empty()) {
      if (!first_author) first_author = &e.author;
      uniform = uniform && e.author == *first_author;
    }
    if (!e.date.empty()) {
      if (!first_date) first_date = &e.date;
      uniform = uniform && e.date == *first_date;
    }
  }
  // Sharing needs at least one author and one date. Without this, entries that have neither would
  // count as uniform and the null pointers would be read below.
  uniform = uniform && first_author && first_date;
  std::vector<VcsRecord> out;
  // Two entries that both end in "(dev, 1970-01-01)" are printed below one line "OW:dev
  // DT:1970-01-01", each without its own brackets. When the values differ, this line is left out
  // and each entry keeps what it has.
  if (uniform) out.emplace_back(Line{"OW:" + extract_hg_author(*first_author) + " DT:" + *first_date});
  for (const Entry& e : entries) {
    string line = joined({&e.word, &e.rest}, " ");
    if (!uniform && (!e.author.empty() || !e.date.empty())) {
      line += " (" + joined({&e.author, &e.date}, ", ") + ")";
    }
    out.emplace_back(Line{std::move(line)});
  }
  return out;
}

namespace {
// The echoed command doubles as a skip prefix, so "hg heads -t" is dropped together with its
// arguments. It has to be in lower case.
std::optional<VcsDocument> changesets(string_view text, string_view echo) {
  return to_doc_if_any(parse_hg_changeset_like_records(text, {echo}), 1);
}
}  // namespace

std::optional<VcsDocument> HgLogParser::parse(string_view text) const {
  // The one-line style has no "changeset:" labels for the general reader to find, so it is tested
  // for first.
  if (is_hg_log_compact_oneline(text)) return to_doc_if_any(parse_hg_log_compact_oneline(text), 1);
  return changesets(text, "hg log");
}
std::optional<VcsDocument> HgHeadsParser::parse(string_view text) const { return changesets(text, "hg heads"); }
std::optional<VcsDocument> HgParentsParser::parse(string_view text) const { return changesets(text, "hg parents"); }
std::optional<VcsDocument> HgIncomingParser::parse(string_view text) const { return changesets(text, "hg incoming"); }
std::optional<VcsDocument> HgOutgoingParser::parse(string_view text) const { return changesets(text, "hg outgoing"); }

// ---- Diff, status and change commands ----


std::optional<VcsDocument> HgDiffParser::parse(string_view text) const {
  std::vector<VcsRecord> out;
  HunkState hunk;
  for_each_hg_line(text, [&](string_view raw) {
    const string_view t = u::trim(raw);
    if (hunk.take(raw)) {
      // The result needs no check: a line that the hunk took and that is not blank starts with a
      // body sign or a backslash, and the in_hunk branch accepts both.
      if (!t.empty()) parse_generic_patch_or_stat_line(raw, t, out, true);
      return;
    }
    if (t.empty()) return;
    if (t.starts_with("diff -r ")) {
      const auto words = u::split_white_space(t);
      const string_view file = words.back();
      if (!looks_like_vcs_path(file)) return;
      string revisions;
      for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] != "-r") continue;
        if (!revisions.empty()) revisions += ' ';
        revisions += words[i + 1];
      }
      out.emplace_back(Line{"DIFF://" + string(file) + (revisions.empty() ? "" : " (" + revisions + ")")});
      return;
    }
    if (t.starts_with("diff --git ")) {
      string_view file = first_word(t.substr(11));
      if (file.starts_with("a/")) file.remove_prefix(2);
      if (looks_like_vcs_path(file)) {
        out.emplace_back(Line{"DIFF://" + string(file)});
        return;
      }
    }
    if (parse_generic_patch_or_stat_line(raw, t, out)) {
      // Counting starts after the header has been recorded, so the header is not counted as a body
      // line itself.
      if (t.starts_with("@@")) hunk.start(t);
      return;
    }
    out.push_back(path_or_line(t));
  });
  return to_doc_if_any(std::move(out), 2);
}

std::optional<VcsDocument> HgStatusParser::parse(string_view text) const {
  std::vector<VcsRecord> out;
  for_each_hg_line(text, [&](string_view line) {
    const string_view t = u::trim(line);
    if (t.empty()) return;
    const string low = u::ascii_lower(t);
    // Drops the echoed command in its long and short forms, arguments included. "hg st" must be
    // the whole line or be followed by a blank, so a longer word that merely begins with "st" is
    // not caught by it. process_parser puts the block's first line back in front.
    if (low.starts_with("hg status") || low == "hg st" || low.starts_with("hg st ")) return;
    if (auto status = parse_simple_status_path(t)) {
      out.emplace_back(PathOrLine{status->first, std::move(status->second)});
    } else {
      out.push_back(path_or_line(t));
    }
  });
  return to_doc_if_any(std::move(out), 0);
}

std::optional<VcsDocument> HgCommitParser::parse(string_view text) const {
  std::vector<VcsRecord> out;
  bool in_file_list = false;
  for_each_output_line(text, "hg commit", [&](string_view t) {
    if (ascii_iequals(t, "committing files:")) {
      in_file_list = true;
      return;
    }
    // The changeset line also closes the file list. When nothing follows the words, no record is
    // made.
    if (auto rest = trimmed_rest(t, "committed changeset ")) {
      if (!rest->empty()) out.emplace_back(VcsRecord::Commit{string(*rest)});
      in_file_list = false;
      return;
    }
    // Inside the file list each line is tried as a path. Outside it, a line with a colon or of 200
    // bytes or more is taken for a message without asking.
    if (in_file_list || (!contains(t, ":") && t.size() <= 199)) {
      out.push_back(path_or_line(t));
    } else {
      out.emplace_back(Line{string(t)});
    }
  });
  return to_doc_if_any(std::move(out), 1);
}

std::optional<VcsDocument> HgMergeParser::parse(string_view text) const {
  std::vector<VcsRecord> out;
  for_each_output_line(text, "hg merge", [&](string_view t) {
    // Just a shortcut: the forms tested inside are all longer than 12 bytes, so a shorter line
    // cannot match them.
    if (t.size() > 12) {
      if (auto rest = trimmed_rest(t, "merging with ")) {
        // "merging with feature..." becomes "merge feature". If nothing but dots follows, the line
        // is not consumed here and is kept by the code below.
        if (string_view r = without_trailing_dots(*rest); !r.empty()) {
          out.emplace_back(Line{"merge " + string(r)});
          return;
        }
      }
      if (auto rest = trimmed_rest(t, "Auto-merging "); rest && !rest->empty()) {
        out.emplace_back(Line{"Auto-merging " + string(*rest)});
        return;
      }
      if (ascii_iequals(t, "merge completed")) return;
    }
    if (auto summary = compact_hg_update_summary_line(t)) {
      out.emplace_back(Line{std::move(*summary)});
    } else {
      out.push_back(path_or_line(t));
    }
  });
  return to_doc_if_any(std::move(out), 1);
}

std::optional<VcsDocument> HgBackoutParser::parse(string_view text) const {
  std::vector<VcsRecord> out;
  bool in_changeset = false;
  for_each_output_line(text, "hg backout", [&](string_view t) {
    // A bare "changeset:" label makes no record, but it opens the changeset so that a later
    // "summary: " line is recognised.
    if (t.size() == 10 && ascii_iequals(t, "changeset:")) {
      in_changeset = true;
      return;
    }
    if (auto rest = trimmed_rest(t, "backing out changeset ")) {
      out.emplace_back(Line{"backout target: " + string(*rest)});
      return;
    }
    if (t.starts_with("changeset: ")) {
      in_changeset = true;
      if (string_view rest = u::trim(t.substr(10)); !rest.empty()) out.emplace_back(VcsRecord::Commit{string(rest)});
      return;
    }
    // The summary is read as a message only after a changeset label, and it closes that changeset.
    // Without a label before it, the same line is kept as plain text.
    if (in_changeset && t.starts_with("summary: ")) {
      out.emplace_back(VcsRecord::Message{string(u::trim(t.substr(8)))});
      in_changeset = false;
      return;
    }
    if (t.starts_with("backed out changeset ") || ascii_iequals(t, "changeset backed out")) {
      out.emplace_back(Line{"backed out"});
      return;
    }
    out.emplace_back(Line{string(t)});
  });
  return to_doc_if_any(std::move(out), 1);
}

std::optional<VcsDocument> HgBookmarksParser::parse(string_view text) const {
  std::vector<VcsRecord> out;
  for_each_output_line(text, "hg bookmarks", [&](string_view t) {
    if (t.starts_with("no bookmarks set")) {
      out.emplace_back(Line{"no bookmarks"});
      return;
    }
    // The star of the active bookmark is taken off before the split and put back without a blank,
    // so "* main   7:0a1b" becomes "*main 7:0a1b". Left in place, a star with two blanks after it
    // would be split off as if it were the name.
    const string_view marker = t.starts_with('*') ? "*" : "";
    if (auto parts = split_on_repeated_whitespace(u::trim(t.substr(marker.size())))) {
      out.emplace_back(Line{string(marker) + parts->first + " " + parts->second});
    } else {
      out.emplace_back(Line{collapse_inline_whitespace(t)});
    }
  });
  return to_doc_if_any(std::move(out), 1);
}

std::optional<VcsDocument> HgBranchesParser::parse(string_view text) const {
  std::vector<VcsRecord> out;
  for_each_output_line(text, "hg branches", [&](string_view t) {
    // Splitting first keeps a branch name with single blanks in one piece. The rest is collapsed
    // before compact_hg_branch_line looks for its suffix, which it finds only after a single
    // blank.
    auto parts = split_on_repeated_whitespace(t);
    const string line = parts ? parts->first + " " + collapse_inline_whitespace(parts->second)
                              : collapse_inline_whitespace(t);
    out.emplace_back(Line{compact_hg_branch_line(line)});
  });
  return to_doc_if_any(std::move(out), 1);
}

std::optional<VcsDocument> HgCloneParser::parse(string_view text) const {
  std::vector<VcsRecord> out;
  // Uses the plain line walk because the echo normally carries a source and a destination.
  // for_each_output_line would skip it only if it read exactly "hg clone".
  for_each_hg_line(text, [&](string_view line) {
    const string_view t = u::trim(line);
    const string l = u::ascii_lower(t);
    if (t.empty() || l == "hg clone" || l.starts_with("hg clone ")) return;
    if (auto rest = trimmed_rest(t, "destination directory:")) {
      if (!rest->empty()) out.emplace_back(Line{"dest: " + string(*rest)});
      return;
    }
    for (string_view noise : {"adding manifests", "adding changesets", "adding file changes", "searching for changes",
                              "requesting all changes"}) {
      // The whole lowered line must equal the progress message, so a line that says more than that
      // is kept.
      if (l == noise) return;
    }
    if (l.starts_with("cloning from ")) return;
    if (auto rest = trimmed_rest(t, "updating to branch "); rest && !rest->empty()) {
      out.emplace_back(Line{"branch: " + string(*rest)});
      return;
    }
    // Shortens the closing count of files, for example "3 files updated, 0 files merged" to "3
    // updated, 0 merged". A line in another form, such as an error, is kept word for word.
    if (auto summary = compact_hg_update_summary_line(t)) {
      out.emplace_back(Line{std::move(*summary)});
    } else {
      out.emplace_back(Line{string(t)});
    }
  });
  return to_doc_if_any(std::move(out), 1);
}

}  // namespace ql::plugins::vcs_hg_plugin
