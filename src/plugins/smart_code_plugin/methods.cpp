#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/expansion_budget.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/token_estimate.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "plugins/smart_code_plugin/types.hpp"

namespace ql::plugins::smart_code_plugin {

namespace utils = core::utils;
using core::dictionary_engine::Dictionary;
using core::dictionary_engine::DictionaryEngine;

namespace {

constexpr std::array<std::string_view, 92> kKnownExceptionNames = {
    "SyntaxError", "TypeError", "ReferenceError", "RangeError", "URIError", "EvalError", "AggregateError",
    "InternalError", "UnhandledPromiseRejectionWarning", "DeprecationWarning", "AssertionError", "AttributeError",
    "ArithmeticError", "ZeroDivisionError", "FloatingPointError", "OverflowError", "LookupError", "IndexError",
    "ImportError", "ModuleNotFoundError", "NameError", "UnboundLocalError", "IndentationError", "BufferError",
    "MemoryError", "NotImplementedError", "RecursionError", "RuntimeError", "StopIteration", "StopAsyncIteration",
    "SystemError", "SystemExit", "ValueError", "UnicodeError", "UnicodeDecodeError", "UnicodeEncodeError",
    "UnicodeTranslateError", "OSError", "EnvironmentError", "BlockingIOError", "ChildProcessError",
    "ConnectionError", "BrokenPipeError", "ConnectionAbortedError", "ConnectionRefusedError",
    "ConnectionResetError", "FileExistsError", "FileNotFoundError", "InterruptedError", "IsADirectoryError",
    "NotADirectoryError", "PermissionError", "ProcessLookupError", "TimeoutError", "PendingDeprecationWarning",
    "ResourceWarning", "UserWarning", "SyntaxWarning", "RuntimeWarning", "FutureWarning", "ImportWarning",
    "UnicodeWarning", "BytesWarning", "NullPointerException", "IllegalArgumentException", "IllegalStateException",
    "IndexOutOfBoundsException", "ArrayIndexOutOfBoundsException", "StringIndexOutOfBoundsException",
    "ClassCastException", "ClassNotFoundException", "NumberFormatException", "UnsupportedOperationException",
    "ArithmeticException", "ConcurrentModificationException", "NoSuchElementException", "NoSuchMethodException",
    "NoSuchFieldException", "NoSuchMethodError", "StackOverflowError", "OutOfMemoryError", "NoClassDefFoundError",
    "IncompatibleClassChangeError", "VerifyError", "ExceptionInInitializerError", "Traceback", "Exception",
    "Throwable", "Uncaught", "UncaughtException", "FatalError", "PanicError"};

constexpr bool all_open_with_a_capital() {
  for (std::string_view name : kKnownExceptionNames) {
    if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  }
  return true;
}
static_assert(all_open_with_a_capital(), "is_kept_identifier looks up only names that open with a capital");

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_ident_start(char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_'; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether the code point that ends right before `pos` is a word character.
bool word_char_before(std::string_view text, size_t pos) {
  if (pos == 0) return false;
  const unsigned char last = static_cast<unsigned char>(text[pos - 1]);
  if (last < 0x80) return utils::is_word_char(last);
  size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && pos - start < 4) --start;
  size_t at = start;
  const char32_t cp = utils::decode_utf8(text, at);
  return at == pos && utils::is_word_char(cp);
}

// What encode_line does at a byte: an ASCII letter or '_' may open an identifier, a digit continues a word,
// a byte from 0x80 on may open a non-ASCII word; every other byte but '$' and ' ' is copied as it stands.
enum ByteKind : uint8_t { kPlain, kDollar, kSpace, kLetter, kDigit, kHigh };

constexpr std::array<uint8_t, 256> kByteKind = [] {
  std::array<uint8_t, 256> kinds{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      kinds[c] = kHigh;
    } else if (is_ascii_ident_start(static_cast<char>(c))) {
      kinds[c] = kLetter;
    } else if (is_digit(static_cast<char>(c))) {
      kinds[c] = kDigit;
    }
  }
  kinds['$'] = kDollar;
  kinds[' '] = kSpace;
  return kinds;
}();

bool is_ascii_word_kind(uint8_t kind) { return kind == kLetter || kind == kDigit; }

// The end of the run of word characters from `pos`: ASCII ones by the table, the rest decoded.
size_t word_end(std::string_view text, size_t pos) {
  const size_t size = text.size();
  for (;;) {
    while (pos < size && is_ascii_word_kind(kByteKind[static_cast<unsigned char>(text[pos])])) ++pos;
    if (pos == size || static_cast<unsigned char>(text[pos]) < 0x80) return pos;
    size_t next = pos;
    if (!utils::is_word_char(utils::decode_utf8(text, next))) return pos;
    pos = next;
  }
}

// Whether an identifier stays as written rather than become a package key. A key reads as "$PK" and its
// number: only a name that reads as more pieces than that is worth one.
bool identifier_stays(std::string_view name) {
  return name.size() <= kMaxKeptIdentifier || name == "implements" || name == "protected" || name == "interface" ||
         is_kept_identifier(name) || utils::estimate_tokens(name) <= kKeyPieces;
}

// Whether "$S|<run>" reads as fewer pieces than the run of spaces it stands for, `run` at most
// kMaxSpaceRun. The answer depends on `run` alone: each is worked out once per process (0 unknown, 1 no,
// 2 yes; threads that race work out the same answer).
bool marker_reads_less(size_t run) {
  static std::array<std::atomic<uint8_t>, kMaxSpaceRun + 1> known{};
  std::atomic<uint8_t>& slot = known[run];
  if (const uint8_t answer = slot.load(std::memory_order_relaxed); answer != 0) return answer == 2;
  std::string marker = "$S|" + std::to_string(run);
  const bool less = utils::estimate_tokens(marker) < utils::estimate_tokens(std::string(run, ' '));
  slot.store(less ? 2 : 1, std::memory_order_relaxed);
  return less;
}

// Whether a space marker reads as fewer pieces than some run it may stand for: when none does, every run
// of spaces is copied as it stands.
bool some_marker_reads_less() {
  static const bool some = [] {
    for (size_t run = 2; run <= kMaxSpaceRun; ++run) {
      if (marker_reads_less(run)) return true;
    }
    return false;
  }();
  return some;
}

void append_space_run(size_t run, std::string& out) {
  if (!marker_reads_less(std::min(run, kMaxSpaceRun))) {
    out.append(run, ' ');
    return;
  }
  while (run > kMaxSpaceRun) {
    out.append("$S|").append(std::to_string(kMaxSpaceRun));
    run -= kMaxSpaceRun;
  }
  if (run >= 2) {
    out.append("$S|").append(std::to_string(run));
  } else {
    out.append(run, ' ');
  }
}

// The count after "$S|" or the key after "$PK" starting at `pos`: the digit run's end.
size_t digits_end(std::string_view text, size_t pos) {
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  return pos;
}

// A header line's count, or nothing when `line` is not exactly a header.
std::optional<size_t> header_count(std::string_view line) {
  if (line.substr(0, kHeader.size()) != kHeader) return std::nullopt;
  const std::string_view digits = line.substr(kHeader.size());
  if (digits.empty() || digits.size() > 18 || digits_end(digits, 0) != digits.size()) return std::nullopt;
  size_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<size_t>(c - '0');
  return n;
}

// Bytes of an 8-byte block, high bit of each: set where the byte is `c`.
constexpr uint64_t kOnes = 0x0101010101010101, kHighBits = 0x8080808080808080;
uint64_t bytes_equal(uint64_t block, char c) {
  const uint64_t x = block ^ (kOnes * static_cast<unsigned char>(c));
  return ~(((x & ~kHighBits) + ~kHighBits) | x | ~kHighBits);
}
// Set where an ASCII byte lies in [lo, hi]; meaningless for bytes from 0x80 on.
uint64_t ascii_bytes_within(uint64_t block, unsigned char lo, unsigned char hi) {
  return (block + kOnes * (0x80 - lo)) & ~(block + kOnes * (0x7F - hi)) & kHighBits;
}

// The first place from `from` where encode_line might write something other than the line as it stands:
// a '$', two spaces in a row (when `space_runs` says a marker may stand for them), a ninth ASCII letter,
// digit or '_' in a row (an identifier that may become a key is longer than kMaxKeptIdentifier), or a
// byte from 0x80 on (read the slow way); the line's size when there is none. `from` follows no letter,
// digit or '_'. Reads eight bytes at a time.
size_t next_notable(std::string_view line, size_t from, bool space_runs) {
  static_assert(kMaxKeptIdentifier == 8, "a word of nine bytes is the shortest that may become a key");
  const size_t size = line.size();
  const char* s = line.data();
  size_t word_run = 0;       // word bytes in a row before `at`
  bool space_before = false;  // whether the byte before `at` is a space
  size_t at = from;
  for (; at + 8 <= size; at += 8) {
    uint64_t block;
    std::memcpy(&block, s + at, 8);
    const uint64_t spaces = space_runs ? bytes_equal(block, ' ') : 0;
    uint64_t notable = (block & kHighBits) | bytes_equal(block, '$') | (spaces & (spaces >> 8));
    if (space_before && (spaces & 0x80) != 0) return at;
    const uint64_t lower = block | (kOnes * 0x20);
    const uint64_t words = ascii_bytes_within(block, '0', '9') | ascii_bytes_within(lower, 'a', 'z') |
                           bytes_equal(block, '_');
    const uint64_t others = ~words & kHighBits;
    const size_t leading = others == 0 ? 8 : static_cast<size_t>(std::countr_zero(others) >> 3);
    if (word_run + leading > kMaxKeptIdentifier) return at;
    if (notable != 0) return at + static_cast<size_t>(std::countr_zero(notable) >> 3);
    word_run = others == 0 ? word_run + 8 : static_cast<size_t>(std::countl_zero(others) >> 3);
    space_before = (spaces >> 63) != 0;
  }
  for (; at < size; ++at) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c >= 0x80 || c == '$' || (c == ' ' && space_before)) return at;
    word_run = utils::is_ascii_word_byte(c) ? word_run + 1 : 0;
    if (word_run > kMaxKeptIdentifier) return at;
    space_before = space_runs && c == ' ';
  }
  return size;
}

