/*
 * Checks how dispatch statistics are gathered in two stages. The outcome of each slice is first
 * written to a delta, as detect and compress counts with times, fallbacks and errors. Applying a
 * delta then merges it into the collector and also takes over the panic counts held by the
 * dispatcher. The collector's own rules are tested first: its switches, module timing, log limit
 * and treatment of zero counts. The order in which deltas are applied decides the order of the
 * error log.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/metrics/types.hpp"
#include "dispatch_test_support.hpp"

namespace ql::test {
namespace {

using core::metrics::collect_dispatch_metrics_delta;
using core::metrics::CountAndTime;
using core::metrics::DeltaError;
using core::metrics::DispatchMetricsDelta;
using core::metrics::Duration;
using core::metrics::MetricsCollector;
using core::metrics::MetricsConfig;
using core::plugin_dispatcher::ParseTier;
using core::plugin_dispatcher::with_parse_tier;
using namespace std::chrono_literals;

// Builds the smallest result that the delta code can read. Without a tier no metadata is attached
// and the reason is ignored, which is how the "no metadata" row gets its input.
CompressResult result_of(std::optional<std::string_view> plugin, std::optional<ParseTier> tier = std::nullopt,
                         std::string_view reason = "") {
  CompressResult r;
  r.tokens.push_back(Token::text("t"));
  r.plugin_name = plugin;
  if (tier) r = with_parse_tier(std::move(r), *tier, reason);
  return r;
}

// ---- the collector ----

TEST(MetricsCollector, MasterSwitchOffChangesNothing) {
  MetricsConfig config;
  config.enabled = false;
  MetricsCollector m(config);
  m.start_module("plugin_dispatcher");
  EXPECT_FALSE(m.module_started("plugin_dispatcher"));
  m.end_module("plugin_dispatcher");
  m.inc_plugin_panic("a");
  m.inc_plugin_fallback_by("a", 2);
  m.record_plugin_detect_batch("a", 1, 5ms);
  m.record_plugin_compress_batch("a", 1, 5ms);
  m.record_plugin_decompress("a", 5ms);
  m.log_plugin_error("plugin_dispatcher", "a", "k", "m", 1);
  m.set_input_bytes(10);
  m.set_output_bytes(5);
  m.add_slices(3);
  EXPECT_TRUE(m.plugin_stats().empty());
  EXPECT_TRUE(m.plugin_fallback_counts().empty());
  EXPECT_TRUE(m.error_log().empty());
  // A built-in module name has a duration of zero even when nothing was recorded, so the
  // dereference is valid with the collector switched off.
  EXPECT_EQ(*m.module_duration("plugin_dispatcher"), 0ns);
  EXPECT_EQ(m.input_bytes(), 0u);
  EXPECT_EQ(m.output_bytes(), 0u);
  EXPECT_EQ(m.slices(), 0u);
}

TEST(MetricsCollector, EachSubSwitchClosesOnlyItsOperations) {
  MetricsConfig config;
  // Both switches are turned off while the master switch stays on, so the slice count must still
  // rise.
  config.plugin_statistics = false;
  config.error_log = false;
  MetricsCollector m(config);
  m.inc_plugin_fallback_by("a", 2);
  m.log_plugin_error("plugin_dispatcher", std::nullopt, "k", "m", std::nullopt);
  m.start_module("text_slicer");
  m.end_module("text_slicer");
  m.add_slices(2);
  EXPECT_TRUE(m.plugin_stats().empty());
  EXPECT_TRUE(m.plugin_fallback_counts().empty());
  EXPECT_TRUE(m.error_log().empty());
  EXPECT_FALSE(m.module_started("text_slicer"));
  EXPECT_EQ(m.slices(), 2u);
}

TEST(MetricsCollector, ModuleTiming) {
  MetricsCollector m;
  m.end_module("stream_reader");  // never started
  EXPECT_EQ(*m.module_duration("stream_reader"), 0ns);

  // A name outside the built-in modules can be started, but ending it stores no time. Its duration
  // is then absent, unlike the zero of "stream_reader" above.
  m.start_module("custom");
  EXPECT_TRUE(m.module_started("custom"));
  m.end_module("custom");
  EXPECT_FALSE(m.module_started("custom")) << "an unknown name loses its start";
  EXPECT_FALSE(m.module_duration("custom"));

  // Starting twice measures from the second start.
  m.start_module("text_slicer");
  std::this_thread::sleep_for(60ms);
  // Taken just before the second start, so the span up to the later clock reading encloses the
  // measured one. If the first start still counted, the result would include the 60 ms sleep and
  // break both limits.
  auto before_second = std::chrono::steady_clock::now();
  m.start_module("text_slicer");
  m.end_module("text_slicer");
  auto upper = std::chrono::steady_clock::now() - before_second;
  EXPECT_LE(*m.module_duration("text_slicer"), upper);
  EXPECT_LT(*m.module_duration("text_slicer"), 60ms);

  // Durations accumulate over runs.
  m.start_module("dedup_engine");
  std::this_thread::sleep_for(2ms);
  m.end_module("dedup_engine");
  auto first = *m.module_duration("dedup_engine");
  m.start_module("dedup_engine");
  std::this_thread::sleep_for(2ms);
  m.end_module("dedup_engine");
  // sleep_for waits at least the time given, so the second run must add 2 ms or more. Only a lower
  // bound is checked, because a busy machine may sleep longer.
  EXPECT_GE(*m.module_duration("dedup_engine"), first + 2ms);
}

TEST(MetricsCollector, ErrorLogKeepsTheFirstHundred) {
  MetricsCollector m;
  // Messages run from e0 to e100. The log keeps the first hundred and drops e100, so the earliest
  // errors survive, not the latest.
  for (int i = 0; i < 101; ++i) m.log_plugin_error("mod", "p", "kind", "e" + std::to_string(i), i);
  ASSERT_EQ(m.error_log().size(), 100u);
  EXPECT_EQ(m.error_log().front().message, "e0");
  EXPECT_EQ(m.error_log().back().message, "e99");
  EXPECT_EQ(*m.error_log().back().slice_id, 99u);
  EXPECT_EQ(*m.error_log().back().plugin_name, "p");
  EXPECT_EQ(m.error_log().back().module, "mod");

  MetricsConfig small;
  // A limit of zero means that nothing is kept, not that the log is unlimited.
  small.error_log_limit = 0;
  MetricsCollector none(small);
  none.log_plugin_error("mod", std::nullopt, "kind", "m", std::nullopt);
  EXPECT_TRUE(none.error_log().empty());
}

TEST(MetricsCollector, ZeroCountsCreateNoEntry) {
  MetricsCollector m;
  // A zero count must not create a key, even when a duration of 5 ms comes with it, or plugins
  // that did nothing would show up in the statistics.
  m.inc_plugin_fallback_by("a", 0);
  m.record_plugin_detect_batch("b", 0, 5ms);
  m.record_plugin_compress_batch("c", 0, 5ms);
  EXPECT_TRUE(m.plugin_stats().empty());

  m.record_plugin_decompress("d", 3ms);
  m.record_plugin_decompress("d", 4ms);
  EXPECT_EQ(m.plugin_stats().at("d").decompress_count, 2u);
  // Each decompress call counts as one and the times add up: 3 ms and 4 ms give 7 ms over two
  // calls.
  EXPECT_EQ(m.plugin_stats().at("d").decompress_time, 7ms);
  EXPECT_TRUE(m.plugin_fallback_counts().empty()) << "only counts above zero are reported";
}

TEST(MetricsCollectorDeath, DurationOverflowIsFatal) {
  // One nanosecond beyond the largest duration must end the process with this message instead of
  // wrapping to a wrong time. The statement runs in a child process, so the test itself goes on.
  EXPECT_DEATH(core::metrics::add_durations(Duration::max(), 1ns), "overflow when adding durations");
}

// ---- per-slice deltas ----

TEST(DispatchMetricsDelta, EachVerdictIsRecorded) {
  // The maps name std::less<> because the comparator is part of the map type, and comparing with
  // the delta's maps needs the same type.
  struct Case {
    const char* label;
    CompressResult result;
    std::map<std::string, CountAndTime, std::less<>> detect;
    std::map<std::string, CountAndTime, std::less<>> compress;
    std::map<std::string, uint64_t, std::less<>> fallbacks;
    std::vector<DeltaError> errors;
  };
  std::vector<Case> cases;
  // One duration is passed in per slice, so a winning plugin is charged the same 5 ms for detect
  // and for compress.
  cases.push_back({"plugin won: detect and compress with the same duration",
                   result_of("json", ParseTier::Full, "plugin_match"),
                   {{"json", {1, 5ms}}},
                   {{"json", {1, 5ms}}},
                   {},
                   {}});
  cases.push_back({"quick skip: pass-through name, no detect",
                   result_of(std::nullopt, ParseTier::Passthrough, "quick_skip_no_keyword"),
                   {},
                   {{"dispatcher_passthrough", {1, 5ms}}},
                   {},
                   {}});
  // With no winner, the time goes to the pass-through name as compress only. The degraded tier
  // adds one fallback and one error, which carries the slice id 4 and no plugin name.
  cases.push_back({"every candidate failed",
                   result_of(std::nullopt, ParseTier::Degraded, "plugin_failed"),
                   {},
                   {{"dispatcher_passthrough", {1, 5ms}}},
                   {{"dispatcher_passthrough", 1}},
                   {{"dispatcher_degraded", "parse_tier=degraded, parse_reason=plugin_failed", std::nullopt, 4}}});
  cases.push_back({"no metadata: unknown, no fallback", result_of("x"), {{"x", {1, 5ms}}}, {{"x", {1, 5ms}}}, {}, {}});
  {
    // Sets a reason without a tier, which result_of cannot do. The message then reads
    // "parse_tier=unknown", and the fallback goes to the plugin that produced the result. The
    // metadata must be created before it is dereferenced.
    CompressResult odd = result_of("y");
    odd.metadata.emplace();
    (*odd.metadata)["parse_reason"] = "plugin_failed";
    cases.push_back({"a failed reason alone counts, with the producing plugin",
                     std::move(odd),
                     {{"y", {1, 5ms}}},
                     {{"y", {1, 5ms}}},
                     {{"y", 1}},
                     {{"dispatcher_degraded", "parse_tier=unknown, parse_reason=plugin_failed", "y", 4}}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Collecting adds to whatever a delta already holds, so each row needs a fresh one.
    DispatchMetricsDelta delta;
    collect_dispatch_metrics_delta(delta, c.result, 5ms, 4);
    EXPECT_EQ(delta.detect, c.detect);
    EXPECT_EQ(delta.compress, c.compress);
    EXPECT_EQ(delta.fallbacks, c.fallbacks);
    EXPECT_EQ(delta.errors, c.errors);
  }
}

TEST(DispatchMetricsDelta, DegradedSliceReachesTheFallbackCountsAndTheErrorLog) {
  MetricsCollector m;
  DispatchMetricsDelta delta;
  collect_dispatch_metrics_delta(delta, result_of(std::nullopt, ParseTier::Degraded, "plugin_failed"), 2ms, 8);
  // An empty set of counts stands in for the dispatcher, so no panics enter the statistics and the
  // checks see the delta alone.
  m.apply_dispatch_metrics_delta(delta, core::plugin_dispatcher::PluginCounts{});
  EXPECT_EQ(m.plugin_fallback_counts(), (std::map<std::string, uint64_t, std::less<>>{{"dispatcher_passthrough", 1}}));
  ASSERT_EQ(m.error_log().size(), 1u);
  const auto& e = m.error_log()[0];
  EXPECT_EQ(e.module, "plugin_dispatcher");
  EXPECT_EQ(e.error_kind, "dispatcher_degraded");
  EXPECT_EQ(e.message, "parse_tier=degraded, parse_reason=plugin_failed");
  EXPECT_FALSE(e.plugin_name);
  EXPECT_EQ(*e.slice_id, 8u);
  EXPECT_EQ(m.plugin_stats().at("dispatcher_passthrough").compress_count, 1u);
  EXPECT_EQ(m.plugin_stats().at("dispatcher_passthrough").detect_count, 0u);
}

TEST(DispatchMetricsDelta, ChunkDeltasMergeInChunkOrder) {
  MetricsCollector m;
  DispatchMetricsDelta first, second;
  // The second chunk is filled first on purpose. The log must follow the order of the apply calls,
  // giving slice 10 before slice 20, whichever chunk finished sooner.
  collect_dispatch_metrics_delta(second, result_of(std::nullopt, ParseTier::Degraded, "plugin_failed"), 1ms, 20);
  collect_dispatch_metrics_delta(first, result_of(std::nullopt, ParseTier::Degraded, "plugin_failed"), 1ms, 10);
  collect_dispatch_metrics_delta(first, result_of("a", ParseTier::Full, "plugin_match"), 3ms, 11);
  collect_dispatch_metrics_delta(second, result_of("a", ParseTier::Full, "sticky_plugin"), 4ms, 21);
  m.apply_dispatch_metrics_delta(first, core::plugin_dispatcher::PluginCounts{});
  m.apply_dispatch_metrics_delta(second, core::plugin_dispatcher::PluginCounts{});
  ASSERT_EQ(m.error_log().size(), 2u);
  EXPECT_EQ(*m.error_log()[0].slice_id, 10u);
  EXPECT_EQ(*m.error_log()[1].slice_id, 20u);
  EXPECT_EQ(m.plugin_stats().at("a").detect_count, 2u);
  // Plugin "a" took 3 ms in one chunk and 4 ms in the other. Its sticky win counts as a detect
  // too, hence the two detects above.
  EXPECT_EQ(m.plugin_stats().at("a").compress_time, 7ms);
  EXPECT_EQ(m.plugin_fallback_counts().at("dispatcher_passthrough"), 2u);
}

TEST(DispatchMetricsDelta, MergeDrainsTheDispatcherPanicCounts) {
  LogCapture quiet;
  // "bad" offers the higher confidence and throws whenever it compresses, so "good" has to finish
  // the slices. Four slices give only three panics, so "bad" is no longer run after its third
  // failure.
  auto set = make_dispatcher({{.name = "bad", .detect = claims(0.9f), .compress = [](const Slice&) -> CompressOutcome {
                                 throw std::runtime_error("x");
                               }},
                              {.name = "good", .detect = claims(0.2f)}});
  Road road;
  DispatchMetricsDelta delta;
  for (uint64_t id = 0; id < 4; ++id) {
    Slice slice = slice_of("k=v", id);
    collect_dispatch_metrics_delta(delta, road.dispatch(*set.dispatcher, slice), 1ms, id);
  }
  MetricsCollector m;
  m.apply_dispatch_metrics_delta(delta, *set.dispatcher);
  EXPECT_EQ(m.plugin_stats().at("bad").panic_count, 3u);
  // The merge moves the panic counts out of the dispatcher. Several deltas can therefore be
  // applied against the same dispatcher without counting a panic twice.
  EXPECT_TRUE(set.dispatcher->panic_counts().empty());
  EXPECT_EQ(set.dispatcher->failure_counts().at("bad"), 3) << "failure counts are not drained";
  EXPECT_EQ(m.plugin_stats().at("good").compress_count, 4u);

  // A later merge finds the map empty.
  m.apply_dispatch_metrics_delta(DispatchMetricsDelta{}, *set.dispatcher);
  // A count copied instead of moved would make this 6.
  EXPECT_EQ(m.plugin_stats().at("bad").panic_count, 3u);
}

}  // namespace
}  // namespace ql::test
