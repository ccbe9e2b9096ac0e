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
      {"INFO got\n  {\"a\": 1}  \ndone", true, 0.85f},
      // an object sharing its line, or one that does not parse, would not be rewritten: not claimed
      {"INFO got {\"a\": 1} done", false, 0.8f},
      {"INFO got\n{\"a\": 1,}\ndone", false, 0.8f},
      {"prefix [\"name\": tail", false, 0.8f},
      {"  \n\t ", false, 0.8f},
      {"no json here", false, 0.8f},
      // compact objects with nothing to key would come back unchanged: left to the plugins for such lines
      {R"({"time":"2024-05-01T10:00:00Z","level":"info","message":"listening on :8080"})", false, 0.8f},
      {"{\"a\":1}\nplain line\n{\"b\":2}\n", false, 0.8f},
      {"INFO got\n{\"a\":1}\ndone", false, 0.8f},
      // an empty "{ }" on a line of its own inside other text is a code block (C++, Java), not a payload
      {"\t_M_with_strings(true)\n      { }\n\n", false, 0.8f},
      // a key or string long enough for the dictionary, or an escape, may still shrink
      {R"({"a_long_key_name":1})", true, 1.0f},
      {"{\"a\":\"" + std::string(101, 'x') + "\"}", true, 1.0f},
      {R"({"a":"\u0041"})", true, 1.0f},
      // a document laid out over lines and opening indented is an example quoted in prose
      {"    {\n      \"name\": \"web\",\n      \"replicas\": 3\n    }\n", false, 0.8f},
      {"  Example document:\n\t{\n\t\t\"foo\": 0\n\t}\n  More text.\n", false, 0.8f},
      {"{\n  \"name\": \"web\",\n  \"replicas\": 3\n}\n", true, 1.0f},
      // nested past the cap: not claimed at any tier
      {std::string(257, '[') + std::string(257, ']'), false, 0.8f},
      {"{\"k\": " + std::string(300, '[') + std::string(300, ']') + "}", false, 0.8f},
  };
  for (const auto& c : cases) {
    auto d = JsonPlugin::detect_text(c.text);
    EXPECT_EQ(d.claims, c.claims) << c.text;
    EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.text;
  }
  // What is not claimed for want of anything to shrink is indeed handed back by compress.
  ql::core::dictionary_engine::DictionaryEngine bare;
  for (const auto& c : {cases[8], cases[9], cases[10]}) EXPECT_EQ(JsonPlugin::compress_text(c.text, bare), c.text);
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
      // newline-delimited objects: the first, on its own line, is rewritten; the rest stay as written
      {"{\"a\":   1,  \"b\":  2}\n{\"c\":   3}\n", "$JSON|{\"a\":1,\"b\":2}\n{\"c\":   3}\n"},
      // an object sharing its line with other text is left alone, and so is an empty body of code
      {"      : _M_cvt(new _Codecvt)\n      { }\n", "      : _M_cvt(new _Codecvt)\n      { }\n"},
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

