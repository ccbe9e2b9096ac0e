// Line helpers of the git parsers: tests, rewriters, record builders and hash shortening.
#include <algorithm>

#include "plugins/vcs_git_plugin/records.hpp"

namespace ql::plugins::vcs_git_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;

namespace {

// Matches the 10xxxxxx bytes that follow the lead byte of a UTF-8 character; the prefix map steps
// over them so that a cut does not split a character.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// matched again. `from` must not be empty, or the loop would not end.
void replace_all(string& s, string_view from, string_view to) {
  for (size_t pos = s.find(from); pos != string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// The echo of a pull, fetch or push and its progress lines.
bool is_transfer_chatter(string_view t, string_view echo) {
  // Only the line is lowered, so `echo` must be given in lower case. substr clamps, so a line
  // shorter than the echo simply compares unequal.
  return u::ascii_lower(t.substr(0, echo.size())) == echo || is_git_transfer_noise(t);
}

// Lines a reader must see in transfer output: errors (flagged) and refused ref updates.
std::optional<string> transfer_failure_line(string_view t) {
  // The prefixes are anchored, so the line must come in trimmed: git indents a refused update as "
  // ! [rejected]".
  if (t.starts_with("fatal: ") || t.starts_with("error: ")) return normalize_error_line(t);
  if (t.starts_with("! ")) return string(t);
  return std::nullopt;
}

}  // namespace

string_view first_untrimmed_nonblank_line(string_view text) {
  string_view found;
  vcs_plugin::any_vcs_line(text, [&](string_view line) {
    if (u::trim(line).empty()) return false;
    found = line;
    return true;
  });
  return found;
}

// Takes the first line whatever it holds: there is no blank test as in
// first_untrimmed_nonblank_line, so a blank first line gives an empty string.
string first_line_lowered(string_view text) {
  string first;
  vcs_plugin::any_vcs_line(text, [&](string_view line) {
    first = u::ascii_lower(u::trim(line));
    return true;
  });
  return first;
}

string process_parser(const VcsParser& parser, string_view text) { return print_document(text, parser.parse(text)); }

// Puts the first nonblank input line, normally the echoed command, above the rendered records.
// parse_git_pull_records, for one, drops the echo, so it is not printed twice. Without a document
// the input comes back unchanged.
string print_document(string_view text, const std::optional<VcsDocument>& doc) {
  const string_view anchor = first_untrimmed_nonblank_line(text);
  if (!doc) return string(text);
  string out(anchor);
  out += '\n';
  for (const VcsRecord& r : doc->records) {
    out += render(r);
    out += '\n';
  }
  // The trim removes the final newline and also the indentation of the first line; if nothing is
  // left, the input is returned rather than an empty result.
  const string_view kept = u::trim(out);
  return kept.empty() ? string(text) : string(kept);
}

bool is_git_hint_line(string_view line) { return line.starts_with("hint: ") || line.starts_with("(use \"git"); }

bool is_git_transfer_noise(string_view line) {
  for (string_view p : {"Counting objects:", "Compressing objects:", "Receiving objects:", "Resolving deltas:",
                        "Writing objects:", "Total ", "remote: Counting", "remote: Compressing", "remote: Total"}) {
    if (line.starts_with(p)) return true;
  }
  return false;
}

// A slash or backslash is enough at any length; without one, only three extensions count. "a/b"
// and "README.md" pass, "Makefile" does not.
bool looks_like_vcs_path(string_view token) {
  if (token.empty()) return false;
  if (token.find_first_of("/\\") != string_view::npos) return true;
  if (token.size() < 3) return false;
  const string lower = u::ascii_lower(token);
  return lower.ends_with(".rs") || lower.ends_with(".md") || lower.ends_with(".txt");
}

string extract_author_local(string_view text) { return vcs_plugin::tool_record::svn_author(text); }

// Keeps the first space of each run, also at the start of the text; tabs are left alone.
string collapse_multi_spaces(string_view text) {
  string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ' && !out.empty() && out.back() == ' ' && i > 0 && text[i - 1] == ' ') continue;
    out += text[i];
  }
  return out;
}

string join_words(const std::vector<string_view>& words, size_t from, string_view sep) {
  string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += sep;
    out += words[i];
  }
  return out;
}

