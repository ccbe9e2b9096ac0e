#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "plugin_test_support.hpp"
#include "plugins/yaml_plugin/types.hpp"

namespace {

using ql::plugins::yaml_plugin::YamlPlugin;

// Whether a plain scalar reads as something other than a string.
bool typed(const std::string& s) {
  if (s == "true" || s == "false" || s == "null" || s == "~") return true;
  static const std::regex number(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|0x[0-9a-fA-F]+|0o[0-7]+)");
  return std::regex_match(s, number);
}

// A document's content as JSON: plain numbers and words such as "true" stand apart from strings, so a
// change of type shows.
nlohmann::json content(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return (n.Tag() == "?" && typed(n.Scalar()) ? "typed:" : "string:") + n.Scalar();
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : n) out.push_back(content(item));
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (auto it = n.begin(); it != n.end(); ++it) out[it->first.Scalar()] = content(it->second);
      return out;
    }
    default:
      return nullptr;
  }
}

nlohmann::json content(const std::string& text) { return content(YAML::Load(text)); }

std::string restore(ql::test::ManagedRoad<YamlPlugin>& road, const std::string& compressed) {
  return road.manager->snapshot().resolve_recursive(road.restore(compressed));
}

TEST(YamlPlugin, Detect) {
  const std::pair<std::string, bool> cases[] = {
      {"a: 1\nb: 2\nc: 3\n# d: 4\n", false},
      {"a: 1\nb: 2\nc: 3\nd: 4\n", true},
      {"a: 1\nb: [1, 2\nc: 3\nd: 4\n", false},
      {"root:\n  a: 1\n  b: 2\n  c: 3\n", true},
      {"- a\n- b\n- c\n- d\n", true},
      // refused though they parse: a repeated key, a scalar root, several documents, a tag
      {"INFO: a\nINFO: b\nINFO: c\nINFO: d\n", false},
      {"INFO:app:one\nINFO:app:two\nINFO:app:three\nINFO:app:four\n", false},
      {"a: 1\nb: 2\n---\nc: 3\nd: 4\n", false},
      {"a: 1\nb: !custom 2\nc: 3\nd: 4\n", false},
      {"a: 1\nb:\n  x: 1\n  x: 2\nd: 4\n", false},
      // other tools' "key: value" listings, whose tabs and aligned columns a rewrite would lose
      {"processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 25\nmodel\t\t: 17\n", false},
      {"Name:\tcat\nUmask:\t0022\nPid:\t6643\nUid:\t0\t0\t0\t0\n", false},
      {"a: 1\nb: 2\nc: 3\nd: |\n  x\ty\n", false},
      {"MemTotal:       24682168 kB\nMemFree:        15476960 kB\nBuffers:          109908 kB\nSlab: 1 kB\n", false},
      {"Architecture:  x86_64\nByte Order:    Little Endian\nCPU(s): 8\nVendor ID: AMD\n", false},
      {"name : a\nsize : 2\nkind: c\nmode: d\n", false},
      {"- a:   1\n  b:   2\n- c\n- d\n", false},
      // as YAML is written: one stray blank, comments, and block scalars whose lines are the scalar's own
      {"a: 1\nb:  2\nc: 3\nd: 4\n", true},
      {"a: 1   # one\nb:   # two\n  x: 1\n#\tnote\nd: 4\n", true},
      {"a: 1\nb: |\n  x:   1\n  y :  2\nc: >-\n  p:   q\n  r:   s\nd: 4\n", true},
      {"steps:\n  - run: |\n      make  a:   b\n      make  c:   d\n  - name: x\n    run: y\n", true},
  };
  for (const auto& [text, claims] : cases) {
    auto d = YamlPlugin().detect(ql::test::slice_of(text));
    EXPECT_EQ(d.claims, claims) << text;
    EXPECT_FLOAT_EQ(d.confidence, 0.85f);
  }
}

