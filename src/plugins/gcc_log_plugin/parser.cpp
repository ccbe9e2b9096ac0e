// Build statistics and the binutils listing families: recognisers, row parsers and compactors.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/made_once.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_digest.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/gcc_log_plugin/types.hpp"
#include "plugins/infra_tools_common/types.hpp"

namespace ql::plugins::gcc_log_plugin {

namespace utils = core::utils;

namespace {

using utils::is_ascii_hex_digit;
bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool all_hex(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_ascii_hex_digit);
}

// A byte that may start white space: ASCII blanks, or the lead byte of a non-ASCII character (which the
// patterns then judge by its Unicode class).
bool may_start_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || static_cast<unsigned char>(c) >= 0x80;
}

// The hexadecimal digits a line opens with, counted once for every reader of a row's address: `any` of
// either case, `lower` up to the first that is no lower-case digit. Both stop at 17, one past the longest
// address any reader takes.
struct LeadingHex {
  size_t any = 0;
  size_t lower = 0;
};

constexpr uint64_t kEachByte = 0x0101010101010101ULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The high bit of each ASCII byte of `word` that is `n` or more (`n` at most 0x80; the bit of a byte past
// ASCII means nothing).
constexpr uint64_t bytes_at_least(uint64_t word, uint8_t n) { return ((word | kHighBits) - kEachByte * n) & kHighBits; }
// The high bit of each byte of `word` that is a lower-case ASCII hexadecimal digit.
constexpr uint64_t lower_hex_bytes(uint64_t word) {
  const uint64_t digits = bytes_at_least(word, '0') & ~bytes_at_least(word, ':');
  const uint64_t letters = bytes_at_least(word, 'a') & ~bytes_at_least(word, 'g');
  return (digits | letters) & ~word;
}

// Every byte value in every place of a word, among neighbours of every kind, is told as the byte test
// tells it.
static_assert([] {
  for (uint64_t b = 0; b < 256; ++b) {
    const bool digit = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f');
    for (const uint64_t around : {uint64_t{0}, ~uint64_t{0}, kEachByte * '0', kEachByte * 'f', kEachByte * 0x80}) {
      for (int place = 0; place < 64; place += 8) {
        const uint64_t word = (around & ~(uint64_t{0xFF} << place)) | (b << place);
        if (((lower_hex_bytes(word) >> (place + 7)) & 1) != uint64_t{digit}) return false;
      }
    }
  }
  return true;
}());

[[gnu::always_inline]] inline LeadingHex leading_hex(std::string_view line) {
  // Bit 1: an ASCII hexadecimal digit; bit 2: a lower-case one.
  static constexpr std::array<uint8_t, 256> kHex = [] {
    std::array<uint8_t, 256> in{};
    for (const char c : std::string_view("0123456789abcdef")) in[static_cast<unsigned char>(c)] = 3;
    for (const char c : std::string_view("ABCDEF")) in[static_cast<unsigned char>(c)] = 1;
    return in;
  }();
  constexpr size_t kMost = 17;
  const size_t end = std::min(line.size(), kMost);
  LeadingHex lead;
  size_t i = 0;
  // An address's digits are read eight at a time while a word holds nothing else (the first byte that is
  // no such digit found by its bit), the rest one at a time.
  if constexpr (std::endian::native == std::endian::little) {
    for (uint64_t word; i + 8 <= end;) {
      std::memcpy(&word, line.data() + i, 8);
      if (const uint64_t other = ~lower_hex_bytes(word) & kHighBits; other != 0) {
        i += static_cast<size_t>(std::countr_zero(other)) / 8;
        break;
      }
      i += 8;
    }
  }
  while (i < end && kHex[static_cast<unsigned char>(line[i])] == 3) ++i;
  lead.lower = i;
  while (i < end && kHex[static_cast<unsigned char>(line[i])] != 0) ++i;
  lead.any = i;
  return lead;
}

template <class Fn>
void each_line(std::string_view text, Fn&& fn) {
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    fn(line.content);
    return true;
  });
}

const utils::Regex& func_label_re() {
  static const utils::Regex re(R"(^[0-9a-f]{4,16}\s+<(\S+)>:$)");
  return re;
}
// Any label, a demangled one with blanks in its name included.
const utils::Regex& any_label_re() {
  static const utils::Regex re(R"(^[0-9a-f]{4,16}\s+<.*>:$)");
  return re;
}
const utils::Regex& inst_offset_re() {
  static const utils::Regex re(R"(^\s+[0-9a-f]{1,8}:[ \t])");
  return re;
}
const utils::Regex& reloc_header_re() {
  static const utils::Regex re(R"(^(?:RELOCATION RECORDS FOR \[\S+\]:|Relocation section '\S+' at offset))");
  return re;
}
const utils::Regex& nm_line_re() {
  static const utils::Regex re(R"(^(?:[0-9a-f]{8,16}| {16})\s+[AaBbCcDdGgIiNnRrSsTtUuVvWw?]\s+[A-Za-z_$][\w.$@]*)");
  return re;
}
const utils::Regex& readelf_section_row_re() {
  static const utils::Regex re(R"(^\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-fA-F]+))");
  return re;
}
// The first line of readelf -S's two-line layout: index, name, type, address, offset; the size opens the
// next line. The NULL section has no name column.
const utils::Regex& readelf_first_of_two_re() {
  static const utils::Regex re(R"(^\[\s*\d+\]\s+(\S+)(?:\s+\S+)?\s+[0-9a-f]+\s+[0-9a-f]+$)");
  return re;
}
// objdump -h's flag line under each section ("CONTENTS, ALLOC, LOAD, READONLY, CODE").
const utils::Regex& section_flags_re() {
  static const utils::Regex re(R"(^[A-Z_]+(?:, [A-Z_]+)*$)");
  return re;
}

// A row of readelf -s: index, value, size, type, binding, visibility, section index, name. Its "<n>:"
// opening looks like an instruction offset; the row is no instruction.
const utils::Regex& readelf_symbol_row_re() {
  static const utils::Regex re(
      R"(^\s*\d+:\s+[0-9a-f]{8,16}\s+(?:\d+|0x[0-9a-f]+)\s+[A-Z_]+\s+[A-Z_]+\s+[A-Z_]+\s+\S+)");
  return re;
}

// objdump writes a tab after an instruction's offset, readelf blanks after a row's index: only such lines
// go to the pattern.
bool is_readelf_symbol_row(std::string_view raw) {
  const size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon + 1 >= raw.size() || raw[colon + 1] != ' ') return false;
  return readelf_symbol_row_re().is_match(raw);
}

bool is_disasm_header(std::string_view trimmed) { return trimmed.starts_with("Disassembly of section "); }

// An instruction row as objdump and llvm-objdump lay it out: the offset and ":", the machine bytes in
// groups of 2 to 8 hex digits, then a tab before the mnemonic. Other tools' "<n>:" rows (/proc/interrupts'
// counters, readelf -s) have no tab there and are no instructions.
bool is_instruction_row(std::string_view raw) {
  static const utils::Regex re(R"(^[ \t]*[0-9a-f]{1,16}:[ \t]+[0-9a-f]{2,8}(?: [0-9a-f]{2,8})* *\t\S)");
  return raw.find('\t') != std::string_view::npos && re.is_match(raw);
}

// The name of a label the label pattern reads in an ASCII line, by hand: 4 to 16 address digits, blanks,
// then '<', a name without blanks and ">:" closing the line. Neither the digits nor the blanks hold a '<',
// so the name runs from the first '<' to the closing ">:".
std::optional<std::string_view> ascii_func_label(std::string_view trimmed) {
  size_t i = 0;
  while (i < trimmed.size() && is_lower_hex_digit(trimmed[i])) ++i;
  if (i < 4 || i > 16) return std::nullopt;
  const size_t digits = i;
  while (i < trimmed.size() && utils::is_ascii_space(trimmed[i])) ++i;
  if (i == digits || i == trimmed.size() || trimmed[i] != '<' || !trimmed.ends_with(">:")) return std::nullopt;
  const size_t name = i + 1;
  if (name >= trimmed.size() - 2) return std::nullopt;
  const std::string_view text = trimmed.substr(name, trimmed.size() - 2 - name);
  if (std::any_of(text.begin(), text.end(), [](char c) { return utils::is_ascii_space(c); })) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string_view> func_label_name_by_pattern(std::string_view trimmed) {
  const auto caps = func_label_re().captures(trimmed);
  if (!caps) return std::nullopt;
  return (*caps)[1];
}

std::optional<std::string_view> func_label_name(std::string_view trimmed) {
  if (trimmed.size() < 7 || !is_lower_hex_digit(trimmed[0]) || !trimmed.ends_with(">:")) return std::nullopt;
  // A byte past ASCII may be a blank of another script: such a line is the pattern's to read.
  if (!utils::is_ascii(trimmed)) return func_label_name_by_pattern(trimmed);
  return ascii_func_label(trimmed);
}

namespace {

bool is_func_label(std::string_view trimmed) { return func_label_name(trimmed).has_value(); }

bool has_inst_offset(std::string_view line) {
  if (line.empty() || !may_start_space(line[0])) return false;
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && static_cast<unsigned char>(line[i]) < 0x80) {
    // ASCII white space only: check by hand what the pattern asks.
    size_t digits = 0;
    while (i + digits < line.size() && digits <= 8 && is_lower_hex_digit(line[i + digits])) ++digits;
    if (digits == 0 || digits > 8 || i + digits + 1 >= line.size() || line[i + digits] != ':') {
      return line[i] == '\v' || line[i] == '\f' || line[i] == '\r' || line[i] == '\n' ? inst_offset_re().is_match(line)
                                                                                : false;
    }
    const char after = line[i + digits + 1];
    return after == ' ' || after == '\t';
  }
  return line.find(':') != std::string_view::npos && inst_offset_re().is_match(line);
}

bool is_reloc_header(std::string_view trimmed) {
  return (trimmed.starts_with("RELOCATION RECORDS FOR [") || trimmed.starts_with("Relocation section '")) &&
         reloc_header_re().is_match(trimmed);
}

}  // namespace

