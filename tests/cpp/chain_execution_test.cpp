/*
 * Runs the plugin dispatcher over fake plugins to check how a result is passed on to the plugins
 * it names as next, how failures are contained and counted, and what the audit trace reports. A
 * test enters through road.run, which starts at a plugin the test picks, or through road.dispatch,
 * which chooses by detection. The Road supplies the engines, arena and timestamp converter, while
 * failure counts and audit state belong to the dispatcher and add up across runs and roads. Audit
 * tests must call begin_audit_trace before the runs they measure, and taking the effects ends the
 * trace.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "dispatch_test_support.hpp"

namespace ql::dispatch_test {
namespace {

using core::output::MarkerKind;
using core::plugin_dispatcher::PluginAuditDescriptor;
using core::plugin_dispatcher::PluginAuditEffect;

// compress: replaces the text by `out` (a text token per entry, "#..." entries become DictRefs).
std::function<CompressOutcome(const Slice&)> emits(std::vector<std::string> out) {
  // Captures the list by copy, as the returned function is called long after the argument is gone.
  // Each call builds fresh tokens, so the function can run repeatedly.
  return [out](const Slice&) -> CompressOutcome {
    std::vector<Token> tokens;
    for (const auto& o : out)
      tokens.push_back(o.starts_with("#") ? Token::dict_ref(o.substr(1)) : Token::text(o));
    return CompressResult::of(std::move(tokens), "emitter");
  };
}

// ---- chains ----

TEST(ChainExecution, FollowUpPluginRewritesEachTextTokenAndKeepsOtherTokens) {
  // The four tokens of head cover both kinds that are rewritten or passed over: two texts go to
  // tail, while the dictionary reference and the marker between them must come through as they
  // are.
  auto set = make_dispatcher(
      {{.name = "head",
        .compress = [](const Slice&) -> CompressOutcome {
          std::vector<Token> tokens;
          tokens.push_back(Token::text("one"));
          tokens.push_back(Token::dict_ref("$P1"));
          tokens.push_back(Token::marker(MarkerKind::LogLine, "m"));
          tokens.push_back(Token::text("two"));
          auto r = CompressResult::of(std::move(tokens), "head");
          r.metadata.emplace();
          (*r.metadata)["mode"] = "head-mode";
          return r;
        },
        .next = {"tail"}},
       {.name = "tail", .detect = claims(0.9f), .compress = [](const Slice& s) -> CompressOutcome {
          // Returns two tokens for one, so the test can see that a replacement may change the
          // token count.
          auto r = CompressResult::of({Token::text("<" + std::string(s.view())), Token::text(">")}, "tail");
          r.metadata.emplace();
          (*r.metadata)["mode"] = "tail-mode";
          return r;
        }}});
  Road road;
  Slice slice = slice_of("input", 9);
  auto r = road.run(*set.dispatcher, set[0], slice);
  ASSERT_TRUE(r);
  // The output of tail is spliced in where its text stood: "one" becomes "<one" and ">", which
  // moves "$P1" from index 1 to 2 and the marker from 2 to 3.
  EXPECT_EQ(token_texts(*r), (std::vector<std::string>{"<one", ">", "$P1", "m", "<two", ">"}));
  EXPECT_TRUE(r->tokens[2].is_dict_ref());
  EXPECT_TRUE(r->tokens[3].is_marker());
  // The name and metadata of the first plugin describe the whole result; "tail-mode" is discarded
  // along with the rest of the metadata tail returns.
  EXPECT_EQ(*r->plugin_name, "head");
  EXPECT_EQ(meta(*r, "mode"), "head-mode");
  EXPECT_EQ(set[1].seen(), (std::vector<std::string>{"one", "two"}));
}

TEST(ChainExecution, ChainedSliceTakesIdZeroAndTheOtherFieldsOfItsParent) {
  std::optional<Slice> captured;
  auto set = make_dispatcher({{.name = "head", .next = {"tail"}},
                              {.name = "tail", .detect = claims(0.9f), .compress = [&](const Slice& s) -> CompressOutcome {
                                 captured = Slice{};
                                 captured->id = s.id;
                                 captured->offset = s.offset;
                                 captured->start_line = s.start_line;
                                 captured->end_line = s.end_line;
                                 captured->has_path = s.has_path;
                                 captured->slice_type = s.slice_type;
                                 // Failing after the capture lets one run check both the slice
                                 // that tail received and what a failed follow-up does to the
                                 // token.
                                 return ExecutionError::other("keep");
                               }}});
  Road road;
  Slice slice = slice_of("x", 9);
  auto r = road.run(*set.dispatcher, set[0], slice);
  ASSERT_TRUE(r);
  EXPECT_EQ(token_texts(*r), std::vector<std::string>{"head(x)"}) << "a failed chained run leaves its token";
  // Empty if tail was never called, so this must hold before the fields are read.
  ASSERT_TRUE(captured);
  // The parent was made with 9, but the chained text is a piece of a result and not that slice, so
  // it does not carry the number on. Position, path flag and type still come from the parent.
  EXPECT_EQ(captured->id, 0u);
  EXPECT_EQ(captured->offset, 40u);
  EXPECT_EQ(captured->start_line, 3u);
  EXPECT_EQ(captured->end_line, 5u);
  EXPECT_TRUE(captured->has_path);
  EXPECT_EQ(captured->slice_type, core::text_slicer::SliceType::LogBlock);
  EXPECT_EQ(set.dispatcher->failure_counts().at("tail"), 1) << "a failed chained plugin counts";
}

// A name without a registered plugin does not end the list, unlike a plugin that runs and replaces
// nothing, as the next test shows. The nested result tail(head(x)) proves that tail worked on the
// output of head.
TEST(ChainExecution, UnregisteredNameIsSkippedAndTheNextRuns) {
  auto set = make_dispatcher({{.name = "head", .next = {"ghost", "tail"}}, {.name = "tail", .detect = claims(0.9f)}});
  Road road;
  Slice slice = slice_of("x");
  auto r = road.run(*set.dispatcher, set[0], slice);
  EXPECT_EQ(token_texts(*r), std::vector<std::string>{"tail(head(x))"});
}

// The plugin "refuses" claims the text and then fails, so no token is replaced and the list ends
// there. Its single compress call shows that it did run; the zero for tail shows that a later name
// is not tried as a substitute.
TEST(ChainExecution, PassThatReplacesNothingStopsTheList) {
  auto set = make_dispatcher({{.name = "head", .next = {"refuses", "tail"}},
                              {.name = "refuses", .detect = claims(0.9f), .compress = fails_with("no")},
                              {.name = "tail", .detect = claims(0.9f)}});
  Road road;
  Slice slice = slice_of("x");
  auto r = road.run(*set.dispatcher, set[0], slice);
  EXPECT_EQ(token_texts(*r), std::vector<std::string>{"head(x)"});
  EXPECT_EQ(set[1].compress_calls, 1);
  EXPECT_EQ(set[2].compress_calls, 0);
}

TEST(ChainExecution, FollowUpPluginRewritesOnlyTheRunsItClaims) {
  // "lossy" claims only "mine"; the run it declines stays as written and the list goes on to "tail".
  auto set = make_dispatcher(
      {{.name = "head", .compress = emits({"mine", "#$P1", "other"}), .next = {"lossy", "tail"}},
       {.name = "lossy",
        .detect = [](const Slice& s) { return Detection{s.view() == "mine", 0.9f}; },
        .compress = emits({"summary"})},
       {.name = "tail", .detect = [](const Slice& s) { return Detection{s.view() == "other", 0.9f}; }}});
  Road road;
  Slice slice = slice_of("x");
  auto r = road.run(*set.dispatcher, set[0], slice);
  ASSERT_TRUE(r);
  // Trace: lossy turns "mine" into "summary" and declines "other". Because it replaced something,
  // the list goes on, and tail then declines "summary" and claims "other". The reference between
  // them is offered to neither.
  EXPECT_EQ(token_texts(*r), (std::vector<std::string>{"summary", "$P1", "tail(other)"}));
  // Declined text never reaches compress; detection is asked for each text token separately.
  EXPECT_EQ(set[1].seen(), std::vector<std::string>{"mine"});
}

TEST(ChainExecution, ResultWithoutTextTokensIsReturnedUnchanged) {
  auto set = make_dispatcher({{.name = "head", .compress = emits({"#$P1", "#$P2"}), .next = {"tail"}},
                              {.name = "tail"}});
  Road road;
  Slice slice = slice_of("x");
  auto r = road.run(*set.dispatcher, set[0], slice);
  EXPECT_EQ(token_texts(*r), (std::vector<std::string>{"$P1", "$P2"}));
  // With two dictionary references and no text there is nothing to hand on, so tail is not run
  // even though head names it.
  EXPECT_EQ(set[1].compress_calls, 0);
}

TEST(ChainExecution, ChainRunsDepthsZeroToFiveOnly) {
  // p0 names p1, p1 names p2, ... p6; each appends "+" to its slice.
  std::vector<FakeSpec> specs;
  static const std::vector<std::string> names = {"p0", "p1", "p2", "p3", "p4", "p5", "p6"};
  for (size_t i = 0; i < names.size(); ++i) {
    FakeSpec spec{.name = names[i], .detect = claims(0.9f), .compress = [](const Slice& s) -> CompressOutcome {
                    return CompressResult::of({Token::text(std::string(s.view()) + "+")}, "p");
                  }};
    // The last plugin names no successor, so the chain would end at p6 by itself if no depth limit
    // cut it earlier.
    if (i + 1 < names.size()) spec.next = {names[i + 1]};
    specs.push_back(std::move(spec));
  }
  auto set = make_dispatcher(std::move(specs));
  Road road;
  Slice slice = slice_of("x");
  auto r = road.run(*set.dispatcher, set[0], slice);
  // Depth 0 is p0 and depth 5 is p5, so six plugins append one "+" each. Running p6 as well would
  // give seven.
  EXPECT_EQ(token_texts(*r), std::vector<std::string>{"x++++++"});
  EXPECT_EQ(set[5].compress_calls, 1);
  EXPECT_EQ(set[6].compress_calls, 0);
  EXPECT_TRUE(set.dispatcher->failure_counts().empty()) << "the cut is silent and counts nothing";

  // The last argument is the starting depth. At 6 the result is empty, and the call count of p0
  // stays at the 1 left by the first run, so the limit is tested before compress is called.
  EXPECT_FALSE(road.run(*set.dispatcher, set[0], slice, 6)) << "depth above five runs nothing";
  EXPECT_EQ(set[0].compress_calls, 1);
}

// An empty token list differs from an error: the match stands, no other plugin is tried and the
// slice leaves no output.
TEST(ChainExecution, EmptyTokenListIsASuccess) {
  auto set = make_dispatcher({{.name = "eater", .detect = claims(0.9f), .compress = emits({})}});
  Road road;
  Slice slice = slice_of("k=v");
  CompressResult r = road.dispatch(*set.dispatcher, slice);
  EXPECT_EQ(meta(r, "parse_reason"), "plugin_match");
  EXPECT_TRUE(r.tokens.empty());
}

// Three bytes grow to eleven and the result still stands. The dispatcher does not compare sizes,
// so a plugin that must not lengthen its text has to check that itself.
TEST(ChainExecution, LongerResultIsAcceptedUnchanged) {
  auto set = make_dispatcher({{.name = "grow", .detect = claims(0.9f), .compress = emits({"much longer"})}});
  Road road;
  Slice slice = slice_of("k=v");
  EXPECT_EQ(token_texts(road.dispatch(*set.dispatcher, slice)), std::vector<std::string>{"much longer"});
}

TEST(ChainExecution, RoadStateReachesCompressWithContextUnchanged) {
  class ContextPlugin final : public Plugin {
   public:
    // Mutable because the compress methods are const. The entries start as null, so an argument
    // that was never passed on cannot equal the address of a Road member.
    mutable const void* seen[4] = {};
    std::string_view name() const override { return "ctx"; }
    uint8_t priority() const override { return 1; }
    Detection detect(const Slice&) const override { return {true, 0.9f}; }
    CompressOutcome compress(const Slice&, core::dictionary_engine::DictionaryEngine&, core::dedup_engine::DedupEngine&,
                             core::utils::Arena&) const override {
      // If the dispatcher called this overload, the run would fail and the "plugin_match" check
      // below would catch it.
      return ExecutionError::other("compress without context must not be called");
    }
    CompressOutcome compress_with_context(const Slice& s, core::dictionary_engine::DictionaryEngine& dict,
                                          core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena,
                                          core::timestamp_converter::TimestampConverter& conv) const override {
      // Stores addresses and not contents, since the point is that the plugin works on the very
      // objects of the Road and not on copies.
      seen[0] = &dict;
      seen[1] = &dedup;
      seen[2] = &arena;
      seen[3] = &conv;
      return CompressResult::of({Token::text(std::string(s.view()))}, "ctx");
    }
    std::string decompress(std::string_view t, const core::dictionary_engine::Dictionary&) const override {
      return std::string(t);
    }
  };
  PluginList plugins;
  auto owned = std::make_unique<ContextPlugin>();
  // Taken before the move, after which owned is null. The dispatcher then owns the plugin, so this
  // pointer is valid as long as d lives.
  ContextPlugin* plugin = owned.get();
  plugins.push_back(std::move(owned));
  PluginDispatcher d(std::move(plugins), 1000, {});
  Road road;
  Slice slice = slice_of("k=v");
  CompressResult r = road.dispatch(d, slice);
  EXPECT_EQ(meta(r, "parse_reason"), "plugin_match");
  EXPECT_EQ(plugin->seen[0], &road.dict_engine);
  EXPECT_EQ(plugin->seen[1], &road.dedup_engine);
  EXPECT_EQ(plugin->seen[2], &road.arena);
  EXPECT_EQ(plugin->seen[3], &road.timestamps);
}

// ---- contained failures ----

struct FaultCase {
  const char* label;
  std::function<CompressOutcome(const Slice&)> compress;
  std::vector<std::string> log;  // expected lines, "level|text"
  // 1 where compress throws and 0 where it returns an error. Both count as a failure, but just the
  // throw counts as a panic.
  int panics;
};

TEST(ChainFailures, FaultsAndErrorsAreContainedLoggedAndCounted) {
  std::vector<FaultCase> cases = {
      {"exception with a message",
       [](const Slice&) -> CompressOutcome { throw std::runtime_error("boom"); },
       {"error|E_EXECUTION_PLUGIN_PANIC: boom", "warning|plugin 'bad' recorded failure (blacklist counting)"}, 1},
      {"exception without a message",
       [](const Slice&) -> CompressOutcome { throw 42; },
       {"error|E_EXECUTION_PLUGIN_PANIC: <non-string panic payload>",
        "warning|plugin 'bad' recorded failure (blacklist counting)"},
       1},
      {"returned error",
       fails_with("broken input"),
       {"warning|plugin 'bad' execution error: E_EXECUTION_OTHER:broken input",
        "warning|plugin 'bad' recorded failure (blacklist counting)"},
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The capture and the dispatcher are new for each case, so the counts start at zero and the
    // log holds the lines of that case alone.
    LogCapture capture;
    // The higher confidence puts "bad" first, so "good" at 0.2 can get the slice only after the
    // failure.
    auto set = make_dispatcher({{.name = "bad", .detect = claims(0.9f), .compress = c.compress},
                                {.name = "good", .detect = claims(0.2f)}});
    Road road;
    Slice slice = slice_of("k=v");
    CompressResult r = road.dispatch(*set.dispatcher, slice);
    EXPECT_EQ(*r.plugin_name, "good") << "the slice goes on to the next candidate";
    // Compares the full log in order: the cause comes first, then the line that records the
    // failure. A value that is not a standard exception has no message, so a fixed placeholder is
    // logged for it.
    EXPECT_EQ(capture.lines(), c.log);
    EXPECT_EQ(set.dispatcher->failure_counts().at("bad"), 1);
    auto panics = set.dispatcher->panic_counts();
    // A plugin that never threw has no entry, and at() would throw on the missing key, so the
    // count is asked first.
    EXPECT_EQ(panics.count("bad") ? panics.at("bad") : 0, c.panics);
  }
}

TEST(ChainFailures, WithoutContainmentTheExceptionPropagates) {
  auto set = make_dispatcher({{.name = "bad", .detect = claims(0.9f), .compress = [](const Slice&) -> CompressOutcome {
                                 throw std::logic_error("raw");
                               }}},
                             nullptr, /*catch_panics=*/false);
  Road road;
  Slice slice = slice_of("k=v");
  // The original exception type reaches the caller, and no fallback result is produced from
  // another plugin.
  EXPECT_THROW(road.dispatch(*set.dispatcher, slice), std::logic_error);
}

