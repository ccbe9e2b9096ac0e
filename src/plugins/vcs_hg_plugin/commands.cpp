// The one-command hg parsers (pull, push, phase, tag, copy, purge, verify, config and the rest): each
// reads its command's own messages, line-anchored, and shortens the ones it knows. Claims nothing by
// itself: the compact routing hands it the output of that command. What a rewrite may lose: message
// wording ("pulling from" -> "pull:"), progress lines of pull and clone, repeated blanks.
#include "core/utils/unicode.hpp"
#include "plugins/vcs_hg_plugin/lines.hpp"
#include "plugins/vcs_hg_plugin/parser.hpp"

namespace ql::plugins::vcs_hg_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;
using Line = VcsRecord::Plain;
using Records = std::vector<VcsRecord>;

namespace {

// Tells walk() what to do with a line its rule does not take: keep it as trimmed, or also shrink
// its runs of blanks.
enum class Otherwise : uint8_t { Keep, Collapse };

// The shared walk: every trimmed line other than blanks and the echo text goes to `rule`; when the rule
// takes nothing the line is kept as it is or collapsed.
template <class Rule>
Records walk(string_view text, string_view echo, Otherwise otherwise, Rule&& rule) {
  Records out;
  for_each_output_line(text, echo, [&](string_view t) {
    // True means the line is dealt with, even if the rule wrote nothing; that is how the parsers
    // below drop a line. A rule must return false without writing when it gives up, or the line
    // would appear twice.
    if (rule(t, out)) return;
    out.emplace_back(Line{otherwise == Otherwise::Keep ? string(t) : collapse_inline_whitespace(t)});
  });
  return out;
}

// "key=value" from the parts around the first `sep`, each trimmed; the value passes through `value_of`.
template <class ValueOf>
bool push_key_value(string_view t, char sep, bool value_may_be_empty, Records& out, ValueOf&& value_of) {
  const size_t at = t.find(sep);
  if (at == string_view::npos) return false;
  const string_view key = u::trim(t.substr(0, at));
  const string value = value_of(u::trim(t.substr(at + 1)));
  // Emptiness is judged after `value_of` has run. An empty key is always refused, an empty value
  // only when the caller does not allow it.
  if (key.empty() || (!value_may_be_empty && value.empty())) return false;
  out.emplace_back(Line{string(key) + "=" + value});
  return true;
}

string as_is(string_view v) { return string(v); }

// "copying a to b" -> "copy a -> b" (and the same for moving).
bool push_transfer(string_view t, string_view prefix, string_view verb, Records& out) {
  if (!t.starts_with(prefix)) return false;
  const string_view rest = t.substr(prefix.size());
  const size_t to = rest.find(" to ");
  if (to == string_view::npos) return false;
  out.emplace_back(Line{string(verb) + " " + string(u::trim(rest.substr(0, to))) + " -> " +
                        string(u::trim(rest.substr(to + 4)))});
  return true;
}

// The echo line of pull and push with options: "hg pull -u", any case.
bool echoed_with_options(string_view t, string_view prefix) {
  return t.size() >= prefix.size() && u::ascii_lower(t.substr(0, prefix.size())) == prefix;
}

}  // namespace

// Removes the parentheses around a closing remark: "a (b) (draft)" becomes "a (b) draft".
std::optional<VcsDocument> HgPhaseParser::parse(string_view text) const {
  return to_doc_if_any(walk(text, "hg phase", Otherwise::Collapse,
                            [](string_view t, Records& out) {
                              if (!t.ends_with(')')) return false;
                              const string_view body = t.substr(0, t.size() - 1);
                              // Searching from the right picks the last group, so earlier
                              // parentheses stay in the left part.
                              const size_t open = body.rfind(" (");
                              if (open == string_view::npos) return false;
                              const string_view left = u::trim(body.substr(0, open));
                              const string_view right = u::trim(body.substr(open + 2));
                              if (left.empty() || right.empty()) return false;
                              out.emplace_back(Line{string(left) + " " + string(right)});
                              return true;
                            }),
                       1);
}

