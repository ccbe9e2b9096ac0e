#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/text_slicer/slice.hpp"
#include "plugin_test_support.hpp"
#include "plugins/smart_code_plugin/types.hpp"

using namespace ql::plugins::smart_code_plugin;
using ql::core::dictionary_engine::Dictionary;
using ql::core::dictionary_engine::DictionaryEngine;
using ql::core::text_slicer::SliceType;
using ql::test::ManagedRoad;
using ql::test::slice_of;

namespace {

std::string encode(std::string_view line) {
  DictionaryEngine bare;
  std::string out;
  encode_line(line, bare, out);
  return out;
}

std::string restore(std::string_view line, const Dictionary& dictionary = {}) {
  std::string out;
  restore_line(line, dictionary, out);
  return out;
}

}  // namespace

TEST(SmartCode, Detection) {
  const SmartCodePlugin plugin;
  struct Case {
    std::string_view text;
    SliceType type;
    bool claims;
  };
  const std::vector<Case> cases = {
      {"", SliceType::CodeBlock, true},
      {"", SliceType::SvelteComponent, true},
      {"import os\n", SliceType::Paragraph, true},
      {"const x = 1;", SliceType::Line, true},
      {"public class A {}", SliceType::Line, true},
      {"imported 3 files\n", SliceType::Paragraph, false},
  };
  for (const Case& c : cases) {
    auto slice = slice_of(c.text);
    slice.slice_type = c.type;
    const auto d = plugin.detect(slice);
    EXPECT_EQ(d.claims, c.claims) << c.text;
    EXPECT_FLOAT_EQ(d.confidence, 0.8f);
  }
}

TEST(SmartCode, LineEncodingWithoutDictionary) {
  struct Case {
    std::string_view line, encoded;
  };
  const std::vector<Case> cases = {
      {"        return value;", "        return value;"},  // a run of spaces reads as one token: no marker
      {"a = 1", "a = 1"},
      {"\t\tx", "\t\tx"},
      {"cost: $5", "cost: $$5"},
      {"$PK1 and $$ and $S|4", "$$PK1 and $$$$ and $$S|4"},
      {"x =  10", "x =  10"},  // a count before a digit would read on into it
      {"x =  y", "x =  y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.line), c.encoded) << c.line;
    EXPECT_EQ(restore(c.encoded), c.line) << c.line;
  }
  // A long run reads as one token too; markers of stored documents still read back.
  const std::string long_run = "a" + std::string(kMaxSpaceRun * 2 + 1, ' ') + "b";
  EXPECT_EQ(encode(long_run), long_run);
  EXPECT_EQ(restore("a$S|256$S|256 b"), long_run);
  EXPECT_EQ(restore("$S|8return value;"), "        return value;");
}

TEST(SmartCode, RestoreCopiesWhatItNeverWrites) {
  struct Case {
    std::string_view encoded, restored;
  };
  const std::vector<Case> cases = {
      {"abc", "abc"},
      {"$Sx and $", "$Sx and $"},
      {"$S|", "$S|"},
      {"$S|1x", "$S|1x"},
      {"$S|257", "$S|257"},
      {"$S|02", "$S|02"},
      {"$S|18446744073709551616", "$S|18446744073709551616"},
      {"$P12 $M3 $PK", "$P12 $M3 $PK"},
      {"$PK99", "$PK99"},  // unknown package key stays
      {"$S|3x$$", "   x$"},
  };
  for (const Case& c : cases) EXPECT_EQ(restore(c.encoded), c.restored) << c.encoded;
}

TEST(SmartCode, LongIdentifiersBecomePackageKeys) {
  ManagedRoad<SmartCodePlugin> road;
  const std::string text =
      "import x\n"
      "v = findByUserIdAndReadFalse(id) + findByUserIdAndReadFalse(id2)\n"
      "HashMap implements ValueError IllegalArgumentException MyParserFault BuildWarning notificationPublisherRegistryImpl\n"
      "    userAccountServiceFactory.start() userAccountServiceFactory.start() getUserName()\n";
  const std::string encoded = road.compress(text);
  const auto snapshot = road.manager->snapshot();
  ASSERT_EQ(snapshot.packages.size(), 3u) << encoded;
  std::string key_of_get;
  for (const auto& [key, value] : snapshot.packages) {
    if (value == "findByUserIdAndReadFalse") key_of_get = key;
  }
  ASSERT_FALSE(key_of_get.empty());
  EXPECT_NE(encoded.find("v = " + key_of_get + "(id) + " + key_of_get + "(id2)\n"), std::string::npos) << encoded;
  EXPECT_NE(encoded.find("HashMap implements ValueError IllegalArgumentException MyParserFault BuildWarning $PK"),
            std::string::npos)
      << encoded;
  // Indentation stays as written; a name that reads as few tokens as a key ("get", "User", "Name") stays.
  EXPECT_NE(encoded.find("\n    $PK"), std::string::npos) << encoded;
  EXPECT_NE(encoded.find(".start() getUserName()\n"), std::string::npos) << encoded;
  EXPECT_EQ(road.restore(encoded), text);
}

TEST(SmartCode, DecoderTouchesOnlyItsOwnRecords) {
  ManagedRoad<SmartCodePlugin> road;
  struct Case {
    const char* label;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no final line feed",
       "import a\n        return currentUserSessionIdentifierNameForTheRequest;\n        x = currentUserSessionIdentifierNameForTheRequest + $y"},
      {"crlf kept",
       "import a\r\n        return currentUserSessionIdentifierNameForTheRequest;\r\n        x =  currentUserSessionIdentifierNameForTheRequest\r\n"},
      {"tabs and dollars",
       "function f() {\n\t\techo $$ $PK1 $S|4\n                deeplyIndentedCallForTheSession();\n"
       "                deeplyIndentedCallForTheSession();\n                deeplyIndentedCallForTheSession();\n}\n"},
  };
  for (const Case& c : cases) {
    const std::string encoded = road.compress(c.text);
    EXPECT_TRUE(encoded.starts_with("$CODE|")) << c.label << ": " << encoded;
    // Text around the record, holding what the decoder reads inside records, comes back as it stands.
    const std::string around = "echo $$ and $S|4 and $PK1\n" + encoded + "\nafter $S|8 $$\n";
    const std::string expected = "echo $$ and $S|4 and $PK1\n" + c.text + "\nafter $S|8 $$\n";
    EXPECT_EQ(road.restore(around), expected) << c.label;
  }
  // Text that holds no header is returned as it stands.
  EXPECT_EQ(road.restore("echo $$\n$S|8x\n"), "echo $$\n$S|8x\n");
  // An escaped header is no header; a count beyond the lines present stops at the text's end.
  EXPECT_EQ(road.restore("\\$CODE|1\n$S|4x\n"), "\\$CODE|1\n$S|4x\n");
  EXPECT_EQ(road.restore("$CODE|999999999999\n$S|4x"), "    x");
  EXPECT_EQ(road.restore("$CODE|x\n$S|4x"), "$CODE|x\n$S|4x");
}