// Whether a step of encode_line starts at `at`, no space marker just before it: after a byte no step
// reads past (an ASCII byte other than a letter, digit, '_', '$' or space) or after a lone space.
bool is_step_start(std::string_view line, size_t at) {
  if (at == 0) return true;
  const char before = line[at - 1];
  if (kByteKind[static_cast<unsigned char>(before)] == kPlain) return true;
  return before == ' ' && (at == line.size() || line[at] != ' ') && (at < 2 || line[at - 2] != ' ');
}

// The last place at or before `at`, and not before `floor` (itself such a place), where a step starts.
size_t step_start_at_or_before(std::string_view line, size_t at, size_t floor) {
  while (at > floor && !is_step_start(line, at)) --at;
  return at;
}

// One step of encode_line from `i`, a place where a step starts: `i` moves past what the step read.
void encode_step(std::string_view line, size_t& i, bool& after_marker, size_t& kept_from, DictionaryEngine& dict,
                 std::string& out) {
  const size_t size = line.size();
  auto keep_to = [&](size_t end) { out.append(line.data() + kept_from, end - kept_from); };
  const uint8_t kind = kByteKind[static_cast<unsigned char>(line[i])];
  const bool word_after_marker = after_marker;
  after_marker = false;
  if (kind == kPlain) {
    ++i;
    while (i < size && kByteKind[static_cast<unsigned char>(line[i])] == kPlain) ++i;
  } else if (kind == kDollar) {
    keep_to(++i);
    out.push_back('$');
    kept_from = i;
  } else if (kind == kSpace) {
    size_t end = i + 1;
    while (end < size && line[end] == ' ') ++end;
    const size_t run = end - i;
    // A count written before a digit would read on into it.
    if (run >= 2 && !(end < size && is_digit(line[end]))) {
      keep_to(i);
      append_space_run(run, out);
      after_marker = out.back() != ' ';
      kept_from = end;
    }
    i = end;
  } else if (kind == kLetter && !word_after_marker && !word_char_before(line, i)) {
    const size_t end = word_end(line, i + 1);
    const std::string_view name = line.substr(i, end - i);
    if (!identifier_stays(name)) {
      keep_to(i);
      out.append(dict.add_package(name));
      kept_from = end;
    }
    i = end;
  } else {
    // A word that does not start with an ASCII letter (a number, a non-ASCII letter) is copied whole.
    i = std::max(word_end(line, i), i + 1);
  }
}

}  // namespace

