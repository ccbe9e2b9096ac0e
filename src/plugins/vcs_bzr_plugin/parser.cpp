// The six Bazaar parsers: diff, pull, push, merge, resolve and branch output to records.
#include <algorithm>
#include <charconv>
#include <vector>

#include "core/utils/unicode.hpp"
#include "plugins/vcs_bzr_plugin/bzr_compact.hpp"
#include "plugins/vcs_plugin/generic_records.hpp"
#include "plugins/vcs_plugin/lines.hpp"

namespace ql::plugins::vcs_bzr_plugin {

namespace u = core::utils;
namespace tr = vcs_plugin::tool_record;
using std::string;
using std::string_view;
using Records = std::vector<VcsRecord>;

namespace {

// Compares whole strings, folding ASCII letters only, so a line with further words after the
// phrase does not match. The parsers use it for fixed sentences and bare command echoes; prefixes
// are matched with their case as written.
bool iequals(string_view a, string_view b) { return u::ascii_lower(a) == u::ascii_lower(b); }

// Each line with its trailing carriage returns removed (raw) and trimmed (t); lines whose t is empty are
// skipped.
template <class Fn>
void for_each_line(string_view text, Fn&& fn) {
  vcs_plugin::any_vcs_line(text, [&](string_view raw) {
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (const string_view t = u::trim(raw); !t.empty()) fn(raw, t);
    return false;
  });
}

// Accepts one optional leading plus and then digits up to the end of the word: "+12" gives 12,
// while "+", "12," and "-3" give nothing. A number too large for 64 bits also gives nothing,
// because from_chars reports it as an error.
std::optional<uint64_t> read_count(string_view word) {
  if (word.starts_with("+")) word.remove_prefix(1);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), n);
  // from_chars stops quietly at the first character that is not a digit, so the end pointer has to
  // be compared as well to turn down words such as "12abc".
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return n;
}

// The parsers build their summary after the scan, because the facts for it can stand on any line.
// Inserting at the front puts it ahead of the records already gathered; without a summary the
// records pass through in their order.
Records with_summary_first(std::optional<string> summary, Records records) {
  if (summary) records.insert(records.begin(), VcsRecord::Plain{std::move(*summary)});
  return records;
}

}  // namespace

// The prefix is matched by case and carries its own trailing space. Only the first word after it
// is read, so "Pulled 3 revisions" with "Pulled " gives 3, and wording after the number does not
// matter. A first word that is not a number gives nothing, which lets callers treat the line as
// ordinary text.
std::optional<uint64_t> parse_bzr_revision_count_line(string_view line, string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  const auto words = u::split_white_space(u::trim(line.substr(prefix.size())));
  if (words.empty()) return std::nullopt;
  return read_count(words.front());
}

std::optional<uint64_t> parse_bzr_total_revisions_line(string_view line) {
  return parse_bzr_revision_count_line(line, "Total ");
}

std::optional<VcsDocument> BzrDiffParser::parse(string_view text) const {
  static constexpr tr::DiffSteps kSteps{
      [](string_view lowered) { return lowered.starts_with("bzr diff"); },
      [](string_view) -> std::optional<VcsRecord> { return std::nullopt; },
      [](string_view t) -> std::optional<VcsRecord> {
        constexpr string_view kModified = "=== modified file '";
        // The size test comes first because the prefix itself ends in a quote: without it a line
        // holding just the prefix would pass the end test, and the length computed below would
        // wrap around.
        if (t.size() <= kModified.size() || !t.starts_with(kModified) || !t.ends_with("'")) return std::nullopt;
        const string_view path = t.substr(kModified.size(), t.size() - kModified.size() - 1);
        if (!looks_like_vcs_path(path)) return std::nullopt;
        return VcsRecord::Plain{"DIFF://" + string(path)};
      }};
  return tr::parse_diff_for_tool(text, kSteps);
}

std::optional<VcsDocument> BzrPullParser::parse(string_view text) const {
  Records records;
  std::optional<uint64_t> pulled, total;
  for_each_line(text, [&](string_view, string_view t) {
    if (iequals(t, "bzr pull")) return;
    if (auto n = parse_bzr_revision_count_line(t, "Pulled ")) {
      // A later count replaces an earlier one, since the summary has room for one of each.
      pulled = n;
    } else if (auto m = parse_bzr_total_revisions_line(t)) {
      total = m;
    } else {
      records.emplace_back(VcsRecord::Plain{collapse_inline_whitespace(t)});
    }
  });
  std::optional<string> summary;
  // "Pulled 3 revisions" and "Total 40 revisions" become "pull 3/40 revs"; with one of the two
  // lines absent, the summary names just the number that was found.
  if (pulled && total) {
    summary = "pull " + std::to_string(*pulled) + "/" + std::to_string(*total) + " revs";
  } else if (pulled) {
    summary = "pull " + std::to_string(*pulled) + " revs";
  } else if (total) {
    summary = "total " + std::to_string(*total) + " revs";
  }
  return to_doc_if_any(with_summary_first(std::move(summary), std::move(records)), 1);
}