string compact_diff_stat_line(string_view line) { return string(u::trim(line)); }

// " 3 files changed, 10 insertions(+), 2 deletions(-)" becomes "3 files, 10 ins, 2 del". Singular
// and plural need separate patterns because they match literally.
string compact_git_summary_line(string_view line) {
  string s(line);
  replace_all(s, " files changed", " files");
  replace_all(s, " file changed", " file");
  replace_all(s, " insertions(+)", " ins");
  replace_all(s, " insertion(+)", " ins");
  replace_all(s, " deletions(-)", " del");
  replace_all(s, " deletion(-)", " del");
  return string(u::trim(s));
}

// "1a2b3c4 HEAD@{0}: checkout: moving from main to dev" becomes "1a2b3c4 HEAD@{0}: co:main->dev".
// An entry that breaks this shape at any step is only trimmed.
string compact_git_reflog_line(string_view line) {
  const string_view t = u::trim(line);
  const size_t colon = t.find(": ");
  if (colon == string_view::npos) return string(t);
  constexpr string_view kMoving = "checkout: moving from ";
  const string_view rest = t.substr(colon + 2);
  if (!rest.starts_with(kMoving)) return string(t);
  const string_view tail = rest.substr(kMoving.size());
  const size_t to = tail.find(" to ");
  if (to == string_view::npos) return string(t);
  return string(t.substr(0, colon)) + ": co:" + string(u::trim(tail.substr(0, to))) + "->" +
         string(u::trim(tail.substr(to + 4)));
}