bool is_kept_identifier(std::string_view name) {
  if (ends_with(name, "Error") || ends_with(name, "Exception") || ends_with(name, "Warning") ||
      ends_with(name, "Fault")) {
    return true;
  }
  // Every known name opens with a capital: any other name is not looked up.
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  static const std::unordered_set<std::string_view> kKnown(kKnownExceptionNames.begin(), kKnownExceptionNames.end());
  return kKnown.contains(name);
}

void encode_line(std::string_view line, DictionaryEngine& dict, std::string& out) {
  const size_t size = line.size();
  // Most of a line goes out as written: line[kept_from, i) is appended in one piece when something
  // written differently follows, or at the end.
  size_t kept_from = 0;
  auto keep_to = [&](size_t end) { out.append(line.data() + kept_from, end - kept_from); };
  size_t i = 0;
  bool after_marker = false;  // a word right after a space marker touches its digits and stays as written
  // The stretches where nothing can be written differently are passed over by next_notable; the steps
  // below read from a place where they would stand themselves, just before the notable byte, to one
  // past it where the passing over may go on.
  const bool space_runs = some_marker_reads_less();
  while (i < size) {
    const size_t notable = next_notable(line, i, space_runs);
    if (notable == size) break;
    i = step_start_at_or_before(line, notable, i);
    do {
      encode_step(line, i, after_marker, kept_from, dict, out);
    } while (i < size && !(i > notable && !after_marker && is_step_start(line, i)));
  }
  keep_to(size);
}

