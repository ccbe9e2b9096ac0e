// The input text of one compression, handed out as lines or as line-aligned pieces.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utils/cow_text.hpp"

namespace ql::core::stream_reader {

// Description of an input file. The engine reads only its size.
struct FileMetadata {
  uint64_t size_bytes = 0;
  std::optional<std::string> path;
};

// What ended a line in the source text. A consumer rebuilds the text exactly by writing each
// line's text followed by `line_end_text(line_end)`.
enum class LineEnd : uint8_t {
  None = 0,  // the last line of a text without a final line end (and every split piece)
  Lf,        // "\n"
  CrLf,      // "\r\n" (the carriage return is not part of the line's text)
  Cr,        // a lone "\r": ends a line only when no line feed follows anywhere later
};
inline std::string_view line_end_text(LineEnd end) {
  switch (end) {
    case LineEnd::None:
      return "";
    case LineEnd::Lf:
      return "\n";
    case LineEnd::CrLf:
      return "\r\n";
    case LineEnd::Cr:
      return "\r";
  }
  return "";
}

// One line or piece of input for the slicer.
struct SliceInput {
  // A view into the reader's text, or an owned copy with U+FFFD in place of invalid UTF-8.
  utils::CowText text;
  uint64_t offset = 0;       // byte offset of the first byte in the text iterated or split
  uint64_t line_number = 1;  // number of the first line; the text's first line is 1
  const FileMetadata* metadata = nullptr;
  LineEnd line_end = LineEnd::None;

  bool has_line_end() const { return line_end != LineEnd::None; }
};

// Error family of reading; the pipeline carries it inside "E_PIPELINE_STREAM:{}".
struct StreamError {
  enum class Kind : uint8_t {
    Io,
    Utf8,
    BinaryDetected,
    InvalidPath,
    UnsupportedEncoding,
    LineTooLong,
    InvalidArgument,
  };
  Kind kind = Kind::Io;
  std::string detail;  // Io and Utf8 only

  static StreamError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static StreamError utf8(std::string detail) { return {Kind::Utf8, std::move(detail)}; }
  static StreamError binary_detected() { return {Kind::BinaryDetected, {}}; }
  static StreamError invalid_path() { return {Kind::InvalidPath, {}}; }
  static StreamError unsupported_encoding() { return {Kind::UnsupportedEncoding, {}}; }
  static StreamError line_too_long() { return {Kind::LineTooLong, {}}; }
  static StreamError invalid_argument() { return {Kind::InvalidArgument, {}}; }

  // "E_STREAM_IO:<detail>", "E_STREAM_UTF8:<detail>", "E_STREAM_BINARY_DETECTED", ...
  std::string to_string() const;
};

// Cursor over the lines of a text. A line ends at a line feed (a carriage return right before it
// is dropped from the text), or, when no line feed follows anywhere later, at a lone carriage
// return; the text after a final line end yields no further line.
class LineIterator {
 public:
  LineIterator(std::string_view text, const FileMetadata* metadata) : text_(text), metadata_(metadata) {}

  std::optional<SliceInput> next();
  // Lines are handed on as they lie, without being checked: for a text known to be valid UTF-8 as a
  // whole (its lines, cut at line ends, are too), or for a reader that checks (or repairs) the lines it
  // reads itself.
  void assume_valid_utf8() { valid_utf8_ = true; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool valid_utf8_ = false;
  uint64_t line_ = 1;
  const FileMetadata* metadata_ = nullptr;
  bool no_lf_left_ = false;  // no line feed at or after pos_: only carriage returns end lines now
};

inline constexpr uint64_t kMinChunkBytes = 262144;   // 256 KiB
inline constexpr uint64_t kMaxChunkBytes = 5242880;  // 5 MiB

// Owns (or, borrowed, reads in place) the text of one compression. Views handed out stay valid while
// the reader (and a borrowed text) lives, also when the reader itself is moved.
class StreamReader {
 public:
  // Both ways of wrapping a text run the probe "stream_reader" / "from_str_owned" with "input_bytes".
  static StreamReader from_str_owned(std::string text);
  // A reader of the caller's text, read where it lies: the text must outlive the reader.
  static StreamReader from_str_borrowed(std::string_view text);
  // A reader whose reported source size is the file's.
  static StreamReader with_file_metadata(std::string text, FileMetadata metadata);

  // A reader of `text` (read in place; it must outlive the reader) in this reader's stead: the same file
  // description and source size, another text (the source unwrapped or redacted, say).
  StreamReader over(std::string_view text) const;

  std::string_view text() const { return view_; }
  const FileMetadata* metadata() const { return metadata_.get(); }
  // The file's size when there is a file description, else the text's length.
  uint64_t source_size() const;

  // Runs the probe "stream_reader" / "iter_lines" with "source_size" before the iterator is made.
  LineIterator iter_lines() const;
  // Pieces of about len / threads bytes (256 KiB to 5 MiB) ending at line ends, in text order. No cut
  // falls inside one of `keep_whole`'s byte ranges [begin, end) (sorted, not overlapping): a piece
  // that would end inside one ends where the range does.
  std::vector<SliceInput> split_for_parallel(size_t thread_count,
                                             std::span<const std::pair<size_t, size_t>> keep_whole = {}) const;

 private:
  StreamReader(std::string text, std::unique_ptr<FileMetadata> metadata);
  std::unique_ptr<std::string> text_;  // null for a borrowed text
  std::string_view view_;              // the text read, owned or borrowed
  std::unique_ptr<FileMetadata> metadata_;
  std::optional<uint64_t> source_size_;  // set by `over`
};

}  // namespace ql::core::stream_reader