// The compress of this plugin succeeds, so the exception can come only from the question about its
// successors, which is asked after the result is there.
TEST(ChainFailures, ExceptionInNextPluginsIsNotContained) {
  // next_plugins runs unguarded: a fault there ends the call.
  class Faulty final : public Plugin {
   public:
    std::string_view name() const override { return "faulty"; }
    uint8_t priority() const override { return 1; }
    Detection detect(const Slice&) const override { return {true, 0.9f}; }
    CompressOutcome compress(const Slice&, core::dictionary_engine::DictionaryEngine&, core::dedup_engine::DedupEngine&,
                             core::utils::Arena&) const override {
      return CompressResult::of({Token::text("t")}, "faulty");
    }
    std::string decompress(std::string_view t, const core::dictionary_engine::Dictionary&) const override {
      return std::string(t);
    }
    std::vector<std::string_view> next_plugins() const override { throw std::runtime_error("next"); }
  };
  PluginList plugins;
  plugins.push_back(std::make_unique<Faulty>());
  PluginDispatcher d(std::move(plugins), 1000, {});
  Road road;
  Slice slice = slice_of("k=v");
  EXPECT_THROW(road.dispatch(d, slice), std::runtime_error);
}

// Four workers share one dispatcher, each with its own Road, and make 4 * 50 = 200 dispatches.
// Most must bypass "bad", because the blacklist belongs to the dispatcher and not to a Road.
TEST(ChainFailures, ConcurrentFailuresAreCountedOnceEachAndBlacklistEveryRoad) {
  LogCapture capture;
  auto set = make_dispatcher({{.name = "bad", .detect = claims(0.9f), .compress = [](const Slice&) -> CompressOutcome {
                                 throw std::runtime_error("x");
                               }},
                              {.name = "good", .detect = claims(0.2f)}});
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      Road road;
      for (int i = 0; i < 50; ++i) {
        Slice slice = slice_of("k=v");
        road.dispatch(*set.dispatcher, slice);
      }
    });
  }
  // The workers hold references to set, so they must be joined before it goes out of scope and
  // before the counts are read.
  for (auto& t : workers) t.join();
  int failures = set.dispatcher->failure_counts().at("bad");
  // Equality with the number of actual calls shows that no concurrent failure is lost or counted
  // twice.
  EXPECT_EQ(failures, set[0].compress_calls.load());
  EXPECT_EQ(set.dispatcher->panic_counts().at("bad"), failures);
  EXPECT_GE(failures, 3);
  // The third failure blacklists the plugin. At that moment the other three workers may each be
  // past the blacklist check already, and each can add one more failure, which gives at most 6.
  EXPECT_LE(failures, 3 + 3) << "once blacklisted no road runs it again; only racing runs may add";
}

