// Printing of tool records and the shared text helpers of the single tool modules.
#include "plugins/vcs_plugin/tool_record.hpp"

#include <algorithm>
#include <array>

#include "core/path_optimizer/token_boundary.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"

namespace ql::plugins::vcs_plugin::tool_record {

namespace u = core::utils;
namespace tb = core::path_optimizer::token_boundary;
using std::string;
using std::string_view;

namespace {

// Gathers the call operators of several lambdas in one object, so std::visit picks the lambda by
// the type of the record held. A record type that no lambda accepts does not compile.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Deduces the base types from the lambdas in the braces, as their types have no names to write
// out.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

bool ascii_iequals(string_view a, string_view b) {
  // The size test must come first: std::equal takes no end for `b` and would read past a shorter
  // one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
           return lo(x) == lo(y);
         });
}

using u::is_ascii_digit;
using u::is_ascii_letter;

// Calendar order matters, since month_number derives the number from the position.
constexpr std::array<string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// Keeps the first 19 bytes when they have the date and time shape, dropping a zone or weekday
// behind them: "2024-03-05 10:11:12 +0100" gives "2024-03-05 10:11:12". Any other value, even one
// that merely starts with a space, is only trimmed.
string compact_info_timestamp(string_view value) {
  constexpr string_view kShape = "dddd-dd-dd dd:dd:dd";
  const auto fits = [&](size_t i) {
    const char c = value[i];
    // A "d" in the shape stands for one digit, and a "-" also accepts "/", which is then kept as
    // written.
    return kShape[i] == 'd' ? is_ascii_digit(c) : kShape[i] == '-' ? (c == '-' || c == '/') : c == kShape[i];
  };
  size_t i = 0;
  while (i < kShape.size() && i < value.size() && fits(i)) ++i;
  if (i == kShape.size()) return string(value.substr(0, i));
  return string(u::trim(value));
}

