#include "core/utils/tool_signs.hpp"

#include <algorithm>
#include <bitset>
#include <optional>
#include <utility>

#include "core/utils/text_utils.hpp"

namespace ql::core::utils {

namespace {

bool word_byte(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

}  // namespace

// One sign as the set's pattern holds it, with its line start and blanks when `at_line_start`, else
// from its first byte on.
std::string ToolSigns::build_one(std::string_view sign, bool at_line_start) {
  std::string pattern = "(?:";
  if (sign.starts_with('^')) {
    if (at_line_start) pattern += '^';
    sign.remove_prefix(1);
  } else if (at_line_start) {
    pattern += "^[ \\t]*";
  }
  pattern += "(?:";
  pattern += sign;
  pattern += ')';
  if (!sign.empty() && word_byte(sign.back())) pattern += "(?:[^A-Za-z0-9_]|$)";
  pattern += ')';
  return pattern;
}

std::string ToolSigns::build(std::initializer_list<std::string_view> signs) {
  std::string pattern = "(?m)(?:";
  bool first = true;
  for (std::string_view sign : signs) {
    if (!first) pattern += '|';
    first = false;
    pattern += build_one(sign, true);
  }
  pattern += ')';
  return pattern;
}

ToolSigns::ToolSigns(std::initializer_list<std::string_view> signs)
    : pattern_(build(signs)), signs_(signs.begin(), signs.end()) {}

namespace {

// The bytes that may open a match of a pattern fragment, read by hand for fragments built of plain bytes,
// escaped punctuation and groups of alternatives, each of them perhaps left out by "?", "*" or "{0": what
// a fragment holds beside those (classes, anchors, flags, bytes past ASCII) makes the reading fail.
class OpeningReader {
 public:
  explicit OpeningReader(std::string_view p) : p_(p) {}
  // The whole fragment's opening bytes, when read and no match of it may be empty.
  std::optional<std::bitset<256>> read() {
    const std::optional<Firsts> f = alternatives();
    if (!f || at_ != p_.size() || f->empty_too || f->bytes.none()) return std::nullopt;
    return f->bytes;
  }