namespace {

// Where a row of nm's listing read by hand has its type and its name's first byte.
struct NmOpen {
  size_t type = 0;
  size_t name = 0;
};

// nm_line_by_hand, noting in `at` where the type and the name start when it answers yes. `lower` is
// leading_hex(line).lower.
std::optional<bool> read_nm_open(std::string_view line, size_t lower, NmOpen& at) {
  static constexpr utils::ByteSet kTypes("AaBbCcDdGgIiNnRrSsTtUuVvWw?");
  static constexpr utils::ByteSet kNameStarts("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$");
  const size_t n = line.size();
  size_t i = 0;
  if (lower != 0) {
    // The address's digits, all of them: more than sixteen leave no blank where the pattern needs one.
    i = lower;
    if (i < 8 || i > 16) return false;
  } else {
    if (!line.starts_with("                ")) return false;
    i = 16;
  }
  // "\s+" then one byte of `then`: a byte past ASCII may be a blank of another script, which the pattern
  // judges by its Unicode class.
  auto blanks_then = [&](const utils::ByteSet& then) -> std::optional<bool> {
    const size_t start = i;
    while (i < n && (line[i] == ' ' || (line[i] >= '\t' && line[i] <= '\r'))) ++i;
    if (i < n && static_cast<unsigned char>(line[i]) >= 0x80) return std::nullopt;
    if (i == start || i == n || !then.has(line[i])) return false;
    ++i;
    return true;
  };
  const std::optional<bool> type = blanks_then(kTypes);
  if (type != true) return type;
  at.type = i - 1;
  const std::optional<bool> name = blanks_then(kNameStarts);
  at.name = i - 1;
  return name;
}

}  // namespace

std::optional<bool> nm_line_by_hand(std::string_view line) {
  NmOpen at;
  return read_nm_open(line, leading_hex(line).lower, at);
}

bool nm_line_by_pattern(std::string_view line) { return nm_line_re().is_match(line); }

namespace {

bool matches_nm_line(std::string_view line, const LeadingHex& lead) {
  // Read by hand up to the name's first character (an address of 8 to 16 digits or 16 blanks first); the
  // pattern only where a byte past ASCII stands there.
  NmOpen at;
  if (const std::optional<bool> by_hand = read_nm_open(line, lead.lower, at)) return *by_hand;
  return nm_line_re().is_match(line);
}

// A line of nm's listing as the compactor takes it: the pattern, then either an address of 8 to 16
// digits and two more tokens, or (no address) exactly 16 blanks, one blank and a type and a name. Lines
// the loose pattern also accepts, such as deeply indented prose, are not rows.
std::optional<std::pair<std::string_view, std::string_view>> nm_row(std::string_view line) {
  NmOpen at;
  const std::optional<bool> by_hand = read_nm_open(line, leading_hex(line).lower, at);
  if (by_hand == true) {
    // Up to the name every byte is ASCII and each blank run ends where the hand reading found the next
    // field: the address (or the leading blanks), the one-letter type, then the name's run, after which
    // nothing but white space may stand.
    const size_t name_end = utils::non_white_space_end(line, at.name);
    if (utils::white_space_end(line, name_end) < line.size()) return std::nullopt;
    const bool placed = line[0] != ' ' || (at.type == 17 && (line[16] == ' ' || line[16] == '\t'));
    if (!placed) return std::nullopt;
    return std::pair{line.substr(at.type, 1), line.substr(at.name, name_end - at.name)};
  }
  if (by_hand == false || !nm_line_re().is_match(line)) return std::nullopt;
  // The row's runs between blanks, as many as a row may hold and whether any follows: no list is built.
  // A name (the third run) may be long, a demangled one's first word too: runs are read eight bytes at a
  // time where they can be.
  std::array<std::string_view, 3> tokens;
  size_t count = 0;
  size_t pos = 0;
  for (; count < tokens.size(); ++count) {
    const size_t start = utils::white_space_end(line, pos);
    pos = utils::non_white_space_end(line, start);
    if (pos == start) break;
    tokens[count] = line.substr(start, pos - start);
  }
  if (count == tokens.size() && utils::white_space_end(line, pos) < line.size()) return std::nullopt;
  if (count == 3 && tokens[0].data() == line.data() && tokens[0].size() >= 8 && tokens[0].size() <= 16 &&
      std::all_of(tokens[0].begin(), tokens[0].end(), is_lower_hex_digit) && is_nm_type_token(tokens[1])) {
    return std::pair{tokens[1], tokens[2]};
  }
  if (count == 2 && line.size() > 17 && (line[16] == ' ' || line[16] == '\t') &&
      tokens[0].data() == line.data() + 17 && is_nm_type_token(tokens[0])) {
    return std::pair{tokens[0], tokens[1]};
  }
  return std::nullopt;
}

// An unsigned decimal number: an optional '+', digits only, at most 2^64-1.
bool is_unsigned_number(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  return ec == std::errc() && ptr == token.data() + token.size();
}

// Whether the first run of a line without leading white space may be an unsigned number (is_unsigned_number):
// no, once an optional '+' and its digits are followed by a printable ASCII byte, which no white space is.
// A byte past ASCII may be a blank of another script: such a line may be one.
bool may_open_with_number(std::string_view trimmed) {
  size_t i = trimmed.starts_with('+') ? 1 : 0;
  while (i < trimmed.size() && trimmed[i] >= '0' && trimmed[i] <= '9') ++i;
  return i == trimmed.size() || !(trimmed[i] > ' ' && trimmed[i] < 0x7f);
}

// `ar t lib.a` (or "tv", "-t", after a "$ " prompt): the command whose output is a member list.
bool is_ar_list_command(std::string_view t) {
  if (t.starts_with("$ ")) t = utils::trim(t.substr(2));
  if (!t.starts_with("ar ")) return false;
  t = utils::trim(t.substr(3));
  if (t.starts_with('-')) t.remove_prefix(1);
  const size_t space = t.find(' ');
  return space != std::string_view::npos && t.substr(0, space).find('t') != std::string_view::npos;
}

bool is_ar_member(std::string_view t) {
  static constexpr std::string_view kExtensions[] = {".o", ".obj", ".a", ".c", ".cc", ".cpp", ".s", ".lib"};
  if (t.empty()) return false;
  // Letters, digits and "_.$@/-".
  static constexpr utils::ByteSet kMemberBytes("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.$@/-");
  auto rest_ok = [](char c) { return kMemberBytes.has(c); };
  // Every extension ends with one of these: other lines are told by their last byte.
  const char last = t.back();
  if (last != 'o' && last != 'j' && last != 'a' && last != 'c' && last != 'p' && last != 's' && last != 'b') return false;
  const char first = t[0];
  if (first == '.' || first == '@' || first == '/' || first == '-' || !rest_ok(first)) return false;
  if (!std::all_of(t.begin(), t.end(), rest_ok)) return false;
  for (std::string_view ext : kExtensions) {
    if (t.size() > ext.size() && t.ends_with(ext)) return true;
  }
  return false;
}

// Whether the lines of a text, asked in order, hold a literal: the text is searched once in all, not once
// a line.
class LiteralAhead {
 public:
  LiteralAhead(std::string_view text, std::string_view literal)
      : text_(text), literal_(literal), at_(find_in(text, literal)) {}
  // Whether `part`, a stretch of the text that starts no earlier than the stretches asked about before,
  // holds the literal. The first occurrence from its start decides: a later one ends later still.
  bool within(std::string_view part) {
    const size_t from = static_cast<size_t>(part.data() - text_.data());
    if (at_ != std::string_view::npos && at_ < from) at_ = find_in(text_, literal_, from);
    return at_ != std::string_view::npos && at_ + literal_.size() <= from + part.size();
  }

 private:
  std::string_view text_;
  std::string_view literal_;
  size_t at_;
};

// How one line of a listing is treated by its family's compactor.
enum class Take : uint8_t { Record, Drop, Keep };

// Runs a compactor over the lines of a text: records and kept lines each end with a line feed; blank
// lines and the family's own headers go. The compactor appends its record straight to the listing's
// text; what it appended for a line it then keeps as written or drops is taken back.
template <class Fn>
Listing compact_lines(std::string_view text, Fn&& fn) {
  Listing out;
  each_line(text, [&](std::string_view raw) {
    const std::string_view trimmed = utils::trim(raw);
    if (trimmed.empty()) return;
    const size_t before = out.text.size();
    switch (fn(raw, trimmed, out.text)) {
      case Take::Record:
        out.text.push_back('\n');
        ++out.records;
        break;
      case Take::Keep:
        out.text.resize(before);
        out.text.append(raw).push_back('\n');
        break;
      case Take::Drop:
        out.text.resize(before);
        break;
    }
  });
  return out;
}

void append_local_summary(Listing& out, std::string_view tag, const std::map<std::string, size_t, std::less<>>& counts) {
  if (counts.empty()) return;
  out.text.append(tag).append(" local:");
  for (const auto& [kind, count] : counts) out.text.append(" ").append(kind).append("=").append(std::to_string(count));
  out.text.push_back('\n');
  ++out.records;
}

}  // namespace

