// GitLab command-line dispatch, generic line pass and the per-command records.
// Claims glab output by its echoed command line; the rewrite may lose table furniture, success notices,
// view metadata (dates, labels, milestones), links and column layout, never a failure line.
#include "plugins/vcs_glab_plugin/compact.hpp"

#include <array>
#include <utility>
#include <vector>

#include "plugins/vcs_plugin/types.hpp"
#include "core/utils/text_utils.hpp"

namespace ql::plugins::vcs_glab_plugin {

namespace r = vcs_plugin::review;
using std::string;
using std::string_view;

namespace {

// Compared with the lowered line, so entries in this list and the next must be in lower case.
constexpr std::array<string_view, 7> kViewNoise = {"created:", "updated:", "milestone:", "due:",
                                                   "labels:",  "participants:", "comments:"};
constexpr std::array<string_view, 5> kGenericNoise = {"creating merge request", "merge request created",
                                                      "created merge request", "created issue", "url:"};

using core::utils::starts_with_any;

bool is_link(string_view line) { return line.size() >= 4 && (line.starts_with("URL:") || line.starts_with("http")); }

// Filters output that has no compactor of its own. The first "glab " line is kept as it stands;
// later ones pass through the same filters as other lines.
string generic_pass(string_view text) {
  std::vector<string> out;
  bool command_pending = true;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (command_pending && line.size() > 4 && line.starts_with("glab ")) {
      out.emplace_back(line);
      command_pending = false;
      continue;
    }
    // Marks must go before the prefix tests, or a notice behind a check mark would not match
    // kGenericNoise.
    line = r::strip_check_marks(line);
    if (r::is_rule_line(line) || is_glab_table_header(line)) continue;
    if (starts_with_any(r::lowered(line), kGenericNoise) || is_glab_view_noise(line) || is_link(line)) continue;
    out.push_back(r::has_alert_word(line) ? r::flag_alert(line) : r::mask_secret_value(line));
  }
  return r::join(out, "\n");
}

// The record of a merge-request row, or none.
std::optional<string> mr_row(string_view line) {
  const auto cols = r::columns_of(line);
  // Three columns are the minimum that keeps `owner` at 1 or above in a dated row, so cols[owner]
  // is not the id.
  if (cols.size() < 3 || !cols[0].starts_with('!')) return std::nullopt;
  const string_view last = cols.back();
  // Tests only the shape of a year-first date: ten characters with a dash at index 4.
  const bool dated = last.size() == 10 && last[4] == '-';
  const size_t owner = dated ? cols.size() - 2 : cols.size() - 1;
  // Stays "?" when no column is bracketed; otherwise the first bracketed column wins.
  string_view state = "?";
  for (string_view c : cols) {
    if (c.size() >= 2 && c.front() == '[' && c.back() == ']') {
      state = c.substr(1, c.size() - 2);
      break;
    }
  }
  std::vector<string_view> title;
  for (size_t i = 1; i < owner; ++i)
    if (!cols[i].starts_with('[')) title.push_back(cols[i]);
  string row = string("!").append(cols[0].substr(1)) + " ST:" + string(state) + " OW:@" + string(cols[owner]) + " " +
               r::join(title, " ");
  if (dated) row.append(" ").append(last);
  return row;
}

// The last four columns are counted from the end, so a title split over several columns still
// works. {"7", "Fix login", "bug", "-", "dev", "opened"} becomes "#7 ST:opened OW:@dev Fix login
// LB:bug".
std::optional<string> issue_row(string_view line) {
  const auto cols = r::columns_of(line);
  const size_t n = cols.size();
  // Five columns are the id and the four trailing ones, which keeps n - 5 from wrapping below
  // zero; the title is then empty.
  if (n < 5 || !r::is_unsigned_number(cols[0], 0xFFFFFFFFull)) return std::nullopt;
  const string_view state = cols[n - 1], author = cols[n - 2], assignee = cols[n - 3], labels = cols[n - 4];
  const std::span<const string_view> title(cols.data() + 1, n - 5);
  string row = string("#").append(cols[0]) + " ST:" + string(state) + " OW:@" + string(author) + " " + r::join(title, " ");
  if (labels != "-") row += " LB:" + string(labels);
  // An assignee who is also the author is already named by OW and is left out.
  if (assignee != "-" && assignee != author) row += " AS:@" + string(assignee);
  return row;
}

// `row` returns an optional record; a line it cannot read is kept as it is, so an error message
// inside a listing survives.
template <class Row>
string list_rows(string_view text, string_view prefix, Row&& row) {
  std::vector<string> out;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with(prefix)) {
      out.emplace_back(line);
    } else if (!r::is_rule_line(line) && !is_glab_table_header(line)) {
      auto made = row(line);
      out.push_back(made ? std::move(*made) : string(line));
    }
  }
  return r::join(out, "\n");
}

