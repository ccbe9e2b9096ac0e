#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/stream_reader/types.hpp"
#include "core/observability/types.hpp"
#include "core/text_slicer/types.hpp"
#include "core/utils/regex.hpp"

using namespace ql::core::text_slicer;
using ql::core::dictionary_manager::DictionaryManager;
using ql::core::dictionary_manager::KeyKind;
using ql::core::stream_reader::LineEnd;
using ql::core::stream_reader::SliceInput;
using ql::core::stream_reader::StreamReader;
using ql::core::utils::CowText;

namespace {

// Runs a whole text through a slicer the way the pipeline does: every line of the stream reader,
// then flush. The reader is kept so that view slices stay valid.
struct Sliced {
  StreamReader reader;
  std::vector<Slice> slices;
};

Sliced slice_text(std::string text, SlicingMode mode, bool skip_blank_lines,
                  std::shared_ptr<DictionaryManager> manager = nullptr, bool exact = false) {
  Sliced r{StreamReader::from_str_owned(std::move(text)), {}};
  auto slicer = TextSlicer::with_dict_manager(std::move(manager), skip_blank_lines, mode);
  slicer.set_exact_line_ends(exact);
  auto it = r.reader.iter_lines();
  while (auto line = it.next()) slicer.push_slices_by_mode(*line, r.slices);
  slicer.flush_into(r.slices);
  return r;
}

std::string join(const std::vector<Slice>& slices) {
  std::string out;
  for (const auto& s : slices) out += s.view();
  return out;
}

// The text as the stream reader's lines give it back with every line end written as "\n".
std::string with_lf_line_ends(const std::string& text) {
  auto reader = StreamReader::from_str_owned(text);
  std::string out;
  auto it = reader.iter_lines();
  while (auto line = it.next()) {
    out += line->text.view();
    if (line->has_line_end()) out += '\n';
  }
  return out;
}

SliceInput input(std::string_view text, uint64_t line, LineEnd end = LineEnd::Lf, uint64_t offset = 0) {
  SliceInput in;
  in.text = CowText::borrowed(text);
  in.line_number = line;
  in.offset = offset;
  in.line_end = end;
  return in;
}

std::string repeat_lines(const std::string& line, size_t n, const std::string& end = "\n") {
  std::string out;
  out.reserve((line.size() + end.size()) * n);
  for (size_t i = 0; i < n; ++i) out += line + end;
  return out;
}

struct Expected {
  std::string text;
  uint64_t id;
  uint64_t start_line;
  uint64_t end_line;
  SliceType type;
  bool line_feed;
};

void expect_slices(const std::vector<Slice>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size()) << join(got);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("slice " + std::to_string(i));
    EXPECT_EQ(got[i].view(), want[i].text);
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].start_line, want[i].start_line);
    EXPECT_EQ(got[i].end_line, want[i].end_line);
    EXPECT_EQ(got[i].slice_type, want[i].type);
    EXPECT_EQ(got[i].is_line_feed, want[i].line_feed);
  }
}

}  // namespace

// ---- Round trip: the slice texts, joined in order, are the input ----------------------------------------------

TEST(TextSlicerRoundTrip, EveryModeGivesBackEveryByte) {
  const std::vector<std::string> texts = {
      "",
      "a",
      "a\n",
      "a\nb",
      "a\nb\n",
      "\n",
      "\n\n\n",
      "a\n\n\nb\n\n",
      "para one\nstill one\n\n\n\npara two\n",
      "  \t\n \na\n \t \nb",  // blank lines made of spaces and tabs keep their whitespace
      "a\r\nb\r\n",
      "a\r\n\r\n\r\nb",
      "a\rb",
      "x\ry\nz\n",
      "1 byte a\n2 bytes \xC3\xA9\n3 bytes \xE4\xB8\xAD\xE6\x96\x87\n4 bytes \xF0\x9F\x98\x80\n",
      "\xC2\xA0\n\xE3\x80\x80\nx\n\xE2\x80\xA8\n",  // NBSP, ideographic space, line separator: blank lines
      "\xE3\x80\x80indented by U+3000\n\xF0\x9F\x98\x80\n",
      "  indented\n<html>\n</html>\nplain\n\n<svg/>\ntext\n",
      "a\n<svg>\nb\n\nTom &amp; Jerry\n\n\n  code\ndiff --git a/x b/x\n+x",
      "/usr/bin/gcc -O2 -Wall -c foo.c -o foo.o\n[2024-01-02T03:04:05Z] build\nError in main\n",
      repeat_lines("x", 2500),                             // crosses the 2000-line limit
      repeat_lines(std::string(100, 'y'), 1400),          // crosses the 128 KiB limit
      repeat_lines("\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80", 15000, "\r\n"),  // wide characters, CRLF, both limits
      std::string(140000, 'z'),                           // one line over 128 KiB, no final line feed
      std::string(140000, 'z') + "\n\n" + repeat_lines("w", 2000) + "\n",
  };
  for (const auto& text : texts) {
    const std::string want = with_lf_line_ends(text);
    for (auto mode : {SlicingMode::Line, SlicingMode::Paragraph, SlicingMode::Auto}) {
      for (bool skip : {true, false}) {
        SCOPED_TRACE("mode " + std::to_string(int(mode)) + " skip " + std::to_string(skip) + " text " +
                     text.substr(0, 40));
        auto lf = slice_text(text, mode, skip, DictionaryManager::create());
        EXPECT_EQ(join(lf.slices), want);
        auto exact = slice_text(text, mode, skip, DictionaryManager::create(), true);
        EXPECT_EQ(join(exact.slices), text);
        for (size_t i = 1; i < lf.slices.size(); ++i) EXPECT_LT(lf.slices[i - 1].id, lf.slices[i].id);
        for (const auto& s : lf.slices) {
          if (s.is_line_feed) {
            EXPECT_TRUE(is_blank_line(s.view()));
            EXPECT_FALSE(s.has_path || s.has_macros || s.has_compile_cmd || s.has_stack_trace || s.has_log_header);
          }
        }
      }
    }
  }
}