// Removes the label even when it is repeated back to back. It must open the text with exactly this
// spelling; white space in front leaves it in place.
string plain_author(string_view text) {
  constexpr string_view kPrefix = "Author:";
  while (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  return string(u::trim(text));
}

// Prefers the account in angle brackets to the display name: "Ann Lee <ann>" gives "ann", and an
// "@" inside the brackets ends it. Without brackets the whole name remains.
string svn_author(string_view text) {
  string v = plain_author(text);
  const size_t lt = v.find('<');
  const size_t gt = v.find('>');
  // A ">" before the first "<" encloses nothing: the name stays as written.
  if (lt == string::npos || gt == string::npos || gt < lt) return v;
  string_view inner = string_view(v).substr(lt + 1, gt - lt - 1);
  if (size_t at = inner.find('@'); at != string_view::npos) inner = inner.substr(0, at);
  // `inner` points into the local `v`, so it has to be copied before returning.
  return string(inner);
}

// Matches the three-letter form exactly; "January" and "jan" give nullopt.
std::optional<int> month_number(string_view word) {
  auto it = std::find(kMonths.begin(), kMonths.end(), word);
  if (it == kMonths.end()) return std::nullopt;
  return int(it - kMonths.begin()) + 1;
}

// Reorders a date written with a month name: "Tue Mar 5 10:11:12 2024 +0100" becomes "2024-03-05
// 10:11:12". The zone is dropped without converting the time.
string svn_date(string_view text) {
  string_view trimmed = u::trim(text);
  auto words = u::split_white_space(trimmed);
  // Five words cover the highest index used below, i + 3 with i at 1. Shorter text is returned
  // trimmed.
  if (words.size() < 5) return string(trimmed);
  // `i` is the position of the month: 0 when the text opens with it, 1 when a weekday stands in
  // front. Day, time and year follow it in that order.
  const size_t i = month_number(words[0]) ? 0 : 1;
  string out(words[i + 3]);
  out += '-';
  if (auto m = month_number(words[i])) {
    // Two digits are written for every month, so 3 gives "03" and 12 gives "12".
    out += char('0' + *m / 10);
    out += char('0' + *m % 10);
  } else {
    out += words[i];
  }
  out += '-';
  string_view day = words[i + 1];
  while (!day.empty() && day.back() == ',') day.remove_suffix(1);
  // Pads a one-digit day, after its commas are gone: "5," ends as "05".
  if (day.size() < 2) out.append(2 - day.size(), '0');
  out += day;
  out += ' ';
  out += words[i + 2];
  return out;
}

// Takes the same word order as svn_date, after removing the "Date:" label.
string normalize_git_datetime(string_view text) {
  constexpr string_view kPrefix = "Date:";
  while (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  const string_view s = u::trim(text);
  const auto words = u::split_white_space(s);
  if (words.size() < 5) return string(s);
  const size_t i = month_number(words[0]) ? 0 : 1;
  const auto month = month_number(words[i]);
  // The month is checked before anything is built, so a date in another layout comes back trimmed
  // but otherwise intact.
  if (!month) return string(s);
  string_view day = words[i + 1];
  while (!day.empty() && day.back() == ',') day.remove_suffix(1);
  string out(words[i + 3]);
  out += '-';
  out += char('0' + *month / 10);
  out += char('0' + *month % 10);
  out += '-';
  if (day.size() < 2) out.append(2 - day.size(), '0');
  out += day;
  out += ' ';
  out += words[i + 2];
  return out;
}

// Cuts to at most `max_bytes` without splitting a character. A byte of the form 10xxxxxx continues
// a character, so the cut moves back to where that character starts: a one-byte letter followed by
// a two-byte one, cut at 2, keeps just the first.
string_view utf8_head(string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Prints one record without a final line feed, which the callers add. The style picks the labels,
// and Darcs shares the P4 forms throughout. DiffFiles yields two lines, so a record is not always
// a single line.
string render_record(const VcsRecord& record, RecordStyle style) {
  const bool p4 = style == RecordStyle::P4 || style == RecordStyle::Darcs;
  const bool hg = style == RecordStyle::Hg;
  const bool git = style == RecordStyle::Git;
  return std::visit(
      Overload{
          [](const VcsRecord::Tag& r) { return "[" + r.text + "]"; },
          [&](const VcsRecord::Branch& r) { return (p4 ? "branch: " : "BR:") + r.text; },
          [](const VcsRecord::FileStatus& r) {
            // Without a status the path stands alone, with no leading blank.
            if (!r.status) return r.path;
            string out;
            u::append_utf8(out, *r.status);
            return out + " " + r.path;
          },
          [&](const VcsRecord::KeyValue& r) {
            // For key "a" and value "b" the forms are "[a] b", "ST:a b" and, for the two styles
            // that break out of the switch, "a: b".
            switch (style) {
              case RecordStyle::Git:
              case RecordStyle::Svn:
              case RecordStyle::Hg: return "[" + r.key + "] " + r.value;
              case RecordStyle::Cvs:
              case RecordStyle::Bzr: return "ST:" + r.key + " " + r.value;
              case RecordStyle::P4:
              case RecordStyle::Darcs: break;
            }
            return r.key + ": " + r.value;
          },
          [](const VcsRecord::DiffFiles& r) { return "--- " + r.old_file + "\n+++ " + r.new_file; },
          [&](const VcsRecord::Message& r) { return hg ? "CM:" + r.text : r.text; },
          [&](const VcsRecord::Author& r) {
            // Hg prints the text untouched and without "@". Git and Svn reduce it to the bracketed
            // account, while the remaining styles remove only the label.
            switch (style) {
              case RecordStyle::Hg: return "OW:" + r.text;
              case RecordStyle::Git:
              case RecordStyle::Svn: return "OW:@" + svn_author(r.text);
              case RecordStyle::Cvs:
              case RecordStyle::Bzr: return "OW:@" + plain_author(r.text);
              case RecordStyle::P4:
              case RecordStyle::Darcs: break;
            }
            return "au:" + plain_author(r.text);
          },
          [&](const VcsRecord::Date& r) {
            if (git) return "DT:" + normalize_git_datetime(r.text);
            if (hg) return "DT:" + r.text;
            // Cvs, Bzr, P4 and Darcs reach the last form, with the date as stored.
            return style == RecordStyle::Svn ? "DT:" + svn_date(r.text) : "Date: " + r.text;
          },
          [&](const VcsRecord::Commit& r) {
            // Git alone shortens the hash; the other styles print it whole.
            if (git) return "CH:" + string(utf8_head(r.text, 10));
            return (p4 ? "commit " : "CH:") + r.text;
          },
          [](const VcsRecord::Raw& r) { return r.text; },
          [](const VcsRecord::Verbatim& r) { return r.text; },
          [](const VcsRecord::Compact& r) { return r.text; },
          [](const VcsRecord::Plain& r) { return r.text; },
          [](const VcsRecord::CommitSummary& r) {
            // The style plays no part here. Author and date are printed as stored, so whoever
            // builds the record must already have put them in final form; only the hash and
            // message are adjusted.
            return "CH:" + string(utf8_head(r.hash, 10)) + " OW:@" + r.author + " DT:" + r.date +
                   " CM:" + string(u::trim(r.message));
          },
      },
      record.value);
}

// Turns an empty list into nullopt, which render_document_or_text answers with the original text.
// `kind` is passed along unread.
std::optional<VcsDocument> to_doc_if_any(std::vector<VcsRecord> records, uint8_t kind) {
  if (records.empty()) return std::nullopt;
  return VcsDocument{std::move(records), kind};
}

string render_document_or_text(string_view text, const std::optional<VcsDocument>& doc, RecordStyle style) {
  if (!doc) return string(text);
  string out;
  for (const auto& record : doc->records) {
    out += render_record(record, style);
    out += '\n';
  }
  // Trimming the whole output also removes the indent of its first line;
  // print_records_keeping_indent is the variant that preserves it. If nothing visible remains, the
  // input is returned instead of a blank result.
  string_view kept = u::trim(out);
  return kept.empty() ? string(text) : string(kept);
}

string print_records_keeping_indent(const VcsDocument& doc, RecordStyle style) {
  string out;
  for (const auto& record : doc.records) {
    out += render_record(record, style);
    out += '\n';
  }
  // Blank lines go whole at both ends, with the line feed after the last kept line.
  size_t start = 0;
  // Moves `start` past each blank leading line and stops at the first line with content, whose
  // indent is thereby kept.
  for (size_t nl = out.find('\n'); nl != string::npos && u::trim(string_view(out).substr(start, nl - start)).empty();
       nl = out.find('\n', start)) {
    start = nl + 1;
  }
  out.erase(0, start);
  // At the top of each round `out` is empty or ends in a line feed: the records leave it so, and
  // resize keeps the feed before the removed line. For "  a\n\n" the first round drops the empty
  // line and the second removes the feed after "  a", then stops.
  while (!out.empty()) {
    out.pop_back();  // the line feed after the last line
    const size_t nl = out.rfind('\n');
    const size_t last = nl == string::npos ? 0 : nl + 1;
    if (!u::trim(string_view(out).substr(last)).empty()) break;
    out.resize(last);
  }
  return out;
}

// The result points into `text` and is empty when no line has content.
string_view first_trimmed_nonblank_line(string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    string_view line = nl == string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    if (string_view t = u::trim(line); !t.empty()) return t;
    // Needed for a last line without a line feed: npos + 1 wraps to 0 and the scan would start
    // over forever.
    if (nl == string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

// Puts the first non-blank line of `raw`, usually the echoed command, back on top of a body that
// lost it: raw "svn log\nx" with body "x" gives "svn log\nx".
string apply_anchor_rule(string_view raw, string body) {
  string_view anchor = first_trimmed_nonblank_line(raw);
  // The prefix test prevents a doubled anchor. Comparing with `raw` covers unchanged text that
  // opens with blank lines or an indent, where the prefix test fails.
  if (body.empty() || anchor.empty() || string_view(body).starts_with(anchor) || body == raw) return body;
  string out(anchor);
  out += '\n';
  // The body's leading white space goes, so no blank line follows the anchor.
  out += u::trim_start(body);
  return out;
}

string input_if_emptied(string_view raw, string result) {
  if (u::trim(result).empty() && !u::trim(raw).empty()) return string(raw);
  return result;
}

// Decides by elimination: the rejections come first, then the accepting tests from the strongest
// sign to the weakest. Reordering changes results, because a token such as "dir/f(x)" has a
// separator but must fail on its parenthesis.
bool looks_like_tool_path(string_view token, bool cvs_rules) {
  string_view t = token;
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  auto has = [&](string_view s) { return t.find(s) != string_view::npos; };
  if (has("@")) return false;
  if (t.starts_with("http://") || t.starts_with("https://")) return false;
  if (tb::find_any_byte(t, "();=<>") != string_view::npos) return false;
  const bool has_sep = tb::find_any_byte(t, "/\\") != string_view::npos;
  // Under the CVS rules a bare dot word such as ".txt", or "." alone, is an extension and not a
  // file. Without those rules it can still pass further down.
  if (cvs_rules && t.starts_with(".") && !has_sep &&
      std::all_of(t.begin() + 1, t.end(), [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; })) {
    return false;
  }
  for (string_view tld : {".com", ".org", ".net", ".io", ".edu", ".gov", ".mil", ".int"}) {
    // Only a token that is nothing but the suffix is rejected; names that end in one go on to the
    // tests below.
    if (ascii_iequals(t, tld)) return false;
  }
  if (has_sep) return true;
  // These endings are accepted even with a blank in the name, as in "my notes.md", which the
  // general dot test below refuses.
  if (t.ends_with(".rs") || t.ends_with(".md") || t.ends_with(".lock")) return true;
  if (cvs_rules && t.ends_with(".txt")) return true;
  // Requiring a letter keeps version numbers such as "1.2" out.
  if (!has(" ") && has(".") && std::any_of(t.begin(), t.end(), is_ascii_letter)) return true;
  return t.starts_with(".");
}

// White space at either end disappears and inner runs, tabs and line feeds included, become one
// blank: "a \t b " gives "a b".
string collapse_inline_whitespace(string_view text) {
  string out;
  for (string_view word : u::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Joins the parts into one Verbatim record. Blank parts are skipped with their separator, so {"a",
// " ", "b"} gives "a | b"; kept parts are not trimmed. When every part is blank, no record is
// added.
void push_compact_raw_line(std::vector<VcsRecord>& records, std::vector<string> parts) {
  string joined;
  bool any = false;
  for (auto& part : parts) {
    if (u::trim(part).empty()) continue;
    if (any) joined += " | ";
    joined += part;
    any = true;
  }
  if (any) records.emplace_back(VcsRecord::Verbatim{std::move(joined)});
}

}  // namespace ql::plugins::vcs_plugin::tool_record
