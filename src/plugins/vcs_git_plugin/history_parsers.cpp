// History commands (merge, rebase, cherry-pick, revert, bisect) and ref and remote commands (tag,
// branch, remote, fetch, push, pull, submodule).
#include <algorithm>

#include "plugins/vcs_git_plugin/records.hpp"

namespace ql::plugins::vcs_git_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;

namespace {

// Looser than normalize_error_line, which also wants a space after the colon: "fatal:x" passes
// here and then comes back without a flag. In the rules below, a match still ends the handling of
// the line.
bool is_error_line(string_view t) {
  return (t.size() >= 6 && (t.starts_with("fatal:") || t.starts_with("error:"))) || t.starts_with("CONFLICT");
}

// Runs `rule` on each trimmed line other than the echo (ASCII case ignored) and, with `drop_hints`, hints;
// `rule` returns the line's record text or nothing to drop it.
template <class Rule>
std::optional<VcsDocument> parse_lines(string_view text, string_view echo, bool drop_hints, Rule&& rule) {
  std::vector<VcsRecord> records;
  for_each_trimmed_line(text, [&](string_view t) {
    // Only the line is lowered, so `echo` must be given in lower case. It is compared as a prefix
    // on every line, not just the first.
    if (u::ascii_lower(t.substr(0, echo.size())) == echo || (drop_hints && is_git_hint_line(t))) return;
    // `rule` runs once per remaining line, in input order; the rules that carry state from line to
    // line rely on this.
    if (std::optional<string> kept = rule(t)) records.emplace_back(VcsRecord::Compact{std::move(*kept)});
  });
  return to_doc_if_any(std::move(records), 1);
}

std::optional<string> auto_merging(string_view t) {
  if (!t.starts_with("Auto-merging ")) return std::nullopt;
  return "Auto-merging " + string(u::trim(t.substr(13)));
}

// The first word after `marker` up to its next occurrence, or nothing.
std::optional<string_view> word_after(string_view line, string_view marker) {
  // For "(roughly 4 steps)" and the marker "roughly " the result is "4". It is a view, so it must
  // not outlive the text behind `line`.
  const size_t at = line.find(marker);
  if (at == string_view::npos) return std::nullopt;
  string_view rest = line.substr(at + marker.size());
  rest = rest.substr(0, rest.find(marker));
  const auto words = u::split_white_space(rest);
  if (words.empty()) return std::nullopt;
  return words.front();
}

// The whole word must be digits after an optional "+", so "3," gives nothing rather than 3.
std::optional<uint64_t> parse_u64(string_view s) {
  if (s.starts_with("+")) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != string_view::npos) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    // Tested before multiplying, because the product could already have wrapped. With v =
    // 1844674407370955161 a next digit of 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - uint64_t(c - '0')) / 10) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

}  // namespace

// The rule returns text for every line it gets, so a merge loses nothing but its echo and hints.
std::optional<VcsDocument> GitMergeParser::parse(string_view text) const {
  return parse_lines(text, "git merge", true, [](string_view t) -> std::optional<string> {
    if (is_error_line(t)) return normalize_error_line(t);
    if (auto a = auto_merging(t)) return a;
    return string(t);
  });
}

std::optional<VcsDocument> GitRebaseParser::parse(string_view text) const {
  return parse_lines(text, "git rebase", true, [](string_view t) -> std::optional<string> {
    if (t.starts_with("#")) return std::nullopt;
    if (is_error_line(t)) return normalize_error_line(t);
    // "Applying: fix x" becomes "AP:fix x". The success line below shrinks to a bare "OK:rebase",
    // without the ref it names.
    if (t.starts_with("Applying: ")) return "AP:" + string(u::trim(t.substr(10)));
    if (t.starts_with("Successfully rebased")) return string("OK:rebase");
    return string(t);
  });
}

std::optional<VcsDocument> GitCherryPickParser::parse(string_view text) const {
  bool header_seen = false;
  return parse_lines(text, "git cherry-pick", true, [&](string_view t) -> std::optional<string> {
    // Noise is tested before errors, so a line that counts as both is dropped.
    if (is_git_transfer_noise(t)) return std::nullopt;
    if (is_error_line(t)) return normalize_error_line(t);
    if (!header_seen && (t.starts_with("From ") || t.starts_with("To "))) {
      header_seen = true;
      return string(t);
    }
    if (auto a = auto_merging(t)) return a;
    if (is_diff_summary_row(t)) return compact_git_summary_line(t);
    // Every other line stays: what a pick left undone is told in git's own words.
    return string(t);
  });
}

