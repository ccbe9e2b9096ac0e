#include <algorithm>
#include <array>

#include "core/utils/regex.hpp"
#include "core/utils/tool_signs.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "plugins/privacy_plugin/types.hpp"
#include "plugins/sql_plugin/types.hpp"

namespace ql::plugins::sql_plugin {

namespace utils = core::utils;

namespace {

const utils::Regex& head_re() {
  static const utils::Regex re(R"((?i)\b(SELECT|INSERT|UPDATE|DELETE|CREATE|DROP|ALTER|TRUNCATE|MERGE|REPLACE)\b)");
  return re;
}

// A statement in SQL's own shape: a verb with its clause (a SELECT's FROM on its line or opening one of the
// next lines), keywords all upper or all lower case. A verb in prose ("don't update the 7 servers") is no
// statement.
std::string statement_shapes() {
  std::string upper =
      R"(SELECT\s[^;\n]*\bFROM\s|SELECT\s[^;\n]*(?:\n[^;\n]*){0,8}?\n[ \t]*FROM\s|SELECT\s[^\n;]*;|)"
      R"(INSERT\s+INTO\s|UPDATE\s+\S+\s+SET\s|)"
      R"(DELETE\s+FROM\s|CREATE\s+(?:OR\s+REPLACE\s+)?(?:TEMP(?:ORARY)?\s+|UNIQUE\s+)?)"
      R"((?:TABLE|INDEX|VIEW|SCHEMA|DATABASE|FUNCTION|PROCEDURE|TRIGGER|SEQUENCE|TYPE|EXTENSION|USER|ROLE)\s|)"
      R"(DROP\s+(?:TABLE|INDEX|VIEW|SCHEMA|DATABASE|FUNCTION|PROCEDURE|TRIGGER|SEQUENCE|TYPE|EXTENSION|USER|ROLE)\s|)"
      R"(ALTER\s+(?:TABLE|INDEX|VIEW|SCHEMA|DATABASE|USER|ROLE|SEQUENCE)\s|TRUNCATE\s+(?:TABLE\s+)?[\w.\"`]+\s*;|)"
      R"(MERGE\s+INTO\s|REPLACE\s+INTO\s)";
  // The same shapes in lower case: every run of two or more capitals is a keyword (a class escape such
  // as \S is one letter).
  std::string lower = upper;
  for (size_t i = 0; i < lower.size();) {
    size_t j = i;
    while (j < lower.size() && lower[j] >= 'A' && lower[j] <= 'Z') ++j;
    if (j - i >= 2) {
      for (size_t k = i; k < j; ++k) lower[k] = static_cast<char>(lower[k] + 32);
    }
    i = j > i ? j : i + 1;
  }
  return upper + "|" + lower;
}

// Where a statement starts: its verb, a whole word, opening a statement shape.
const utils::Regex& statement_start_re() {
  static const utils::Regex re("\\b(?:" + statement_shapes() + ")");
  return re;
}

// A client prompt before a statement: psql's "db=>", "db=#", "db->", "db=*#", mysql's "mysql>" and "->",
// sqlite's "sqlite>", each followed by blanks.
constexpr std::string_view kPromptShape = R"([\w.]*(?:[=\-^!(][*!?]?\)?)?[>#][ \t]+)";

const utils::Regex& prompt_re() {
  static const utils::Regex re("^[ \t]*(?:" + std::string(kPromptShape) + ")$");
  return re;
}

// Whether the verb at `at` opens a statement: only blanks or a client prompt stand before it on its line
// (which starts at `line_start`), or only blanks since the statement that ended at `last_end` on that line.
bool opens_statement(std::string_view text, size_t at, size_t line_start, size_t last_end) {
  const size_t from = last_end > line_start && last_end <= at ? last_end : line_start;
  const std::string_view before = text.substr(from, at - from);
  if (before.find_first_not_of(" \t") == std::string_view::npos) return true;
  return from == line_start && prompt_re().is_match(before);
}

// The end of the word that starts at `at` (ASCII letters).
size_t word_end(std::string_view text, size_t at) {
  while (at < text.size() && ((text[at] | 0x20) >= 'a' && (text[at] | 0x20) <= 'z')) ++at;
  return at;
}

const utils::Regex& keywords_re() {
  static const utils::Regex re(
      R"((?i)\b(SELECT|INSERT|UPDATE|DELETE|CREATE|DROP|ALTER|TRUNCATE|MERGE|REPLACE|FROM|WHERE|JOIN|GROUP\s+BY|)"
      R"(ORDER\s+BY|HAVING|LIMIT|OFFSET|UNION|ALL|EXISTS|IN|BETWEEN|LIKE|IS\s+NULL|IS\s+NOT\s+NULL)\b)");
  return re;
}

const utils::Regex& insert_values_re() {
  static const utils::Regex re(R"((?i)(VALUES\s*)\((?P<vals>.*)\))");
  return re;
}

// A string literal ends at its closing quote or, unclosed, never: it does not cross a line end.
const utils::Regex& str_literal_re() {
  static const utils::Regex re(R"('(?:''|[^'\n])*')");
  return re;
}

const utils::Regex& num_literal_re() {
  static const utils::Regex re(R"(\b\d+(\.\d+)?\b)");
  return re;
}

const utils::Regex& truncation_note_re() {
  static const utils::Regex re(R"(\(\.\.\. [0-9]+ bytes truncated \.\.\.\))");
  return re;
}

const utils::Regex& num_norm_re() {
  static const utils::Regex re(R"(\b\d+\b)");
  return re;
}

const utils::Regex& str_norm_re() {
  static const utils::Regex re(R"('.*?')");
  return re;
}

bool contains_insert(std::string_view text) {
  if (utils::is_ascii(text)) {
    static constexpr std::string_view kWord = "INSERT";
    auto it = std::search(text.begin(), text.end(), kWord.begin(), kWord.end(),
                          [](char a, char b) { return (a >= 'a' && a <= 'z' ? a - 32 : a) == b; });
    return it != text.end();
  }
  return utils::to_upper(text).find("INSERT") != std::string::npos;
}

// Where the statement that starts at `start` ends: after the next ';' outside a literal, or, when none
// follows, at the end of the start's line. Literals end at line ends, so every line starts outside one:
// once a search has found no ';' from a line start on, `quiet_from` remembers it and later searches stop
// at the first line start past it (the scans stay linear in the text).
size_t statement_end(std::string_view text, size_t start, size_t& quiet_from) {
  bool in_literal = false;
  size_t first_line_start = std::string_view::npos;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      in_literal = false;
      if (first_line_start == std::string_view::npos) first_line_start = i + 1;
      if (i + 1 >= quiet_from) break;
    } else if (c == '\'') {
      if (in_literal && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;
      } else {
        in_literal = !in_literal;
      }
    } else if (c == ';' && !in_literal) {
      return i + 1;
    }
  }
  if (first_line_start != std::string_view::npos) quiet_from = std::min(quiet_from, first_line_start);
  const size_t nl = text.find('\n', start);
  return nl == std::string_view::npos ? text.size() : nl;
}

