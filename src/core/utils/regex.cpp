/*
 * Runs regular expressions on RE2 after rewriting the pattern so that its shorthand classes cover
 * Unicode and its named groups have the spelling RE2 takes. Both ways of building a Regex go
 * through translate and then fill names_, which later lookups by name read. Searches work on
 * offsets into the caller's text, and results point back into that text instead of owning a copy.
 * Replacement is built on the callback walk over successive matches, with expand_into filling in
 * the group references.
 */
#include "core/utils/regex.hpp"

#include <span>

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/utils/text_utils.hpp"

namespace ql::core::utils {
namespace {

// These are class bodies without their brackets, so translate can put them inside a class that is
// already open or wrap them in "[...]" or "[^...]" itself.
constexpr std::string_view kWordBody = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
constexpr std::string_view kSpaceBody = "\\t\\n\\x0B\\f\\r \\x{85}\\p{Z}";

// 256 shifted left by 20 is 268435456 bytes, the RE2 memory budget used when a caller gives no
// bound of its own.
constexpr int64_t kDefaultMaxMem = int64_t{256} << 20;

// RE2's own logging is off because failures are reported by the callers here, through an error
// string or on stderr.
RE2::Options options(int64_t max_mem = kDefaultMaxMem) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_log_errors(false);
  o.set_max_mem(max_mem);
  return o;
}

// Length of a UTF-8 character judged from its first byte alone. A continuation or invalid byte
// counts as 1, so a scan that steps by this length moves forward on malformed text too.
size_t utf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 0x6) return 2;
  if ((c >> 4) == 0xE) return 3;
  if ((c >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

// One pass with a single state, whether the position is inside a character class, because the same
// shorthand needs brackets outside a class and none inside. For example "\w+" becomes a bracketed
// class followed by "+", while "[\w-]" receives only the class body before the "-".
std::string Regex::translate(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  size_t class_start = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[i + 1];
      // The escape is consumed as a pair, so an escaped bracket or parenthesis never reaches the
      // tests below that open or close a class or rename a group.
      ++i;
      switch (n) {
        case 'd':
          out += "\\p{Nd}";
          continue;
        case 'D':
          out += "\\P{Nd}";
          continue;
        case 'w':
          if (in_class) {
            out += kWordBody;
          } else {
            out += '[';
            out += kWordBody;
            out += ']';
          }
          continue;
        case 's':
          if (in_class) {
            out += kSpaceBody;
          } else {
            out += '[';
            out += kSpaceBody;
            out += ']';
          }
          continue;
        case 'W':
          if (!in_class) {
            out += "[^";
            out += kWordBody;
            out += ']';
            continue;
          }
          break;  // a negated class inside a class has no Unicode spelling: keep the ASCII one
        case 'S':
          if (!in_class) {
            out += "[^";
            out += kSpaceBody;
            out += ']';
            continue;
          }
          break;
        default:
          break;
      }
      out += '\\';
      out += n;
      continue;
    }
    if (in_class) {
      // A POSIX name such as "[:alpha:]" is copied whole; otherwise its own "]" would be taken for
      // the end of the surrounding class.
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        size_t close = p.find(":]", i + 2);
        if (close != std::string_view::npos) {
          out.append(p.substr(i, close + 2 - i));
          i = close + 1;
          continue;
        }
      }
      if (c == ']' && i > class_start) {
        in_class = false;
      }
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      // Looks past the places where "^" and "]" have a special reading. For "[^]a]" at 0, j moves
      // to 3, so the "]" at 2 is copied as a literal and the one at 4 closes the class.
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') {
        out += '^';
        ++j;
      }
      if (j < p.size() && p[j] == ']') {  // a leading ] is a literal
        out += ']';
        ++j;
      }
      class_start = j;
      // One less than the next unread position, as the loop's own increment follows.
      i = j - 1;
      continue;
    }
    // "(?<name>" becomes "(?P<name>". The lookbehind openings "(?<=" and "(?<!" are left as
    // written, and RE2, which has no lookbehind, then rejects the pattern.
    if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
      out += "(?P<";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

