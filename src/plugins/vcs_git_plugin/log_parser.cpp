// git log, reflog and shortlog output as one line per commit, statistic, reflog entry or author.
#include <algorithm>

#include "plugins/vcs_git_plugin/records.hpp"

namespace ql::plugins::vcs_git_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;

namespace {

// An empty line passes too. Inside a commit block such lines are dropped, so leftover graph
// columns never reach the message.
bool is_graph_only(string_view line) { return line.find_first_not_of(" */\\|") == string_view::npos; }

// t must not be empty, as the last test reads its first byte; parse() has already skipped blank
// lines, including those left blank once the graph marker is cut off.
bool is_patch_line(string_view t) {
  for (string_view p : {"diff --git ", "--- ", "+++ ", "@@ ", "index ", "new file mode", "deleted file mode",
                        "similarity index", "rename from", "rename to", "copy from", "copy to", "old mode",
                        "new mode"}) {
    if (t.starts_with(p)) return true;
  }
  return t.front() == '+' || t.front() == '-';
}

// "(HEAD -> main, origin/main, tag: rel-2)" -> "[HEAD -> main, o/main, t:rel-2]".
string compact_decoration(string_view text) {
  // Replaces at every position, so a list with several remote names or tags is shortened
  // throughout. No replacement is longer than the text it stands for, so the reserved size is
  // enough.
  string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const string_view rest = text.substr(i);
    if (rest.starts_with("origin/")) {
      out += "o/";
      i += 7;
    } else if (rest.starts_with("tag: ")) {
      out += "t:";
      i += 5;
    } else {
      out += text[i] == '(' ? '[' : text[i] == ')' ? ']' : text[i];
      ++i;
    }
  }
  return out;
}

// A commit's fields arrive on separate lines and wait here until the next commit, a summary note
// or the end of the text calls flush(). author and date hold their whole lines, label included.
struct PendingCommit {
  string hash, author, date, decoration, merge, message;

  void clear() { *this = {}; }

  // With no hash it writes nothing and leaves the fields as they are. Otherwise the fields that
  // are not empty follow the hash in fixed order, one space apart: author part "jane", no date,
  // merge "1111111+2222222" and message "Fix parser" give "@jane merge=1111111+2222222 Fix parser"
  // after the hash.
  void flush(std::vector<VcsRecord>& records, const PrefixMap& map) {
    if (hash.empty()) return;
    string out = short_hash(map, hash);
    auto add = [&out](string_view part) {
      if (part.empty()) return;
      out += ' ';
      out += part;
    };
    if (string local = extract_author_local(author); !local.empty()) add("@" + local);
    if (!date.empty()) add(normalize_git_datetime(date));
    add(decoration);
    if (!merge.empty()) add("merge=" + merge);
    add(message);
    records.emplace_back(VcsRecord::Compact{std::move(out)});
    // Emptying the hash turns a second flush() into a no-op; a note and the next "commit " line
    // may both call it for one commit.
    clear();
  }
};

// "Jane Doe (2):" -> "Jane Doe(2):"; nothing for any other line.
std::optional<string> shortlog_header(string_view t) {
  if (!t.ends_with("):")) return std::nullopt;
  // The last parenthesis opens the count, so the name may hold others: "Jane (QA) (2):" gives
  // "Jane (QA)(2):".
  const size_t open = t.rfind('(');
  if (open == string_view::npos) return std::nullopt;
  const string_view name = u::trim(t.substr(0, open));
  // Leaves out the closing "):" and all up to the parenthesis: "Jane Doe (2):" has size 13 and
  // open 9, so 13 - 2 - 9 - 1 = 1 character, "2".
  const string_view count = t.substr(open + 1, t.size() - 2 - open - 1);
  if (name.empty() || count.find_first_not_of("0123456789") != string_view::npos) return std::nullopt;
  return string(name) + "(" + string(count) + "):";
}

}  // namespace