// Lines that read as one plain scalar over several lines are no YAML document to rewrite: writing the scalar
// again would join them (a plan's resource block under an indented "- " line, say).
TEST(YamlPlugin, TextReadAsAMultiLinePlainScalarIsLeftAlone) {
  const std::string plan =
      "  # aws_instance.app_server_02 will be destroyed\n"
      "  - resource \"aws_instance\" \"app_server_02\" {\n"
      "      - ami           = \"ami-0c55b159cbfafe1f0\"\n"
      "      - id            = (known after apply)\n"
      "      - instance_type = \"t3.micro\"\n"
      "    }";
  const std::string folded = "a: one\nb: two\nc: three\nd: a value that\n  runs over two lines\n";
  for (const std::string& text : {plan, folded}) {
    EXPECT_FALSE(YamlPlugin().detect(ql::test::slice_of(text)).claims) << text;
    ql::core::dictionary_engine::DictionaryEngine bare;
    EXPECT_EQ(YamlPlugin().compress_text(text, bare), text);
  }
  // Scalars on lines of their own are still read, quoted or not, and so are block scalars.
  for (const std::string text : {"- resource one\n- resource two\n- three\n- four\n",
                                 "a: \"x: y\"\nb: 'two'\nc: |\n  line one\n  line two\nd: 4\n"}) {
    EXPECT_TRUE(YamlPlugin().detect(ql::test::slice_of(text)).claims) << text;
  }
}

TEST(YamlPlugin, HostileDocumentsAreNotRewritten) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "- ";
  deep += "x\na: 1\nb: 2\nc: 3\n";
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 1; j < 9; ++j) bomb += ", " + prev;
    bomb += "]\n";
  }
  const std::string flow = "a: " + std::string(300, '[') + std::string(300, ']') + "\nb: 1\nc: 2\nd: 3\n";
  for (const std::string& text : {deep, bomb, flow}) {
    EXPECT_FALSE(YamlPlugin().detect(ql::test::slice_of(text)).claims);
    ql::core::dictionary_engine::DictionaryEngine bare;
    EXPECT_EQ(YamlPlugin().compress_text(text, bare), text);
  }
}

TEST(YamlPlugin, PruningOfLongSequencesAndDeepNesting) {
  std::string list = "items:\n";
  for (int i = 0; i < 51; ++i) list += "  - item number " + std::to_string(i) + " with some padding text\n";
  ql::core::dictionary_engine::DictionaryEngine bare;
  const std::string out = YamlPlugin().compress_text(list, bare);
  ASSERT_TRUE(out.starts_with("$YAML|\n")) << out;
  auto doc = YAML::Load(YamlPlugin().decompress(out, {}));
  ASSERT_EQ(doc["items"].size(), 51u);
  EXPECT_EQ(doc["items"][49].as<std::string>(), "item number 49 with some padding text");
  EXPECT_EQ(doc["items"][50].as<std::string>(), "... 1 more elements truncated ...");

  std::string fifty = "items:\n";
  for (int i = 0; i < 50; ++i) fifty += "  - item number " + std::to_string(i) + " with some padding text\n";
  EXPECT_EQ(content(YamlPlugin().decompress(YamlPlugin().compress_text(fifty, bare), {})), content(fifty));

  std::string nested;
  for (int i = 0; i < 22; ++i) nested += std::string(2 * i, ' ') + "level" + std::to_string(i) + ":\n";
  nested += std::string(44, ' ') + "leaf: value\nother: 1\nmore: 2\n";
  auto pruned = YAML::Load(YamlPlugin().decompress(YamlPlugin().compress_text(nested, bare), {}));
  YAML::Node node = pruned;
  for (int i = 0; i < 20; ++i) node = node["level" + std::to_string(i)];
  EXPECT_EQ(node["level20"].as<std::string>(), "...depth limit...");
}

