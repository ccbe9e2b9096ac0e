#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "api.hpp"
#include "core/dictionary_engine/dictionary.hpp"
#include "core/dictionary_engine/key_index.hpp"
#include "core/output/json.hpp"

using ql::core::dictionary_engine::Dictionary;

namespace {

Dictionary project_dictionary() {
  Dictionary d;
  d.paths = {{"$P1", "$D2/main.c"}, {"$P2", "/etc/hosts"}, {"$PK2", "not a package"}};
  d.directories = {{"$D2", "/home/u/proj/src"}};
  d.packages = {{"$PK1", "org.example"}};
  d.macros = {{"$M1", "-DDEBUG=1"}, {"$M3x", "whole"}};
  d.flags = {{"$C1", "gcc -c a.c"}};
  d.files = {{"$P9", "files are never consulted"}};
  d.aliases = {{"$P8", "nor are aliases"}};
  return d;
}

}  // namespace

TEST(DictionaryResolve, OneLevelByKind) {
  Dictionary d = project_dictionary();
  struct Case {
    const char* token;
    std::optional<std::string> value;
  } cases[] = {
      {"", std::nullopt},          {"P1", std::nullopt},     {"$", std::nullopt},
      {"$X1", std::nullopt},       {"$P1", "$D2/main.c"},    {"$D2", "/home/u/proj/src"},
      {"$M3x", "whole"},           {"$C1", "gcc -c a.c"},    {"$PK1", "org.example"},
      {"$PK2", std::nullopt},  // packages only, though paths holds the same key
      {"$P9", std::nullopt},       {"$P8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(d.resolve_one_level(c.token), c.value) << c.token;
  EXPECT_EQ(d.resolve("$P1"), "/home/u/proj/src/main.c");
  EXPECT_EQ(d.resolve("$P7"), std::nullopt);
}

TEST(DictionaryResolve, TokensInText) {
  Dictionary d = project_dictionary();
  d.paths["$P3"] = "/b";
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"no tokens here", "no tokens here"},
      {"see $P1:10", "see /home/u/proj/src/main.c:10"},
      {"$P2x $P2_x $P2é $P2٣ $P2ⅷ", "$P2x $P2_x $P2é $P2٣ $P2ⅷ"},  // letters and numbers continue a token
      {"$P2/x $P2.x $P2:x $P2-x $P2 x", "/etc/hosts/x /etc/hosts.x /etc/hosts:x /etc/hosts-x /etc/hosts x"},
      {"$PK1 $PK2 $C1", "org.example $PK2 gcc -c a.c"},
      {"cost: 5$", "cost: 5$"},
      {"$$P2", "$/etc/hosts"},
      {"$P2$P3", "/etc/hosts/b"},
      {"$D2/src/a.c", "/home/u/proj/src/src/a.c"},
      {"$M9 stays, $Q1 stays", "$M9 stays, $Q1 stays"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.resolve_recursive(c.in), c.out) << c.in;
    EXPECT_EQ(d.resolve_or_self(c.in), c.out) << c.in;
    // Without a copy when nothing resolves: the text as it was is the result.
    auto changed = d.resolve_recursive_bounded_if_changed(c.in, 1 << 20);
    ASSERT_TRUE(changed) << c.in;
    EXPECT_EQ(changed->value_or(c.in), c.out) << c.in;
    if (std::string_view(c.in) == c.out) EXPECT_FALSE(changed->has_value()) << c.in;
  }
}

TEST(DictionaryResolve, CyclesEndAfterTenPasses) {
  Dictionary d;
  d.macros = {{"$M1", "a $M2"}, {"$M2", "b $M1"}, {"$M5", "$M5"}};
  EXPECT_EQ(d.resolve_recursive("$M1"), "a b a b a b a b a b $M1");
  EXPECT_EQ(d.resolve_recursive("x$M5"), "x$M5");
  EXPECT_EQ(d.resolve("$M2"), "b a b a b a b a b a b $M1");  // the value, then ten passes over it
}