// The first line that is not blank selects shortlog or reflog mode, so both depend on the echoed
// command being there. Each line then goes to the first branch that fits, which makes their order
// part of the logic: in shortlog mode no line gets as far as the commit tests.
std::optional<VcsDocument> GitLogParser::parse(string_view text) const {
  const string first = u::ascii_lower(u::trim(first_untrimmed_nonblank_line(text)));
  const bool shortlog = first.starts_with("git shortlog");
  const bool reflog = first.starts_with("git reflog");
  // Searched in the whole text, not just the echo. It lets the one-line test below accept a first
  // word that is not hexadecimal.
  const bool oneline = u::ascii_lower(text).find("--oneline") != string::npos;
  // Built before the loop because a prefix is unique only against all the hashes of the text. Its
  // views stay valid as long as text does.
  const PrefixMap prefix_map = build_shortest_unique_prefix_map(collect_git_log_hash_candidates(text));

  std::vector<VcsRecord> records;
  PendingCommit pending;
  // Set by the first "commit " line and never reset, so a later message line that starts with a
  // hexadecimal word is not taken for a one-line commit.
  bool in_block = false;
  bool echo_checked = false;
  string bucket_header;
  std::vector<string> bucket_items;
  auto emit = [&records](string line) { records.emplace_back(VcsRecord::Compact{std::move(line)}); };

  for_each_trimmed_line(text, [&](string_view line) {
    // Only the first line can be the echoed command; a later "git logs ..." is content.
    if (!echo_checked) {
      echo_checked = true;
      // Twelve bytes are enough for the longest echo, "git shortlog".
      const string lower = u::ascii_lower(line.substr(0, 12));
      if (lower.starts_with("git log") || lower.starts_with("git reflog") || lower.starts_with("git shortlog")) return;
    }
    if (line.size() >= 2 && (line.starts_with("| ") || line.starts_with("* ") || line.starts_with("\\ ") ||
                             line.starts_with("/ "))) {
      if (line.size() == 2) return;
      // Cuts one graph column, so "* commit 1a2b3c4" meets the tests below as "commit 1a2b3c4".
      line = u::trim(line.substr(2));
      if (line.empty()) return;
    }
    // The notes of the graph and reflog summaries say what they left out: they stay, in place.
    if (line.starts_with("[GRAPH] ") || line.starts_with("[REFLOG] ") ||
        (line.starts_with("... (") && line.ends_with(" omitted)"))) {
      // The waiting commit is written first, or the note would come out ahead of it.
      pending.flush(records, prefix_map);
      emit(string(line));
      return;
    }
    if (shortlog) {
      if (auto header = shortlog_header(line)) {
        // A header ends the previous author's bucket, so this has to run before bucket_header is
        // replaced.
        flush_git_shortlog_bucket(records, bucket_header, bucket_items);
        bucket_header = std::move(*header);
      } else if (bucket_header.empty()) {
        emit(string(line));
      } else {
        bucket_items.emplace_back(line);
      }
      return;
    }
    if (line.starts_with("commit ")) {
      pending.flush(records, prefix_map);
      // A "commit " line without a hash starts a block too: nothing of the previous one carries over.
      pending.clear();
      const string_view after = line.substr(7);
      const size_t sp = after.find(' ');
      pending.hash = string(after.substr(0, sp));
      if (sp != string_view::npos) {
        const string_view rest = u::trim(after.substr(sp));
        // Taken from the first "(" to the last ")", both included, as compact_decoration() turns
        // them into brackets.
        const size_t open = rest.find('('), close = rest.rfind(')');
        if (open != string_view::npos && close != string_view::npos && close > open) {
          pending.decoration = compact_decoration(rest.substr(open, close - open + 1));
        }
      }
      in_block = true;
      return;
    }
    const size_t sp = line.find(' ');
    if (!in_block && line.size() >= 9 && sp != string_view::npos && sp >= 6 &&
        (is_hex_word(line.substr(0, sp)) || oneline)) {
      const string_view word = line.substr(0, sp);
      // A word that is not in the map is printed whole, not cut to 10 bytes as short_hash() does.
      auto it = prefix_map.find(word);
      emit(string(it != prefix_map.end() ? it->second : word) + " " + string(u::trim(line.substr(sp + 1))));
      return;
    }
    if (sp != string_view::npos && line.size() - sp - 1 >= 6 && line.substr(sp + 1).starts_with("HEAD@{")) {
      const string_view entry = line.substr(sp + 1);
      emit(short_hash(prefix_map, line.substr(0, sp)) + " " + (reflog ? compact_git_reflog_line(entry) : string(entry)));
      return;
    }
    if (line.starts_with("HEAD@{")) {
      emit(reflog ? compact_git_reflog_line(line) : string(line));
      return;
    }
    if (!in_block) {
      // Before the first commit no message can stand: an error there is git's own, and stays flagged.
      if (line.starts_with("fatal: ") || line.starts_with("error: ")) emit(normalize_error_line(line));
      return;
    }
    if (line.starts_with("Merge: ")) {
      string merge(u::trim(line.substr(7)));
      // Keeps the parents one word in the record: "1111111 2222222" becomes "1111111+2222222".
      std::replace(merge.begin(), merge.end(), ' ', '+');
      pending.merge = std::move(merge);
    } else if (line.starts_with("Author:")) {
      pending.author = string(line);
    } else if (line.starts_with("Date:")) {
      pending.date = string(line);
    } else if (is_graph_only(line)) {
    } else if (is_diff_stat_row(line)) {
      emit(compact_diff_stat_line(line));
    } else if (is_diff_summary_row(line)) {
      emit(compact_git_summary_line(line));
    } else if (line.starts_with("Reflog:")) {
      emit(reflog ? compact_git_reflog_line(line) : string(line));
    } else if (is_patch_line(line)) {
    } else {
      // Whatever no test above took is message text. Its lines are joined by single spaces, so
      // subject and body share the commit's one line.
      if (!pending.message.empty()) pending.message += ' ';
      pending.message += line;
    }
  });
  // No further "commit " line or header comes after the last commit or author, so what still waits
  // is written here.
  pending.flush(records, prefix_map);
  flush_git_shortlog_bucket(records, bucket_header, bucket_items);
  return to_doc_if_any(std::move(records), 1);
}

}  // namespace ql::plugins::vcs_git_plugin