// A column type's length, precision and scale ("numeric(12,2)", "character varying(255)", "timestamp(6)"):
// part of the schema, not a value. In a statement that defines a schema any such type counts; elsewhere
// only a cast's ("AS numeric(8,2)", "::numeric(8,2)").
constexpr std::string_view kSizedTypes =
    R"((?:numeric|decimal|dec|number|varchar2?|nvarchar2?|char|nchar|character(?:\s+varying)?|varbinary|binary|)"
    R"(bit(?:\s+varying)?|varbit|float|double\s+precision|time|timestamp|timestamptz|datetime2?|datetimeoffset|)"
    R"(interval|raw|int|integer|tinyint|smallint|mediumint|bigint)\s*\(\s*\d+(?:\s*,\s*-?\d+)?\s*\))";

const utils::Regex& schema_type_size_re() {
  static const utils::Regex re("(?i)\\b" + std::string(kSizedTypes));
  return re;
}

const utils::Regex& cast_type_size_re() {
  static const utils::Regex re("(?i)(?:\\bAS\\s+|::)" + std::string(kSizedTypes));
  return re;
}

// Whether `stmt` defines or changes a schema: it opens with CREATE or ALTER.
bool defines_schema(std::string_view stmt) {
  const std::string_view t = utils::trim_start(stmt);
  auto opens_with = [&](std::string_view verb) {
    return t.size() > verb.size() && utils::ascii_lower(t.substr(0, verb.size())) == verb &&
           (t[verb.size()] == ' ' || t[verb.size()] == '\t' || t[verb.size()] == '\n' || t[verb.size()] == '\r');
  };
  return opens_with("create") || opens_with("alter");
}

