// The compact JSON form of the output document: writer and strict reader.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/output/types.hpp"
#include "core/utils/expected.hpp"

namespace ql::core::output {

// Appends the compact JSON of the document to `out` (no whitespace, no trailing newline).
void write_output(const CompressionOutput& doc, std::string& out);
std::string write_output(const CompressionOutput& doc);
// Room for a whole document, asked for once its exact size is known: `ascii` tells whether every byte of
// it is below 0x80. Returns where its `size` bytes are to be written, or nullptr to decline.
using DocumentRoom = std::function<char*(size_t size, bool ascii)>;
// The document written into the room `room` gives (true), or, where it declines, appended to `out` as
// write_output appends it (false). No byte is written twice: the room is filled in one pass.
bool write_output_into(const CompressionOutput& doc, const DocumentRoom& room, std::string& out);
// The metadata record alone, in exactly the form it has inside the document.
void write_metadata(const CompressionMetadata& meta, std::string& out);
// One token: {"Text":"..."}, {"DictRef":"..."} or {"Marker":{"kind":"...","value":"..."}}.
void write_token(const Token& token, std::string& out);
void write_dictionary(const dictionary_engine::Dictionary& dict, std::string& out);
// A plain decimal integer.
void write_u64(uint64_t value, std::string& out);
// A JSON string literal with the writer's escapes.
void write_json_string(std::string_view text, std::string& out);
// Shortest text that reads back as the same 32-bit float; whole numbers keep ".0"; NaN/inf give null.
void write_f32(float value, std::string& out);

// Reads a document; the error is the reader's message, "... at line L column C".
utils::Expected<CompressionOutput, std::string> read_output(std::string_view json);
// The same, the Text and DictRef tokens borrowing their bytes from `backing`, which receives the reader's
// working copy of the input (strings unescaped in place): it must outlive the tokens and stay unchanged
// while they are read. A large copy stands half its size into `backing`: room for their text joined over
// it.
utils::Expected<CompressionOutput, std::string> read_output_borrowing(std::string_view json, std::string& backing);

}  // namespace ql::core::output
