/*
 * Runs the ANSI cleaner plugin on short texts and compares the exact bytes that come back. The
 * table in the Compress test goes through the compress helper, which also checks which plugin is
 * credited with the result. The other tests call the plugin directly for detection, its fixed
 * answers, normalize and decompress, and the last one holds detection against the shared escape
 * pattern.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "plugin_test_support.hpp"
#include "plugins/ansi_cleaner_plugin/types.hpp"

using namespace ql::core;
using ql::plugins::ansi_cleaner_plugin::AnsiCleanerPlugin;

namespace {

using ql::test::slice_of;

// The name check applies to unchanged and empty texts too. It is an EXPECT, so the text is still
// returned and compared when the name is wrong.
std::string compress(std::string_view text) {
  const auto out = ql::test::compress_single_text(AnsiCleanerPlugin(), text);
  EXPECT_EQ(out.plugin_name, std::optional<std::string_view>("ansi_cleaner"));
  return out.text;
}

// For 100 bytes this gives twenty five-byte colour codes and no padding; for 7, one colour code
// and one two-byte escape. The padding literal is split because "A" is a hex digit and would be
// read as part of \x1b.
std::string colours(size_t bytes) {
  std::string out;
  while (out.size() + 5 <= bytes) out += "\x1b[31m";
  while (out.size() < bytes) out += "\x1b" "A";  // two-byte escapes pad to the exact size
  return out;
}

struct Case {
  const char* label;
  std::string input;
  std::string expected;
};

// In the "only redraws" row the count covers the whole input: seven four-byte codes make 28, and
// the redraw line adds 8 with its line feed, giving 36. In the row with 100 colour bytes and a
// line feed, the feed is not counted. A five-byte input is shorter than any note, so it comes back
// as it was.
TEST(AnsiCleaner, Compress) {
  const std::string only_colours = colours(100);
  // The expected notes below spell out 100, so a wrong size from the helper ends the test here.
  ASSERT_EQ(only_colours.size(), 100u);
  const std::vector<Case> cases = {
      {"plain single line unchanged", "plain", "plain"},
      {"colour codes removed", "\x1b[31mred\x1b[0m\n", "red\n"},
      {"two-byte escape removed", "a\x1b" "Mb\n", "ab\n"},
      {"lone escape stays", "a\x1b(b\n", "a\x1b(b\n"},
      {"redraw keeps the last state", "x\n10%\r55%\r 100% done \ny\n", "x\n100% done\ny\n"},
      {"redraw with colours", "\x1b[2K10%\r\x1b[2K100%\n", "100%\n"},
      {"CR ending the text is a line end", "\x1b[1mbuild\x1b[0m\nWorking...\r", "build\nWorking...\r"},
      {"CR LF kept", "\x1b[1mok\x1b[0m\r\nnext\r\n", "ok\r\nnext\r\n"},
      {"missing final line feed stays missing", "\x1b[1ma\x1b[0m\nb", "a\nb"},
      {"line with blank last state dropped", "\x1b[0ma\nspin\r  \nb\n", "a\nb\n"},
      {"blank lines and blank-only lines stay", "\x1b[0ma\n\n   \nb\n", "a\n\n   \nb\n"},
      {"only colours, no line feed", only_colours, "[stripped: 100 ANSI bytes]"},
      {"only colours, then a line feed", only_colours + "\n", "[stripped: 100 ANSI bytes]\n"},
      {"note longer than the input: input kept", "\x1b[0m\n", "\x1b[0m\n"},
      {"only redraws", "\x1b[0m\x1b[0m\x1b[0m\x1b[0m\x1b[0m\x1b[0m\x1b[0m10%\r   \n", "[stripped: 36 ANSI bytes]\n"},
      {"blank input is not noted", "   \n", "   \n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(compress(c.input), c.expected) << c.label;
}

// Confidence is 0.1 for unclaimed texts as well; an ESC followed by a space, or a bracket code
// without ESC, is not claimed.
TEST(AnsiCleaner, DetectClaimsEscapeSequencesOnly) {
  const AnsiCleanerPlugin plugin;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\x1b[31mred", true}, {"a\x1b" "Mb", true}, {"lone \x1b here", false}, {"[31m no escape", false}, {"", false}};
  for (const auto& [text, claims] : cases) {
    const auto d = plugin.detect(slice_of(text));
    EXPECT_EQ(d.claims, claims) << text;
    EXPECT_FLOAT_EQ(d.confidence, 0.1f) << text;
  }
}

TEST(AnsiCleaner, InterfaceAnswers) {
  const AnsiCleanerPlugin plugin;
  EXPECT_EQ(plugin.name(), "ansi_cleaner");
  EXPECT_EQ(plugin.priority(), 255);
  EXPECT_EQ(plugin.next_plugins(), std::vector<std::string_view>{"smart_path"});
  // Unlike compress, normalize keeps the carriage return redraw: "10%\rx" is not reduced to "x".
  EXPECT_EQ(plugin.normalize("\x1b[1mbold\x1b[0m\r\n10%\rx"), "bold\r\n10%\rx");
}

// Even the stripped note and dictionary-like marks such as "$P1" come back unchanged, so removed
// escapes are not restored.
TEST(AnsiCleaner, DecompressLeavesEveryByteAsGiven) {
  const AnsiCleanerPlugin plugin;
  const dictionary_engine::Dictionary dictionary;
  for (const std::string text : {"$P1 and $$ stay\r\nlast\r", "no final line feed", "\x1b[31mred\x1b[0m\n",
                                 "[stripped: 4 ANSI bytes]\n", ""}) {
    EXPECT_EQ(plugin.decompress(text, dictionary), text);
  }
}

}  // namespace

// Detection against the escape pattern alone, over texts with and without ESC and near misses.
TEST(AnsiCleaner, DetectAgreesWithTheEscapePattern) {
  const std::vector<std::string> texts = {"", "plain", "\x1b", "\x1b[", "\x1b[0m", "x\x1b[31;1mred", "\x1b" "7",
                                          "[31m naked", "\xC2\x9B" "31m", "\x1b]0;title\x07", "\x1b[?25l", "\x1bx",
                                          std::string(40, 'a') + "\x1b[K"};
  const ql::plugins::ansi_cleaner_plugin::AnsiCleanerPlugin plugin;
  for (const std::string& text : texts) {
    // The expected value is computed from the pattern itself, so a change to ansi_re that detect
    // does not follow fails here.
    EXPECT_EQ(plugin.detect(ql::test::slice_of(text)).claims, ql::core::utils::ansi_re().is_match(text)) << text;
  }
}