// ---- Build statistics ---------------------------------------------------------------------------------

namespace {

// The signature of a warning line whose first "warning:" starts at `at` and whose second (or npos) at
// `next`, appended to `out`.
void append_warning_signature(std::string& out, std::string_view line, size_t at, size_t next) {
  const size_t message_end = next == std::string_view::npos ? line.size() : next;
  std::string_view message = utils::trim(line.substr(at + 8, message_end - at - 8));
  std::string_view flag = "[unknown]";
  const size_t open = find_in(line, "[-W");
  if (open != std::string_view::npos) {
    if (const size_t close = line.find(']', open); close != std::string_view::npos) {
      flag = line.substr(open, close - open + 1);
    }
  }
  // The message's first "[-W": the line's first when that one lies within the message, else one searched
  // for from the message on. The blanks trimmed off either end of the message hold no byte of "[-W" (all
  // of white space is other bytes), so a "[-W" of the line between the message's ends lies in the
  // trimmed message.
  size_t cut = open;
  if (cut != std::string_view::npos && cut < at + 8) cut = find_in(line, "[-W", at + 8);
  if (cut != std::string_view::npos && cut + 3 <= message_end) {
    message = message.substr(0, cut - static_cast<size_t>(message.data() - line.data()));
  }
  message = utils::trim(message);
  out.append(flag).push_back(' ');
  out.append(message);
}

// Whether `word` stands right before `at`.
bool word_before(std::string_view text, size_t at, std::string_view word) {
  return at >= word.size() && std::memcmp(text.data() + at - word.size(), word.data(), word.size()) == 0;
}

}  // namespace

Markers read_markers(std::string_view line) {
  Markers m;
  for (size_t at = line.find(':'); at != std::string_view::npos; at = line.find(':', at + 1)) {
    m.colon = true;
    if (at == 0) continue;
    // The byte before the colon tells which word may stand there.
    switch (line[at - 1]) {
      case 'r':
        m.error = m.error || word_before(line, at, "error");
        break;
      case 'g':
        if (word_before(line, at, "warning")) {
          if (!m.warning) {
            m.first_warning = at - 7;
          } else if (m.second_warning == std::string_view::npos) {
            m.second_warning = at - 7;
          }
          m.warning = true;
        }
        break;
      case 'e':
        m.note = m.note || word_before(line, at, "note");
        break;
      default:
        break;
    }
  }
  return m;
}

std::optional<std::string> gcc_warning_signature(std::string_view line) {
  const size_t at = find_in(line, "warning:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string signature;
  append_warning_signature(signature, line, at, find_in(line, "warning:", at + 8));
  return signature;
}

void BuildStats::classify(std::string_view line, uint64_t number) { classify_counted(line, number); }

BuildStats::Counted BuildStats::classify_counted(std::string_view line, uint64_t number) {
  // "error:", "warning:" and "note:" need a colon: a line without one can only be an error of make's.
  const Markers m = read_markers(line);
  const bool colon = m.colon;
  const bool error = m.error, warning = m.warning, note = m.note;
  Counted counted;
  counted.marked = m.any();
  // A fixed needle: the library's search stays linear (at most its 19 bytes compared at each 'u'), and
  // sets up no table per call as memmem does on a long line.
  counted.undefined_ref = line.find("undefined reference") != std::string_view::npos;
  if (counted.undefined_ref) {
    ++undefined_refs;
  } else if (!colon) {
    if (contains_blank_led(line, "Error ") || (line.size() >= 8 && (line.ends_with(" Error 1") || line.ends_with(" Error 2")))) {
      ++errors;
    }
  } else if (error && !warning) {
    ++errors;
  } else if (contains_blank_led(line, "Error ")) {
    ++errors;
  } else if (line.size() >= 8 && (line.ends_with(" Error 1") || line.ends_with(" Error 2"))) {
    ++errors;
  } else if (warning) {
    signature_.clear();
    append_warning_signature(signature_, line, m.first_warning, m.second_warning);
    auto it = warning_occurrences.find(signature_);
    if (it == warning_occurrences.end()) it = warning_occurrences.emplace(signature_, std::vector<uint64_t>{}).first;
    it->second.push_back(number);
    counted.signature = &it->first;
    counted.place = it->second.size() - 1;
  } else if (note) {
    ++notes;
  }
  return counted;
}

bool BuildStats::should_fold_warning(uint64_t number, std::string_view signature) const {
  const auto it = warning_occurrences.find(signature);
  if (it == warning_occurrences.end() || it->second.size() <= kShownWarnings) return false;
  const std::vector<uint64_t>& lines = it->second;
  const auto pos = std::lower_bound(lines.begin(), lines.end(), number);
  if (pos == lines.end() || *pos != number) return false;
  return static_cast<size_t>(pos - lines.begin()) >= kShownWarnings;
}

std::optional<std::string> BuildStats::generate_fold_summary(std::string_view signature) const {
  const auto it = warning_occurrences.find(signature);
  if (it == warning_occurrences.end() || it->second.size() <= kShownWarnings) return std::nullopt;
  const size_t count = it->second.size();
  return "[WARNING] Same warning " + std::string(signature) + " repeated " + std::to_string(count) + " times (first " +
         std::to_string(kShownWarnings) + " shown, " + std::to_string(count - kShownWarnings) + " suppressed)";
}

bool BuildStats::has_issues() const { return !warning_occurrences.empty() || errors > 0 || undefined_refs > 0; }

std::optional<std::string> BuildStats::generate_summary() const {
  if (!has_issues()) return std::nullopt;
  // The counts are written straight into the line, one after another.
  std::string out = "[SUMMARY] ";
  bool any = false;
  const auto part = [&](uint64_t count, std::string_view what) {
    if (count == 0) return;
    std::array<char, 24> digits;
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), count);
    out.append(any ? ", " : "").append(digits.data(), written.ptr).append(what);
    any = true;
  };
  part(errors + undefined_refs, " errors");
  uint64_t warnings = 0;
  for (const auto& [signature, lines] : warning_occurrences) warnings += lines.size();
  part(warnings, " warnings");
  part(notes, " notes");
  if (!any) return std::nullopt;
  return out;
}

// ---- Disassembly and relocations -------------------------------------------------------------------------

bool is_machine_byte_token(std::string_view token) {
  const size_t n = token.size();
  return (n == 2 || n == 4 || n == 6 || n == 8) && all_hex(token);
}

namespace {

// The end of a run of ASCII blanks from `q`: eight bytes at a time while all of them are spaces (the
// padding objdump writes after the machine bytes, and between an instruction's mnemonic and its operands);
// another blank there is stepped over by itself.
const char* ascii_blanks_end(const char* q, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    for (uint64_t word; end - q >= 8;) {
      std::memcpy(&word, q, 8);
      const uint64_t other = word ^ (kEachByte * ' ');
      if (other == 0) {
        q += 8;
        continue;
      }
      q += std::countr_zero(other) / 8;
      if (!utils::is_ascii_space(*q)) return q;
      ++q;
    }
  }
  while (q != end && utils::is_ascii_space(*q)) ++q;
  return q;
}

// The end of a run of other bytes from `q`, at the next ASCII blank: eight bytes at a time while none of
// them is a blank or a control byte (the lowest byte below '!' that the word test flags is exact; a control
// byte there is part of the run).
const char* ascii_run_end(const char* q, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    for (uint64_t word; end - q >= 8;) {
      std::memcpy(&word, q, 8);
      const uint64_t low = (word - kEachByte * '!') & ~word & kHighBits;
      if (low == 0) {
        q += 8;
        continue;
      }
      q += std::countr_zero(low) / 8;
      if (utils::is_ascii_space(*q)) return q;
      ++q;
    }
  }
  while (q != end && !utils::is_ascii_space(*q)) ++q;
  return q;
}

// The runs between ASCII blanks from `p` (a run's start) to `end`, joined by one blank, written at `w`;
// the blanks closing them go. A run is copied eight bytes at a time as ascii_run_end reads it: the write
// never passes the bytes read by more than `w` stands ahead of `p`. Returns where the writing ended; every
// byte copied (and at most seven past a run, within the line) is or-ed into `seen`.
char* join_ascii_runs(const char* p, const char* end, char* w, unsigned char& seen) {
  uint64_t high = 0;
  while (true) {
    if constexpr (std::endian::native == std::endian::little) {
      for (uint64_t word; end - p >= 8;) {
        std::memcpy(&word, p, 8);
        std::memcpy(w, &word, 8);
        high |= word;
        const uint64_t low = (word - kEachByte * '!') & ~word & kHighBits;
        if (low == 0) {
          p += 8;
          w += 8;
          continue;
        }
        const int k = std::countr_zero(low) / 8;
        p += k;
        w += k;
        if (utils::is_ascii_space(*p)) break;
        ++p;
        ++w;
      }
    }
    while (p != end && !utils::is_ascii_space(*p)) {
      high |= static_cast<unsigned char>(*p);
      *w++ = *p++;
    }
    // One space between two runs is stepped over here, a longer run of blanks read as one.
    p = end - p > 1 && p[0] == ' ' && !utils::is_ascii_space(p[1]) ? p + 1 : ascii_blanks_end(p, end);
    if (p == end) break;
    *w++ = ' ';
  }
  seen |= static_cast<unsigned char>((high & kHighBits) != 0 ? 0x80 : 0);
  return w;
}

