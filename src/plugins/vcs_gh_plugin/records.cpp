// GitHub command-line records of the commands that have their own compactor. Every compactor keeps the
// echoed command and the failure lines gh prints; the rest keeps only what its records hold.
#include <utility>
#include <vector>

#include "plugins/vcs_gh_plugin/compact.hpp"

namespace ql::plugins::vcs_gh_plugin {

namespace r = vcs_plugin::review;
using std::string;
using std::string_view;

namespace {

// Last resort of the compactors below: a line that reports a failure is flagged and kept, any
// other line is dropped without trace.
void keep_if_failure(string_view line, std::vector<string>& out) {
  if (is_gh_failure_line(line)) out.push_back(r::flag_alert(line));
}

// Shared by the pull request and issue lists, which differ only in the echo they look for. A line
// that is neither the echo, a row nor a failure, such as a column heading, is left out.
string list_rows(string_view text, string_view prefix) {
  std::vector<string> out;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with(prefix)) {
      out.emplace_back(line);
    } else if (auto row = parse_gh_pr_row(line)) {
      out.push_back(std::move(*row));
    } else {
      keep_if_failure(line, out);
    }
  }
  return r::join(out, "\n");
}

// Shared by the two create commands. The phrase is matched with its capitals after the check marks
// are gone. "Created issue #12" becomes "A:#12", and the labels "bug" and "ui" end up together as
// "LB:bug,ui" after the other records.
string created(string_view text, string_view prefix, string_view phrase) {
  std::vector<string> out, labels;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with(prefix)) {
      out.emplace_back(line);
      continue;
    }
    const string_view rest = r::strip_check_marks(line);
    if (rest.starts_with(phrase)) {
      out.push_back("A:" + compact_gh_result(rest));
    } else if (rest.starts_with("Labeled as")) {
      // 10 is the length of "Labeled as"; what follows is the label.
      labels.emplace_back(r::trimmed(rest.substr(10)));
    } else {
      // Tests the line with its marks still on, because a cross mark in front is itself a failure
      // sign.
      keep_if_failure(line, out);
    }
  }
  if (!labels.empty()) out.push_back("LB:" + r::join(labels, ","));
  return r::join(out, "\n");
}

// One key can have different tags in the run list and the run view, hence two columns.
struct RunTag {
  string_view key, list_tag, view_tag;  // an empty tag: the key is written lowercased
};

// "jobs" has no tag in the list and "commit" has none in the view; there run_field falls through
// to the lower-case key, as in "commit:1a2b".
constexpr RunTag kRunTags[] = {
    {"run", "RN", "RN"},          {"jobs", "", "JB"},           {"event", "EV", "EV"},
    {"status", "ST", "ST"},       {"branch", "BR", "BR"},       {"commit", "CM", ""},
    {"workflow", "WF", "WF"},     {"conclusion", "CN", "CN"},
};

// "tag:value" of a run line, or none for a line without ":" or with an empty value.
std::optional<string> run_field(string_view line, bool view) {
  const size_t colon = line.find(':');
  if (colon == string_view::npos) return std::nullopt;
  const string key = r::lowered(r::trimmed(line.substr(0, colon)));
  const string_view value = r::trimmed(line.substr(colon + 1));
  if (value.empty()) return std::nullopt;
  // Only the list shortens this key; in the view it is written as "duration:".
  if (!view && key == "duration") return "DUR:" + string(value);
  for (const RunTag& t : kRunTags) {
    const string_view tag = view ? t.view_tag : t.list_tag;
    if (t.key == key && !tag.empty()) return string(tag) + ":" + string(value);
  }
  return key + ":" + string(value);
}

string_view after_leading(string_view s, char c) {
  while (s.starts_with(c)) s.remove_prefix(1);
  return s;
}

}  // namespace