std::unique_ptr<Regex> Regex::compile(std::string_view pattern, std::string* error) {
  return compile_bounded(pattern, kDefaultMaxMem, error);
}

// Returns null when RE2 refuses the translated pattern. `error` is written only on failure, while
// `too_large` is written on both outcomes and tells a pattern that exceeds max_mem from one with a
// syntax error.
std::unique_ptr<Regex> Regex::compile_bounded(std::string_view pattern, int64_t max_mem, std::string* error,
                                              bool* too_large) {
  std::unique_ptr<Regex> r(new Regex());
  r->source_ = std::string(pattern);
  std::string translated = translate(pattern);
  r->re_ = std::make_unique<re2::RE2>(translated, options(max_mem));
  if (too_large) *too_large = r->re_->error_code() == RE2::ErrorPatternTooLarge;
  if (!r->re_->ok()) {
    if (error) *error = r->re_->error();
    return nullptr;
  }
  for (const auto& [name, idx] : r->re_->NamedCapturingGroups()) r->names_.emplace_back(name, idx);
  return r;
}

// For patterns fixed in the program: a failure to compile ends the process, so code holding a
// Regex built this way need not check it. Patterns that may be wrong belong in compile, which
// returns null instead.
Regex::Regex(std::string_view pattern) : source_(pattern) {
  std::string translated = translate(pattern);
  re_ = std::make_unique<re2::RE2>(translated, options());
  if (!re_->ok()) {
    std::fprintf(stderr, "fixed regular expression failed to compile: %s: %s\n", source_.c_str(),
                 re_->error().c_str());
    std::abort();
  }
  for (const auto& [name, idx] : re_->NamedCapturingGroups()) names_.emplace_back(name, idx);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;

size_t Regex::program_size() const { return static_cast<size_t>(re_->ProgramSize()); }

// The whole match, group 0, is not counted, which is why the matching code adds 1 to RE2's number.
size_t Regex::group_count() const { return static_cast<size_t>(re_->NumberOfCapturingGroups()); }

int Regex::group_index(std::string_view name) const {
  for (const auto& [n, idx] : names_)
    if (n == name) return idx;
  return -1;
}

// An unknown name and a missing name table both give nothing; a known name is looked up by its
// index.
std::optional<std::string_view> Captures::name(std::string_view group) const {
  if (!names_) return std::nullopt;
  for (const auto& [n, idx] : *names_)
    if (n == group) return get(static_cast<size_t>(idx));
  return std::nullopt;
}

bool Regex::is_match(std::string_view text) const {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

// The full text is passed with an offset rather than cut at `from`, so an assertion such as "\b"
// still sees the byte before it. `from` equal to the text's size is valid and can yield an empty
// match at the end.
std::optional<Match> Regex::find(std::string_view text, size_t from) const {
  if (from > text.size()) return std::nullopt;
  re2::StringPiece sp(text.data(), text.size());
  re2::StringPiece m;
  if (!re_->Match(sp, from, text.size(), RE2::UNANCHORED, &m, 1)) return std::nullopt;
  size_t start = static_cast<size_t>(m.data() - text.data());
  return Match{start, start + m.size(), text.substr(start, m.size())};
}

std::optional<Captures> Regex::captures(std::string_view text, size_t from) const {
  return captures_within(text, from, text.size());
}

std::optional<Captures> Regex::captures_within(std::string_view text, size_t from, size_t to) const {
  if (from > to || to > text.size()) return std::nullopt;
  const int n = re_->NumberOfCapturingGroups() + 1;
  // The engine's groups on the stack when the object holds them too: no allocation for a usual pattern.
  std::array<re2::StringPiece, Captures::kInlineGroups> few;
  std::vector<re2::StringPiece> many;
  re2::StringPiece* groups = few.data();
  if (static_cast<size_t>(n) > few.size()) {
    many.resize(static_cast<size_t>(n));
    groups = many.data();
  }
  re2::StringPiece sp(text.data(), text.size());
  if (!re_->Match(sp, from, to, RE2::UNANCHORED, groups, n)) return std::nullopt;
  Captures c;
  // The result keeps pointers to the text and to this object's names_, so both must stay alive and
  // in place while it is used.
  c.base_ = text.data();
  c.names_ = &names_;
  c.assign(std::span<const re2::StringPiece>(groups, static_cast<size_t>(n)));
  return c;
}

std::optional<Match> Regex::find_within(std::string_view text, size_t from, size_t to) const {
  if (from > to || to > text.size()) return std::nullopt;
  re2::StringPiece sp(text.data(), text.size());
  re2::StringPiece m;
  if (!re_->Match(sp, from, to, RE2::UNANCHORED, &m, 1)) return std::nullopt;
  const size_t start = static_cast<size_t>(m.data() - text.data());
  return Match{start, start + m.size(), text.substr(start, m.size())};
}

// Anchored at `at`, with no group asked for, so RE2 only has to answer yes or no.
bool Regex::matches_at(std::string_view text, size_t at) const {
  if (at > text.size()) return false;
  const re2::StringPiece sp(text.data(), text.size());
  return re_->Match(sp, at, text.size(), RE2::ANCHOR_START, nullptr, 0);
}

// The answer may be too wide but not too narrow: a false entry rules a byte out, a true one
// promises nothing. For "a|z" the range runs from "a" to "z", so every letter between is marked
// too. A pattern that can match the empty text has an empty minimum and marks all bytes.
std::array<bool, 256> Regex::opening_bytes() const {
  std::array<bool, 256> opens{};
  std::string min, max;
  if (!re_->PossibleMatchRange(&min, &max, 4) || min.empty()) {
    opens.fill(true);
    return opens;
  }
  // A match s lies within [min, max] in byte order, so its first byte within [min[0], max[0]]; an empty
  // largest string stands for no bound (its successor passed the last byte).
  const unsigned lo = static_cast<unsigned char>(min[0]);
  const unsigned hi = max.empty() ? 255 : static_cast<unsigned char>(max[0]);
  // The counter is wider than a byte, so the loop also ends when hi is 255.
  for (unsigned b = lo; b <= hi; ++b) opens[b] = true;
  return opens;
}

// `fn` gets the same Captures object each time, so it must copy what it wants to keep; returning
// false stops the walk. With "a*" on "baac" it sees the empty match at 0, "aa" at 1 to 3 and the
// empty match at 4. The empty one at 3 is passed over because "aa" ended there.
void Regex::for_each_captures(std::string_view text, const std::function<bool(const Captures&)>& fn) const {
  const int n = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  const re2::StringPiece sp(text.data(), text.size());
  Captures c;  // reused: one set of groups at a time
  c.base_ = text.data();
  c.names_ = &names_;
  size_t pos = 0;
  std::optional<size_t> last_end;
  while (pos <= text.size()) {
    if (!re_->Match(sp, pos, text.size(), RE2::UNANCHORED, groups.data(), n)) break;
    c.assign(groups);
    const size_t s = c.start(0), e = c.end(0);
    // An empty match would be found again at the same place forever, so the position moves on by
    // one whole character. At the text's end the step of 1 takes pos past the size and ends the
    // loop.
    if (s == e) {
      // An empty match right after the previous match is not reported.
      const size_t step = s < text.size() ? utf8_len(static_cast<unsigned char>(text[s])) : 1;
      if (!(last_end && *last_end == s) && !fn(c)) return;
      last_end = e;
      pos = s + step;
      continue;
    }
    if (!fn(c)) return;
    last_end = e;
    pos = e;
  }
}

std::vector<Captures> Regex::captures_all(std::string_view text) const {
  std::vector<Captures> out;
  for_each_captures(text, [&](const Captures& c) {
    out.push_back(c);
    return true;
  });
  return out;
}

// Follows the same stepping and empty-match rule as for_each_captures, but asks RE2 only for the
// whole match. A change to the rule in one must be made in the other, or the two would disagree on
// the matches.
void Regex::for_each_match(std::string_view text, const std::function<bool(const Match&)>& fn) const {
  size_t pos = 0;
  std::optional<size_t> last_end;
  while (pos <= text.size()) {
    auto m = find(text, pos);
    if (!m) break;
    if (m->start == m->end) {
      size_t step = m->start < text.size() ? utf8_len(static_cast<unsigned char>(text[m->start])) : 1;
      if (!(last_end && *last_end == m->start) && !fn(*m)) return;
      last_end = m->end;
      pos = m->start + step;
      continue;
    }
    if (!fn(*m)) return;
    last_end = m->end;
    pos = m->end;
  }
}

std::vector<Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  for_each_match(text, [&](const Match& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

std::string Regex::expand(const Captures& caps, std::string_view rep) const {
  std::string out;
  expand_into(caps, rep, out);
  return out;
}

// Appends `rep` with "$$" turned into "$" and "$name", "$1" or "${name}" into the group's text.
// Braces fix where the name ends: "${1}x" is group 1 followed by "x". A "$" that starts none of
// these forms is copied as it stands.
void Regex::expand_into(const Captures& caps, std::string_view rep, std::string& out) const {
  for (size_t i = 0; i < rep.size(); ++i) {
    char c = rep[i];
    if (c != '$' || i + 1 >= rep.size()) {
      out += c;
      continue;
    }
    if (rep[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    std::string_view name;
    size_t next = i + 1;
    if (rep[i + 1] == '{') {
      size_t close = rep.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += c;
        continue;
      }
      name = rep.substr(i + 2, close - i - 2);
      next = close + 1;
    } else {
      size_t j = i + 1;
      while (j < rep.size() && is_ascii_word_byte(static_cast<unsigned char>(rep[j]))) ++j;
      if (j == i + 1) {
        out += c;
        continue;
      }
      name = rep.substr(i + 1, j - i - 1);
      next = j;
    }
    bool numeric = !name.empty();
    size_t idx = 0;
    for (char d : name) {
      if (d < '0' || d > '9') {
        numeric = false;
        break;
      }
      idx = idx * 10 + static_cast<size_t>(d - '0');
      // Stops adding digits early, so a long run of them cannot overflow the index.
      if (idx > 100000) break;
    }
    std::optional<std::string_view> v = numeric ? caps.get(idx) : caps.name(name);
    // A reference to a group without a value adds nothing and is not an error.
    if (v) out.append(*v);
    i = next - 1;
  }
}

namespace {

// Every match replaced as it is found: nothing but the output grows with their number.
// `append(captures, out)` writes a match's replacement.
template <typename Append>
std::string replace_each(const Regex& re, std::string_view text, Append&& append) {
  // `last` is the end of the text already copied. Replacing "b" by "X" in "abcb" appends "a" and
  // "X" and sets last to 2, then appends "c" and "X" and sets it to 4, leaving an empty tail.
  std::string out;
  size_t last = 0;
  bool any = false;
  re.for_each_captures(text, [&](const Captures& c) {
    if (!any) out.reserve(text.size());
    any = true;
    out.append(text.substr(last, c.start(0) - last));
    append(c, out);
    last = c.end(0);
    return true;
  });
  if (!any) return std::string(text);
  out.append(text.substr(last));
  return out;
}

}  // namespace

// The text `fn` returns is inserted as it is; a "$" in it has no special meaning, unlike in
// replace_all.
std::string Regex::replace_all_with(std::string_view text,
                                    const std::function<std::string(const Captures&)>& fn) const {
  return replace_each(*this, text, [&](const Captures& c, std::string& out) { out += fn(c); });
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  return replace_each(*this, text, [&](const Captures& c, std::string& out) { expand_into(c, replacement, out); });
}

// Replaces the first match only; without one the text comes back unchanged.
std::string Regex::replace(std::string_view text, std::string_view replacement) const {
  auto c = captures(text);
  if (!c) return std::string(text);
  std::string out(text.substr(0, c->start(0)));
  out += expand(*c, replacement);
  out.append(text.substr(c->end(0)));
  return out;
}

// The result also passes through translate unharmed: a backslash followed by "d" in the text is
// quoted as two backslashes and "d", and the two are read there as one pair, leaving a plain "d".
std::string regex_escape(std::string_view text) {
  return RE2::QuoteMeta(re2::StringPiece(text.data(), text.size()));
}

}  // namespace ql::core::utils
