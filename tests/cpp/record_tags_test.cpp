#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/utils/line_rewrite.hpp"
#include "core/utils/pipeline_marker.hpp"
#include "core/utils/record_tags.hpp"
#include "core/utils/text_utils.hpp"

namespace {

namespace utils = ql::core::utils;

TEST(LineRewrite, EveryLineKeepsItsOwnEnd) {
  auto upper_x = [](std::string_view line, std::string& out) {
    if (line != "x") return false;
    out += "X";
    return true;
  };
  struct Case {
    const char* in;
    const char* out;  // nullptr: untouched
  } cases[] = {
      {"x", "X"},
      {"x\n", "X\n"},
      {"a\r\nx\r\nb", "a\r\nX\r\nb"},
      {"x\r", nullptr},  // a lone CR is content
      {"a\nb\n", nullptr},
      {"\n\nx\n\n", "\n\nX\n\n"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = utils::rewrite_lines(c.in, upper_x);
    if (c.out == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.out);
    }
  }
}

TEST(RecordTags, EscapeAndRestoreAreInverse) {
  utils::RecordTags tags({"$W|A|", "JUNIT|SUMMARY|", "$JSON|"});
  struct Case {
    const char* in;
    const char* escaped;
  } cases[] = {
      {"$W|A|x\n", "\\$W|A|x\n"},
      {"a\n\\$W|A|x\r\nb", "a\n\\\\$W|A|x\r\nb"},
      {"x $W|A|y\n", "x $W|A|y\n"},  // not at a line start
      {"JUNIT|SUMMARY|", "\\JUNIT|SUMMARY|"},
      {"\\\\\\", "\\\\\\"},
      {"$W|B|x", "$W|B|x"},
      {"$JSON|{}\n$JSON|[]", "\\$JSON|{}\n\\$JSON|[]"},
  };
  for (const auto& c : cases) {
    std::string escaped = tags.escape(c.in).value_or(c.in);
    EXPECT_EQ(escaped, c.escaped) << c.in;
    EXPECT_EQ(tags.restore(escaped).value_or(escaped), c.in) << c.in;
  }
  EXPECT_FALSE(tags.escape("plain\ntext\n").has_value());
  EXPECT_FALSE(tags.restore("$W|A|written by the plugin\n").has_value());
  EXPECT_TRUE(tags.starts_with_tag("$W|A|1"));
  EXPECT_FALSE(tags.starts_with_tag("\\$W|A|1"));
  EXPECT_TRUE(utils::RecordTags().empty());
}

}  // namespace

namespace {

// Every text over a small alphabet of the bytes the escapes care about, up to `length` bytes.
template <typename Fn>
void for_each_small_text(std::string_view alphabet, size_t length, Fn&& fn) {
  std::string text;
  std::function<void()> grow = [&] {
    fn(text);
    if (text.size() == length) return;
    for (char c : alphabet) {
      text.push_back(c);
      grow();
      text.pop_back();
    }
  };
  grow();
}

}  // namespace

TEST(RecordTags, RestoreUndoesEscapeOnEveryShortText) {
  utils::RecordTags tags({"#R|"});
  for_each_small_text(std::string_view("#R|\\ \t\r\n\x1b[0m", 12), 5, [&](const std::string& text) {
    const std::string escaped = tags.escape(text).value_or(text);
    ASSERT_EQ(tags.restore(escaped).value_or(escaped), text) << testing::PrintToString(text);
    // A decoder never meets a tag of the user's own at a line start, nor after a carriage return, nor
    // once terminal escapes are stripped.
    for (const std::string& seen : {escaped, utils::strip_ansi(escaped)}) {
    utils::for_each_line(seen, [&](const utils::TextLine& line) {
      size_t start = 0;
      while (true) {
        const size_t cr = line.content.find('\r', start);
        const std::string_view segment = line.content.substr(start, cr == std::string_view::npos ? cr : cr - start);
        EXPECT_FALSE(tags.starts_with_tag(segment)) << testing::PrintToString(text);
        if (cr == std::string_view::npos) break;
        start = cr + 1;
      }
      return true;
    });
    }
  });
}