// append_instruction_after_offset for a line of ASCII bytes alone, whose blanks are then the ASCII white
// space: the runs are read in place and the instruction written straight into `out`'s room. Nothing when
// the line holds a byte past ASCII (its blanks are then the decoder's to tell); else whether it holds an
// instruction, nothing appended when not.
std::optional<bool> append_ascii_instruction_after_offset(std::string_view line, std::string& out) {
  const char* p = line.data();
  const char* const end = p + line.size();
  unsigned char high = 0;  // no early exit: the loop vectorises
  for (const char* q = p; q != end; ++q) high |= static_cast<unsigned char>(*q);
  if (high >= 0x80) return std::nullopt;
  const auto skip_blanks = [&](const char* q) { return ascii_blanks_end(q, end); };
  const auto run_end = [&](const char* q) { return ascii_run_end(q, end); };
  p = skip_blanks(p);
  const char* run = run_end(p);
  if (run == p || run[-1] != ':') return false;
  // The machine bytes, up to the first run that is none.
  while (true) {
    p = skip_blanks(run);
    if (p == end) return false;
    // objdump's byte: two digits and a blank. The bytes after it, one space apart, are read straight on.
    if (end - p > 2 && utils::is_ascii_hex_digit(p[0]) && utils::is_ascii_hex_digit(p[1]) && utils::is_ascii_space(p[2])) {
      run = p + 2;
      while (end - run > 3 && run[0] == ' ' && utils::is_ascii_hex_digit(run[1]) && utils::is_ascii_hex_digit(run[2]) &&
             utils::is_ascii_space(run[3])) {
        run += 3;
      }
      continue;
    }
    run = run_end(p);
    if (!is_machine_byte_token(std::string_view(p, static_cast<size_t>(run - p)))) break;
  }
  // From the instruction on, each run of blanks becomes one blank and the blanks closing the line go,
  // within the room of the rest of the line.
  const size_t start = out.size();
  out.resize(start + static_cast<size_t>(end - p));
  char* const to = out.data() + start;
  char* const w = join_ascii_runs(p, end, to, high);
  out.resize(start + static_cast<size_t>(w - to));
  return true;
}

// The instruction of a line whose offset has_inst_offset took, its runs between blanks joined by one blank,
// appended to `out`; false, nothing appended, when the line holds no instruction.
bool append_instruction_after_offset(std::string_view line, std::string& out) {
  if (const std::optional<bool> ascii = append_ascii_instruction_after_offset(line, out)) return *ascii;
  // The line's runs between blanks, read one at a time: the offset, the machine bytes, then the instruction.
  size_t pos = 0;
  std::string_view token = utils::next_white_space_run(line, pos);
  if (token.empty() || !token.ends_with(':')) return false;
  do {
    token = utils::next_white_space_run(line, pos);
  } while (!token.empty() && is_machine_byte_token(token));
  if (token.empty()) return false;
  out.append(token);
  while (!(token = utils::next_white_space_run(line, pos)).empty()) out.append(1, ' ').append(token);
  return true;
}

}  // namespace

std::optional<std::string> parse_objdump_disasm_instruction(std::string_view line) {
  std::string out;
  if (!has_inst_offset(line) || !append_instruction_after_offset(line, out)) return std::nullopt;
  return out;
}

bool has_objdump_disasm_block(std::string_view text) { return scan_listing(text).disasm; }

namespace {

// How a disassembly's compactor takes a line (`trimmed` that line trimmed): headers and the file-format
// lines go, labels and instructions become records.
Take take_disasm_line(LiteralAhead& file_format, std::string_view raw, std::string_view trimmed, std::string& record) {
  if (is_disasm_header(trimmed) || file_format.within(trimmed) || trimmed.ends_with("$(END)")) return Take::Drop;
  if (const auto name = func_label_name(trimmed)) {
    record.append("$FUNC ").append(*name);
    return Take::Record;
  }
  // A demangled label ("<compute(int, int)>:", objdump -dC) names its function with blanks.
  if (trimmed.ends_with(">:") && any_label_re().is_match(trimmed)) {
    const std::string_view name = trimmed.substr(trimmed.find('<') + 1);
    record.append("$FUNC ").append(name.substr(0, name.size() - 2));
    return Take::Record;
  }
  const bool offset = has_inst_offset(raw);
  // A symbol-table row of readelf -s next to the disassembly stays as written.
  if (offset && is_readelf_symbol_row(raw)) return Take::Keep;
  if (offset && append_instruction_after_offset(raw, record.append(std::string_view("$ASM ")))) return Take::Record;
  // Instruction bytes continued from the line before, and zero fill.
  if (offset || trimmed == "...") return Take::Drop;
  return Take::Keep;
}

// An instruction row as objdump lays it out, read in one pass: blanks, the offset's 1 to 8 lower-case
// digits, ':' and a tab, the machine bytes, then the instruction; every byte ASCII, the last one no blank,
// no ':' and no closing of "$(END)". Such a row is no header and no label, and its first ':' has a tab
// after it, as no readelf row has: take_disasm_line reads its instruction, which is written here at `w`
// ("$ASM " and the runs joined by one blank, no line feed), or nothing when only machine bytes follow the
// offset. Returns where the writing ended; nothing for any other line. `w` has room for the line and 8
// bytes more.
std::optional<char*> write_objdump_row(std::string_view raw, char* w) {
  const char* p = raw.data();
  const char* const end = p + raw.size();
  if (raw.size() < 4 || (*p != ' ' && *p != '\t')) return std::nullopt;
  const auto last = static_cast<unsigned char>(end[-1]);
  if (last >= 0x80 || utils::is_ascii_space(static_cast<char>(last)) || last == ':' ||
      (last == ')' && raw.ends_with(std::string_view("$(END)")))) {
    return std::nullopt;
  }
  while (p != end && (*p == ' ' || *p == '\t')) ++p;
  const char* const digits = p;
  // The offset's digits, eight at a time where the line holds them.
  if constexpr (std::endian::native == std::endian::little) {
    if (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      const uint64_t other = ~lower_hex_bytes(word) & kHighBits;
      p += other == 0 ? 8 : static_cast<size_t>(std::countr_zero(other)) / 8;
    }
  }
  while (p != end && p - digits <= 8 && is_lower_hex_digit(*p)) ++p;
  if (p == digits || p - digits > 8 || end - p < 2 || p[0] != ':' || p[1] != '\t') return std::nullopt;
  p += 2;
  // The machine bytes, up to the first run that is none; objdump's byte (two digits and a blank) told at
  // once, with the one space before the next byte.
  while (true) {
    p = ascii_blanks_end(p, end);
    if (p == end) return w;
    while (end - p > 3 && is_ascii_hex_digit(p[0]) && is_ascii_hex_digit(p[1]) && p[2] == ' ' && !utils::is_ascii_space(p[3])) {
      p += 3;
    }
    if (end - p > 2 && is_ascii_hex_digit(p[0]) && is_ascii_hex_digit(p[1]) && utils::is_ascii_space(p[2])) {
      p += 2;
      continue;
    }
    const char* const run = ascii_run_end(p, end);
    if (!is_machine_byte_token(std::string_view(p, static_cast<size_t>(run - p)))) break;
    p = run;
  }
  // At least four bytes of the line precede the instruction: written five bytes on, the runs' copy ends
  // within the line's room.
  std::memcpy(w, "$ASM ", 5);
  unsigned char seen = 0;
  char* const written = join_ascii_runs(p, end, w + 5, seen);
  if (seen >= 0x80) return std::nullopt;
  return written;
}

// The text the compactor writes, grown to hold each line's record before it is read: a row is written in
// place, and the bytes past the written ones are room. It starts with room for `expected` bytes (a listing
// of records no longer than their lines needs little more than its text's size).
class ListingBuffer {
 public:
  ListingBuffer(std::string& text, size_t expected) : text_(text) {
    text_.clear();
    text_.resize(expected);
  }
  ~ListingBuffer() { text_.resize(used_); }
  ListingBuffer(const ListingBuffer&) = delete;
  ListingBuffer& operator=(const ListingBuffer&) = delete;
  // Room for `bytes` more bytes past the written ones.
  char* room(size_t bytes) {
    if (text_.size() - used_ < bytes) text_.resize(std::max(2 * text_.size(), used_ + bytes));
    return text_.data() + used_;
  }
  // The room's bytes up to `end` are written.
  void wrote_to(const char* end) { used_ = static_cast<size_t>(end - text_.data()); }
  void append_line(std::string_view line) {
    char* const at = room(line.size() + 1);
    std::memcpy(at, line.data(), line.size());
    at[line.size()] = '\n';
    wrote_to(at + line.size() + 1);
  }

 private:
  std::string& text_;
  size_t used_ = 0;
};

}  // namespace

Listing compact_objdump_disasm_by_line(std::string_view text) {
  LiteralAhead file_format(text, "file format");
  return compact_lines(text, [&](std::string_view raw, std::string_view trimmed, std::string& record) {
    return take_disasm_line(file_format, raw, trimmed, record);
  });
}