// ---- audit trace ----

TEST(ChainAudit, EffectsSumRunsPerPlugin) {
  auto set = make_dispatcher({{.name = "a", .priority = 7, .compress = [](const Slice& s) -> CompressOutcome {
                                 // A 100-byte input shrinks to 60 bytes; the 50-byte input gives
                                 // 50, a run that by itself changes no size.
                                 return CompressResult::of({Token::text(std::string(s.view().size() == 100 ? 60 : 50, 'o'))},
                                                           "a");
                               }}});
  set.dispatcher->begin_audit_trace();
  Road road;
  std::string hundred(100, 'x'), fifty(50, 'y');
  Slice s1 = slice_of(hundred), s2 = slice_of(fifty);
  road.run(*set.dispatcher, set[0], s1);
  road.run(*set.dispatcher, set[0], s2);
  auto effects = set.dispatcher->take_audit_effects();
  // The fields are name, priority, runs, bytes in, bytes out and changed. Two runs add up to 100 +
  // 50 = 150 in and 60 + 50 = 110 out, and the one shrinking run is enough to make changed true.
  EXPECT_EQ(effects, (std::vector<PluginAuditEffect>{{"a", 7, 2, 150, 110, true}}));
  EXPECT_FALSE(set.dispatcher->audit_enabled());
  // Taking the effects both stops the trace and empties it, so a second take finds nothing.
  EXPECT_TRUE(set.dispatcher->take_audit_effects().empty());
}