void append_masked_numbers_in(std::string_view part, std::string& out) {
  size_t copied = 0;
  num_literal_re().for_each_match(part, [&](const utils::Match& m) {
    out.append(part.substr(copied, m.start - copied));
    out.push_back('?');
    copied = m.end;
    return true;
  });
  out.append(part.substr(copied));
}

// Numbers masked, a column type's sizes kept as written.
void append_masked_numbers(std::string_view part, bool schema, std::string& out) {
  const utils::Regex& types = schema ? schema_type_size_re() : cast_type_size_re();
  size_t copied = 0;
  types.for_each_match(part, [&](const utils::Match& m) {
    append_masked_numbers_in(part.substr(copied, m.start - copied), out);
    out.append(m.text);
    copied = m.end;
    return true;
  });
  append_masked_numbers_in(part.substr(copied), out);
}

// String literals, then numbers, of one statement; truncation notes are copied as they stand.
void append_masked_statement(std::string_view stmt, std::string& out) {
  std::string strings_done;
  strings_done.reserve(stmt.size());
  size_t copied = 0;
  str_literal_re().for_each_match(stmt, [&](const utils::Match& m) {
    strings_done.append(stmt.substr(copied, m.start - copied));
    strings_done.append("'?'");
    copied = m.end;
    return true;
  });
  strings_done.append(stmt.substr(copied));
  const std::string_view s = strings_done;
  const bool schema = defines_schema(s);
  copied = 0;
  truncation_note_re().for_each_match(s, [&](const utils::Match& m) {
    append_masked_numbers(s.substr(copied, m.start - copied), schema, out);
    out.append(m.text);
    copied = m.end;
    return true;
  });
  append_masked_numbers(s.substr(copied), schema, out);
}

}  // namespace

namespace {

// Calls `fn(start, end)` for each statement of `text`, left to right: a verb opening a statement shape
// (see opens_statement) through statement_end.
template <typename Fn>
void for_each_statement(std::string_view text, Fn&& fn) {
  size_t pos = 0;
  size_t quiet_from = std::string_view::npos;
  size_t last_end = 0;
  size_t line_start = 0;  // of the line before `next_nl`: the line ends are found once, left to right
  size_t next_nl = text.find('\n');
  while (pos < text.size()) {
    auto verb = statement_start_re().find(text, pos);
    if (!verb) break;
    while (next_nl < verb->start) {
      line_start = next_nl + 1;
      next_nl = text.find('\n', line_start);
    }
    if (!opens_statement(text, verb->start, line_start, last_end)) {
      // A verb inside a line of other text (a log's message, prose) opens nothing.
      pos = word_end(text, verb->start);
      continue;
    }
    const size_t end = statement_end(text, verb->start, quiet_from);
    fn(verb->start, end);
    // Past the verb at least; the shape's match may reach lines past the statement's end.
    pos = std::max(end, word_end(text, verb->start));
    last_end = end;
  }
}

}  // namespace