std::optional<VcsDocument> GitRevertParser::parse(string_view text) const {
  std::optional<string> parent;
  // A separate pass over the whole text, so the parent is known even when it is named after the
  // "Reverted commit" line that shows it. When several lines name one, the last wins.
  vcs_plugin::any_vcs_line(text, [&](string_view line) {
    if (auto w = word_after(line, "with parent ")) parent = string(*w);
    return false;
  });
  std::optional<string> date;
  return parse_lines(text, "git revert", true, [&](string_view t) -> std::optional<string> {
    // "CONFLICT" lines are not caught here; they get their flag from the final return unless one
    // of the diff row tests claims them first.
    if (t.size() >= 6 && (t.starts_with("fatal:") || t.starts_with("error:"))) return normalize_error_line(t);
    if (t.starts_with("Reverting commit ")) {
      string_view rest = t.substr(17);
      while (rest.ends_with(":")) rest.remove_suffix(1);
      return "Reverting commit " + string(u::trim(rest));
    }
    if (t.starts_with("This reverts commit ") || t.starts_with("This reverts the commit ") ||
        t.starts_with("Automatic revert of commit")) {
      return std::nullopt;
    }
    // The date is held back, with its dashes removed, until the next "Reverted commit" line can
    // show it.
    if (t.starts_with("which was originally committed on ")) {
      string d(u::trim(t.substr(34)));
      d.erase(std::remove(d.begin(), d.end(), '-'), d.end());
      date = std::move(d);
      return std::nullopt;
    }
    if (t.starts_with("Reverted commit ")) {
      string_view rest = t.substr(16);
      while (rest.ends_with(".")) rest.remove_suffix(1);
      string out = "Reverted commit " + string(u::trim(rest));
      // The suffix is "(was D; parent P)", "(was D)", "(parent P)" or nothing, depending on which
      // of the two is known.
      if (date) {
        out += " (was " + *date;
        if (parent) out += "; parent " + *parent;
        out += ")";
      } else if (parent) {
        out += " (parent " + *parent + ")";
      }
      // Cleared so that a second "Reverted commit" line does not repeat the details of the first.
      date.reset();
      parent.reset();
      return out;
    }
    if (is_diff_summary_row(t)) return compact_git_summary_line(t);
    if (is_diff_stat_row(t)) return compact_diff_stat_line(t);
    return normalize_error_line(t);
  });
}

std::optional<VcsDocument> GitBisectParser::parse(string_view text) const {
  return parse_lines(text, "git bisect", true, [](string_view t) -> std::optional<string> {
    if (!t.starts_with("Bisecting: ") && !t.starts_with("We are now on branch ")) return string(t);
    // "We are now on branch 'main'" becomes "BR:main". Without the closing quote at the very end,
    // the line goes on to the count rule.
    if (const size_t at = t.find("branch '"); at != string_view::npos) {
      string_view name = t.substr(at + 8);
      name = name.substr(0, name.find("branch '"));
      if (!name.empty() && name.ends_with("'")) return "BR:" + string(name.substr(0, name.size() - 1));
    }
    const string_view rest = t.starts_with("Bisecting: ") ? t.substr(11) : t;
    // "Bisecting: 12 revisions left to test after this (roughly 4 steps)" becomes "Bisecting: 12
    // left (~4)". Both numbers must parse; "Bisecting: a merge base must be tested" has no count,
    // so it stays whole.
    const auto words = u::split_white_space(rest);
    const auto count = words.empty() ? std::nullopt : parse_u64(words.front());
    const auto steps_word = word_after(rest, "roughly ");
    const auto steps = steps_word ? parse_u64(*steps_word) : std::nullopt;
    if (count && steps) return "Bisecting: " + std::to_string(*count) + " left (~" + std::to_string(*steps) + ")";
    return string(t);
  });
}

// Hints are not filtered here, so a tag line that happens to look like one is kept.
std::optional<VcsDocument> GitTagParser::parse(string_view text) const {
  return parse_lines(text, "git tag", false, [](string_view t) -> std::optional<string> { return string(t); });
}

std::optional<VcsDocument> GitBranchParser::parse(string_view text) const {
  return parse_lines(text, "git branch", true, [](string_view t) -> std::optional<string> {
    // Trimming has already removed the indent of the other branches, so this "* " is all that
    // marks the current one. It is cut off and put back so that padding after it goes too.
    if (t.starts_with("* ")) return "* " + string(u::trim(collapse_multi_spaces(t.substr(2))));
    return normalize_error_line(collapse_multi_spaces(t));
  });
}