TEST(ChainAudit, MarkerCountsItsValuePlusFourAndUnchangedSizeIsNotAChange) {
  auto set = make_dispatcher({{.name = "m", .compress = [](const Slice&) -> CompressOutcome {
                                 return CompressResult::of({Token::marker(MarkerKind::JsonBlock, "ab")}, "m");
                               }}});
  set.dispatcher->begin_audit_trace();
  Road road;
  Slice slice = slice_of("123456");
  road.run(*set.dispatcher, set[0], slice);
  // The marker value "ab" counts as 2 + 4 = 6 bytes, the same as the input "123456". Changed is
  // judged by size, so it is false here although the text was replaced.
  EXPECT_EQ(set.dispatcher->take_audit_effects(), (std::vector<PluginAuditEffect>{{"m", 100, 1, 6, 6, false}}));
}

// Without begin_audit_trace a successful run leaves no effect behind, so a missing begin shows up
// as an empty report and not as an error.
TEST(ChainAudit, TraceOffRecordsNothing) {
  auto set = make_dispatcher({{.name = "a"}});
  Road road;
  Slice slice = slice_of("x");
  road.run(*set.dispatcher, set[0], slice);
  EXPECT_TRUE(set.dispatcher->take_audit_effects().empty());
}

TEST(ChainAudit, ChainedPluginsAreRecordedWithTheirOwnOutputAndReportedInRegistryOrder) {
  auto set = make_dispatcher({{.name = "tail", .priority = 3, .detect = claims(0.9f), .compress = emits({"t"})},
                              {.name = "head", .priority = 9, .compress = emits({"abcd"}), .next = {"tail"}},
                              {.name = "idle"}});
  set.dispatcher->begin_audit_trace();
  Road road;
  Slice slice = slice_of("0123456789");
  // Starts at index 1, so head runs before tail although tail is registered first. That separates
  // the order of running from the order of the report.
  road.run(*set.dispatcher, set[1], slice);
  // head succeeded first, but the report follows the registry.
  EXPECT_EQ(set.dispatcher->take_audit_effects(),
            (std::vector<PluginAuditEffect>{{"tail", 3, 1, 4, 1, true}, {"head", 9, 1, 10, 4, true}}));
  EXPECT_EQ(set.dispatcher->audit_plugin_chain(),
            (std::vector<PluginAuditDescriptor>{{"tail", 3}, {"head", 9}, {"idle", 100}}));
}