// Reads a table row from both ends: number first, owner last or just before a date. The columns
// "#42", "Fix", "[OPEN]", "alice" give "#42 ST:OPEN OW:@alice Fix". Fewer than four columns or no
// "#" in front gives none, so the caller can test the line for a failure.
std::optional<string> parse_gh_pr_row(string_view line) {
  const auto cols = r::columns_of(line);
  if (cols.size() < 4 || !cols[0].starts_with('#')) return std::nullopt;
  const string_view number = cols[0].substr(1);
  const string_view last = cols.back();
  // A date is recognised by shape alone: ten characters with "-" at index 4. It moves the owner
  // one column to the left.
  const bool dated = last.size() == 10 && last[4] == '-';
  const size_t owner = dated ? cols.size() - 2 : cols.size() - 1;
  // The length test comes first because front() and back() need a non-empty view.
  const auto bracketed = [](string_view c) { return c.size() >= 2 && c.front() == '[' && c.back() == ']'; };
  // A row without a bracketed column keeps "?" as its state, and state_at stays at the column
  // count to mean "not found".
  string_view state = "?";
  size_t state_at = cols.size();
  for (size_t i = 0; i < cols.size(); ++i) {
    if (bracketed(cols[i])) {
      state = cols[i].substr(1, cols[i].size() - 2);
      state_at = i;
      break;
    }
  }
  size_t start = 1;
  // A slash in the second column is read as a repository name, so the title begins after the state
  // or, without one, at the third column. "#7", "org/app", "[OPEN]", "Fix", "bob" gives start 3
  // and owner 4, hence the title "Fix".
  if (cols[1].find('/') != string_view::npos) start = state_at < cols.size() ? state_at + 1 : 2;
  start = std::min(start, owner);
  // Columns that open with "[" stay out of the title, which also covers a state standing in the
  // middle of it.
  std::vector<string_view> title;
  for (size_t i = start; i < owner; ++i)
    if (!cols[i].starts_with('[')) title.push_back(cols[i]);
  string row = "#" + string(number) + " ST:" + string(state) + " OW:@" + string(cols[owner]);
  if (dated) row += " CR:" + string(last);
  return row + " " + r::join(title, " ");
}

std::string compact_gh_pr_list(string_view text) { return list_rows(text, "gh pr list"); }
std::string compact_gh_issue_list(string_view text) { return list_rows(text, "gh issue list"); }
std::string compact_gh_pr_create(string_view text) { return created(text, "gh pr create", "Created pull request"); }
std::string compact_gh_issue_create(string_view text) { return created(text, "gh issue create", "Created issue"); }

// Prefers the text from the last "#" to the end. Without one it takes the last path segment of the
// address, after removing trailing slashes: an address ending in "issues/12/" gives "#12". Text
// with neither is returned whole.
std::string compact_gh_result(string_view text) {
  if (const size_t hash = text.rfind('#'); hash != string_view::npos) return string(text.substr(hash));
  if (const size_t http = text.find("http"); http != string_view::npos) {
    const string_view url = r::trim_trailing(text.substr(http), '/');
    const size_t slash = url.rfind('/');
    return "#" + string(slash == string_view::npos ? url : url.substr(slash + 1));
  }
  return string(text);
}

// Keeps the echo, the merge and branch notices as MRG and D records, and failures; the order of
// the lines is preserved.
std::string compact_gh_pr_merge(string_view text) {
  std::vector<string> out;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("gh pr merge")) {
      out.emplace_back(line);
      continue;
    }
    const string_view rest = r::strip_check_marks(line);
    if (rest.starts_with("Merged pull request")) {
      out.push_back("MRG:" + compact_gh_result(rest));
    } else if (rest.starts_with("Deleted branch")) {
      // 14 is the length of "Deleted branch", so "Deleted branch topic" becomes "D:topic".
      out.push_back("D:" + string(r::trimmed(rest.substr(14))));
    } else {
      keep_if_failure(line, out);
    }
  }
  return r::join(out, "\n");
}

// Gathers the fields of one run into a group and writes it as one line when a blank line ends the
// run. The echo and failure lines go straight to the result, so a failure found inside a run
// stands before that run's line.
std::string compact_gh_run_list(string_view text) {
  std::vector<string> out, group;
  const auto flush = [&] {
    if (!group.empty()) out.push_back(r::join(group, " "));
    group.clear();
  };
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) {
      flush();
    } else if (line.starts_with("gh run list")) {
      out.emplace_back(line);
    } else if (auto field = run_field(line, false)) {
      group.push_back(std::move(*field));
    } else {
      keep_if_failure(line, out);
    }
  }
  // The last run may have no blank line after it and would be lost without this call.
  flush();
  return r::join(out, "\n");
}