// A value is resolved on its own before it takes its token's place: the text after a token never joins
// a token at the end of the token's value.
TEST(DictionaryResolve, ValuesDoNotJoinWhatFollows) {
  Dictionary d;
  d.macros = {{"$M1", "repeated line of a log"}, {"$M2", "$M1 $M1"}, {"$M3", "error at $M1"}};
  d.paths = {{"$P1", "src/$P2"}, {"$P2", "a.c"}};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"$M2$M1", "repeated line of a log repeated line of a logrepeated line of a log"},
      {"$M2$P2", "repeated line of a log repeated line of a loga.c"},
      {"$P1$M1.", "src/a.crepeated line of a log."},
      {"$M3$M3", "error at repeated line of a logerror at repeated line of a log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d.resolve_recursive(c.in), c.out) << c.in;
    auto bounded = d.resolve_recursive_bounded(c.in, 1 << 20);
    ASSERT_TRUE(bounded) << c.in;
    EXPECT_EQ(*bounded, c.out) << c.in;
  }
  EXPECT_EQ(d.resolve_for_ai("$M3$M3"), "error at error at \n... [Quenchlet AI Mode: Skipped 2 noise events] ...\n");
}

// Values that resolve to little still cost the lookups they make: a kept macro naming a dropped one
// thousands of times, named itself thousands of times, is stopped rather than scanned without end.
TEST(DictionaryResolve, WorkIsBoundedWhenValuesVanish) {
  Dictionary d;
  std::string many = "error";
  for (int i = 0; i < 5000; ++i) many += "$M2";
  d.macros = {{"$M1", many}, {"$M2", "routine"}};
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "$M1\n";
  EXPECT_FALSE(d.resolve_for_ai_bounded(text, 1 << 16));
  EXPECT_TRUE(d.resolve_for_ai_bounded("$M1\n", 1 << 16));
}

TEST(DictionaryResolve, AiReadingMode) {
  Dictionary d = project_dictionary();
  d.macros = {{"$M1", "Build FAILED: 2 tests"}, {"$M2", "Compiling foo v0.1"}, {"$M3", "Exception"}};
  EXPECT_EQ(d.resolve_for_ai("$M1\n$M2\n$M2\n"),
            "Build FAILED: 2 tests\n\n\n\n... [Quenchlet AI Mode: Skipped 2 noise events] ...\n");
  // Directory tokens stay, even inside a resolved path; packages, flags and paths resolve.
  EXPECT_EQ(d.resolve_for_ai("see $P1:10"), "see $D2/main.c:10");
  EXPECT_EQ(d.resolve_for_ai("$PK1 $C1 $P2 $D2 $M3 $M7 $ $X1"),
            "org.example gcc -c a.c /etc/hosts $D2 Exception $M7 $ $X1");
  EXPECT_EQ(d.resolve_for_ai("plain"), "plain");
}

// Values that repeat a token multiply the text on every pass: ten levels of four copies each, with 1000
// bytes per level, would come to some 350 MB.
class DictionaryBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 1; i <= 10; ++i) {
      std::string v;
      if (i < 10)
        for (int k = 0; k < 4; ++k) v += "$M" + std::to_string(i + 1) + " ";
      v += std::string(995, 'x') + "error";  // kept by the AI reading mode too
      d.macros["$M" + std::to_string(i)] = v;
    }
  }
  Dictionary d;
};

TEST_F(DictionaryBudget, BoundedResolutionStopsWithAnError) {
  auto r = d.resolve_recursive_bounded("$M1", 100000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "resolved text would exceed 100000 bytes");
  r = d.resolve_recursive_bounded("$M8", 100000);  // three levels fit
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 21u * 1000 + 20 * 1);
  EXPECT_FALSE(d.resolve_for_ai_bounded("$M1", 100000));
  EXPECT_EQ(Dictionary::default_resolve_budget(10), Dictionary::kResolveBudgetFloor);
  EXPECT_EQ(Dictionary::default_resolve_budget(size_t{1} << 30), size_t{64} << 30);
}

TEST_F(DictionaryBudget, TrustedFormsStopAtTheBudgetToo) {
  std::string out = d.resolve_recursive("$M1");
  EXPECT_LE(out.size(), Dictionary::kResolveBudgetFloor);
  EXPECT_NE(out.find("$M"), std::string::npos);  // the text as it was: nothing that would not fit
  EXPECT_LE(d.resolve_or_self("$M1").size(), Dictionary::kResolveBudgetFloor);
}

