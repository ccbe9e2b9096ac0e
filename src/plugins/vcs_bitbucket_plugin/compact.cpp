// Bitbucket command-line dispatch, generic line pass and the per-command records.
// Claims bitbucket output by its echoed command line; the rewrite may lose table furniture, dates,
// links, participants and column layout, never a failure line.
#include "plugins/vcs_bitbucket_plugin/compact.hpp"

#include <utility>
#include <vector>

#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"

namespace ql::plugins::vcs_bitbucket_plugin {

namespace r = vcs_plugin::review;
namespace u = core::utils;
using std::string;
using std::string_view;

namespace {

// Serves the commands that have no compactor of their own. The first "bitbucket " line passes
// untouched, table furniture, descriptions, date lines and links go, and what is left is either
// flagged as an alert or sent through the secret mask.
string generic_pass(string_view text) {
  std::vector<string> out;
  bool command_pending = true;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (command_pending && line.starts_with("bitbucket ")) {
      out.emplace_back(line);
      command_pending = false;
      continue;
    }
    if (r::is_rule_line(line) || is_bb_table_header(line)) continue;
    const string low = r::lowered(line);
    bool metadata = false;
    // These prefixes are compared with the lowered line, so "Created:" and "CREATED:" both match;
    // the "URL:" and "http" tests below use the line as written.
    for (string_view p : {"description:", "changes:", "created:", "updated:", "pull request #"})
      metadata = metadata || low.starts_with(p);
    if (metadata || line.starts_with("URL:") || line.starts_with("http")) continue;
    out.push_back(r::has_alert_word(line) ? r::flag_alert(line) : r::mask_secret_value(line));
  }
  return r::join(out, "\n");
}

}  // namespace

bool is_bb_table_header(string_view line) { return r::has_capital_header_columns(r::columns_of(line)); }

// Turns each recognised row into one record. A line that does not fit the row shape is copied as
// it stands, so an error message printed in place of the table survives.
std::string compact_bb_pr_list(string_view text) {
  std::vector<string> out;
  bool command_pending = true;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (command_pending && line.starts_with("bitbucket pr list")) {
      out.emplace_back(line);
      command_pending = false;
      continue;
    }
    if (is_bb_table_header(line) || r::is_rule_line(line)) continue;
    const auto cols = r::columns_of(line);
    // The number is expected in the second column, and the columns after it have no fixed position
    // because a title may be split into several.
    if (cols.size() >= 5 && r::is_unsigned_number(cols[1], ~0ull)) {
      // The column count stands for "no state found". The search runs from the right so that a
      // title word such as "open" is not taken for the state when the real state column follows
      // it.
      size_t s = cols.size();
      for (size_t i = cols.size(); i-- > 0;) {
        string up(cols[i]);  // ASCII letters only for the test; the record takes the full upper case
        for (char& c : up) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        if (up == "OPEN" || up == "MERGED" || up == "DECLINED" || up == "SUPERSEDED") {
          s = i;
          break;
        }
      }
      // The owner sits just before the state and the title fills the columns from index 2 up to
      // the owner. With columns x, 12, Fix, login, dev, OPEN the state is at 5, the title takes 5
      // - 3 = 2 columns and the record is "#12 ST:OPEN OW:@dev Fix login". Requiring s >= 3 keeps
      // that unsigned subtraction from wrapping; at exactly 3 the title is empty and the row is
      // copied unchanged.
      if (s < cols.size() && s >= 3) {
        const string title = r::join(std::span<const string_view>(cols.data() + 2, s - 3), " ");
        if (!title.empty()) {
          out.push_back("#" + string(cols[1]) + " ST:" + u::to_upper(cols[s]) + " OW:@" + string(cols[s - 1]) + " " +
                        title);
          continue;
        }
      }
    }
    out.emplace_back(line);
  }
  return r::join(out, "\n");
}

// Here the number comes first, and state, owner and priority are counted from the end, so a title
// of several columns does not shift them.
std::string compact_bb_issue_list(string_view text) {
  std::vector<string> out;
  bool command_seen = false;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("bitbucket issue list")) {
      // Only the first echo is written; later ones are dropped instead of falling through to the
      // plain copy below.
      if (!command_seen) out.emplace_back(line);
      command_seen = true;
      continue;
    }
    if (is_bb_table_header(line) || r::is_rule_line(line)) continue;
    const auto cols = r::columns_of(line);
    const size_t n = cols.size();
    if (n >= 4 && r::is_unsigned_number(cols[0], 0xFFFFFFFFull)) {
      const string state = u::to_upper(cols[n - 3]);
      if (state == "OPEN" || state == "CLOSED" || state == "RESOLVED") {
        // Four columns are not title: the number and the last three. For 7, Crash, on, start,
        // open, dev, major, n is 7, the title takes 3 columns and the record reads "#7 ST:OPEN
        // OW:@dev Crash on start PRI:major". At n = 4 the title is empty.
        const string title = r::join(std::span<const string_view>(cols.data() + 1, n - 4), " ");
        out.push_back("#" + string(cols[0]) + " ST:" + state + " OW:@" + string(cols[n - 2]) + " " + title +
                      " PRI:" + string(cols[n - 1]));
        continue;
      }
    }
    out.emplace_back(line);
  }
  return r::join(out, "\n");
}

