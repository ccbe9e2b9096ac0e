// Compact mode, text conventions: byte counts in units of 1024 and date-times in one short form. Both
// rewrite within a line only.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "plugins/vcs_plugin/compact.hpp"

namespace ql::plugins::vcs_plugin {

namespace u = core::utils;
using std::string;
using std::string_view;

const u::Regex& size_bytes_phrase_re() {
  static const u::Regex re(R"((?i)\b(?P<num>\d{1,3}(?:,\d{3})+|\d+)\s*(?:bytes?|b)\b)");
  return re;
}

const u::Regex& size_key_value_re() {
  static const u::Regex re(
      R"((?i)\b(?P<key>(?:file(?:\s|-)?size|filesize|size|content(?:\s|-)?length|payload(?:\s|-)?size|blob(?:\s|-)?size))\b(?P<sep>\s*[:=]\s*)(?P<num>\d{1,3}(?:,\d{3})+|\d+)\b)");
  return re;
}

const u::Regex& size_json_key_value_re() {
  static const u::Regex re(
      R"re((?i)"(?P<key>(?:file(?:\s|-)?size|filesize|size|content(?:\s|-)?length|payload(?:\s|-)?size|blob(?:\s|-)?size))"(?P<sep>\s*:\s*)(?P<num>\d{1,3}(?:,\d{3})+|\d+)\b)re");
  return re;
}

// The seconds go with their fraction: "10:30:00.000000Z" reads "10:30Z", never "10:30.000000Z".
const u::Regex& compactable_date_time_re() {
  static const u::Regex re(R"((?P<y>\d{4})[-/](?P<m>\d{2})[-/](?P<d>\d{2})[T\s]+(?P<h>\d{2}):(?P<mi>\d{2})(?::\d{2}(?:[.,]\d+)?)?)");
  return re;
}

namespace {

bool has_ascii_digit(string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `rewrite` applied to each line on its own ("\n" and a "\r" before it stay where they are), so that no
// replacement joins two lines. Lines without an ASCII digit are copied as they are.
template <class Rewrite>
string per_line(string_view text, Rewrite&& rewrite) {
  if (!has_ascii_digit(text)) return string(text);
  string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    const size_t end = nl == string_view::npos ? text.size() : nl;
    size_t body_end = end;
    if (nl != string_view::npos && body_end > pos && text[body_end - 1] == '\r') --body_end;
    string_view line = text.substr(pos, body_end - pos);
    if (!has_ascii_digit(line)) {
      out += line;
    } else {
      out += rewrite(line);
    }
    out += text.substr(body_end, end - body_end);
    if (nl == string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

// The value of a key-value size: its short form when that is not longer than the number as written.
string_view chosen_value(string_view num, const std::optional<string>& short_form) {
  if (short_form && short_form->size() <= num.size()) return *short_form;
  return num;
}

bool contains_ascii_nocase(string_view hay, string_view lower_needle) {
  if (lower_needle.size() > hay.size()) return false;
  for (size_t i = 0; i + lower_needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < lower_needle.size() && (hay[i + k] | 0x20) == lower_needle[k]) ++k;
    if (k == lower_needle.size()) return true;
  }
  return false;
}

// A count with its unit letter glued on ("73563b") that carries on a word before it ("topic-73563b",
// "build_1024b", "v1.512b") is part of a name or a hash, not a byte count.
bool glued_into_a_word(string_view line, const u::Captures& c) {
  const size_t start = c.start();
  const string_view num = c.name("num").value_or("");
  const bool unit_glued = c[0].size() > num.size() && c[0][num.size()] != ' ' && c[0][num.size()] != '\t';
  return unit_glued && start > 0 && string_view("-_./#@").find(line[start - 1]) != string_view::npos;
}

// Whether a digit is followed, past white space, by "b" or "B", as every byte-count phrase is.
bool may_hold_byte_count(string_view line) {
  bool after_digit = false;  // the last byte that is not a blank was a digit
  for (const char c : line) {
    if (c == 'b' || c == 'B') {
      if (after_digit) return true;
      after_digit = false;
    } else if (c != ' ' && c != '\t' && c != '\f' && c != '\r' && c != '\v') {
      after_digit = c >= '0' && c <= '9';
    }
  }
  return false;
}

string compact_sizes_of_line(string_view line) {
  // Each pattern needs its unit letter after a digit or its key word: lines without them skip it.
  const bool unit = may_hold_byte_count(line);
  const bool key = contains_ascii_nocase(line, "size") || contains_ascii_nocase(line, "length");
  if (!unit && !key) return string(line);
  string s = !unit ? string(line) : size_bytes_phrase_re().replace_all_with(line, [line](const u::Captures& c) {
    if (glued_into_a_word(line, c)) return string(c[0]);
    auto short_form = compact_human_size_text(c.name("num").value_or(""));
    return short_form ? *short_form : string(c[0]);
  });
  if (!key) return s;
  s = size_key_value_re().replace_all_with(s, [](const u::Captures& c) {
    const string_view num = c.name("num").value_or("");
    auto short_form = compact_human_size_text(num);
    string out(c.name("key").value_or(""));
    out += c.name("sep").value_or("");
    out += chosen_value(num, short_form);
    return out;
  });
  return size_json_key_value_re().replace_all_with(s, [](const u::Captures& c) {
    const string_view num = c.name("num").value_or("");
    auto short_form = compact_human_size_text(num);
    string out = "\"";
    out += c.name("key").value_or("");
    out += '"';
    out += c.name("sep").value_or("");
    out += chosen_value(num, short_form);
    return out;
  });
}

}  // namespace

std::optional<string> compact_human_size_text(string_view text, SizeForm form) {
  string digits;
  for (char c : text) {
    if (c == ',' && form == SizeForm::Bare) return std::nullopt;
    if (c != ',') digits += c;
  }
  string_view d = digits;
  if (d.empty() || d == "+" || d == "-") return std::nullopt;
  if (d.front() == '+') d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = uint64_t(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  if (v < 1024) return form == SizeForm::Bare ? string(text) : std::to_string(v) + "B";
  static constexpr char kUnits[] = {'K', 'M', 'G', 'T'};
  double x = double(v) * (1.0 / 1024.0);
  size_t unit = 0;
  while (x >= 1024.0 && unit < 3) {
    x *= 1.0 / 1024.0;
    ++unit;
  }
  char buf[64];
  if (x - std::floor(x) < 0.05) {
    std::snprintf(buf, sizeof buf, "%.0f%c", std::floor(x), kUnits[unit]);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f%c", x, kUnits[unit]);
  }
  return string(buf);
}

string compact_size_mentions_for_text(string_view text) {
  // Most texts hold no count with a unit and no size key: one look at the whole text settles them.
  if (!may_hold_byte_count(text) && !contains_ascii_nocase(text, "size") && !contains_ascii_nocase(text, "length")) {
    return string(text);
  }
  return per_line(text, compact_sizes_of_line);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the line holds "dddd?dd?dd" with "-" or "/" for each "?", which every date-time match begins with.
bool may_hold_date(string_view line) {
  for (size_t i = 4; i + 3 < line.size(); ++i) {
    if ((line[i] == '-' || line[i] == '/') && (line[i + 3] == '-' || line[i + 3] == '/') && is_digit(line[i - 1]) &&
        is_digit(line[i - 2]) && is_digit(line[i - 3]) && is_digit(line[i - 4]) && is_digit(line[i + 1]) &&
        is_digit(line[i + 2])) {
      return true;
    }
  }
  return false;
}

}  // namespace

string normalize_compact_vcs_conventions(string text) {
  // A text with no date shape anywhere has none on any of its lines either.
  if (text.empty() || !may_hold_date(text)) return text;
  return per_line(text, [](string_view line) {
    if (line.find(':') == string_view::npos || !may_hold_date(line)) return string(line);
    return compactable_date_time_re().replace_all_with(line, [](const u::Captures& c) {
      string out(c.name("y").value_or(""));
      out += c.name("m").value_or("");
      out += c.name("d").value_or("");
      out += ' ';
      out += c.name("h").value_or("");
      out += ':';
      out += c.name("mi").value_or("");
      return out;
    });
  });
}

}  // namespace ql::plugins::vcs_plugin