 private:
  struct Firsts {
    std::bitset<256> bytes;
    bool empty_too = false;  // whether a match may be empty
  };
  static bool plain(unsigned char c) {
    return c >= 0x20 && c < 0x7F && std::string_view(".[](){}|?*+^$\\").find(static_cast<char>(c)) == std::string_view::npos;
  }
  // Alternatives up to the ")" closing their group or the end.
  std::optional<Firsts> alternatives() {
    Firsts all;
    for (;;) {
      const std::optional<Firsts> one = sequence();
      if (!one) return std::nullopt;
      all.bytes |= one->bytes;
      all.empty_too = all.empty_too || one->empty_too;
      if (at_ >= p_.size() || p_[at_] != '|') return all;
      ++at_;
    }
  }
  // Items up to a "|", a ")" or the end: each one's bytes as long as the ones before may be left out.
  std::optional<Firsts> sequence() {
    Firsts seq;
    seq.empty_too = true;
    while (at_ < p_.size() && p_[at_] != '|' && p_[at_] != ')') {
      if (!seq.empty_too) return skip_rest() ? std::optional<Firsts>(seq) : std::nullopt;
      const std::optional<Firsts> one = item();
      if (!one) return std::nullopt;
      seq.bytes |= one->bytes;
      seq.empty_too = one->empty_too;
    }
    return seq;
  }
  // Passes over the rest of a sequence, whatever it holds, up to its "|", its group's ")" or the end.
  bool skip_rest() {
    int depth = 0;
    while (at_ < p_.size()) {
      const char c = p_[at_];
      if (depth == 0 && (c == '|' || c == ')')) return true;
      if (c == '\\') {
        if (at_ + 1 < p_.size() && p_[at_ + 1] == 'Q') return false;  // a quoted stretch
        at_ += 2;
        continue;
      }
      if (c == '[') {
        // A class: "]" right after "[" or "[^" is a member; it ends at the next unescaped "]".
        size_t k = at_ + 1;
        if (k < p_.size() && p_[k] == '^') ++k;
        if (k < p_.size() && p_[k] == ']') ++k;
        while (k < p_.size() && p_[k] != ']') {
          if (p_.substr(k).starts_with("[:")) {
            const size_t close = p_.find(":]", k + 2);
            if (close == std::string_view::npos) return false;
            k = close + 2;
          } else {
            k += p_[k] == '\\' ? 2 : 1;
          }
        }
        if (k >= p_.size()) return false;
        at_ = k + 1;
        continue;
      }
      if (c == '(') ++depth;
      if (c == ')') --depth;
      ++at_;
    }
    return depth == 0;
  }
  // One byte or group with its quantifier.
  std::optional<Firsts> item() {
    Firsts one;
    const auto c = static_cast<unsigned char>(p_[at_]);
    if (c == '(') {
      if (p_.substr(at_).starts_with("(?:")) {
        at_ += 3;
      } else if (p_.substr(at_).starts_with("(?")) {
        return std::nullopt;  // flags or a named group
      } else {
        ++at_;
      }
      const std::optional<Firsts> inner = alternatives();
      if (!inner || at_ >= p_.size() || p_[at_] != ')') return std::nullopt;
      ++at_;
      one = *inner;
    } else if (c == '\\') {
      if (at_ + 1 >= p_.size()) return std::nullopt;
      const auto e = static_cast<unsigned char>(p_[at_ + 1]);
      at_ += 2;
      if (e == 'S' || e == 'W' || e == 'D') {
        one.bytes |= kAnyCharacter;
      } else if (e == 's' || e == 'd' || e == 'w') {
        one.bytes |= unicode_class(e);
      } else if (punctuation(e)) {
        one.bytes.set(e);  // punctuation escaped stands for itself
      } else {
        return std::nullopt;  // a class, an anchor or a code
      }
    } else if (c == '.') {
      one.bytes |= kAnyCharacter;
      ++at_;
    } else if (c == '[') {
      const std::optional<std::bitset<256>> members = bracket();
      if (!members) return std::nullopt;
      one.bytes = *members;
    } else if (plain(c)) {
      one.bytes.set(c);
      ++at_;
    } else {
      return std::nullopt;
    }
    return quantified(one);
  }
  // The least and the greatest byte a character opens with in a class of all characters but a few of
  // ASCII (no NUL among them): NUL and the lead byte of the last code points. They are all a union of such
  // classes with others needs, which tells only its least and its greatest byte.
  static inline const std::bitset<256> kAnyCharacter = std::bitset<256>().set(0).set(0xF4);
  // The least and the greatest byte a character of "\s", "\d" or "\w" (Unicode classes) opens with, as the
  // engine reads them: one small pattern each, compiled once.
  static std::bitset<256> unicode_class(char e) {
    const auto ends = [](std::string_view cls) {
      const std::array<bool, 256> opens = ToolSigns::opening_bytes_by_pattern(cls);
      std::bitset<256> both;
      const auto lo = static_cast<size_t>(std::find(opens.begin(), opens.end(), true) - opens.begin());
      const auto hi = static_cast<size_t>(std::find(opens.rbegin(), opens.rend(), true).base() - opens.begin()) - 1;
      return both.set(lo).set(hi);
    };
    if (e == 's') {
      static const std::bitset<256> space = ends("\\s");
      return space;
    }
    if (e == 'd') {
      static const std::bitset<256> digit = ends("\\d");
      return digit;
    }
    static const std::bitset<256> word = ends("\\w");
    return word;
  }
  static bool punctuation(unsigned char e) {
    return e >= 0x20 && e < 0x7F && !((e >= '0' && e <= '9') || ((e | 0x20) >= 'a' && (e | 0x20) <= 'z') || e == '_');
  }
  // A bracketed class from the "[" at `at_`: the bytes its members open with, of ASCII members written as
  // bytes, escaped punctuation, "\n", "\t", ranges, "\s", "\d" and "\w".
  std::optional<std::bitset<256>> bracket() {
    size_t k = at_ + 1;
    const bool negated = k < p_.size() && p_[k] == '^';
    if (negated) ++k;
    std::bitset<256> members;
    bool first = true;
    for (; k < p_.size() && (p_[k] != ']' || first); first = false) {
      int lo;
      if (p_[k] == '\\') {
        if (k + 1 >= p_.size()) return std::nullopt;
        const auto e = static_cast<unsigned char>(p_[k + 1]);
        k += 2;
        if (e == 'n' || e == 't') {
          lo = e == 'n' ? '\n' : '\t';
        } else if (e == 's' || e == 'd' || e == 'w') {
          if (!negated) members |= unicode_class(e);
          continue;  // left out of a negated class: NUL and the last code points stay in
        } else if (punctuation(e)) {
          lo = e;
        } else {
          return std::nullopt;
        }
      } else {
        const auto b = static_cast<unsigned char>(p_[k]);
        if (b < 0x20 || b >= 0x7F || (b == '[' && k + 1 < p_.size() && p_[k + 1] == ':')) return std::nullopt;
        lo = b;
        ++k;
      }
      int hi = lo;
      if (k + 1 < p_.size() && p_[k] == '-' && p_[k + 1] != ']') {
        const auto b = static_cast<unsigned char>(p_[k + 1]);
        if (b < 0x20 || b >= 0x7F || b == '\\' || b == '[' || b < lo) return std::nullopt;
        hi = b;
        k += 2;
      }
      for (int b = lo; b <= hi; ++b) members.set(static_cast<size_t>(b));
    }
    if (k >= p_.size()) return std::nullopt;
    at_ = k + 1;
    if (!negated) return members.none() ? std::nullopt : std::optional(members);
    return kAnyCharacter;  // no NUL among the members: members are ASCII bytes from a blank up
  }
  // `one` with the quantifier after it, if any.
  std::optional<Firsts> quantified(Firsts one) {
    if (at_ >= p_.size()) return one;
    const char q = p_[at_];
    if (q == '?' || q == '*') {
      one.empty_too = true;
      ++at_;
    } else if (q == '+') {
      ++at_;
    } else if (q == '{') {
      size_t k = at_ + 1;
      const size_t digits = k;
      while (k < p_.size() && p_[k] >= '0' && p_[k] <= '9') ++k;
      if (k == digits) return std::nullopt;
      const bool least_none = p_.substr(digits, k - digits).find_first_not_of('0') == std::string_view::npos;
      if (k < p_.size() && p_[k] == ',') ++k;
      while (k < p_.size() && p_[k] >= '0' && p_[k] <= '9') ++k;
      if (k >= p_.size() || p_[k] != '}') return std::nullopt;
      one.empty_too = one.empty_too || least_none;
      at_ = k + 1;
    } else {
      return one;
    }
    if (at_ < p_.size() && p_[at_] == '?') ++at_;  // a lazy quantifier matches the same strings
    if (at_ < p_.size() && std::string_view("?*+{").find(p_[at_]) != std::string_view::npos) return std::nullopt;
    return one;
  }

