// git diff (patches under a per-file budget, stat rows, name listings), git show (one line per commit,
// then its patch) and git blame (one line per commit run).
#include "plugins/vcs_git_plugin/records.hpp"

namespace ql::plugins::vcs_git_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;

namespace {

// The "--- " and "+++ " lines count toward this too, although they are not written, so a file that
// opens with that pair shows 98 more lines before the 101st counted one turns on the truncation
// mark. Blank context lines do not count.
constexpr size_t kFileBudget = 100;

// The lines of one hunk, counted from its "@@ -a,b +c,d @@" header: while lines are owed, a line is
// content whatever its text ("--- x" is a removed "-- x").
class HunkBody {
 public:
  void start(string_view header) {
    // "@@ -12,3 +12,4 @@" owes 3 old and 4 new lines. A header that cannot be read leaves both at
    // 0, so the lines after it go by the parser's ordinary rules.
    old_left_ = count_after(header, '-');
    new_left_ = count_after(header, '+');
  }
  // Whether `raw` (untrimmed) is a content line of the open hunk; consumes it.
  bool take(string_view raw) {
    if (old_left_ == 0 && new_left_ == 0) return false;
    // An empty raw line is taken as a blank context line that lost its leading space.
    const char c = raw.empty() ? ' ' : raw.front();
    switch (c) {
      // The comparison yields 1 only while the count is above 0, so a side already used up stays
      // at 0 and the unsigned value cannot wrap.
      case '-': old_left_ -= old_left_ > 0; return true;
      case '+': new_left_ -= new_left_ > 0; return true;
      case ' ':
        old_left_ -= old_left_ > 0;
        new_left_ -= new_left_ > 0;
        return true;
      case '\\': return true;
      // Any other first character ends the hunk, and the false result hands this same line to the
      // parser's ordinary rules.
      default: old_left_ = new_left_ = 0; return false;
    }
  }

 private:
  // The line count of the range after `sign` ("-12,3" -> 3, "-12" -> 1); 0 when unreadable.
  static size_t count_after(string_view header, char sign) {
    const size_t at = header.find(string{' ', sign});
    if (at == string_view::npos) return 0;
    size_t i = at + 2;
    // Reads at most 9 digits, which keeps `n` from overflowing. The flag tells "no digit" from a
    // real 0, as in the "-0,0" of a new file.
    auto digits = [&] {
      size_t n = 0;
      const size_t from = i;
      while (i < header.size() && header[i] >= '0' && header[i] <= '9' && i - from < 9) n = n * 10 + (header[i++] - '0');
      return std::pair{n, i > from};
    };
    if (!digits().second) return 0;
    if (i < header.size() && header[i] == ',') {
      ++i;
      return digits().first;
    }
    return 1;
  }

  size_t old_left_ = 0, new_left_ = 0;
};

// Passes both forms because HunkBody needs the leading space that marks a context line, while the
// other rules compare trimmed text.
template <class Fn>
void for_each_raw_and_trimmed(string_view text, Fn&& fn) {
  vcs_plugin::any_vcs_line(text, [&](string_view raw) {
    fn(raw, u::trim(raw));
    return false;
  });
}

std::optional<string> diff_target(string_view line) {
  const size_t b = line.find(" b/");
  if (b == string_view::npos) return std::nullopt;
  return "DIFF://" + string(u::trim(line.substr(b + 3)));
}

}  // namespace