Listing compact_objdump_disasm(std::string_view text) {
  // compact_objdump_disasm_by_line, each instruction row of objdump's own layout (nearly every line)
  // written straight into the listing's text.
  LiteralAhead file_format(text, "file format");
  Listing out;
  std::string record;
  {
    ListingBuffer buffer(out.text, text.size() + 64);
    each_line(text, [&](std::string_view raw) {
      char* const at = buffer.room(raw.size() + 16);
      // A file-format line (the literal lies within the trimmed line when it lies within the line) goes.
      if (!file_format.within(raw)) {
        if (const std::optional<char*> written = write_objdump_row(raw, at)) {
          if (*written != at) {
            **written = '\n';
            buffer.wrote_to(*written + 1);
            ++out.records;
          }
          return;
        }
      }
      const std::string_view trimmed = utils::trim(raw);
      if (trimmed.empty()) return;
      record.clear();
      switch (take_disasm_line(file_format, raw, trimmed, record)) {
        case Take::Record:
          buffer.append_line(record);
          ++out.records;
          break;
        case Take::Keep:
          buffer.append_line(raw);
          break;
        case Take::Drop:
          break;
      }
    });
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> parse_objdump_reloc_row(std::string_view line) {
  if (!contains(line, "R_")) return std::nullopt;
  const auto tokens = utils::split_white_space(line);
  size_t type = 0;
  while (type < tokens.size() && !(tokens[type].size() >= 2 && tokens[type].starts_with("R_"))) ++type;
  if (type >= tokens.size() || type == 0) return std::nullopt;
  const std::string_view before = tokens[type - 1];
  if (before.size() < 8 || before.size() > 16 || !all_hex(before)) return std::nullopt;
  size_t sym = type + 1;
  while (sym < tokens.size() && all_hex(tokens[sym])) ++sym;
  if (sym >= tokens.size()) return std::nullopt;
  std::string_view symbol = tokens[sym];
  if (const size_t cut = find_in(symbol, "-0x"); cut != std::string_view::npos) {
    symbol = symbol.substr(0, cut);
  } else if (const size_t plus = find_in(symbol, "+0x"); plus != std::string_view::npos) {
    symbol = symbol.substr(0, plus);
  }
  if (symbol.empty()) return std::nullopt;
  return std::pair{std::string(tokens[type]), std::string(symbol)};
}

bool has_objdump_reloc_block(std::string_view text) { return scan_listing(text).reloc; }

Listing compact_objdump_relocations(std::string_view text) {
  return compact_lines(text, [](std::string_view raw, std::string_view trimmed, std::string& record) {
    if (is_reloc_header(trimmed) || contains(trimmed, "file format") || trimmed.starts_with("OFFSET") ||
        contains(trimmed, "Sym. Name")) {
      return Take::Drop;
    }
    if (auto row = parse_objdump_reloc_row(raw)) {
      record.append("$RELOC ").append(row->first).append(" ").append(row->second);
      return Take::Record;
    }
    return Take::Keep;
  });
}

// ---- Symbol tables ------------------------------------------------------------------------------------------

bool is_nm_type_token(std::string_view token) {
  return token.size() == 1 && ((token[0] >= 'A' && token[0] <= 'Z') || (token[0] >= 'a' && token[0] <= 'z') || token[0] == '?');
}

namespace {

// Whether the field after the value's white space may be a scope ("g", "l" or "w"): a field that starts
// with another ASCII byte is none (white space past ASCII is left to the split). Kept out of line: the row
// test stays small where the listing scan calls it for every line.
[[gnu::noinline]] bool may_hold_scope(std::string_view rest) {
  size_t at = 0;
  while (at < rest.size() && (rest[at] == ' ' || (rest[at] >= '\t' && rest[at] <= '\r'))) ++at;
  if (at == 0 || at == rest.size() || static_cast<unsigned char>(rest[at]) >= 0x80) return true;
  return rest[at] == 'g' || rest[at] == 'l' || rest[at] == 'w';
}

}  // namespace

namespace {

// parse_objdump_symbol_row of a line whose value opens `start`, the line without its leading white space:
// `digits` is leading_hex(start).any.
std::optional<ObjdumpSymbolRow> objdump_symbol_row(std::string_view line, std::string_view start, size_t digits) {
  // The value: 4 to 16 digits, then white space, before any splitting.
  if (digits < 4 || digits > 16 || digits == start.size() || !may_start_space(start[digits])) return std::nullopt;
  if (!may_hold_scope(start.substr(digits))) return std::nullopt;
  const auto tokens = utils::split_white_space(line);
  if (tokens.size() < 5) return std::nullopt;
  if (tokens[0].size() < 4 || tokens[0].size() > 16 || !all_hex(tokens[0])) return std::nullopt;
  if (tokens[1] != "g" && tokens[1] != "l" && tokens[1] != "w") return std::nullopt;
  const std::string_view size = tokens[tokens.size() - 2];
  if (size.size() < 2 || size.size() > 16 || !all_hex(size)) return std::nullopt;
  const std::string_view name = tokens.back();
  const char c = name[0];
  if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '$' || c == '_')) return std::nullopt;
  return ObjdumpSymbolRow{tokens[1], tokens.size() >= 6 ? tokens[2] : std::string_view{}, name};
}

}  // namespace

std::optional<ObjdumpSymbolRow> parse_objdump_symbol_row(std::string_view line) {
  const std::string_view start = utils::trim_start(line);
  return objdump_symbol_row(line, start, leading_hex(start).any);
}

std::optional<size_t> count_consecutive_objdump_symbol_rows(std::string_view text) {
  return scan_listing(text).objdump_symbol_run;
}

std::optional<size_t> count_consecutive_nm_symbol_lines(std::string_view text) { return scan_listing(text).nm_run; }

Listing compact_objdump_symbols(std::string_view text) {
  std::map<std::string, size_t, std::less<>> locals;
  Listing out = compact_lines(text, [&](std::string_view raw, std::string_view trimmed, std::string& record) {
    if (trimmed == "SYMBOL TABLE:" || contains(trimmed, "file format")) return Take::Drop;
    const auto row = parse_objdump_symbol_row(raw);
    if (!row) return Take::Keep;
    const std::string_view kind = row->kind.empty() ? std::string_view("?") : row->kind;
    if (row->scope == "l") {
      auto it = locals.find(kind);
      if (it == locals.end()) it = locals.emplace(std::string(kind), 0).first;
      ++it->second;
      return Take::Drop;
    }
    record.append("$OBJ ").append(kind).append(" ").append(row->name);
    return Take::Record;
  });
  append_local_summary(out, "$OBJ", locals);
  return out;
}

Listing compact_nm_symbols(std::string_view text) {
  // Local symbols are counted by their one-letter type, and named in the summary in the order of their
  // letters; a row's record is written straight into the listing's text.
  std::array<size_t, 256> local_counts{};
  Listing out;
  {
    ListingBuffer buffer(out.text, text.size() + 64);
    each_line(text, [&](std::string_view raw) {
      const auto row = nm_row(raw);
      if (!row) {
        if (!utils::trim(raw).empty()) buffer.append_line(raw);
        return;
      }
      const auto [type, name] = *row;
      const char letter = type[0];
      if ((letter >= 'A' && letter <= 'Z') || letter == '?') {
        char* const at = buffer.room(name.size() + 8);
        std::memcpy(at, "$NM ", 4);
        at[4] = letter;
        at[5] = ' ';
        std::memcpy(at + 6, name.data(), name.size());
        at[6 + name.size()] = '\n';
        buffer.wrote_to(at + 7 + name.size());
        ++out.records;
        return;
      }
      ++local_counts[static_cast<unsigned char>(letter)];
    });
  }
  std::map<std::string, size_t, std::less<>> locals;
  for (size_t letter = 0; letter < local_counts.size(); ++letter) {
    if (local_counts[letter] != 0) locals.emplace(std::string(1, static_cast<char>(letter)), local_counts[letter]);
  }
  append_local_summary(out, "$NM", locals);
  return out;
}

// ---- Size and section tables ------------------------------------------------------------------------------

const utils::Regex& size_header_re() {
  static const utils::Regex re(R"(^\s*text\s+data\s+bss\s+dec\s+hex\s+(?:filename|file)\s*$)");
  return re;
}
const utils::Regex& size_row_re() {
  static const utils::Regex re(R"(^\s*(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+([0-9a-fA-F]+)\s+(.+)$)");
  return re;
}
const utils::Regex& binutils_section_header_re() {
  static const utils::Regex re(R"(^(?:Sections:|Idx\s+Name\s+Size|Symbol table|[Tt]he \S+ sections are))");
  return re;
}
const utils::Regex& readelf_section_header_re() {
  static const utils::Regex re(R"(^(?:Section Headers:|\[Nr\]\s+Name\s+Type))");
  return re;
}

namespace {

bool is_size_header(std::string_view line) {
  return contains(line, "bss") && contains(line, "text") && size_header_re().is_match(line);
}

bool is_section_header(std::string_view line) {
  if (line.empty()) return false;
  const char c = line[0];
  if (c != 'S' && c != 'I' && c != 'T' && c != 't' && c != '[') return false;
  return binutils_section_header_re().is_match(line) || readelf_section_header_re().is_match(line);
}

}  // namespace

Listing compact_size_table(std::string_view text) {
  Listing out;
  out.text = "$SIZE\n";
  Listing rows = compact_lines(text, [](std::string_view raw, std::string_view, std::string& record) {
    if (is_size_header(raw)) return Take::Drop;
    if (const auto caps = size_row_re().captures(raw)) {
      record.append("$SIZE ").append(utils::trim((*caps)[6]));
      record.append(" text=").append((*caps)[1]).append(" data=").append((*caps)[2]);
      record.append(" bss=").append((*caps)[3]).append(" dec=").append((*caps)[4]);
      return Take::Record;
    }
    return Take::Keep;
  });
  out.text.append(rows.text);
  out.records = rows.records;
  return out;
}