  std::string_view p_;
  size_t at_ = 0;
};

}  // namespace

std::optional<std::pair<unsigned char, unsigned char>> ToolSigns::plain_openings(std::string_view sign) {
  if (sign.starts_with('^')) sign.remove_prefix(1);
  const std::optional<std::bitset<256>> bytes = OpeningReader(sign).read();
  if (!bytes) return std::nullopt;
  size_t lo = 0, hi = 255;
  while (!(*bytes)[lo]) ++lo;
  while (!(*bytes)[hi]) --hi;
  return std::pair{static_cast<unsigned char>(lo), static_cast<unsigned char>(hi)};
}

std::array<bool, 256> ToolSigns::opening_bytes_by_pattern(std::string_view sign) {
  // Read where its line's start and blanks end: what stands before it there (a line end, a blank, the
  // text's start) is no word byte, as at the start of a text.
  return Regex("(?m)" + build_one(sign, false)).opening_bytes();
}

std::array<bool, 256> ToolSigns::opening_bytes_of(std::string_view sign) {
  const auto range = plain_openings(sign);
  if (!range) return opening_bytes_by_pattern(sign);
  // The engine tells the bytes from the least to the greatest a match may open with.
  std::array<bool, 256> opens{};
  for (size_t b = range->first; b <= range->second; ++b) opens[b] = true;
  return opens;
}

ToolSigns::Compiled::Compiled(const ToolSigns& set) : pattern(set.pattern_) {
  for (const std::string& sign : set.signs_) {
    const std::array<bool, 256> one = opening_bytes_of(sign);
    for (size_t b = 0; b < one.size(); ++b) opens[b] = opens[b] || one[b];
  }
  if (opens[' '] || opens['\t']) opens[' '] = opens['\t'] = true;
}

const ToolSigns::Compiled& ToolSigns::compile() const {
  const std::lock_guard<std::mutex> lock(compiling_);
  if (!owned_) {
    owned_ = std::make_unique<const Compiled>(*this);
    compiled_.store(owned_.get(), std::memory_order_release);
  }
  return *owned_;
}

bool ToolSigns::Compiled::may_open(std::string_view text, size_t line) const {
  size_t at = line;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  // A line of blanks only (or none) at the text's end: the pattern decides.
  if (at == text.size()) return true;
  return opens[static_cast<unsigned char>(text[at])] || opens[static_cast<unsigned char>(text[line])];
}

bool ToolSigns::found_in(std::string_view text) const {
  // A match starts at a line's start (the pattern's "^"), so a look anchored at each line start that may
  // open a sign tells: it ends where no sign can go on, cheaper than the search through every line even
  // where most lines may open one.
  const Compiled& signs = compiled();
  for (size_t line = 0;;) {
    if (signs.opens_at(text, line)) return true;
    const size_t lf = text.find('\n', line);
    if (lf == std::string_view::npos) return false;
    line = lf + 1;
  }
}

std::vector<size_t> ToolSigns::line_starts(std::string_view text) const {
  std::vector<size_t> starts;
  compiled().re().for_each_match(text, [&](const Match& m) {
    starts.push_back(m.start);
    return true;
  });
  return starts;
}

std::vector<size_t> ToolSigns::line_starts_holding(std::string_view text, char a, char b) const {
  std::vector<size_t> starts;
  constexpr size_t npos = std::string_view::npos;
  const Compiled& signs = compiled();
  EitherByte places(text, a, b);
  for (size_t at; (at = places.next()) != npos;) {
    const size_t line = line_start_at(text, at);
    const size_t lf = text.find('\n', at);
    const size_t end = lf == npos ? text.size() : lf;
    // The line's sign lies within it: its match is the one the whole text shows at the line's start.
    if (signs.re().find_within(text, line, end)) starts.push_back(line);
    if (lf == npos) break;
    places.skip_to(lf + 1);
  }
  return starts;
}

}  // namespace ql::core::utils
