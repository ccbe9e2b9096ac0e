#include <gtest/gtest.h>

#include <string>

#include "core/utils/pipeline_marker.hpp"

namespace {

namespace utils = ql::core::utils;

// A pipeline-tag line as the timestamp converter writes it: the short form, then its rest.
std::string converter_line(std::string_view offset, std::string_view rest) {
  std::string line(offset);
  if (!line.empty()) line += ' ';
  line += "$PL";
  if (!rest.empty()) line += " " + std::string(rest);
  return line;
}

TEST(PipelineMarker, RestoresOnlyWhereTheConverterWritesIt) {
  struct Case {
    const char* stored;
    const char* text;
  } cases[] = {
      {"$PL build", "[Pipeline] build"},
      {"$PL", "[Pipeline]"},
      {"a\n$PL\r\nb", "a\n[Pipeline]\r\nb"},
      {"[T+0ms] $PL deploy\n", "[T+0ms] [Pipeline] deploy\n"},
      {"[T+-250ms] $PL\n", "[T+-250ms] [Pipeline]\n"},
      {"$PL $PL x", "[Pipeline] $PL x"},  // only the leading one is the converter's
      {"x$PL", "x$PL"},
      {"echo $PL done", "echo $PL done"},
      {"$PLAN ready", "$PLAN ready"},
      {"[T+ms] $PL", "[T+ms] $PL"},
      {"[T+5ms]$PL", "[T+5ms]$PL"},
      {"$PL\\ literal", "$PL literal"},
      {"$PL\\\\\\", "$PL\\\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utils::restore_pipeline_markers(c.stored), c.text) << c.stored;
    // The form that skips the copy says "unchanged" exactly when the text stays as it is.
    const auto changed = utils::restore_pipeline_markers_if_changed(c.stored);
    EXPECT_EQ(changed.value_or(c.stored), c.text) << c.stored;
    EXPECT_EQ(changed.has_value(), std::string_view(c.stored) != c.text) << c.stored;
  }
  // '$' and '[' together make a text worth reading line by line; with no marker it stays untouched.
  EXPECT_EQ(utils::restore_pipeline_markers_if_changed("cost $5 [x]\n\x1b[0m$ and [T+1ms] $PLAN\n"), std::nullopt);
  EXPECT_EQ(utils::restore_pipeline_markers(converter_line("", "Start of Pipeline")), "[Pipeline] Start of Pipeline");
  EXPECT_EQ(utils::restore_pipeline_markers(converter_line("[T+12ms]", "")), "[T+12ms] [Pipeline]");
}

TEST(PipelineMarker, UserTextSurvivesEscapeAndRestore) {
  const std::string user =
      "$PL build\n$PL\n$PL\\\n$PL\\\\ x\r\n[T+5ms] $PL y\n[T+-1ms] $PL\\ z\nx$PL\n$PLx\n  $PL indented\n$PL";
  std::string escaped = utils::escape_pipeline_markers(user);
  EXPECT_EQ(escaped.find("\n$PL build"), std::string::npos);
  EXPECT_EQ(utils::restore_pipeline_markers(escaped), user);
  EXPECT_EQ(utils::escape_pipeline_markers("no tag here"), "no tag here");
  // Nothing is made for a text whose short forms stand where none is escaped; otherwise the same escape.
  for (std::string_view untouched : {"no tag here", "x$PL\n$PLx\n", "cost $PLAN [T+1ms] x $PL\n"}) {
    EXPECT_EQ(utils::escape_pipeline_markers_if_needed(untouched), std::nullopt) << untouched;
  }
  EXPECT_EQ(utils::escape_pipeline_markers_if_needed(user), escaped);
  // What the converter writes after an offset prefix: a user's own short form there is escaped.
  for (std::string rest : {"$PL", "$PL next", "$PL\\ next", "$PLAN", "other"}) {
    std::string line = "[T+0ms] " + utils::escape_leading_pipeline_marker(rest);
    EXPECT_EQ(utils::restore_pipeline_markers(line), "[T+0ms] " + rest) << rest;
  }
}

}  // namespace
