#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utils/tool_signs.hpp"

namespace {

using ql::core::utils::ToolSigns;

TEST(ToolSigns, LineOpeningsAndWholeWords) {
  static const ToolSigns signs = {"Plan: \\d+ to add", "protoc", "^##\\[error\\]"};
  struct Case {
    std::string text;
    bool found;
  };
  const Case cases[] = {
      {"Plan: 3 to add, 0 to change", true},
      {"x\n   Plan: 3 to add", true},                      // blanks before a sign
      {"2026-12-14T17:42:02Z INFO Plan: 3 to add", false},  // inside another tool's line
      {"$ protoc --cpp_out=gen a.proto", false},            // the prompt is no blank
      {"protoc --cpp_out=gen a.proto", true},
      {"protocols/routed.h\n", false},                      // a sign ending in a letter ends a word
      {"protoc", true},
      {"##[error]boom", true},
      {"  ##[error]boom", false},                           // "^": no blanks allowed
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(signs.found_in(c.text), c.found) << c.text;
}

// Reading only the lines that hold one of the given bytes finds the line starts the whole text's
// matches give: on the first line, after a CRLF, on the last line without its line feed, and not where a
// line holds the byte without the sign or the sign's byte stands past another line's.
TEST(ToolSigns, LineStartsHoldingMatchTheWholeTextsReading) {
  static const ToolSigns prompts = {R"(^[^ \t\n$#]*\$[ \t]+[^ \t\n])"};
  static const ToolSigns fences = {R"(^(?:```|~~~))"};
  const std::string texts[] = {
      "$ make\nok\n",
      "dev@box:~/src$ cargo build\r\n   Compiling a v0.1.0\r\nuser@host:~$ ls -l",
      "price $5\nPATH=$HOME/bin\n# $ not a prompt\n$\n$ \n$  \tx\nnext$ y\n",
      "no sign here\njust text\n",
      "```\n$ make\n```\ntext ` and ~ inline\n~~~ yaml\na: 1\n~~~",
      "\n\n$ a\n\n$ b\n",
      "",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(prompts.line_starts_holding(text, "$"), prompts.line_starts(text)) << text;
    EXPECT_EQ(fences.line_starts_holding(text, "`~"), fences.line_starts(text)) << text;
  }
  EXPECT_EQ(prompts.line_starts_holding(texts[1], "$"), (std::vector<size_t>{0, 51}));
  EXPECT_EQ(fences.line_starts_holding(texts[4], "`~"), (std::vector<size_t>{0, 11, 35, 49}));
}

}  // namespace
