// Pieces shared by the structured-document plugins (json, ndjson, yaml, toml_ini): quoting of values that
// go into the dictionary, placing a record among the lines of its text, and the decoders' header handling.
//
// Values that move into the dictionary are stored as they stand between double quotes in the record (JSON
// escaping, which YAML's double-quoted style reads the same way), so resolving a key anywhere gives back a
// record that still parses. A '$' that could open a dictionary token is written "\u0024" inside quotes, so
// no user string in a record can be taken for a key.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/dictionary_engine/dictionary.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"

namespace ql::plugins::structured_common {

// Documents nested deeper than this count as not parsing (writers and readers recurse).
inline constexpr size_t kMaxNesting = 256;
// Longer strings and keys of at least this many bytes go to the dictionary.
inline constexpr size_t kStringThreshold = 100;
inline constexpr size_t kMinMacroKeyBytes = 10;

// Appends `raw` escaped for a double-quoted JSON or YAML string (without the quotes): '"', '\\' and control
// characters escaped, "$" before a token character as "\u0024", every other byte as it is.
void append_quoted_body(std::string& out, std::string_view raw);
std::string quoted_body(std::string_view raw);

// The body of a long string (more than kStringThreshold bytes) as a layered path key: the quoted
// directory part becomes a "$P<n>" key and the quoted rest follows; the whole string becomes one key when
// it has no inner separator. Without a manager, or at or below the threshold, the quoted body itself.
std::string keyed_string_body(std::string_view raw, const core::dictionary_engine::DictionaryEngine& engine);
// The body of a mapping key: a "$M<n>" key for the quoted key when it is kMinMacroKeyBytes or longer and
// the engine holds a manager, the quoted key otherwise.
std::string keyed_key_body(std::string_view raw, const core::dictionary_engine::DictionaryEngine& engine);

// Where a document stands in its text: [begin, end) are its first and one past its last byte.
// `record` is what replaces it. The record is placed only when the document occupies whole lines (nothing
// but white space before it on its first line and after it on its last); the white space around it on
// those lines goes, every other byte of the text (other lines, every line end) stays. Nothing otherwise.
std::optional<std::string> place_record(std::string_view text, size_t begin, size_t end, std::string_view record);

// The first and one past the last byte of `text` that is not white space; {0, 0} for a blank text.
std::pair<size_t, size_t> trimmed_span(std::string_view text);

// Every whole "$M<n>" / "$P<n>" key of `text` (one not continued by another token character) resolved
// through the dictionary; unknown keys and everything else stay.
std::string resolve_whole_keys(std::string_view text, const core::dictionary_engine::Dictionary& dictionary);


// Reads `text` as one JSON document (white space around it allowed). Nothing when it does not parse, and
// also when an object repeats a key, nesting passes kMaxNesting, or an integer does not fit 64 bits: such a
// document could not be written again without losing what it holds. Never throws.
std::optional<nlohmann::json> read_json_document(std::string_view text);

// A JSON document filling a text from its first line that opens with "{" or "[", and the lines above it (a
// command that printed it, say), as `read_json_document` reads it.
struct JsonBelow {
  std::string_view above;
  nlohmann::json document;
};
std::optional<JsonBelow> json_document_below(std::string_view text);


// What follows the text's last line: "\r\n", "\n" or nothing.
std::string_view text_ending(std::string_view text);

// `text` without every line that reads exactly `header` (its line end goes with it); nothing when no
// line does.
std::optional<std::string> strip_header_lines(std::string_view text, std::string_view header);



}  // namespace ql::plugins::structured_common