// Shortens the source and the update message, drops the search notice and holds back "no changes
// found" until the walk is over, because lines that come later can overrule it.
std::optional<VcsDocument> HgPullParser::parse(string_view text) const {
  bool no_changes = false, added = false;
  // The rule must write through its own `out` parameter. It hides the outer variable, which does
  // not hold a value until walk() has returned.
  Records out = walk(text, "hg pull", Otherwise::Keep, [&](string_view t, Records& out) {
    if (echoed_with_options(t, "hg pull ")) return true;
    if (auto rest = trimmed_rest(t, "pulling from ")) {
      if (!rest->empty()) out.emplace_back(Line{"pull: " + string(*rest)});
      return true;
    }
    const string low = u::ascii_lower(t);
    // The assignment is intended: it sets the flag and returns true, which drops the line for now.
    if (low == "no changes found") return no_changes = true;
    if (low == "searching for changes") return true;
    if (t.size() < 6) return false;
    // Only sets the flag. The line itself falls through to the final return and is kept.
    if (low.starts_with("added ") && contains(low, "changeset")) added = true;
    if (auto rest = trimmed_rest(t, "updated to "); rest && !rest->empty()) {
      out.emplace_back(Line{"updated: " + string(*rest)});
      return true;
    }
    return false;
  });
  // Written after all other records, and only if no "added ... changeset" line contradicts it.
  if (no_changes && !added) out.emplace_back(Line{"no changes"});
  return to_doc_if_any(std::move(out), 1);
}

// Keeps the first destination and drops each "pushing to" line, with or without a target; the rest
// of the output stays.
std::optional<VcsDocument> HgPushParser::parse(string_view text) const {
  std::optional<string> target;
  Records out = walk(text, "hg push", Otherwise::Keep, [&](string_view t, Records&) {
    if (echoed_with_options(t, "hg push ")) return true;
    auto rest = trimmed_rest(t, "pushing to ");
    if (!rest) return false;
    if (!rest->empty() && !target) target = string(*rest);
    return true;
  });
  // Inserted at the front so that the destination leads the records even when other messages were
  // printed before it.
  if (target) out.insert(out.begin(), Line{"push: " + *target});
  return to_doc_if_any(std::move(out), 1);
}

// "rolling back to revision 5..." becomes "rollback revision 5", and the "rollback completed" that
// follows is then dropped as covered. A completion line with no target before it is written as
// plain "rollback".
std::optional<VcsDocument> HgRollbackParser::parse(string_view text) const {
  bool covered = false;
  return to_doc_if_any(walk(text, "hg rollback", Otherwise::Keep,
                            [&](string_view t, Records& out) {
                              if (auto rest = trimmed_rest(t, "rolling back to ")) {
                                if (string_view r = without_trailing_dots(*rest); !r.empty()) {
                                  out.emplace_back(Line{"rollback " + string(r)});
                                  covered = true;
                                  return true;
                                }
                              }
                              if (!ascii_iequals(t, "rollback completed")) return false;
                              if (!covered) out.emplace_back(Line{"rollback"});
                              // Reset so that one target covers one completion line; a second
                              // completion gets a record of its own.
                              covered = false;
                              return true;
                            }),
                       1);
}

// "shelved as fix" becomes "shelved: fix". A line that looks like a path becomes a file record
// without a status code, since the line gives none.
std::optional<VcsDocument> HgShelveParser::parse(string_view text) const {
  return to_doc_if_any(walk(text, "hg shelve", Otherwise::Keep,
                            [](string_view t, Records& out) {
                              if (auto rest = trimmed_rest(t, "shelved as "); rest && !rest->empty()) {
                                out.emplace_back(Line{"shelved: " + string(*rest)});
                                return true;
                              }
                              if (!looks_like_vcs_path(t)) return false;
                              out.emplace_back(VcsRecord::FileStatus{std::nullopt, string(t)});
                              return true;
                            }),
                       1);
}

// "tag 'v1' added" becomes "tag: v1 added". A missing closing quote or an empty name leaves the
// line unchanged.
std::optional<VcsDocument> HgTagParser::parse(string_view text) const {
  return to_doc_if_any(walk(text, "hg tag", Otherwise::Keep,
                            [](string_view t, Records& out) {
                              if (!t.starts_with("tag '")) return false;
                              // Five is the length of "tag '", so the rest starts at the name
                              // itself.
                              const string_view rest = t.substr(5);
                              const size_t close = rest.find('\'');
                              if (close == string_view::npos) return false;
                              const string_view name = u::trim(rest.substr(0, close));
                              if (name.empty()) return false;
                              const string_view after = u::trim(rest.substr(close + 1));
                              out.emplace_back(Line{"tag: " + string(name) + (after.empty() ? "" : " " + string(after))});
                              return true;
                            }),
                       1);
}