// Sorts lines into short fields, joined on one line, and description text, joined on a second line
// behind "DESC: ". Outside the description, a line that is neither a known field nor a problem
// report is dropped.
string view(string_view text, bool merge_request) {
  const string_view prefix = merge_request ? "glab mr view" : "glab issue view";
  std::vector<string> out, fields, desc;
  bool in_desc = false;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with(prefix)) {
      out.emplace_back(line);
      continue;
    }
    // A merge request's title line contributes only its id. With a colon in it, the line goes on
    // to the tests below.
    if (merge_request && line.size() > 2 && line.starts_with('!') && line.find(':') == string_view::npos) {
      if (auto id = parse_glab_mr_id(line)) fields.push_back(std::move(*id));
      continue;
    }
    // Rule lines under 10 bytes are not skipped here, so inside a description they stay as text.
    if (line.size() >= 10) {
      if (r::is_rule_line(line)) continue;
      if (line == "Description:") {
        in_desc = true;
        continue;
      }
    }
    if (in_desc) {
      // The boundary line itself is dropped, and the lines after it are matched as fields again.
      if (is_glab_desc_boundary(line)) {
        in_desc = false;
      } else {
        desc.emplace_back(line);
      }
      continue;
    }
    // Comes before the noise and field tests, so a line that reports a problem is kept in full
    // rather than shortened or lost.
    if (line_has_preserved_keyword(line)) {
      desc.emplace_back(line);
    } else if (is_glab_desc_boundary(line) || is_glab_view_noise(line)) {
      continue;
    } else if (auto field = compact_glab_view_kv(line)) {
      fields.push_back(std::move(*field));
    } else if (!merge_request && line.starts_with('!')) {
      if (auto id = parse_glab_mr_id(line)) fields.push_back(std::move(*id));
    }
  }
  if (!fields.empty()) out.push_back(r::join(fields, " "));
  if (!desc.empty()) out.push_back("DESC: " + r::join(desc, " "));
  return r::join(out, "\n");
}

// Success notices shrink to "A:" plus what they created: "Created issue: #7" becomes "A:#7".
// Progress and link lines go, and a line that matches nothing is kept.
string created(string_view text, bool merge_request) {
  const string_view prefix = merge_request ? "glab mr create" : "glab issue create";
  std::vector<string> out;
  // `n` must equal the length of the prefix just matched: "Merge request created:" has 22 bytes.
  const auto rest_after = [](string_view line, size_t n) { return "A:" + string(r::trimmed(line.substr(n))); };
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with(prefix)) {
      out.emplace_back(line);
      continue;
    }
    line = r::strip_check_marks(line);
    if (is_link(line)) continue;
    if (merge_request) {
      if (line.starts_with("Creating merge request")) continue;
      if (line.starts_with("Merge request created:")) {
        out.push_back(rest_after(line, 22));
        continue;
      }
      if (line.starts_with("Created merge request")) {
        out.push_back(rest_after(line, 21));
        continue;
      }
    } else if (line.starts_with("Created issue:")) {
      out.push_back(rest_after(line, 14));
      continue;
    } else if (line.starts_with("Created issue")) {
      out.push_back(rest_after(line, 13));
      continue;
    }
    out.emplace_back(line);
  }
  return r::join(out, "\n");
}

using CommandCompactor = string (*)(string_view);

struct CommandRow {
  string_view first, second;
  CommandCompactor run;
};

// A command without a row here falls to generic_pass. The word pairs are distinct, so the order of
// rows does not matter.
constexpr CommandRow kCommands[] = {
    {"issue", "create", compact_glab_issue_create}, {"issue", "list", compact_glab_issue_list},
    {"issue", "view", compact_glab_issue_view},     {"mr", "list", compact_glab_mr_list},
    {"mr", "view", compact_glab_mr_view},           {"mr", "create", compact_glab_mr_create},
};

}  // namespace