// Works by selection: a line that matches no branch is dropped, unlike in the list compactors,
// which copy unknown lines.
std::string compact_bb_pr_create(string_view text) {
  std::vector<string> out;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("bitbucket pr create")) {
      out.emplace_back(line);
    } else if (line.starts_with("URL:") || line.starts_with("http")) {
      continue;
    } else if (line.starts_with("Source:")) {
      // "Source: feat -> main" becomes "SRC:feat->main"; 7 is the length of "Source:".
      out.push_back("SRC:" + r::replace_all(r::trimmed(line.substr(7)), " -> ", "->"));
    } else if (line.find("Created PR #") != string_view::npos) {
      out.emplace_back(r::strip_check_marks(line));
    } else if (r::has_alert_word(line)) {
      // A failed creation keeps its reason.
      out.push_back(r::flag_alert(line));
    }
  }
  return r::join(out, "\n");
}

// Collects into three lists and joins them at the end, so the echoed command and alerts come
// first, then one line of fields in input order, then the description, wherever each stood in the
// input.
std::string compact_bb_pr_view(string_view text) {
  std::vector<string> out, fields, desc;
  bool in_desc = false;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) {
      // A blank line inside the description becomes an empty element, so the final join shows a
      // paragraph break as two spaces.
      if (in_desc) desc.emplace_back();
      continue;
    }
    if (line.starts_with("bitbucket pr view")) {
      out.emplace_back(line);
      continue;
    }
    if (line.starts_with("Pull request #") || r::is_rule_line(line)) continue;
    const string low = r::lowered(line);
    bool metadata = false;
    for (string_view p : {"created:", "updated:", "participants:", "comments:"}) metadata = metadata || low.starts_with(p);
    if (metadata) continue;
    if (line == "Description:") {
      in_desc = true;
      continue;
    }
    // Only a line that equals a section title ends the description: "Diff" does, "diff looks
    // small" stays as text. Description lines never reach the alert or field handling below.
    if (in_desc) {
      bool section = false;
      for (string_view w : {"diff", "tasks", "commits", "comments", "changes:", "approvals", "checklist", "reviewers:"})
        section = section || low == w;
      if (section) {
        in_desc = false;
      } else {
        desc.emplace_back(line);
      }
      continue;
    }
    in_desc = false;
    // A view that failed says why.
    if (r::has_alert_word(line)) {
      out.push_back(r::flag_alert(line));
      continue;
    }
    // Splitting at the first colon leaves later colons in the value. Lines without a colon, with
    // an empty value or with a key not handled below are dropped.
    const size_t colon = line.find(':');
    if (colon == string_view::npos) continue;
    const string key = r::lowered(r::trimmed(line.substr(0, colon)));
    const string_view value = r::trimmed(line.substr(colon + 1));
    if (value.empty()) continue;
    if (key == "reviewers") {
      fields.push_back("RV:" + r::reviewer_names(value));
    } else if (key == "state") {
      fields.push_back("ST:" + u::to_upper(value));
    } else if (key == "author") {
      fields.push_back("OW:@" + string(value));
    } else if (key == "source") {
      fields.push_back("BR:" + r::replace_all(value, " -> ", "->"));
    }
  }
  if (!fields.empty()) out.push_back(r::join(fields, " "));
  if (!desc.empty()) out.push_back("DESC: " + r::join(desc, " "));
  return r::join(out, "\n");
}

// Colour codes are removed first because the compactors recognise lines by their prefixes. A
// command other than the four below, or no recognised command line, ends in generic_pass.
std::string compact_bb_dispatch(string_view text, Capabilities caps) {
  const string clean = u::strip_ansi(text);
  // The length is measured after stripping, and such short output skips every rewrite, masking and
  // flagging included.
  if (clean.size() < 50) return clean;
  if (const auto cmd = r::first_line_command(clean, caps);
      cmd && cmd->keyword == "bitbucket" && cmd->words.size() >= 2) {
    if (r::words_are(*cmd, "issue", "list")) return compact_bb_issue_list(clean);
    if (r::words_are(*cmd, "pr", "list")) return compact_bb_pr_list(clean);
    if (r::words_are(*cmd, "pr", "view")) return compact_bb_pr_view(clean);
    if (r::words_are(*cmd, "pr", "create")) return compact_bb_pr_create(clean);
  }
  return generic_pass(clean);
}

std::string compact_bitbucket_log_for_ai(string_view text) { return r::never_blank(text, compact_bb_dispatch(text)); }
std::string compact_bitbucket_other_for_ai(string_view text) { return compact_bitbucket_log_for_ai(text); }

// The span points into a static array, so it stays valid after the return.
std::span<const vcs_plugin::NamedCompactor> compactors() {
  static constexpr vcs_plugin::NamedCompactor list[] = {
      {"vcs_bitbucket_plugin::compact_bitbucket_log_for_ai", compact_bitbucket_log_for_ai},
      {"vcs_bitbucket_plugin::compact_bitbucket_other_for_ai", compact_bitbucket_other_for_ai},
  };
  return list;
}

}  // namespace ql::plugins::vcs_bitbucket_plugin