TEST(TextSlicerRoundTrip, LineEndsAreWrittenAsLineFeeds) {
  EXPECT_EQ(with_lf_line_ends("a\r\nb\r\n"), "a\nb\n");
  EXPECT_EQ(with_lf_line_ends("a\rb"), "a\nb");
  auto r = slice_text("a\r\nb\r\n\r\nc", SlicingMode::Paragraph, true);
  expect_slices(r.slices, {{"a\nb", 1, 1, 2, SliceType::Paragraph, false},
                           {"\n\n", 2, 3, 3, SliceType::Line, true},
                           {"c", 3, 4, 4, SliceType::Paragraph, false}});
  auto exact = slice_text("a\r\nb\r\n\r\nc", SlicingMode::Paragraph, true, nullptr, true);
  EXPECT_EQ(exact.slices[0].view(), "a\r\nb");
  EXPECT_EQ(exact.slices[1].view(), "\r\n\r\n");
}

// A caller that emits output of its own for a line it does not push (cross-slice deduplication) flushes
// first; a line pushed without its line end (the last line of a piece cut mid-line) is glued to the next.
TEST(TextSlicerRoundTrip, CallerOutputAndGluedLinesStayInOrder) {
  auto slicer = TextSlicer::with_dict_manager(nullptr, true, SlicingMode::Paragraph);
  std::vector<Slice> out;
  std::string rebuilt;
  auto drain = [&] {
    rebuilt += join(out);
    out.clear();
  };
  slicer.push_slices_by_mode(input("a", 1), out);
  slicer.push_slices_by_mode(input("b", 2), out);
  slicer.flush_into(out);
  drain();
  rebuilt += "dup\n";  // the caller's own tokens for line 3
  slicer.push_slices_by_mode(input("c", 4), out);
  slicer.push_slices_by_mode(input("half", 5, LineEnd::None), out);
  slicer.push_slices_by_mode(input("-line", 5), out);
  slicer.push_slices_by_mode(input("", 6, LineEnd::None), out);
  slicer.flush_into(out);
  drain();
  EXPECT_EQ(rebuilt, "a\nb\ndup\nc\nhalf-line\n");
}

// ---- Paragraph gathering ---------------------------------------------------------------------------------------

TEST(TextSlicerParagraph, BlankLineEndsParagraphSkipOn) {
  // The blank line gets no slice of its own: its bytes join the line end of b in one line-feed slice.
  auto r = slice_text("a\nb\n\nc", SlicingMode::Paragraph, true);
  expect_slices(r.slices, {{"a\nb", 1, 1, 2, SliceType::Paragraph, false},
                           {"\n\n", 2, 3, 3, SliceType::Line, true},
                           {"c", 3, 4, 4, SliceType::Paragraph, false}});
  EXPECT_EQ(r.slices[2].metadata, nullptr);
  EXPECT_EQ(r.slices[0].offset, 0u);
  EXPECT_EQ(r.slices[2].offset, 5u);

  // A run of blank lines is one slice; a final line feed comes back at flush.
  auto runs = slice_text("a\n\n\n\nb\n", SlicingMode::Paragraph, true);
  expect_slices(runs.slices, {{"a", 1, 1, 1, SliceType::Paragraph, false},
                              {"\n\n\n\n", 4, 2, 4, SliceType::Line, true},
                              {"b", 5, 5, 5, SliceType::Paragraph, false},
                              {"\n", 6, 5, 5, SliceType::Line, true}});
}

TEST(TextSlicerParagraph, BlankLinesSkipOffEachGetASlice) {
  // The second blank line's own slice is built and dropped, so c takes id 5.
  auto r = slice_text("a\n\n\nc", SlicingMode::Paragraph, false);
  expect_slices(r.slices, {{"a", 1, 1, 1, SliceType::Paragraph, false},
                           {"\n\n", 2, 2, 2, SliceType::Line, true},
                           {"\n", 4, 3, 3, SliceType::Line, true},
                           {"c", 5, 4, 4, SliceType::Paragraph, false}});
  EXPECT_EQ(r.slices[1].offset, 2u);
  EXPECT_EQ(r.slices[2].offset, 3u);
}

