#include <algorithm>
#include <array>
#include <atomic>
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_ident_start(char c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_'; }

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

// The end of the run of word characters from `pos`.
size_t word_end(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if (!utils::is_word_char(c)) break;
      ++pos;
      continue;
    }
    size_t next = pos;
    if (!utils::is_word_char(utils::decode_utf8(text, next))) break;
    pos = next;
  }
  return pos;
}

void append_identifier(std::string_view name, DictionaryEngine& dict, std::string& out) {
  // A key reads as "$PK" and its number: only a name that reads as more pieces than that is worth one.
  if (name.size() <= kMaxKeptIdentifier || name == "implements" || name == "protected" || name == "interface" ||
      is_kept_identifier(name) || utils::estimate_tokens(name) <= kKeyPieces) {
    out.append(name);
    return;
  }
  out.append(dict.add_package(name));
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

}  // namespace

bool is_kept_identifier(std::string_view name) {
  if (ends_with(name, "Error") || ends_with(name, "Exception") || ends_with(name, "Warning") ||
      ends_with(name, "Fault")) {
    return true;
  }
  static const std::unordered_set<std::string_view> kKnown(kKnownExceptionNames.begin(), kKnownExceptionNames.end());
  return kKnown.contains(name);
}

void encode_line(std::string_view line, DictionaryEngine& dict, std::string& out) {
  size_t i = 0;
  bool after_marker = false;  // a word right after a space marker touches its digits and stays as written
  while (i < line.size()) {
    const char c = line[i];
    const bool word_after_marker = after_marker;
    after_marker = false;
    if (c == '$') {
      out.append("$$");
      ++i;
    } else if (c == ' ') {
      size_t end = i;
      while (end < line.size() && line[end] == ' ') ++end;
      const size_t run = end - i;
      // A count written before a digit would read on into it.
      if (run >= 2 && !(end < line.size() && is_digit(line[end]))) {
        append_space_run(run, out);
        after_marker = out.back() != ' ';
      } else {
        out.append(run, ' ');
      }
      i = end;
    } else if (is_ascii_ident_start(c) && !word_after_marker && !word_char_before(line, i)) {
      const size_t end = word_end(line, i);
      append_identifier(line.substr(i, end - i), dict, out);
      i = end;
    } else if (static_cast<unsigned char>(c) >= 0x80 || utils::is_word_char(static_cast<unsigned char>(c))) {
      // A word that does not start with an ASCII letter (a number, a non-ASCII letter) is copied whole.
      const size_t end = std::max(word_end(line, i), i + 1);
      out.append(line.substr(i, end - i));
      i = end;
    } else {
      out.push_back(c);
      ++i;
    }
  }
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
  static constexpr std::array<std::string_view, 4> kWords = {"public class", "function ", "const ", "import "};
  // The words in any ASCII case first: one pass over the text, which each exact search below needs.
  static const infra_tools_common::AsciiWords any_case(std::vector<std::string_view>(kWords.begin(), kWords.end()));
  if (!any_case.found_in(text)) return {false, kConfidence};
  for (std::string_view word : kWords) {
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