Listing compact_binutils_sections(std::string_view text) {
  std::optional<std::string_view> pending;  // name of a two-line row waiting for its size line
  bool legend = false;
  return compact_lines(text, [&](std::string_view, std::string_view trimmed, std::string& record) {
    const std::optional<std::string_view> name = std::exchange(pending, std::nullopt);
    if (is_section_header(trimmed)) return Take::Drop;
    // readelf's section rows open with their index's '[': other lines (a symbol table's rows) are not
    // read against those patterns.
    const bool bracketed = trimmed[0] == '[';
    if (const auto caps = bracketed ? readelf_section_row_re().captures(trimmed) : std::nullopt) {
      if ((*caps)[1] == "NULL") return Take::Drop;
      record.append("$SECTION ").append((*caps)[1]).append(" size=").append((*caps)[2]);
      return Take::Record;
    }
    if (const auto caps = bracketed ? readelf_first_of_two_re().captures(trimmed) : std::nullopt) {
      pending = (*caps)[1];
      return Take::Drop;
    }
    // Split only a line that may give a row: the size line of a pending row, or one whose first run may
    // be an index (readelf's symbol rows, "1: ...", are none).
    if (name || may_open_with_number(trimmed)) {
      const auto tokens = utils::split_white_space(trimmed);
      if (name && !tokens.empty() && all_hex(tokens[0])) {
        if (*name == "NULL") return Take::Drop;
        record.append("$SECTION ").append(*name).append(" size=").append(tokens[0]);
        return Take::Record;
      }
      if (tokens.size() >= 3 && is_unsigned_number(tokens[0]) && all_hex(tokens[2])) {
        record.append("$SECTION ").append(tokens[1]).append(" size=").append(tokens[2]);
        return Take::Record;
      }
    }
    // Column titles, flag lines and readelf's notes around its table.
    if (trimmed == "Key to Flags:") {
      legend = true;
      return Take::Drop;
    }
    if (legend && trimmed.size() > 3 && trimmed[1] == ' ' && trimmed[2] == '(') return Take::Drop;
    const bool flag_led = (trimmed[0] >= 'A' && trimmed[0] <= 'Z') || trimmed[0] == '_';
    if ((trimmed.starts_with("Size") && contains(trimmed, "EntSize")) || (flag_led && section_flags_re().is_match(trimmed)) ||
        (trimmed.starts_with("There are ") && contains(trimmed, "section headers"))) {
      return Take::Drop;
    }
    return Take::Keep;
  });
}

// ---- Archives -------------------------------------------------------------------------------------------------

std::optional<size_t> has_ar_create_block(std::string_view text) { return scan_listing(text).ar_create; }

Listing compact_ar_create(std::string_view text) {
  return compact_lines(text, [](std::string_view, std::string_view trimmed, std::string& record) {
    if (trimmed.starts_with("a - ")) {
      record.append("$AR_CREATE ").append(utils::trim(trimmed.substr(4)));
      return Take::Record;
    }
    if (trimmed.starts_with("ar: creating ")) {
      record.append("$AR_CREATE archive ").append(utils::trim(trimmed.substr(13)));
      return Take::Record;
    }
    if (trimmed.starts_with("ar ") && contains(trimmed, "rcs")) return Take::Drop;  // the command line
    return Take::Keep;
  });
}

std::optional<size_t> find_ar_member_block(std::string_view text) { return scan_listing(text).ar_members; }

Listing compact_ar_members(std::string_view text) {
  std::map<std::string, size_t, std::less<>> extensions;
  size_t members = 0;
  std::vector<std::string_view> before, after;  // other lines around the first member
  each_line(text, [&](std::string_view raw) {
    const std::string_view trimmed = utils::trim(raw);
    if (trimmed.empty()) return;
    if (!is_ar_member(trimmed)) {
      (members == 0 ? before : after).push_back(raw);
      return;
    }
    ++members;
    std::string_view file = trimmed.substr(trimmed.rfind('/') == std::string_view::npos ? 0 : trimmed.rfind('/') + 1);
    const size_t dot = file.rfind('.');
    std::string ext = (dot == std::string_view::npos || dot == 0) ? std::string() : utils::ascii_lower(file.substr(dot + 1));
    ++extensions[ext];
  });
  Listing out;
  if (members == 0) return out;
  for (std::string_view line : before) out.text.append(line).push_back('\n');
  out.text.append("$AR archive ").append(std::to_string(members)).append(" members (");
  bool first = true;
  for (const auto& [ext, count] : extensions) {
    out.text.append(first ? "" : ", ").append(ext).append("=").append(std::to_string(count));
    first = false;
  }
  out.text.push_back(')');
  out.records = 1;
  for (std::string_view line : after) out.text.append("\n").append(line);
  if (!after.empty()) out.text.push_back('\n');
  return out;
}

// ---- One pass for all recognisers ----------------------------------------------------------------------------

ListingKey listing_key(std::string_view text) {
  constexpr size_t kMemoBytes = size_t{1} << 18;
  if (text.size() > kMemoBytes) return {};
  return {utils::TextDigest::of(text), true};
}

namespace {

// The hints of the listing families, read line by line by scan_listing.
constexpr uint32_t kListingHintMask = kHintReloc | kHintSize | kHintSection | kHintAr | kHintDisasmHeader;

// The literals (case matters), each with the hint it gives.
struct HintLiteral {
  std::string_view text;
  uint32_t hint;
};

const std::vector<HintLiteral>& all_literals() {
  static const std::vector<HintLiteral> literals = {
      {"gcc", kHintGcc}, {"g++", kHintGcc}, {"make[", kHintMake},
      {"Generating done", kHintCmakeWord}, {"Build files", kHintCmakeWord}, {"CMake ", kHintCmakeWord},
      {"Configuring", kHintCmakeWord}, {"FAILED", kHintCmakeWord}, {"CTest", kHintCmakeWord},
      {"Test #", kHintCmakeWord},
      {"] Building C", kHintNinjaWord}, {"] Linking CXX", kHintNinjaWord},
      {"error:", kHintMarker}, {"warning:", kHintMarker}, {"note:", kHintMarker},
      {"SYMBOL TABLE:", kHintSymbolTable},
      {"RELOCATION RECORDS FOR [", kHintReloc}, {"Relocation section '", kHintReloc}, {"bss", kHintSize},
      {"Sections:", kHintSection}, {"Idx", kHintSection}, {"Symbol table", kHintSection},
      {" sections are", kHintSection}, {"Section Headers:", kHintSection}, {"[Nr]", kHintSection},
      {"a - ", kHintAr}, {"Disassembly of section ", kHintDisasmHeader}};
  return literals;
}

// The literals of some hints, the compiler's names aside (holds_compiler_literal tells them: "++" runs
// through a diff's statistics), found in any ASCII case by one word search; each word's literal then
// compared where the word stands, in its own case.
// The hints some literal of all_literals() gives, the compiler's names aside.
constexpr uint32_t kLiteralHints = 0xFFFu & ~uint32_t{kHintGcc} & ~uint32_t{kHintPercent};

// The search of every hint's literals gates the detection of slices: a slice holding none of them is
// told so by the dispatcher's prefilter, and every search of it for some hints then finds nothing.
struct HintWords {
  explicit HintWords(uint32_t hints)
      : literals(of(hints)),
        words(hints == kLiteralHints
                  ? infra_tools_common::AsciiWords(texts(literals), infra_tools_common::AsciiWords::SliceGate{})
                  : infra_tools_common::AsciiWords(texts(literals))) {}
  static std::vector<const HintLiteral*> of(uint32_t hints) {
    std::vector<const HintLiteral*> out;
    for (const HintLiteral& lit : all_literals()) {
      if ((lit.hint & hints & ~kHintGcc) != 0) out.push_back(&lit);
    }
    return out;
  }
  static std::vector<std::string_view> texts(const std::vector<const HintLiteral*>& literals) {
    std::vector<std::string_view> out;
    for (const HintLiteral* lit : literals) out.push_back(lit->text);
    return out;
  }
  std::vector<const HintLiteral*> literals;  // indexed as words.words()
  infra_tools_common::AsciiWords words;
};


// The search for the literals of `hints` (within kLiteralHints), built once per set of hints on first use.
const HintWords& hint_words(uint32_t hints) {
  static std::array<std::atomic<const HintWords*>, kLiteralHints + 1> built{};
  const uint32_t set = hints & kLiteralHints;
  return utils::made_once(built[set], [set] { return std::make_unique<const HintWords>(set); });
}

}  // namespace

void prepare_hint_words() { (void)hint_words(kLiteralHints); }