TEST(TextSlicerParagraph, SlicesComeOutWhenComplete) {
  auto slicer = TextSlicer::with_dict_manager(nullptr, true, SlicingMode::Paragraph);
  std::vector<Slice> out;
  slicer.push_slices_by_mode(input("a", 1), out);
  slicer.push_slices_by_mode(input("b", 2), out);
  EXPECT_TRUE(out.empty());
  slicer.push_slices_by_mode(input("", 3), out);
  ASSERT_EQ(out.size(), 1u);  // the paragraph; the line feeds wait for what follows
  slicer.push_slices_by_mode(input(" ", 4), out);
  EXPECT_EQ(out.size(), 1u);
  slicer.push_slices_by_mode(input("c", 5), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].view(), "\n\n \n");
  EXPECT_EQ(out[1].start_line, 3u);
  EXPECT_EQ(out[1].end_line, 4u);
  EXPECT_EQ(slicer.flush().size(), 2u);  // c and its line end
  EXPECT_TRUE(slicer.flush().empty());
  // Ids 1 to 5: the paragraph, the dropped slice of the second blank line, the run, c, its line end;
  // flush does not reset them.
  EXPECT_EQ(slicer.next_id(), 6u);
}

TEST(TextSlicerParagraph, LineLimitFlushesOnTheLimitLine) {
  auto r = slice_text(repeat_lines("x", 2001), SlicingMode::Paragraph, true);
  ASSERT_EQ(r.slices.size(), 4u);
  EXPECT_EQ(r.slices[0].start_line, 1u);
  EXPECT_EQ(r.slices[0].end_line, 2000u);
  EXPECT_EQ(r.slices[0].view().size(), 2000u * 2 - 1);
  EXPECT_EQ(r.slices[1].view(), "\n");  // the 2000th line's end, no longer lost
  EXPECT_EQ(r.slices[2].start_line, 2001u);
  EXPECT_EQ(r.slices[2].view(), "x");
}

TEST(TextSlicerParagraph, ByteLimitFlushesAt128KiB) {
  auto slicer = TextSlicer::with_dict_manager(nullptr, true, SlicingMode::Paragraph);
  const std::string line(100, 'y');
  std::vector<Slice> out;
  uint64_t n = 0;
  while (out.empty() && n < 2000) slicer.push_slices_by_mode(input(line, ++n), out);
  EXPECT_EQ(n, 1298u);  // 1298 * 100 + 1297 joining line feeds >= 131072
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].view().size(), 131097u);
  EXPECT_EQ(out[0].end_line, 1298u);

  // A single line of 128 KiB is a one-line paragraph at once.
  const std::string big(131072, 'z');
  std::vector<Slice> one;
  auto fresh = TextSlicer::with_dict_manager(nullptr, true, SlicingMode::Paragraph);
  fresh.push_slices_by_mode(input(big, 7), one);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].start_line, 7u);
  EXPECT_EQ(one[0].end_line, 7u);
}

TEST(TextSlicerParagraph, LongBlankRunsAreCutAtTheByteLimit) {
  const std::string text = "a\n" + repeat_lines("  ", 50000) + "b";
  auto r = slice_text(text, SlicingMode::Paragraph, true);
  EXPECT_EQ(join(r.slices), text);
  size_t runs = 0;
  for (const auto& s : r.slices) {
    if (!s.is_line_feed) continue;
    ++runs;
    EXPECT_LT(s.view().size(), kParagraphMaxBytes + 3);
  }
  EXPECT_EQ(runs, 2u);
}

TEST(TextSlicerParagraph, ParagraphOwnsItsTextLinesKeepViews) {
  const std::string text = "first line\nsecond\n";
  auto para = slice_text(text, SlicingMode::Paragraph, true);
  EXPECT_FALSE(para.slices[0].text.is_borrowed());
  auto lines = slice_text(text, SlicingMode::Line, true);
  ASSERT_EQ(lines.slices.size(), 4u);
  EXPECT_TRUE(lines.slices[0].text.is_borrowed());
  EXPECT_EQ(lines.slices[0].view().data(), lines.reader.text().data());
  EXPECT_TRUE(lines.slices[1].is_line_feed);
}

namespace {
// A paragraph read in place in the line source must be the slice a copied paragraph is, field for field,
// whatever its line ends, limits and lines from elsewhere; and one left pending when the source goes must
// survive the source. `owned_every`: every so many lines is pushed as a copy of its own (a line from
// elsewhere); `source_until`: the source is named for the lines before that one only, after which its
// text is overwritten.
std::vector<Slice> slice_lines(const std::string& text, SlicingMode mode, bool whole, bool with_source,
                               size_t owned_every = 0, size_t source_until = SIZE_MAX) {
  std::string copy = text;  // the line source, overwritten once it is given up
  auto source_reader = StreamReader::from_str_borrowed(copy);
  auto other_reader = StreamReader::from_str_borrowed(text);
  auto from_source = source_reader.iter_lines();
  auto from_other = other_reader.iter_lines();
  auto slicer = TextSlicer::with_dict_manager(DictionaryManager::create(), true, mode);
  slicer.set_exact_line_ends(true, /*lone_cr_as_lf=*/true);
  slicer.set_whole_document(whole);
  std::vector<Slice> out;
  std::optional<LineSourceScope> source;
  if (with_source) source.emplace(slicer, copy);
  for (size_t n = 0;; ++n) {
    auto line = from_other.next();
    if (!line) break;
    if (n < source_until) {
      line = from_source.next();
    } else if (n == source_until && source) {
      // The slices so far were dispatched while the source lived; then it goes, its bytes overwritten.
      for (Slice& done : out) done.text = CowText::owned(std::string(done.view()));
      source.reset();
      std::fill(copy.begin(), copy.end(), '#');
    }
    if (owned_every != 0 && n % owned_every == owned_every - 1) {
      line->text = CowText::owned(std::string(line->text.view()));
    }
    slicer.push_slices_by_mode(*line, out);
  }
  slicer.flush_into(out);
  // Read now, while the texts they may view live.
  for (Slice& done : out) done.text = CowText::owned(std::string(done.view()));
  return out;
}

}  // namespace

