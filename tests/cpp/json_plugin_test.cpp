#include <gtest/gtest.h>

#include <string>

#include "plugin_test_support.hpp"
#include "plugins/json_plugin/types.hpp"
#include "plugins/structured_common/types.hpp"

namespace {

using ql::plugins::json_plugin::JsonPlugin;
namespace sc = ql::plugins::structured_common;

struct DetectCase {
  std::string text;
  bool claims;
  float confidence;
};

TEST(JsonPlugin, DetectTiers) {
  const DetectCase cases[] = {
      {"[1, 2]", true, 1.0f},
      {"  {plain words}\n", true, 1.0f},
      {"INFO got {\"a\": 1} done", true, 0.85f},
      {"prefix [\"name\": tail", true, 0.8f},
      {"  \n\t ", false, 0.8f},
      {"no json here", false, 0.8f},
      // nested past the cap: not claimed at any tier
      {std::string(257, '[') + std::string(257, ']'), false, 0.8f},
      {"{\"k\": " + std::string(300, '[') + std::string(300, ']') + "}", false, 0.8f},
  };
  for (const auto& c : cases) {
    auto d = JsonPlugin::detect_text(c.text);
    EXPECT_EQ(d.claims, c.claims) << c.text;
    EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.text;
  }
}

struct CompressCase {
  std::string input;
  std::string expected;
};

TEST(JsonPlugin, CompressKeepsEverythingAroundTheRecord) {
  const CompressCase cases[] = {
      // keys sorted, record ends with the document's own line end (or none)
      {"{\n  \"b\": 1,\n  \"a\": [1, 2, 3]\n}\n", "$JSON|{\"a\":[1,2,3],\"b\":1}\n"},
      {"{\n  \"b\": 1,\n  \"a\": [1, 2, 3]\n}", "$JSON|{\"a\":[1,2,3],\"b\":1}"},
      {"\n\n{ \"b\" : 1 , \"a\" : 2 }\n\n", "\n\n$JSON|{\"a\":2,\"b\":1}\n\n"},
      // a longer candidate keeps the input
      {"[1, 2]", "[1, 2]"},
      {"{plain words}", "{plain words}"},
      // an object on whole lines inside other text is rewritten in place
      {"log start\n  {\n   \"k\" :   \"v\",  \"j\" : null }  \nlog end", "log start\n$JSON|{\"j\":null,\"k\":\"v\"}\nlog end"},
      // an object sharing its line with other text is left alone
      {"ts=1 payload={ \"k\" :   \"v\",   \"j\" : null } done\n", "ts=1 payload={ \"k\" :   \"v\",   \"j\" : null } done\n"},
      // entries that would be lost: repeated key, a 65-bit integer
      {"{ \"a\" : 1,   \"a\" : 2,   \"b\" : 3 }", "{ \"a\" : 1,   \"a\" : 2,   \"b\" : 3 }"},
      {"{ \"n\" :   36893488147419103232 }", "{ \"n\" :   36893488147419103232 }"},
      // escapes, non-ASCII and a '$' that could read as a key
      {"{ \"q\" : \"a\\\"b\\\\c\\nd\\u0001 \\u00e9\" ,  \"d\" : \"$M1\" }",
       "$JSON|{\"d\":\"\\u0024M1\",\"q\":\"a\\\"b\\\\c\\nd\\u0001 \xc3\xa9\"}"},
      // numbers: integers in decimal, doubles in a form that reads back the same
      {"[ -0 , 18446744073709551615 , -9223372036854775808 , 1.5e300 , 0.1 , 2.50 ]",
       "$JSON|[0,18446744073709551615,-9223372036854775808,1.5e+300,0.1,2.5]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonPlugin::compress_text(c.input, {}), c.expected) << c.input;
  }
}

TEST(JsonPlugin, NestingPastTheCapIsNotRewritten) {
  const std::string ok = std::string(256, '[') + std::string(256, ']');
  const std::string deep = std::string(257, '[') + "  " + std::string(257, ']');
  EXPECT_TRUE(sc::read_json_document(ok).has_value());
  EXPECT_FALSE(sc::read_json_document(deep).has_value());
  const std::string hostile = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(JsonPlugin::compress_text(hostile, {}), hostile);
}

TEST(JsonPlugin, LongStringsAndKeysRoundTripThroughTheDictionary) {
  ql::test::ManagedRoad<JsonPlugin> road;
  const std::string long_value = "C:\\Users\\me\\\"quoted\"\n" + std::string(90, 'x') + "\\file.txt";
  const std::string plain_long(101, 'y');
  const std::string exact(100, 'z');
  nlohmann::json doc = {{"short", long_value}, {"ten_bytes!", plain_long}, {"nine_byte", exact}};
  const std::string input = doc.dump(2) + "\n";
  const std::string compressed = road.compress(input);
  ASSERT_TRUE(compressed.starts_with("$JSON|{\"$M")) << compressed;
  EXPECT_EQ(compressed.find(std::string(101, 'y')), std::string::npos);
  EXPECT_NE(compressed.find(exact), std::string::npos);
  EXPECT_NE(compressed.find("nine_byte"), std::string::npos);
  const std::string restored = road.restore(compressed);
  ASSERT_TRUE(restored.ends_with("\n"));
  EXPECT_EQ(nlohmann::json::parse(restored), doc);
}

TEST(JsonPlugin, DecompressTouchesOnlyRecordLines) {
  ql::core::dictionary_engine::Dictionary dict;
  dict.macros["$M1"] = "key";
  dict.paths["$P1"] = "dir";
  const CompressCase cases[] = {
      {"$JSON|", ""},
      {"$JSON|{\"$M1\":\"$P1/x\"}\n", "{\"key\":\"dir/x\"}\n"},
      {"$JSON|{\"$M1x\":\"$P12\",\"$PK1\":1}", "{\"$M1x\":\"$P12\",\"$PK1\":1}"},
      {"$JSON{\"$M1\":1}\n", "$JSON{\"$M1\":1}\n"},
      {"a $JSON|{\"$M1\":1}\r\n$JSON|[\"$M1\"]\r\n", "a $JSON|{\"$M1\":1}\r\n[\"key\"]\r\n"},
      {"\\$JSON|{\"$M1\":1}", "\\$JSON|{\"$M1\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonPlugin().decompress(c.input, dict), c.expected) << c.input;
}

}  // namespace
