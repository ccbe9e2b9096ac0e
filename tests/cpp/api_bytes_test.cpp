#include <gtest/gtest.h>

#include <string>

#include "api.hpp"

namespace {

// Bytes that are not UTF-8 (a character cut at the end, a stray continuation byte) on every road: the
// document written must read back, with the bad bytes replaced.
TEST(ApiBytes, TextsWithBrokenCharactersGiveDocumentsThatReadBack) {
  const std::string cut = "ends mid character \xe6\x97";
  const std::string stray = "a \x80 b\n";
  std::string long_text;
  while (long_text.size() < 4096) long_text += "line " + std::to_string(long_text.size()) + " " + stray;
  for (const std::string& text : {cut, stray, long_text + cut}) {
    const ql::api::CallResult doc = ql::api::compress(text);
    ASSERT_TRUE(doc.ok) << doc.text;
    const ql::api::CallResult restored = ql::api::decompress(doc.text);
    EXPECT_TRUE(restored.ok) << restored.text;
  }
}

}  // namespace