TEST(TextSlicerParagraph, ParagraphsReadInPlaceAreTheCopiedOnes) {
  const std::vector<std::string> texts = {
      "one\ntwo\nthree\n\nfour\nfive",
      "crlf one\r\ncrlf two\r\n\r\nlf\nmixed\r\nends\n",
      "first\nthen lf\nlone one\rlone two\rlone three\r",  // carriage returns alone end lines after the last lf
      "\n\n  \nafter blanks\nx\n\n\n",
      "  indented code\nplain\n<html>\n</html>\nmore prose\nand more\n",
      repeat_lines("x", 2500),                           // the line limit
      repeat_lines(std::string(100, 'y'), 1400, "\r\n"),  // the byte limit, CRLF
      repeat_lines("lf", 300) + repeat_lines("lone", 300, "\r"),
      std::string(140000, 'z') + "\nshort\n",
  };
  for (const std::string& text : texts) {
    for (auto mode : {SlicingMode::Paragraph, SlicingMode::Auto}) {
      for (bool whole : {false, true}) {
        const std::vector<Slice> copied = slice_lines(text, mode, whole, false);
        const std::pair<size_t, size_t> variants[] = {{0, SIZE_MAX}, {3, SIZE_MAX}, {0, 2}, {5, 700}};
        for (const auto& [owned_every, source_until] : variants) {
          SCOPED_TRACE("mode " + std::to_string(int(mode)) + " whole " + std::to_string(whole) + " owned every " +
                       std::to_string(owned_every) + " source until " + std::to_string(source_until) + " text " +
                       text.substr(0, 30));
          const std::vector<Slice> read = slice_lines(text, mode, whole, true, owned_every, source_until);
          ASSERT_EQ(read.size(), copied.size());
          for (size_t i = 0; i < read.size(); ++i) {
            SCOPED_TRACE("slice " + std::to_string(i));
            EXPECT_EQ(read[i].view(), copied[i].view());
            EXPECT_EQ(read[i].id, copied[i].id);
            EXPECT_EQ(read[i].offset, copied[i].offset);
            EXPECT_EQ(read[i].start_line, copied[i].start_line);
            EXPECT_EQ(read[i].end_line, copied[i].end_line);
            EXPECT_EQ(read[i].slice_type, copied[i].slice_type);
            EXPECT_EQ(read[i].is_line_feed, copied[i].is_line_feed);
            EXPECT_EQ(read[i].lone_cr_at, copied[i].lone_cr_at);
            EXPECT_EQ(read[i].end_after, copied[i].end_after);
            EXPECT_EQ(read[i].has_path, copied[i].has_path);
            EXPECT_EQ(read[i].has_log_header, copied[i].has_log_header);
          }
        }
      }
    }
  }
  // Plain lines of the source make a paragraph that is a stretch of it, not a copy.
  const std::string text = "first line\nsecond\n\nthird\n";
  auto reader = StreamReader::from_str_borrowed(text);
  auto slicer = TextSlicer::with_dict_manager(nullptr, true, SlicingMode::Paragraph);
  slicer.set_exact_line_ends(true, true);
  const LineSourceScope source(slicer, text);
  std::vector<Slice> out;
  auto it = reader.iter_lines();
  while (auto line = it.next()) slicer.push_slices_by_mode(*line, out);
  slicer.flush_into(out);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out[0].text.is_borrowed());
  EXPECT_EQ(out[0].view().data(), text.data());
  EXPECT_EQ(out[0].view(), "first line\nsecond");
}

TEST(TextSlicerLine, EveryInputIsALineSliceFollowedByItsLineEnd) {
  auto r = slice_text("a\n\n  \nb", SlicingMode::Line, true);
  expect_slices(r.slices, {{"a", 1, 1, 1, SliceType::Line, false},
                           {"\n", 2, 1, 1, SliceType::Line, true},
                           {"", 3, 2, 2, SliceType::Line, false},
                           {"\n", 4, 2, 2, SliceType::Line, true},
                           {"  ", 5, 3, 3, SliceType::Line, false},
                           {"\n", 6, 3, 3, SliceType::Line, true},
                           {"b", 7, 4, 4, SliceType::Line, false}});
}

// ---- Automatic mode ----------------------------------------------------------------------------------------------

TEST(TextSlicerAuto, LineTypes) {
  struct Case {
    const char* line;
    std::optional<SliceType> type;
  } cases[] = {
      {"<html>", SliceType::HtmlBlock},
      {"<!DOCTYPE html>", SliceType::HtmlBlock},
      {"<svg width=1>", SliceType::HtmlBlock},
      {"<?xml version=1.0?>", SliceType::XmlBlock},
      {"<!doctype html>", std::nullopt},
      {"echo ${HOME}", SliceType::HtmlBlock},
      {"a #{x} b", SliceType::HtmlBlock},
      {"<br/>", SliceType::HtmlBlock},
      {"<h:form>", SliceType::HtmlBlock},
      {"note: a < b", std::nullopt},
      {"Tom &amp; Jerry", SliceType::HtmlBlock},
      {"x &#x41; y", SliceType::HtmlBlock},
      {"fish & chips", std::nullopt},
      {"diff --git a/x b/x", SliceType::GitDiffBlock},
      {"   <html>", SliceType::HtmlBlock},
      {"  indented", SliceType::CodeBlock},
      {"\tint x;", SliceType::CodeBlock},
      {"\xE3\x80\x80wide", SliceType::CodeBlock},
      {"plain", std::nullopt},
      {" \t ", std::nullopt},
  };
  auto slicer = TextSlicer::with_dict_manager(nullptr, true, SlicingMode::Auto);
  for (const auto& c : cases) EXPECT_EQ(slicer.auto_line_type(c.line), c.type) << c.line;
}