void restore_line(std::string_view line, const Dictionary& dictionary, std::string& out) {
  size_t i = 0;
  while (i < line.size()) {
    const size_t dollar = line.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(line.substr(i));
      return;
    }
    out.append(line.substr(i, dollar - i));
    const std::string_view rest = line.substr(dollar);
    if (rest.size() >= 2 && rest[1] == '$') {
      out.push_back('$');
      i = dollar + 2;
      continue;
    }
    if (rest.substr(0, 3) == "$S|") {
      const size_t end = digits_end(rest, 3);
      const std::string_view digits = rest.substr(3, end - 3);
      size_t n = 0;
      bool ours = !digits.empty() && digits.size() <= 4 && digits[0] != '0';
      if (ours) {
        for (char d : digits) n = n * 10 + static_cast<size_t>(d - '0');
        ours = n >= 2 && n <= kMaxSpaceRun;
      }
      if (ours) {
        utils::charge_expansion(n);
        out.append(n, ' ');
      } else {
        out.append(rest.substr(0, end));
      }
      i = dollar + end;
      continue;
    }
    if (rest.substr(0, 3) == "$PK") {
      const size_t end = digits_end(rest, 3);
      if (end > 3) {
        const std::string_view key = rest.substr(0, end);
        if (auto value = dictionary.resolve_one_level(key)) {
          out.append(*value);
        } else {
          out.append(key);
        }
        i = dollar + end;
        continue;
      }
    }
    out.push_back('$');
    i = dollar + 1;
  }
}

namespace {

constexpr std::array<std::string_view, 4> kCodeWords = {"public class", "function ", "const ", "import "};
const infra_tools_common::AsciiWords& code_words() {
  static const infra_tools_common::AsciiWords words(std::vector<std::string_view>(kCodeWords.begin(), kCodeWords.end()),
                                                    infra_tools_common::AsciiWords::SliceGate{});
  return words;
}

}  // namespace

SmartCodePlugin::SmartCodePlugin() { (void)code_words(); }

pd::Detection SmartCodePlugin::detect(const pd::Slice& slice) const {
  using core::text_slicer::SliceType;
  switch (slice.slice_type) {
    case SliceType::CodeBlock:
    case SliceType::VueComponent:
    case SliceType::ReactComponent:
    case SliceType::AngularComponent:
    case SliceType::SvelteComponent:
      return {true, kConfidence};
    default:
      break;
  }
  const std::string_view text = slice.view();
  // The words in any ASCII case first: one pass over the text, which each exact search below needs.
  if (!code_words().found_in(text)) return {false, kConfidence};
  for (std::string_view word : kCodeWords) {
    if (text.find(word) != std::string_view::npos) return {true, kConfidence};
  }
  return {false, kConfidence};
}

std::string SmartCodePlugin::compress_text(std::string_view text, DictionaryEngine& dict) {
  if (text.empty()) return std::string();
  std::string body;
  body.reserve(text.size());
  size_t lines = 0;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    encode_line(line.content, dict, body);
    body.append(line.end);
    ++lines;
    return true;
  });
  // Lines that all read back as they stand would only gain a header: a text that reads more, given back.
  if (body == text) return body;
  std::string candidate(kHeader);
  candidate.append(std::to_string(lines));
  candidate.push_back('\n');
  candidate.append(body);
  return utils::roi::prefer_non_expanding(text, std::move(candidate));
}

pd::CompressOutcome SmartCodePlugin::compress(const pd::Slice& slice, DictionaryEngine& dict,
                                              core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(compress_text(slice.view(), dict)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string SmartCodePlugin::decompress(std::string_view text, const Dictionary& dictionary) const {
  // From one header at a line start to the next: the lines between blocks are copied unread.
  std::string out;
  bool changed = false;
  size_t copied_to = 0;  // bytes of `text` already written to `out`
  size_t pos = 0;
  while ((pos = utils::next_line_start_with(text, kHeader, pos)) != std::string_view::npos) {
    const size_t header_start = pos;
    const auto count = header_count(utils::line_at(text, pos).content);
    if (!count) continue;
    if (!changed) {
      out.reserve(text.size() + text.size() / 4);
      changed = true;
    }
    out.append(text.substr(copied_to, header_start - copied_to));
    for (size_t pending = *count; pending > 0 && pos < text.size(); --pending) {
      const utils::TextLine line = utils::line_at(text, pos);
      restore_line(line.content, dictionary, out);
      out.append(line.end);
    }
    copied_to = pos;
  }
  if (!changed) return std::string(text);
  out.append(text.substr(copied_to));
  return out;
}

}  // namespace ql::plugins::smart_code_plugin
