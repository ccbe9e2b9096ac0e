// Small text helpers shared by the engine and the plugins: the non-expanding guard, terminal-escape
// stripping and JSON-object extraction. All lengths and offsets are in bytes.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/utils/regex.hpp"

namespace ql::core::utils {

// ESC followed by one of '@'..'Z', '-', '_', or by a control sequence '[' params intermediates final.
const Regex& ansi_re();
// A colour code that has lost its ESC byte: '[', digits or ';', 'm'.
const Regex& naked_csi_re();

// Removes terminal escape sequences, then colour codes without their ESC byte. A bare code directly
// followed by ']' (and that ']' not followed by '[') is kept, so texts such as "window [5m]" survive.
std::string strip_ansi(std::string_view text);

namespace roi {

// Keeps `candidate` when neither its length nor its length without trailing line ends exceeds the
// input's (equal keeps it); otherwise returns a copy of `input`. The trailing-line-end trim removes
// every trailing '\n', then every trailing '\r'.
std::string prefer_non_expanding(std::string_view input, std::string candidate);

}  // namespace roi

namespace json {

struct JsonObjectSpan {
  std::string_view object;  // a view into the searched text
  size_t start = 0;         // offset of the opening '{'
  size_t end = 0;           // one past the closing '}'
};

// The first complete JSON object in `text`: it starts at the first '{' outside a JSON string (or, when
// every '{' lies in a string, at the first '{'), and ends where its braces balance, braces inside strings
// not counted. Nothing when the text has no '{' or ends before the object closes.
std::optional<JsonObjectSpan> extract_json_object(std::string_view text);

}  // namespace json

}  // namespace ql::core::utils