// Collects the fields of the single run and writes them as one line at the end, after the echo and
// any failures.
std::string compact_gh_run_view(string_view text) {
  std::vector<string> out, fields;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("gh run view")) {
      // The next test looks at the raw line because trimming would hide the indentation. An
      // indented line belongs to the details of a job, so it is kept only as a failure, even when
      // it has the shape "key: value".
      out.emplace_back(line);
    } else if (raw.starts_with(' ') || raw.starts_with('\t')) {
      keep_if_failure(line, out);
    } else if (auto field = run_field(line, true)) {
      fields.push_back(std::move(*field));
    } else {
      keep_if_failure(line, out);
    }
  }
  if (!fields.empty()) out.push_back(r::join(fields, " "));
  return r::join(out, "\n");
}

// Tests for a failure first, then for "key: value", then for the login sentence. A line that fits
// none of them is dropped.
std::string compact_gh_auth(string_view text) {
  std::vector<string> out;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("gh auth") && line.find(':') == string_view::npos) {
      out.emplace_back(line);
      continue;
    }
    // Removes marks and leading dashes so that "- Token: abc" reaches compact_gh_kv as a plain
    // key, which it needs to recognise a secret one.
    const string_view rest = r::trimmed(after_leading(r::strip_check_marks(line), '-'));
    // A failed login reads as one even when it has the shape "key: value".
    if (is_gh_failure_line(line)) {
      out.push_back(r::flag_alert(line));
    } else if (auto kv = compact_gh_kv(rest)) {
      out.push_back(std::move(*kv));
    } else if (rest.size() < 9) {
      continue;
    } else if (rest.starts_with("Logged in")) {
      // The account name runs from the last "@"; a closing bracket behind it is cut, so "Logged in
      // as (@octo)" gives "OW:@octo".
      if (const size_t at = rest.rfind('@'); at != string_view::npos)
        out.push_back("OW:" + string(r::trim_trailing(rest.substr(at), ')')));
    } else if (rest.starts_with("Current account")) {
      if (const size_t colon = rest.find(':'); colon != string_view::npos)
        out.push_back("ACC:" + string(r::trimmed(rest.substr(colon + 1))));
    }
  }
  return r::join(out, "\n");
}

std::optional<string> extract_gh_json(string_view text, string_view key) { return r::quoted_key_value(text, key); }

// The first line is kept as the echo whatever it says. Known keys are then looked up in the body,
// and failure lines from the body follow the fields.
std::string compact_gh_api(string_view text) {
  const size_t nl = text.find('\n');
  std::vector<string> out{string(r::trimmed(text.substr(0, nl)))};
  std::vector<string_view> body;
  if (nl != string_view::npos) {
    for (string_view raw : vcs_plugin::vcs_lines(text.substr(nl + 1))) {
      const string_view line = r::trimmed(raw);
      if (!line.empty() && line != "{" && line != "}") body.push_back(line);
    }
  }
  // The body becomes a single line, so a key and its value may sit on different lines of the
  // response.
  const string joined = r::join(body, " ");
  struct Field {
    string_view key, tag;
  };
  std::vector<string> fields;
  // The order of this list is the order of the output, whatever the order in the response; a key
  // that is not found is skipped.
  for (const Field& f : {Field{"name", "NM:"}, Field{"id", "ID:"}, Field{"full_name", "FN:"},
                         Field{"description", "DESC:"}, Field{"html_url", "URL:"}}) {
    auto value = extract_gh_json(joined, f.key);
    if (!value) continue;
    fields.push_back(string(f.tag) + (f.key == "html_url" ? abbreviate_gh_url(*value) : *value));
  }
  if (!fields.empty()) out.push_back(r::join(fields, " "));
  for (string_view line : body) keep_if_failure(line, out);
  return r::join(out, "\n");
}

}  // namespace ql::plugins::vcs_gh_plugin
