/*
 * Cuts a text into lines, or into larger pieces that normally end at line ends, and builds the
 * readers that own or borrow that text. A reader does its reading through one view, so owned and
 * borrowed texts share the same code afterwards. Line reading is a forward cursor that yields one
 * line per call. Splitting finds its cuts in order on the calling thread, then validates the bytes
 * and counts line feeds in parallel, and finally sums the counts into line numbers.
 */
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>

#include "core/observability/types.hpp"
#include "core/stream_reader/types.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::stream_reader {

namespace {

// The result is an index into the whole `text`, not relative to `from`. The guard keeps the
// subtraction in the memchr length from wrapping when `from` lies past the end.
size_t find_byte(std::string_view text, size_t from, char byte) {
  if (from >= text.size()) return std::string_view::npos;
  const void* hit = std::memchr(text.data() + from, byte, text.size() - from);
  return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
}

}  // namespace

std::string StreamError::to_string() const {
  switch (kind) {
    case Kind::Io:
      return "E_STREAM_IO:" + detail;
    case Kind::Utf8:
      return "E_STREAM_UTF8:" + detail;
    case Kind::BinaryDetected:
      return "E_STREAM_BINARY_DETECTED";
    case Kind::InvalidPath:
      return "E_STREAM_INVALID_PATH";
    case Kind::UnsupportedEncoding:
      return "E_STREAM_UNSUPPORTED_ENCODING";
    case Kind::LineTooLong:
      return "E_STREAM_LINE_TOO_LONG";
    case Kind::InvalidArgument:
      return "E_STREAM_INVALID_ARGUMENT";
  }
  // Reached only if `kind` holds a value outside the enum; it is then reported like an Io error.
  return "E_STREAM_IO:" + detail;
}

std::optional<SliceInput> LineIterator::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  const size_t start = pos_;
  size_t content_end;
  LineEnd end = LineEnd::None;
  size_t lf = no_lf_left_ ? std::string_view::npos : find_byte(text_, start, '\n');
  if (lf != std::string_view::npos) {
    content_end = lf;
    end = LineEnd::Lf;
    // The start test keeps an empty line from looking at the byte before it, which belongs to the
    // previous line or lies before the text.
    if (content_end > start && text_[content_end - 1] == '\r') {
      --content_end;
      end = LineEnd::CrLf;
    }
    pos_ = lf + 1;
  } else {
    // Remembered so that a long run of carriage-return lines is not rescanned for each line.
    no_lf_left_ = true;
    size_t cr = find_byte(text_, start, '\r');
    if (cr != std::string_view::npos) {
      content_end = cr;
      end = LineEnd::Cr;
      pos_ = cr + 1;
    } else {
      content_end = text_.size();
      pos_ = text_.size();
    }
  }
  SliceInput input;
  const std::string_view content = text_.substr(start, content_end - start);
  input.text = valid_utf8_ ? utils::CowText::borrowed(content) : utils::view_or_repaired(content);
  input.offset = start;
  input.line_number = line_;
  input.metadata = metadata_;
  input.line_end = end;
  ++line_;
  return input;
}

// The string lives on the heap so that `view_` still points at its bytes after a move; a short
// std::string keeps its bytes inside itself and would take them along. `text_` must stay declared
// before `view_`, which is initialized from it.
StreamReader::StreamReader(std::string text, std::unique_ptr<FileMetadata> metadata)
    : text_(std::make_unique<std::string>(std::move(text))), view_(*text_), metadata_(std::move(metadata)) {}

namespace {

// Wrapping a text as a reader is one step to whoever reads the probes, whether the reader takes the text
// over or reads it where it lies: both report under the one action name.
void probe_wrapping(size_t input_bytes) {
  observability::ScopeProbe probe("stream_reader", "from_str_owned");
  probe.add_field("input_bytes", input_bytes);
}

}  // namespace

StreamReader StreamReader::from_str_borrowed(std::string_view text) {
  probe_wrapping(text.size());
  StreamReader reader(std::string(), nullptr);
  reader.view_ = text;
  return reader;
}

StreamReader StreamReader::from_str_owned(std::string text) {
  // The size has to be read before the move below empties `text`.
  probe_wrapping(text.size());
  return StreamReader(std::move(text), nullptr);
}

StreamReader StreamReader::with_file_metadata(std::string text, FileMetadata metadata) {
  return StreamReader(std::move(text), std::make_unique<FileMetadata>(std::move(metadata)));
}

uint64_t StreamReader::source_size() const {
  if (source_size_) return *source_size_;
  return metadata_ ? metadata_->size_bytes : view_.size();
}

