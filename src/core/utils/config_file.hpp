// Reading optional configuration files: a size-capped UTF-8 file read, a strict JSON parse and the
// quoted path form used in messages.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/utils/expected.hpp"

namespace ql::core::utils {

// The system's text for an errno value, with its number: "No such file or directory (os error 2)".
std::string os_error_text(int code);

// Reads a whole file as UTF-8 text, at most `max_bytes`. Opening does not block (a FIFO cannot stall
// the read); a directory fails with the system's own error. The error is the system's text, or a
// sentence for an oversized or non-UTF-8 file.
Expected<std::string, std::string> read_text_file_capped(const std::filesystem::path& path, size_t max_bytes);
// The same for regular files only: anything else (a FIFO, a device, a directory) fails with
// "not a regular file" without being read.
Expected<std::string, std::string> read_regular_text_file_capped(const std::filesystem::path& path,
                                                                 size_t max_bytes);

// The first `max_bytes` of a regular file as they are (no UTF-8 check), and whether more followed; for
// files read line by line, where one bad line must not cost the others. Fails like the reader above for
// anything but a regular file, or when the file cannot be read.
struct FilePrefix {
  std::string bytes;
  bool truncated = false;
};
Expected<FilePrefix, std::string> read_regular_file_prefix(const std::filesystem::path& path, size_t max_bytes);

// Byte offset -> "line L, column C" (both counted as the JSON reader counts them).
std::string json_position_text(std::string_view text, size_t offset);

// Parses one JSON document: a repeated key in any object is refused, as is a leading byte-order mark;
// nothing but white space may follow the value. The error is the reader's message with its place.
Expected<nlohmann::json, std::string> parse_json_strict(std::string_view text);

// Short description of a value for error texts: "string \"x\"", "integer `3`", "map", "sequence", ...
std::string json_value_description(const nlohmann::json& value);
// "invalid type: <description>, expected <expected>"
std::string json_invalid_type(const nlohmann::json& value, std::string_view expected);

// Field decoders of the configuration readers: each fills `out`, or sets `err` and answers false.
bool json_read(const nlohmann::json& value, std::string& out, std::string& err);
bool json_read(const nlohmann::json& value, std::optional<std::string>& out, std::string& err);  // null: none
bool json_read(const nlohmann::json& value, bool& out, std::string& err);
// An integer from 0 to `max`; `type_name` ("u8", "u32") names the type in errors.
bool json_read_unsigned(const nlohmann::json& value, uint64_t max, std::string_view type_name, uint64_t& out,
                        std::string& err);

// A path between double quotes, with quotes, backslashes, control characters and invalid bytes escaped.
std::string debug_path(const std::filesystem::path& path);

}  // namespace ql::core::utils