TEST(YamlPlugin, LongStringsKeysAndQuotingRoundTrip) {
  ql::test::ManagedRoad<YamlPlugin> road;
  const std::string long_value = std::string(90, 'v') + " \\\"q\\\" back\\\\slash: # not a comment/tail";
  const std::string text =
      "service_name_long: \"" + long_value + "\"\n"
      "short: 12\n"
      "quoted_num: '12'\n"
      "literal: |\n  line one\n  line two: here\n"
      "dollar: $P1 and $HOME\n"
      "empty:\n"
      "list:\n  - - nested\n    - pair\n  - k: v\n    j: [1, 2]\n  - {}\n"
      "1234567890: numeric key\n"
      "anchor: &a {x: 1}\n"
      "alias: *a\n"
      "\"quoted key: colon\": 1\n"
      "plain_long_value: " + std::string(120, 'p') + "/ends/here\n";
  const std::string compressed = road.compress(text);
  ASSERT_TRUE(compressed.starts_with("$YAML|\n")) << compressed;
  EXPECT_EQ(compressed.find(std::string(90, 'v')), std::string::npos);
  EXPECT_NE(compressed.find("\n\"$M"), std::string::npos);  // a key that needs quotes keeps them
  EXPECT_NE(compressed.find("\n$M"), std::string::npos);     // a plain key stays plain
  EXPECT_NE(compressed.find(": $P"), std::string::npos);
  EXPECT_EQ(road.manager->snapshot().macros.count("$M1"), 1u);
  EXPECT_NE(compressed.find("1234567890:"), std::string::npos);  // a numeric key stays a number
  const std::string restored = restore(road, compressed);
  EXPECT_EQ(content(restored), content(text)) << restored;
}

TEST(YamlPlugin, RecordKeepsTheTextEndingAndShortTextsStay) {
  ql::core::dictionary_engine::DictionaryEngine bare;
  const std::string text = "alpha: 1\nbeta: 2  # the second\ngamma: 3\ndelta: 4";
  const std::string out = YamlPlugin().compress_text(text, bare);
  EXPECT_EQ(out, "$YAML|\nalpha: 1\nbeta: 2\ngamma: 3\ndelta: 4");
  EXPECT_EQ(YamlPlugin().compress_text("a: 1\nb: 2\nc: 3\nd: 4\n", bare), "a: 1\nb: 2\nc: 3\nd: 4\n");
  const std::pair<std::string, std::string> decode[] = {
      {"$YAML|\n", ""}, {"$YAML|a: 1", "$YAML|a: 1"}, {"x\n$YAML|\na: 1\n$YAML|\r\nb: 2", "x\na: 1\nb: 2"}};
  for (const auto& [in, expected] : decode) EXPECT_EQ(YamlPlugin().decompress(in, {}), expected) << in;
}

}  // namespace

#include <random>

namespace {

std::string random_scalar(std::mt19937& rng) {
  static const std::string pieces[] = {"a", "b", "word", " ", ": ", ":", "#", " #", "- ", "-", "'", "\"", "$P1",
                                       "$M2", "$", "12", "-5", "true", "null", "~", "0x1F", "\xC3\xA9", "\\", "[",
                                       "{", ",", "&x", "*x", "!", "|", ">", "%", "@", "`", "?", "...", "---", "\t"};
  std::string s;
  for (unsigned n = rng() % 6; n > 0; --n) s += pieces[rng() % std::size(pieces)];
  if (rng() % 8 == 0) s += std::string(110, 'L') + "/tail";
  return s;
}

void emit_random(YAML::Emitter& out, std::mt19937& rng, int depth) {
  const unsigned pick = depth > 3 ? rng() % 2 : rng() % 4;
  if (pick < 2) {
    out << random_scalar(rng);
  } else if (pick == 2) {
    out << YAML::BeginSeq;
    for (unsigned i = rng() % 4; i > 0; --i) emit_random(out, rng, depth + 1);
    out << YAML::EndSeq;
  } else {
    out << YAML::BeginMap;
    std::set<std::string> used;
    for (unsigned i = rng() % 4; i > 0; --i) {
      std::string key = random_scalar(rng) + std::to_string(used.size());
      if (!used.insert(key).second) continue;
      out << YAML::Key << key << YAML::Value;
      emit_random(out, rng, depth + 1);
    }
    out << YAML::EndMap;
  }
}

TEST(YamlPlugin, RandomDocumentsRestoreToEqualContent) {
  std::mt19937 rng(99);
  int rewritten = 0;
  for (int round = 0; round < 400; ++round) {
    YAML::Emitter out;
    out << YAML::BeginMap;
    for (int k = 0; k < 5; ++k) {
      out << YAML::Key << ("key_" + std::to_string(k)) << YAML::Value;
      emit_random(out, rng, 1);
    }
    out << YAML::EndMap;
    const std::string text = std::string(out.c_str()) + "\n";
    ql::test::ManagedRoad<YamlPlugin> road;
    // As the pipeline does, key numbers that the text holds literally are never issued.
    std::vector<uint64_t> literal;
    for (uint64_t n = 1; n <= 30; ++n) literal.push_back(n);
    road.manager->reserve_numbers(ql::core::dictionary_manager::KeyKind::Path, literal);
    road.manager->reserve_numbers(ql::core::dictionary_manager::KeyKind::Macro, literal);
    const std::string compressed = road.compress(text);
    if (compressed.starts_with("$YAML|")) ++rewritten;
    const std::string restored = restore(road, compressed);
    ASSERT_EQ(content(restored), content(text)) << text << "\n---\n" << compressed;
  }
  EXPECT_GT(rewritten, 100);
}

}  // namespace

