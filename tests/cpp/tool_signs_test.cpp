#include <gtest/gtest.h>

#include <string>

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

}  // namespace