std::string mask_statement_literals(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for_each_statement(text, [&](size_t start, size_t end) {
    out.append(text.substr(copied, start - copied));
    append_masked_statement(text.substr(start, end - start), out);
    copied = end;
  });
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

pd::Detection SqlPlugin::detect(const pd::Slice& slice) const { return detect_text(slice.view()); }

namespace {
constexpr std::array<std::string_view, 10> kStatementVerbs = {"select", "insert", "update",   "delete", "create",
                                                             "drop",   "alter",  "truncate", "merge",  "replace"};
}  // namespace

namespace {
const infra_tools_common::AsciiWords& statement_verbs() {
  static const infra_tools_common::AsciiWords verbs(
      std::vector<std::string_view>(kStatementVerbs.begin(), kStatementVerbs.end()));
  return verbs;
}
}  // namespace

bool may_hold_statement_verb(std::string_view text) {
  // Case folding also reads U+017F (LONG S, 0xC5 0xBF) as an "s"; no other character outside ASCII
  // folds to a letter of these words.
  return statement_verbs().found_in(text) || text.find('\xC5') != std::string_view::npos;
}

namespace {

// The longest statement verb.
constexpr size_t kLongestVerb = [] {
  size_t most = 0;
  for (std::string_view verb : kStatementVerbs) most = std::max(most, verb.size());
  return most;
}();

// Whether `verb_at(start, verb)` holds at some place where a statement verb may stand over a byte the
// verb search found (in any case). `may_start(start)` tells, for every verb at once, whether a verb may
// start there at all (what comes before it): the verbs are tried only where it may.
template <class MayStart, class VerbAt>
bool any_verb_place(std::string_view text, MayStart&& may_start, VerbAt&& verb_at) {
  constexpr size_t npos = std::string_view::npos;
  const auto& verbs = statement_verbs();
  for (size_t anchor = verbs.anchor_at_or_after(text, 0); anchor != npos; anchor = verbs.anchor_at_or_after(text, anchor + 1)) {
    for (size_t start = anchor >= kLongestVerb ? anchor - kLongestVerb + 1 : 0; start <= anchor; ++start) {
      if (!may_start(start)) continue;
      for (std::string_view verb : kStatementVerbs) {
        // The verb covers the anchor.
        if (start + verb.size() > anchor && verb_at(start, verb)) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool may_hold_verb_word(std::string_view text) {
  if (text.find('\xC5') != std::string_view::npos) return true;
  // Whether a verb may end at `at` (from the side of `at`): no ASCII letter, digit or "_" there.
  const auto edge = [&](size_t at) {
    if (at >= text.size()) return true;
    const auto c = static_cast<unsigned char>(text[at]);
    return c >= 0x80 || !(c == '_' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'));
  };
  const auto may_start = [&](size_t start) { return start == 0 || edge(start - 1); };
  const auto verb_at = [&](size_t start, std::string_view verb) {
    if (start + verb.size() > text.size()) return false;
    for (size_t i = 0; i < verb.size(); ++i) {
      const char c = text[start + i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c) != verb[i]) return false;
    }
    return edge(start + verb.size());
  };
  return any_verb_place(text, may_start, verb_at);
}

bool may_open_statement(std::string_view text) {
  // A verb of the shapes stands all in capitals or all in lower case, before white space, and after only
  // blanks and tabs on its line, or after a client prompt there: a word with no blank in it, ending in
  // ">" or "#", then blanks (a server log's "LOG:  statement: SELECT" holds no statement sign).
  const auto blank = [&](size_t at) { return text[at] == ' ' || text[at] == '\t'; };
  const auto may_start = [&](size_t start) {
    size_t at = start;
    while (at > 0 && blank(at - 1)) --at;
    if (at == 0 || text[at - 1] == '\n') return true;
    if (at == start || (text[at - 1] != '>' && text[at - 1] != '#')) return false;
    while (at > 0 && text[at - 1] != '\n' && !blank(at - 1)) --at;
    while (at > 0 && blank(at - 1)) --at;
    return at == 0 || text[at - 1] == '\n';
  };
  const auto verb_at = [&](size_t start, std::string_view verb) {
    if (start + verb.size() >= text.size()) return false;
    const char after = text[start + verb.size()];
    if (after != ' ' && (after < '\t' || after > '\r')) return false;
    const std::string_view word = text.substr(start, verb.size());
    if (word == verb) return true;
    for (size_t i = 0; i < verb.size(); ++i) {
      if (word[i] != static_cast<char>(verb[i] - 32)) return false;
    }
    return true;
  };
  return any_verb_place(text, may_start, verb_at);
}

// A claim needs a statement sign, which may_open_statement finds first: a verb all in lower case or all in
// capitals, then a blank or a line end.
std::vector<pd::DetectLiteral> SqlPlugin::detect_literals() const {
  std::vector<pd::DetectLiteral> literals;
  for (std::string_view verb : kStatementVerbs) {
    std::string upper(verb);
    for (char& c : upper) c = static_cast<char>(c - 32);
    for (char blank : {' ', '\t', '\n', '\v', '\f', '\r'}) {
      literals.push_back({std::string(verb) + blank, false});
      literals.push_back({upper + blank, false});
    }
  }
  return literals;
}

namespace {

// Claims on a statement in SQL's own shape opening a line or following a client prompt ("ledger=> ",
// "mysql> ", "    -> "); a statement a server log holds after its line prefix is the log's, not SQL text.
// The rewrite masks the literals of those statements only, without keeping them.
const utils::ToolSigns& statement_signs() {
  static const std::string sign = "(?:" + std::string(kPromptShape) + ")?(?:" + statement_shapes() + ")";
  static const utils::ToolSigns kSigns = {sign};
  return kSigns;
}

}  // namespace

bool statement_sign_by_pattern(std::string_view text) { return statement_signs().found_in(text); }

bool has_statement_sign(std::string_view text) { return may_open_statement(text) && statement_signs().found_in(text); }

pd::Detection SqlPlugin::detect_text(std::string_view text) const {
  if (text.size() < settings_.min_length) return {};
  // The verb pattern is read only on a text holding the lead byte of "\u017F" (the one character outside
  // ASCII that folds into a verb's letter): without it, a verb opening a statement stands as a word
  // (may_open_statement's places are may_hold_verb_word's), so the statement's own pass answers for both.
  if ((text.find('\xC5') != std::string_view::npos && !head_re().is_match(text)) || !has_statement_sign(text)) {
    return {};
  }
  size_t n = 0;
  keywords_re().for_each_match(text, [&](const utils::Match&) {
    ++n;
    return true;
  });
  if (n == 0) return {};
  const float score = std::min(15.0f * static_cast<float>(n) / static_cast<float>(text.size()), 0.95f);
  if (n == 1 && score <= 0.25f) return {};
  return {true, std::max(score, 0.4f)};
}

std::string SqlPlugin::truncate_insert_values(std::string_view text) const {
  if (!contains_insert(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  // Only the value lists of INSERT (and REPLACE INTO) statements are cut, each within its statement: a
  // log line's "values (...)" and the statements after a list on its line keep every byte.
  for_each_statement(text, [&](size_t start, size_t end) {
    const char first = static_cast<char>(text[start] | 0x20);
    if (first != 'i' && first != 'r') return;
    const std::string_view stmt = text.substr(start, end - start);
    insert_values_re().for_each_captures(stmt, [&](const utils::Captures& caps) {
      const std::string_view vals = caps.name("vals").value_or(std::string_view{});
      if (vals.size() <= settings_.max_values_bytes) return true;
      out.append(text.substr(copied, start + caps.start(0) - copied));
      out.append(caps[1]);
      out.append("(... ");
      out.append(std::to_string(vals.size()));
      out.append(" bytes truncated ...)");
      copied = start + caps.end(0);
      return true;
    });
  });
  out.append(text.substr(copied));
  return out;
}

std::string SqlPlugin::compress_text(std::string_view text) const {
  std::string t(text);
  if (settings_.redact_secrets) t = privacy_plugin::BUILTIN_REDACTOR().redact_text(t);
  t = truncate_insert_values(t);
  if (settings_.normalize_literals && t.size() > 50) t = mask_statement_literals(t);
  return t;
}

pd::CompressOutcome SqlPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine&,
                                        core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_text(slice.view())));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string SqlPlugin::normalize(std::string_view text) const {
  const std::string numbers = num_norm_re().replace_all(text, "?");
  return str_norm_re().replace_all(numbers, "'?'");
}

}  // namespace ql::plugins::sql_plugin