TEST(ChainAudit, BeginResetsEffectsAndStrippedBytes) {
  auto set = make_dispatcher({{.name = "a", .detect = claims(0.9f)}});
  set.dispatcher->begin_audit_trace();
  Road road;
  // The escape sequence is four bytes: the escape character, "[", "1" and "m". The hexadecimal
  // escape ends at "[", which is no hexadecimal digit.
  Slice slice = slice_of("\x1b[1mk=v");
  road.dispatch(*set.dispatcher, slice);
  EXPECT_EQ(set.dispatcher->ansi_bytes_stripped(), 4u);
  // Begins again without taking anything, so the effect and the byte count of the first run must
  // be discarded here and not by a take.
  set.dispatcher->begin_audit_trace();
  EXPECT_EQ(set.dispatcher->ansi_bytes_stripped(), 0u);
  EXPECT_TRUE(set.dispatcher->take_audit_effects().empty());

  road.dispatch(*set.dispatcher, slice);
  // Four again, and not eight, as the count restarted. Taking returns the count and sets it to
  // zero, while ansi_bytes_stripped just reads it.
  EXPECT_EQ(set.dispatcher->take_ansi_bytes_stripped(), 4u);
  EXPECT_EQ(set.dispatcher->ansi_bytes_stripped(), 0u);
}

}  // namespace
}  // namespace ql::dispatch_test