// An empty word also yields true, so callers must check the length themselves, as
// collect_git_log_hash_candidates does.
bool is_hex_word(string_view w) {
  return std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The sign may stand anywhere in the line, so a binary row passes through the "->" in "Bin 0 -> 10
// bytes".
bool is_diff_stat_row(string_view line) {
  return line.find(" | ") != string_view::npos && line.find_first_of("+-") != string_view::npos;
}

bool is_diff_summary_row(string_view line) {
  return line.find("file") != string_view::npos &&
         (line.find("changed") != string_view::npos || line.find("insertion") != string_view::npos ||
          line.find("deletion") != string_view::npos);
}

// Tries the strict two-column form first, where the position of a blank carries meaning, then a
// looser form for re-spaced rows. " M a.txt" gives (".M", "a.txt"), "M  a.txt" gives ("M",
// "a.txt") and "MM a.txt" gives ("MM", "a.txt").
std::optional<std::pair<string, string>> parse_simple_status_path(string_view line) {
  // The status codes " MTADRCU?!", tested without a search: most lines handed here are not rows.
  constexpr auto is_code = [](char c) {
    switch (c) {
      case ' ': case 'M': case 'T': case 'A': case 'D': case 'R': case 'C': case 'U': case '?': case '!': return true;
      default: return false;
    }
  };
  // A path after the code: one word, a quoted name or a rename "old -> new".
  auto path_of = [](string_view rest) -> std::optional<string> {
    const string_view p = u::trim(rest);
    if (p.empty()) return std::nullopt;
    const bool quoted = p.size() >= 2 && p.front() == '"' && p.back() == '"';
    const bool blank = std::any_of(p.begin(), p.end(), [](char c) { return c == ' ' || c == '\t'; });
    // Unquoted text with blanks and no arrow is taken for prose, so a sentence that happens to
    // start with a code letter does not become a row.
    if (!quoted && blank && p.find(" -> ") == string_view::npos) {
      return std::nullopt;
    }
    return string(p);
  };
  // Only the end is trimmed: a leading blank is the first status column and must survive.
  string_view raw = u::trim_end(line);
  // Four bytes are the least a row can have: two codes, a space and one path byte. Two blank codes
  // mean indented text and are left to the looser form below.
  if (raw.size() >= 4 && is_code(raw[0]) && is_code(raw[1]) && raw[2] == ' ' && !(raw[0] == ' ' && raw[1] == ' ')) {
    if (auto path = path_of(raw.substr(3))) {
      const char x = raw[0], y = raw[1];
      string code;
      if (x == y && (x == '?' || x == '!')) {
        code = string(1, x);
      } else if (x == ' ') {
        // The dot holds the place of the blank first column, so ".M" stays distinct from "M",
        // which stands for a change in the first column only.
        code = string(".") + y;
      } else if (y == ' ') {
        code = string(1, x);
      } else {
        code = string{x, y};
      }
      return std::pair{std::move(code), std::move(*path)};
    }
  }
  // Indented or otherwise re-spaced rows: the first character is the code.
  const string_view s = u::trim(line);
  if (s.size() < 3) return std::nullopt;
  size_t pos = 0;
  const char32_t first = u::decode_utf8(s, pos);
  // The range test must precede the narrowing cast: U+014D would otherwise shrink to 0x4D and pass
  // as 'M'.
  const bool valid_code = first < 0x80 && is_code(char(first));
  size_t after = pos;
  // The second letter is stepped over but not stored: "  MM a.txt" yields the code "M".
  if (after < s.size() && s[after] != ' ' && is_code(s[after]) && valid_code) {
    ++after;  // a two-letter code: "MM", "??"
  }
  // A space must follow the code, which rejects words such as "Merge".
  if (after >= s.size() || s[after] != ' ') return std::nullopt;
  string code;
  u::append_utf8(code, first);
  const string_view rest = u::trim(s.substr(after));
  if (valid_code) {
    if (auto path = path_of(rest)) return std::pair{std::move(code), std::move(*path)};
    return std::nullopt;
  }
  // An unknown first character is accepted only when the rest looks like a path: "X src/a.rs" is a
  // row, "a word" is not.
  if (!looks_like_vcs_path(rest)) return std::nullopt;
  return std::pair{std::move(code), string(rest)};
}

// The fallback is a plain cut at 10 bytes, with no check that the prefix is unique.
string short_hash(const PrefixMap& map, string_view hash) {
  if (auto it = map.find(hash); it != map.end()) return string(it->second);
  return string(utf8_head(hash, 10));
}

// Turns the commit gathered so far into one record and empties all four buffers for the next. Hash
// "0123456789abcdef", author "dev", date "Mon" and body {"Fix", "bug"} give "0123456789 @dev Mon
// Fix bug" when the map has no entry. An empty hash means nothing is pending, so an extra call
// adds no record.
void flush_git_show_commit(std::vector<VcsRecord>& records, string& hash, string& author, string& date,
                           std::vector<string>& body, const PrefixMap& map) {
  if (hash.empty()) return;
  string message;
  for (const string& line : body) {
    if (!message.empty()) message += ' ';
    message += line;
  }
  std::vector<string> parts{short_hash(map, hash)};
  if (!author.empty()) parts.push_back("@" + author);
  if (!date.empty()) parts.push_back(date);
  if (string_view m = u::trim(message); !m.empty()) parts.emplace_back(m);
  string out;
  for (const string& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  records.emplace_back(VcsRecord::Compact{std::move(out)});
  hash.clear();
  author.clear();
  date.clear();
  body.clear();
}

// Header "dev (2):" with two items gives "dev (2): Fix a | Fix b". Clearing the header makes a
// second flush do nothing.
void flush_git_shortlog_bucket(std::vector<VcsRecord>& records, string& header, std::vector<string>& items) {
  if (header.empty()) return;
  string out = header;
  for (size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? " " : " | ";
    out += items[i];
  }
  records.emplace_back(VcsRecord::Compact{std::move(out)});
  header.clear();
  items.clear();
}

std::vector<VcsRecord> parse_git_pull_records(string_view text) {
  std::vector<VcsRecord> out;
  for_each_trimmed_line(text, [&](string_view t) {
    if (is_transfer_chatter(t, "git pull")) return;
    // Drops the range line "Updating 1a2b3c4..5d6e7f8" but keeps one that ends in a full stop.
    if (t.starts_with("Updating ") && (t.size() == 9 || !t.ends_with("."))) return;
    out.emplace_back(VcsRecord::Compact{normalize_error_line(t)});
  });
  return out;
}

// Unlike the pull parser this is a whitelist: failures, the first header line and ref updates
// stay, other lines go. Failures are tested first, so a refused update is kept even without a ".."
// range.
std::vector<VcsRecord> parse_git_remote_transfer_records(string_view text, string_view header_prefix) {
  std::vector<VcsRecord> out;
  bool header_seen = false;
  for_each_trimmed_line(text, [&](string_view t) {
    if (is_transfer_chatter(t, "git ") || is_git_hint_line(t)) return;
    if (auto failure = transfer_failure_line(t)) {
      out.emplace_back(VcsRecord::Compact{std::move(*failure)});
    } else if (!header_seen && t.starts_with(header_prefix)) {
      header_seen = true;
      out.emplace_back(VcsRecord::Compact{string(t)});
    } else if (t.find("..") != string_view::npos && t.find(" -> ") != string_view::npos) {
      out.emplace_back(VcsRecord::Compact{string(t)});
    }
  });
  return out;
}

std::vector<string_view> collect_git_log_hash_candidates(string_view text) {
  // The option is looked for in the whole text, in any case, and then loosens the test for each
  // line below.
  const bool oneline = u::ascii_lower(text).find("--oneline") != string::npos;
  std::vector<string_view> out;
  for_each_trimmed_line(text, [&](string_view t) {
    if (t.starts_with("commit ")) {
      string_view token = t.substr(7);
      // Cuts off decorations such as "(HEAD -> main)"; when no space follows, find gives npos and
      // the token stays whole.
      token = token.substr(0, token.find(' '));
      if (token.size() >= 6) out.push_back(token);
      return;
    }
    const size_t sp = t.find(' ');
    if (sp == string_view::npos || sp < 6) return;
    const string_view first = t.substr(0, sp), rest = t.substr(sp + 1);
    // The first word counts as a hash in a reflog row, when it is all hex, or in one-line output.
    // The views point into the text and must not outlive it.
    if (rest.starts_with("HEAD@{") || is_hex_word(first) || oneline) out.push_back(first);
  });
  return out;
}

PrefixMap build_shortest_unique_prefix_map(const std::vector<string_view>& candidates) {
  // A hash of 10 bytes or fewer is always printed whole, as short_hash prints a hash the map lacks:
  // only longer ones get an entry.
  constexpr size_t kPrinted = 10;
  PrefixMap map;
  if (std::none_of(candidates.begin(), candidates.end(), [](string_view c) { return c.size() > kPrinted; })) return map;
  // The longest prefix a hash shares with any other sits next to it in sorted order.
  std::vector<string_view> unique(candidates);
  std::sort(unique.begin(), unique.end());
  // A duplicate left in place would share its full length with its twin and force the whole hash
  // to be printed.
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  auto common = [](string_view a, string_view b) {
    const size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
  };
  map.reserve(unique.size());
  for (size_t k = 0; k < unique.size(); ++k) {
    const string_view h = unique[k];
    // Short hashes get no entry but stay in the sorted list, so a longer hash that starts with one
    // is still cut beyond it.
    if (h.size() <= kPrinted) continue;
    size_t shared = 0;
    if (k > 0) shared = std::max(shared, common(h, unique[k - 1]));
    if (k + 1 < unique.size()) shared = std::max(shared, common(h, unique[k + 1]));
    const size_t length = h.size();
    const size_t start = std::min<size_t>(std::max<size_t>(length, 1), 7);
    // One byte past the longest shared prefix is the first that differs. "0123456789ab" next to
    // "0123456789cd" shares 10, so n is 11 and "0123456789a" is printed; with 3 shared bytes the
    // floor of 10 below decides.
    size_t n = std::max(shared + 1, start);
    while (n < length && is_continuation_byte(h[n])) ++n;
    // A hash that is itself a prefix of its neighbour shares its full length, so n would run one
    // past the end.
    if (n > length) n = length;
    size_t printed = std::max(n, kPrinted);
    while (printed < length && is_continuation_byte(h[printed])) ++printed;
    map.emplace(h, h.substr(0, printed));
  }
  return map;
}

}  // namespace ql::plugins::vcs_git_plugin