TEST_F(DictionaryBudget, DecompressRefusesTheDocument) {
  ql::core::output::CompressionOutput doc;
  doc.tokens.push_back(ql::core::output::Token::text("$M1"));
  doc.dictionary = d;
  auto r = ql::api::decompress(ql::core::output::write_output(doc));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.kind, ql::api::ErrorKind::Decompression);
  EXPECT_EQ(r.text.rfind("Decompression error: E_REHYDRATION_DICT_RESOLUTION_FAILED:", 0), 0u) << r.text;
}

namespace {

std::string doc_with_dictionary(const std::string& dict) {
  return R"({"tokens":[],"dictionary":)" + dict +
         R"(,"metadata":{"original_size":0,"compressed_size":0,"original_tokens":0,"compressed_tokens":0,)"
         R"("token_savings":0,"compression_ratio":1.0,"token_ratio":1.0,"slice_count":0,"processing_time_ms":0,)"
         R"("order_info":null,"base_timestamp":null}})";
}

std::string dictionary_error(const std::string& dict) {
  auto r = ql::core::output::read_output(doc_with_dictionary(dict));
  if (r) return "";
  return r.error().substr(0, r.error().find(" at line "));
}

}  // namespace

TEST(DictionaryJson, WrittenInOrderAndReadBack) {
  Dictionary d = project_dictionary();
  d.custom = {{"b", {{"k", "v"}}}, {"a", {}}};
  std::string out;
  ql::core::output::write_dictionary(d, out);
  EXPECT_EQ(out,
            R"({"paths":{"$P1":"$D2/main.c","$P2":"/etc/hosts","$PK2":"not a package"},"packages":{"$PK1":"org.example"},)"
            R"("macros":{"$M1":"-DDEBUG=1","$M3x":"whole"},"files":{"$P9":"files are never consulted"},)"
            R"("directories":{"$D2":"/home/u/proj/src"},"flags":{"$C1":"gcc -c a.c"},"custom":{"a":{},"b":{"k":"v"}},)"
            R"("aliases":{"$P8":"nor are aliases"}})");
  auto back = ql::core::output::read_output(doc_with_dictionary(out));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->dictionary == d);
}

// An empty dictionary and one with a single map (or custom kind) holding something are written with the same
// fields in the same order, each read back as written.
TEST(DictionaryJson, EmptyMapsWrittenAsAnyOther) {
  const std::string empty =
      R"({"paths":{},"packages":{},"macros":{},"files":{},"directories":{},"flags":{},"custom":{},"aliases":{}})";
  struct Case {
    const char* field;  // the one field not written as {}
    const char* object;
    void (*fill)(Dictionary&);
  } cases[] = {
      {"", "", [](Dictionary&) {}},
      {"paths", R"({"$P1":"/a"})", [](Dictionary& d) { d.paths["$P1"] = "/a"; }},
      {"packages", R"({"$PK1":"org.x"})", [](Dictionary& d) { d.packages["$PK1"] = "org.x"; }},
      {"macros", R"({"$M1":"-DX"})", [](Dictionary& d) { d.macros["$M1"] = "-DX"; }},
      {"files", R"({"$P2":"f"})", [](Dictionary& d) { d.files["$P2"] = "f"; }},
      {"directories", R"({"$D1":"/d"})", [](Dictionary& d) { d.directories["$D1"] = "/d"; }},
      {"flags", R"({"$C1":"gcc"})", [](Dictionary& d) { d.flags["$C1"] = "gcc"; }},
      {"custom", R"({"k":{}})", [](Dictionary& d) { d.custom["k"]; }},
      {"custom", R"({"k":{"$K1":"v"}})", [](Dictionary& d) { d.custom["k"]["$K1"] = "v"; }},
      {"aliases", R"({"$A1":"a"})", [](Dictionary& d) { d.aliases["$A1"] = "a"; }},
  };
  for (const Case& c : cases) {
    Dictionary d;
    c.fill(d);
    std::string want = empty;
    if (*c.field != '\0') {
      const std::string field = "\"" + std::string(c.field) + "\":{}";
      want.replace(want.find(field), field.size(), "\"" + std::string(c.field) + "\":" + c.object);
    }
    std::string out = "x";  // written after what the string holds
    ql::core::output::write_dictionary(d, out);
    EXPECT_EQ(out, "x" + want) << c.field << ' ' << c.object;
    auto back = ql::core::output::read_output(doc_with_dictionary(want));
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(back->dictionary == d) << c.field << ' ' << c.object;
  }
}