TEST(TextSlicerAuto, FrameworkStepComesAfterNamespacedTagsAndBeforeEntities) {
  auto slicer = TextSlicer::with_dict_manager(nullptr, true, SlicingMode::Auto);
  std::vector<std::string> seen;
  slicer.set_framework_matcher([&](std::string_view t) -> std::optional<SliceType> {
    seen.emplace_back(t);
    if (t.find("v-if") != std::string_view::npos) return SliceType::VueComponent;
    return std::nullopt;
  });
  EXPECT_EQ(slicer.auto_line_type("  <div v-if=x>&amp;  "), SliceType::VueComponent);
  EXPECT_EQ(seen.back(), "<div v-if=x>&amp;");  // the trimmed line
  EXPECT_EQ(slicer.auto_line_type("<h:form v-if=x>"), SliceType::HtmlBlock);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(slicer.auto_line_type("  v-if"), SliceType::VueComponent);  // before the indentation test
}

TEST(TextSlicerAuto, FirstMatchingRuleSetInListOrderNamesTheKind) {
  auto rule_set = [](const char* name, const char* type, const char* pattern) {
    auto c = parse_framework_config(std::string(R"({"name": ")") + name + R"(", "slice_type": ")" + type +
                                    R"(", "priority": 50, "rules": [{"type": "any", "patterns": [)" +
                                    R"({"pattern_type": "contains", "pattern": ")" + pattern + R"("}]}]})");
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  };
  std::vector<FrameworkDetectionConfig> configs;
  configs.push_back(rule_set("jinja", "JinjaTemplate", "{%"));
  configs.push_back(rule_set("blade", "BladeTemplate", "@if"));
  configs.push_back(rule_set("blade-late", "RazorTemplate", "@"));
  EXPECT_EQ(first_matching_config("{% if x %}", configs), SliceType::JinjaTemplate);
  EXPECT_EQ(first_matching_config("@if($x) {% x %}", configs), SliceType::JinjaTemplate);
  EXPECT_EQ(first_matching_config("@if($x)", configs), SliceType::BladeTemplate);
  EXPECT_EQ(first_matching_config("@model", configs), SliceType::RazorTemplate);
  EXPECT_EQ(first_matching_config("plain", configs), std::nullopt);

  auto slicer = TextSlicer::with_dict_manager(nullptr, true, SlicingMode::Auto);
  slicer.set_framework_matcher([&](std::string_view t) { return first_matching_config(t, configs); });
  auto out = std::vector<Slice>{};
  slicer.push_slices_by_mode(input("  @if($user) &amp;", 1), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].slice_type, SliceType::BladeTemplate);
}

TEST(TextSlicerAuto, TaggedLineEndsThePendingParagraphInInputOrder) {
  // The tagged line comes out where it stood: after the paragraph before it, before the one after it.
  auto r = slice_text("a\n<svg>\nb\n\n", SlicingMode::Auto, true);
  expect_slices(r.slices, {{"a", 1, 1, 1, SliceType::Paragraph, false},
                           {"\n", 2, 1, 1, SliceType::Line, true},
                           {"<svg>", 3, 2, 2, SliceType::HtmlBlock, false},
                           {"\n", 4, 2, 2, SliceType::Line, true},
                           {"b", 5, 3, 3, SliceType::Paragraph, false},
                           {"\n\n", 6, 4, 4, SliceType::Line, true}});
  EXPECT_TRUE(r.slices[2].text.is_borrowed());
}

// ---- Special-content flags ---------------------------------------------------------------------------------------

TEST(SpecialContent, FlagTable) {
  struct Case {
    std::string text;
    bool path, macros, compile, stack, log;
  } cases[] = {
      {"see /tmp", true, false, false, false, false},
      {"C:\\x", true, false, false, false, false},
      {"a:b", false, false, false, false, false},
      {"gcc -O2 -Wall -c foo.c -o foo.o", false, true, false, false, false},
      {"/usr/bin/gcc -O2 -Wall -c foo.c -o foo.o", true, true, true, false, false},
      {"/usr/bin/clang -c x.c -o x.o", true, false, false, false, false},
      {"Error in main", false, false, false, true, false},
      {"login failed", false, false, false, true, false},
      {"    at com.x.Y.run(Y.java:10)", false, false, false, true, false},
      {"[2024-01-02T03:04:05Z] build", false, false, false, false, true},
      {" [2024-01-02T03:04:05Z] build", false, false, false, false, false},
      {"[2024-01-02T03:04:05+00:00] build", false, false, false, false, false},
      {"hello world", false, false, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    auto f = detect_and_add_special_content(c.text, DictionaryManager::create());
    EXPECT_EQ(f.has_path, c.path) << c.text;
    EXPECT_EQ(f.has_macros, c.macros) << c.text;
    EXPECT_EQ(f.has_compile_cmd, c.compile) << c.text;
    EXPECT_EQ(f.has_stack_trace, c.stack) << c.text;
    EXPECT_EQ(f.has_log_header, c.log) << c.text;
  }
}

// Whether a compile command opens the text is read by hand before the pattern below is asked: the flag
// is the pattern's on stamps, runs of every shape, each tool name, bytes past ASCII where they decide.
TEST(SpecialContent, CompileCommandAsThePatternReads) {
  const ql::core::utils::Regex command(
      R"(^(?:\[[\d\-:TZ]+\]\s*)?([\w\-\./]+(?:gcc|g\+\+|clang|ld)(?:\s*[\w\-\./]+)*)\s+.*?\s+-c\s+.*?\s+-o\s+(\S+))");
  const std::string heads[] = {
      "/usr/bin/gcc", "x86_64-linux-gnu-g++", "bin/clang", "/usr/bin/ld", "gcc", "cc", "[1/20] /usr/bin/gcc",
      "[2024-01-02T03:04:05Z] /usr/bin/gcc", "[2024-01-02T03:04:05Z]\n\t./gcc", "[] /usr/bin/gcc", "[12]/bin/gcc",
      "  /usr/bin/gcc", "-- /usr/bin/clang", "\xd9\xa3/gcc", "[\xd9\xa3] /usr/bin/gcc", "[1]\xc2\x85/bin/gcc",
      "[1] \xe2\x80\x83/bin/gcc", "build", "a.ld", "+gcc", "x+g++", "", "[",
  };
  for (const std::string& head : heads) {
    for (const std::string tail : {" -O2 -c foo.c -o foo.o", " -c x.c -o x.o\nnext", "\n -c a -o b"}) {
      const std::string text = head + tail;
      EXPECT_EQ(detect_and_add_special_content(text, DictionaryManager::create()).has_compile_cmd,
                command.is_match(text))
          << text;
    }
  }
}

// A stack frame is read by hand where the pattern below matched (behind the byte test for "at " or "in "):
// every blank the pattern's \s takes, any byte before "at"/"in", and no frame without a name byte after
// the blanks.
TEST(SpecialContent, StackFrameAsThePatternReads) {
  const ql::core::utils::Regex frame(R"((?:at|in)\s+[\w:\(\)\[\]<>]+(?:\s+\(.*\))?)");
  const std::string cases[] = {
      "Error in main",  "caught  in\t\tfoo", "cat in <lambda>", "in -x and at -y", "at ", "in",
      "spin  (x)",      "in \r\n[0]",        "at \x0b x in ",  "rain in \xc3\xa9t\xc3\xa9", "plain text",
      "x at\fy in z",   "domain: in :ok",    "at\n\nat ]",       "in _under",       "    at com.x.Y.run(Y.java:10)",
      // Past ASCII: a name of another script, a no-break space among the blanks, a non-name byte.
      "x in \xc3\xa9t\xc3\xa9", "x at \xc2\xa0" "foo", "x in \xe2\x80\x94 y", "x in \xc2\x85\xd9\xa3",
  };
  const auto expect_as_pattern = [&](const std::string& text) {
    const bool held = text.find("at ") != std::string::npos || text.find("in ") != std::string::npos;
    EXPECT_EQ(detect_and_add_special_content(text, DictionaryManager::create()).has_stack_trace,
              held && frame.is_match(text))
        << text;
  };
  for (const auto& text : cases) expect_as_pattern(text);
  // Each at every place of a longer text: the text is read sixteen places at a time.
  for (const std::string part : {"in\v\vfoo", "at -", "sat\r\n", "bin (x)", "at\t-"}) {
    for (size_t pad = 0; pad < 34; ++pad) {
      expect_as_pattern(std::string(pad, '.') + part + std::string(20, '-') + " at ");
      expect_as_pattern("in +" + std::string(pad, 'x') + part);
    }
  }
}

TEST(SpecialContent, WithoutManagerOnlyPath) {
  auto f = detect_and_add_special_content("/usr/bin/gcc -O2 -Wall -c foo.c -o foo.o", nullptr);
  EXPECT_TRUE(f.has_path);
  EXPECT_FALSE(f.has_macros || f.has_compile_cmd || f.has_stack_trace || f.has_log_header);
  EXPECT_FALSE(detect_and_add_special_content("[2024-01-02T03:04:05Z] Error in main", nullptr).has_log_header);
}

TEST(SpecialContent, OptionsAndCommandsReachTheManager) {
  auto m = DictionaryManager::create();
  const std::string cmd = "/usr/bin/gcc -DENABLE_LOGGING=1 -fno-strict-aliasing -O2 -Wall -c foo.c -o foo.o";
  auto f = detect_and_add_special_content(cmd, m);
  EXPECT_TRUE(f.has_macros && f.has_compile_cmd);
  // Every option goes over in order; the manager keeps those of 10 bytes or more.
  EXPECT_EQ(m->key_of(KeyKind::Macro, "-DENABLE_LOGGING=1"), "$M1");
  EXPECT_EQ(m->key_of(KeyKind::Macro, "-fno-strict-aliasing"), "$M2");
  EXPECT_EQ(m->size(KeyKind::Macro), 2u);
  EXPECT_EQ(m->key_of(KeyKind::CompileCommand, cmd), "$C1");  // the whole line is the command
  EXPECT_EQ(m->size(KeyKind::CompileCommand), 1u);

  // No "-" in the text: nothing is handed over.
  auto quiet = DictionaryManager::create();
  detect_and_add_special_content("/usr/bin/gcc foo.c", quiet);
  EXPECT_EQ(quiet->size(KeyKind::Macro) + quiet->size(KeyKind::CompileCommand), 0u);
}

// The option and command flags, and what reaches the manager, are exactly what the two patterns find,
// whatever cheap test runs before them.
TEST(SpecialContent, OptionsAndCommandsMatchThePatternsExactly) {
  const ql::core::utils::Regex option_re(
      R"((-[DIULfWom][\w\.\-\+=]+|-std=\w+|-O[0-9z]+|-Wall|-Wextra|-fPIC|-fomit-frame-pointer|-pipe))");
  const ql::core::utils::Regex command_re(
      R"(^(?:\[[\d\-:TZ]+\]\s*)?([\w\-\./]+(?:gcc|g\+\+|clang|ld)(?:\s*[\w\-\./]+)*)\s+.*?\s+-c\s+.*?\s+-o\s+(\S+))");
  std::vector<std::string> texts = {
      "-pipe", "-std=c++20 main.cpp", "-O3", "-Oz", "-O", "-s", "-std=", "-Wextra-long-name", "-m64 -march=native",
      "-D", "-DX", "-I/usr/include/very/long", "-Lfoo-bar.baz", "--verbose --output", "a-b-c", "-", "--",
      "x -c y", "-o only", "-c -o", "gcc -c a.c -o a.o", "/opt/bin/x86_64-gcc -c a.c -o a.o",
      "[2024-01-02T03:04:05Z] /usr/bin/clang++ -Wall -c long_file.cc -o long_file.o",
      "ld -r -c x -o y", "cc-c -o", "\u2014Wall \u2212Wall", "-\xc3\xbc", "-f\xc3\xbcr-the-option",
      "line one -c\nline two -o out", "/usr/bin/gcc -c\tfile.c\t-o\tfile.o", "-ffunction-sections -fdata-sections",
      "-O2z3 -Ozz9x -pipes -pipe- -std=gnu++17-extra -std=_x -Wall-Werror=format -f -W= -o-",
      "c++ -DLONG_NAME_ONE=1 -I/usr/include/long/dir -DLONG_NAME_ONE=1 -Wl,-rpath,/opt/lib -mtune=generic-long",
      "--DLONG_NAME_TWO=2 ---Ifoo/bar/baz/qux -std=c++20\n-O3\n-DEND_OF_TEXT_OPTION",
  };
  // The dashes are found sixteen bytes at a time: each option, and a dash closing the text, at every place.
  for (size_t pad = 0; pad < 34; ++pad) {
    const std::string dots(pad, '.');
    texts.push_back(dots + "gcc -DLONG_OPTION_NAME=1 -c a.c -o a.o");
    texts.push_back("/usr/bin/gcc -c x.c " + dots + "-o x.o -I/usr/include/some/dir");
    texts.push_back(dots + "2025-06-24 status half-configured -");
    texts.push_back(dots + "-fsanitize=address-");
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto m = DictionaryManager::create();
    const auto flags = detect_and_add_special_content(text, m.get());
    const auto options = option_re.find_all(text);
    const auto commands = command_re.find_all(text);
    EXPECT_EQ(flags.has_macros, !options.empty());
    EXPECT_EQ(flags.has_compile_cmd, !commands.empty());
    size_t long_options = 0;
    for (const auto& o : options) {
      if (o.text.size() < 10) continue;
      EXPECT_TRUE(m->key_of(KeyKind::Macro, o.text));
      ++long_options;
    }
    EXPECT_LE(m->size(KeyKind::Macro), long_options);
    // The options reach the manager in the order the pattern finds them: keys are numbered that way.
    std::vector<std::string> keyed;
    for (const auto& o : options) {
      if (o.text.size() >= 10 && std::find(keyed.begin(), keyed.end(), o.text) == keyed.end()) keyed.emplace_back(o.text);
    }
    for (size_t k = 0; k < keyed.size(); ++k) EXPECT_EQ(m->key_of(KeyKind::Macro, keyed[k]), "$M" + std::to_string(k + 1));
    EXPECT_EQ(m->size(KeyKind::Macro), keyed.size());
    for (const auto& c : commands) {
      if (c.text.size() >= 10) EXPECT_TRUE(m->key_of(KeyKind::CompileCommand, c.text));
    }
  }
}

TEST(SpecialContent, SlicesCarryTheirFlagsAndParagraphsRegisterWhenFlushed) {
  auto m = DictionaryManager::create();
  auto slicer = TextSlicer::with_dict_manager(m, true, SlicingMode::Paragraph);
  std::vector<Slice> out;
  slicer.push_slices_by_mode(input("building", 1), out);
  slicer.push_slices_by_mode(input("cc -DFEATURE_FLAG_ON=1 x.c", 2), out);
  slicer.push_slices_by_mode(input("[2024-01-02T03:04:05Z] late stamp", 3), out);
  EXPECT_EQ(m->size(KeyKind::Macro), 0u);  // nothing reaches the manager before the paragraph ends
  slicer.flush_into(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].has_macros);
  EXPECT_FALSE(out[0].has_log_header);  // the anchored header test sees the paragraph's first line only
  EXPECT_FALSE(out[1].has_path);        // the line-feed slice carries no flags
  EXPECT_EQ(m->key_of(KeyKind::Macro, "-DFEATURE_FLAG_ON=1"), "$M1");

  auto lines = slice_text("Error in main\n[2024-01-02T03:04:05Z] ok\n", SlicingMode::Line, true, m);
  EXPECT_TRUE(lines.slices[0].has_stack_trace);
  EXPECT_TRUE(lines.slices[2].has_log_header);
  EXPECT_FALSE(lines.slices[3].has_log_header);
}

TEST(TextSlicer, IdsBelongToEachSlicer) {
  auto a = TextSlicer::with_dict_manager(nullptr, true, SlicingMode::Line);
  auto b = TextSlicer::with_dict_manager(nullptr, true, SlicingMode::Line);
  std::vector<Slice> out_a, out_b;
  a.push_slices_by_mode(input("x", 1, LineEnd::None), out_a);
  b.push_slices_by_mode(input("y", 1, LineEnd::None), out_b);
  EXPECT_EQ(out_a[0].id, 1u);
  EXPECT_EQ(out_b[0].id, 1u);
  auto moved = std::move(a);
  EXPECT_EQ(moved.next_id(), 2u);
  EXPECT_EQ(slicing_mode_from_u8(0), SlicingMode::Line);
  EXPECT_EQ(slicing_mode_from_u8(1), SlicingMode::Paragraph);
  EXPECT_EQ(slicing_mode_from_u8(7), SlicingMode::Auto);
}

// Turns step profiling on or off for a scope, then back to what it was.
class StepProfiling {
 public:
  explicit StepProfiling(bool on) : was_(ql::core::observability::step_profiling()) {
    ql::core::observability::set_step_profiling(on);
  }
  ~StepProfiling() { ql::core::observability::set_step_profiling(was_); }
  StepProfiling(const StepProfiling&) = delete;
  StepProfiling& operator=(const StepProfiling&) = delete;

 private:
  bool was_;
};

// With profiling on, every gathering step reaches the profile once, counted in batches, by the time the
// caller asks for the pending samples or the slicer ends.
TEST(TextSlicer, GatheringStepsReachTheProfile) {
  using ql::core::observability::profile_snapshot;
  auto count = [](const char* step) { return profile_snapshot()[step].count; };
  const StepProfiling profiling(true);
  const uint64_t push = count("slice_paragraph_push_time");
  const uint64_t flush_empty = count("slice_paragraph_flush_empty_time");
  const uint64_t empty = count("slice_paragraph_empty_time");
  {
    auto slicer = TextSlicer::with_dict_manager(nullptr, true, SlicingMode::Paragraph);
    std::vector<Slice> out;
    for (uint64_t n = 1; n <= 1500; ++n) slicer.push_slices_by_mode(input("some line", n), out);
    slicer.push_slices_by_mode(input("", 1501), out);
    slicer.record_pending_profile();
    EXPECT_EQ(count("slice_paragraph_push_time") - push, 1500u);
    EXPECT_EQ(count("slice_paragraph_flush_empty_time") - flush_empty, 1u);
    slicer.push_slices_by_mode(input("", 1502), out);
    TextSlicer moved(std::move(slicer));
    moved.push_slices_by_mode(input("", 1503), out);
  }
  EXPECT_EQ(count("slice_paragraph_empty_time") - empty, 2u);
  EXPECT_EQ(count("slice_paragraph_push_time") - push, 1500u);
}

// With profiling off (the default) the steps take no samples, and the slices are the same as with it on;
// a slicer made while it was off takes samples from the moment it is turned on.
TEST(TextSlicer, GatheringStepsTakeNoSamplesWithProfilingOff) {
  using ql::core::observability::profile_snapshot;
  auto count = [](const char* step) { return profile_snapshot()[step].count; };
  auto slice_texts = [](bool profiled) {
    const StepProfiling profiling(profiled);
    auto slicer = TextSlicer::with_dict_manager(nullptr, true, SlicingMode::Paragraph);
    std::vector<Slice> out;
    for (uint64_t n = 1; n <= 1200; ++n) slicer.push_slices_by_mode(input(n % 7 == 0 ? "" : "some line", n), out);
    slicer.record_pending_profile();
    std::vector<std::string> texts;
    for (const Slice& s : out) texts.emplace_back(s.view());
    return texts;
  };
  const uint64_t push = count("slice_paragraph_push_time");
  const uint64_t flush_empty = count("slice_paragraph_flush_empty_time");
  const std::vector<std::string> unprofiled = slice_texts(false);
  EXPECT_EQ(count("slice_paragraph_push_time"), push);
  EXPECT_EQ(count("slice_paragraph_flush_empty_time"), flush_empty);
  EXPECT_EQ(slice_texts(true), unprofiled);
  EXPECT_GT(count("slice_paragraph_push_time"), push);
  EXPECT_GT(count("slice_paragraph_flush_empty_time"), flush_empty);

  const uint64_t push_later = count("slice_paragraph_push_time");
  {
    const StepProfiling off(false);
    auto slicer = TextSlicer::with_dict_manager(nullptr, true, SlicingMode::Paragraph);
    std::vector<Slice> out;
    slicer.push_slices_by_mode(input("before", 1), out);
    const StepProfiling on(true);
    slicer.push_slices_by_mode(input("after", 2), out);
    slicer.record_pending_profile();
    EXPECT_EQ(count("slice_paragraph_push_time") - push_later, 1u);
  }
}
