/*
 * Checks the plugin contract from both sides: what a plugin inherits when it overrides only the
 * required operations, and what the dispatcher's helper types do with results and errors. A
 * minimal plugin is called through its base class, so the inherited bodies answer for the optional
 * operations. Separate tests pass compress results through with_parse_tier and compare the whole
 * metadata, tokens and plugin name afterwards. A table then pins the exact error strings,
 * including how nanosecond timeouts are printed. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/plugin_dispatcher/plugin.hpp"

using namespace ql::core;
using plugin_dispatcher::CompressOutcome;
using plugin_dispatcher::CompressResult;
using plugin_dispatcher::Detection;
using plugin_dispatcher::ExecutionError;
using plugin_dispatcher::ParseTier;
using plugin_dispatcher::Plugin;
using plugin_dispatcher::ResultMetadata;
using plugin_dispatcher::with_parse_tier;

namespace {

// A plugin that provides only the operations without a default body.
class BarePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "bare"; }
  uint8_t priority() const override { return 7; }
  // The high confidence beside a false claim is deliberate: PluginDefaults checks that the claim
  // flag stays false despite it.
  Detection detect(const text_slicer::Slice&) const override { return {false, 0.9f}; }
  CompressOutcome compress(const text_slicer::Slice& slice, dictionary_engine::DictionaryEngine&,
                           dedup_engine::DedupEngine&, utils::Arena&) const override {
    return CompressResult::of({output::Token::text(std::string(slice.view()))}, name());
  }
  std::string decompress(std::string_view text, const dictionary_engine::Dictionary&) const override {
    return std::string(text);
  }
};

// Holds one literal and one dictionary reference, so a test can tell that both token kinds and
// their order survive a metadata change.
CompressResult sample_result() {
  CompressResult r = CompressResult::of({output::Token::text("a"), output::Token::dict_ref("$P1")}, "sample");
  return r;
}

}  // namespace

TEST(WithParseTier, CreatesExactlyTheTwoKeys) {
  CompressResult r = with_parse_tier(sample_result(), ParseTier::Degraded, "fallback");
  ASSERT_TRUE(r.metadata);
  // Comparing the whole metadata, not single keys, makes an unexpected third key fail the test.
  EXPECT_EQ(*r.metadata, (ResultMetadata{{"parse_tier", "degraded"}, {"parse_reason", "fallback"}}));
  EXPECT_EQ(r.plugin_name, std::optional<std::string_view>("sample"));
  // Stops the test on a wrong count, since the two lines below index the tokens.
  ASSERT_EQ(r.tokens.size(), 2u);
  EXPECT_EQ(r.tokens[0], output::Token::text("a"));
  EXPECT_EQ(r.tokens[1], output::Token::dict_ref("$P1"));
}

TEST(WithParseTier, ReplacesEarlierVerdictAndKeepsPluginKeys) {
  CompressResult r = sample_result();
  r.metadata = ResultMetadata{{"parse_tier", "full"}, {"parse_reason", "old"}, {"tool", "git"}};
  r = with_parse_tier(std::move(r), ParseTier::Passthrough, "no_plugin");
  EXPECT_EQ(*r.metadata,
            (ResultMetadata{{"parse_tier", "passthrough"}, {"parse_reason", "no_plugin"}, {"tool", "git"}}));

  // An empty reason is stored as given; a pass-through result without a plugin name keeps none.
  CompressResult bare;
  bare = with_parse_tier(std::move(bare), ParseTier::Full, "");
  EXPECT_EQ(*bare.metadata, (ResultMetadata{{"parse_tier", "full"}, {"parse_reason", ""}}));
  EXPECT_FALSE(bare.plugin_name);
}

TEST(PluginDefaults, OptionalOperationsAnswerNothing) {
  BarePlugin plugin;
  const Plugin& p = plugin;
  EXPECT_TRUE(p.next_plugins().empty());
  // The text is a complete group, so the empty answer can't be put down to malformed input.
  EXPECT_FALSE(p.unwrap("::group::build\nx\n::endgroup::\n"));
  EXPECT_FALSE(p.peel_document("2024-01-01T00:00:00Z head\nbody\n"));
  // The explicit length 8 keeps the zero byte and what follows it; built from the bare literal,
  // the view would end after the first byte.
  for (std::string_view text : {std::string_view(""), std::string_view("ID 0x7ffd1234 at 12:00\r\n"),
                                std::string_view("\xff\x00 bytes", 8)}) {
    EXPECT_EQ(p.normalize(text), std::string(text));
  }
  // Called through a Plugin reference, yet the type reported must be that of the concrete object.
  EXPECT_EQ(p.type_id(), std::type_index(typeid(BarePlugin)));
  // A confidence without a claim is still no claim.
  Detection d = p.detect(text_slicer::Slice{});
  EXPECT_FALSE(d.claims);
}

// A timeout prints in the largest unit, up to seconds, that gives a whole part of at least one,
// with trailing zeros dropped: 1500 gives 1.5µs, 999999 still stays in µs, and an hour is 3600s.
// The maximum uint64_t value must keep all nine decimals, which a conversion through double would
// round away.
TEST(ExecutionErrorText, CodesAndDurations) {
  struct Case {
    ExecutionError error;
    const char* text;
  } cases[] = {
      {ExecutionError::plugin_panic(), "E_EXECUTION_PLUGIN_PANIC"},
      {ExecutionError::invalid_result(), "E_EXECUTION_INVALID_RESULT"},
      {ExecutionError::other("bad header: x"), "E_EXECUTION_OTHER:bad header: x"},
      {ExecutionError::other(""), "E_EXECUTION_OTHER:"},
      {ExecutionError::timeout(0), "E_EXECUTION_TIMEOUT:0ns"},
      {ExecutionError::timeout(1), "E_EXECUTION_TIMEOUT:1ns"},
      {ExecutionError::timeout(999), "E_EXECUTION_TIMEOUT:999ns"},
      {ExecutionError::timeout(1000), "E_EXECUTION_TIMEOUT:1µs"},
      {ExecutionError::timeout(1500), "E_EXECUTION_TIMEOUT:1.5µs"},
      {ExecutionError::timeout(999999), "E_EXECUTION_TIMEOUT:999.999µs"},
      {ExecutionError::timeout(250'000'000), "E_EXECUTION_TIMEOUT:250ms"},
      {ExecutionError::timeout(1'000'001), "E_EXECUTION_TIMEOUT:1.000001ms"},
      {ExecutionError::timeout(1'000'000'000), "E_EXECUTION_TIMEOUT:1s"},
      {ExecutionError::timeout(1'500'000'000), "E_EXECUTION_TIMEOUT:1.5s"},
      {ExecutionError::timeout(1'000'000'001), "E_EXECUTION_TIMEOUT:1.000000001s"},
      {ExecutionError::timeout(3'600'000'000'000), "E_EXECUTION_TIMEOUT:3600s"},
      {ExecutionError::timeout(std::numeric_limits<uint64_t>::max()), "E_EXECUTION_TIMEOUT:18446744073.709551615s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}
