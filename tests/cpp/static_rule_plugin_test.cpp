/*
 * Checks SimpleRulePlugin from literal configurations to literal output. Small helpers build rule
 * sections, wrap them in a plugin and compress one text; each test then compares the resulting
 * text and whether a plugin name came with it, since a text that passes through carries no name.
 * Other tests look below that path: at detection, at the compiled form of broken or oversized
 * configurations, at the number parser, and at decompression.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_test_support.hpp"
#include "plugins/static_rule_plugin/types.hpp"

using namespace ql::core;
namespace sr = ql::plugins::static_rule_plugin;
using sr::AggregateRule;
using sr::RuleSection;
using sr::SimpleRulePlugin;
using sr::StaticRuleConfig;

namespace {

using ql::test::slice_of;
using Out = ql::test::SingleText;

Out run(const SimpleRulePlugin& plugin, std::string_view text) { return ql::test::compress_single_text(plugin, text); }

// Only the name and the start pattern are set; each test adds the lists and optional patterns it
// examines, so the rest stay at their defaults.
RuleSection section(std::string name, std::string start) {
  RuleSection s;
  s.name = std::move(name);
  s.start_pattern = std::move(start);
  return s;
}

// Without a pattern the counter takes every line its open section looks at; with one, only
// matching lines.
AggregateRule count(std::string label, std::optional<std::string> pattern = std::nullopt) {
  return {std::move(label), std::move(pattern), sr::kCountMode};
}
// The pattern needs a capture group: the captured text is what gets parsed and added, as 12 from
// "v=12" under v=(.*).
AggregateRule sum(std::string label, std::string pattern) { return {std::move(label), std::move(pattern), sr::kSumMode}; }

// Without a template the output is the "$SR|" record of totals followed by the kept lines, each
// prefixed with its section's name in brackets.
SimpleRulePlugin plugin_of(std::vector<RuleSection> sections, std::optional<std::string> tmpl = std::nullopt) {
  return SimpleRulePlugin(StaticRuleConfig{std::move(sections), std::move(tmpl)});
}

// The build section: started by ^Compiling, warnings dropped, errors counted.
RuleSection build_section() {
  RuleSection s = section("build", "^Compiling");
  s.drop_patterns = {"^warning"};
  // Counting does not consume a line: an error line raises the total and is still kept in the
  // body.
  s.aggregates = {count("errors", "^error")};
  return s;
}

TEST(StaticRule, RegistryBuildNeverClaimsAndPassesTextThrough) {
  // A default-built plugin has no sections, so nothing can open, claim or be counted.
  const SimpleRulePlugin plugin;
  EXPECT_EQ(plugin.name(), "static_rule");
  EXPECT_EQ(plugin.priority(), 95);
  EXPECT_TRUE(plugin.compiled().empty());
  for (const std::string text : {"Compiling foo\nerror: x\n", "", "anything\r\n"}) {
    EXPECT_FALSE(plugin.detect(slice_of(text)).claims);
    const Out out = run(plugin, text);
    EXPECT_EQ(out.text, text);
    EXPECT_FALSE(out.plugin_name.has_value());
  }
}

TEST(StaticRule, BuildSectionExample) {
  // The line that opens the section is not kept, and "done" stays because a section without a keep
  // list keeps whatever is not dropped. The result has no final line feed although the input has
  // one.
  const Out out = run(plugin_of({build_section()}), "Compiling foo\nerror: x\nwarning: y\ndone\n");
  EXPECT_EQ(out.text, "$SR|errors=1\n[build] error: x\n[build] done");
  EXPECT_EQ(out.plugin_name, std::optional<std::string_view>("static_rule"));
}

struct Case {
  const char* label;
  std::vector<RuleSection> sections;
  std::optional<std::string> tmpl;
  std::string input;
  std::string expected;  // the input itself means: passed through without a name
};

TEST(StaticRule, SectionsCountersAndRendering) {
  // The section may open more than once: "in 1" and "in 2" fall into two openings and add up to
  // n=2, while "pre" and "out" lie outside both.
  RuleSection closing = section("s", "^BEGIN");
  closing.end_pattern = "^END";
  closing.aggregates = {count("n")};

  // The filter comes before counting, so "y" is missing from the total as well as from the body:
  // seen=2, not 3.
  RuleSection filtered = section("f", "^go");
  filtered.filter_pattern = "x";
  filtered.aggregates = {count("seen")};

  // One matching pattern of the list is enough. With no aggregates configured, the output has no
  // "$SR|" record.
  RuleSection keeping = section("k", "^go");
  keeping.keep_patterns = {"^a", "^b"};

  // Both sections open on the same "go" line and each handles x and y, so the shared label gets 2
  // + 2 = 4. The body is grouped by section, not by input order.
  RuleSection first = section("one", "^go");
  RuleSection second = section("two", "^go");
  second.aggregates = {count("n")};
  first.aggregates = {count("n")};

  RuleSection summing = section("sum", "^go");
  // The total is 12 + 5 - 3 + 7 = 21. Captures that are not a whole int64 ("+", "1 2", the
  // twenty-digit number, the empty one) add nothing.
  summing.aggregates = {sum("total", R"(v=(.*))")};
  // "." matches every non-empty line, which leaves the record alone in the output. Dropped lines
  // are still counted or summed.
  summing.drop_patterns = {"."};

  RuleSection labels = section("l", "^go");
  labels.aggregates = {count("b", "^3"), count("a", "^1"), count("B", "^[23]")};
  labels.drop_patterns = {"."};

  RuleSection counts_only = section("c", "^go");
  counts_only.aggregates = {count("lines")};
  counts_only.drop_patterns = {"."};

  // In the template cases {body} takes the kept lines and a label in braces takes its total; a
  // name that is neither, such as {other}, stays as written.
  const std::vector<Case> cases = {
      {"open and close lines are neither counted nor kept", {closing}, std::nullopt,
       "pre\nBEGIN\nin 1\nEND\nout\nBEGIN\nin 2\n", "$SR|n=2\n[s] in 1\n[s] in 2"},
      {"start line while open is an ordinary line", {closing}, std::nullopt, "BEGIN\nBEGIN again\nEND\n",
       "$SR|n=1\n[s] BEGIN again"},
      {"filter passes lines over", {filtered}, std::nullopt, "go\nx1\ny\nx2\n", "$SR|seen=2\n[f] x1\n[f] x2"},
      {"keep list keeps matching lines only", {keeping}, std::nullopt, "go\na1\nc\nb2\n", "[k] a1\n[k] b2"},
      {"two sections: first section's lines first, same label adds", {first, second}, std::nullopt, "go\nx\ny\n",
       "$SR|n=4\n[one] x\n[one] y\n[two] x\n[two] y"},
      {"sum mode", {summing}, std::nullopt, "go\nv=12\nv=+5\nv=-3\nv=007\nv=+\nv=1 2\nv=99999999999999999999\nv=\n",
       "$SR|total=21"},
      {"items in byte order", {labels}, std::nullopt, "go\n1\n2\n3\n", "$SR|B=2 a=1 b=1"},
      {"counters without kept lines: record alone", {counts_only}, std::nullopt, "go\nx\ny\n", "$SR|lines=2"},
      {"nothing kept or counted passes through", {keeping}, std::nullopt, "go\nc\n", "go\nc\n"},
      {"section never opened passes through", {build_section()}, std::nullopt, "error: x\n", "error: x\n"},
      {"template fills body and totals", {build_section()}, "E={errors} [{body}] {other}",
       "Compiling\nerror: x\nok\n", "E=1 [[build] error: x\n[build] ok] {other}"},
      {"template without body drops the kept lines", {build_section()}, "errors: {errors}", "Compiling\nerror: x\nok\n",
       "errors: 1"},
      {"template ignored when nothing kept or counted", {keeping}, "T {body}", "go\nc\n", "go\nc\n"},
      {"kept text is never substituted again", {build_section()}, "{body}|{errors}", "Compiling\nsee {errors}\nerror: z\n",
       "[build] see {errors}\n[build] error: z|1"},
      {"CR LF and a final CR are line ends", {build_section()}, std::nullopt, "Compiling\r\nerror: a\r\nlast\r",
       "$SR|errors=1\n[build] error: a\n[build] last"},
  };
  for (const auto& c : cases) {
    const Out out = run(plugin_of(c.sections, c.tmpl), c.input);
    EXPECT_EQ(out.text, c.expected) << c.label;
    // A name must be present exactly when the text changed. This works as a test because no
    // compressed result in the table equals its input.
    EXPECT_EQ(out.plugin_name.has_value(), out.text != c.input) << c.label;
  }
}

TEST(StaticRule, SumSaturatesInsteadOfOverflowing) {
  RuleSection s = section("s", "^go");
  s.aggregates = {sum("t", R"(v=(\S+))")};
  s.drop_patterns = {"."};
  // The first value is already the int64 maximum, so adding 1 has to leave the total there rather
  // than wrap to a negative number.
  const Out out = run(plugin_of({s}), "go\nv=9223372036854775807\nv=1\n");
  EXPECT_EQ(out.text, "$SR|t=9223372036854775807");
}

TEST(StaticRule, Detection) {
  RuleSection keep_only = section("k", "^never");
  keep_only.keep_patterns = {"needle"};
  // The end pattern is there for the "stop" case: a match on it alone makes no claim.
  keep_only.end_pattern = "stop";
  const SimpleRulePlugin plugin = plugin_of({keep_only, build_section()});
  struct D {
    std::string text;
    bool claims;
    float confidence;
  };
  const std::vector<D> cases = {
      {"Compiling x\n", true, 0.75f},
      // The first section fires on its keep list before the second's start pattern is tried.
      {"Compiling x\nneedle\n", true, 0.45f},
      {"stop\n", false, 0.0f},
      // Patterns are searched over the whole text: ^ anchors at its start only.
      {"x\nCompiling\n", false, 0.0f},
  };
  for (const auto& c : cases) {
    const auto d = plugin.detect(slice_of(c.text));
    EXPECT_EQ(d.claims, c.claims) << c.text;
    if (c.claims) EXPECT_FLOAT_EQ(d.confidence, c.confidence) << c.text;
  }
}

TEST(StaticRule, PatternsThatDoNotCompileAreLeftOut) {
  RuleSection s = section("s", "^go");
  s.keep_patterns = {"(", "^a"};
  s.drop_patterns = {"["};
  // An aggregate whose pattern fails keeps its place with a null pattern, unlike keep and drop
  // entries, which are removed from their lists.
  s.aggregates = {count("all", "(unclosed"), sum("bad", "+")};
  s.end_pattern = "*";
  s.filter_pattern = "(?P<";
  // A section with a broken start pattern also stays in the result, so compiled sections keep the
  // positions of the configured ones.
  const auto compiled = SimpleRulePlugin::compile_sections({s, section("dead", "(")});
  ASSERT_EQ(compiled.size(), 2u);
  EXPECT_EQ(compiled[0].keep.size(), 1u);
  EXPECT_TRUE(compiled[0].drop.empty());
  EXPECT_EQ(compiled[0].aggregates.size(), 2u);
  EXPECT_EQ(compiled[0].aggregates[0].pattern, nullptr);
  EXPECT_EQ(compiled[0].end, nullptr);
  EXPECT_EQ(compiled[0].filter, nullptr);
  EXPECT_EQ(compiled[1].start, nullptr);

  // A count without a compiled pattern counts every line; a section without a start never opens.
  const Out out = run(plugin_of({s, section("dead", "(")}), "go\na\nb\n");
  // The surviving "^a" alone decides what is kept, so b is counted but not shown. The sum without
  // a pattern leaves no item in the record, not even a zero.
  EXPECT_EQ(out.text, "$SR|all=2\n[s] a");
}

TEST(StaticRule, ConfigurationIsBounded) {
  std::vector<RuleSection> many(sr::kMaxSections + 8, section("s", "^go"));
  many[0].keep_patterns.assign(sr::kMaxPatternsPerList + 5, "x");
  many[0].drop_patterns.assign(sr::kMaxPatternsPerList + 5, "y");
  many[0].aggregates.assign(sr::kMaxAggregates + 5, count("n"));
  // The anchor makes this one byte longer than the limit. The pattern is valid in itself, so only
  // its length can leave the start null.
  many[1].start_pattern = "^" + std::string(sr::kMaxPatternBytes, 'a');
  const auto compiled = SimpleRulePlugin::compile_sections(many);
  ASSERT_EQ(compiled.size(), sr::kMaxSections);
  EXPECT_EQ(compiled[0].keep.size(), sr::kMaxPatternsPerList);
  EXPECT_EQ(compiled[0].drop.size(), sr::kMaxPatternsPerList);
  EXPECT_EQ(compiled[0].aggregates.size(), sr::kMaxAggregates);
  EXPECT_EQ(compiled[1].start, nullptr);
  // The untouched section is the control: its start compiles, so the null above comes from the
  // long pattern.
  EXPECT_NE(compiled[2].start, nullptr);
}

TEST(StaticRule, ParseI64) {
  // The whole text must be one optional sign and ASCII digits. Out-of-range values give no result
  // instead of being clamped, yet the minimum parses although its magnitude is one more than the
  // maximum.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"12", 12},
      {"+5", 5},
      {"-3", -3},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
      {"+-5", std::nullopt},
      {"12a", std::nullopt},
      {"\u0661", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sr::parse_i64(text), expected) << text;
}

TEST(StaticRule, DecompressLeavesEveryByteAsGiven) {
  const SimpleRulePlugin plugin = plugin_of({build_section()});
  const dictionary_engine::Dictionary dictionary;
  // The inputs include the plugin's own record format and dollar markers: neither is expanded, and
  // dropped lines are not brought back.
  for (const std::string text : {"$SR|errors=1\n[build] x", "$P1 and $$ stay\r\nlast\r", "no final line feed", ""}) {
    EXPECT_EQ(plugin.decompress(text, dictionary), text);
  }
}

}  // namespace