namespace {

// Texts opening with a tab-indented key line are turned away before the parser: the parser itself must
// refuse every one of them, whatever follows the opening line, and accept the near misses it used to read.
TEST(YamlDetect, TabIndentedKeyOpeningsAreTextsTheParserRefuses) {
  using ql::plugins::yaml_plugin::opens_with_tab_indented_key;
  const std::vector<std::string> leads = {"\t", "\t\t", " \t", "\t ", "  \t  ", "\t\t\t "};
  const std::vector<std::string> keys = {"modified", "a", "K_1", "deleted", "x9", "0", "new_file"};
  const std::vector<std::string> afters = {"", " ", "   src/a.cpp", "\tb", " {a: 1}", " - x", " [1, 2]", " |", " >",
                                           " &a b", " *a", " !t x", " 'q'", " \"q\"", " # c", " a: b"};
  const std::vector<std::string> more = {"key: value", "- item", "  nested: x", "\tmore: y", "{a: 1}", "", "# c",
                                         "---", "...", "other:", "  - 1", "\tmodified:   b.cpp", "x"};
  std::mt19937 rng(5);
  for (int round = 0; round < 1500; ++round) {
    std::string text = leads[rng() % leads.size()] + keys[rng() % keys.size()] + ":" + afters[rng() % afters.size()];
    const size_t lines = rng() % 5;
    for (size_t k = 0; k < lines; ++k) text += "\n" + more[rng() % more.size()];
    if (rng() % 2 == 0) text += "\n";
    ASSERT_TRUE(opens_with_tab_indented_key(text)) << text;
    EXPECT_THROW(YAML::Load(text), YAML::Exception) << text;
    EXPECT_FALSE(YamlPlugin().detect(ql::test::slice_of(text)).claims) << text;
  }
  for (std::string_view text : {"\t{a: 1}", "\t- a", "key: v", " key: v", "\tkey : v", "\tkey:x", "\t\"k\": v",
                                "\tkey:\r\n", "\t\xC3\xA9t\xC3\xA9: v", "\t", "", "\t:", "\tkey", "#\tkey: v"}) {
    EXPECT_FALSE(opens_with_tab_indented_key(text)) << text;
  }
}

}  // namespace

#include "core/utils/call_memo.hpp"

