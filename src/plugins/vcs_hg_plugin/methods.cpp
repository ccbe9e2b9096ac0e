// The hg entries of the compact mode: which parser or summary an hg block goes to and how a parse
// becomes text. Claims only what the compact routing hands it as hg output (echoed "hg" command or the
// block tests' line-anchored signs). What a summary may lose: the graft merge chatter, histedit help
// comments, and every shelve past the fifth (their number is said).
#include "plugins/vcs_hg_plugin/methods.hpp"

#include <array>
#include <utility>

#include "core/utils/unicode.hpp"
#include "plugins/vcs_hg_plugin/lines.hpp"
#include "plugins/vcs_plugin/tool_blocks.hpp"
#include "plugins/vcs_plugin/types.hpp"

namespace ql::plugins::vcs_hg_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;

// The callback's return value steers the walk: false moves on to the next line, true ends it at
// the first line with text. The result is a view into `text`, so it must not outlive it, and
// process_parser copies it before returning.
string_view first_nonblank_line_untrimmed(string_view text) {
  string_view found;
  vcs_plugin::any_vcs_line(text, [&](string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (u::trim(line).empty()) return false;
    found = line;
    return true;
  });
  return found;
}

namespace {

// `text` without its blank lines at both ends and without the line feed that ends it; the first and
// last kept lines keep their own indentation and trailing blanks.
string_view drop_blank_edge_lines(string_view text) {
  size_t begin = 0;
  // `begin` stays at the start of a line. When the last line is blank and has no line feed, nl is
  // set to text.size(), so begin ends up one past the end.
  while (begin < text.size()) {
    size_t nl = text.find('\n', begin);
    if (nl == string_view::npos) nl = text.size();
    if (!u::trim(text.substr(begin, nl - begin)).empty()) break;
    begin = nl + 1;
  }
  // This has to come before any substr from `begin`, which may be text.size() + 1 here, a position
  // at which substr throws. A text of blank lines alone leaves through this return.
  if (begin >= text.size()) return {};
  size_t end = text.size();
  // The last line is tested and cut off until one with text is found. For "\n a\n\n" begin is 1
  // and end goes 5, 4, 3, which leaves " a" with its indentation. The line feed that ends the text
  // goes the same way, as an empty last line.
  while (end > begin) {
    const size_t nl = text.rfind('\n', end - 1);
    const size_t line_start = (nl == string_view::npos || nl < begin) ? begin : nl + 1;
    if (!u::trim(text.substr(line_start, end - line_start)).empty()) break;
    end = line_start == begin ? begin : line_start - 1;
  }
  return text.substr(begin, end - begin);
}

// The very first line of the text, blank or not, without its line end.
string_view header_line(string_view text) {
  string_view line = text.substr(0, text.find('\n'));
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Calls fn(line) for every line after the header.
template <class Fn>
void for_each_line_after_header(string_view text, Fn&& fn) {
  // A text without a line feed is all header, so fn is not called and the summaries see no lines
  // to count.
  const size_t nl = text.find('\n');
  if (nl == string_view::npos) return;
  for_each_hg_line(text.substr(nl + 1), std::forward<Fn>(fn));
}

string trimmed_copy(string_view s) { return string(u::trim(s)); }

}  // namespace

string process_parser(const VcsParser& parser, string_view text) {
  // Three outcomes are possible: no document or a blank rendering gives the block back unchanged,
  // records that already open with the block's first line are returned alone, and in the remaining
  // case that line is put in front.
  const auto doc = parser.parse(text);
  if (!doc) return string(text);
  string rendered;
  for (const auto& record : doc->records) {
    rendered += render(record);
    rendered += '\n';
  }
  // `body` is a view into `rendered`, so it is copied into the returned string while `rendered` is
  // still alive.
  const string_view body = drop_blank_edge_lines(rendered);
  if (body.empty()) return string(text);
  const string_view anchor = first_nonblank_line_untrimmed(text);
  // The parsers often swallow the echoed command, and this is where it comes back. If "hg status"
  // was skipped and the records start with a path, the output is "hg status", a line feed, then
  // the records. The comparison is a plain prefix test on the body.
  if (anchor.empty() || body.starts_with(anchor)) return string(body);
  string out(anchor);
  out += '\n';
  out += body;
  return out;
}

// ---- Entries ----

string compact_hg_status_for_ai(string_view text) { return process_parser(HgStatusParser::instance(), text); }
string compact_hg_diff_for_ai(string_view text) { return process_parser(HgDiffParser::instance(), text); }

string compact_hg_log_family_for_ai(string_view text) {
  const vcs_plugin::Block b(text);
  using Test = bool (*)(const vcs_plugin::Block&);
  // The order of the rows matters, because the loop below takes the first test that accepts the
  // block. A block that passes two tests goes to the upper row, so moving a row can change which
  // parser reads it.
  static const std::array<std::pair<Test, const VcsParser*>, 12> kRoutes = {{
      {is_hg_heads_block, &HgHeadsParser::instance()},
      {is_hg_outgoing_block, &HgOutgoingParser::instance()},
      {is_hg_incoming_block, &HgIncomingParser::instance()},
      {is_hg_parents_block, &HgParentsParser::instance()},
      {is_hg_merge_like_block, &HgMergeParser::instance()},
      {is_hg_rollback_like_block, &HgRollbackParser::instance()},
      {is_hg_backout_like_block, &HgBackoutParser::instance()},
      {is_hg_shelve_like_block, &HgShelveParser::instance()},
      {is_hg_phase_like_block, &HgPhaseParser::instance()},
      {is_hg_bookmarks_like_block, &HgBookmarksParser::instance()},
      {is_hg_tag_like_block, &HgTagParser::instance()},
      {is_hg_other_like_block, nullptr},  // the "other" router
  }};
  for (const auto& [test, parser] : kRoutes) {
    if (!test(b)) continue;
    // A null parser marks the row whose blocks are routed a second time, by subcommand, in
    // compact_hg_other_for_ai.
    return parser ? process_parser(*parser, text) : compact_hg_other_for_ai(text);
  }
  // Plain log output has no row in the table: it is what remains when all the tests have refused
  // the block.
  return process_parser(HgLogParser::instance(), text);
}

string compact_hg_other_for_ai(string_view text) {
  static const std::array<std::pair<string_view, const VcsParser*>, 10> kBySub = {{
      {"copy", &HgCopyParser::instance()},
      {"move", &HgMoveParser::instance()},
      {"purge", &HgPurgeParser::instance()},
      {"paths", &HgPathsParser::instance()},
      {"verify", &HgVerifyParser::instance()},
      {"config", &HgConfigParser::instance()},
      {"archive", &HgArchiveParser::instance()},
      {"identify", &HgIdentifyParser::instance()},
      {"summarize", &HgSummarizeParser::instance()},
      {"transplant", &HgTransplantParser::instance()},
  }};
  // The subcommand is read from the block itself. If none is found, or the word found has no row
  // in kBySub, the block is returned as it came.
  const auto sub = hg_subcommand_from_raw(text);
  if (!sub) return string(text);
  for (const auto& [word, parser] : kBySub) {
    if (*sub == word) return process_parser(*parser, text);
  }
  return string(text);
}

string compact_hg_graft_enhanced(string_view text) {
  return vcs_plugin::prefer_non_expanding(text, compress_graft(text));
}

string compact_hg_histedit_enhanced(string_view text) {
  return vcs_plugin::prefer_non_expanding(text, compress_histedit(text));
}

string compact_hg_shelve_enhanced(string_view text) {
  const string first = u::ascii_lower(u::trim(header_line(text)));
  const bool list = first.find("-l") != string::npos;  // also covers "--list"
  // A listing is shortened by counting its lines, while the output of other shelve commands is
  // read into records. Both results are weighed against the original block.
  return vcs_plugin::prefer_non_expanding(
      text, list ? compress_shelve_list(text) : process_parser(HgShelveParser::instance(), text));
}

// ---- Summaries ----

// The graft lines count and keep their changesets; "merging" chatter goes, but any other line (a
// conflict warning, an abort, a hint) stays in its place, so a stopped graft never reads as a clean one.
string compress_graft(string_view text) {
  int32_t grafts = 0;
  string kept;
  for_each_line_after_header(text, [&](string_view line) {
    const string_view t = u::trim(line);
    // This test comes before the count, so merge chatter neither reaches `kept` nor raises the
    // number of grafts.
    if (t.empty() || t.starts_with("merging ")) return;
    if (t.starts_with("grafting ")) {
      ++grafts;
      // Nine is the length of "grafting ", so "grafting 7:0a1b" is kept as "7:0a1b". The word
      // itself is said once, in the [GRAFT] line.
      kept += t.substr(9);
    } else {
      kept += t;
    }
    kept += '\n';
  });
  // Without a single "grafting " line there is nothing to sum up, so an abort or a usage message
  // comes back whole.
  if (grafts == 0) return string(text);
  return trimmed_copy(string(header_line(text)) + "\n[GRAFT] " + std::to_string(grafts) + " changesets grafted\n" + kept);
}

string compress_histedit(string_view text) {
  // The blank at the end of each word is part of the test: "pick 0a1b" counts as an action,
  // "picked" does not. The one-letter forms below need it even more.
  static constexpr std::array<string_view, 7> kActions = {"pick ", "edit ", "fold ", "roll ", "drop ", "mess ", "base "};
  static constexpr std::array<string_view, 7> kShortActions = {"p ", "e ", "f ", "r ", "d ", "m ", "b "};
  int32_t actions = 0;
  bool header_comment = false;
  string kept;
  for_each_line_after_header(text, [&](string_view line) {
    const string_view t = u::trim(line);
    // This must be tested before the general "#" rule below, which would otherwise drop the line
    // and leave header_comment false.
    if (t.starts_with("# Edit history between ")) {
      header_comment = true;
      return;
    }
    if (t.empty() || t.starts_with('#')) return;
    const auto opens_with = [&](const auto& list) {
      return std::any_of(list.begin(), list.end(), [&](string_view a) { return t.starts_with(a); });
    };
    // Matching an action affects the count alone. A line that is neither blank nor a comment is
    // kept in either case, with its own indentation.
    if (opens_with(kActions) || opens_with(kShortActions)) ++actions;
    kept += line;
    kept += '\n';
  });
  string out(header_line(text));
  out += '\n';
  // Both signs of an edit plan are required, the "# Edit history between " comment and at least
  // one action. Other histedit output gets no [HISTEDIT] line.
  if (header_comment && actions > 0) {
    out += "[HISTEDIT] " + std::to_string(actions) + " changesets (interactive mode, help suppressed)\n";
  }
  out += kept;
  return trimmed_copy(out);
}

string compress_shelve_list(string_view text) {
  constexpr size_t kShown = 5;
  std::vector<string_view> counted;
  for_each_line_after_header(text, [&](string_view line) {
    const string_view t = u::trim(line);
    if (!t.empty() && (contains(t, " files, ") || contains(t, " file, "))) counted.push_back(line);
  });
  // Up to five counted lines the listing is returned untouched. With seven, the heading says 7
  // shelves, first 5 shown, 2 omitted, and the subtraction there cannot wrap because the count is
  // above kShown.
  if (counted.size() <= kShown) return string(text);
  string out(header_line(text));
  out += "\n[SHELVE] " + std::to_string(counted.size()) + " shelves (first " + std::to_string(kShown) + " shown, " +
         std::to_string(counted.size() - kShown) + " omitted)\n";
  for (size_t i = 0; i < kShown; ++i) {
    out += counted[i];
    out += '\n';
  }
  return trimmed_copy(out);
}

// ---- Handler list ----

namespace {

// Gives a parser class the shape of a free function from text to string, so that parsers and the
// hand-written compactors can sit in one table of function pointers.
template <class P>
string run_parser(string_view text) {
  return process_parser(P::instance(), text);
}

}  // namespace

std::span<const vcs_plugin::NamedCompactor> compactors() {
// `#name` turns the macro's argument into the string the entry is looked up by, and the same
// argument picks the run_parser instance, so name and function cannot drift apart. The trailing
// comma lets the expansions follow one another in the array.
#define QL_HG_PARSER_ENTRY(name) vcs_plugin::NamedCompactor{#name, &run_parser<name>},
  // The array is static because the function returns a span over it, which has to stay valid after
  // the call.
  static const vcs_plugin::NamedCompactor kAll[] = {
      QL_HG_PARSERS(QL_HG_PARSER_ENTRY)
      {"vcs_hg_plugin::compact_hg_status_for_ai", &compact_hg_status_for_ai},
      {"vcs_hg_plugin::compact_hg_diff_for_ai", &compact_hg_diff_for_ai},
      {"vcs_hg_plugin::compact_hg_log_family_for_ai", &compact_hg_log_family_for_ai},
      {"vcs_hg_plugin::compact_hg_other_for_ai", &compact_hg_other_for_ai},
      {"vcs_hg_plugin::compact_hg_graft_enhanced", &compact_hg_graft_enhanced},
      {"vcs_hg_plugin::compact_hg_shelve_enhanced", &compact_hg_shelve_enhanced},
      {"vcs_hg_plugin::compact_hg_histedit_enhanced", &compact_hg_histedit_enhanced},
  };
#undef QL_HG_PARSER_ENTRY
  return kAll;
}

}  // namespace ql::plugins::vcs_hg_plugin