std::optional<VcsDocument> BzrPushParser::parse(string_view text) const {
  Records records;
  std::optional<string> target;
  bool no_remote = false;
  for_each_line(text, [&](string_view, string_view t) {
    if (iequals(t, "bzr push") || iequals(t, "To push to a branch, use:")) return;
    if (iequals(t, "No remote branch to push to.")) {
      // Only remembered here, because the target that completes this summary may come on a later
      // line.
      no_remote = true;
    } else if (t.starts_with("bzr push ")) {
      // Catches both an echoed command with arguments and a suggested command in the output; the
      // last one seen wins. The bare "bzr push" was skipped above and sets no target.
      target = string(u::trim(t.substr(9)));
    } else {
      records.emplace_back(VcsRecord::Plain{collapse_inline_whitespace(t)});
    }
  });
  std::optional<string> summary;
  if (no_remote) {
    summary = target ? "push: no remote -> " + *target : string("push: no remote");
  } else if (target) {
    summary = "push " + *target;
  }
  return to_doc_if_any(with_summary_first(std::move(summary), std::move(records)), 1);
}

std::optional<VcsDocument> BzrMergeParser::parse(string_view text) const {
  Records records;
  // Merge has no summary to place in front, so its records stay in the order of the input lines.
  for_each_line(text, [&](string_view, string_view t) {
    if (iequals(t, "bzr merge")) return;
    if (t.starts_with("Merging from: ")) {
      if (const string_view from = u::trim(t.substr(14)); !from.empty()) {
        records.emplace_back(VcsRecord::Plain{"merge " + string(from)});
      }
    } else if (iequals(t, "All changes applied successfully.")) {
      records.emplace_back(VcsRecord::Plain{"applied"});
    } else if (looks_like_vcs_path(t)) {
      // The path is stored as written, without collapsing white space, since blanks can be part of
      // a file name.
      records.emplace_back(VcsRecord::FileStatus{std::nullopt, string(t)});
    } else {
      records.emplace_back(VcsRecord::Plain{collapse_inline_whitespace(t)});
    }
  });
  return to_doc_if_any(std::move(records), 1);
}

std::optional<VcsDocument> BzrResolveParser::parse(string_view text) const {
  Records records;
  // True from the heading until the first line that is neither a path, the heading nor the command
  // echo. A path outside that stretch becomes a plain record, not a "resolved" one.
  bool inside = false;
  for_each_line(text, [&](string_view, string_view t) {
    if (iequals(t, "Resolved conflicts in:")) {
      inside = true;
    } else if (iequals(t, "bzr resolve")) {
    } else if (inside && looks_like_vcs_path(t)) {
      records.emplace_back(VcsRecord::KeyValue{"resolved", string(t)});
    } else {
      records.emplace_back(VcsRecord::Plain{collapse_inline_whitespace(t)});
      inside = false;
    }
  });
  return to_doc_if_any(std::move(records), 0);
}

std::optional<VcsDocument> BzrBranchParser::parse(string_view text) const {
  Records records;
  std::optional<string> source;
  for_each_line(text, [&](string_view, string_view t) {
    if (t.starts_with("bzr branch ")) {
      // Keeps everything after the command, so "bzr branch trunk work" gives the summary "branch
      // trunk work".
      source = string(u::trim(t.substr(11)));
    } else if (auto n = parse_bzr_revision_count_line(t, "Branched ")) {
      // "Branched 12 revisions." becomes "12 revs" in its place among the records, not part of the
      // summary.
      records.emplace_back(VcsRecord::Plain{std::to_string(*n) + " revs"});
    } else {
      records.emplace_back(VcsRecord::Plain{collapse_inline_whitespace(t)});
    }
  });
  std::optional<string> summary;
  if (source) summary = "branch " + *source;
  return to_doc_if_any(with_summary_first(std::move(summary), std::move(records)), 1);
}

}  // namespace ql::plugins::vcs_bzr_plugin
