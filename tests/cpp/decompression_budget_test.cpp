// One budget for the whole restoration of a document: every decoder of the registry, fed records whose
// fields stand for far more text than the document earns, is refused quickly; the budget itself charges
// work as well as bytes and is refused before anything is written past it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api.hpp"
#include "core/output/json.hpp"
#include "core/utils/expansion_budget.hpp"
#include "registry.hpp"
#include "time_limit.hpp"

namespace {

using ql::core::dictionary_engine::Dictionary;
using ql::core::output::CompressionOutput;
using ql::core::output::Token;
namespace utils = ql::core::utils;

TEST(ExpansionBudget, ChargesUntilRefusedAndStaysRefused) {
  utils::ExpansionBudget budget(100);
  EXPECT_EQ(utils::active_expansion_budget(), nullptr);
  utils::charge_expansion(1u << 30);  // nothing installed: nothing charged
  {
    utils::ExpansionScope scope(budget);
    EXPECT_EQ(utils::expansion_room(1000), 100u);
    utils::charge_expansion(60);
    EXPECT_EQ(utils::expansion_room(10), 10u);
    EXPECT_THROW(utils::charge_expansion(41), utils::ExpansionRefused);
    EXPECT_TRUE(budget.exhausted());
    EXPECT_THROW(utils::charge_expansion(0), utils::ExpansionRefused);
  }
  EXPECT_EQ(utils::active_expansion_budget(), nullptr);
}

TEST(ExpansionBudget, ResolutionStopsAtTheRoomLeftAndIsChargedForItsWork) {
  Dictionary d;
  d.macros["$M1"] = std::string(1000, 'x');
  utils::ExpansionBudget budget(5000);
  utils::ExpansionScope scope(budget);
  EXPECT_EQ(d.resolve_recursive_bounded("$M1 $M1", 1u << 20).value().size(), 2001u);
  EXPECT_GE(budget.spent(), 2001u);
  EXPECT_THROW((void)d.resolve_recursive_bounded("$M1 $M1 $M1", 1u << 20), utils::ExpansionRefused);
  // The trusted form cannot fall back to a partial text either.
  EXPECT_THROW((void)d.resolve_recursive("$M1"), utils::ExpansionRefused);
}

// A key a decoder resolves again costs its size, not its resolution: ten levels of nesting, each naming
// unknown tokens that a walk must look up, are walked once.
TEST(ExpansionBudget, AKeyResolvesOnce) {
  Dictionary d;
  std::string unknown;
  for (int k = 0; k < 10; ++k) unknown += " $Q1";
  for (int i = 1; i < 10; ++i) d.macros["$M" + std::to_string(i)] = "$M" + std::to_string(i + 1) + unknown;
  d.macros["$M10"] = std::string(100, 'x');
  const std::string whole = d.resolve_recursive("$M1");
  ASSERT_EQ(whole.size(), 100u + 9 * unknown.size());
  utils::ExpansionBudget budget(1u << 20);
  utils::ExpansionScope scope(budget);
  EXPECT_EQ(d.resolve("$M1"), whole);
  const uint64_t first = budget.spent();
  EXPECT_EQ(d.resolve("$M1"), whole);
  EXPECT_LT(budget.spent() - first, first / 2);
  EXPECT_GE(budget.spent() - first, whole.size());
}

// Each record tag of the registry, on lines whose every field names a 50 KB value: 100 MB of text from a
// document of some 60 KB, whichever decoder reads the lines.
TEST(ExpansionBudget, EveryDecoderIsRefusedQuickly) {
  std::vector<std::string_view> tags;
  for (const auto& plugin : ql::registry::get_plugins()) {
    for (std::string_view tag : plugin->record_tags()) tags.push_back(tag);
  }
  ASSERT_GT(tags.size(), 20u);
  for (std::string_view tag : tags) {
    std::string line(tag);
    for (int f = 0; f < 10; ++f) line += f == 0 ? "$M1" : "|$M1";
    line += '\n';
    std::string text;
    for (int i = 0; i < 200; ++i) text += line;
    CompressionOutput doc;
    doc.tokens.push_back(Token::text(text));
    doc.dictionary.macros["$M1"] = std::string(50000, 'y');
    doc.dictionary.packages["$PK1"] = std::string(50000, 'v');
    const auto start = std::chrono::steady_clock::now();
    const auto result = ql::api::decompress(ql::core::output::write_output(doc));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(result.ok) << tag << " restored " << result.text.size() << " bytes";
    EXPECT_NE(result.text.find("E_REHYDRATION_DICT_RESOLUTION_FAILED"), std::string::npos) << tag;
    EXPECT_LT(seconds, ql_test::time_limit_seconds(1.0)) << tag;
  }
}

}  // namespace
