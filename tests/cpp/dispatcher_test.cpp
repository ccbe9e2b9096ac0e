/*
 * Checks how the dispatcher picks a plugin for a slice, using fake plugins whose claims and
 * failures are set per case. A typical test builds a dispatcher and a road, dispatches one or more
 * slices, then reads the verdict from the result's metadata and the calls from counters or a
 * journal. The path pinned down is: strip colour codes, skip short texts without a hint keyword,
 * try the sticky plugin, then try the ranked candidates, and pass the text through when none
 * succeeds. The road carries the sticky name between slices, while the dispatcher carries failure
 * counts and the total of stripped bytes. Unwrapping, the name and tag tables and the token
 * reading guard are tested apart from that path.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/token_estimate.hpp"
#include "dispatch_test_support.hpp"

namespace ql::dispatch_test {
namespace {

using core::plugin_dispatcher::kHintKeywords;

// Ordered comparisons with NaN are false, so a claim with this confidence clears no "greater than"
// threshold.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// ---- verdicts ----

struct VerdictCase {
  const char* label;
  std::vector<FakeSpec> specs;
  std::optional<std::string> sticky;  // name set before the dispatch
  std::string text;
  std::string tier;
  std::string reason;
  std::optional<std::string> plugin;         // result's plugin_name
  std::optional<std::string> sticky_after;   // road's sticky name afterwards
  std::vector<std::string> tokens;
};

TEST(DispatcherVerdict, EachOutcomeStampsTierReasonTokensAndPlugin) {
  // Far below 1000 bytes, so it reaches detection only because it holds a hint keyword.
  const std::string kw = "error: x";
  // In the first case "b" claims more (0.95 against 0.9), yet "a" wins because the sticky plugin
  // is tried before any ranking. In the last case the sticky name "z" belongs to no plugin and is
  // still there afterwards, since only a success replaces it.
  std::vector<VerdictCase> cases = {
      {"sticky plugin succeeds",
       {{.name = "a", .detect = claims(0.9f)}, {.name = "b", .detect = claims(0.95f)}},
       "a", kw, "full", "sticky_plugin", "a", "a", {"a(error: x)"}},
      {"ranked candidate succeeds and becomes sticky",
       {{.name = "a", .detect = claims(0.3f)}, {.name = "b", .detect = claims(0.6f)}},
       std::nullopt, kw, "full", "plugin_match", "b", "b", {"b(error: x)"}},
      {"short text without keyword",
       {{.name = "a", .detect = claims(0.9f)}},
       std::nullopt, "plain words 42", "passthrough", "quick_skip_no_keyword", std::nullopt, std::nullopt,
       {"plain words 42"}},
      {"no claim above 0.1",
       {{.name = "a", .detect = claims(0.05f)}, {.name = "b"}},
       std::nullopt, kw, "passthrough", "no_plugin_candidate", std::nullopt, std::nullopt, {kw}},
      {"every candidate fails",
       {{.name = "a", .detect = claims(0.9f), .compress = fails_with("x")},
        {.name = "b", .detect = claims(0.8f), .compress = fails_with("y")}},
       "z", kw, "degraded", "plugin_failed", std::nullopt, "z", {kw}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Moves the specs out, which is why the loop takes the cases by non-const reference and a case
    // can be dispatched only once.
    auto set = make_dispatcher(std::move(c.specs));
    Road road;
    // The road keeps a view of the case's string, which outlives the road.
    if (c.sticky) road.sticky = *c.sticky;
    Slice slice = slice_of(c.text);
    CompressResult r = road.dispatch(*set.dispatcher, slice);
    EXPECT_EQ(meta(r, "parse_tier"), c.tier);
    EXPECT_EQ(meta(r, "parse_reason"), c.reason);
    // Turns the optional name into an optional owned string, so that "no plugin" and a wrong name
    // are both compared and printed by one check.
    EXPECT_EQ(r.plugin_name ? std::optional<std::string>(std::string(*r.plugin_name)) : std::nullopt, c.plugin);
    EXPECT_EQ(road.sticky ? std::optional<std::string>(std::string(*road.sticky)) : std::nullopt, c.sticky_after);
    EXPECT_EQ(token_texts(r), c.tokens);
    if (!c.plugin) EXPECT_EQ(r.metadata->size(), 2u) << "pass-through results carry exactly the two keys";
  }
}

TEST(DispatcherVerdict, PluginMetadataStaysBesideTheVerdict) {
  auto set = make_dispatcher({{.name = "a", .detect = claims(0.9f), .compress = [](const Slice& s) -> CompressOutcome {
                                 auto r = CompressResult::of({Token::text("x")}, "a");
                                 // The metadata is an optional map and has to be created before a
                                 // key can be written.
                                 r.metadata.emplace();
                                 (*r.metadata)["tool"] = "t";
                                 (*r.metadata)["parse_tier"] = "stale";
                                 return r;
                               }}});
  Road road;
  Slice slice = slice_of("key=value");
  CompressResult r = road.dispatch(*set.dispatcher, slice);
  EXPECT_EQ(meta(r, "tool"), "t");
  EXPECT_EQ(meta(r, "parse_tier"), "full");
  EXPECT_EQ(meta(r, "parse_reason"), "plugin_match");
  // Three keys are "tool", "parse_tier" and "parse_reason": the plugin's "stale" tier is
  // overwritten, while its own key is kept.
  EXPECT_EQ(r.metadata->size(), 3u);
}

TEST(DispatcherVerdict, ClaimWithoutYesNeverHandlesTheSlice) {
  // The confidence of 0.9 would clear both the sticky and the candidate threshold, so only the
  // false flag can keep the plugin out on either route.
  auto set = make_dispatcher({{.name = "a", .detect = [](const Slice&) { return Detection{false, 0.9f}; }}});
  Road road;
  road.sticky = "a";
  Slice slice = slice_of("error: boom");
  CompressResult r = road.dispatch(*set.dispatcher, slice);
  EXPECT_EQ(meta(r, "parse_reason"), "no_plugin_candidate");
  EXPECT_EQ(set[0].compress_calls, 0);
}

// ---- quick skip and hint keywords ----

TEST(DispatcherQuickSkip, ThousandBytesGoToDetectionNineHundredNinetyNineDoNot) {
  auto set = make_dispatcher({{.name = "a", .detect = claims(0.9f)}});
  std::string text;
  while (text.size() < 999) text += "ab1 ";
  // The loop adds four bytes at a time and stops at 1000 after 250 rounds, so the text is cut back
  // to one byte under the limit.
  text.resize(999);
  Road road;
  Slice short_slice = slice_of(text);
  EXPECT_EQ(meta(road.dispatch(*set.dispatcher, short_slice), "parse_reason"), "quick_skip_no_keyword");
  // No detection call at all: the skip is decided before any plugin is asked.
  EXPECT_EQ(set[0].detect_calls, 0);

  // One more byte makes 1000. It is a separate string because the slice only borrows its text.
  std::string longer = text + "x";
  Slice long_slice = slice_of(longer);
  EXPECT_EQ(meta(road.dispatch(*set.dispatcher, long_slice), "parse_reason"), "plugin_match");
  EXPECT_EQ(set[0].detect_calls, 1);
}

// A plugin that must see every copy of a text (a secret, say) keeps short keyword-free slices from the skip.
TEST(DispatcherQuickSkip, TextAPluginMustSeeIsNotSkipped) {
  // Written out as its own plugin because FakePlugin does not override the two every-copy methods.
  class MustSee final : public Plugin {
   public:
    std::string_view name() const override { return "must_see"; }
    uint8_t priority() const override { return 0; }
    Detection detect(const Slice& s) const override { return {s.view().find("KEY") != std::string_view::npos, 1.0f}; }
    CompressOutcome compress(const Slice&, ql::core::dictionary_engine::DictionaryEngine&,
                             ql::core::dedup_engine::DedupEngine&, ql::core::utils::Arena&) const override {
      std::vector<Token> tokens;
      tokens.push_back(Token::text(std::string("[REDACTED]")));
      return CompressResult::of(std::move(tokens), name());
    }
    std::string decompress(std::string_view t, const ql::core::dictionary_engine::Dictionary&) const override {
      return std::string(t);
    }
    // Uses the same test as detect, so a slice held back from the skip for this plugin's sake is
    // then also claimed by it. Otherwise the verdict would be "no_plugin_candidate".
    bool must_see_every_copy(std::string_view t) const override { return t.find("KEY") != std::string_view::npos; }
    bool may_need_every_copy() const override { return true; }
  };
  PluginList plugins;
  plugins.push_back(std::make_unique<MustSee>());
  PluginDispatcher dispatcher(std::move(plugins), 1000, ql::core::error_isolation::SafeExecutor{});
  Road road;
  Slice with_key = slice_of("plain words KEY here");
  Slice without = slice_of("plain words here");
  // Both texts are short and differ only in "KEY", so the change of verdict comes from the
  // plugin's answer about the text.
  EXPECT_EQ(meta(road.dispatch(dispatcher, with_key), "parse_reason"), "plugin_match");
  EXPECT_EQ(meta(road.dispatch(dispatcher, without), "parse_reason"), "quick_skip_no_keyword");
}

TEST(DispatcherQuickSkip, EveryKeywordMatchesLiterallyAndNothingElseDoes) {
  auto set = make_dispatcher({{.name = "a", .detect = claims(0.9f)}});
  for (std::string_view keyword : kHintKeywords) {
    std::string text = "lead " + std::string(keyword) + " tail";
    // A new road for each keyword: after one success "a" would be sticky, and with 0.9 the next
    // verdict would read "sticky_plugin" instead of "plugin_match".
    Road road;
    Slice slice = slice_of(text);
    EXPECT_EQ(meta(road.dispatch(*set.dispatcher, slice), "parse_reason"), "plugin_match") << keyword;
  }
  // Texts that a pattern reading the keywords as regular expressions (g++, make[, +++ , .) would match,
  // or that hold a keyword's letters without the keyword itself.
  for (std::string_view text : {"good gg morning", "the cat", "make something", "ggg", "Select insert",
                                "ab\tcd", "HTTP TOML", "", "a+b", "()|*?"}) {
    Road road;
    // The empty text is among these: it holds no keyword and takes the same route as the others.
    Slice slice = slice_of(text);
    EXPECT_EQ(meta(road.dispatch(*set.dispatcher, slice), "parse_reason"), "quick_skip_no_keyword")
        << "'" << text << "'";
  }
}

// The keyword scan agrees with a pattern of the escaped keywords on texts built from keyword pieces: cut
// keywords, keywords at either end, near misses of every case, bytes outside ASCII.
TEST(DispatcherQuickSkip, KeywordScanAgreesWithTheKeywordPattern) {
  // Joins the keywords with '|' into one pattern to compare against. Escaping makes characters
  // such as '+' and '[' stand for themselves.
  std::string alternation;
  for (std::string_view keyword : kHintKeywords) {
    if (!alternation.empty()) alternation += '|';
    alternation += ql::core::utils::regex_escape(keyword);
  }
  const ql::core::utils::Regex pattern(alternation);
  std::vector<std::string> pieces = {" ", "a", "t", "g", "c", "+", "T", "S", "E", "h", "\xc3\xa9", "\t", "\n", "x"};
  for (std::string_view keyword : kHintKeywords) {
    // A keyword of n bytes gives its n prefixes, the last being the whole keyword, and below it
    // the keyword without its first byte. For a one-byte keyword that last piece is empty, which
    // substr allows when the position equals the size.
    for (size_t cut = 1; cut <= keyword.size(); ++cut) pieces.emplace_back(keyword.substr(0, cut));
    pieces.emplace_back(keyword.substr(1));
  }
  // A fixed seed makes a failing round come up again on the next run.
  std::mt19937 rng(53);
  size_t with = 0, without = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Zero to four pieces, so empty texts occur, as do keywords formed only where two pieces meet.
    const size_t parts = rng() % 5;
    for (size_t k = 0; k < parts; ++k) {
      std::string piece = pieces[rng() % pieces.size()];
      // Keep the one-byte keywords rare, so that most texts turn on the longer ones.
      if (piece.size() == 1 && pattern.is_match(piece) && rng() % 4 != 0) continue;
      text += piece;
    }
    const bool expected = pattern.is_match(text);
    ASSERT_EQ(ql::core::plugin_dispatcher::holds_hint_keyword(text), expected) << "'" << text << "'";
    ++(expected ? with : without);
  }
  // Both outcomes must be frequent among the 20000 rounds; a scan that always gave the same answer
  // could otherwise look right.
  EXPECT_GT(with, 1000u);
  EXPECT_GT(without, 1000u);
}

TEST(DispatcherQuickSkip, EscapeOnlySliceBecomesEmptyAndCountsItsBytes) {
  // The 0.9 claim would take the slice if it reached detection, so zero detect calls show that the
  // keyword test works on the emptied text.
  auto set = make_dispatcher({{.name = "a", .detect = claims(0.9f)}});
  Road road;
  const std::string text = "\x1b[31m\x1b[0m\x1b[1;32m";
  Slice slice = slice_of(text);
  CompressResult r = road.dispatch(*set.dispatcher, slice);
  EXPECT_EQ(meta(r, "parse_reason"), "quick_skip_no_keyword");
  // Even an empty pass-through gives one token, with an empty value, and not an empty list.
  ASSERT_EQ(r.tokens.size(), 1u);
  EXPECT_EQ(r.tokens[0].value(), "");
  // The three sequences have 5, 4 and 7 bytes, so 16 are counted, the whole text.
  EXPECT_EQ(set.dispatcher->ansi_bytes_stripped(), text.size());
  EXPECT_EQ(set[0].detect_calls, 0);
}

TEST(DispatcherQuickSkip, PluginsAndPassThroughSeeTheStrippedText) {
  auto set = make_dispatcher({{.name = "a", .detect = claims(0.9f)}, {.name = "b"}});
  Road road;
  Slice slice = slice_of("\x1b[1merror:\x1b[0m bad");
  CompressResult r = road.dispatch(*set.dispatcher, slice);
  EXPECT_EQ(token_texts(r), std::vector<std::string>{"a(error: bad)"});
  // Two sequences of four bytes each, "ESC[1m" and "ESC[0m".
  EXPECT_EQ(set.dispatcher->ansi_bytes_stripped(), 8u);

  Slice other = slice_of("\x1b[2mwarning: x");
  auto failing = make_dispatcher({{.name = "f", .detect = claims(0.9f), .compress = fails_with("no")}});
  // The road still has "a" as its sticky name from the first dispatch. This dispatcher has no such
  // plugin, so the name is ignored and "f" runs as a ranked candidate.
  CompressResult degraded = road.dispatch(*failing.dispatcher, other);
  EXPECT_EQ(token_texts(degraded), std::vector<std::string>{"warning: x"});
  // One entry: the plugin was run once, and on the text without its colour code, the same text the
  // degraded result carries.
  EXPECT_EQ(failing[0].seen(), std::vector<std::string>{"warning: x"});
}

// Texts without ESC: a bare colour code goes unless a lone ']' follows it; the slice itself comes back
// exactly when nothing goes.
TEST(StripAnsiSlice, BareColourCodesWithoutEscape) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"plain", "plain"},
      {"[ 50%] Building", "[ 50%] Building"},
      {"a [31mred[0m b", "a red b"},
      {"kept [0m] here", "kept [0m] here"},
      {"[1;32m", ""},
  };
  for (const auto& c : cases) {
    // Passed in for the stripped slice, so it has to outlive `out`.
    core::utils::Arena arena;
    Slice slice = slice_of(c.text);
    const Slice& out = core::plugin_dispatcher::strip_ansi_slice(slice, arena);
    EXPECT_EQ(out.view(), c.expected) << c.text;
    // Compares addresses: an unchanged text must give back the very same slice object, a changed
    // one must not.
    EXPECT_EQ(&out == &slice, std::string_view(c.text) == c.expected) << c.text;
  }
}

// Without ESC, the slice is stripped exactly as the whole-text stripping does, whatever cheap test decides
// that nothing can go.
TEST(StripAnsiSlice, AgreesWithTextStrippingOnBracketRuns) {
  // Cut-off codes, missing digits, doubled brackets, a long number and bytes that are not ASCII or
  // not valid UTF-8. One literal is split in two because a hex escape takes in all hex digits that
  // follow, so the "1" would otherwise become part of it.
  const std::vector<std::string> texts = {
      "[m",    "[;m",   "[12",     "[12m",      "x[1;m",    "[1a2m",  "[0m]",   "[0m][",    "[[1m",  "[[[",
      "[;;;m", "[9",    "a[9mb[",  "[ 1m",      "[\xc3\xa9" "1m", "\xff[1m", "[1m\xff", "[12345678901234567890m",
      "tail [", "[0M",  "x[0;1;m]y[2m",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    core::utils::Arena arena;
    Slice slice = slice_of(text);
    const Slice& out = core::plugin_dispatcher::strip_ansi_slice(slice, arena);
    // The whole-text function serves as the reference for what should remain.
    const std::string stripped = core::utils::strip_ansi(text);
    EXPECT_EQ(out.view(), stripped);
    // Stripping only removes bytes, so equal sizes mean that nothing was removed, and then the
    // original slice must come back.
    EXPECT_EQ(&out == &slice, stripped.size() == text.size());
    // Checks one direction only: where the pattern finds nothing, the slice must be returned
    // itself. Where it does find something, the checks above decide.
    if (!core::utils::naked_csi_re().is_match(text)) EXPECT_EQ(&out, &slice);
  }
}

TEST(StripAnsiSlice, UnchangedSliceIsReturnedItselfStrippedOneKeepsEveryOtherField) {
  core::utils::Arena arena;
  // The brackets hold no colour code, so a test for '[' alone must not lead to a copy.
  Slice clean = slice_of("no escapes [here]");
  EXPECT_EQ(&core::plugin_dispatcher::strip_ansi_slice(clean, arena), &clean);

  // An id other than the helper's default of 7 shows that it was taken from this slice. The values
  // 40, 3 and 5 checked below come from slice_of.
  Slice dirty = slice_of("\x1b[33mwarn\x1b[0m", 11);
  const Slice& s = core::plugin_dispatcher::strip_ansi_slice(dirty, arena);
  EXPECT_NE(&s, &dirty);
  EXPECT_EQ(s.view(), "warn");
  // The new slice refers to the stripped text and does not own it.
  EXPECT_TRUE(s.text.is_borrowed());
  EXPECT_EQ(s.id, 11u);
  EXPECT_EQ(s.offset, 40u);
  EXPECT_EQ(s.start_line, 3u);
  EXPECT_EQ(s.end_line, 5u);
  EXPECT_TRUE(s.has_path);
  EXPECT_EQ(s.slice_type, core::text_slicer::SliceType::LogBlock);
}

TEST(DispatcherPassThrough, OwnedSliceTextIsCopiedIntoTheToken) {
  // With no plugins, the short keyword-free text can only pass through.
  auto set = make_dispatcher({});
  Road road;
  CompressResult r;
  {
    // The slice and the string it owns are gone at the end of this block, before the token is
    // read. A token that merely borrowed the text would then dangle.
    Slice owned;
    owned.text = core::utils::CowText::owned("short text");
    r = road.dispatch(*set.dispatcher, owned);
  }
  ASSERT_EQ(r.tokens.size(), 1u);
  EXPECT_EQ(r.tokens[0].value(), "short text");
}

// ---- thresholds ----

struct ThresholdCase {
  const char* label;
  float sticky_confidence;
  std::string reason;
  std::optional<std::string> sticky_after;
};

TEST(DispatcherThresholds, StickyNeedsMoreThanHalf) {
  // The sticky plugin is also the only candidate: below the sticky bar it can still win as a candidate.
  std::vector<ThresholdCase> cases = {
      {"exactly 0.5", 0.5f, "plugin_match", "s"},
      {"just above 0.5", std::nextafter(0.5f, 1.0f), "sticky_plugin", "s"},
      {"NaN", kNaN, "no_plugin_candidate", "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto set = make_dispatcher({{.name = "s", .detect = claims(c.sticky_confidence)}});
    Road road;
    road.sticky = "s";
    Slice slice = slice_of("a=b");
    CompressResult r = road.dispatch(*set.dispatcher, slice);
    EXPECT_EQ(meta(r, "parse_reason"), c.reason);
    EXPECT_EQ(std::string(*road.sticky), *c.sticky_after);
  }
}

TEST(DispatcherThresholds, CandidateNeedsMoreThanOneTenth) {
  struct Case {
    float confidence;
    std::string reason;
  };
  // The threshold is strict: 0.1f itself is refused, as is the float just below it, while
  // 0.1000001f is a larger float and passes. NaN and a negative confidence fail the same
  // comparison.
  for (const auto& c : std::vector<Case>{{0.1f, "no_plugin_candidate"},
                                         {0.1000001f, "plugin_match"},
                                         {std::nextafter(0.1f, 0.0f), "no_plugin_candidate"},
                                         {kNaN, "no_plugin_candidate"},
                                         {-1.0f, "no_plugin_candidate"}}) {
    SCOPED_TRACE(c.confidence);
    auto set = make_dispatcher({{.name = "a", .detect = claims(c.confidence)}});
    Road road;
    Slice slice = slice_of("a=b");
    EXPECT_EQ(meta(road.dispatch(*set.dispatcher, slice), "parse_reason"), c.reason);
  }
}

// ---- orderings ----

struct OrderCase {
  // Expected order of compress calls for one set of claims and preferences.
  const char* label;
  std::vector<FakeSpec> specs;
  std::vector<std::string_view> preferred;
  std::vector<std::string> expected;  // order in which compress runs when every candidate fails
};

TEST(DispatcherOrdering, CandidatesRunInRankedOrder) {
  // Each plugin fails, so the dispatcher has to go through all its candidates and the journal
  // shows the complete ranking instead of just the winner.
  auto spec = [](std::string name, uint8_t prio, float conf) {
    return FakeSpec{.name = std::move(name), .priority = prio, .detect = claims(conf), .compress = fails_with("f")};
  };
  // The names "smart_path" and "generic_text" are treated as last resort whatever they claim. In
  // the case with all four plugins, "sure" at 0.5 runs first, then "smart_path" at 0.9, then "low"
  // at 0.45 and at the end "generic_text", although its 0.95 is the highest claim. So 0.5 is
  // enough to go before "smart_path" and 0.45 is not, unless the weaker plugin is preferred.
  std::vector<OrderCase> cases = {
      {"confidence first", {spec("a", 1, 0.3f), spec("b", 200, 0.9f), spec("c", 50, 0.6f)}, {}, {"b", "c", "a"}},
      {"equal confidence: lower priority number", {spec("a", 90, 0.5f), spec("b", 10, 0.5f)}, {}, {"b", "a"}},
      {"equal confidence and priority: registry order",
       {spec("z", 10, 0.5f), spec("a", 10, 0.5f), spec("m", 10, 0.5f)}, {}, {"z", "a", "m"}},
      {"preferred 0.2 before non-preferred 0.9", {spec("hi", 1, 0.9f), spec("pref", 1, 0.2f)}, {"pref"},
       {"pref", "hi"}},
      {"preferred among themselves by confidence, not list order",
       {spec("p1", 1, 0.3f), spec("x", 1, 0.95f), spec("p2", 1, 0.7f)}, {"p1", "p2"}, {"p2", "p1", "x"}},
      {"preferred ties keep priority order", {spec("p1", 90, 0.4f), spec("p2", 20, 0.4f)}, {"p1", "p2"},
       {"p2", "p1"}},
      {"empty preferred list is no preference", {spec("a", 1, 0.3f), spec("b", 1, 0.6f)}, {}, {"b", "a"}},
      {"preferred name not registered", {spec("a", 1, 0.3f), spec("b", 1, 0.6f)}, {"nope"}, {"b", "a"}},
      {"plugins of last resort after the sure claimants, the fallback after every claimant",
       {spec("generic_text", 1, 0.95f), spec("smart_path", 1, 0.9f), spec("low", 200, 0.45f), spec("sure", 1, 0.5f)},
       {}, {"sure", "smart_path", "low", "generic_text"}},
      {"a weak claimant preferred for the slice goes before the path plugin",
       {spec("smart_path", 1, 0.9f), spec("weak", 1, 0.3f)}, {"weak"}, {"weak", "smart_path"}},
      {"a preferred plugin of last resort still goes last",
       {spec("smart_path", 1, 0.9f), spec("x", 1, 0.6f)}, {"smart_path"}, {"x", "smart_path"}},
      {"NaN and weak claims take no part and disturb nothing",
       {spec("a", 5, 0.4f), spec("n", 1, kNaN), spec("b", 5, 0.8f), spec("w", 1, 0.1f), spec("c", 1, 0.4f)}, {},
       {"b", "c", "a"}},
  };
  // More claimants than a slice mostly has, in three confidences and two priorities: by confidence, then
  // priority, then registry order all the same.
  OrderCase many{"forty claimants", {}, {}, {}};
  // Dealt out by index modulo three: c0 claims 0.4, c1 claims 0.8, c2 claims 0.6, c3 claims 0.4
  // again.
  const float kConfidences[] = {0.4f, 0.8f, 0.6f};
  // Changes with every three plugins: c0 to c2 have priority 20, c3 to c5 have 10, c6 to c8 have
  // 20. Each confidence therefore occurs with both priorities.
  auto priority = [](int i) { return static_cast<uint8_t>((i / 3) % 2 == 0 ? 20 : 10); };
  for (int i = 0; i < 40; ++i) many.specs.push_back(spec("c" + std::to_string(i), priority(i), kConfidences[i % 3]));
  // Builds the expected order from the sort keys, confidence outermost, then priority, then index.
  // It begins c4, c10, c16, the plugins with 0.8 and priority 10, and comes to c1 and c7 only
  // after that group.
  for (const int group : {1, 2, 0}) {  // 0.8, 0.6, 0.4
    for (const uint8_t prio : {10, 20}) {
      for (int i = group; i < 40; i += 3) {
        if (priority(i) == prio) many.expected.push_back("c" + std::to_string(i));
      }
    }
  }
  cases.push_back(std::move(many));
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before the dispatcher, so it is destroyed after the plugins that point to it.
    CallLog log;
    auto set = make_dispatcher(std::move(c.specs), &log);
    Road road;
    Slice slice = slice_of("x: y");
    CompressResult r = road.dispatch(*set.dispatcher, slice, c.preferred);
    EXPECT_EQ(meta(r, "parse_reason"), "plugin_failed");
    // Compares the whole sequence, so a candidate that was left out or run twice shows up as well.
    EXPECT_EQ(log.compressed(), c.expected);
  }
}

TEST(DispatcherOrdering, FirstSuccessWinsAndLaterCandidatesDoNotRun) {
  CallLog log;
  auto set = make_dispatcher({{.name = "a", .detect = claims(0.9f), .compress = fails_with("no")},
                              {.name = "b", .detect = claims(0.8f)},
                              {.name = "c", .detect = claims(0.7f)}},
                             &log);
  Road road;
  Slice slice = slice_of("x: y");
  CompressResult r = road.dispatch(*set.dispatcher, slice);
  EXPECT_EQ(*r.plugin_name, "b");
  // "a" fails, "b" succeeds, and "c" is never run although its 0.7 made it a candidate.
  EXPECT_EQ(log.compressed(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*road.sticky, "b");
}

TEST(DispatcherOrdering, PreferredNamesAreLookedUpOnlyWhenTheyCanChangeWhoRuns) {
  // One claimant sure of the slice beside plugins of last resort runs first whatever is preferred: the
  // names are looked up only once it fails, and no candidate runs twice.
  struct Case {
    const char* label;
    std::vector<FakeSpec> specs;
    std::vector<std::string_view> preferred;
    std::vector<std::string> expected;  // compress calls, in order
    // How often the preferred names may be fetched during the one dispatch.
    int lookups;
  };
  // Like the ranking helper, but a plugin can also succeed, because here it matters when the
  // dispatcher stops.
  auto spec = [](std::string name, float conf, bool ok) {
    FakeSpec s{.name = std::move(name), .detect = claims(conf)};
    if (!ok) s.compress = fails_with("f");
    return s;
  };
  // A claimant at 0.5 or above that stands alone beside last-resort plugins settles the first run
  // without the names. At 0.4 it does not: preferred, "low" runs first, and otherwise "smart_path"
  // does. The last case still counts one lookup, as the empty list is learnt only by asking.
  std::vector<Case> cases = {
      {"sure claimant succeeds", {spec("smart_path", 0.9f, true), spec("sure", 0.5f, true)}, {"smart_path"},
       {"sure"}, 0},
      {"sure claimant fails: the rest in ranked order, preferred among them",
       {spec("generic_text", 0.95f, false), spec("smart_path", 0.9f, false), spec("sure", 0.6f, false)},
       {"generic_text"}, {"sure", "smart_path", "generic_text"}, 1},
      {"two claimants not of last resort: a preferred weak one goes first",
       {spec("sure", 0.9f, true), spec("weak", 0.3f, true), spec("smart_path", 0.9f, true)}, {"weak"}, {"weak"}, 1},
      {"the one claimant below one half: preferred names may lift the path plugin's rival",
       {spec("low", 0.4f, true), spec("smart_path", 0.9f, true)}, {"low"}, {"low"}, 1},
      {"the one claimant below one half, nothing preferred: the path plugin first",
       {spec("low", 0.4f, true), spec("smart_path", 0.9f, true)}, {}, {"smart_path"}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    int lookups = 0;
    // Stands in for a costly way of finding the names and counts its calls. The span points into
    // the case, which outlives the dispatch.
    auto lookup = [&]() -> std::span<const std::string_view> {
      ++lookups;
      return c.preferred;
    };
    CallLog log;
    auto set = make_dispatcher(std::move(c.specs), &log);
    Road road;
    // Starts empty, so no sticky plugin is tried and the order comes from the ranking alone.
    std::optional<std::string_view> sticky;
    set.dispatcher->dispatch_slice_sticky_lazy(slice_of("x: y"), lookup, road.dict(), road.dedup(), road.arena,
                                               road.converter(), sticky);
    EXPECT_EQ(log.compressed(), c.expected);
    EXPECT_EQ(lookups, c.lookups);
  }
}

TEST(DispatcherOrdering, APreferredPluginKnownBeforehandThatClaimsRunsBeforeTheOthersAreAsked) {
  // Each case: the full journal of detect and compress calls, and the plugin whose result is given.
  struct Case {
    const char* label;
    std::vector<FakeSpec> specs;
    // Names handed over before the dispatch starts, in contrast to those fetched through the
    // lookup function.
    std::vector<std::string_view> known;
    std::vector<std::string> journal;
    std::string winner;
  };
  auto spec = [](std::string name, float conf, bool ok) {
    FakeSpec s{.name = std::move(name), .detect = claims(conf)};
    if (!ok) s.compress = fails_with("f");
    return s;
  };
  // In the first case "region" runs on a claim of 0.3 and "sure" at 0.9 is not even asked. In the
  // second "region" fails, the other two are asked, and "sure" wins without "region" getting
  // another turn. In the third its 0.05 is below the candidate threshold, so it is asked and not
  // run. With two known names no plugin runs ahead: both are asked and "p2" wins with 0.7 over
  // 0.3.
  std::vector<Case> cases = {
      {"claims and succeeds: nobody else is asked",
       {spec("sure", 0.9f, true), spec("region", 0.3f, true), spec("smart_path", 0.9f, true)}, {"region"},
       {"region:detect", "region:compress"}, "region"},
      {"claims and fails: every other plugin is asked once, it is not run again",
       {spec("sure", 0.9f, true), spec("region", 0.9f, false), spec("smart_path", 0.9f, true)}, {"region"},
       {"region:detect", "region:compress", "sure:detect", "smart_path:detect", "sure:compress"}, "sure"},
      {"does not claim: the others are asked as ever, it is not asked twice",
       {spec("sure", 0.6f, true), spec("region", 0.05f, true)}, {"region"},
       {"region:detect", "sure:detect", "sure:compress"}, "sure"},
      {"a plugin of last resort is not run ahead, nor asked while a lone sure claimant decides",
       {spec("smart_path", 0.9f, true), spec("x", 0.6f, true)}, {"smart_path"},
       {"x:detect", "x:compress"}, "x"},
      {"a plugin of last resort is asked once the lone sure claimant fails, and runs in its place",
       {spec("smart_path", 0.9f, true), spec("x", 0.6f, false)}, {"smart_path"},
       {"x:detect", "x:compress", "smart_path:detect", "smart_path:compress"}, "smart_path"},
      {"two names: ranking between them needs every claim",
       {spec("p1", 0.3f, true), spec("p2", 0.7f, true)}, {"p1", "p2"},
       {"p1:detect", "p2:detect", "p2:compress"}, "p2"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    CallLog log;
    auto set = make_dispatcher(std::move(c.specs), &log);
    Road road;
    std::optional<std::string_view> sticky;
    const std::span<const std::string_view> known(c.known);
    // The lookup returns the same names as the list passed as the last argument, so the two
    // sources cannot contradict each other.
    CompressResult r = set.dispatcher->dispatch_slice_sticky_lazy(
        slice_of("x: y"), [known] { return known; }, road.dict(), road.dedup(), road.arena, road.converter(), sticky,
        nullptr, known);
    // Detect calls are compared too, since the point is who gets asked and when, not just who
    // wins.
    EXPECT_EQ(log.entries(), c.journal);
    // Stops the test here if there is no name, because the next line dereferences it.
    ASSERT_TRUE(r.plugin_name.has_value());
    EXPECT_EQ(*r.plugin_name, c.winner);
  }
}

// ---- sticky ----

TEST(DispatcherSticky, APluginOfLastResortNeverBecomesSticky) {
  CallLog log;
  auto set = make_dispatcher({{.name = "smart_path", .detect = claims(0.9f)}}, &log);
  Road road;
  // Puts the name in by hand; a dispatch would not leave it there, as the second half of the test
  // shows.
  road.sticky = "smart_path";
  Slice slice = slice_of("x: y/z");
  CompressResult r = road.dispatch(*set.dispatcher, slice);
  EXPECT_EQ(meta(r, "parse_reason"), "plugin_match");  // ranked, not taken first as the sticky plugin
  // Cleared so that the check at the end sees what the dispatcher writes and not the value set
  // above.
  road.sticky.reset();
  r = road.dispatch(*set.dispatcher, slice);
  EXPECT_EQ(*r.plugin_name, "smart_path");
  EXPECT_FALSE(road.sticky.has_value());
}

TEST(DispatcherSticky, UnregisteredStickyNameIsIgnored) {
  CallLog log;
  auto set = make_dispatcher({{.name = "a", .detect = claims(0.4f)}}, &log);
  Road road;
  road.sticky = "ghost";
  Slice slice = slice_of("a.b");
  CompressResult r = road.dispatch(*set.dispatcher, slice);
  EXPECT_EQ(meta(r, "parse_reason"), "plugin_match");
  // The unknown name is replaced once "a" has succeeded as an ordinary candidate.
  EXPECT_EQ(*road.sticky, "a");
  // One detect and one compress: the unknown sticky name caused no extra call.
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"a:detect", "a:compress"}));
}

TEST(DispatcherSticky, StickySuccessCostsOneDetection) {
  // "b" claims more than "a", yet it is never asked while the sticky plugin claims and succeeds.
  auto set = make_dispatcher({{.name = "a", .detect = claims(0.9f)}, {.name = "b", .detect = claims(0.99f)}});
  Road road;
  road.sticky = "a";
  for (int i = 0; i < 3; ++i) {
    Slice slice = slice_of("k=v");
    EXPECT_EQ(meta(road.dispatch(*set.dispatcher, slice), "parse_reason"), "sticky_plugin");
  }
  // One detection per slice, three slices.
  EXPECT_EQ(set[0].detect_calls, 3);
  EXPECT_EQ(set[1].detect_calls, 0);
}

TEST(DispatcherSticky, FailedStickyFallsBackToCandidatesAndIsTriedAgainAmongThem) {
  CallLog log;
  auto set = make_dispatcher({{.name = "s", .detect = claims(0.9f), .compress = fails_with("no")},
                              {.name = "b", .detect = claims(0.3f)}},
                             &log);
  Road road;
  road.sticky = "s";
  Slice slice = slice_of("k=v");
  CompressResult r = road.dispatch(*set.dispatcher, slice);
  EXPECT_EQ(*r.plugin_name, "b");
  // "s" runs twice on the same slice: first as the sticky plugin, then as the highest candidate
  // with 0.9 against 0.3. Only after that does "b" get its turn.
  EXPECT_EQ(log.compressed(), (std::vector<std::string>{"s", "s", "b"}));
  EXPECT_EQ(*road.sticky, "b");
  // Both runs count, so a single slice can bring a sticky plugin two failures closer to being left
  // out.
  EXPECT_EQ(set.dispatcher->failure_counts().at("s"), 2);
}

// ---- blacklist ----

TEST(DispatcherBlacklist, ThreeFailuresAcrossSlicesLeaveThePluginOutButStickyStillTriesIt) {
  // "g" becomes sticky after the first slice, but its 0.3 is below the sticky threshold. So each
  // slice goes back to ranking, where "f" comes first with 0.9 and fails once per slice.
  auto set = make_dispatcher({{.name = "f", .priority = 1, .detect = claims(0.9f), .compress = fails_with("bad")},
                              {.name = "g", .detect = claims(0.3f)}});
  Road road;
  for (int i = 0; i < 3; ++i) {
    Slice slice = slice_of("k=v");
    EXPECT_EQ(*road.dispatch(*set.dispatcher, slice).plugin_name, "g");
  }
  EXPECT_EQ(set[0].compress_calls, 3);
  EXPECT_TRUE(set.dispatcher->is_plugin_blacklisted("f"));
  EXPECT_FALSE(set.dispatcher->is_plugin_blacklisted("g"));
  // Asking about a name that was never registered gives false and does not throw.
  EXPECT_FALSE(set.dispatcher->is_plugin_blacklisted("never-seen"));

  // Remembered so that the next dispatch can be shown to add nothing.
  int detects = set[0].detect_calls;
  Slice fourth = slice_of("k=v");
  EXPECT_EQ(*road.dispatch(*set.dispatcher, fourth).plugin_name, "g");
  EXPECT_EQ(set[0].detect_calls, detects) << "a blacklisted plugin is not even asked to detect";
  EXPECT_EQ(set[0].compress_calls, 3);

  // While sticky it is still tried first (and fails a fourth time).
  road.sticky = "f";
  Slice fifth = slice_of("k=v");
  EXPECT_EQ(*road.dispatch(*set.dispatcher, fifth).plugin_name, "g");
  // Just one more call: the sticky attempt ignores the blacklist, while the ranking that follows
  // leaves "f" out. Without the blacklist it would have run a second time for this slice.
  EXPECT_EQ(set[0].compress_calls, 4);
  EXPECT_EQ(set.dispatcher->failure_counts().at("f"), 4);

  // The counts belong to one dispatcher: the next call starts clean.
  auto next_call = make_dispatcher({{.name = "f", .detect = claims(0.9f), .compress = fails_with("bad")}});
  Road road2;
  Slice slice = slice_of("k=v");
  road2.dispatch(*next_call.dispatcher, slice);
  // A dispatcher that had inherited the four failures would have left "f" out and shown no call.
  EXPECT_EQ(next_call[0].compress_calls, 1);
}

TEST(DispatcherBlacklist, StickyPluginSucceedsEvenWhenBlacklisted) {
  std::atomic<int> calls{0};
  auto set = make_dispatcher({{.name = "f", .detect = claims(0.9f), .compress = [&](const Slice&) -> CompressOutcome {
                                 // The first three calls fail and the fourth succeeds. The counter
                                 // is captured by reference and so has to outlive the dispatcher.
                                 if (calls++ < 3) return ExecutionError::invalid_result();
                                 return CompressResult::of({Token::text("ok")}, "f");
                               }}});
  Road road;
  // The only plugin fails each time, so no sticky name is set and each slice adds exactly one
  // failure.
  for (int i = 0; i < 3; ++i) {
    Slice slice = slice_of("k=v");
    road.dispatch(*set.dispatcher, slice);
  }
  // The rest proves something only if the plugin really is on the blacklist by now.
  ASSERT_TRUE(set.dispatcher->is_plugin_blacklisted("f"));
  road.sticky = "f";
  Slice slice = slice_of("k=v");
  CompressResult r = road.dispatch(*set.dispatcher, slice);
  EXPECT_EQ(meta(r, "parse_reason"), "sticky_plugin");
  EXPECT_EQ(token_texts(r), std::vector<std::string>{"ok"});
}

// ---- unguarded operations ----

TEST(DispatcherFaults, ExceptionFromDetectPropagates) {
  // Throws from detect, not compress. The executor's panic catching is on by default in
  // make_dispatcher and still does not cover this call.
  auto set = make_dispatcher({{.name = "a", .detect = [](const Slice&) -> Detection {
                                 throw std::runtime_error("detect blew up");
                               }}});
  Road road;
  Slice slice = slice_of("k=v");
  EXPECT_THROW(road.dispatch(*set.dispatcher, slice), std::runtime_error);
  road.sticky = "a";
  // The second call takes the sticky route, which asks the plugin in a different place; the
  // exception has to come through there as well.
  EXPECT_THROW(road.dispatch(*set.dispatcher, slice), std::runtime_error);
  // An exception from detect is not booked as a plugin failure, so it cannot lead to blacklisting.
  EXPECT_TRUE(set.dispatcher->failure_counts().empty());
}

// ---- unwrapping ----

std::optional<std::string> peel_wrap(std::string_view text) {
  // Peels one layer. The prefix and the closing bracket take six bytes, hence the minimum:
  // "wrap()" gives an empty string, which still counts as unwrapped, and "wrap(x)" has seven bytes
  // and gives the one byte from position five.
  if (text.size() >= 6 && text.substr(0, 5) == "wrap(" && text.back() == ')')
    return std::string(text.substr(5, text.size() - 6));
  return std::nullopt;
}

TEST(DispatcherUnwrap, SixLevelsAreUnwrappedFiveTimes) {
  auto set = make_dispatcher({{.name = "a"}, {.name = "w", .unwrap = peel_wrap}});
  std::string text = "core";
  // Six layers around "core". Five passes are made, so one layer must be left in the result.
  for (int i = 0; i < 6; ++i) text = "wrap(" + text + ")";
  auto out = set.dispatcher->unwrap_recursive(text);
  EXPECT_EQ(out.view(), "wrap(core)");
  // An unwrapped text is new and owned by the result, unlike the untouched one in the next test.
  EXPECT_FALSE(out.is_borrowed());

  // Exactly as many layers as passes, so the text comes out fully peeled.
  std::string five = "wrap(wrap(wrap(wrap(wrap(core)))))";
  EXPECT_EQ(set.dispatcher->unwrap_recursive(five).view(), "core");
}

TEST(DispatcherUnwrap, NothingUnwrappedBorrowsTheInput) {
  auto set = make_dispatcher({{.name = "w", .unwrap = peel_wrap}});
  std::string text = "plain";
  auto out = set.dispatcher->unwrap_recursive(text);
  EXPECT_TRUE(out.is_borrowed());
  // The same address, not just equal text: nothing was copied.
  EXPECT_EQ(out.view().data(), text.data());
}

TEST(DispatcherUnwrap, FirstPluginInRegistryOrderWinsEachPass) {
  CallLog log;
  // Both plugins accept "A:", so the order matters: had "second" been asked first, the result
  // would begin with "second saw A:". Its output starts with neither prefix, which ends the
  // unwrapping.
  auto set = make_dispatcher(
      {{.name = "first", .unwrap = [](std::string_view t) -> std::optional<std::string> {
          if (t.starts_with("A:")) return std::string(t.substr(2));
          return std::nullopt;
        }},
       {.name = "second", .unwrap = [](std::string_view t) -> std::optional<std::string> {
          if (t.starts_with("A:") || t.starts_with("B:")) return "second saw " + std::string(t);
          return std::nullopt;
        }}},
      &log);
  // Pass 1: "first" peels "A:"; pass 2: only "second" knows "B:"; pass 3: nobody.
  EXPECT_EQ(set.dispatcher->unwrap_recursive("A:B:x").view(), "second saw B:x");
}

// A text of megabytes is asked of every plugin at once: the answer is still the first in list order, and
// what a plugin throws comes out only when no plugin before it unwraps the text. Short and long texts
// alike; the second pass reads the first one's output, which no plugin unwraps.
TEST(DispatcherUnwrap, PluginsAnsweredInListOrderWhateverTheTextsLength) {
  // Puts a tag in front of the peeled text. That shows which plugin answered, and it ends the
  // unwrapping after one pass, because "p:wrap(" no longer starts with "wrap(".
  const auto peel = [](std::string tag) {
    return [tag](std::string_view t) -> std::optional<std::string> {
      if (auto inner = peel_wrap(t)) return tag + *inner;
      return std::nullopt;
    };
  };
  // Throws only for a wrapped text, so it stays quiet on the tagged output of an earlier plugin in
  // the second pass.
  const auto throws = [](std::string_view t) -> std::optional<std::string> {
    if (t.starts_with("wrap(")) throw std::runtime_error("unwrap blew up");
    return std::nullopt;
  };
  struct Case {
    const char* name;
    std::vector<FakeSpec> specs;
    const char* head;  // the text unwrapped is head, the x's, then tail; null: the call throws
    const char* tail;
  };
  const Case cases[] = {
      {"first of two", {{.name = "a"}, {.name = "p", .unwrap = peel("p:")}, {.name = "q", .unwrap = peel("q:")}}, "p:wrap(", ")"},
      {"a later one throws", {{.name = "p", .unwrap = peel("p:")}, {.name = "t", .unwrap = throws}}, "p:wrap(", ")"},
      {"an earlier one throws", {{.name = "t", .unwrap = throws}, {.name = "p", .unwrap = peel("p:")}}, nullptr, nullptr},
      {"none unwraps", {{.name = "a"}, {.name = "b"}}, "wrap(wrap(", "))"},
  };
  // 64 bytes and 3 MiB (3145728 bytes) of filler, to have one short text and one of megabytes.
  for (size_t bytes : {size_t{64}, size_t{3} << 20}) {
    const std::string xs(bytes, 'x');
    // With "p" answering, "wrap(wrap(xx))" becomes "p:wrap(xx)", which is the head and tail listed
    // in the table.
    const std::string text = "wrap(wrap(" + xs + "))";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(bytes));
      // Copies the specs instead of moving them, since the same cases are used again for the
      // second length.
      auto set = make_dispatcher(c.specs);
      if (c.head == nullptr) {
        EXPECT_THROW(set.dispatcher->unwrap_recursive(text), std::runtime_error);
        // Must skip the comparison below, which would build a string from null pointers.
        continue;
      }
      EXPECT_EQ(set.dispatcher->unwrap_recursive(text).view(), c.head + xs + c.tail);
    }
  }
}

// ---- construction ----

TEST(DispatcherConstruction, DuplicateNameMapsToTheLaterPluginAndWarns) {
  // Has to exist before the dispatcher, because the warning is logged while the dispatcher is
  // being built.
  LogCapture capture;
  auto set = make_dispatcher({{.name = "dup", .priority = 1}, {.name = "other"}, {.name = "dup", .priority = 2}});
  // Index 2 is the second "dup"; the entry for the first one at index 0 has been replaced.
  EXPECT_EQ(set.dispatcher->name_index().at("dup"), 2u);
  EXPECT_EQ(set.dispatcher->find_plugin("dup"), set.fakes[2]);
  EXPECT_EQ(set.dispatcher->find_plugin("missing"), nullptr);
  // Compares all captured lines, so a second warning or any other log output would fail the test
  // as well.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"warning|duplicate plugin name registered: dup"});
}

// The name and tag tables are shared between dispatchers over the same names and tags: each dispatcher
// still finds its own plugins, reads its own list's tags (also once the list that first built the tables
// is gone) and warns of its own repeated names.
TEST(DispatcherConstruction, EachListGetsTheTablesOfItsOwnNamesAndTags) {
  struct Case {
    std::vector<FakeSpec> specs;
    std::vector<std::string_view> tags;  // as the record tags list them: longest first
    size_t warnings;
  };
  // Neighbouring cases differ in one respect, such as the order of names, the tag, or the plugin
  // that carries it, so tables shared too freely would show. The last two are identical: the
  // second must warn again even though tables for those names exist already.
  const std::vector<Case> cases = {
      {{{.name = "a"}, {.name = "b"}}, {}, 0},
      {{{.name = "b"}, {.name = "a"}}, {}, 0},
      {{{.name = "a", .tags = {"#A|"}}, {.name = "b"}}, {"#A|"}, 0},
      {{{.name = "a", .tags = {"#BB|"}}, {.name = "b"}}, {"#BB|"}, 0},
      {{{.name = "a", .tags = {"#A|"}}, {.name = "b"}}, {"#A|"}, 0},
      {{{.name = "a"}, {.name = "b", .tags = {"#A|"}}}, {"#A|"}, 0},
      {{{.name = "dup"}, {.name = "dup", .tags = {"$X|"}}}, {"$X|"}, 1},
      {{{.name = "dup"}, {.name = "dup", .tags = {"$X|"}}}, {"$X|"}, 1},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    // A new capture per case, so that only this dispatcher's warnings are counted.
    LogCapture capture;
    // Destroyed at the end of each round, so a later case with the same names reads tables whose
    // first list is gone.
    auto set = make_dispatcher(cases[c].specs);
    for (size_t i = 0; i < set.fakes.size(); ++i) {
      const std::string_view name = set.fakes[i]->name();
      // Finds the index of the last plugin with this name. For two plugins named "dup" both rounds
      // give 1, as the later one takes the name.
      size_t last = i;
      for (size_t j = i; j < set.fakes.size(); ++j) {
        if (set.fakes[j]->name() == name) last = j;
      }
      EXPECT_EQ(set.dispatcher->name_index().at(std::string(name)), last) << c;
      EXPECT_EQ(set.dispatcher->find_plugin(name), set.fakes[last]) << c;
    }
    EXPECT_EQ(set.dispatcher->record_tags().tags(), cases[c].tags) << c;
    EXPECT_EQ(capture.lines().size(), cases[c].warnings) << c;
  }
}

TEST(DispatcherConstruction, BudgetBecomesTheExecutorTimeoutAndPanicSwitchIsKept) {
  core::error_isolation::SafeExecutor executor;
  // Differs from the budget passed below, so the check can tell that 2500 ms replaced this value
  // and was not there all along.
  executor.timeout = std::chrono::seconds(1);
  executor.catch_panics = false;
  // An empty plugin list is accepted.
  PluginDispatcher d({}, 2500, executor);
  EXPECT_EQ(d.time_budget_ms(), 2500u);
  EXPECT_EQ(d.executor().timeout, std::chrono::milliseconds(2500));
  EXPECT_FALSE(d.executor().catch_panics);
  EXPECT_FALSE(d.audit_enabled());
  EXPECT_EQ(d.ansi_bytes_stripped(), 0u);
}

// ---- the reading guard ----

// A result pays for the dictionary line of each key it names that the road has not paid for, once however
// often it names it: with the slice read as exactly that many tokens it passes (and the road has paid for
// those keys), with one token fewer it fails (and the road has paid for none). Many keys named over and
// over in changing order, some paid already, look-alikes the manager never issued, one text or several
// tokens.
TEST(DispatcherReadingGuard, EachKeyNamedIsPaidForOnce) {
  using core::plugin_dispatcher::KeyLedger;
  // Issues the keys; the dictionary engine built on it can then look up the text behind each one.
  auto manager = std::make_shared<core::dictionary_manager::DictionaryManager>();
  auto dict = core::dictionary_engine::DictionaryEngine::with_manager(manager);
  std::vector<std::pair<std::string, std::string>> keys;  // key, stored text
  // Each round adds a path key and a message key, so there are 48 in all, alternating between the
  // two kinds.
  for (int i = 0; i < 24; ++i) {
    const std::string path = "/srv/app/module" + std::to_string(i) + "/src/main";
    keys.emplace_back(manager->get_or_add_path(path), path);
    const std::string message = "a message that repeats, number " + std::to_string(i) + " of many";
    keys.emplace_back(manager->get_or_add_macro(message), message);
  }
  // The cases rely on real keys: had a text come back unshortened, naming it would cost no
  // dictionary line.
  for (const auto& [key, text] : keys) ASSERT_TRUE(key.starts_with("$P") || key.starts_with("$M")) << key;
  struct Case {
    const char* label;
    size_t named;      // the first this many keys are named
    size_t paid;       // the first this many are paid for already
    size_t lines;
    bool look_alikes;  // "$P999", "$Mx" and "$" named among them
    bool several;      // tokens: text, the first key as a reference, text
  };
  const Case cases[] = {
      {"two keys, many lines", 2, 0, 300, false, false},
      {"every key, many lines", 48, 0, 200, false, false},
      {"every key, half paid", 48, 24, 200, true, false},
      {"some keys, look-alikes", 10, 3, 50, true, false},
      {"every key, several tokens", 48, 5, 100, true, true},
      {"every key named once", 48, 0, 1, false, false},
  };
  std::mt19937_64 rng(84);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text;
    for (size_t line = 0; line < c.lines; ++line) {
      // Each line names all chosen keys in a new order, so with 200 lines a key is named 200 times
      // and must still be charged once.
      std::vector<size_t> order(c.named);
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      text += "line " + std::to_string(line);
      // Sometimes a comma follows directly, so a key has to be recognised by its own end and not
      // by a space after it.
      for (size_t i : order) text += " " + keys[i].first + (rng() % 2 ? "," : "");
      if (c.look_alikes) text += " $P999 $Mx $ x";
      text += "\n";
    }
    std::vector<Token> tokens;
    if (c.several) {
      tokens.push_back(Token::text(core::utils::CowText::owned("head " + text)));
      // Names the first key as a reference token as well. Its dictionary line must not be charged
      // again for that.
      tokens.push_back(Token::dict_ref(core::utils::CowText::owned(keys.front().first)));
      tokens.push_back(Token::text(core::utils::CowText::owned(text + " tail")));
    } else {
      tokens.push_back(Token::text(core::utils::CowText::owned(text)));
    }
    const CompressResult result = CompressResult::of(std::move(tokens), "p");
    // The keys the road has paid for before the result is judged.
    KeyLedger before;
    for (size_t i = 0; i < c.paid; ++i) before.paid.insert(keys[i].first);
    // The expected price: the estimate of each token's text, plus one dictionary entry for each
    // key that is named and not yet paid. With 10 keys named and 3 paid, that adds the entries of
    // keys 3 to 9, seven in all.
    uint64_t reads = 0;
    for (const Token& t : result.tokens) reads += core::utils::estimate_tokens(t.value());
    std::vector<std::string> added;
    for (size_t i = c.paid; i < c.named; ++i) {
      reads += core::utils::estimate_entry_tokens(keys[i].first, keys[i].second);
      added.push_back(keys[i].first);
    }
    // A slice of "w w w ...": one token a word.
    auto slice_of = [](uint64_t tokens) {
      // Starts with one word, so it is meant for counts of at least one: 3 gives "w w w".
      std::string slice = "w";
      for (uint64_t i = 1; i < tokens; ++i) slice += " w";
      return slice;
    };
    // Tests both sides of the limit: a slice that costs exactly as much as the result, and one
    // that costs a single token less.
    const std::string exact = slice_of(reads), short_one = slice_of(reads - 1);
    // Confirms that the estimator really counts one token per word here; otherwise the two slices
    // would not sit on the limit.
    ASSERT_EQ(core::utils::estimate_tokens(exact), reads);
    // A copy, because the call adds the newly paid keys to the ledger it is given.
    KeyLedger passes = before;
    EXPECT_TRUE(reads_no_more(exact, result, dict, passes));
    KeyLedger expected = before;
    for (const std::string& key : added) expected.paid.insert(key);
    // The ledger must hold exactly the old keys and the newly named ones, so none of the
    // look-alikes may appear in it.
    EXPECT_EQ(passes.paid, expected.paid);
    KeyLedger fails = before;
    EXPECT_FALSE(reads_no_more(short_one, result, dict, fails));
    // A refused result must leave the ledger as it was. If some keys stayed marked, a later result
    // would be let off lines the road never paid for.
    EXPECT_EQ(fails.paid, before.paid);
  }
}

}  // namespace
}  // namespace ql::dispatch_test