namespace {

// A document region is tried with its final line feed and read on its road without it, in one call whose
// memo keeps what the plugin wrote: each text must be read as it is read with no memo at all, whichever
// comes first, for a last value of every kind (a block scalar keeps or loses a line break with the text),
// with keys and values long enough to be keyed.
TEST(YamlPlugin, CallMemoServesATextAsReadingItDoes) {
  // Comments and a deep indentation the rewrite leaves out: it reads as less than the text.
  const std::string head = "# The frontend service, as it was deployed last; edit it with the release.\n"
                           "service_configuration_name: frontend   # the name the load balancer knows\n"
                           "replicas: 3\nimage: \"registry.example.com/team/frontend:1.4.2\"\n"
                           "description: " + std::string(120, 'd') + " tail\nlabels:\n"
                           "        app.kubernetes.io/name: web        # the selector of the service\n"
                           "        app.kubernetes.io/component: shop  # the selector of the whole shop\n";
  const std::string endings[] = {
      "last: plain value",
      "last: \"quoted\n  over two lines\"",
      "last: 'single quoted'",
      "last: |\n  first\n  second",
      "last: |+\n  first\n\n",
      "last: |-\n  first",
      "last: >\n  folded\n  text",
      "last: &kept |\n  first\nagain: *kept",
      "last: &kept \"quoted\"",
      "last:",
      "items:\n- one\n- |\n  block item",
      "repeated_long_key: 1\nrepeated_long_key: 2",
  };
  for (const std::string& ending : endings) {
    const std::string texts[] = {head + ending + "\n", head + ending};
    struct Reading {
      bool claims;
      std::string written;
    };
    auto read = [](const std::string& text) {
      ql::test::ManagedRoad<YamlPlugin> road;
      const bool claims = road.plugin.detect(ql::test::slice_of(text)).claims;
      return Reading{claims, road.compress(text)};
    };
    std::vector<Reading> expected;
    for (const std::string& text : texts) expected.push_back(read(text));
    // Every document is rewritten but the one that repeats a key, after asking for that key.
    EXPECT_EQ(expected[0].written.starts_with("$YAML|\n"), !ending.starts_with("repeated")) << expected[0].written;
    for (const bool reversed : {false, true}) {
      ql::core::utils::CallMemo memo(size_t{1} << 20);
      const ql::core::utils::CallMemoScope scope(&memo);
      for (size_t n = 0; n < 2; ++n) {
        const size_t i = reversed ? 1 - n : n;
        const Reading got = read(texts[i]);
        EXPECT_EQ(got.claims, expected[i].claims) << texts[i];
        EXPECT_EQ(got.written, expected[i].written) << texts[i];
      }
    }
  }
}

}  // namespace

#include "api.hpp"
#include "dispatch_test_support.hpp"

namespace {

// A claim needs four counted lines, so a text of fewer lines is turned away before its lines are read:
// texts of one to three lines that read as YAML in every other way are never claimed, by detect nor
// through compress with every plugin (the record's tag would stand in the document), and come back whole;
// the same lines four times over are claimed.
TEST(YamlDetect, FewerLinesThanACountedClaimNeedsAreNeverClaimed) {
  const std::string short_texts[] = {
      "a: 1\nb: 2\nc: 3\n", "a: 1\nb: 2\nc: 3", "a: 1\r\nb: 2\r\nc: 3\r\n", "- a\n- b\n- c\n",
      "root:\n  a: 1\n  b: 2", "key: value\n", "key: value", "- item\n\n",
  };
  const YamlPlugin plugin;
  for (const std::string& text : short_texts) {
    EXPECT_FALSE(YamlPlugin::counted_lines_suffice(text)) << text;
    EXPECT_FALSE(plugin.detect(ql::test::slice_of(text)).claims) << text;
    EXPECT_NE(ql::dispatch_test::registry_result_plugin(text), "yaml") << text;
    const ql::api::CallResult doc = ql::api::compress(text);
    ASSERT_TRUE(doc.ok) << text;
    EXPECT_EQ(doc.text.find(ql::plugins::yaml_plugin::kHeader), std::string::npos) << text;
    const ql::api::CallResult back = ql::api::decompress(doc.text);
    ASSERT_TRUE(back.ok) << text;
    EXPECT_EQ(back.text, text);
  }
  for (const std::string text : {"a: 1\nb: 2\nc: 3\nd: 4\n", "- a\n- b\n- c\n- d"}) {
    EXPECT_TRUE(plugin.detect(ql::test::slice_of(text)).claims) << text;
  }
  EXPECT_EQ(ql::dispatch_test::registry_result_plugin("name: demo\nport: 8080\nhost: localhost\nmode: fast\n"), "yaml");
}

}  // namespace