namespace {

// The hints among `wanted` whose literal occurs in the text, kHintGcc aside (holds_compiler_literal tells it).
// Once a hint is found the scan goes on with the literals of the hints still missing alone: a word found on
// every line (a build step's "] Building C") is then passed over in the block scan instead of stopping it
// at each line. Each literal's word is anchored at the same byte in every search, so the search that takes
// over from the next anchor on misses no occurrence the one before had not visited.
uint32_t scan_hints(std::string_view text, uint32_t wanted) {
  if (hint_words(kLiteralHints).words.absent_from_slice(text)) return 0;
  uint32_t hints = 0;
  size_t from = 0;
  for (uint32_t missing = wanted & kLiteralHints; missing != 0; missing = wanted & kLiteralHints & ~hints) {
    const HintWords& search = hint_words(missing);
    const uint32_t before = hints;
    for (size_t at = search.words.anchor_at_or_after(text, from); at != std::string_view::npos;
         at = search.words.anchor_at_or_after(text, at + 1)) {
      search.words.words_anchored_at(text, at, [&](size_t word, size_t start) {
        const HintLiteral& lit = *search.literals[word];
        if ((lit.hint & missing) != 0 && text.substr(start, lit.text.size()) == lit.text) hints |= lit.hint;
      });
      if (hints != before) {
        from = at + 1;
        break;
      }
    }
    if (hints == before) break;  // the text ended
  }
  return hints;
}

// What was read of the last text this thread asked about (up to 256 KiB), known by its digest: detection
// and then compression read the same slice, and the second reading is taken from here. No copy of the
// text is kept: every worker thread of the parallel road holds a memo of its own for as long as it lives.
struct ListingMemo {
  utils::TextDigest text;
  std::optional<uint32_t> hints;                         // its listing hints
  std::optional<std::pair<uint32_t, ListingScan>> scan;  // its scan, and the listing hints it was read with
  std::optional<uint32_t> disasm;  // the listing hints of a scan that stopped once it read a disassembly
};

// The memo of the text of `key`, emptied first when it held another text; nothing for a text too long to
// keep.
ListingMemo* memo_at(const ListingKey& key) {
  if (!key.kept) return nullptr;
  thread_local ListingMemo memo;
  if (!(memo.text == key.digest)) {
    memo.text = key.digest;
    memo.hints.reset();
    memo.scan.reset();
    memo.disasm.reset();
  }
  return &memo;
}


// The hints of the listing families alone.
uint32_t listing_hints(std::string_view text, const ListingKey& key) {
  ListingMemo* memo = memo_at(key);
  if (memo != nullptr && memo->hints) return *memo->hints;
  const uint32_t hints = scan_hints(text, kListingHintMask);
  if (memo != nullptr) memo->hints = hints;
  return hints;
}

}  // namespace

std::vector<std::pair<std::string_view, uint32_t>> hint_literals() {
  std::vector<std::pair<std::string_view, uint32_t>> out;
  for (const HintLiteral& lit : all_literals()) out.emplace_back(lit.text, lit.hint);
  out.emplace_back("%", kHintPercent);
  return out;
}

bool holds_compiler_literal(std::string_view text) {
  for (size_t at = text.find('g'); at != std::string_view::npos && at + 2 < text.size(); at = text.find('g', at + 1)) {
    if ((text[at + 1] == 'c' && text[at + 2] == 'c') || (text[at + 1] == '+' && text[at + 2] == '+')) return true;
  }
  return false;
}

// Both words open with "] ": the text's brackets are visited once, each asked for either word.
bool holds_ninja_words(std::string_view text) {
  for (size_t at = text.find(']'); at != std::string_view::npos; at = text.find(']', at + 1)) {
    const std::string_view rest = text.substr(at);
    if (utils::begins_with(rest, "] Building C") || utils::begins_with(rest, "] Linking CXX")) return true;
  }
  return false;
}

uint32_t text_hints(std::string_view text) {
  return text_hints(text, listing_key(text), holds_compiler_literal(text));
}

uint32_t text_hints(std::string_view text, const ListingKey& key, bool compiler_literal) {
  // '%' is found by a byte search.
  const uint32_t percent = text.find('%') != std::string_view::npos ? static_cast<uint32_t>(kHintPercent) : 0u;
  const uint32_t gcc = compiler_literal ? static_cast<uint32_t>(kHintGcc) : 0u;
  const uint32_t hints = percent | gcc | scan_hints(text, ~uint32_t{0} & ~kHintPercent & 0xFFFu);
  if (ListingMemo* memo = memo_at(key)) memo->hints = hints & kListingHintMask;
  return hints;
}

namespace {

// Whether a line may be a row of a listing family read line by line (instruction, label, symbol row,
// nm line, archive member): those start with white space or a hexadecimal digit, or end like a member.
bool may_be_row(std::string_view raw) {
  const char first = raw.front();
  if (may_start_space(first) || is_ascii_hex_digit(first)) return true;
  const char last = raw.back();
  if (may_start_space(last)) return true;
  return last == 'o' || last == 'j' || last == 'a' || last == 'c' || last == 'p' || last == 's' || last == 'b';
}

// Whether an indented line may still be such a row once its blanks are read: after its spaces and tabs
// an instruction, label or symbol row goes on with a hexadecimal digit, nm's row without an address
// opens with sixteen spaces, an archive member ends like one, and `ar`'s command may follow a "$ "
// prompt. A line that opens with any other ASCII byte and ends with none of those is none of them.
bool indented_may_be_row(std::string_view raw) {
  size_t at = 0;
  while (at < raw.size() && (raw[at] == ' ' || raw[at] == '\t')) ++at;
  if (at == raw.size() || at >= 16) return true;
  const auto first = static_cast<unsigned char>(raw[at]);
  if (first >= 0x80 || first == ' ' || (first >= '\t' && first <= '\r') || first == '$' || is_ascii_hex_digit(raw[at])) {
    return true;
  }
  const auto last = static_cast<unsigned char>(raw.back());
  if (last >= 0x80 || last == ' ' || (last >= '\t' && last <= '\r')) return true;
  return last == 'o' || last == 'j' || last == 'a' || last == 'c' || last == 'p' || last == 's' || last == 'b';
}

// Whether a line opening with an ASCII hex digit may still be such a row: a symbol row (objdump's or nm's)
// goes on from its address of 4 to 16 digits with white space (then a scope, for objdump's with fewer than
// nm's 8 digits), a label ends with ">:", `ar`'s command opens with "ar ", and an archive member ends like
// one (white space at the end may be trimmed). Other lines so opened (a date, a call's name, a process id:
// "2024-01-15 ...", "fstat(3, ...) = 0", "14463 access(...) = 0") are none of them.
bool hex_led_may_be_row(std::string_view raw, size_t digits) {
  if (digits >= 4 && digits <= 16 && digits < raw.size() && may_start_space(raw[digits]) &&
      (digits >= 8 || may_hold_scope(raw.substr(digits)))) {
    return true;  // nm's address has 8 digits or more
  }
  const char last = raw.back();
  // The prefix is given as a view: read on most lines of a dated log, it is compared, not counted first.
  if (last == ':' || may_start_space(last) || raw.starts_with(std::string_view("ar "))) return true;
  return last == 'o' || last == 'j' || last == 'a' || last == 'c' || last == 'p' || last == 's' || last == 'b';
}

}  // namespace

ListingScan scan_listing(std::string_view text) {
  const ListingKey key = listing_key(text);
  return scan_listing(text, listing_hints(text, key), key);
}

ListingScan scan_listing(std::string_view text, uint32_t hints) { return scan_listing(text, hints, listing_key(text)); }

ListingScan scan_listing(std::string_view text, uint32_t hints, const ListingKey& key) {
  // The scan reads only the listing hints: the same text with the same ones is read once.
  ListingMemo* memo = memo_at(key);
  if (memo != nullptr && memo->scan && memo->scan->first == (hints & kListingHintMask)) return memo->scan->second;
  const ListingScan scan = scan_listing_anew(text, hints);
  if (memo != nullptr) memo->scan.emplace(hints & kListingHintMask, scan);
  return scan;
}

