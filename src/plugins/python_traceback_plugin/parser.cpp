/*
 * Turns single traceback lines into compact tagged records and turns those records back into
 * lines. On the way in, write_record tries the header, then a frame, then an exception line, and
 * the caller-held in_traceback flag lets the last two match only after a header. File paths and
 * unrecognised exception types go through the dictionary. On the way back, restore_record needs no
 * such flag, since the tag alone selects the layout, and a resolver expands the fields that may
 * hold tokens. Both directions build on the same literals, so a changed literal changes what is
 * matched and what is restored together.
 */
#include <algorithm>
#include <array>

#include "core/utils/text_utils.hpp"
#include "plugins/python_traceback_plugin/types.hpp"

namespace ql::plugins::python_traceback_plugin {

using core::dictionary_engine::DictionaryEngine;

namespace {

constexpr std::string_view kFrameOpen = "  File \"";
constexpr std::string_view kFrameLine = "\", line ";
constexpr std::string_view kFrameIn = ", in ";

// SystemExit, KeyboardInterrupt, GeneratorExit, StopIteration and StopAsyncIteration depend on
// this table; the other entries would also pass the suffix test in is_recognised_exception_name.
constexpr std::array<std::string_view, 66> kBuiltinNames = {
    "BaseException", "Exception", "SystemExit", "KeyboardInterrupt", "GeneratorExit", "ArithmeticError",
    "FloatingPointError", "OverflowError", "ZeroDivisionError", "LookupError", "IndexError", "KeyError", "OSError",
    "IOError", "EnvironmentError", "BlockingIOError", "ChildProcessError", "ConnectionError", "BrokenPipeError",
    "ConnectionAbortedError", "ConnectionRefusedError", "ConnectionResetError", "FileExistsError",
    "FileNotFoundError", "InterruptedError", "IsADirectoryError", "NotADirectoryError", "PermissionError",
    "ProcessLookupError", "TimeoutError", "ImportError", "ModuleNotFoundError", "NameError", "UnboundLocalError",
    "SyntaxError", "IndentationError", "TabError", "AssertionError", "AttributeError", "BufferError", "EOFError",
    "MemoryError", "NotImplementedError", "RecursionError", "ReferenceError", "RuntimeError", "StopIteration",
    "StopAsyncIteration", "SystemError", "TypeError", "ValueError", "UnicodeError", "UnicodeDecodeError",
    "UnicodeEncodeError", "UnicodeTranslateError", "Warning", "DeprecationWarning", "PendingDeprecationWarning",
    "UserWarning", "SyntaxWarning", "RuntimeWarning", "FutureWarning", "ImportWarning", "UnicodeWarning",
    "BytesWarning", "ResourceWarning"};

using core::utils::is_ascii_letter;
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_dotted_identifier(std::string_view name) {
  // True at the start and after each dot, so "", ".a", "a..b" and "a." all fail, as does "1a",
  // while "a1.b" passes.
  bool segment_start = true;
  for (const char c : name) {
    if (c == '.') {
      if (segment_start) return false;
      segment_start = true;
    } else if (is_ascii_letter(c) || c == '_' || (is_digit(c) && !segment_start)) {
      segment_start = false;
    } else {
      return false;
    }
  }
  return !segment_start;
}

// '  File "<file>", line <n>, in <function>' from the line's first byte; false when the line differs.
bool write_frame(std::string_view line, const DictionaryEngine& dict, std::string& out) {
  if (!line.starts_with(kFrameOpen)) return false;
  std::string_view rest = line.substr(kFrameOpen.size());
  const size_t quote = rest.find('"');
  if (quote == 0 || quote == std::string_view::npos) return false;
  const std::string_view file = rest.substr(0, quote);
  // The closing quote stays in `rest` because kFrameLine begins with it. A file name holding a
  // quote itself fails the next test, and its line is kept.
  rest.remove_prefix(quote);
  if (!rest.starts_with(kFrameLine)) return false;
  rest.remove_prefix(kFrameLine.size());
  // The number is carried as text, never converted, so leading zeros survive and no length
  // overflows.
  const size_t digits = static_cast<size_t>(std::find_if(rest.begin(), rest.end(), [](char c) { return !is_digit(c); }) -
                                            rest.begin());
  if (digits == 0) return false;
  const std::string_view number = rest.substr(0, digits);
  rest.remove_prefix(digits);
  if (!rest.starts_with(kFrameIn) || rest.size() == kFrameIn.size()) return false;
  const std::string_view function = rest.substr(kFrameIn.size());
  // The function is a middle field: a '|' in it would shift the split on restore. The file comes
  // last, so it may hold one.
  if (function.find('|') != std::string_view::npos) return false;
  out.append(kFrameTag).append(number).append("|").append(function).append("|").append(dict.add_path_layered(file));
  return true;
}

// "<type>: <message>" with a type of letters, digits, '_' and '.'.
bool write_exception(std::string_view line, const DictionaryEngine& dict, std::string& out) {
  const size_t n = static_cast<size_t>(
      std::find_if(line.begin(), line.end(), [](char c) { return !(is_ascii_letter(c) || is_digit(c) || c == '_' || c == '.'); }) -
      line.begin());
  // "ValueError: bad" gives n = 10 and the record "$PY|EX|ValueError|bad". A bare "KeyError" has
  // nothing after the type and fails here. An indented source line gives n = 0.
  if (n == 0 || line.substr(n, 2) != ": ") return false;
  const std::string_view type = line.substr(0, n);
  out.append(kExceptionTag);
  if (is_recognised_exception_name(type)) {
    out.append(type);
  } else {
    out.append(dict.add_package(type));
  }
  out.push_back('|');
  out.append(line.substr(n + 2));
  return true;
}

}  // namespace

bool is_recognised_exception_name(std::string_view name) {
  if (!is_dotted_identifier(name)) return false;
  if (std::find(kBuiltinNames.begin(), kBuiltinNames.end(), name) != kBuiltinNames.end()) return true;
  return name.ends_with("Error") || name.ends_with("Exception") || name.ends_with("Warning");
}

bool write_record(std::string_view line, bool& in_traceback, const DictionaryEngine& dict, std::string& out) {
  if (line.find(kHeader) != std::string_view::npos) {
    in_traceback = true;
    if (line != kHeader) return false;  // text around the header would not come back
    out.append(kHeaderTag);
    return true;
  }
  if (!in_traceback) return false;
  if (write_frame(line, dict, out)) return true;
  if (write_exception(line, dict, out)) {
    // The exception line closes the traceback, so a later "key: value" line is not taken for
    // another exception.
    in_traceback = false;
    return true;
  }
  return false;
}

bool restore_record(std::string_view line, core::utils::FieldResolver& resolver, std::string& out) {
  std::array<std::string_view, 3> f;
  if (line == kHeaderTag) {
    out.append(kHeader);
    return true;
  }
  if (line.starts_with(kFrameTag)) {
    if (core::utils::split_record_fields(line.substr(kFrameTag.size()), f) != 3) return false;
    // all_of is true on an empty range, hence the separate test for an empty number.
    if (f[0].empty() || !std::all_of(f[0].begin(), f[0].end(), is_digit)) return false;
    out.append(kFrameOpen);
    resolver.append(out, f[2]);
    out.append(kFrameLine).append(f[0]).append(kFrameIn).append(f[1]);
    return true;
  }
  if (line.starts_with(kExceptionTag)) {
    // The two-element span stops the split after the type, leaving a '|' inside the message
    // intact.
    if (core::utils::split_record_fields(line.substr(kExceptionTag.size()), std::span(f.data(), 2)) != 2) return false;
    resolver.append(out, f[0]);
    out.append(": ").append(f[1]);
    return true;
  }
  return false;
}

}  // namespace ql::plugins::python_traceback_plugin