StreamReader StreamReader::over(std::string_view text) const {
  // The description is copied, so the new reader's metadata does not depend on this reader's
  // lifetime.
  StreamReader reader(std::string(), metadata_ ? std::make_unique<FileMetadata>(*metadata_) : nullptr);
  reader.view_ = text;
  // Resolved now and stored, so chained calls keep the first size: a 1000-byte source replaced by
  // a 400-byte text still reports 1000.
  reader.source_size_ = source_size();
  return reader;
}

LineIterator StreamReader::iter_lines() const {
  {
    observability::ScopeProbe probe("stream_reader", "iter_lines");
    probe.add_field("source_size", source_size());
  }
  return LineIterator(view_, metadata_.get());
}

std::vector<SliceInput> StreamReader::split_for_parallel(size_t thread_count,
                                                         std::span<const std::pair<size_t, size_t>> keep_whole) const {
  std::vector<SliceInput> pieces;
  const std::string_view text = view_;
  const size_t len = text.size();
  if (len == 0) return pieces;
  const size_t threads = std::max<size_t>(thread_count, 1);
  // With 10 MiB and 4 threads a chunk is 2.5 MiB; with 1 MiB and 8 threads the 128 KiB share is
  // raised to 256 KiB, giving about four pieces.
  const size_t chunk = std::clamp<size_t>(len / threads, kMinChunkBytes, kMaxChunkBytes);
  constexpr size_t npos = std::string_view::npos;

  size_t start = 0;
  while (start < len) {
    size_t end = len;
    const size_t target = start + chunk;
    if (target < len) {
      size_t first_cut;
      if (text[target - 1] == '\n') {
        first_cut = target;
      } else {
        size_t lf = find_byte(text, target, '\n');
        first_cut = lf == npos ? npos : lf + 1;
      }
      const size_t window = start + 2 * chunk;
      // With no line feed left, or only one as the very last byte, the rest becomes one piece and
      // no empty piece follows it.
      if (first_cut == npos || first_cut >= len) {
        end = len;
      } else if (first_cut >= window) {
        end = first_cut;
      } else {
        // Keep indented continuation lines with the piece, within the window.
        size_t cut = first_cut;
        // Moves the cut from line start to line start until a blank or unindented line. If the
        // indented run reaches the window's end, the cut falls back to the first line end found.
        while (true) {
          size_t lf = find_byte(text, cut, '\n');
          std::string_view line = text.substr(cut, lf == npos ? npos : lf - cut);
          // Must come before the front() calls, which are undefined on an empty view.
          if (line.empty() || line == "\r") {
            end = cut;
            break;
          }
          if (line.front() != ' ' && line.front() != '\t') {
            end = cut;
            break;
          }
          if (lf == npos) {
            end = len;
            break;
          }
          cut = lf + 1;
          if (cut >= std::min(window, len)) {
            end = first_cut;
            break;
          }
        }
      }
    }
    // A cut inside a range that must stay whole moves to the range's end.
    while (!keep_whole.empty() && keep_whole.front().second <= end) keep_whole = keep_whole.subspan(1);
    // A range [100, 200) moves a cut at 150 to 200 but leaves one at 100 alone. Ranges already
    // passed are dropped for good, which works because they are sorted and the cuts only grow.
    if (!keep_whole.empty() && keep_whole.front().first < end && end < keep_whole.front().second) {
      end = std::min(keep_whole.front().second, len);
    }
    SliceInput piece;
    piece.offset = start;
    piece.metadata = metadata_.get();
    pieces.push_back(std::move(piece));
    start = end;
  }
  // With the cuts found, the pieces' bytes are checked and their lines counted all at once; the line
  // numbers are then summed up in order.
  std::vector<uint64_t> line_feeds(pieces.size());
  // Each call writes only its own piece's text and its own counter, and the offsets are no longer
  // changed, so parallel calls need no lock.
  auto check = [&](size_t i) {
    const size_t begin = static_cast<size_t>(pieces[i].offset);
    const size_t stop = i + 1 < pieces.size() ? static_cast<size_t>(pieces[i + 1].offset) : len;
    const std::string_view bytes = text.substr(begin, stop - begin);
    pieces[i].text = utils::view_or_repaired(bytes);
    // Only the pieces after it read a piece's line count: the last one's is never needed.
    if (i + 1 < pieces.size()) line_feeds[i] = utils::count_byte(bytes, '\n');
  };
  if (pieces.size() == 1) {
    check(0);  // the sequential road's one piece: no need to wake the pool
  } else {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i) check(i);
    });
  }
  uint64_t line_number = 1;
  for (size_t i = 0; i < pieces.size(); ++i) {
    pieces[i].line_number = line_number;
    line_number += line_feeds[i];
  }
  return pieces;
}

}  // namespace ql::core::stream_reader