// The reader refuses a text for a byte outside strings before parsing it: every text below reads exactly as
// the JSON library alone reads it, bytes that are stray only outside strings and a byte order mark included.
TEST(JsonPlugin, ReaderAgreesWithTheLibraryOnTextsWithStrayBytes) {
  const std::string past_the_look = "[" + std::string(5000, ' ') + "1x]";
  const std::string texts[] = {
      "[service-0]\npassword=abc",  "{\"k\": \"password=x [s]; a/b #c\"}", "{\"k\": \"a\\\"=b\"}",
      "{\"k\": \"a\\\\\"}",          "{\"k\": \"a\\\\\"=}",            "\xEF\xBB\xBF{\"a\": [1, -2.5e+3, true, false, null]}",
      "[1, 2] // note",             "[tru]",                         "[True]",
      "{\"a\":1}\n\t\r ",            "{'a': 1}",                      "[1,\x01 2]",
      std::string("[1,\0 2]", 7),  past_the_look,                   "\"a=b\"",
      "key=value",                  "",                              "   ",
  };
  for (const std::string& text : texts) {
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    const auto read = sc::read_json_document(text);
    ASSERT_EQ(read.has_value(), !parsed.is_discarded()) << text;
    if (read) EXPECT_EQ(*read, parsed) << text;
  }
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

#include <random>

#include "plugins/markdown_plugin/types.hpp"
#include "plugins/ndjson_plugin/types.hpp"
#include "plugins/toml_ini_plugin/types.hpp"
#include "plugins/xml_html_plugin/types.hpp"
#include "plugins/yaml_plugin/types.hpp"

namespace {

std::string random_string(std::mt19937& rng, bool long_one) {
  static const std::string pieces[] = {"a", "b", "/", "\\", "\"", "\n", "\t", "$", "$P1", "$M2", " ", "\xC3\xA9",
                                       "\x01", "x", "dir/", "C:\\", ":", "#", "}", "["};
  std::string s;
  const size_t n = long_one ? 60 + rng() % 80 : rng() % 12;
  for (size_t i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
  return s;
}

nlohmann::json random_value(std::mt19937& rng, int depth) {
  switch (depth > 3 ? rng() % 4 : rng() % 6) {
    case 0: return nullptr;
    case 1: return static_cast<int64_t>(rng()) - (1ll << 31);
    case 2: return static_cast<double>(rng() % 100000) / 64.0;
    case 3: return random_string(rng, rng() % 3 == 0);
    case 4: {
      nlohmann::json a = nlohmann::json::array();
      for (unsigned i = rng() % 4; i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      nlohmann::json o = nlohmann::json::object();
      for (unsigned i = rng() % 5; i > 0; --i) o[random_string(rng, rng() % 4 == 0)] = random_value(rng, depth + 1);
      return o;
    }
  }
}

TEST(JsonPlugin, RandomDocumentsRestoreToEqualDocuments) {
  std::mt19937 rng(20240115);
  for (int round = 0; round < 300; ++round) {
    nlohmann::json doc = nlohmann::json::object();
    doc["k"] = random_value(rng, 0);
    doc[random_string(rng, true)] = random_value(rng, 0);
    const std::string input = doc.dump(rng() % 2 ? 4 : -1) + (rng() % 2 ? "\n" : "");
    ql::test::ManagedRoad<JsonPlugin> road;
    const std::string compressed = road.compress(input);
    const std::string restored = road.manager->snapshot().resolve_recursive(road.restore(compressed));
    ASSERT_EQ(nlohmann::json::parse(restored), doc) << input << "\n" << compressed;
    EXPECT_EQ(restored.ends_with("\n"), input.ends_with("\n"));
  }
}

// Detection, compression and restore of the structured plugins never throw, whatever the text.
TEST(StructuredPlugins, ArbitraryTextNeverThrows) {
  using namespace ql::plugins;
  const json_plugin::JsonPlugin json;
  const ndjson_plugin::NdjsonPlugin ndjson;
  const yaml_plugin::YamlPlugin yaml;
  const toml_ini_plugin::TomlIniPlugin toml;
  const markdown_plugin::MarkdownPlugin markdown;
  const xml_html_plugin::XmlHtmlPlugin xml;
  const ql::core::plugin_dispatcher::Plugin* plugins[] = {&json, &ndjson, &yaml, &toml, &markdown, &xml};
  static const std::string pieces[] = {"{", "}", "[", "]", "\"", ":", ": ", ",", "\n", "\r\n", "- ", "  ", "#",
                                       "<", ">", "</", "<!--", "-->", "=", "a", "key", "1", "$JSON|", "$YAML|\n",
                                       "$TOML|\n", "&a", "*a", "!", "'", "\\", "\xff", "\xC3"};
  std::mt19937 rng(7);
  ql::core::dictionary_engine::Dictionary dictionary;
  dictionary.macros["$M1"] = "m";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (unsigned i = rng() % 60; i > 0; --i) text += pieces[rng() % std::size(pieces)];
    for (const auto* plugin : plugins) {
      EXPECT_NO_THROW({
        (void)plugin->detect(ql::test::slice_of(text));
        const std::string out = ql::test::compress_single_text(*plugin, text).text;
        (void)plugin->decompress(out, dictionary);
        (void)plugin->decompress(text, dictionary);
      }) << plugin->name() << ": " << text;
    }
  }
}

}  // namespace