TEST(SmartCode, RefusedRewriteKeepsTheRawInput) {
  ManagedRoad<SmartCodePlugin> road;
  for (std::string_view text : {"import a", "const $x = 1;\n", "", "import os\n  const maintainers =  12;\r\n\tx\n"}) {
    EXPECT_EQ(road.compress(text), text);
    EXPECT_EQ(road.restore(text), text);
  }
}

namespace {

// Detection of plain slices against its first form: the words sought one by one as written.
TEST(SmartCodeDetect, AgreesWithTheWordsSoughtOneByOne) {
  const std::vector<std::string_view> words = {"public class", "function ", "const ", "import "};
  std::vector<std::string> texts = {"", "plain text", "constant", "imports", "functional", "public  class",
                                    "git status\nOn branch x\n\tmodified:   src/a.cpp"};
  for (std::string_view w : words) {
    for (const std::string& v : ql::test::ascii_case_variants(w)) {
      texts.push_back(v + "x");
      texts.push_back("a line long enough to cross a block: " + v + "and more after it");
    }
  }
  const SmartCodePlugin plugin;
  for (const std::string& text : texts) {
    bool want = false;
    for (std::string_view w : words) want |= text.find(w) != std::string_view::npos;
    EXPECT_EQ(plugin.detect(ql::test::slice_of(text)).claims, want) << text;
  }
}

}  // namespace

TEST(SmartCode, KeptIdentifiers) {
  struct Case {
    std::string_view name;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"Traceback", true},          {"UncaughtException", true}, {"Throwable", true},
      {"StopAsyncIteration", true}, {"myCustomError", true},     {"io_fault_Warning", true},
      {"traceback", false},         {"throwable", false},        {"_Traceback", false},
      {"TracebackX", false},        {"Thrown", false},           {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_kept_identifier(c.name), c.kept) << c.name;
}

// A long identifier becomes a key wherever it stands unless a word character comes right before it (it is
// then part of a longer word, copied whole); every byte around it keeps its place, and the line reads back.
TEST(SmartCode, KeysAndTheBytesAroundThemReadBack) {
  const std::string name = "notificationPublisherRegistryImpl";
  struct Case {
    std::string line;
    size_t keys;
  };
  std::vector<Case> cases = {
      {name, 1},
      {"$" + name + "$", 1},
      {name + "$" + name, 2},
      {"\u00e9" + name, 0},         // a non-ASCII letter before: one word
      {"9" + name, 0},              // a digit before: one word
      {"\u2014" + name + "()", 1},  // a non-ASCII dash before: not a word character
      {"\xff" + name, 1},           // an invalid byte before
      {"x\u00a0" + name + "\u00e9 y", 1},
      {"\t" + name + "   " + name + "  7 $$", 2},
      {"a.b(" + name + ", " + std::string(300, ' ') + name + ");", 2},
      {"abcdefgh" + name, 1},  // one longer word
      {"maintainers " + name + " 123456789 x_" + name + " 9" + name, 2},
  };
  // The name at every place of an 8-byte block, after bytes that open no word and after short words.
  for (std::string_view before : {"", "(", "  ", "word ", "abcdefgh ", "\u00e9 ", "$ "}) {
    for (size_t pad = 0; pad <= 9; ++pad) {
      cases.push_back({std::string(before) + std::string(pad, '.') + name + (pad % 2 ? "" : ");"), 1});
    }
  }
  for (const Case& c : cases) {
    ManagedRoad<SmartCodePlugin> road;
    std::string encoded;
    encode_line(c.line, road.dict, encoded);
    size_t keys = 0;  // no line holds "PK" itself
    for (size_t at = encoded.find("$PK"); at != std::string::npos; at = encoded.find("$PK", at + 1)) ++keys;
    EXPECT_EQ(keys, c.keys) << c.line << " -> " << encoded;
    std::string restored;
    restore_line(encoded, road.manager->snapshot(), restored);
    EXPECT_EQ(restored, c.line) << encoded;
  }
}