// Each line goes through a fixed chain of tests, and the first match decides. Listing rows are
// recognised only when the first line, normally the echoed command, names the flag; otherwise they
// fall to the last rule. Stat rows and "Binary files" lines bypass the budget.
std::optional<VcsDocument> GitDiffParser::parse(string_view text) const {
  const string first_line = first_line_lowered(text);
  const bool name_only = first_line.find("--name-only") != string::npos;
  const bool listing = name_only || first_line.find("--name-status") != string::npos;

  std::vector<VcsRecord> records;
  bool in_file = false, truncated = false;
  size_t file_lines = 0;
  HunkBody hunk;
  auto emit = [&records](string_view line) { records.emplace_back(VcsRecord::Compact{string(line)}); };
  auto count_content = [&](string_view line) {
    if (!in_file) return emit(line);
    if (++file_lines > kFileBudget) {
      truncated = true;
    } else {
      emit(line);
    }
  };

  for_each_raw_and_trimmed(text, [&](string_view raw, string_view line) {
    // The open hunk has to be asked first: once trimmed, a context line such as " index 4" would
    // look like a patch header and be dropped.
    if (hunk.take(raw)) {
      if (!line.empty()) count_content(line);
      return;
    }
    if (line.empty()) return;
    if (u::ascii_lower(line.substr(0, 8)) == "git diff") return;
    if (line.starts_with("diff --git ")) {
      // The mark goes out before the next heading, or it would stand under the wrong file. The
      // last file gets its mark after the loop.
      if (truncated) emit("<TRUNCATED>");
      if (auto target = diff_target(line)) emit(*target);
      in_file = true;
      truncated = false;
      file_lines = 0;
      return;
    }
    if (line.starts_with("index ")) return;
    if (listing) {
      const auto words = u::split_white_space(line);
      // "R087 a.c b.c" becomes status R with "a.c -> b.c", without the similarity score. A row of
      // four or more words fits no listing shape and falls to the rules below.
      if (words.size() == 3 && words[0].starts_with("R")) {
        records.emplace_back(VcsRecord::FileStatus{U'R', string(words[1]) + " -> " + string(words[2])});
        return;
      }
      if (words.size() == 2 && words[0].size() == 1 && words[0][0] >= 'A' && words[0][0] <= 'Z') {
        records.emplace_back(VcsRecord::FileStatus{char32_t(words[0][0]), string(words[1])});
        return;
      }
      if (words.size() == 1 && name_only) {
        records.emplace_back(VcsRecord::FileStatus{std::nullopt, string(line)});
        return;
      }
    }
    if (is_diff_summary_row(line)) return emit(compact_git_summary_line(line));
    if (is_diff_stat_row(line) || line.starts_with("Binary files ")) return emit(line);
    if (line.starts_with("--- ") || line.starts_with("+++ ")) {
      if (++file_lines > kFileBudget) truncated = true;
      return;
    }
    if (line.starts_with("@@ ")) {
      // Started even when the header is over budget, since the lines that follow must still be
      // read as content and not as headers.
      hunk.start(line);
      if (++file_lines > kFileBudget) {
        truncated = true;
      } else {
        emit(line);
      }
      return;
    }
    count_content(line);
  });
  if (truncated) emit("<TRUNCATED>");
  return to_doc_if_any(std::move(records), 2);
}

// Commit fields and message lines collect until the next "commit " line, a diff header or the end
// of the text, when the flush writes them. A non-empty `hash` means a message is being read, so
// the flush has to leave it empty for later patch lines to be written directly. The patch has no
// line budget here.
std::optional<VcsDocument> GitShowParser::parse(string_view text) const {
  const PrefixMap prefix_map = build_shortest_unique_prefix_map(collect_git_log_hash_candidates(text));
  std::vector<VcsRecord> records;
  string hash, author, date;
  std::vector<string> body;
  HunkBody hunk;
  auto emit = [&records](string_view line) { records.emplace_back(VcsRecord::Compact{string(line)}); };
  auto flush = [&] { flush_git_show_commit(records, hash, author, date, body, prefix_map); };

  for_each_raw_and_trimmed(text, [&](string_view raw, string_view line) {
    if (hunk.take(raw)) {
      if (!line.empty()) emit(line);
      return;
    }
    if (line.empty()) return;
    if (line.size() >= 8 && u::ascii_lower(line.substr(0, 8)) == "git show") return;
    if (line.starts_with("commit ")) {
      flush();
      const string_view after = line.substr(7);
      // Takes "1a2b3c" from "commit 1a2b3c (HEAD -> main)"; with no space, `find` gives npos and
      // the whole rest is the hash.
      hash = string(after.substr(0, after.find(' ')));
    } else if (line.starts_with("Author:")) {
      author = extract_author_local(line);
    } else if (line.starts_with("Date:")) {
      date = normalize_git_datetime(line);
    } else if (line.starts_with("diff --git ")) {
      flush();
      if (auto target = diff_target(line)) emit(*target);
    } else if (line.starts_with("--- ") || line.starts_with("+++ ") || line.starts_with("index ")) {
    } else if (!hash.empty() && !line.starts_with("@@ ")) {
      body.emplace_back(line);
    } else {
      if (line.starts_with("@@ ")) hunk.start(line);
      emit(line);
    }
  });
  flush();
  return to_doc_if_any(std::move(records), 3);
}

