/*
 * Checks the two ways of reading a text through StreamReader: iter_lines gives one line at a time,
 * split_for_parallel gives large pieces cut at line ends. Both yield SliceInput values carrying a
 * source offset, a line number and a view into the reader's text, which becomes an owned copy only
 * where invalid UTF-8 had to be repaired. The helpers prove that nothing is lost: rebuild joins
 * lines with their ends, and expect_sound_pieces walks the pieces in order. The last test fixes
 * the exact wording of the stream errors.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/stream_reader/types.hpp"
#include "core/utils/unicode.hpp"

using namespace ql::core::stream_reader;

namespace {

// An expected line: the text excludes its line end, the offset counts bytes from the start of the
// source, and numbering starts at 1.
struct Line {
  std::string text;
  uint64_t offset;
  uint64_t line_number;
  LineEnd end;
};

// The returned lines are mostly views into the reader's text, so the reader has to outlive the
// vector.
std::vector<SliceInput> read_lines(const StreamReader& reader) {
  std::vector<SliceInput> out;
  auto it = reader.iter_lines();
  while (auto line = it.next()) out.push_back(std::move(*line));
  return out;
}

// Gives back the source byte for byte only when it was valid UTF-8, since a repaired line differs
// from its original bytes.
std::string rebuild(const std::vector<SliceInput>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l.text.view();
    out += line_end_text(l.line_end);
  }
  return out;
}

// Compares addresses, not contents, so an equal text stored elsewhere fails. That is what
// distinguishes a view from a copy.
bool views_into(std::string_view outer, std::string_view inner) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

// Lines of 64 bytes ("xxx...x\n") filling exactly `bytes` (a multiple of 64).
std::string filler(size_t bytes) {
  // 63 letters and a line feed make 64 bytes, so line numbers follow from sizes: 786432 bytes are
  // 12288 lines.
  std::string line(63, 'x');
  line += '\n';
  std::string out;
  out.reserve(bytes);
  while (out.size() < bytes) out += line;
  return out;
}

// Pieces cover the text in order, without gaps, as views, each numbered by the line feeds before it.
void expect_sound_pieces(std::string_view text, const std::vector<SliceInput>& pieces) {
  // The running offset and line number are what the next piece must start with; a gap or an
  // overlap shows up at the following piece.
  uint64_t offset = 0;
  uint64_t line = 1;
  for (const auto& p : pieces) {
    EXPECT_EQ(p.offset, offset);
    EXPECT_EQ(p.line_number, line);
    // Requires views throughout, so this helper suits only texts that are valid UTF-8.
    EXPECT_TRUE(p.text.is_borrowed());
    EXPECT_EQ(p.text.view(), text.substr(offset, p.text.size()));
    EXPECT_FALSE(p.text.empty());
    offset += p.text.size();
    line += static_cast<uint64_t>(std::count(p.text.view().begin(), p.text.view().end(), '\n'));
  }
  // Without this check a missing tail would go unnoticed, because the loop sees only the pieces
  // that exist.
  EXPECT_EQ(offset, text.size());
}

}  // namespace

TEST(StreamReader, LinesOffsetsNumbersAndEnds) {
  // A lone carriage return ends a line only when no line feed follows anywhere later: "a\rb\nc"
  // keeps it inside the first line, while "a\nb\rc" splits there. In "\r\r\n" the first return is
  // text and the rest is the line end. A final line end opens no extra empty line, and an empty
  // text has no lines.
  struct Case {
    std::string input;
    std::vector<Line> lines;
  } cases[] = {
      {"a\nb", {{"a", 0, 1, LineEnd::Lf}, {"b", 2, 2, LineEnd::None}}},
      {"a\nb\n", {{"a", 0, 1, LineEnd::Lf}, {"b", 2, 2, LineEnd::Lf}}},
      {"a\r\nb", {{"a", 0, 1, LineEnd::CrLf}, {"b", 3, 2, LineEnd::None}}},
      {"\r\n", {{"", 0, 1, LineEnd::CrLf}}},
      {"\n\n", {{"", 0, 1, LineEnd::Lf}, {"", 1, 2, LineEnd::Lf}}},
      {"a\rb", {{"a", 0, 1, LineEnd::Cr}, {"b", 2, 2, LineEnd::None}}},
      {"a\rb\nc", {{"a\rb", 0, 1, LineEnd::Lf}, {"c", 4, 2, LineEnd::None}}},
      {"a\nb\rc", {{"a", 0, 1, LineEnd::Lf}, {"b", 2, 2, LineEnd::Cr}, {"c", 4, 3, LineEnd::None}}},
      {"a\r", {{"a", 0, 1, LineEnd::Cr}}},
      {"a\r\r", {{"a", 0, 1, LineEnd::Cr}, {"", 2, 2, LineEnd::Cr}}},
      {"\r\r\n", {{"\r", 0, 1, LineEnd::CrLf}}},
      {"x", {{"x", 0, 1, LineEnd::None}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto reader = StreamReader::from_str_owned(c.input);
    auto lines = read_lines(reader);
    // The count must hold before the loop below indexes both lists. PrintToString shows the
    // returns and line feeds as escapes.
    ASSERT_EQ(lines.size(), c.lines.size()) << testing::PrintToString(c.input);
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(testing::PrintToString(c.input) + " line " + std::to_string(i));
      EXPECT_EQ(lines[i].text.view(), c.lines[i].text);
      EXPECT_EQ(lines[i].offset, c.lines[i].offset);
      EXPECT_EQ(lines[i].line_number, c.lines[i].line_number);
      EXPECT_EQ(lines[i].line_end, c.lines[i].end);
      EXPECT_TRUE(lines[i].text.is_borrowed());
      EXPECT_EQ(lines[i].metadata, nullptr);
    }
    EXPECT_EQ(rebuild(lines), c.input);
  }
}

TEST(StreamReader, LinesRebuildAnyMixOfLineEnds) {
  // The fixed seed gives the same 500 texts on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Two of the five characters are line-end bytes, so mixed and adjacent line ends turn up often
  // even in texts of at most 23 bytes.
  const char alphabet[] = {'a', 'b', ' ', '\r', '\n'};
  for (int round = 0; round < 500; ++round) {
    std::string text;
    size_t len = rng() % 24;
    for (size_t i = 0; i < len; ++i) text += alphabet[rng() % sizeof(alphabet)];
    auto reader = StreamReader::from_str_owned(text);
    auto lines = read_lines(reader);
    ASSERT_EQ(rebuild(lines), text) << testing::PrintToString(text);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(views_into(reader.text(), lines[i].text.view()));
      // Each line end moves the number on by one, lone carriage returns included.
      EXPECT_EQ(lines[i].line_number, i + 1);
      // Only the last line may lack a line end.
      if (i + 1 < lines.size()) EXPECT_TRUE(lines[i].has_line_end());
    }
  }
}

TEST(StreamReader, InvalidUtf8LineIsAnOwnedRepairedCopy) {
  auto reader = StreamReader::from_str_owned(std::string("ok\nbad\xff\xfe end\nfine"));
  auto lines = read_lines(reader);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].text.is_borrowed());
  EXPECT_FALSE(lines[1].text.is_borrowed());
  EXPECT_EQ(lines[1].text.view(), "bad\xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(lines[1].offset, 3u);
  // Offsets count source bytes: 3 + 9 + 1 = 13. Each bad byte grows to three in the repaired copy,
  // so counting that copy would give 17.
  EXPECT_EQ(lines[2].offset, 13u);
  EXPECT_TRUE(lines[2].text.is_borrowed());
}

TEST(StreamReader, ViewsSurviveMovingTheReader) {
  // A string this short usually keeps its bytes inside the string object, so moving the string
  // would move the bytes and leave earlier pointers behind.
  auto reader = StreamReader::from_str_owned("a\nb");  // short enough for the small-string buffer
  auto it = reader.iter_lines();
  // The iterator is made before the move and used after it, so it must not depend on the address
  // of the reader it came from.
  StreamReader moved = std::move(reader);
  auto first = it.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text.view(), "a");
  EXPECT_TRUE(views_into(moved.text(), first->text.view()));
}

TEST(StreamReader, BorrowedTextIsReadInPlaceLikeAnOwnedOne) {
  const std::string text = "one\r\ntwo\nbad\xff\nlast";
  auto borrowed = StreamReader::from_str_borrowed(text);
  auto owned = StreamReader::from_str_owned(text);
  // The same address proves that the borrowing reader made no copy; the caller's text must
  // therefore outlive it.
  EXPECT_EQ(borrowed.text().data(), text.data());
  EXPECT_EQ(borrowed.source_size(), owned.source_size());
  auto a = read_lines(borrowed), b = read_lines(owned);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].text.view(), b[i].text.view());
    EXPECT_EQ(a[i].offset, b[i].offset);
    EXPECT_EQ(a[i].line_end, b[i].line_end);
  }
  // Only the first line is tested for this; the third contains a bad byte and is an owned copy in
  // both readers.
  EXPECT_TRUE(views_into(text, a[0].text.view()));
  StreamReader moved = std::move(borrowed);
  EXPECT_EQ(moved.text().data(), text.data());
}

TEST(StreamReader, MetadataSizeAndReference) {
  auto plain = StreamReader::from_str_owned("abc\n");
  EXPECT_EQ(plain.source_size(), 4u);
  EXPECT_EQ(plain.metadata(), nullptr);

  // The size comes from the metadata, not from the seven bytes of text.
  auto file = StreamReader::with_file_metadata("abc\ndef", FileMetadata{1000, "x.log"});
  EXPECT_EQ(file.source_size(), 1000u);
  auto lines = read_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  // The line refers to the reader's own metadata, and the piece below does the same.
  EXPECT_EQ(lines[1].metadata, file.metadata());
  auto pieces = file.split_for_parallel(1);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].metadata, file.metadata());
}

TEST(StreamReader, LongRunOfCarriageReturnLinesIsReadInLinearTime) {
  // Without a line feed left, each line must not rescan the rest of the text.
  std::string text;
  // This makes 800000 bytes without a line feed. Searching the remainder for one at each line
  // would read about 400000 times 400000 bytes, so a quadratic reader shows as a very slow test.
  for (int i = 0; i < 400000; ++i) text += "x\r";
  auto reader = StreamReader::from_str_owned(text);
  auto it = reader.iter_lines();
  size_t count = 0;
  while (auto line = it.next()) {
    ASSERT_EQ(line->text.view(), "x");
    ++count;
  }
  EXPECT_EQ(count, 400000u);
}

TEST(StreamReaderSplit, EmptyTextGivesNoPiece) {
  // The result is an empty list, not one empty piece, so code that takes the first piece has to
  // check for it.
  EXPECT_TRUE(StreamReader::from_str_owned("").split_for_parallel(4).empty());
}

TEST(StreamReaderSplit, OneThreadUpToFiveMiBIsOnePiece) {
  std::string text = filler(5 * 1048576) + "tail";
  text.resize(5 * 1048576);
  // Zero threads must give the same single piece as one thread.
  for (size_t threads : {0, 1}) {
    auto reader = StreamReader::from_str_owned(text);
    auto pieces = reader.split_for_parallel(threads);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].offset, 0u);
    EXPECT_EQ(pieces[0].line_number, 1u);
    EXPECT_EQ(pieces[0].text.size(), text.size());
  }
}

TEST(StreamReaderSplit, OnlyThePieceWithBadBytesIsRepaired) {
  // 3 MiB in four pieces of 768 KiB; a stray byte in the third.
  std::string text = filler(3 * 1048576);
  // Position 100 falls inside a 64-byte line, so the bad byte replaces a letter and leaves the
  // line count unchanged.
  text[2 * 786432 + 100] = '\xff';
  auto reader = StreamReader::from_str_owned(text);
  auto pieces = reader.split_for_parallel(4);
  ASSERT_EQ(pieces.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const std::string_view bytes = std::string_view(text).substr(i * 786432, 786432);
    EXPECT_EQ(pieces[i].text.is_borrowed(), i != 2) << i;
    // The repair covers the piece as a whole and must equal to_valid_utf8 of exactly its bytes;
    // the neighbours stay views.
    EXPECT_EQ(pieces[i].text.view(), i == 2 ? ql::core::utils::to_valid_utf8(bytes) : std::string(bytes)) << i;
    EXPECT_EQ(pieces[i].line_number, 1 + i * 12288) << i;
  }
}

TEST(StreamReaderSplit, ChunkSizeFollowsThreadsWithinBounds) {
  // 3 MiB for 4 threads: 768 KiB pieces, cut exactly at line ends.
  std::string text = filler(3 * 1048576);
  auto reader = StreamReader::from_str_owned(text);
  // 3145728 / 4 = 786432, a multiple of 64, so each target already lies at a line end and no piece
  // is extended.
  auto pieces = reader.split_for_parallel(4);
  ASSERT_EQ(pieces.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(pieces[i].offset, i * 786432);
    EXPECT_EQ(pieces[i].line_number, 1 + i * 12288);
  }
  expect_sound_pieces(text, pieces);

  // 100 KiB for 8 threads: the 256 KiB floor gives one piece.
  auto small = StreamReader::from_str_owned(filler(100 * 1024));
  EXPECT_EQ(small.split_for_parallel(8).size(), 1u);

  // 12 MiB for one thread: the 5 MiB ceiling.
  std::string big = filler(12 * 1048576);
  auto large = StreamReader::from_str_owned(big);
  auto big_pieces = large.split_for_parallel(1);
  // Pieces of 5, 5 and 2 MiB: the last one takes what remains.
  ASSERT_EQ(big_pieces.size(), 3u);
  EXPECT_EQ(big_pieces[0].text.size(), 5u * 1048576);
  EXPECT_EQ(big_pieces[1].text.size(), 5u * 1048576);
  expect_sound_pieces(big, big_pieces);
}

TEST(StreamReaderSplit, CutsAtTheLineEndAfterTheTarget) {
  constexpr size_t kChunk = 262144;
  struct Case {
    const char* name;
    std::string text;
    size_t first_piece;  // expected length of the first piece
    size_t piece_count;
  };
  const std::string head = filler(kChunk);
  // One more chunk after the special lines forces a second piece, so the place of the first cut
  // becomes visible.
  const std::string rest = filler(kChunk);
  // Indented lines from the first cut to past twice the chunk size.
  std::string indented;
  while (indented.size() < kChunk + 1000) indented += "    indented continuation line\n";
  // The cut is the first line end at or after the target, moved on past indented lines: 11 + 6 =
  // 17 bytes in the joining case. An empty line, a bracket or a digit stops the joining. If the
  // indentation runs past twice the chunk size, the first cut stands. That window does not limit
  // the search for the first line end, so an overlong line stays whole.
  std::vector<Case> cases = {
      {"mid-line target", filler(kChunk - 64) + std::string(100, 'm') + "\n" + rest, kChunk - 64 + 101, 2},
      {"continuation lines join", head + "  indented\n\tmore\nnext\n" + rest, kChunk + 17, 2},
      {"empty line ends", head + "  indented\n\nnext\n" + rest, kChunk + 11, 2},
      {"carriage-return line ends", head + "  indented\n\r\nnext\n" + rest, kChunk + 11, 2},
      {"bracket line ends", head + "[x] next\n" + rest, kChunk, 2},
      {"digit line ends", head + "12 next\n" + rest, kChunk, 2},
      {"indented to the window: first cut", head + indented + "end\n", kChunk, 3},
      {"long line past the window", filler(kChunk - 64) + std::string(2 * kChunk, 'y') + "\n" + "tail\n",
       kChunk - 64 + 2 * kChunk + 1, 2},
      {"no line feed after the target", filler(kChunk - 64) + std::string(1000, 'z'), kChunk - 64 + 1000, 1},
      {"indented last line without line feed", head + "  last", kChunk + 6, 1},
      {"first cut at the end", filler(kChunk - 64) + std::string(100, 'e') + "\n", kChunk + 37, 1},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = StreamReader::from_str_owned(c.text);
    auto pieces = reader.split_for_parallel(64);  // the 256 KiB floor
    ASSERT_EQ(pieces.size(), c.piece_count);
    EXPECT_EQ(pieces[0].text.size(), c.first_piece);
    expect_sound_pieces(c.text, pieces);
  }
}

TEST(StreamReaderSplit, InvalidUtf8PieceIsRepaired) {
  std::string text = filler(262144) + "bad \xC3 byte\n" + filler(262144);
  auto reader = StreamReader::from_str_owned(text);
  auto pieces = reader.split_for_parallel(8);
  // The line with the bad byte is not indented, so the first cut stays exactly at 262144 and the
  // repair falls entirely into the second piece.
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_TRUE(pieces[0].text.is_borrowed());
  EXPECT_FALSE(pieces[1].text.is_borrowed());
  // The lone lead byte becomes one three-byte replacement character: 4 + 3 + 5 = 12 bytes to
  // compare.
  EXPECT_EQ(pieces[1].text.view().substr(0, 12), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(pieces[1].offset, 262144u);
  // 262144 / 64 = 4096 lines come before this piece.
  EXPECT_EQ(pieces[1].line_number, 4097u);
}

TEST(StreamError, CodeTexts) {
  // Errors that carry a message append it after a colon; the others are the bare code.
  EXPECT_EQ(StreamError::io("disk gone").to_string(), "E_STREAM_IO:disk gone");
  EXPECT_EQ(StreamError::utf8("bad byte").to_string(), "E_STREAM_UTF8:bad byte");
  EXPECT_EQ(StreamError::binary_detected().to_string(), "E_STREAM_BINARY_DETECTED");
  EXPECT_EQ(StreamError::invalid_path().to_string(), "E_STREAM_INVALID_PATH");
  EXPECT_EQ(StreamError::unsupported_encoding().to_string(), "E_STREAM_UNSUPPORTED_ENCODING");
  EXPECT_EQ(StreamError::line_too_long().to_string(), "E_STREAM_LINE_TOO_LONG");
  EXPECT_EQ(StreamError::invalid_argument().to_string(), "E_STREAM_INVALID_ARGUMENT");
}