// Tries three messages in turn: the target changeset becomes "update ...", the file counts go to
// compact_hg_update_summary_line, and the final position becomes "wd ...". If only dots follow one
// of the prefixes, the line fails the test and is kept as printed.
std::optional<VcsDocument> HgUpdateParser::parse(string_view text) const {
  return to_doc_if_any(walk(text, "hg update", Otherwise::Keep,
                            [](string_view t, Records& out) {
                              if (auto rest = trimmed_rest(t, "updating to changeset ")) {
                                if (string_view r = without_trailing_dots(*rest); !r.empty()) {
                                  out.emplace_back(Line{"update " + string(r)});
                                  return true;
                                }
                              }
                              if (auto summary = compact_hg_update_summary_line(t)) {
                                out.emplace_back(Line{std::move(*summary)});
                                return true;
                              }
                              if (auto rest = trimmed_rest(t, "working directory now at ")) {
                                if (string_view r = without_trailing_dots(*rest); !r.empty()) {
                                  out.emplace_back(Line{"wd " + string(r)});
                                  return true;
                                }
                              }
                              return false;
                            }),
                       0);
}

std::optional<VcsDocument> HgCopyParser::parse(string_view text) const {
  // A line that push_transfer refuses, such as a warning, stays in its place among the records.
  return to_doc_if_any(walk(text, "hg copy", Otherwise::Keep,
                            [](string_view t, Records& out) { return push_transfer(t, "copying ", "copy", out); }),
                       1);
}

std::optional<VcsDocument> HgMoveParser::parse(string_view text) const {
  return to_doc_if_any(walk(text, "hg move", Otherwise::Keep,
                            [](string_view t, Records& out) { return push_transfer(t, "moving ", "move", out); }),
                       1);
}

// "removed: src/a.txt" becomes a file record with status D. The path test keeps other text behind
// the same prefix as an ordinary line.
std::optional<VcsDocument> HgPurgeParser::parse(string_view text) const {
  return to_doc_if_any(walk(text, "hg purge", Otherwise::Keep,
                            [](string_view t, Records& out) {
                              auto rest = trimmed_rest(t, "removed:");
                              if (!rest || rest->empty() || !looks_like_vcs_path(*rest)) return false;
                              out.emplace_back(VcsRecord::FileStatus{U'D', string(*rest)});
                              return true;
                            }),
                       0);
}

// "archive created: out.zip" becomes "archive:out.zip". The prefixes are case-sensitive, and a
// line with none of the three is kept.
std::optional<VcsDocument> HgArchiveParser::parse(string_view text) const {
  return to_doc_if_any(walk(text, "hg archive", Otherwise::Keep,
                            [](string_view t, Records& out) {
                              if (auto rest = trimmed_rest(t, "archive created:")) {
                                out.emplace_back(Line{"archive:" + string(*rest)});
                              } else if (auto files = trimmed_rest(t, "files:")) {
                                out.emplace_back(Line{"files:" + string(*files)});
                              } else if (t.starts_with("size:")) {
                                // Five is the length of "size:". The value passes through the
                                // blank collapser, unlike the two above, which are taken as they
                                // are.
                                out.emplace_back(Line{"size:" + collapse_inline_whitespace(t.substr(5))});
                              } else {
                                return false;
                              }
                              return true;
                            }),
                       1);
}