// Two passes: unique prefixes need the full set of hashes before the first line is written. A line
// whose second part does not open with a bracket, such as one with a file name column, is kept
// verbatim.
std::optional<VcsDocument> GitBlameParser::parse(string_view text) const {
  auto is_echo = [](string_view t) { return u::ascii_lower(t.substr(0, 9)) == "git blame"; };
  std::vector<string_view> candidates;
  for_each_trimmed_line(text, [&](string_view t) {
    if (is_echo(t)) return;
    const size_t sp = t.find(' ');
    if (sp != string_view::npos && sp >= 7) candidates.push_back(t.substr(0, sp));
  });
  const PrefixMap prefix_map = build_shortest_unique_prefix_map(candidates);

  std::vector<VcsRecord> records;
  string prev_hash, prev_author;
  for_each_trimmed_line(text, [&](string_view t) {
    if (is_echo(t)) return;
    auto verbatim = [&] { records.emplace_back(VcsRecord::Verbatim{string(t)}); };
    const size_t sp = t.find(' ');
    if (sp == string_view::npos) return verbatim();
    const string_view hash = t.substr(0, sp);
    const string_view rest = u::trim(t.substr(sp + 1));
    const size_t close = rest.find(')');
    if (!rest.starts_with("(") || close == string_view::npos) return verbatim();
    const auto words = u::split_white_space(rest.substr(1, close - 1));
    string_view content = u::trim(rest.substr(close + 1));
    if (content.empty()) content = "<BLANK>";
    if (words.size() < 4) return verbatim();
    const string_view line_no = words.back();
    // Counting from the back lets an author have several words. For "dev", date, time, "+0200",
    // "42", `end` starts at 4 and drops to 3 for the zone, leaving words 1 and 2 as date and time
    // and word 0 as author.
    size_t end = words.size() - 1;
    const string_view zone = words[end - 1];
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') &&
        zone.substr(1).find_first_not_of("0123456789") == string_view::npos) {
      --end;
    }
    if (end < 2) return verbatim();
    const string_view date = words[end - 2], time = words[end - 1];
    string author;
    for (size_t i = 0; i + 2 < end; ++i) {
      if (!author.empty()) author += ' ';
      author += words[i];
    }
    if (const size_t at = author.find('@'); at != string::npos) author.resize(at);
    // "^" stands for the hash, author, date and time of the last full line above, so records must
    // stay in input order.
    if (hash == prev_hash && author == prev_author) {
      records.emplace_back(VcsRecord::Compact{"^ " + string(line_no) + " " + string(content)});
      return;
    }
    records.emplace_back(VcsRecord::Compact{short_hash(prefix_map, hash) + " @" + author + " " + string(date) + " " +
                                            string(time) + " " + string(line_no) + " " + string(content)});
    prev_hash = string(hash);
    prev_author = std::move(author);
  });
  return to_doc_if_any(std::move(records), 3);
}

}  // namespace ql::plugins::vcs_git_plugin