namespace {

// The scan of scan_listing_anew; with `enough`, nothing once it says yes of the signs the lines read so far
// make certain (the rest of the scan is then left unread).
std::optional<ListingScan> scan_listing_lines(std::string_view text, uint32_t hints, const ListingEnough* enough,
                                              bool pass_over_prose = true) {
  ListingScan scan;
  // Families whose signs a text lacks altogether are not looked for line by line.
  const bool maybe_reloc = (hints & kHintReloc) != 0;
  const bool maybe_size = (hints & kHintSize) != 0;
  const bool maybe_sections = (hints & kHintSection) != 0;
  const bool maybe_ar = (hints & kHintAr) != 0;
  bool disasm_header = false, reloc_header = false, ar_created = false, ar_listed = false;
  size_t labels = 0, instructions = 0, reloc_rows = 0, ar_lines = 0;
  size_t obj_run = 0, obj_best = 0, nm_run = 0, nm_best = 0;
  size_t nonblank = 0, members = 0;
  // A size table's header holds "bss": with that family alone in view, a line without it is passed over as
  // any other that no row can be.
  const bool every_line = !pass_over_prose || (hints & (kHintReloc | kHintSection | kHintAr | kHintDisasmHeader)) != 0;
  // Where "bss" next stands from the line read on: the text is searched once for it, not line by line.
  size_t bss = maybe_size ? find_in(text, "bss") : std::string_view::npos;
  auto holds_bss = [&](std::string_view raw) {
    const size_t from = static_cast<size_t>(raw.data() - text.data());
    if (bss != std::string_view::npos && bss < from) bss = find_in(text, "bss", from);
    return bss != std::string_view::npos && bss + 3 <= from + raw.size();
  };
  // The signs the lines read so far make certain, none of which a later line takes back: every count here
  // only grows (a member list's, which a later line may undo, is left out).
  const auto certain = [&] {
    ListingScan sure;
    sure.disasm = disasm_header || labels >= 2 || instructions >= 3;
    sure.reloc = reloc_header && reloc_rows >= 1;
    if (obj_best >= 2) sure.objdump_symbol_run = obj_best;
    if (nm_best >= 2) sure.nm_run = nm_best;
    if (ar_created && ar_lines >= 1) sure.ar_create = ar_lines;
    sure.table_headers = scan.table_headers;
    sure.size_header = scan.size_header;
    sure.section_header = scan.section_header;
    return sure;
  };
  // What of those signs tells one text from another (whether each family's sign stands, a run of rows
  // as one of two, of three or more, the count of table headers): `enough` is asked again only once it
  // changes, not at every row of a long run.
  const auto tally = [&] {
    const bool disasm = disasm_header || labels >= 2 || instructions >= 3;
    const bool reloc = reloc_header && reloc_rows >= 1;
    const bool created = ar_created && ar_lines >= 1;
    return size_t{disasm} | size_t{reloc} << 1 | size_t{created} << 2 | std::min<size_t>(obj_best, 3) << 3 |
           std::min<size_t>(nm_best, 3) << 5 | size_t{scan.size_header} << 7 | size_t{scan.section_header} << 8 |
           scan.table_headers << 9;
  };
  size_t asked_at = 0;
  bool stopped = false;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view raw = line.content;
    // The address digits a line opens with, counted once for each reader below (none on most lines of
    // other texts, told by their first byte).
    const LeadingHex lead = !raw.empty() && is_ascii_hex_digit(raw[0]) ? leading_hex(raw) : LeadingHex{};
    if (!every_line && !raw.empty() &&
        (!may_be_row(raw) || ((raw[0] == ' ' || raw[0] == '\t') && !indented_may_be_row(raw)) ||
         (lead.any != 0 && !hex_led_may_be_row(raw, lead.any))) &&
        !(maybe_size && holds_bss(raw))) {
      // No row of any family starts or ends like this line.
      ++nonblank;
      obj_run = 0;
      nm_run = 0;
      return true;
    }
    if (!every_line && !raw.empty() && !may_start_space(raw[0]) && !is_ascii_hex_digit(raw[0]) &&
        !(maybe_size && holds_bss(raw))) {
      // Every row but an archive member opens with white space or a hexadecimal digit, and the headers
      // read here need their family's words: a line opening otherwise (a build step's "[3/40] ... a.o")
      // counts only as a line, a member or `ar`'s command after a prompt. Nothing of a disassembly
      // changes, so the scan goes on.
      const std::string_view trimmed = utils::trim(raw);
      obj_run = 0;
      nm_run = 0;
      if (!trimmed.empty()) {
        ++nonblank;
        if (is_ar_member(trimmed)) ++members;
        if (!ar_listed && trimmed[0] == '$' && is_ar_list_command(trimmed)) ar_listed = true;
      }
      return true;
    }
    const std::string_view trimmed = utils::trim(raw);
    // Disassembly.
    if (is_disasm_header(trimmed)) disasm_header = true;
    // An instruction row opens with white space and holds a tab (is_instruction_row): a line without one
    // is not read for its offset.
    if (is_func_label(trimmed)) {
      ++labels;
    } else if (!raw.empty() && may_start_space(raw[0]) && raw.find('\t') != std::string_view::npos &&
               has_inst_offset(raw) && is_instruction_row(raw)) {
      ++instructions;
    }
    // Relocations.
    if (maybe_reloc) {
      if (is_reloc_header(trimmed)) {
        reloc_header = true;
      } else if (parse_objdump_reloc_row(raw)) {
        ++reloc_rows;
      }
    }
    // Symbol tables.
    // The value opens where the trimmed line does (trim strips the line's start as trim_start does): on a
    // line opening with a digit, at its first byte, whose digits are counted already.
    const std::string_view value = raw.substr(static_cast<size_t>(trimmed.data() - raw.data()));
    const size_t value_digits = lead.any != 0 ? lead.any : leading_hex(value).any;
    obj_run = objdump_symbol_row(raw, value, value_digits) ? obj_run + 1 : 0;
    obj_best = std::max(obj_best, obj_run);
    nm_run = matches_nm_line(raw, lead) ? nm_run + 1 : 0;
    nm_best = std::max(nm_best, nm_run);
    // Size and section tables: one count per header line.
    if (maybe_size && is_size_header(raw)) {
      scan.size_header = true;
      ++scan.table_headers;
    } else if (maybe_sections && is_section_header(raw)) {
      scan.section_header = true;
      ++scan.table_headers;
    }
    // Archives.
    if (!maybe_ar) {
    } else if (trimmed.starts_with("a - ")) {
      ++ar_lines;
    } else if ((trimmed.starts_with("ar ") && contains(trimmed, "rcs")) || trimmed.starts_with("ar: creating ")) {
      ar_created = true;
    }
    if (!trimmed.empty()) {
      ++nonblank;
      if (is_ar_member(trimmed)) ++members;
      if (!ar_listed && is_ar_list_command(trimmed)) ar_listed = true;
    }
    if (enough != nullptr) {
      if (const size_t now = tally(); now != asked_at) {
        asked_at = now;
        stopped = (*enough)(certain());
      }
    }
    return !stopped;
  });
  if (stopped) return std::nullopt;
  scan.disasm = disasm_header || labels >= 2 || instructions >= 3;
  scan.reloc = reloc_header && reloc_rows >= 1;
  if (obj_best >= 2) scan.objdump_symbol_run = obj_best;
  if (nm_best >= 2) scan.nm_run = nm_best;
  if (ar_created && ar_lines >= 1) scan.ar_create = ar_lines;
  // A bare list of file names is no archive's: `git ls-files` or `ls` write the same. Only a list that
  // `ar t` printed (its command in the text) is read as members.
  if (ar_listed && nonblank >= 3 && members >= 3 && nonblank - members < 3) scan.ar_members = members;
  return scan;
}

}  // namespace

ListingScan scan_listing_anew(std::string_view text, uint32_t hints) { return *scan_listing_lines(text, hints, nullptr); }

ListingScan scan_listing_every_line(std::string_view text, uint32_t hints) {
  return *scan_listing_lines(text, hints, nullptr, false);
}

std::optional<ListingScan> scan_listing_unless_disasm(std::string_view text, uint32_t hints) {
  return scan_listing_unless_disasm(text, hints, listing_key(text));
}

std::optional<ListingScan> scan_listing_unless_disasm(std::string_view text, uint32_t hints, const ListingKey& key) {
  return scan_listing_until(text, hints, key, [](const ListingScan& sure) { return sure.disasm; });
}

std::optional<ListingScan> scan_listing_until(std::string_view text, uint32_t hints, const ListingKey& key,
                                              const ListingEnough& enough) {
  ListingMemo* memo = memo_at(key);
  const uint32_t listing = hints & kListingHintMask;
  if (memo != nullptr && memo->scan && memo->scan->first == listing) return memo->scan->second;
  if (memo != nullptr && memo->disasm == listing) {
    // A disassembly, read before: what the rest of the text holds is unknown.
    ListingScan sure;
    sure.disasm = true;
    if (enough(sure)) return std::nullopt;
  }
  bool disasm = false;
  const ListingEnough stop = [&](const ListingScan& sure) {
    disasm = sure.disasm;
    return enough(sure);
  };
  std::optional<ListingScan> scan = scan_listing_lines(text, hints, &stop);
  if (memo != nullptr) {
    if (scan) {
      memo->scan.emplace(listing, *scan);
    } else if (disasm) {
      // Compression reads a disassembly before any other family: that is all it asks of such a text.
      memo->disasm = listing;
    }
  }
  return scan;
}

std::optional<std::string> compress_binutils_block(std::string_view text) {
  // One line makes no run of rows, no header with its rows and no member list: without a header word
  // of its own it opens no family (a build's progress lines are read no further, those words alone looked
  // for).
  constexpr uint32_t kHeaderWords = kHintDisasmHeader | kHintSize | kHintSection;
  const size_t line_end = std::min(text.find('\n'), text.find('\r'));
  if ((line_end == std::string_view::npos || line_end + 1 == text.size()) && scan_hints(text, kHeaderWords) == 0) {
    return std::nullopt;
  }
  // The text's digest is taken once for its hints and its scan.
  const ListingKey key = listing_key(text);
  const uint32_t hints = listing_hints(text, key);
  // A disassembly decides the family before any other: the scan stops once it has read one.
  std::optional<ListingScan> read = scan_listing_unless_disasm(text, hints, key);
  if (!read) {
    read.emplace();
    read->disasm = true;
  }
  const ListingScan& scan = *read;
  Listing listing;
  if (scan.disasm) {
    listing = compact_objdump_disasm(text);
  } else if (scan.reloc) {
    listing = compact_objdump_relocations(text);
  } else if (scan.objdump_symbol_run) {
    listing = compact_objdump_symbols(text);
  } else if (scan.nm_run) {
    listing = compact_nm_symbols(text);
  } else if (scan.size_header) {
    listing = compact_size_table(text);
  } else if (scan.section_header) {
    listing = compact_binutils_sections(text);
  } else if (scan.ar_create) {
    listing = compact_ar_create(text);
  } else if (scan.ar_members) {
    listing = compact_ar_members(text);
  } else {
    return std::nullopt;
  }
  // A family that finds none of its records in the text (a lone header) leaves it to the line pass.
  if (listing.records == 0) return std::nullopt;
  return std::move(listing.text);
}

}  // namespace ql::plugins::gcc_log_plugin