// With a "verified" line the last one stands for the run and the progress lines go; any other line (an
// integrity error, a damaged changeset) stays, so a failed check never reads as a clean one.
std::optional<VcsDocument> HgVerifyParser::parse(string_view text) const {
  // A first pass counts the "verified" lines, because the walk must know which one is last when it
  // meets it. With two of them, `seen` is 1 at the first, which is dropped, and 2 at the second,
  // which is written.
  size_t verified_lines = 0;
  for_each_output_line(text, "hg verify", [&](string_view t) { verified_lines += t.starts_with("verified "); });
  size_t seen = 0;
  return to_doc_if_any(walk(text, "hg verify", Otherwise::Keep,
                            [&](string_view t, Records& out) {
                              // Without a "verified" line the rule takes nothing, so the progress
                              // lines also stay and show how far the run came.
                              if (verified_lines == 0) return false;
                              if (t.starts_with("verified ")) {
                                if (++seen == verified_lines) {
                                  out.emplace_back(Line{"verified " + string(u::trim(t.substr(9)))});
                                }
                                return true;
                              }
                              const string low = u::ascii_lower(t);
                              // True for a progress line, with nothing written, removes it; false
                              // keeps any other message.
                              return low.starts_with("checking ") || low.starts_with("crosschecking ");
                            }),
                       1);
}

// The rule takes no line, so the output is only trimmed and freed of the echo and of blank lines.
std::optional<VcsDocument> HgIdentifyParser::parse(string_view text) const {
  return to_doc_if_any(walk(text, "hg identify", Otherwise::Keep, [](string_view, Records&) { return false; }), 1);
}

// "default = /srv/repo" becomes "default=/srv/repo". A name without a value is refused and kept as
// a line with its blanks collapsed.
std::optional<VcsDocument> HgPathsParser::parse(string_view text) const {
  return to_doc_if_any(walk(text, "hg paths", Otherwise::Collapse,
                            [](string_view t, Records& out) { return push_key_value(t, '=', false, out, as_is); }),
                       1);
}

// Unlike hg paths, an empty value is accepted: "ui.editor =" becomes "ui.editor=", so a setting
// that is present but blank remains visible.
std::optional<VcsDocument> HgConfigParser::parse(string_view text) const {
  return to_doc_if_any(walk(text, "hg config", Otherwise::Collapse,
                            [](string_view t, Records& out) {
                              // Section headings must be taken before the key test, or one with
                              // '=' inside would be split.
                              if (t.starts_with('[')) {
                                out.emplace_back(Line{string(t)});
                                return true;
                              }
                              return push_key_value(t, '=', true, out, as_is);
                            }),
                       1);
}

// "commit: (clean)" becomes "commit=(clean)". Only the first colon splits, so a value such as
// "5:1a2b" stays whole.
std::optional<VcsDocument> HgSummarizeParser::parse(string_view text) const {
  return to_doc_if_any(walk(text, "hg summarize", Otherwise::Collapse,
                            [](string_view t, Records& out) {
                              // This test and the one for "Parent:" must precede the general rule,
                              // which would otherwise write them as "Branch=" and "Parent=". Both
                              // match the capital letter only; a lower-case "parent:" takes the
                              // general form.
                              if (auto rest = trimmed_rest(t, "Branch:")) {
                                out.emplace_back(Line{"BR:" + string(*rest)});
                                return true;
                              }
                              if (t.starts_with("Parent:")) {
                                out.emplace_back(Line{"parent:" + collapse_inline_whitespace(t.substr(7))});
                                return true;
                              }
                              return push_key_value(t, ':', true, out, collapse_inline_whitespace);
                            }),
                       1);
}

// "transplanting 1a2b: fix typo" becomes "transplant 1a2b", so the text behind the colon is lost.
// Without a colon the line is kept as it is.
std::optional<VcsDocument> HgTransplantParser::parse(string_view text) const {
  return to_doc_if_any(walk(text, "hg transplant", Otherwise::Keep,
                            [](string_view t, Records& out) {
                              if (t.starts_with("transplanting ")) {
                                const string_view rest = t.substr(14);
                                if (const size_t colon = rest.find(':'); colon != string_view::npos) {
                                  out.emplace_back(Line{"transplant " + string(u::trim(rest.substr(0, colon)))});
                                  return true;
                                }
                              }
                              if (!t.starts_with("transplanted ")) return false;
                              // Collapsed here because the walk runs in Keep mode and would leave
                              // runs of blanks in place.
                              out.emplace_back(Line{collapse_inline_whitespace(t)});
                              return true;
                            }),
                       1);
}

}  // namespace ql::plugins::vcs_hg_plugin