// The lines of a text are escaped each on its own: a short text's escape, read byte by byte, is what it
// gets after lines that hold no tag, wherever it then stands against the blocks the line feeds and
// carriage returns are searched in (sixteen and 64 bytes).
TEST(RecordTags, EscapeOfALineIsTheSameAfterAnyLinesBefore) {
  utils::RecordTags tags({"#R|"});
  for (size_t filler : {0, 13, 14, 15, 16, 17, 31, 47, 63, 64, 100, 123, 126, 130}) {
    for (std::string_view end : {"\n", "\r\n"}) {
      const std::string before = std::string(filler, 'a') + std::string(end);
      for_each_small_text(std::string_view("#R|\\ \r\n\x1b[0m", 11), 4, [&](const std::string& text) {
        const std::string alone = tags.escape(text).value_or(text);
        const std::string whole = before + text;
        ASSERT_EQ(tags.escape(whole).value_or(whole), before + alone) << filler << testing::PrintToString(text);
      });
    }
  }
}

// A line starts with a tag when one of the tags is its prefix: tags sharing their first bytes, a tag of one
// byte, lines shorter than a tag and empty lines alike.
TEST(RecordTags, StartsWithTagIsAPrefixOfTheLine) {
  const std::vector<std::string_view> list = {"PG|", "PGX|", "PY|", "!", "$W|A|", "$W|B|"};
  const utils::RecordTags tags(list);
  for_each_small_text("PGXY|!$WAB", 6, [&](const std::string& line) {
    bool expected = false;
    for (std::string_view t : list) expected = expected || std::string_view(line).starts_with(t);
    EXPECT_EQ(tags.starts_with_tag(line), expected) << line;
  });
}

TEST(PipelineMarkers, RestoreUndoesEscapeOnEveryShortText) {
  for_each_small_text(std::string_view("$PL\\ \t\r\n\x1b[m", 11), 6, [&](const std::string& text) {
    const std::string escaped = utils::escape_pipeline_markers(text);
    ASSERT_EQ(utils::restore_pipeline_markers(escaped), text) << testing::PrintToString(text);
    // Once escapes are stripped, restoring writes no tag the user did not write.
    const std::string stripped = utils::strip_ansi(escaped);
    EXPECT_EQ(utils::restore_pipeline_markers(stripped).find(utils::kPipelineTag), std::string::npos)
        << testing::PrintToString(text);
  });
}

// Reading only the lines that hold a needle, or jumping from one line start with a prefix to the next,
// sees what a walk over every line sees: the same lines, cut the same way, so the rewrites are equal.
TEST(LineRewrite, JumpingToMarkedLinesMatchesWalkingEveryLine) {
  for_each_small_text(std::string_view("$Px\r\n", 5), 7, [&](const std::string& text) {
    auto mark = [](std::string_view line, std::string& out) {
      if (line.find("$P") == std::string_view::npos) return false;
      out.append("<").append(line).append(">");
      return true;
    };
    EXPECT_EQ(utils::rewrite_lines_holding(text, "$P", mark), utils::rewrite_lines(text, mark))
        << testing::PrintToString(text);
    auto mark_start = [](std::string_view line, std::string& out) {
      if (!line.starts_with("$P")) return false;
      out.append("<").append(line).append(">");
      return true;
    };
    EXPECT_EQ(utils::rewrite_lines_starting_with(text, "$P", mark_start), utils::rewrite_lines(text, mark_start))
        << testing::PrintToString(text);

    std::vector<size_t> walked, jumped;
    size_t start = 0;
    while (start < text.size()) {
      const size_t at = start;
      if (utils::line_at(text, start).content.starts_with("$P")) walked.push_back(at);
    }
    for (size_t at = 0; (at = utils::next_line_start_with(text, "$P", at)) != std::string::npos; ++at) {
      jumped.push_back(at);
    }
    EXPECT_EQ(jumped, walked) << testing::PrintToString(text);
  });
}