// Gathers rows before writing, because one record can come from several lines: "origin URL
// (fetch)" and "origin URL (push)" become "origin URL (fetch/push)". Rows keep the order of first
// appearance, and a remote with a different push URL gets two.
std::optional<VcsDocument> GitRemoteParser::parse(string_view text) const {
  struct Row {
    string name, url;  // a remote (its kinds below); a raw line has `url` empty and the line in `name`
    std::vector<string> kinds;
    bool raw = false;
  };
  std::vector<Row> rows;
  for_each_trimmed_line(text, [&](string_view t) {
    if (u::ascii_lower(t.substr(0, 10)) == "git remote") return;
    const string line = vcs_plugin::tool_record::collapse_inline_whitespace(t);
    if (line.ends_with(")")) {
      // The last "(" opens the kind, so a bracket earlier in the line stays with the URL. Without
      // a name and a URL before it, the line is stored raw.
      const string_view body = u::trim_end(string_view(line).substr(0, line.size() - 1));
      const size_t open = body.rfind('(');
      if (open != string_view::npos) {
        const string kind(u::trim(body.substr(open + 1)));
        const auto words = u::split_white_space(body.substr(0, open));
        if (words.size() >= 2) {
          const string url = join_words(words, 1, " ");
          // Copied into a string because `line` is gone when this callback returns, while the rows
          // live until the end of the parse.
          const string name(words[0]);
          auto it = std::find_if(rows.begin(), rows.end(),
                                 [&](const Row& r) { return !r.raw && r.name == name && r.url == url; });
          if (it == rows.end()) {
            rows.push_back(Row{name, url, {kind}});
          } else if (std::find(it->kinds.begin(), it->kinds.end(), kind) == it->kinds.end()) {
            it->kinds.push_back(kind);
          }
          return;
        }
      }
    }
    rows.push_back(Row{line, {}, {}, true});
  });
  std::vector<VcsRecord> records;
  for (const Row& r : rows) {
    if (r.raw) {
      // Raw lines are flagged only now, which leaves errors in their place among the remotes.
      records.emplace_back(VcsRecord::Compact{normalize_error_line(r.name)});
      continue;
    }
    string kinds;
    for (const string& k : r.kinds) kinds += (kinds.empty() ? "" : "/") + k;
    records.emplace_back(VcsRecord::Compact{r.name + " " + r.url + " (" + kinds + ")"});
  }
  return to_doc_if_any(std::move(records), 1);
}

// Git heads a fetch report with "From" and a push report with "To"; that word is all that differs
// between this parser and the push one.
std::optional<VcsDocument> GitFetchParser::parse(string_view text) const {
  return to_doc_if_any(parse_git_remote_transfer_records(text, "From "), 1);
}

std::optional<VcsDocument> GitPushParser::parse(string_view text) const {
  return to_doc_if_any(parse_git_remote_transfer_records(text, "To "), 1);
}

std::optional<VcsDocument> GitPullParser::parse(string_view text) const {
  return to_doc_if_any(parse_git_pull_records(text), 1);
}

std::optional<VcsDocument> GitSubmoduleParser::parse(string_view text) const {
  constexpr size_t kShownCommits = 5;
  size_t markers = 0;
  return parse_lines(text, "git submodule", true, [&](string_view t) -> std::optional<string> {
    if (t.starts_with("Submodule ")) {
      markers = 0;
      constexpr string_view kChecked = "': checked out '";
      // "Submodule path 'lib/a': checked out '1a2b3c'" becomes "lib/a @1a2b3c". Other "Submodule
      // path" lines are returned whole.
      if (t.starts_with("Submodule path '")) {
        const string_view rest = t.substr(16);
        if (const size_t at = rest.find(kChecked); at != string_view::npos) {
          string_view commit = rest.substr(at + kChecked.size());
          while (commit.ends_with("'")) commit.remove_suffix(1);
          return string(rest.substr(0, at)) + " @" + string(commit);
        }
      }
      // Only the name loses its quotes; those farther on, as in "registered for path 'lib'", stay.
      if (t.starts_with("Submodule '")) {
        const string_view rest = t.substr(11);
        if (const size_t q = rest.find('\''); q != string_view::npos) {
          string_view tail = u::trim(rest.substr(q));
          while (tail.starts_with("'")) tail.remove_prefix(1);
          return string(rest.substr(0, q)) + " " + string(tail);
        }
      }
      return string(t);
    }
    if (t.starts_with("<") || t.starts_with(">")) {
      ++markers;
      if (markers <= kShownCommits) return string(t);
      if (markers == kShownCommits + 1) return string("<TRUNCATED>");
      return std::nullopt;
    }
    return normalize_error_line(t);
  });
}

}  // namespace ql::plugins::vcs_git_plugin