TEST(DictionaryJson, ReaderRules) {
  const std::string eight[] = {R"("paths":{"$P1":"/a"})", R"("packages":{})", R"("macros":{})",
                               R"("files":{})",           R"("directories":{})", R"("flags":{})",
                               R"("custom":{"c":{"x":"y"}})", R"("aliases":{})"};
  auto object = [&](int skip, const std::string& extra, bool reversed) {
    std::string s = "{" + extra;
    for (int i = 0; i < 8; ++i) {
      int k = reversed ? 7 - i : i;
      if (k == skip) continue;
      if (s.size() > 1) s += ",";
      s += eight[k];
    }
    return s + "}";
  };
  auto reversed = ql::core::output::read_output(doc_with_dictionary(object(-1, "", true)));
  auto ordered = ql::core::output::read_output(doc_with_dictionary(object(-1, "", false)));
  ASSERT_TRUE(reversed && ordered);
  EXPECT_TRUE(reversed->dictionary == ordered->dictionary);
  EXPECT_EQ(ordered->dictionary.paths.at("$P1"), "/a");
  EXPECT_EQ(ordered->dictionary.custom.at("c").at("x"), "y");

  struct Case {
    std::string dict;
    std::string error;
  } cases[] = {
      {object(-1, R"("extra":{"a":[1]})", false), ""},
      {"[{},{},{},{},{},{},{},{}]", ""},
      {object(7, "", false), "missing field `aliases`"},
      {object(0, "", true), "missing field `paths`"},
      {object(-1, R"("flags":{})", false), "duplicate field `flags`"},
      {"[{},{},{},{},{},{},{}]", "invalid length 7, expected struct Dictionary with 8 elements"},
      {"[{},{},{},{},{},{},{},{},{}]", "trailing characters"},
      {"null", "invalid type: null, expected struct Dictionary"},
      {"7", "invalid type: integer `7`, expected struct Dictionary"},
      {object(0, R"("paths":{"$P1":1})", false), "invalid type: integer `1`, expected a string"},
      {object(0, R"("paths":["x"])", false), "invalid type: sequence, expected a map"},
      {object(6, R"("custom":{"c":"x"})", false), "invalid type: string \"x\", expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(dictionary_error(c.dict), c.error) << c.dict;
}

// The budget is measured against the text as each pass builds it, unknown tokens and plain text
// included: every budget around the sizes of the intermediate texts either gives the full result or
// fails, the same in both reading modes.
TEST(DictionaryResolve, BudgetEdgesAroundEachPass) {
  Dictionary d;
  d.macros = {{"$M1", "[$M2]"}, {"$M2", "error two"}, {"$M3", "routine"}};
  struct Case {
    const char* text;
    const char* full;   // resolve_recursive with room to spare
    size_t largest;     // longest text built on the way: the smallest budget that succeeds
  } cases[] = {
      {"no token", "no token", 0},
      {"$X9 unknown only", "$X9 unknown only", 16},
      {"a $M1 b", "a [error two] b", 15},
      {"$X9 $M2 $M2", "$X9 error two error two", 23},
      {"long prefix before any token ... $M2", "long prefix before any token ... error two", 42},
  };
  for (const auto& c : cases) {
    for (size_t budget = c.largest > 3 ? c.largest - 3 : 0; budget <= c.largest + 3; ++budget) {
      auto r = d.resolve_recursive_bounded(c.text, budget);
      if (budget >= c.largest) {
        ASSERT_TRUE(r) << c.text << " budget " << budget;
        EXPECT_EQ(*r, c.full);
      } else {
        EXPECT_FALSE(r) << c.text << " budget " << budget;
      }
    }
  }
  // The AI reading mode drops a routine macro: nothing copied before it is lost.
  EXPECT_EQ(d.resolve_for_ai("keep $M3 this $M2"), "keep  this error two\n... [Quenchlet AI Mode: Skipped 1 noise events] ...\n");
}

// The digits of a key the counter issued: what renumbering and the unused-entry passes read each key as.
TEST(IssuedKeyNumber, DigitsTheCounterWrites) {
  using ql::core::dictionary_engine::issued_key_number;
  struct Case {
    const char* digits;
    std::optional<uint64_t> number;
  };
  const Case cases[] = {
      {"1", 1},
      {"12", 12},
      {"9999999999999999999", 9999999999999999999ULL},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the largest number
      {"99999999999999999999", std::nullopt},
      {"100000000000000000000", std::nullopt},  // 21 digits
      {"", std::nullopt},
      {"0", std::nullopt},
      {"07", std::nullopt},
      {"1a", std::nullopt},
      {"a1", std::nullopt},
      {"1/", std::nullopt},  // the byte before '0'
      {"1:", std::nullopt},  // the byte after '9'
      {"+1", std::nullopt},
      {"1 ", std::nullopt},
      {"1844674407370955161x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(issued_key_number(c.digits), c.number) << c.digits;
}

// An index finds each key as a search of the map does, by its text and by the number the counter wrote
// it with: keys in a table of numbers, keys hashed (numbers far apart, look-alikes that are no number),
// both, and none; a map of thousands of keys is read in stretches on the pool.
TEST(KeyIndex, FindsWhatTheMapHoldsByTextAndByNumber) {
  using ql::core::dictionary_engine::KeyIndex;
  using ql::core::dictionary_engine::StringMap;
  struct Case {
    const char* name;
    StringMap map;
  };
  const StringMap look_alikes = {{"$M0", "a"}, {"$M07", "b"}, {"$Mx", "c"}, {"$M", "d"}, {"$M2x", "e"}, {"$L5", "f"}, {"$N", "g"}};
  StringMap many = look_alikes;  // numbers close together
  StringMap spread = look_alikes;  // numbers far apart
  for (uint64_t n = 1; n <= 6000; ++n) {
    many.emplace("$M" + std::to_string(n), "v");
    spread.emplace("$M" + std::to_string(n * 1000), "v");
  }
  const Case cases[] = {
      {"empty", {}},
      {"numbers close together", {{"$M1", "a"}, {"$M2", "b"}, {"$M4", "c"}}},
      {"numbers far apart", {{"$M3", "a"}, {"$M900000", "b"}}},
      {"no numbers", {{"$M0", "a"}, {"$M07", "b"}, {"$Mx", "c"}, {"$M", "d"}}},
      {"both", {{"$M1", "a"}, {"$M2", "b"}, {"$M02", "c"}, {"$M2x", "d"}}},
      {"thousands close together", many},
      {"thousands far apart", spread},
  };
  const uint64_t numbers[] = {0, 1, 2, 3, 4, 5, 7, 10, 99, 100, 999, 1000, 5999, 6000, 6001, 900000, 900001, 6000000};
  const char* texts[] = {"$M0", "$M1", "$M2", "$M02", "$M07", "$M2x", "$Mx", "$M", "$M10", "$M99", "$M100",
                         "$M6000", "$M6001", "$M900000", "$M6000000", "$L5", "$N", "$P1", ""};
  for (const Case& c : cases) {
    StringMap map = c.map;
    const KeyIndex index(map, "$M");
    ASSERT_EQ(index.size(), map.size()) << c.name;
    // The slots are the map's order.
    const auto slot_in_map = [&](std::string_view key) -> std::optional<size_t> {
      size_t slot = 0;
      for (const auto& [k, v] : map) {
        if (k == key) return slot;
        ++slot;
      }
      return std::nullopt;
    };
    for (uint64_t n : numbers) {
      EXPECT_EQ(index.slot_of_number(n), slot_in_map("$M" + std::to_string(n))) << c.name << ", " << n;
    }
    for (const char* text : texts) EXPECT_EQ(index.slot(text), slot_in_map(text)) << c.name << ", " << text;
    // Every entry at its slot, in the map's order.
    size_t slot = 0;
    for (auto it = map.begin(); it != map.end(); ++it, ++slot) {
      ASSERT_TRUE(index.at(slot) == it) << c.name << ", " << it->first;
      ASSERT_EQ(index.slot(it->first), slot) << c.name << ", " << it->first;
    }
  }
}