bool line_has_preserved_keyword(string_view line) { return r::has_problem_word(line); }

bool is_glab_table_header(string_view line) { return r::is_listing_header(line); }

// The keyword test wins over the prefix, so a "labels:" line with a problem word in it is not
// noise.
bool is_glab_view_noise(string_view line) {
  return !line_has_preserved_keyword(line) && starts_with_any(r::lowered(line), kViewNoise);
}

bool is_glab_desc_boundary(string_view line) {
  if (line_has_preserved_keyword(line)) return false;
  const string low = r::lowered(line);
  // Two headings must match the whole line and two only its start: "Changes: none" is no boundary,
  // "Expected: a list" is one.
  return low == "steps to reproduce:" || low == "changes:" || low.starts_with("expected:") ||
         low.starts_with("actual:");
}

// Splits at the first colon, so a value may hold colons of its own, as a web address does. Unknown
// keys and empty values give nothing, and view() then drops the line.
std::optional<string> compact_glab_view_kv(string_view line) {
  const size_t colon = line.find(':');
  if (colon == string_view::npos) return std::nullopt;
  const string key = r::lowered(r::trimmed(line.substr(0, colon)));
  const string_view value = r::trimmed(line.substr(colon + 1));
  if (value.empty()) return std::nullopt;
  if (key == "status") return "ST:" + string(value);
  // Cuts the mail address: without a '<', find returns npos and the whole value stays.
  if (key == "author") return "OW:@" + string(r::trimmed(value.substr(0, value.find('<'))));
  if (key == "source") return "BR:" + r::replace_all(value, " -> ", "->");
  if (key == "assignee") return "AS:@" + string(value);
  if (key == "web url") {
    using H = r::Host;
    return "URL:" + r::shorten_hosts(value, {H::GitLab, H::GitHub, H::Azure, H::Bitbucket});
  }
  if (key == "reviewers") {
    return "RV:" + r::reviewer_names(value);
  }
  return std::nullopt;
}

// Reads the first column only, and the digits must fit 32 bits: "!12" passes, "!12a" does not.
std::optional<string> parse_glab_mr_id(string_view line) {
  const auto cols = r::columns_of(line);
  if (cols.empty() || !cols[0].starts_with('!')) return std::nullopt;
  const string_view rest = cols[0].substr(1);
  if (!r::is_unsigned_number(rest, 0xFFFFFFFFull)) return std::nullopt;
  return string("!").append(rest);
}

std::string compact_glab_mr_list(string_view text) { return list_rows(text, "glab mr list", mr_row); }
std::string compact_glab_issue_list(string_view text) { return list_rows(text, "glab issue list", issue_row); }
std::string compact_glab_mr_view(string_view text) { return view(text, true); }
std::string compact_glab_issue_view(string_view text) { return view(text, false); }
std::string compact_glab_mr_create(string_view text) { return created(text, true); }
std::string compact_glab_issue_create(string_view text) { return created(text, false); }

// Text under 50 bytes is returned untouched. Otherwise the command on the first line picks the
// compactor, and generic_pass takes whatever the table does not name.
std::string compact_glab_dispatch(string_view text, Capabilities caps) {
  if (text.size() < 50) return string(text);
  if (const auto cmd = r::first_line_command(text, caps); cmd && cmd->keyword == "glab" && cmd->words.size() >= 2) {
    for (const CommandRow& row : kCommands)
      if (r::words_are(*cmd, row.first, row.second)) return row.run(text);
  }
  return generic_pass(text);
}

// Both outer calls receive the original text beside the rewrite, so they can compare the two.
std::string compact_glab_log_for_ai(string_view text) {
  return r::never_blank(text, vcs_plugin::prefer_non_expanding(text, compact_glab_dispatch(text)));
}

std::string compact_glab_other_for_ai(string_view text) { return compact_glab_log_for_ai(text); }

std::span<const vcs_plugin::NamedCompactor> compactors() {
  // Static storage is required: the returned span only points at the array and would dangle if it
  // were a local.
  static constexpr vcs_plugin::NamedCompactor list[] = {
      {"vcs_glab_plugin::compact_glab_log_for_ai", compact_glab_log_for_ai},
      {"vcs_glab_plugin::compact_glab_other_for_ai", compact_glab_other_for_ai},
  };
  return list;
}

}  // namespace ql::plugins::vcs_glab_plugin
