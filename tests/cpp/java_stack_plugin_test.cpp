#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/timestamp_converter/types.hpp"
#include "plugin_test_support.hpp"
#include "plugins/java_stack_plugin/types.hpp"

using namespace ql::core;
using namespace ql::plugins::java_stack_plugin;

namespace {

using Road = ql::test::ManagedRoad<JavaStackPlugin>;

std::string frames(int n, std::string_view pkg = "com.acme.shop") {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\tat " + std::string(pkg) + ".Svc.call" + std::to_string(i) + "(Svc.java:" + std::to_string(i + 1) + ")\n";
  return s;
}

// Each line alone, in a text long enough that one record pays for itself: either it becomes the record
// given (and comes back byte for byte), or it stays as written.
TEST(JavaStack, RecordsAreWrittenOnlyWhenTheyRestoreExactly) {
  struct Case {
    std::string line;
    std::string record;  // empty: the line stays as written
  };
  const std::vector<Case> cases = {
      {"\tat org.shop.service.UserService.getUser(UserService.java:42)", "$JST|$PK2|UserService.getUser|(UserService.java:42)"},
      {"\tat org.Foo.bar(Foo.java:1)", "$JST|org|Foo.bar|(Foo.java:1)"},
      {"\tat java.base/java.lang.Thread.run(Thread.java:833)", "$JST|$PK2|Thread.run|(Thread.java:833)"},
      {"\tat com.acme.Bar$1.run(Bar.java:9)", "$JST|$PK2|Bar$1.run|(Bar.java:9)"},
      {"\tat com.acme.Bar.run(Bar.java:9|x)", "$JST|$PK2|Bar.run|(Bar.java:9|x)"},
      {"\tat Foo.bar(Foo.java:1)", ""},                     // no package
      {"\tat com.acme.Foo.bar", ""},                        // no location
      {"    at com.acme.shop.Foo.bar(Foo.java:1)", ""},     // indent that the record does not keep
      {"\t\tat com.acme.shop.Foo.bar(Foo.java:1)", ""},
      {"\tat com.acme.shop.Fo|o.bar(Foo.java:1)", ""},      // '|' in a field before the last
      {"Caused by: java.io.IOException: disk full", "$JCB|$PK2.IOException|: disk full"},
      {"Caused by: java.lang.RuntimeException", "$JCB|$PK2.RuntimeException|"},
      {"Caused by: com.acme.db.Problem", "$JCB|$PK2|"},
      {"Caused by: .OddException: x", "$JCB|.OddException|: x"},
      {"Caused by: java.io.IOException: a|b|c", "$JCB|$PK2.IOException|: a|b|c"},
      {"\tCaused by: java.io.IOException: disk full", ""},  // the tab would not come back
      {"Caused by:java.io.IOException", ""},
      {"Caused by: java.io.IO|Exception: x", ""},
      {"Exception in thread \"main\" java.lang.IllegalStateException: boom",
       "$JEX|Exception in thread \"main\" |$PK2.IllegalStateException|: boom"},
      {"Exception in thread \"a|b\" java.lang.IllegalStateException: boom", ""},
      {"Exception in thread \"main\" com.acme.FooException: x", ""},
  };
  // The record of each line on its own (the rewrite writes it only where it reads shorter than the line);
  // the text round trips whichever it holds.
  const std::string filler = frames(4, "org.example.warehouse.inventory");
  for (const Case& c : cases) {
    Road road;
    road.dict.add_package("org.example.warehouse.inventory");  // "$PK1"; the case's own package is "$PK2"
    std::string record;
    EXPECT_EQ(write_record(c.line, road.dict, record), !c.record.empty()) << c.line;
    if (!c.record.empty()) EXPECT_EQ(record, c.record) << c.line;
    const std::string text = filler + c.line + "\n" + filler;
    const std::string out = road.compress(text);
    std::string restored = road.restore(out);
    if (c.line.starts_with("Exception in thread") && restored.find("[SUMMARY]") != std::string::npos) {
      restored = restored.substr(0, restored.rfind("[SUMMARY]"));
    }
    EXPECT_EQ(restored, text) << c.line;
  }
}

TEST(JavaStack, WithoutDictionaryPackagesStayText) {
  // Without a manager records only pay when frames are folded away.
  const std::string text = "Caused by: java.io.IOException: gone\n" + frames(30);
  const std::string out = ql::test::compress_single_text(JavaStackPlugin(), text).text;
  EXPECT_EQ(out.substr(0, out.find('\n')), "$JCB|java.io.IOException|: gone");
  EXPECT_NE(out.find("\n\tat com.acme.shop.Svc.call0(Svc.java:1)\n"), std::string::npos);  // a frame record reads longer
  EXPECT_EQ(JavaStackPlugin().decompress(out, {}),
            "Caused by: java.io.IOException: gone\n" + frames(20) + "[STACK] 30 frames (first 20 shown, 10 omitted)\n");
}

TEST(JavaStack, RestoreKeepsLineEndsAndLeavesOtherLinesAlone) {
  Road road;
  const std::string text = "x\r\n" + frames(4) + "\t... 3 more";
  const std::string out = road.compress(text);
  EXPECT_TRUE(out.starts_with("x\r\n"));
  EXPECT_FALSE(out.ends_with("\n"));
  EXPECT_EQ(road.restore(out), text);

  // Records only at a line start; malformed records, escaped ones and other text come back unchanged.
  dictionary_engine::Dictionary dict;
  dict.packages["$PK1"] = "com.acme";
  for (std::string_view same : {"$JST|a|b", "$JEX|a|b", "$JCB|a", "x $JST|$PK1|A.b|(A.java:1)", "\\$JST|$PK1|A.b|(A.java:1)",
                                "literal $ and \r\n", "", "\n\n", "$JST|"}) {
    EXPECT_EQ(JavaStackPlugin().decompress(same, dict), same) << same;
  }
  EXPECT_EQ(JavaStackPlugin().decompress("$JST|$PK1|A.b|(A.java:1)\r\n$JCB|$PK1.XError|\n$JST|$PK12|A.b|()", dict),
            "\tat com.acme.A.b(A.java:1)\r\nCaused by: com.acme.XError\n\tat $PK12.A.b()");
}

TEST(JavaStack, RestoreStaysWithinOneBudget) {
  // Values that double at every level: ten levels of "$M1" would reach far past any sane size.
  dictionary_engine::Dictionary dict;
  for (int i = 1; i <= 12; ++i) dict.packages["$PK" + std::to_string(i)] = "$PK" + std::to_string(i + 1) + "$PK" + std::to_string(i + 1);
  dict.packages["$PK23"] = std::string(4096, 'x');
  std::string text;
  for (int i = 0; i < 64; ++i) text += "$JST|$PK1|A.b|()\n";
  const std::string out = JavaStackPlugin().decompress(text, dict);
  EXPECT_LT(out.size(), dictionary_engine::Dictionary::default_resolve_budget(text.size()) + text.size() * 2);
  EXPECT_NE(out.find("\tat "), std::string::npos);
}

TEST(JavaStack, DeepSectionsNoteTheirOwnFrameCounts) {
  Road road;
  const std::string text = "Exception in thread \"main\" java.lang.RuntimeException: a\n" + frames(25) +
                           "Caused by: java.lang.IllegalStateException: b\n" + frames(21, "org.other.pkg") +
                           "\t... 7 more\n\n" + "com.acme.Lonely.run(Lonely.java:3)\n" + frames(22);
  const std::string out = road.restore(road.compress(text));
  EXPECT_NE(out.find(frames(20) + "[STACK] 25 frames (first 20 shown, 5 omitted)\nCaused by:"), std::string::npos) << out;
  EXPECT_NE(out.find("[STACK] 21 frames (first 20 shown, 1 omitted)\n\t... 7 more\n\n"), std::string::npos) << out;
  // Frames after a blank line belong to no section: all kept.
  EXPECT_TRUE(out.find("com.acme.Lonely.run(Lonely.java:3)\n" + frames(22) + "[SUMMARY]") != std::string::npos) << out;
}

TEST(JavaStack, ExactlyTwentyFramesHaveNoNote) {
  Road road;
  const std::string text = "java.lang.IllegalStateException: x\n" + frames(20);
  EXPECT_EQ(road.restore(road.compress(text)), text);
}

TEST(JavaStack, DuplicateBlocksAreComparedByText) {
  Road road;
  const std::string a = "Exception in thread \"t\" java.lang.IllegalStateException: x\n" + frames(3);
  std::string b = a;
  b.replace(b.find("call1"), 5, "callX");  // differs in one frame
  const std::string text = a + "\n" + b + "\n" + a + "\nlog\n" + a + "trailing line\n\n" + a + "\n" + a;
  const std::string out = road.restore(road.compress(text));
  // a, b, the note for a's copies (a, a, a again: the block with a trailing line differs), the trailing block.
  EXPECT_EQ(out, a + "\n" + b + "\n" + "[DUPLICATE] Same exception occurred 4 times (first shown)\n\nlog\n" + a +
                     "trailing line\n\n" +
                     "[SUMMARY] 3 exceptions: 3 IllegalStateException\n");
}

TEST(JavaStack, OnlyTheFirstSuppressedSectionKeepsItsFrames) {
  Road road;
  const std::string text = "java.lang.IllegalStateException: top\n" + frames(2) + "\tSuppressed: java.io.IOException: one\n" +
                           frames(2, "com.one.pkg") + "\tSuppressed: java.io.IOException: two\n" + frames(2, "com.two.pkg") +
                           "\t\tCaused by: java.lang.Error: why\n" + "\tSuppressed: java.io.IOException: three\n" +
                           frames(2, "com.three.pkg") + "after\n";
  const std::string out = road.restore(road.compress(text));
  EXPECT_EQ(out, "java.lang.IllegalStateException: top\n" + frames(2) + "\tSuppressed: java.io.IOException: one\n" +
                     frames(2, "com.one.pkg") + "[SUPPRESSED] 3 exceptions (details omitted)\n" +
                     "\t\tCaused by: java.lang.Error: why\nafter\n");
}

TEST(JavaStack, SummaryCountsJavaHeadsByCountThenName) {
  Road road;
  const std::string text = "Exception in thread \"a\" java.lang.NullPointerException\n\n"
                           "Exception in thread \"b\" java.lang.IllegalStateException: 1\n\n"
                           "Exception in thread \"c\" java.lang.IllegalStateException: 2\n\n"
                           "Exception in thread \"e\" java.: no class\n\n"
                           "Exception in thread \"d\" com.acme.FooException: 3\n" + frames(3);
  // Folding a deep section pays for the summary line.
  const std::string deep = "\nException in thread \"f\" com.acme.BarException: 4\n" + frames(40);
  const std::string out = road.restore(road.compress(text + deep));
  EXPECT_TRUE(out.ends_with("\n[SUMMARY] 3 exceptions: 2 IllegalStateException, 1 NullPointerException\n")) << out;
  EXPECT_EQ(out.substr(0, text.size()), text);
  // Without it the summary line would only add to what is read: the text stays as written.
  EXPECT_EQ(road.restore(road.compress(text)), text);
}

TEST(JavaStack, TextsThePassesDoNotShortenComeBackUnchanged) {
  Road road;
  for (std::string_view text : {"\tat Foo.bar(Foo.java:1)", "", "plain words\r\n", "\tat a.B.c(B.java:1)\n"}) {
    EXPECT_EQ(road.compress(text), text);
  }
}

TEST(JavaStack, ContextConvertsStampsAndUsesTheArena) {
  auto manager = dictionary_manager::DictionaryManager::create();
  auto dict = dictionary_engine::DictionaryEngine::with_manager(manager);
  dedup_engine::DedupEngine dedup;
  utils::Arena arena;
  timestamp_converter::TimestampConverter converter;
  const std::string text = "[2024-05-01T10:00:00Z] start\n[2024-05-01T10:00:01.5Z] Exception in thread \"m\" java.lang.Error: x\n" + frames(3);
  auto outcome = JavaStackPlugin().compress_with_context(ql::test::slice_of(text), dict, dedup, arena, converter);
  ASSERT_TRUE(outcome.ok());
  const auto& token = outcome.value().tokens.at(0);
  EXPECT_TRUE(token.is_text());
  const std::string out(token.value());
  // The stamp is converted; the head record would read longer than the line, which stays.
  EXPECT_NE(out.find("\n[T+1500ms] Exception in thread \"m\" java.lang.Error: x\n"), std::string::npos) << out;
}

TEST(JavaStack, Detect) {
  JavaStackPlugin p;
  auto d = [&](std::string_view t) { return p.detect(ql::test::slice_of(t)); };
  EXPECT_FLOAT_EQ(d("\tat a.B.c(B.kt:3)").confidence, 0.9f);
  EXPECT_FLOAT_EQ(d("x\nCaused by: y").confidence, 0.95f);
  EXPECT_FALSE(d("\tat a.B.c(B.scala:3)").claims);
}

}  // namespace
