// The compression pipeline: road choice, the common ending, line ends, deduplication order, timestamp
// bases, literal markers and dictionary-token look-alikes, determinism and fault propagation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <tbb/task_arena.h>

#include "../../bench/bench_inputs.hpp"
#include "api.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/observability/types.hpp"
#include "core/output/json.hpp"
#include "core/rehydration_pipeline/types.hpp"
#include "core/timestamp_converter/types.hpp"
#include "core/utils/page_allocator.hpp"
#include "core/utils/pipeline_marker.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/token_estimate.hpp"
#include "core/utils/unicode.hpp"
#include "dispatch_test_support.hpp"
#include "plugins/privacy_plugin/types.hpp"
#include "registry.hpp"

namespace {

using namespace ql;
using core::compression_pipeline::CompressionPipeline;
using core::compression_pipeline::PipelineConfig;
using core::output::CompressionOutput;
using core::output::MarkerKind;
using core::output::Token;
using core::plugin_dispatcher::CompressOutcome;
using core::plugin_dispatcher::CompressResult;
using core::plugin_dispatcher::Detection;
using core::plugin_dispatcher::Plugin;
using core::plugin_dispatcher::PluginList;
using core::text_slicer::Slice;
using core::text_slicer::SliceType;

// A plugin whose operations are replaceable, with access to the road's timestamp converter.
struct Spec {
  std::string name = "fake";
  std::function<Detection(const Slice&)> detect;
  // Returns the tokens for a slice; the converter is the road's.
  std::function<std::vector<Token>(const Slice&, core::timestamp_converter::TimestampConverter&)> compress;
  std::function<std::optional<std::pair<std::string, std::string>>(std::string_view)> peel;
};

class ContextPlugin final : public Plugin {
 public:
  explicit ContextPlugin(Spec spec, std::vector<Slice>* seen = nullptr) : spec_(std::move(spec)), seen_(seen) {}
  std::string_view name() const override { return spec_.name; }
  uint8_t priority() const override { return 100; }
  Detection detect(const Slice& slice) const override { return spec_.detect ? spec_.detect(slice) : Detection{}; }
  CompressOutcome compress(const Slice& slice, core::dictionary_engine::DictionaryEngine&,
                           core::dedup_engine::DedupEngine&, core::utils::Arena&) const override {
    core::timestamp_converter::TimestampConverter scratch;
    return CompressResult::of(spec_.compress(slice, scratch), name());
  }
  CompressOutcome compress_with_context(const Slice& slice, core::dictionary_engine::DictionaryEngine&,
                                        core::dedup_engine::DedupEngine&, core::utils::Arena&,
                                        core::timestamp_converter::TimestampConverter& converter) const override {
    if (seen_ != nullptr) {
      Slice copy = slice;
      copy.text = core::utils::CowText::owned(std::string(slice.view()));
      seen_->push_back(std::move(copy));
    }
    return CompressResult::of(spec_.compress(slice, converter), name());
  }
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const override {
    return std::string(text);
  }
  std::optional<std::pair<std::string, std::string>> peel_document(std::string_view text) const override {
    return spec_.peel ? spec_.peel(text) : std::nullopt;
  }

 private:
  Spec spec_;
  std::vector<Slice>* seen_;
};

PluginList plugins_of(std::vector<Spec> specs, std::vector<Slice>* seen = nullptr) {
  PluginList list;
  for (auto& s : specs) list.push_back(std::make_unique<ContextPlugin>(std::move(s), seen));
  return list;
}

PipelineConfig config_with(uint64_t threshold = 1048576, uint8_t mode = 1) {
  PipelineConfig c = api::default_pipeline_config();
  c.parallel_threshold = threshold;
  c.slicer_mode = mode;
  return c;
}

CompressionOutput run(const std::string& text, PipelineConfig config = config_with(), PluginList plugins = {},
                      size_t threads = 4) {
  CompressionPipeline pipeline(std::move(config), std::move(plugins), core::metrics::MetricsCollector{});
  pipeline.set_parallel_threads(threads);
  auto out = pipeline.compress_str(text);
  EXPECT_TRUE(out.has_value());
  return std::move(out).value();
}

std::string restore(const CompressionOutput& out, PluginList plugins = {}) {
  core::rehydration_pipeline::RehydrationPipeline rehydrate(out.dictionary, std::move(plugins), true);
  auto text = rehydrate.rehydrate(out);
  EXPECT_TRUE(text.has_value());
  return text ? std::move(text).value() : std::string();
}

std::string joined_text(const CompressionOutput& out) {
  std::string s;
  for (const auto& t : out.tokens) s += t.value();
  return s;
}

// Distinct prose lines, cut to exactly `n` bytes (the last line may lack its line feed).
std::string prose(size_t n, std::string_view tag = "line") {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) {
    s += "the quick brown fox number " + std::to_string(i) + " of the " + std::string(tag) + " jumps\n";
  }
  s.resize(n);
  return s;
}

// --- Roads ----------------------------------------------------------------------------------------

TEST(CompressionPipeline, RoadChosenBySizeAndReorderer) {
  struct Case {
    size_t size;
    uint64_t threshold;
    bool reorder;
    const char* road;
  };
  const Case cases[] = {
      {0, 4096, false, "sequential"},    {1, 4096, false, "short"},        {2047, 4096, false, "short"},
      {2048, 4096, false, "sequential"}, {4095, 4096, false, "sequential"}, {4096, 4096, false, "parallel"},
      {4096, 0, false, "parallel"},      {9000, 4096, true, "sequential"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, threshold " + std::to_string(c.threshold));
    std::string text = prose(c.size);
    PipelineConfig config = config_with(c.threshold);
    config.log_reorder.enabled = c.reorder;
    CompressionOutput out = run(text, config);
    const uint64_t lines = text.empty() ? 0 : std::count(text.begin(), text.end(), '\n') + (text.back() != '\n');
    const std::string road = c.road;
    if (road == "short") EXPECT_EQ(out.metadata.slice_count, 1u);
    if (road == "sequential") EXPECT_EQ(out.metadata.slice_count, lines);
    if (road == "parallel") EXPECT_EQ(out.metadata.slice_count, 0u);
    EXPECT_EQ(out.metadata.original_size, c.size);
    EXPECT_EQ(restore(out), text);
  }
}

TEST(CompressionPipeline, EmptyTextGivesTheEmptyDocument) {
  CompressionOutput out = run("");
  EXPECT_TRUE(out.tokens.empty());
  EXPECT_EQ(out.dictionary, core::dictionary_engine::Dictionary{});
  EXPECT_EQ(out.metadata.compressed_size, 0u);
  EXPECT_EQ(out.metadata.original_tokens, 0u);
  EXPECT_EQ(out.metadata.compression_ratio, 1.0f);
  EXPECT_EQ(out.metadata.token_ratio, 1.0f);
  EXPECT_EQ(out.metadata.slice_count, 0u);
  EXPECT_FALSE(out.metadata.base_timestamp);
}

TEST(CompressionPipeline, ThreeByteInputHasNoOriginalTokens) {
  CompressionOutput out = run("abc");
  EXPECT_EQ(out.metadata.original_tokens, 0u);
  EXPECT_EQ(out.metadata.token_ratio, 1.0f);
  EXPECT_EQ(out.metadata.slice_count, 1u);
}

TEST(CompressionPipeline, ShortRoadFallbackIsOneLineSlice) {
  std::vector<Slice> seen;
  Spec spec;
  spec.detect = [](const Slice&) { return Detection{true, 0.9f}; };
  spec.compress = [](const Slice& s, auto&) { return std::vector<Token>{Token::text(std::string(s.view()))}; };
  const std::string text = "first error: line\nsecond line\n";
  CompressionOutput out = run(text, config_with(), plugins_of({spec}, &seen));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].view(), text);
  EXPECT_EQ(seen[0].slice_type, SliceType::Line);
  EXPECT_EQ(seen[0].offset, 0u);
  EXPECT_EQ(seen[0].start_line, 1u);
  EXPECT_EQ(seen[0].end_line, 1u);
  EXPECT_EQ(restore(out), text);
}

// --- Merging and metadata --------------------------------------------------------------------------

TEST(CompressionPipeline, MergeAdjacentTokensTable) {
  auto T = [](std::string s) { return Token::text(std::move(s)); };
  auto R = [](std::string s) { return Token::dict_ref(std::move(s)); };
  auto M = [](std::string s) { return Token::marker(MarkerKind::LogLine, std::move(s)); };
  struct Case {
    std::vector<Token> in, merged, fused;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{T("a"), T("b"), R("$M1"), T(""), T("c")}, {T("ab"), R("$M1"), T("c")}, {T("ab"), R("$M1"), T("c")}},
      {{T(""), T("")}, {T("")}, {}},
      {{R("$P1"), T("")}, {R("$P1"), T("")}, {R("$P1")}},
      {{M("x"), M("y"), T("z")}, {M("x"), M("y"), T("z")}, {M("x"), M("y"), T("z")}},
      {{R("$P1"), T(""), T(""), R("$P2"), T("a"), T(""), M("m"), T(""), T("b")},
       {R("$P1"), T(""), R("$P2"), T("a"), M("m"), T("b")},
       {R("$P1"), R("$P2"), T("a"), M("m"), T("b")}},
      // Lone texts after a dropped or joined one move up in their places.
      {{T("x"), R("$M1"), T(""), R("$M2"), T("y"), M("m"), T("z")},
       {T("x"), R("$M1"), T(""), R("$M2"), T("y"), M("m"), T("z")},
       {T("x"), R("$M1"), R("$M2"), T("y"), M("m"), T("z")}},
      {{T("a"), T("b"), R("$M1"), T("c"), R("$M2"), Token::text(ql::core::utils::CowText::borrowed("d"))},
       {T("ab"), R("$M1"), T("c"), R("$M2"), T("d")},
       {T("ab"), R("$M1"), T("c"), R("$M2"), T("d")}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(CompressionPipeline::merge_adjacent_tokens_static(cases[i].in), cases[i].merged);
    EXPECT_EQ(CompressionPipeline::fuse_tokens_local(cases[i].in), cases[i].fused);
  }
}

// A chunk joins only the runs between its first and its last other token: the runs at its ends may go on
// in the chunks beside it.
TEST(CompressionPipeline, MergeInnerTextRunsLeavesTheEndsAlone) {
  using Tokens = std::vector<Token, core::utils::PageAllocator<Token>>;
  auto T = [](std::string s) { return Token::text(std::move(s)); };
  auto R = [](std::string s) { return Token::dict_ref(std::move(s)); };
  auto M = [](std::string s) { return Token::marker(MarkerKind::LogLine, std::move(s)); };
  struct Case {
    Tokens in, merged;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{T("a"), T("b")}, {T("a"), T("b")}},
      {{R("$M1"), T(""), T(""), R("$M2")}, {R("$M1"), T(""), R("$M2")}},
      {{T("a"), T("b"), R("$M1"), T("c"), T(""), T("d"), M("m"), T("e"), T("f")},
       {T("a"), T("b"), R("$M1"), T("cd"), M("m"), T("e"), T("f")}},
      {{T("a"), M("m"), T("b"), T("c"), R("$M1"), T("d"), R("$M2"), T("e"), T("f")},
       {T("a"), M("m"), T("bc"), R("$M1"), T("d"), R("$M2"), T("e"), T("f")}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Tokens tokens = cases[i].in;
    CompressionPipeline::merge_inner_text_runs(tokens);
    EXPECT_EQ(tokens, cases[i].merged);
  }
}

// A run of one text keeps its bytes where they lie unless they must move: a borrowed text is copied when
// every text is to be owned, an owned one gives back room it leaves unused beyond a quarter.
TEST(CompressionPipeline, LoneTextsKeepTheirBytesWhereTheyCan) {
  static const std::string source(64, 'v');
  // A text handed over with room to spare: one long enough to be kept as the string it came in, and a
  // short one, which is copied into a block of its own size when the token is made.
  auto loose = [](size_t size) {
    return [size] {
      std::string s;
      s.reserve(4096);
      s.assign(size, 'l');
      return Token::text(std::move(s));
    };
  };
  struct Case {
    std::function<Token()> make;
    bool merge_moves, fuse_moves;  // whether the text's bytes are elsewhere afterwards
    bool fused_borrowed;
  };
  const std::vector<Case> cases = {
      {[] { return Token::text(std::string(200, 't')); }, false, false, false},
      {[] { return Token::text(std::string()); }, false, false, false},
      {loose(300), true, true, false},
      {loose(100), false, false, false},
      {[] { return Token::text(core::utils::CowText::borrowed(source)); }, true, false, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    for (const bool fuse : {false, true}) {
      SCOPED_TRACE(fuse);
      std::vector<Token> in;
      in.push_back(Token::dict_ref("$M1"));
      in.push_back(cases[i].make());
      in.push_back(Token::dict_ref("$M2"));
      const std::string text(in[1].value());
      const char* const bytes = in[1].value().data();
      const std::vector<Token> out = fuse ? CompressionPipeline::fuse_tokens_local(std::move(in))
                                          : CompressionPipeline::merge_adjacent_tokens_static(std::move(in));
      if (text.empty() && fuse) {
        EXPECT_EQ(out.size(), 2u);  // an empty text is dropped
        continue;
      }
      ASSERT_EQ(out.size(), 3u);
      EXPECT_EQ(out[1].value(), text);
      EXPECT_EQ(out[1].value().data() != bytes, fuse ? cases[i].fuse_moves : cases[i].merge_moves);
      EXPECT_EQ(out[1].cow().is_borrowed(), fuse && cases[i].fused_borrowed);
      if (!out[1].cow().is_borrowed()) {
        EXPECT_LE(out[1].cow().capacity() - text.size(), text.size() / 4 + 64);
      }
    }
  }
}

// Given the bytes a document may read in place, a run whose texts are views of them, one after another,
// becomes one view there; any other run is copied into a text of its own, as without them.
TEST(CompressionPipeline, RunsLyingInTheSourceStayThere) {
  static const std::string source = "alpha beta gamma delta\n";
  static const std::string elsewhere = source;
  const std::string_view src(source);
  auto V = [](std::string_view of, size_t at, size_t n) { return Token::text(core::utils::CowText::borrowed(of.substr(at, n))); };
  auto T = [](std::string s) { return Token::text(std::move(s)); };
  auto R = [](std::string s) { return Token::dict_ref(std::move(s)); };
  struct Case {
    std::vector<Token> in;
    std::vector<Token> merged;
    std::vector<bool> in_source;  // per merged token: a view of `source`
  };
  const std::vector<Case> cases = {
      {{V(src, 0, 6), V(src, 6, 5), R("$M1"), V(src, 17, 7)}, {T("alpha beta "), R("$M1"), T("delta\n")}, {true, false, true}},
      // An empty text anywhere in a run neither breaks it nor starts it.
      {{T(""), V(src, 0, 6), T(""), V(src, 6, 4)}, {T("alpha beta")}, {true}},
      // A gap, an owned part, a view of other bytes or a run of empty texts: copied.
      {{V(src, 0, 5), V(src, 6, 4)}, {T("alphabeta")}, {false}},
      {{V(src, 0, 6), T("beta")}, {T("alpha beta")}, {false}},
      {{V(elsewhere, 0, 6), V(elsewhere, 6, 4)}, {T("alpha beta")}, {false}},
      {{R("$M1"), V(src, 0, 0), T("")}, {R("$M1"), T("")}, {false, false}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto in_source = [&](const Token& t) {
      return t.cow().is_borrowed() && !t.value().empty() && t.value().data() >= source.data() &&
             t.value().data() + t.value().size() <= source.data() + source.size();
    };
    const std::vector<Token> merged = CompressionPipeline::merge_adjacent_tokens_static(cases[i].in, source);
    ASSERT_EQ(merged, cases[i].merged);
    for (size_t t = 0; t < merged.size(); ++t) EXPECT_EQ(in_source(merged[t]), cases[i].in_source[t]) << t;
    // Without them every run is owned.
    for (const Token& t : CompressionPipeline::merge_adjacent_tokens_static(cases[i].in)) {
      EXPECT_FALSE(t.is_text() && t.cow().is_borrowed());
    }
  }
}

// A long list joined in parts on the pool is the list joined in one pass: runs of texts that reach across
// the parts' bounds, views of the source, empty texts and the other tokens come out alike.
TEST(CompressionPipeline, RunsJoinedInPartsOnThePoolAreJoinedAsInOnePass) {
  static const std::string source = "alpha beta gamma delta\n";
  const std::string_view src(source);
  std::vector<Token> in;
  for (size_t i = 0; i < 60000; ++i) {
    // Now and then a long run of texts, thousands of tokens, across the parts' bounds.
    const size_t shape = (i / 7000) % 3 == 1 ? 0 : i % 11;
    switch (shape) {
      case 0: in.push_back(Token::text("t" + std::to_string(i % 97))); break;
      case 1: in.push_back(Token::dict_ref("$M" + std::to_string(1 + i % 50))); break;
      case 2: in.push_back(Token::text(core::utils::CowText::borrowed(src.substr(0, 6)))); break;
      case 3: in.push_back(Token::text(core::utils::CowText::borrowed(src.substr(6, 5)))); break;
      case 4: in.push_back(Token::text(std::string())); break;
      case 5: in.push_back(Token::marker(MarkerKind::LogLine, "line " + std::to_string(i))); break;
      default: in.push_back(Token::text(std::string(i % 5, 'x'))); break;
    }
  }
  for (const std::string_view in_place : {std::string_view(), src}) {
    SCOPED_TRACE(in_place.size());
    const std::vector<Token> one = CompressionPipeline::merge_adjacent_tokens_static(in, in_place);
    const std::vector<Token> parts = CompressionPipeline::merge_adjacent_tokens_on_pool(in, in_place);
    ASSERT_EQ(parts, one);
    for (size_t t = 0; t < one.size(); ++t) ASSERT_EQ(parts[t].cow().is_borrowed(), one[t].cow().is_borrowed()) << t;
    EXPECT_LT(one.size(), in.size());
  }
}

// A document reads the caller's text in place only when the caller says it outlives the document, and
// only where that text is what the roads read: a redacted text is read from the call's own copy, which the
// document never points into. Either way the document is the same and restores the text.
TEST(CompressionPipeline, DocumentReadsTheCallersTextOnlyWhereAllowed) {
  using CallerText = CompressionPipeline::CallerText;
  std::string secret_log;
  for (int i = 0; i < 400; ++i) secret_log += "job " + std::to_string(i) + " password=hunter" + std::to_string(i) + "x\n";
  const auto whole_lines = [](std::string s) { return s.substr(0, s.rfind('\n') + 1); };
  struct Case {
    std::string text;
    uint64_t threshold;
    bool redacted;
  };
  const std::vector<Case> cases = {
      {whole_lines(prose(64 * 1024)), 1048576, false},
      {whole_lines(prose(256 * 1024)), 4096, false},  // the parallel road
      {secret_log, 1048576, true},
      {secret_log, 4096, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& text = cases[i].text;
    const auto reads_text = [&](const CompressionOutput& out) {
      return std::ranges::any_of(out.tokens, [&](const Token& t) {
        return !t.value().empty() && t.value().data() >= text.data() && t.value().data() < text.data() + text.size();
      });
    };
    std::vector<CompressionOutput> outs;
    for (const CallerText lifetime : {CallerText::EndsWithCall, CallerText::OutlivesDocument}) {
      CompressionPipeline pipeline(config_with(cases[i].threshold), registry::get_plugins(), core::metrics::MetricsCollector{});
      auto out = pipeline.compress_str(text, lifetime);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(reads_text(*out), lifetime == CallerText::OutlivesDocument && !cases[i].redacted);
      EXPECT_EQ(restore(*out, registry::get_plugins()) == text, !cases[i].redacted);
      outs.push_back(std::move(*out));
    }
    EXPECT_EQ(outs[0].tokens, outs[1].tokens);
    EXPECT_EQ(outs[0].dictionary, outs[1].dictionary);
  }
  for (const Case& c : cases) {
    const api::CallResult doc = api::compress(c.text);
    ASSERT_TRUE(doc.ok);
    if (!c.redacted) EXPECT_EQ(api::decompress(doc.text).text, c.text);
  }
}

// Entries the tokens name, directly or through the values of named entries, are kept; all else goes.
TEST(CompressionPipeline, DropUnreferencedEntriesKeepsWhatTheTokensReach) {
  using core::compression_pipeline::drop_unreferenced_entries;
  using core::dictionary_engine::Dictionary;
  auto T = [](std::string s) { return Token::text(std::move(s)); };
  auto R = [](std::string s) { return Token::dict_ref(std::move(s)); };
  Dictionary full;
  full.paths = {{"$P1", "/src/a"}, {"$P2", "$D1/b"}, {"$P12", "/never"}};
  full.packages = {{"$PK1", "pkg-one"}, {"$PK2", "pkg-two $P1"}};
  full.macros = {{"$M1", "uses $M2 and $M2"}, {"$M2", "leaf text"}, {"$M3", "cycle $M4"}, {"$M4", "back $M3"},
                 {"$M5", "unused $M1"}, {"$M012", "zero-led $M1234567"}, {"$M1234567", "seven digits"}};
  full.directories = {{"$D1", "/root/dir"}, {"$D2", "/other"}};
  full.flags = {{"$C1", "-O2 -g"}, {"$C2", "-O0"}};
  full.files = {{"$F1", "kept as is"}};
  struct Case {
    std::vector<Token> tokens;
    std::vector<std::string> paths, packages, macros, directories, flags;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, {}, {}, {}},
      {{R("$M1")}, {}, {}, {"$M1", "$M2"}, {}, {}},
      // A key followed by more word bytes is another token; "$P1/x" names $P1.
      {{T("$P12x $P1/x $M22 $PK2")}, {"$P1"}, {"$PK2"}, {}, {}, {}},
      {{T("$M3"), R("$M3"), T("$M3 $C1")}, {}, {}, {"$M3", "$M4"}, {}, {"$C1"}},
      {{R("$P2"), T("$$ $ $D $PK"), R("$C2")}, {"$P2"}, {}, {}, {"$D1"}, {"$C2"}},
      {{T("$M5 $PK1 $D2"), R("$P12")}, {"$P12"}, {"$PK1"}, {"$M1", "$M2", "$M5"}, {"$D2"}, {}},
      // Keys of every shape are looked up, each once however often it is named.
      {{T("$M012 $M012 $M12 $M1234567"), R("$M012"), R("$M2")}, {}, {}, {"$M012", "$M1234567", "$M2"}, {}, {}},
      {{R("$M4"), T("$M3 $M4 $M999999 $M1000000")}, {}, {}, {"$M3", "$M4"}, {}, {}},
  };
  auto keys = [](const core::dictionary_engine::StringMap& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Dictionary d = full;
    drop_unreferenced_entries(d, cases[i].tokens);
    EXPECT_EQ(keys(d.paths), cases[i].paths);
    EXPECT_EQ(keys(d.packages), cases[i].packages);
    EXPECT_EQ(keys(d.macros), cases[i].macros);
    EXPECT_EQ(keys(d.directories), cases[i].directories);
    EXPECT_EQ(keys(d.flags), cases[i].flags);
    EXPECT_EQ(d.files, full.files);
    for (const auto& [k, v] : d.macros) EXPECT_EQ(v, full.macros.at(k));
    for (const auto& [k, v] : d.paths) EXPECT_EQ(v, full.paths.at(k));
  }
}

// The uses counted while dropping, carried through a renumbering, write back what counting them anew
// over the finished maps does; counts that do not fit the maps are counted again. Dropping while
// renumbering (one pass over the tokens) gives the document and the uses that dropping first does: numbers
// drawn for entries that go are spent all the same, and the values of entries that go name nothing.
TEST(CompressionPipeline, UsesCountedWhileDroppingServeTheInlining) {
  using core::compression_pipeline::drop_unreferenced_and_renumber;
  using core::compression_pipeline::drop_unreferenced_entries;
  using core::compression_pipeline::EntryUses;
  using core::compression_pipeline::inline_single_use_entries;
  using core::compression_pipeline::renumber_keys_in_order;
  using core::dictionary_manager::KeyDraw;
  using core::dictionary_manager::KeyKind;
  auto T = [](std::string s) { return Token::text(std::move(s)); };
  auto R = [](std::string s) { return Token::dict_ref(std::move(s)); };
  CompressionOutput full;
  auto& d = full.dictionary;
  d.paths = {{"$P1", "/src/a"}, {"$P2", "$D1/b"}, {"$P3", "/lib/$PK2"}, {"$P9", "/unused $M3"}, {"$Pname", "/named"}};
  d.packages = {{"$PK1", "pkg-one"}, {"$PK2", "pkg-two $P1"}, {"$PK7", "pkg-seven"}};
  d.macros = {{"$M1", "uses $M2 and $M2"}, {"$M2", "leaf text"}, {"$M3", "cycle $M4"}, {"$M4", "back $M3"},
              {"$M5", "once $C2 $D2"}, {"$M6", "gone $C1 $P1 $M2"}};
  d.directories = {{"$D1", "/root/dir"}, {"$D2", "/other"}, {"$D3", "/dropped $P3"}};
  d.flags = {{"$C1", "-O2 -g"}, {"$C2", "-O0"}, {"$C3", "-Wall"}};
  // The chunks' draws: kept and dropped keys of every kind, a number drawn twice, and a key only the text holds.
  const std::vector<std::vector<KeyDraw>> drawn = {
      {{KeyKind::Macro, false, 6}, {KeyKind::Path, false, 9}, {KeyKind::Macro, false, 2}, {KeyKind::Macro, true, 40}},
      {{KeyKind::Package, false, 7}, {KeyKind::CompileCommand, false, 3}, {KeyKind::Macro, false, 6}, {KeyKind::Path, false, 1}},
  };
  const std::vector<std::vector<Token>> cases = {
      {},
      {T("$P3 then $P1 then $Pname $M40")},
      {R("$M1"), T(" $M5 $PK7 $P2 $D1")},
      {T("$M3"), R("$M4"), T("$C3 $C1 $C3 $PK1 $PK2 $P2 $P3 $D3")},
      {T("$P9 $P9 $P3 $PK7"), R("$Pname"), T("$M5 $C2 $D2 $D2 $M40 $M6")},
      // Texts with no key's word between those that name one: "$X1" and "$" are of no key's kind.
      {T("plain "), T("$X1 $ cost"), R("$M5"), T("no dollar"), T("$D1 alone"), T("tail $Pmissing")},
  };
  auto expect_same = [](const CompressionOutput& out, const CompressionOutput& expected) {
    ASSERT_EQ(out.tokens.size(), expected.tokens.size());
    for (size_t t = 0; t < out.tokens.size(); ++t) EXPECT_EQ(out.tokens[t].value(), expected.tokens[t].value());
    EXPECT_EQ(out.dictionary.paths, expected.dictionary.paths);
    EXPECT_EQ(out.dictionary.packages, expected.dictionary.packages);
    EXPECT_EQ(out.dictionary.macros, expected.dictionary.macros);
    EXPECT_EQ(out.dictionary.directories, expected.dictionary.directories);
    EXPECT_EQ(out.dictionary.flags, expected.dictionary.flags);
  };
  auto manager = core::dictionary_manager::DictionaryManager::create();
  for (size_t i = 0; i < cases.size(); ++i) {
    for (const bool renumber : {false, true}) {
      SCOPED_TRACE(std::to_string(i) + (renumber ? " renumbered" : ""));
      CompressionOutput counted = full, recounted = full, mismatched = full, fused = full;
      std::vector<size_t> naming;  // the tokens that may name a key, as the renumbering found them
      counted.tokens = recounted.tokens = mismatched.tokens = fused.tokens = cases[i];
      EntryUses uses = drop_unreferenced_entries(counted.dictionary, counted.tokens);
      (void)drop_unreferenced_entries(recounted.dictionary, recounted.tokens);
      (void)drop_unreferenced_entries(mismatched.dictionary, mismatched.tokens);
      EntryUses fused_uses = uses;
      if (renumber) {
        renumber_keys_in_order(counted, *manager, drawn, &uses);
        renumber_keys_in_order(recounted, *manager, drawn);
        renumber_keys_in_order(mismatched, *manager, drawn);
        fused_uses = drop_unreferenced_and_renumber(fused, *manager, drawn, &naming);
        EXPECT_EQ(fused_uses, uses);
        expect_same(fused, counted);
        // Every token left out of the list names no key: it reads as it did before the renumbering.
        for (size_t t = 0, n = 0; t < cases[i].size(); ++t) {
          if (n < naming.size() && naming[n] == t) {
            ++n;
          } else {
            EXPECT_EQ(fused.tokens[t].value(), cases[i][t].value()) << t;
            EXPECT_FALSE(fused.tokens[t].is_dict_ref()) << t;
          }
        }
        EXPECT_TRUE(std::ranges::is_sorted(naming));
      } else {
        (void)drop_unreferenced_entries(fused.dictionary, fused.tokens);
      }
      EntryUses wrong = uses;
      for (auto& map : wrong) map.push_back(1);
      inline_single_use_entries(counted.dictionary, counted.tokens, uses);
      inline_single_use_entries(recounted.dictionary, recounted.tokens);
      inline_single_use_entries(mismatched.dictionary, mismatched.tokens, wrong);
      inline_single_use_entries(fused.dictionary, fused.tokens, fused_uses, {}, renumber ? &naming : nullptr);
      for (const CompressionOutput* out : {&counted, &mismatched, &fused}) expect_same(*out, recounted);
    }
  }
}

// Keys named all along a long text (far past the 256 KiB from which it is searched in stretches) are
// numbered in the order the text first names them, wherever its stretches are cut, as when the same lines
// are texts of their own; every mention is rewritten and each entry keeps its value.
TEST(CompressionPipeline, KeysFirstNamedAllAlongALongTextAreNumberedInItsOrder) {
  using core::compression_pipeline::drop_unreferenced_and_renumber;
  constexpr int kKeys = 40;
  // Each key is first named after 20 KiB of lines that name none, the last numbered first; "$M5" is named
  // once more at the very end, "$X7" and "$" are of no key's kind.
  std::vector<std::string> lines;
  for (int j = 0; j < kKeys; ++j) {
    for (int f = 0; f < 500; ++f) lines.push_back("filler line " + std::to_string(f) + " costs $ 12 and $X7 nothing\n");
    const std::string key = "$M" + std::to_string(kKeys - j);
    lines.push_back("step " + std::to_string(j) + " uses " + key + " and again " + key + "\n");
  }
  lines.push_back("last line names $M5\n");
  CompressionOutput one_text, line_texts;
  for (int k = 1; k <= kKeys; ++k) one_text.dictionary.macros.emplace("$M" + std::to_string(k), "value " + std::to_string(k));
  line_texts.dictionary = one_text.dictionary;
  std::string whole;
  for (const std::string& line : lines) {
    whole += line;
    line_texts.tokens.push_back(Token::text(line));
  }
  ASSERT_GT(whole.size(), size_t{512} << 10);
  one_text.tokens.push_back(Token::text(whole));
  auto manager = core::dictionary_manager::DictionaryManager::create();
  (void)drop_unreferenced_and_renumber(one_text, *manager);
  (void)drop_unreferenced_and_renumber(line_texts, *manager);
  // The key named j-th first is the j-th: "$M40" is "$M1" now, "$M1" is "$M40".
  for (int k = 1; k <= kKeys; ++k) {
    EXPECT_EQ(one_text.dictionary.macros.at("$M" + std::to_string(kKeys + 1 - k)), "value " + std::to_string(k)) << k;
  }
  EXPECT_EQ(one_text.dictionary.macros, line_texts.dictionary.macros);
  std::string joined;
  for (const Token& t : line_texts.tokens) joined += t.value();
  ASSERT_EQ(one_text.tokens.size(), 1u);
  EXPECT_TRUE(one_text.tokens[0].value() == joined);
  EXPECT_NE(joined.find("step 0 uses $M1 and again $M1\n"), std::string::npos);
  EXPECT_TRUE(joined.ends_with("step 39 uses $M40 and again $M40\nlast line names $M36\n"));
}

// A reference token is renamed to the key a text naming the same entry is rewritten to, whatever its kind,
// a key that only looks issued ("$Pname") and a reference to a key that only the text holds among them.
TEST(CompressionPipeline, ReferencesAreRenamedAsTextsNamingThem) {
  using core::compression_pipeline::renumber_keys_in_order;
  using core::dictionary_manager::KeyDraw;
  using core::dictionary_manager::KeyKind;
  CompressionOutput out;
  auto& d = out.dictionary;
  d.paths = {{"$P5", "/src/a"}, {"$Pname", "/named"}};
  d.packages = {{"$PK3", "pkg"}};
  d.macros = {{"$M8", "macro $P5"}, {"$M9", "other"}};
  d.flags = {{"$C4", "-O2"}};
  const std::vector<std::string> refs = {"$M9", "$PK3", "$P5", "$Pname", "$C4", "$M8", "$M40", "$M9x"};
  for (const std::string& key : refs) {
    out.tokens.push_back(Token::dict_ref(key));
    out.tokens.push_back(Token::text(key + " "));
  }
  const std::vector<std::vector<KeyDraw>> drawn = {{{KeyKind::Macro, false, 8}, {KeyKind::Macro, true, 40}}};
  auto manager = core::dictionary_manager::DictionaryManager::create();
  renumber_keys_in_order(out, *manager, drawn);
  for (size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(refs[i]);
    EXPECT_EQ(std::string(out.tokens[2 * i].value()) + " ", out.tokens[2 * i + 1].value());
  }
  // Drawn first, $M8 is $M1; $M9 is named first among the rest, and the key only the text holds keeps its draw's turn.
  EXPECT_EQ(out.tokens[0].value(), "$M3");
  EXPECT_EQ(out.tokens[10].value(), "$M1");
  EXPECT_EQ(out.tokens[12].value(), "$M2");
}

// A key named once is written back where it stands and leaves the dictionary; keys named more often stay.
TEST(CompressionPipeline, SingleUseEntriesAreWrittenBackInPlace) {
  using core::compression_pipeline::inline_single_use_entries;
  using core::dictionary_engine::Dictionary;
  auto T = [](std::string s) { return Token::text(std::move(s)); };
  auto R = [](std::string s) { return Token::dict_ref(std::move(s)); };
  Dictionary full;
  full.paths = {{"$P1", "/src/a"}, {"$P2", "$D1/b.c"}, {"$P3", "shared/x"}, {"$P4", "/opt/tool"}, {"$P5", "shared/y"}};
  full.packages = {{"$PK1", "notificationPublisher"}};
  full.macros = {{"$M1", "a whole repeated line"},
                 {"$M2", "P3 would be read as a key"},
                 {"$M3", "line at $P4"},
                 {"$M4", "uses $P5"}};
  full.directories = {{"$D1", "/root/dir"}};
  struct Case {
    const char* label;
    std::vector<Token> tokens;
    std::string text;  // the tokens' texts joined, "|" between tokens
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"one use of each", {T("see $P1 and $PK1.")}, "see /src/a and notificationPublisher.", {}},
      {"a repeated key stays", {T("$P3 $P3 $P1")}, "$P3 $P3 /src/a", {"$P3"}},
      {"through a value, directory too", {T("at $P2:1")}, "at /root/dir/b.c:1", {}},
      {"a directory shared by two uses", {T("$P2 $D1")}, "$D1/b.c $D1", {"$D1"}},
      {"a reference token becomes text", {T("x\n"), R("$M1"), T("\ny")}, "x\na whole repeated line\ny", {}},
      {"a reference used twice stays", {R("$M1"), T("\n"), R("$M1")}, "$M1|\n|$M1", {"$M1"}},
      // A reference's value is taken out of its entry: what it names is written back or kept all the same.
      {"a reference's value names a key used once", {R("$M3")}, "line at /opt/tool", {}},
      {"a reference's value names a shared key", {R("$M4"), T(" $P5")}, "uses $P5 $P5", {"$P5"}},
      // Written after a '$' the value would make "$P3 ..." a token: the key stays.
      {"no join with a dollar", {T("cost $$M2")}, "cost $$M2", {"$M2"}},
  };
  for (const Case& c : cases) {
    Dictionary d = full;
    std::vector<Token> tokens = c.tokens;
    inline_single_use_entries(d, tokens);
    std::string text;
    for (const Token& t : tokens) text += (text.empty() ? "" : "|") + std::string(t.value());
    EXPECT_EQ(text, c.text) << c.label;
    std::vector<std::string> kept;
    for (const auto* m : {&d.paths, &d.packages, &d.macros, &d.directories}) {
      for (const auto& [k, v] : *m) {
        if (text.find(k) != std::string::npos) kept.push_back(k);
      }
    }
    EXPECT_EQ(kept, c.kept) << c.label;
    // Every key the tokens named and that is not kept has left the dictionary.
    std::string named;
    for (const Token& t : c.tokens) named += std::string(t.value()) + " ";
    for (const auto* m : {&d.paths, &d.packages, &d.macros, &d.directories}) {
      for (const auto& [k, v] : *m) {
        const bool was_named = named.find(k) != std::string::npos;
        if (was_named) EXPECT_NE(std::find(kept.begin(), kept.end(), k), kept.end()) << c.label << " " << k;
      }
    }
  }
}

// A long text token is written back where it lies when its room allows: the text and the dictionary come
// out as they do for the same keys in a short token, whether the token has room to spare or none, and
// whatever the values do to the length and to the words around them.
TEST(CompressionPipeline, SingleUseEntriesAreWrittenBackInALongTokenAsInAShortOne) {
  using core::compression_pipeline::inline_single_use_entries;
  using core::dictionary_engine::Dictionary;
  Dictionary full;
  full.paths = {{"$P1", "/src/a/much/longer/path"}, {"$P2", "$D1/b.c"}, {"$P4", "cost $"}, {"$P5", "x$ab"}};
  full.macros = {{"$M1", "a"}, {"$M2", "P3 would be read as a key"}, {"$M3", "word"}, {"$M5", "m5"},
                 {"$M6", "m6"}, {"$M7", ""}};
  full.directories = {{"$D1", "/root/dir"}};
  struct Case {
    const char* label;
    std::string body;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"longer values", "see $P1 and $P2 then $M3.", "see /src/a/much/longer/path and /root/dir/b.c then word."},
      {"a value shorter than its key", "short $M1 then longer $P1", "short a then longer /src/a/much/longer/path"},
      {"only shorter values", "$M1 $M7 end", "a  end"},
      // $M6 after "word$M5 $M5" would read as "$M5m6": it stays.
      {"keys side by side", "$M3$M5 $M5$M6", "word$M5 $M5$M6"},
      {"a value ending in a dollar meets a key", "$P4$M6 done", "cost $$M6 done"},
      {"a value ending in a dollar word meets a key", "$P5$M6 done", "x$ab$M6 done"},
      {"a repeated key stays", "$M3 and $M3 and $P1", "$M3 and $M3 and /src/a/much/longer/path"},
      {"no key to write", "plain $$ text $ and $9", "plain $$ text $ and $9"},
  };
  const std::string pad(300, '-');
  for (const auto& [label, body, written] : cases) {
    Dictionary short_dict = full;
    std::vector<Token> short_tokens = {Token::text(body)};
    inline_single_use_entries(short_dict, short_tokens);
    EXPECT_EQ(short_tokens.front().value(), written) << label;
    const std::string want = pad + "\n" + written + "\n" + pad;
    for (const size_t room : {size_t{0}, size_t{4096}}) {
      Dictionary d = full;
      std::string text;
      text.reserve(2 * pad.size() + body.size() + 2 + room);
      text.append(pad).append("\n").append(body).append("\n").append(pad);
      std::vector<Token> tokens;
      tokens.push_back(Token::text(std::move(text)));  // moved in with its room (a list would copy it)
      ASSERT_GE(tokens.front().cow().capacity(), 2 * pad.size() + body.size() + 2 + room) << label;
      inline_single_use_entries(d, tokens);
      ASSERT_EQ(tokens.size(), 1U) << label;
      EXPECT_EQ(tokens.front().value(), want) << label << " room " << room;
      EXPECT_EQ(d.paths, short_dict.paths) << label;
      EXPECT_EQ(d.macros, short_dict.macros) << label;
      EXPECT_EQ(d.directories, short_dict.directories) << label;
    }
  }
}

// A long document: its keys are counted and written back in parts, yet a key named once anywhere, in a
// token or in a value, is written back, and a key named in two distant tokens stays.
TEST(CompressionPipeline, SingleUseEntriesAreWrittenBackAcrossALongDocument) {
  using core::compression_pipeline::inline_single_use_entries;
  using core::dictionary_engine::Dictionary;
  Dictionary d;
  d.macros = {{"$M1", "twice named"}, {"$M2", "once via $P9"}, {"$M3", "kept, naming $P8"}};
  d.paths = {{"$P8", "/only/in/a/value"}, {"$P9", "/only/in/M2"}};
  std::vector<Token> tokens;
  std::string expected;
  constexpr size_t kTokens = 20000;
  for (size_t i = 0; i < kTokens; ++i) {
    if (i == 12001) {
      tokens.push_back(Token::dict_ref("$M2"));
      expected += "once via /only/in/M2";
      continue;
    }
    std::string text = "line " + std::to_string(i) + "\n";
    std::string restored = text;
    if (i % 3000 == 7) {
      const std::string key = "$P" + std::to_string(100 + i);
      d.paths.emplace(key, "/path/" + std::to_string(i));
      text += key;
      restored += "/path/" + std::to_string(i);
    }
    if (i == 5 || i == kTokens - 5) text += " $M1", restored += " $M1";
    if (i == 40 || i == kTokens - 40) text += " $M3", restored += " $M3";
    tokens.push_back(Token::text(text));
    expected += restored;
  }
  inline_single_use_entries(d, tokens);
  std::string text;
  for (const Token& t : tokens) text += t.value();
  EXPECT_EQ(text, expected);
  std::vector<std::string> macros, paths;
  for (const auto& [k, v] : d.macros) macros.push_back(k);
  for (const auto& [k, v] : d.paths) paths.push_back(k);
  EXPECT_EQ(macros, (std::vector<std::string>{"$M1", "$M3"}));
  EXPECT_TRUE(paths.empty());
  EXPECT_EQ(d.macros.at("$M3"), "kept, naming /only/in/a/value");
}

// What a document reads is the sum of what its tokens and entries read, however its tokens and entries
// are shared out among the workers: few long tokens, many short ones, both, or thousands of long entries.
TEST(CompressionPipeline, DocumentReadsAreTheSumOfItsParts) {
  using core::compression_pipeline::estimate_document_tokens;
  auto line = [](size_t i) { return "step " + std::to_string(i) + " compiled src/unit_" + std::to_string(i) + ".c\n"; };
  auto text_of = [&](size_t lines, size_t from) {
    std::string t;
    for (size_t i = 0; i < lines; ++i) t += line(from + i);
    return t;
  };
  struct Case {
    const char* label;
    std::vector<size_t> lines_per_token;
    size_t more_entries = 0;  // entries of five lines each, beside the two short ones
  };
  const std::vector<Case> cases = {
      {"few long tokens", {9000, 12000, 7000}},
      {"many short tokens", std::vector<size_t>(5000, 1)},
      {"both", {1, 1, 15000, 1, 2, 8000, 1}},
      {"many long entries", {3, 1}, 4000},
  };
  for (const Case& c : cases) {
    core::output::CompressionOutput out;
    uint64_t expected = 0;
    size_t from = 0;
    for (size_t lines : c.lines_per_token) {
      std::string t = text_of(lines, from);
      from += lines;
      expected += core::utils::estimate_tokens(t);
      out.tokens.push_back(Token::text(std::move(t)));
    }
    out.dictionary.macros = {{"$M1", "a kept line"}, {"$M2", "another kept line"}};
    for (size_t k = 0; k < c.more_entries; ++k) out.dictionary.macros["$M" + std::to_string(k + 3)] = text_of(5, from + 5 * k);
    for (const auto& [key, value] : out.dictionary.macros) expected += core::utils::estimate_entry_tokens(key, value);
    EXPECT_EQ(estimate_document_tokens(out), expected) << c.label;
    // Counted only as far as it takes, the document falls short of a limit exactly when its whole count
    // does: limits at the count and beside it, far under it, and past its bytes.
    const uint64_t bytes = core::compression_pipeline::document_reading_bytes(out);
    for (const uint64_t limit : {expected - 1, expected, expected + 1, expected / 2, uint64_t{0}, bytes, bytes + 1}) {
      EXPECT_EQ(core::compression_pipeline::document_reads_fewer_than(out, limit), expected < limit)
          << c.label << " limit " << limit;
    }
  }
}

// The reading bound leaves out the lines a document holds verbatim from its input, on both sides: its
// answer is still the whole counts' on every shape of line, with the document one token under, level with
// and one over its input, whether the kept lines stand in order, repeat lines kept before or come out of
// order.
TEST(CompressionPipeline, ReadingBoundWeighsWholeCounts) {
  using core::compression_pipeline::document_reads_less_than;
  using core::compression_pipeline::estimate_document_tokens;
  const std::vector<std::string> shapes = {
      "commit 3f9a1c2e7b Merge branch 'main' of the upstream repository into feature\n",
      " \tcontext line of a diff, opened by a space and a tab, long enough to be found\n",
      "+added line naming $M3 and $HOME, with a dollar before capitals: $PK12 $NINJA\n",
      "/usr/include/c++/14/bits/stl_vector.h:1123: note: candidate expects 2 arguments\n",
      "| * 4e1d2c3 (tag: v1.2) refactor the reader's windows into one pass, don't stop\n",
      "café crème brûlée — une ligne qui n'est pas en ASCII, lue caractère par caractère\n",
      "build step 12/40 took 1234567 ms\r\n",
      "\n",
      "    indented by four spaces, as a Python traceback's source line is in the log\n",
      "word\n",
      "/a/slash/after/a/short/line\n",
      "the path after this colon is read with the line feed before it:\n",
      "/usr/lib/x86_64-linux-gnu/libstdc++.so.6 opened after a colon, or after a word\n",
      "x==>>>>>>>>> ,,,,;;;; punctuation runs then a line end and a slash follow\n/",
      "tail without a line end",
  };
  // The bound's answer on `out` and `input`, then on `out` padded with words of one token each up to one token
  // under, level with and one over the input, against the whole counts'.
  const auto weigh = [](const CompressionOutput& out, const std::string& input, const std::string& label) {
    const uint64_t input_reads = core::utils::estimate_tokens(input);
    const uint64_t document_reads = estimate_document_tokens(out);
    EXPECT_EQ(document_reads_less_than(out, input), document_reads < input_reads) << label;
    // The input counted whole beside the document's steps gives the same answer.
    core::compression_pipeline::InputReadsBeside beside(input);
    beside.start();
    EXPECT_EQ(document_reads_less_than(out, input, &beside), document_reads < input_reads) << label << " beside";
    if (document_reads + 1 >= input_reads) return;
    for (const uint64_t target : {input_reads - 1, input_reads, input_reads + 1}) {
      CompressionOutput padded = out;
      std::string words;
      for (uint64_t i = document_reads; i < target; ++i) words += " w";
      padded.tokens.push_back(Token::text(words));
      ASSERT_EQ(estimate_document_tokens(padded), target);
      EXPECT_EQ(document_reads_less_than(padded, input), target < input_reads) << label << " target " << target;
    }
  };
  // Slashes opening a line read with the line feed and the marks before them: the same lines, after a
  // word in the document and after a colon in the input.
  {
    const std::string lines = "// the libraries were opened twice, the second time from the cache\n"
                              "// and the symbols were looked up again in each of them, in order\n";
    const std::string input = "The loader wrote, after the first two lines:\n" + lines + "done\n";
    CompressionOutput out;
    out.tokens.push_back(Token::text("The loader wrote\n" + lines + "done\n"));
    weigh(out, input, "slashes after a colon");
  }
  // Lines that open alike, one of them rewritten: each kept line is weighed as itself.
  {
    std::string input;
    std::string document;
    for (int i = 0; i < 40; ++i) {
      const std::string line = "e179a0d6 (Seed c72163ac maintainers 2026-12-14 09:08:06 +0000 " + std::to_string(100 + i) + ") x = " +
                               std::to_string(i * 7919 % 1000) + ";\n";
      input += line;
      document += i % 9 == 4 ? "e179a0d6 (Seed c72163ac maintainers 2026-12-14 09:08:06 +0000 [SEC]\n" : line;
    }
    CompressionOutput out;
    out.tokens.push_back(Token::text(document));
    weigh(out, input, "lines that open alike");
  }
  // Short documents, counted whole with no search for shared runs (counted_whole): one that reads fewer
  // tokens, and documents of short words one token under, level with and over an input of long ones.
  {
    std::string input;
    for (size_t i = 0; i < 300; ++i) input += shapes[i % (shapes.size() - 1)];
    CompressionOutput out;
    out.tokens.push_back(Token::text(input.substr(0, input.find('\n', input.size() / 4) + 1)));
    out.tokens.push_back(Token::dict_ref("$M1"));
    out.dictionary.macros.emplace("$M1", shapes[2]);
    weigh(out, input, "a quarter of the input");
  }
  {
    std::string input;
    for (size_t i = 0; i < 200; ++i) input += "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwx\n";
    const uint64_t input_reads = core::utils::estimate_tokens(input);
    for (const uint64_t target : {input_reads - 1, input_reads, input_reads + 1, 2 * input_reads}) {
      CompressionOutput out;
      std::string words;
      out.tokens.push_back(Token::text(words));
      while (estimate_document_tokens(out) < target) {
        words += " a";
        out.tokens.back() = Token::text(words);
      }
      ASSERT_EQ(estimate_document_tokens(out), target);
      ASSERT_TRUE(core::compression_pipeline::counted_whole(core::compression_pipeline::document_reading_bytes(out), input.size()));
      EXPECT_EQ(document_reads_less_than(out, input), target < input_reads) << "target " << target;
    }
  }
  std::mt19937 rng(58);
  for (int round = 0; round < 200; ++round) {
    std::string input;
    std::vector<std::string> lines;
    const size_t count = 20 + rng() % 400;
    for (size_t i = 0; i < count; ++i) {
      std::string line = shapes[rng() % (shapes.size() - 1)];
      if (rng() % 3 == 0) line.insert(0, std::to_string(rng() % 100000) + " ");
      lines.push_back(line);
      input += line;
    }
    if (round % 2 == 0) {
      lines.push_back(shapes.back());
      input += shapes.back();
    }
    CompressionOutput out;
    std::string run;
    const auto end_run = [&] {
      if (!run.empty()) out.tokens.push_back(Token::text(std::move(run)));
      run.clear();
    };
    for (size_t i = 0; i < lines.size(); ++i) {
      switch (rng() % 8) {
        case 0:  // a line that becomes a key
          end_run();
          out.tokens.push_back(Token::dict_ref(std::string("$M") + std::to_string(1 + rng() % 9)));
          out.dictionary.macros.emplace("$M" + std::to_string(1 + rng() % 9), lines[i]);
          break;
        case 1:  // a line rewritten shorter, half of it kept
          run += lines[i].substr(lines[i].size() / 2);
          break;
        case 2:  // a line kept before, kept again
          run += lines[rng() % (i + 1)];
          break;
        case 3:  // lines from further on, out of order
          end_run();
          out.tokens.push_back(Token::text(lines[(i + 7) % lines.size()] + lines[(i + 8) % lines.size()]));
          break;
        default:
          run += lines[i];
      }
    }
    end_run();
    weigh(out, input, "round " + std::to_string(round));
  }
}

// The document is counted first, no further than the input's bytes (the input reads no more tokens than
// it holds bytes), the input then only until it outnumbers the document: documents of one-token words
// around the input's count and around its bytes, as one text and as thousands of short ones (each range
// of them read whole or not begun), and an input longer than a counted part, weighed as their whole
// counts are.
TEST(CompressionPipeline, ReadingBoundStopsWhereTheAnswerIsKnown) {
  using core::compression_pipeline::document_reads_less_than;
  using core::compression_pipeline::estimate_document_tokens;
  for (const size_t lines : {size_t{20}, size_t{60000}}) {
    std::string input;
    for (size_t i = 0; i < lines; ++i) input += "abcdefghij " + std::to_string(i % 977) + "\n";
    const uint64_t input_reads = core::utils::estimate_tokens(input);
    const uint64_t bytes = input.size();
    for (const uint64_t target : {uint64_t{1}, input_reads / 2, input_reads - 1, input_reads, input_reads + 1,
                                  bytes - 1, bytes, bytes + 1, 2 * bytes}) {
      std::string words;
      for (uint64_t i = 0; i < target; ++i) words += " a";
      for (const bool short_texts : {false, true}) {
        CompressionOutput out;
        if (short_texts) {
          for (size_t at = 0; at < words.size(); at += 40) out.tokens.push_back(Token::text(words.substr(at, 40)));
        } else {
          out.tokens.push_back(Token::text(words));
        }
        const std::string shape = short_texts ? ", short texts" : ", one text";
        ASSERT_EQ(estimate_document_tokens(out), target);
        EXPECT_EQ(document_reads_less_than(out, input), target < input_reads) << lines << " lines, target " << target << shape;
        // With the input counted whole beside (or its count never started, as when the road takes none),
        // whether the document is counted whole or the count is called off; and with every part counted
        // before the bound begins, when the document is counted only until it surely reads fewer.
        for (const int ahead : {0, 1, 2}) {
          tbb::task_arena two_threads(2);
          core::compression_pipeline::InputReadsBeside beside(input, &two_threads);
          if (ahead > 0) beside.start();
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (ahead == 2 && beside.reads_at_least() < input_reads && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          if (ahead == 2) ASSERT_EQ(beside.reads_at_least(), input_reads);
          EXPECT_EQ(document_reads_less_than(out, input, &beside), target < input_reads)
              << lines << " lines, target " << target << shape
              << (ahead == 0 ? ", not started" : ahead == 1 ? ", counted beside" : ", counted ahead");
        }
      }
    }
  }
}

// Thousands of keys, counted apart in parts of the document and added up: a key named in two distant
// parts stays, a key named once goes back in place.
TEST(CompressionPipeline, ManyKeysCountedInPartsAddUp) {
  using core::compression_pipeline::inline_single_use_entries;
  using core::dictionary_engine::Dictionary;
  constexpr size_t kKeys = 6000;
  Dictionary d;
  std::vector<Token> tokens;
  std::string expected;
  for (size_t pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < kKeys; ++i) {
      const std::string twice = "$M" + std::to_string(100 + i);
      const std::string once = "$P" + std::to_string(100 + 2 * i + pass);
      // Every 500th macro's value names a key that nothing else names: it is written back there.
      if (pass == 0 && i % 500 == 0) {
        const std::string inner = "$P" + std::to_string(900000 + i);
        d.macros.emplace(twice, "macro " + std::to_string(i) + " via " + inner);
        d.paths.emplace(inner, "/only/in/value/" + std::to_string(i));
      } else if (pass == 0) {
        d.macros.emplace(twice, "macro " + std::to_string(i));
      }
      d.paths.emplace(once, "/p/" + std::to_string(2 * i + pass));
      tokens.push_back(Token::text(twice + " " + once + "\n"));
      expected += twice + " /p/" + std::to_string(2 * i + pass) + "\n";
    }
  }
  inline_single_use_entries(d, tokens);
  std::string text;
  for (const Token& t : tokens) text += t.value();
  EXPECT_EQ(text, expected);
  EXPECT_EQ(d.macros.size(), kKeys);
  EXPECT_TRUE(d.paths.empty());
  EXPECT_EQ(d.macros.at("$M100"), "macro 0 via /only/in/value/0");
  EXPECT_EQ(d.macros.at("$M5600"), "macro 5500 via /only/in/value/5500");
  EXPECT_EQ(d.macros.at("$M101"), "macro 1");
}

// A text of megabytes is read in pieces of whole lines on the pool: every key it names is seen, one across
// each 64 KiB edge too, one named nowhere goes, and one named in two distant pieces is kept, not written
// back.
TEST(CompressionPipeline, KeysNamedAcrossALongTextAreAllSeen) {
  using core::compression_pipeline::drop_unreferenced_entries;
  using core::compression_pipeline::inline_single_use_entries;
  using core::dictionary_engine::Dictionary;
  Dictionary d;
  std::string text;
  std::string expected;
  std::vector<std::string> kept;
  size_t key = 100;
  auto name = [&](size_t uses) {
    const std::string k = "$P" + std::to_string(key++);
    d.paths.emplace(k, "/usr/include/path" + std::to_string(key));
    if (uses == 0) return;
    text += " " + k + "\n";
    if (uses == 1) {
      expected += " /usr/include/path" + std::to_string(key) + "\n";
    } else {
      expected += " " + k + "\n";
      kept.push_back(k);
    }
  };
  const std::string line = "a line of the log with no key in it, long enough to be read as a line\n";
  constexpr size_t kEdge = size_t{64} << 10;
  for (size_t i = 0; text.size() < (size_t{3} << 20); ++i) {
    // A key every 997 lines, and one across each edge of every 64 KiB (its "$P" before the edge, its number
    // after); every fifth key is named again far on.
    if (i % 997 == 0) name(1 + (key % 5 == 0));
    if (const size_t left = kEdge - text.size() % kEdge; left < line.size() + 4 && left >= 4) {
      const std::string filler = std::string(left - 4, 'x') + "\n";
      text += filler;
      expected += filler;
      name(1 + (key % 5 == 0));
    }
    text += line;
    expected += line;
  }
  name(0);  // named nowhere
  for (const std::string& k : kept) {  // the second mention, megabytes after the first
    text += k + "\n";
    expected += k + "\n";
  }
  std::vector<Token> tokens = {Token::text(text)};
  const size_t entries = d.paths.size();
  drop_unreferenced_entries(d, tokens);
  EXPECT_EQ(d.paths.size(), entries - 1);
  inline_single_use_entries(d, tokens);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].value(), expected);
  EXPECT_EQ(d.paths.size(), kept.size());
  EXPECT_GT(kept.size(), 10u);
}

// Long texts among thousands of short tokens are read in pieces beside the short tokens' ranges: a key
// named once in a long text and once in a short token far from it is kept, one named once anywhere is
// written back, and one named nowhere goes.
TEST(CompressionPipeline, KeysNamedInLongTextsAmongShortTokensAreCountedOnce) {
  using core::compression_pipeline::drop_unreferenced_entries;
  using core::compression_pipeline::inline_single_use_entries;
  using core::dictionary_engine::Dictionary;
  Dictionary d;
  std::vector<Token> tokens;
  std::string expected;
  auto add = [&](const std::string& text, const std::string& restored) {
    tokens.push_back(Token::text(text));
    expected += restored;
  };
  // A long text of lines, naming `key` on one line near its end; `restored` is the key's value when it is
  // written back there.
  auto long_text = [&](const std::string& key, const std::string& restored) {
    std::string text, out;
    const std::string line = "a long text's line with nothing to name in it at all\n";
    while (text.size() < (size_t{600} << 10)) text += line;
    out = text;
    text += "near the end " + key + "\n";
    out += "near the end " + restored + "\n";
    text += line;
    out += line;
    add(text, out);
  };
  d.macros = {{"$M1", "named in a long text and a short token"}, {"$M2", "named once in a long text"},
              {"$M3", "named nowhere"}, {"$M4", "named once in a short token"}};
  for (size_t i = 0; i < 3000; ++i) add("short " + std::to_string(i) + "\n", "short " + std::to_string(i) + "\n");
  long_text("$M1", "$M1");
  for (size_t i = 0; i < 3000; ++i) {
    if (i == 1500) {
      add("one $M4\n", "one named once in a short token\n");
      continue;
    }
    add("more " + std::to_string(i) + "\n", "more " + std::to_string(i) + "\n");
  }
  long_text("$M2", "named once in a long text");
  add("last $M1\n", "last $M1\n");
  drop_unreferenced_entries(d, tokens);
  EXPECT_EQ(d.macros.size(), 3u);
  EXPECT_FALSE(d.macros.contains("$M3"));
  inline_single_use_entries(d, tokens);
  std::string text;
  for (const Token& t : tokens) text += t.value();
  EXPECT_EQ(text, expected);
  ASSERT_EQ(d.macros.size(), 1u);
  EXPECT_EQ(d.macros.begin()->first, "$M1");
}

TEST(CompressionPipeline, MetadataArithmeticCountsMarkers) {
  Spec spec;
  spec.detect = [](const Slice&) { return Detection{true, 0.9f}; };
  spec.compress = [](const Slice&, auto&) {
    return std::vector<Token>{Token::text("abcd"), Token::marker(MarkerKind::LogLine, "0123456789")};
  };
  const std::string text = prose(4000);  // one paragraph, no final line feed
  CompressionOutput out = run(text, config_with(), plugins_of({spec}));
  ASSERT_EQ(out.tokens.size(), 2u);
  EXPECT_EQ(out.metadata.compressed_size, 4u + 14u);
  EXPECT_EQ(out.metadata.compressed_tokens, 1u + 2u);
  EXPECT_EQ(out.metadata.original_tokens, 1000u);
  EXPECT_EQ(out.metadata.token_savings, 997u);
  EXPECT_EQ(out.metadata.compression_ratio, 18.0f / 4000.0f);
  EXPECT_EQ(out.metadata.token_ratio, 3.0f / 1000.0f);
}

// --- Line ends and deduplication ---------------------------------------------------------------------

TEST(CompressionPipeline, PassThroughKeepsEveryLineEndOnEveryRoadAndMode) {
  const std::vector<std::string> bodies = {
      "a\nb\n",      "a\nb",          "\n\n\nx\n\n\n", "para one\n\n\n\npara two\nmore\n\n", "   \n\t\n x \n",
      "no final lf", "\n",            "only\n\n",
  };
  const std::pair<size_t, uint64_t> roads[] = {{0, 1048576}, {3000, 1048576}, {3000, 1}};  // short, seq, parallel
  for (uint8_t mode : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    for (const auto& [pad, threshold] : roads) {
      for (const std::string& body : bodies) {
        const std::string text = prose(pad) + (pad ? "\n" : "") + body;
        SCOPED_TRACE("mode " + std::to_string(mode) + " pad " + std::to_string(pad) + " body [" + body + "]");
        CompressionOutput out = run(text, config_with(threshold, mode));
        EXPECT_EQ(restore(out), text);
      }
    }
  }
}

TEST(CompressionPipeline, BytesThatAreNoUtf8ComeBackRepairedOnEveryRoadAndMode) {
  // Repeated lines go by reference; a stray byte anywhere in a line, before a CR or at the text's end, is
  // read as U+FFFD on every road, and only that line changes.
  std::string text = prose(3000) + "\n";
  for (int i = 0; i < 40; ++i) {
    text += "repeated line with a stray \xff byte in it\n";
    text += "crlf line \xc3 cut short\r\n";
    text += "seen line " + std::to_string(i % 4) + " ends in \xe2\x82\n";
    text += "plain line \xc3\xa9t\xc3\xa9 " + std::to_string(i) + "\r";
  }
  text += "last \xfe";
  const std::string repaired = ql::core::utils::to_valid_utf8(text);
  ASSERT_NE(repaired, text);
  for (uint8_t mode : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    for (uint64_t threshold : {uint64_t{1048576}, uint64_t{1}}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " threshold " + std::to_string(threshold));
      EXPECT_EQ(restore(run(text, config_with(threshold, mode))), repaired);
    }
  }
}

TEST(CompressionPipeline, LineModeAddsNoSecondLineFeed) {
  const std::string text = prose(3000) + "\n\nlast\n";
  CompressionOutput out = run(text, config_with(1048576, 0));
  ASSERT_EQ(out.tokens.size(), 1u);
  EXPECT_EQ(out.tokens[0].value(), text);
}

TEST(CompressionPipeline, LineEndsComeBackAsWrittenOnTheLineRoads) {
  // Lines seen before go by reference, so the document reads shorter than the input and is the roads' own;
  // a CRLF line and an LF line of the same words are two different lines.
  for (std::string_view end : {"\r\n", "mixed"}) {
    std::string text;
    for (int i = 0; i < 200; ++i) {
      const std::string_view e = end == "mixed" ? (i % 3 == 0 ? std::string_view("\n") : std::string_view("\r\n")) : end;
      text += "windows line " + std::to_string(i % 10) + " that the reader has seen before";
      text += e;
    }
    EXPECT_EQ(restore(run(text)), text) << end;
    EXPECT_EQ(restore(run(text, config_with(1))), text) << end;
  }
}

TEST(CompressionPipeline, DedupReferenceKeepsItsPlaceInAPendingParagraph) {
  const std::string repeated = "this line is repeated further down in the text, word for word, every time\n";
  const std::string text = prose(2100) + "\n" + repeated + "\nfirst of the paragraph\n" + repeated +
                           "after the repeat\n" + repeated + "\n";
  for (uint64_t threshold : {uint64_t{1048576}, uint64_t{1}}) {
    CompressionOutput out = run(text, config_with(threshold));
    const bool has_ref =
        std::any_of(out.tokens.begin(), out.tokens.end(), [](const Token& t) { return t.is_dict_ref(); });
    EXPECT_TRUE(has_ref);
    EXPECT_EQ(restore(out), text);
  }
}

TEST(CompressionPipeline, MultiChunkParallelRoundTripKeepsChunkOrder) {
  std::string text;
  for (int i = 0; text.size() < 700 * 1024; ++i) {
    text += "entry " + std::to_string(i) + " some payload text\n";
    if (i % 37 == 0) text += "\n";
    if (i % 50 == 0) text += "a repeated line across the whole input\n";
  }
  CompressionOutput out = run(text, config_with(1), {}, 4);
  EXPECT_EQ(out.metadata.slice_count, 0u);
  EXPECT_EQ(restore(out), text);
}

// --- Timestamps ----------------------------------------------------------------------------------------

// Rewrites every line of a slice through the road's converter, keeping line ends.
Spec stamper(std::function<bool(const Slice&)> claims = nullptr, bool inflate = false) {
  Spec spec;
  spec.name = "stamper";
  spec.detect = [claims](const Slice& s) { return Detection{!claims || claims(s), 0.9f}; };
  spec.compress = [inflate](const Slice& s, core::timestamp_converter::TimestampConverter& conv) {
    std::string out;
    std::string_view v = s.view();
    size_t pos = 0;
    while (pos <= v.size()) {
      size_t nl = v.find('\n', pos);
      std::string_view line = v.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      out += conv.convert_line(line).view();
      if (nl == std::string_view::npos) break;
      out += '\n';
      pos = nl + 1;
    }
    if (inflate) out += std::string(4096, '+');
    return std::vector<Token>{Token::text(std::move(out))};
  };
  return spec;
}

TEST(CompressionPipeline, ParallelChunksCountOffsetsFromTheDocumentBase) {
  // Line i carries the stamp base + i ms; a few leading lines carry none.
  std::string text = "no stamp here\nnor here\n";
  std::vector<int> expected;
  for (int i = 0; text.size() < 1200 * 1024; ++i) {
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "[2024-05-01T10:%02d:%02d.%03dZ]", (i / 60000) % 60, (i / 1000) % 60,
                  i % 1000);
    text += std::string(stamp) + " event " + std::to_string(i) + "\n";
    expected.push_back(i);
  }
  CompressionOutput out = run(text, config_with(1), plugins_of({stamper()}), 4);
  ASSERT_TRUE(out.metadata.base_timestamp);
  EXPECT_EQ(*out.metadata.base_timestamp, "2024-05-01T10:00:00+00:00");
  const std::string restored = restore(out);
  size_t pos = 0;
  size_t checked = 0;
  while ((pos = restored.find("[T+", pos)) != std::string::npos) {
    const size_t end = restored.find("ms] event ", pos);
    ASSERT_NE(end, std::string::npos);
    const int ms = std::stoi(restored.substr(pos + 3, end - pos - 3));
    const int index = std::stoi(restored.substr(end + 10));
    ASSERT_EQ(ms, index) << "line of event " << index;
    ++checked;
    pos = end;
  }
  EXPECT_EQ(checked, expected.size());
}

TEST(CompressionPipeline, DocumentBaseFromTheFirstStampInALaterChunk) {
  // Bracketed lines that are no stamps fill the first chunks; the stamps start near the end. Both roads
  // read the same first stamp, also when the lines hold broken UTF-8 (before the stamp's bracket closes,
  // after it, or cut at a line end) that is read repaired.
  for (const std::string broken : {"", "\xff", "\xe2\x80"}) {
    std::string text;
    for (int i = 0; text.size() < 900 * 1024; ++i) {
      text += "[ " + std::to_string(i % 100) + "%] building part" + (i % 7 == 0 ? broken : "") + "\n";
    }
    for (int i = 0; i < 2000; ++i) {
      const std::string second = (i % 60 < 10 ? "0" : "") + std::to_string(i % 60);
      text += "[2024-05-01T11:00:" + second + "Z" + (i == 0 ? broken : "") + "] event" + broken + "\n";
      text += "[2024-05-01T11:00:" + second + "Z] event\n";
    }
    for (uint64_t threshold : {uint64_t{1}, uint64_t{1} << 30}) {
      CompressionOutput out = run(text, config_with(threshold), plugins_of({stamper()}), 4);
      ASSERT_TRUE(out.metadata.base_timestamp) << threshold << " " << broken.size();
      EXPECT_EQ(*out.metadata.base_timestamp, "2024-05-01T11:00:00+00:00") << threshold << " " << broken.size();
    }
  }
}

TEST(CompressionPipeline, ShortRoadDropsTheBaseOfADiscardedAttempt) {
  // A syslog-looking text whose skin plugin peels it; the body's plugin converts a stamp but inflates
  // the body, so the attempt is discarded and the whole text goes out as one slice nobody claims.
  std::string text;
  for (int i = 0; i < 12; ++i) {
    text += "[2024-05-01T10:00:0" + std::to_string(i % 10) +
            "Z] Jan  1 00:00:00 host sshd[123]: Accepted publickey for root from 10.0.0.1 port 22\n";
  }
  ASSERT_LT(text.size(), 2048u);
  core::content_analyzer::ContentAnalyzer analyzer;
  auto skin = analyzer.document_skin(text);
  if (!skin) GTEST_SKIP() << "sample is not read as a skinned document";
  Spec peeler;
  peeler.name = std::string(*core::compression_pipeline::seed_plugin_for(*skin));
  peeler.peel = [](std::string_view t) { return std::make_pair(std::string(), std::string(t)); };
  peeler.compress = [](const Slice& s, auto&) { return std::vector<Token>{Token::text(std::string(s.view()))}; };
  auto body_only = [](const Slice& s) { return s.slice_type == SliceType::Paragraph; };
  CompressionOutput out = run(text, config_with(), plugins_of({peeler, stamper(body_only, true)}));
  EXPECT_EQ(out.metadata.slice_count, 1u);
  EXPECT_EQ(joined_text(out), text);
  EXPECT_FALSE(out.metadata.base_timestamp);
}

TEST(CompressionPipeline, ShortRoadKeepsASmallerPeeledBodyBehindItsHead) {
  std::string body;
  for (int i = 0; i < 12; ++i) body += "Jan  1 00:00:0" + std::to_string(i % 10) + " host sshd[123]: Accepted publickey for root\n";
  core::content_analyzer::ContentAnalyzer analyzer;
  struct Case {
    std::string head, first_line, prefix;
  };
  const Case cases[] = {
      {"HEAD LINE", "", "HEAD LINE\n"},
      {"HEAD LINE\n", "", "HEAD LINE\n"},
      {"", "first line of the text\r\n", "first line of the text\n"},
      {"$PL head", "", "$PL\\ head\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head + "|" + c.first_line);
    const std::string text = c.first_line + body;
    auto skin = analyzer.document_skin(text);
    if (!skin) GTEST_SKIP() << "sample is not read as a skinned document";
    Spec peeler;
    peeler.name = std::string(*core::compression_pipeline::seed_plugin_for(*skin));
    const std::string head = c.head;
    peeler.peel = [head, body](std::string_view) { return std::make_pair(head, body); };
    peeler.compress = [](const Slice&, auto&) { return std::vector<Token>{}; };
    Spec shrinker;
    shrinker.name = "shrinker";
    shrinker.detect = [](const Slice&) { return Detection{true, 0.9f}; };
    shrinker.compress = [](const Slice&, auto&) { return std::vector<Token>{Token::text("<body>")}; };
    CompressionOutput out = run(text, config_with(), plugins_of({peeler, shrinker}));
    EXPECT_EQ(out.metadata.slice_count, 1u);
    EXPECT_EQ(joined_text(out), c.prefix + "<body>\n");
  }
}

// The stream-reader probe lines a compression prints with verbose probing on, as "action:field=value".
std::vector<std::string> stream_probes_of(const std::string& text, PipelineConfig config, PluginList plugins = {}) {
  core::observability::set_monitor_config(core::observability::MonitorConfig{true, UINT64_MAX});
  testing::internal::CaptureStderr();
  run(text, std::move(config), std::move(plugins));
  const std::string err = testing::internal::GetCapturedStderr();
  core::observability::set_monitor_config(std::nullopt);
  std::vector<std::string> probes;
  const std::string end = "[QL_MON] event=end scope=stream_reader action=";
  for (size_t at = err.find(end); at != std::string::npos; at = err.find(end, at + 1)) {
    const std::string line = err.substr(at, err.find('\n', at) - at);
    const std::string action = line.substr(end.size(), line.find(' ', end.size()) - end.size());
    probes.push_back(action + ":" + line.substr(line.rfind(' ') + 1));
  }
  const std::string start = "[QL_MON] event=start scope=stream_reader";
  size_t starts = 0;
  for (size_t at = err.find(start); at != std::string::npos; at = err.find(start, at + 1)) ++starts;
  EXPECT_EQ(starts, probes.size()) << "every probe prints its start and its end line";
  return probes;
}

TEST(CompressionPipeline, StreamProbesMarkEachWrappingAndLineIteration) {
  // One wrapping of the input; then one wrapping and one line iteration per piece of the sequential road
  // (pieces of at most 5 MiB) and per peeled body of the short road; none for the parallel road's chunks.
  const std::string seq = prose(3000);
  const std::string big = prose(6u << 20);
  const std::string owned = "from_str_owned:input_bytes=";
  const std::string iter = "iter_lines:source_size=";
  struct Case {
    const char* what;
    const std::string* text;
    uint64_t threshold;
    std::vector<std::string> probes;
  };
  const std::string tiny = prose(100);
  const std::string empty;
  const std::vector<Case> cases = {
      {"empty text", &empty, 1u << 20, {owned + "0"}},
      {"short road, one slice", &tiny, 1u << 20, {owned + "100"}},
      {"sequential road, one piece", &seq, 1u << 20, {owned + "3000", owned + "3000", iter + "3000"}},
      {"parallel road", &seq, 1, {owned + "3000"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_probes_of(*c.text, config_with(c.threshold)), c.probes) << c.what;
  }

  // Two pieces: the second begins at the first line end after 5 MiB.
  const size_t cut = big.find('\n', (5u << 20) - 1) + 1;
  EXPECT_EQ(stream_probes_of(big, config_with(UINT64_MAX)),
            (std::vector<std::string>{owned + std::to_string(big.size()), owned + std::to_string(cut),
                                      iter + std::to_string(cut), owned + std::to_string(big.size() - cut),
                                      iter + std::to_string(big.size() - cut)}));
}

TEST(CompressionPipeline, StreamProbesMarkThePeeledBody) {
  std::string body;
  for (int i = 0; i < 12; ++i) body += "Jan  1 00:00:0" + std::to_string(i % 10) + " host sshd[123]: Accepted publickey for root\n";
  const std::string text = "HEAD LINE\n" + body;
  auto skin = core::content_analyzer::ContentAnalyzer().document_skin(text);
  if (!skin) GTEST_SKIP() << "sample is not read as a skinned document";
  Spec peeler;
  peeler.name = std::string(*core::compression_pipeline::seed_plugin_for(*skin));
  peeler.peel = [body](std::string_view) { return std::make_pair(std::string("HEAD LINE"), body); };
  peeler.compress = [](const Slice&, auto&) { return std::vector<Token>{}; };
  const std::string n = std::to_string(body.size());
  EXPECT_EQ(stream_probes_of(text, config_with(), plugins_of({peeler})),
            (std::vector<std::string>{"from_str_owned:input_bytes=" + std::to_string(text.size()),
                                      "from_str_owned:input_bytes=" + n, "iter_lines:source_size=" + n}));
}

// --- Literal markers and tokens -------------------------------------------------------------------------

TEST(CompressionPipeline, ConverterEscapesAUserMarkerAfterItsPrefix) {
  core::timestamp_converter::TimestampConverter conv;
  struct Case {
    std::string in, converted, restored;
  };
  const Case cases[] = {
      {"[2024-05-01T10:00:00Z] $PL x", "[T+0ms] $PL\\ x", "[T+0ms] $PL x"},
      {"[2024-05-01T10:00:01Z] $PL\\ x", "[T+1000ms] $PL\\\\ x", "[T+1000ms] $PL\\ x"},
      {"[2024-05-01T10:00:00Z] $PL", "[T+0ms] $PL\\", "[T+0ms] $PL"},
      {"[2024-05-01T10:00:00Z] [Pipeline] $PL x", "[T+0ms] $PL $PL x", "[T+0ms] [Pipeline] $PL x"},
      {"[2024-05-01T10:00:00Z] $PLx", "[T+0ms] $PLx", "[T+0ms] $PLx"},
      {"[Pipeline] step", "$PL step", "[Pipeline] step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string converted(conv.convert_line(c.in).view());
    EXPECT_EQ(converted, c.converted);
    EXPECT_EQ(core::utils::restore_pipeline_markers(converted), c.restored);
  }
}

TEST(CompressionPipeline, LiteralPipelineMarkersSurviveEveryRoad) {
  const std::string body = "$PL one\n$PL\\ two\n$PL\nx $PL y\n[Pipeline] tag stays\n";
  for (const auto& [pad, threshold] : std::vector<std::pair<size_t, uint64_t>>{{0, 1048576}, {3000, 1048576}, {3000, 1}}) {
    const std::string text = prose(pad) + (pad ? "\n" : "") + body;
    EXPECT_EQ(restore(run(text, config_with(threshold))), text);
  }
}

TEST(CompressionPipeline, TextsReadInPlaceKeepTheirBytesAfterEscapesAndRewrittenLineEnds) {
  // The roads read passed-through text from the input where its bytes are the same: lines escaped before
  // them (longer than written), lone carriage returns read as line feeds and repeated lines must leave
  // every byte as written, on the sequential and the parallel road, whatever falls in between.
  const std::string bodies[] = {
      "$PL first\n" + prose(2000, "after") + "\n",
      "a\rb\rc\r" + prose(2000, "cr") + "\rtail\r",
      prose(1500, "one") + "\n\n[Pipeline] x\n$PL\\ y\n" + prose(1500, "two"),
      prose(1200, "dup") + "\n" + prose(1200, "dup") + "\r\n" + prose(1200, "dup"),
  };
  for (const std::string& body : bodies) {
    for (uint64_t threshold : {uint64_t{1048576}, uint64_t{1}}) {
      const std::string text = prose(3000) + "\n" + body;
      SCOPED_TRACE("threshold " + std::to_string(threshold) + " body [" + body.substr(0, 40) + "]");
      EXPECT_EQ(restore(run(text, config_with(threshold))), text);
    }
  }
}

TEST(CompressionPipeline, ScanFindsWholeTokenLookAlikes) {
  auto lit = core::compression_pipeline::scan_literal_tokens(
      "$P1 $PK22 $M3, $C4. $D5\n$P06 $P7x $Q9 $M $PL $M18446744073709551615 $P8é $D12_ $C99999999999999999999");
  EXPECT_EQ(lit.paths, (std::vector<uint64_t>{1, 8}));
  EXPECT_EQ(lit.packages, (std::vector<uint64_t>{22}));
  EXPECT_EQ(lit.macros, (std::vector<uint64_t>{3, 18446744073709551615ull}));
  EXPECT_EQ(lit.commands, (std::vector<uint64_t>{4}));
  EXPECT_EQ(lit.directories, (std::vector<uint64_t>{5}));
}

TEST(CompressionPipeline, ReservedNumbersAreNeverIssued) {
  auto manager = core::dictionary_manager::DictionaryManager::create();
  using core::dictionary_manager::KeyKind;
  manager->reserve_numbers(KeyKind::Path, {1, 2, 4});
  manager->reserve_numbers(KeyKind::Macro, {1});
  EXPECT_EQ(manager->get_or_add_path("/usr/lib/one"), "$P3");
  EXPECT_EQ(manager->get_or_add_path("/usr/lib/two"), "$P5");
  EXPECT_EQ(manager->get_or_add_macro("some macro text"), "$M2");
  EXPECT_EQ(manager->get_or_add_package("package-a"), "$PK1");
  // Directory keys of the snapshot skip reserved numbers too.
  manager->reserve_directory_numbers({1});
  for (int i = 0; i < 12; ++i) {
    manager->get_or_add_path("/opt/project/source/left/file" + std::to_string(i) + ".c");
    manager->get_or_add_path("/opt/project/source/right/file" + std::to_string(i) + ".c");
  }
  auto dict = manager->snapshot();
  ASSERT_FALSE(dict.directories.empty());
  EXPECT_FALSE(dict.directories.contains("$D1"));
  EXPECT_TRUE(dict.directories.contains("$D2"));
}

TEST(CompressionPipeline, LiteralDictionaryTokensRoundTrip) {
  std::string text = "use $P1 and $M1 here, also $PK1 $C1 $D1 and $M2.\n";
  for (int i = 0; i < 40; ++i) {
    text += "a line that comes back again and again\n";
    text += "gcc -O2 -Wall -DVERSION=" + std::to_string(i % 3) + " -c src/file" + std::to_string(i) + ".c\n";
  }
  auto compressed = api::compress(text);
  ASSERT_TRUE(compressed.ok);
  auto doc = core::output::read_output(compressed.text);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->dictionary.macros.empty());
  EXPECT_FALSE(doc->dictionary.macros.contains("$M1"));
  auto restored = api::decompress(compressed.text);
  ASSERT_TRUE(restored.ok);
  EXPECT_EQ(restored.text, text);
}

// Look-alikes that only the text with its terminal escapes stripped spells ("$\x1b[0mM1"), near the start
// of a long text and far into it, and plain ones far into it, on both roads: no key the call gives out may
// take their numbers, so they come back as the plugins read them, escapes stripped.
TEST(CompressionPipeline, LookAlikesBehindEscapesFarIntoALongTextRoundTrip) {
  std::string text;
  int line = 0;
  auto lines_to = [&](size_t size) {
    for (; text.size() < size; ++line) {
      text += "a line that comes back again and again\n";
      text += "gcc -O2 -Wall -DVERSION=" + std::to_string(line % 3) + " -DLEVEL=" + std::to_string(line % 5) +
              " -c src/dir" + std::to_string(line % 4) + "/file" + std::to_string(line) + ".c\n";
    }
  };
  lines_to(1000);
  text += "early $\x1b[0mM1 and $\x1b[1mP1\n";
  lines_to(300 * 1024);
  text += "late $\x1b[0mM2 $\x1b[32mM3 and $\x1b[0mP2 $\x1b[0mPK1\n";
  lines_to(700 * 1024);
  text += "plain $M5 and $P3, $D1 at a line's end $M6\n$PK2\n";
  lines_to(1100 * 1024);
  text += "last $\x1b[0mM4\n";
  for (uint64_t threshold : {uint64_t{1}, uint64_t{1048576} * 4}) {
    SCOPED_TRACE("threshold " + std::to_string(threshold));
    const CompressionOutput out = run(text, config_with(threshold), registry::get_plugins());
    EXPECT_FALSE(out.dictionary.macros.empty());
    EXPECT_EQ(restore(out, registry::get_plugins()), core::utils::strip_ansi(text));
  }
}

// A key block of a document read under two layers of escapes (JSON within JSON, percent-encoding of
// percent-encoding), and a secret under two layers after it: each is found and goes, and the rest of the
// text comes back as it was.
TEST(CompressionPipeline, KeyBlocksUnderLayersOfEscapesAreRedacted) {
  const std::string body = "MIIEpAIBAAKCAQEAx4UbaDzY5xjR8NaXd9yQmUuHKxNMbBGOEBYyZDAHeRRo0MtA";
  const std::pair<std::string, std::string> cases[] = {
      {"{\"msg\":\"{\\\"k\\\":\\\"-----BEGIN RSA PRIVATE KEY-----\\\\n" + body +
           "\\\\n-----END RSA PRIVATE KEY-----\\\\n\\\"}\"}\nnext %2570assword%253Dhunter2 done\n",
       "{\"msg\":\"{\\\"k\\\":\\\"[PK]\\\\n\\\"}\"}\nnext %2570assword%253D[SEC] done\n"},
      {"x -----BEGIN%2520RSA%2520PRIVATE%2520KEY-----%250A" + body +
           "%250A-----END%2520RSA%2520PRIVATE%2520KEY-----%250A y\n",
       "x [PK]%250A y\n"},
  };
  for (const auto& [text, redacted] : cases) {
    auto doc = api::compress(text);
    ASSERT_TRUE(doc.ok);
    EXPECT_EQ(doc.text.find(body), std::string::npos);
    auto back = api::decompress(doc.text);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.text.substr(0, redacted.size()), redacted) << text;
  }
}

// The roads a text is compressed on: the one a text of its size takes with the pool's threads, the
// sequential road, and the parallel one on one and on eight threads.
struct Road {
  uint64_t threshold;
  size_t threads;
};
constexpr Road kRoads[] = {{0, 0}, {std::numeric_limits<uint64_t>::max(), 4}, {1, 1}, {1, 8}};

std::string road_name(const Road& road) { return "road " + std::to_string(road.threshold) + "/" + std::to_string(road.threads); }

// The document `text` gives on `road`; empty, with a failure noted, when there is none.
std::string document_on(const std::string& text, const Road& road) {
  if (road.threshold == 0) {
    auto doc = api::compress(text);
    EXPECT_TRUE(doc.ok) << road_name(road);
    return doc.ok ? std::move(doc.text) : std::string();
  }
  CompressionPipeline pipeline(config_with(road.threshold), registry::get_plugins(), core::metrics::MetricsCollector{});
  pipeline.set_parallel_threads(road.threads);
  auto out = pipeline.compress_str(text);
  EXPECT_TRUE(out.has_value()) << road_name(road);
  return out.has_value() ? core::output::write_output(*out) : std::string();
}

// A long log is asked for secrets in blocks (a first short one, then longer ones), and its line pairs are
// hashed in blocks cut after line feeds: a secret written across any of those cuts, or just before or after
// one, goes from the document on either road and whatever the threads, and every other byte comes back as
// it was. The log without the secret comes back whole.
TEST(CompressionPipeline, SecretsAroundRedactionBlockCutsAreRedacted) {
  std::string text = "token refresh scheduled for the web tier\n";
  for (int i = 0; text.size() < (size_t{1400} << 10); ++i) {
    text += "Dec 17 10:" + std::to_string(10 + i % 50) + ":00 web-" + std::to_string(i % 9) + " app[" +
            std::to_string(400 + i % 13) + "]: GET /api/items/" + std::to_string(i) + " 200 " + std::to_string(i % 97) +
            "ms\n";
  }
  {
    auto doc = api::compress(text);
    ASSERT_TRUE(doc.ok);
    auto back = api::decompress(doc.text);
    ASSERT_TRUE(back.ok);
    ASSERT_TRUE(back.text == text);
  }
  constexpr size_t kKiB = 1024;
  const std::string_view secret = " password=Hunter2SecretValue ";
  // The first block's end (8 KiB) and the ends of the pool's blocks after it, and earlier block ends.
  const size_t cuts[] = {8 * kKiB, 64 * kKiB, 256 * kKiB, 264 * kKiB, 320 * kKiB, 1032 * kKiB, 1088 * kKiB};
  for (const size_t cut : cuts) {
    for (const int delta : {-29, -20, -7, -1, 0, 1, 7, 20}) {
      const size_t at = cut + delta;
      std::string with = text;
      with.insert(at, secret);
      for (const Road& road : kRoads) {
        const std::string document = document_on(with, road);
        ASSERT_FALSE(document.empty()) << at;
        const std::string where = std::to_string(at) + " " + road_name(road);
        EXPECT_EQ(document.find("Hunter2SecretValue"), std::string::npos) << where;
        auto back = api::decompress(document);
        ASSERT_TRUE(back.ok) << where;
        EXPECT_EQ(back.text.find("Hunter2SecretValue"), std::string::npos) << where;
        EXPECT_TRUE(back.text.starts_with(text.substr(0, at) + " password=")) << where;
        EXPECT_TRUE(back.text.ends_with(text.substr(at))) << where;
        EXPECT_LT(back.text.size(), with.size()) << where;
      }
    }
  }
}

// A colour-coded history (terminal colour codes on most lines, as `git log -p --color` writes it) with
// secrets among the colours: written plainly, with the key word cut by a colour code, under an escaped
// colour code, and as a value under its key; and a key below a terminal title, which hides it from one
// pass of the rules over the whole text. On every road each secret goes from the document, and the text
// comes back as that one pass leaves it, with its legend (colour codes aside).
TEST(CompressionPipeline, SecretsAmongColourCodesAreRedactedAsByTheRules) {
  const std::string_view secrets[] = {
      "\x1b[32m+PASSWORD=s3cr3tColour42\x1b[m\n",
      "\x1b[32m+pass\x1b[1mword\x1b[22m=HiddenByColour7\x1b[m\n",
      "\x1b[32m+export GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789\x1b[m\n",
      "\x1b[32m+  \"api_key\": \"\\u001b[1mAbCdEf123456zz\\u001b[0m\",\x1b[m\n",
      "\x1b[32m+db_password:\x1b[m\n\x1b[32m+  s3cretUnderTheKey\x1b[m\n",
      "\x1b[32m+\x1b]0;deploy title\n+    \\u0070assword=TitleHidden99\x07 done\x1b[m\n",
  };
  const std::string_view values[] = {"s3cr3tColour42", "HiddenByColour7", "ghp_abcdefghij", "AbCdEf123456zz",
                                     "s3cretUnderTheKey"};
  std::string text;
  size_t next_secret = 0;
  for (int commit = 0; text.size() < (size_t{300} << 10); ++commit) {
    const std::string n = std::to_string(commit);
    text += "\x1b[33mcommit " + std::to_string(1000000 + commit) + "\x1b[m\nAuthor: Dev <dev@example.com>\n\n    change " + n +
            "\n\n\x1b[1mdiff --git a/src/m" + n + ".py b/src/m" + n + ".py\x1b[m\n\x1b[1m--- a/src/m.py\x1b[m\n"
            "\x1b[1m+++ b/src/m.py\x1b[m\n\x1b[36m@@ -1,9 +1,9 @@\x1b[m\n";
    for (int line = 0; line < 20; ++line) {
      const std::string k = std::to_string(commit * 20 + line);
      text += line % 3 == 0 ? "\x1b[31m-    token_count = old(" + k + ")\x1b[m\n"
                            : "\x1b[32m+    value = compute(" + k + ")  # key " + std::to_string(line) + "\x1b[m\n";
      if ((commit * 20 + line) % 211 == 0) text += secrets[next_secret++ % std::size(secrets)];
    }
  }
  ASSERT_GE(next_secret, 2 * std::size(secrets));
  namespace privacy = plugins::privacy_plugin;
  const std::string redacted = privacy::with_legend(privacy::BUILTIN_REDACTOR().redact_text(text));
  for (const std::string_view value : values) ASSERT_EQ(redacted.find(value), std::string::npos) << value;
  // The plugins that read the colour codes may take them out of what they restore.
  const std::string expected = core::utils::strip_ansi(redacted);
  for (const Road& road : kRoads) {
    const std::string document = document_on(text, road);
    ASSERT_FALSE(document.empty()) << road_name(road);
    for (const std::string_view value : values) EXPECT_EQ(document.find(value), std::string::npos) << road_name(road) << " " << value;
    auto back = api::decompress(document);
    ASSERT_TRUE(back.ok) << road_name(road);
    EXPECT_TRUE(core::utils::strip_ansi(back.text) == expected) << road_name(road);
  }
}

// A long log holding escapes (so it is read decoded too, in blocks of whole lines that are 256 KiB or
// more) and, in some of it, an operating-system command written under a layer of escapes (then a layer is
// read whole): a private key block written as it is, inside a JSON string, percent-encoded twice, with its
// hyphens escaped, or cut off before its end, around the ends of those blocks and of the redaction pieces,
// goes from the document on every road and whatever the threads; every road gives back the same text, and
// the text before and after the block comes back as it was.
TEST(CompressionPipeline, KeyBlocksAroundDecodingBlockCutsAreRedacted) {
  const std::string body = "MIIEpAIBAAKCAQEAx4UbaDzY5xjR8NaXd9yQmUuHKxNMbBGOEBYyZDAHeRRo0MtA";
  const std::string begin = "-----BEGIN RSA PRIVATE KEY-----", end = "-----END RSA PRIVATE KEY-----";
  const std::string hyphens = "\\u002d\\u002d\\u002d\\u002d\\u002d";
  const std::string blocks[] = {
      begin + "\n" + body + "\n" + body + "\n" + end,
      "{\"key\":\"" + begin + "\\n" + body + "\\n" + end + "\\n\"}",
      "-----BEGIN%2520RSA%2520PRIVATE%2520KEY-----%250A" + body + "%250A-----END%2520RSA%2520PRIVATE%2520KEY-----",
      hyphens + "BEGIN RSA PRIVATE KEY" + hyphens + "\n" + body + "\n" + hyphens + "END RSA PRIVATE KEY" + hyphens,
      begin + "\n" + body + "\n" + body + "\n" + body.substr(0, 20),
  };
  constexpr size_t kKiB = 1024;
  for (const bool command : {false, true}) {
    std::string text;
    for (int i = 0; text.size() < (size_t{1100} << 10); ++i) {
      text += "step " + std::to_string(i) + ": fetched %2Fsrc%2Fitem" + std::to_string(i % 61) + ".c &amp; \\u0041ok\n";
      if (command && i % 5000 == 2500) text += "title \\\\u001b]0;build \\\\u0007 set\n";
    }
    for (const std::string& block : blocks) {
      for (const size_t at : {256 * kKiB - 40, 256 * kKiB - 3, 256 * kKiB + 1, 512 * kKiB - 20}) {
        std::string with = text;
        with.insert(at, " " + block + " ");
        std::string first;
        for (const Road& road : kRoads) {
          const std::string where = std::to_string(at) + " " + road_name(road) + (command ? " command " : " ") + block;
          const std::string document = document_on(with, road);
          ASSERT_FALSE(document.empty()) << where;
          EXPECT_EQ(document.find(body), std::string::npos) << where;
          auto back = api::decompress(document);
          ASSERT_TRUE(back.ok) << where;
          if (first.empty()) first = back.text;
          EXPECT_TRUE(back.text == first) << where;
          EXPECT_EQ(back.text.find(body), std::string::npos) << where;
          EXPECT_TRUE(back.text.starts_with(text.substr(0, at) + " ")) << where;
          EXPECT_TRUE(back.text.ends_with(" " + text.substr(at))) << where;
          EXPECT_LT(back.text.size(), with.size()) << where;
        }
      }
    }
  }
}

// --- Determinism and faults ---------------------------------------------------------------------------

TEST(CompressionPipeline, SequentialRoadIsDeterministic) {
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += "compiling /home/user/project/src/module" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".cpp\n";
    text += "gcc -O2 -Wall -DMODE=" + std::to_string(i % 4) + " -I/usr/include/lib" + std::to_string(i % 5) + " -c x.c\n";
    if (i % 3 == 0) text += "warning: something repeated happens here\n\n";
  }
  auto once = [&] {
    auto r = api::compress(text);
    EXPECT_TRUE(r.ok);
    auto doc = core::output::read_output(r.text);
    doc->metadata.processing_time_ms = {};
    return core::output::write_output(*doc);
  };
  const std::string first = once();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(once(), first);
}

Spec thrower() {
  Spec spec;
  spec.name = "thrower";
  spec.detect = [](const Slice&) -> Detection { throw std::runtime_error("detect exploded"); };
  spec.compress = [](const Slice& s, auto&) { return std::vector<Token>{Token::text(std::string(s.view()))}; };
  return spec;
}

// A call leaves nothing its next call reads as its own: the dictionary is taken out of the manager and
// the sequential road's deduplication goes with the call, so a pipeline called again (on either road)
// references only entries its new document holds.
TEST(CompressionPipeline, PipelineCalledAgainRestoresEachText) {
  std::string first, second;
  for (int i = 0; i < 400; ++i) {
    const std::string item = "worker finished the batch of /srv/data/shard_" + std::to_string(i % 40) + "/items.db";
    first += item + " with no retries\n";
    second += "step " + std::to_string(i % 7) + ": " + item + " after one retry\n";
  }
  for (uint64_t threshold : {uint64_t{1}, uint64_t{1048576}}) {
    CompressionPipeline pipeline(config_with(threshold), registry::get_plugins(), core::metrics::MetricsCollector{});
    for (const std::string* text : {&first, &first, &second}) {
      auto out = pipeline.compress_str(*text);
      ASSERT_TRUE(out.has_value()) << threshold;
      EXPECT_EQ(restore(*out, registry::get_plugins()), *text) << threshold;
    }
  }
}

TEST(CompressionPipeline, ExceptionOnAWorkerReachesTheCaller) {
  std::string text;
  while (text.size() < 900 * 1024) text += "error: a line that wakes the plugins " + std::to_string(text.size()) + "\n";
  for (uint64_t threshold : {uint64_t{1}, uint64_t{1048576}}) {
    CompressionPipeline pipeline(config_with(threshold), plugins_of({thrower()}), core::metrics::MetricsCollector{});
    pipeline.set_parallel_threads(4);
    EXPECT_THROW(
        {
          try {
            (void)pipeline.compress_str(text);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "detect exploded");
            throw;
          }
        },
        std::runtime_error);
  }
}

TEST(CompressionPipeline, ApiLetsAnUncontainedExceptionPropagate) {
  EXPECT_THROW(api::compress_with_plugins("error: short text\n", plugins_of({thrower()})), std::runtime_error);
  std::string big = prose(5000) + "\nerror: wake\n";
  EXPECT_THROW(api::compress_with_plugins(big, plugins_of({thrower()})), std::runtime_error);
}

// A call the parallel road does not take runs on threads of its own, one per MiB of text begun (no worker
// woken under a MiB), never more than the threads set; the parallel road keeps the threads set.
TEST(CompressionPipeline, ThreadsOfACallFollowItsRoadAndSize) {
  struct Case {
    size_t bytes;
    uint64_t threshold;
    size_t threads;  // set_parallel_threads
    int expected;    // the concurrency a plugin's compress runs under
  };
  const int pool = tbb::this_task_arena::max_concurrency();
  const uint64_t never = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {1500, 1048576, 0, 1},                     // the short road
      {100 * 1024, 1048576, 0, 1},               // the sequential road, under a MiB
      {1536 * 1024, never, 0, std::min(pool, 2)},
      {1536 * 1024, never, 1, 1},
      {5 * 1024 * 1024, never, 3, std::min(pool, 3)},
      {1536 * 1024, 1, 4, 4},                    // the parallel road's own arena
  };
  for (const Case& c : cases) {
    std::atomic<int> most{0};
    Spec spec;
    spec.detect = [](const Slice&) { return Detection{true, 0.9f}; };
    spec.compress = [&most](const Slice& s, auto&) {
      const int here = tbb::this_task_arena::max_concurrency();
      for (int seen = most.load(); here > seen && !most.compare_exchange_weak(seen, here);) {
      }
      return std::vector<Token>{Token::text(std::string(s.view()))};
    };
    const std::string text = prose(c.bytes);
    CompressionOutput out = run(text, config_with(c.threshold), plugins_of({spec}), c.threads);
    EXPECT_EQ(most.load(), c.expected) << c.bytes << " bytes, threshold " << c.threshold << ", " << c.threads << " threads";
    EXPECT_EQ(restore(out), text) << c.bytes << " bytes";
  }
}

TEST(CompressionPipeline, MetricsSeeEveryRoad) {
  CompressionPipeline pipeline(config_with(1), {}, core::metrics::MetricsCollector{});
  pipeline.set_parallel_threads(2);
  auto out = pipeline.compress_str(prose(600 * 1024));
  ASSERT_TRUE(out);
  EXPECT_EQ(pipeline.metrics().input_bytes(), 600u * 1024u);
  EXPECT_EQ(pipeline.metrics().output_bytes(), out->metadata.compressed_size);
  EXPECT_EQ(pipeline.metrics().slices(), 0u);
  EXPECT_TRUE(pipeline.metrics().module_duration("plugin_dispatcher").has_value());
}

// The slices' parse tiers are written for the metrics alone: a pipeline without metrics gives the same
// documents, and one with them still counts a slice whose plugin failed.
TEST(CompressionPipeline, MetricsOnOrOffGiveOneDocumentAndFailuresAreCountedWhenOn) {
  auto document = [](const std::string& text, uint64_t threshold, bool metrics) {
    core::metrics::MetricsConfig mc;
    mc.enabled = metrics;
    CompressionPipeline pipeline(config_with(threshold), registry::shared_plugins(), core::metrics::MetricsCollector(mc));
    auto out = pipeline.compress_str(text);
    EXPECT_TRUE(out.has_value());
    out->metadata.processing_time_ms = core::output::U128::from(uint64_t{0});
    std::string json;
    core::output::write_output(*out, json);
    return json;
  };
  std::string build;
  for (int i = 0; i < 400; ++i) {
    build += "[" + std::to_string(i + 1) + "/400] Building CXX object src/m" + std::to_string(i % 7) +
             "/CMakeFiles/m.dir/u" + std::to_string(i) + ".cpp.o\n";
    if (i % 50 == 0) build += "src/m1/u.cpp:3:7: warning: unused variable 'x' [-Wunused-variable]\n";
  }
  for (const std::string& text : {build, prose(200 * 1024)}) {
    for (uint64_t threshold : {uint64_t{1048576}, uint64_t{1}}) {
      EXPECT_EQ(document(text, threshold, true), document(text, threshold, false)) << threshold;
    }
  }

  Spec failing{.name = "failing",
               .detect = [](const Slice& s) {
                 return s.view().find("boom") != std::string_view::npos ? Detection{true, 0.9f} : Detection{};
               },
               .compress = [](const Slice&, core::timestamp_converter::TimestampConverter&) -> std::vector<Token> {
                 throw std::runtime_error("boom");
               }};
  CompressionPipeline pipeline(config_with(), plugins_of({failing}), core::metrics::MetricsCollector{});
  auto out = pipeline.compress_str(prose(3000) + "\n\nboom error: goes the slice " + std::string(300, 'x') + "\n");
  ASSERT_TRUE(out);
  EXPECT_EQ(pipeline.metrics().plugin_fallback_counts().count("dispatcher_passthrough"), 1u);
}

}  // namespace

// --- Debug audit ----------------------------------------------------------------------------------

TEST(CompressionPipeline, AuditPathAppendsOneLinePerCompression) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("ql_audit_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  PipelineConfig config = config_with();
  config.debug_audit_path = (dir / "nested" / "audit.jsonl").string();
  for (int i = 0; i < 2; ++i) {
    CompressionPipeline pipeline(config, registry::get_plugins(), core::metrics::MetricsCollector{});
    ASSERT_TRUE(pipeline.compress_str(prose(3000)).has_value());
  }
  std::ifstream in(dir / "nested" / "audit.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line.front(), '{');
  fs::remove_all(dir);
}

TEST(CompressionPipeline, UnwritableAuditPathIsAnIoError) {
  namespace fs = std::filesystem;
  fs::path file = fs::temp_directory_path() / ("ql_audit_file_" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  PipelineConfig config = config_with();
  config.debug_audit_path = (file / "audit.jsonl").string();  // a regular file cannot be a directory
  CompressionPipeline pipeline(config, registry::get_plugins(), core::metrics::MetricsCollector{});
  auto out = pipeline.compress_str(prose(3000));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string().rfind("E_PIPELINE_IO:", 0), 0u) << out.error().to_string();
  fs::remove(file);
}

TEST(CompressionPipeline, AuditLineHoldsNoSecretOnAnyRoad) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("ql_audit_secret_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string body =
      "export DB_PASSWORD=\x1b[1mhunter2SuperSecret99\x1b[0m\n"
      "export DB_PASSWORD=\x1b[1mhunter2SuperSecret99\x1b[0m\n"
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,6C2E8F1A\n\n"
      "MIIEowIBAAKCAQEA0Z3VS5JJcds3xfnygWyF8PbnGy0AHB7MhgHcTz6sE2I2yPB\n-----END RSA PRIVATE KEY-----\n"
      "cc -DPASSWORD=hunter2hunter2 x.c\n";
  for (const auto& [pad, threshold] : std::vector<std::pair<size_t, uint64_t>>{{0, 1048576}, {3000, 1048576}, {3000, 1}}) {
    PipelineConfig config = config_with(threshold);
    config.debug_audit_path = (dir / "audit.jsonl").string();
    CompressionPipeline pipeline(config, registry::get_plugins(), core::metrics::MetricsCollector{});
    pipeline.set_parallel_threads(4);
    const std::string text = prose(pad) + (pad ? "\n" : "") + body;
    auto out = pipeline.compress_str(text);
    ASSERT_TRUE(out.has_value());
    std::string document = core::output::write_output(*out);
    std::ifstream in(dir / "audit.jsonl");
    std::string audit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(audit.empty());
    // Sizes are the caller's text's, redacted or not.
    EXPECT_NE(audit.find("\"input_bytes\":" + std::to_string(text.size()) + ","), std::string::npos);
    for (std::string_view secret : {"hunter2SuperSecret99", "hunter2hunter2", "MIIEowIBAAKCAQEA0Z3VS5JJcds3"}) {
      EXPECT_EQ(document.find(secret), std::string::npos) << pad << " " << threshold << " " << secret;
      EXPECT_EQ(audit.find(secret), std::string::npos) << pad << " " << threshold << " " << secret;
    }
  }
  fs::remove_all(dir);
}

namespace {

// A text over 2 MB whose paragraphs repeat across the whole of it, with lines the clean-ups rewrite.
std::string repeating_log() {
  std::string text;
  for (int i = 0; text.size() < 2200 * 1024; ++i) {
    text += "[" + std::to_string(i % 100) + "%] Building CXX object src/core/module" + std::to_string(i % 13) +
            "/file" + std::to_string(i % 29) + ".cpp.o\n";
    text += "/usr/bin/g++ -DNDEBUG -I/home/builder/project/include -O2 -c src/core/file" + std::to_string(i % 17) +
            ".cpp\n";
    if (i % 7 == 0) text += "\tindented\twith\ttabs and trailing blanks   \nok\nok\nok\n";
    if (i % 11 == 0) text += "\nwarning: block that repeats\n  at frame one\n  at frame two\n\n";
    if (i % 5 == 0) text += "progress " + std::to_string(i % 3) + "\r50%\r100%\n";
  }
  return text;
}

std::string document_without_time(const CompressionOutput& out) {
  CompressionOutput copy = out;
  copy.metadata.processing_time_ms = {};
  return core::output::write_output(copy);
}

// The document of `text` with the full registry on the road `threshold` picks, once it is checked to
// restore `restored` (and by `check`, when given), with neither the clock nor the line roads' count of
// lines in it: two roads' documents compare equal.
std::string registry_document(const std::string& text, uint64_t threshold, size_t threads, const std::string& restored,
                              const std::string& what,
                              const std::function<void(const CompressionOutput&)>& check = nullptr) {
  CompressionPipeline pipeline(config_with(threshold), registry::get_plugins(), core::metrics::MetricsCollector{});
  pipeline.set_parallel_threads(threads);
  auto out = pipeline.compress_str(text);
  EXPECT_TRUE(out.has_value()) << what;
  if (!out) return {};
  EXPECT_TRUE(restore(*out, registry::get_plugins()) == restored) << what << ", " << threads << " threads";
  if (check) check(*out);
  out->metadata.slice_count = 0;
  return document_without_time(*out);
}

}  // namespace

TEST(CompressionPipeline, ParallelRoadGivesOneDocumentWhateverTheThreadsAndRuns) {
  const std::string text = repeating_log();
  auto once = [&](size_t threads) {
    CompressionPipeline pipeline(config_with(), registry::get_plugins(), core::metrics::MetricsCollector{});
    pipeline.set_parallel_threads(threads);
    auto out = pipeline.compress_str(text);
    EXPECT_TRUE(out.has_value());
    EXPECT_EQ(out->metadata.slice_count, 0u);  // the parallel road
    return document_without_time(*out);
  };
  const std::string first = once(4);
  for (size_t threads : {1, 2, 3, 4, 4, 4, 8}) EXPECT_TRUE(once(threads) == first) << threads << " threads";
  auto doc = core::output::read_output(first);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->dictionary.macros.empty());
  // Keys are numbered in the order the document names them.
  EXPECT_TRUE(doc->dictionary.macros.contains("$M1"));
}

// A plugin that fails now and then is left out after its third failure: on the parallel road, after the
// third of its chunk, whichever chunks ran before or beside it, so the document is the same at every thread
// count (before, one chunk's failures left it out of the chunks that happened to start later).
TEST(CompressionPipeline, ParallelRoadBlacklistsAFailingPluginAlikeAtEveryThreadCount) {
  Spec flaky;
  flaky.name = "flaky";
  // At one half it never runs as the road's sticky choice, which the blacklist would not stop.
  flaky.detect = [](const Slice& s) { return Detection{s.view().find("job ") != std::string_view::npos, 0.5f}; };
  flaky.compress = [](const Slice& s, auto&) {
    if (s.view().find("FAILS") != std::string_view::npos) throw std::runtime_error("flaky failed");
    return std::vector<Token>{Token::text(std::string("job done\n"))};
  };
  std::string text;
  for (int i = 0; text.size() < (size_t{3} << 20); ++i) {
    text += "job " + std::to_string(i) + (i % 97 == 5 ? " FAILS" : " runs") + " with the step named step-" +
            std::to_string(i * 7919 % 100003) + " and its output\n\n";
  }
  auto once = [&](size_t threads) {
    CompressionPipeline pipeline(config_with(), plugins_of({flaky}), core::metrics::MetricsCollector{});
    pipeline.set_parallel_threads(threads);
    auto out = pipeline.compress_str(text);
    EXPECT_TRUE(out.has_value());
    EXPECT_EQ(out->metadata.slice_count, 0u);  // the parallel road
    return out ? document_without_time(*out) : std::string();
  };
  const std::string first = once(1);
  EXPECT_NE(first.find("job done"), std::string::npos) << "the plugin ran";
  EXPECT_NE(first.find(" runs with the step"), std::string::npos) << "and was left out after failing";
  for (size_t threads : {2, 8, 8, 8, 3}) EXPECT_TRUE(once(threads) == first) << threads << " threads";
}

// The parallel road takes its chunks up by how many of their lines go by reference, not in input order: a
// text whose first half repeats its lines and whose second half repeats none (so the later chunks start
// first) gives the sequential road's document on any number of threads, and comes back whole.
TEST(CompressionPipeline, ChunksOfUnequalWorkGiveOneDocumentWhateverTheThreads) {
  std::string text;
  for (int i = 0; text.size() < 700 * 1024; ++i) {
    text += "worker pool-" + std::to_string(i % 7) + " finished job in " + std::to_string(i % 97) + " ms\n";
  }
  for (int i = 0; text.size() < 1400 * 1024; ++i) {
    text += "request " + std::to_string(100000 + i) + " served to client 10.0." + std::to_string(i % 250) + "." +
            std::to_string(i * 7 % 250) + " after " + std::to_string(i * 13 % 9973) + " us\n";
  }
  const std::string sequential = registry_document(text, UINT64_MAX, 0, text, "sequential");
  ASSERT_FALSE(sequential.empty());
  for (size_t threads : {1, 2, 3, 8}) {
    EXPECT_TRUE(registry_document(text, 1, threads, text, "parallel") == sequential) << threads << " threads";
  }
}

// Thousands of keys: the finish builds its key indexes and rewrites the entries on the pool past a few
// thousand entries, and both roads still write one document, which comes back whole.
TEST(CompressionPipeline, ThousandsOfKeysGiveOneDocumentOnTheSequentialAndParallelRoads) {
  std::string lines;
  for (int i = 0; i < 6000; ++i) {
    lines += "deploy step " + std::to_string(i) + " of pipeline release-" + std::to_string(i % 13) +
             " finished on runner-" + std::to_string(i % 29) + "\n";
  }
  // Each line three times: its key is named twice, so it stays a key rather than being written back.
  std::string text;
  for (int copy = 0; copy < 3; ++copy) {
    text += lines;
    for (int i = 0; i < 6000; ++i) {
      text += "heartbeat " + std::to_string(100000 * copy + i) + " from node-" + std::to_string(i % 41) + "\n";
    }
  }
  size_t most_keys = 0;
  const auto keys = [&](const CompressionOutput& out) {
    most_keys = std::max(most_keys, out.dictionary.macros.size() + out.dictionary.paths.size());
  };
  const std::string sequential = registry_document(text, UINT64_MAX, 0, text, "sequential", keys);
  ASSERT_FALSE(sequential.empty());
  for (size_t threads : {1, 2, 8}) {
    EXPECT_TRUE(registry_document(text, 1, threads, text, "parallel", keys) == sequential) << threads << " threads";
  }
  EXPECT_GT(most_keys, 4096u);
}

TEST(CompressionPipeline, LoggedStackTracesGiveOneDocumentOnTheSequentialAndParallelRoads) {
  // Logged Java exceptions and Node errors between job lines, past 1 MiB: the repeated frames go by reference
  // and both roads write the same tokens and keys.
  const std::string java_tail =
      "\tat com.acme.shop.service.Svc0.call0(Svc0.java:10)\n\tat com.acme.shop.service.Svc1.call1(Svc1.java:11)\n"
      "Caused by: java.sql.SQLException: connection timeout\n"
      "\tat com.zaxxer.hikari.pool.HikariPool.getConnection(HikariPool.java:128)\n\t... 9 more\n";
  const std::string node_tail =
      ":17)\n    at Layer.handle [as handle_request] (/srv/shop/node_modules/express/lib/router/layer.js:95:5)\n"
      "    at processTicksAndRejections (node:internal/process/task_queues:95:5)\n";
  std::string text;
  for (int i = 0; text.size() < 1100 * 1024; ++i) {
    text += "worker pool-" + std::to_string(i % 7) + " finished job " + std::to_string(i) + " in " +
            std::to_string(i % 97) + " ms\n";
    if (i % 100 == 49) {
      text += "\ncom.acme.shop.OrderFailedException: order " + std::to_string(i) + " failed\n" + java_tail + "\n";
    }
    if (i % 100 == 99) {
      text += "\nTypeError: Cannot read properties of undefined (reading 'id')\n"
              "    at getUser (/srv/shop/routes/users.js:" + std::to_string(i) + node_tail + "\n";
    }
  }
  auto document = [&](uint64_t threshold) {
    CompressionPipeline pipeline(config_with(threshold), registry::get_plugins(), core::metrics::MetricsCollector{});
    auto out = pipeline.compress_str(text);
    EXPECT_TRUE(out.has_value());
    EXPECT_EQ(restore(*out, registry::get_plugins()), text);
    out->metadata.slice_count = 0;  // counted by the line roads only
    return document_without_time(*out);
  };
  const std::string parallel = document(1048576);
  EXPECT_TRUE(document(std::numeric_limits<uint64_t>::max()) == parallel);
  auto doc = core::output::read_output(parallel);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->dictionary.macros.empty());
}

TEST(CompressionPipeline, ParallelReferencesMatchTheSequentialRoadWhereverTheDedupLimitsStand) {
  // Lines repeated near and far across chunks, some once only, past 1 MiB: which copies become references
  // is the same on both roads, whether or not the set of first sightings fills up or the keys run out.
  // The text has some 23700 such lines and 424 repeated texts: with a limit on keys between the two, the
  // chunks the parallel road has decided wait until the keys are sure to stay below it (from a chunk in
  // the middle, or from the last one).
  std::string text;
  for (int i = 0; text.size() < 1200 * 1024; ++i) {
    text += "worker pool-" + std::to_string(i % 7) + " finished job " + std::to_string(i) + " in " +
            std::to_string(i % 97) + " ms\n";
    text += "request handled by upstream server backend-" + std::to_string(i % 23) + " with status ok\n";
    if (i % 3 == 0) text += "connection reset by peer while reading response header " + std::to_string(i % 401) + "\n";
  }
  struct Case {
    const char* name;
    size_t seen_limit;
    size_t known_limit;
  };
  const Case cases[] = {{"default limits", 1000000, 200000},
                        {"few keys", 1000000, 5},
                        {"short memory", 300, 200000},
                        {"keys sure midway", 1000000, 11000},
                        {"keys sure at the end", 1000000, 1000}};
  for (const Case& c : cases) {
    auto document = [&](uint64_t threshold, size_t threads) {
      PipelineConfig config = config_with(threshold);
      config.dedup.seen_limit = c.seen_limit;
      config.dedup.known_limit = c.known_limit;
      CompressionPipeline pipeline(config, registry::get_plugins(), core::metrics::MetricsCollector{});
      pipeline.set_parallel_threads(threads);
      auto out = pipeline.compress_str(text);
      EXPECT_TRUE(out.has_value());
      EXPECT_EQ(restore(*out, registry::get_plugins()), text) << c.name;
      out->metadata.slice_count = 0;  // counted by the line roads only
      return document_without_time(*out);
    };
    const std::string sequential = document(std::numeric_limits<uint64_t>::max(), 4);
    for (size_t threads : {1, 4, 8}) EXPECT_TRUE(document(1048576, threads) == sequential) << c.name << ", " << threads << " threads";
  }
}

namespace {

// Real-shaped texts past the parallel threshold, the same for the same seed (the build log is the
// benchmarks' own).
std::string make_syslog(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* procs[] = {"sshd", "systemd", "kernel", "cron", "dockerd"};
  std::string s;
  long t = 0;
  char line[256];
  while (s.size() < size) {
    t += rng() % 3000;
    const int p = static_cast<int>(rng() % 5);
    std::snprintf(line, sizeof line, "Dec 14 %02ld:%02ld:%02ld web-%02u %s[%u]: %s %u\n", (t / 3600000) % 24,
                  (t / 60000) % 60, (t / 1000) % 60, rng() % 8, procs[p], rng() % 30000,
                  p == 3 ? "(root) CMD (run-parts /etc/cron.hourly)" : "Started Session of user root.", rng() % 4);
    s += line;
  }
  return s;
}

std::string make_git_log_p(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* files[] = {"src/core/text_slicer/methods.cpp", "src/core/dedup_engine/dedup_engine.cpp",
                         "tests/cpp/compression_pipeline_test.cpp", "src/plugins/gcc_log_plugin/parser.cpp"};
  std::string s;
  for (int commit = 0; s.size() < size; ++commit) {
    s += "commit " + std::to_string(1000000 + rng() % 9000000) + "abcdef0123456789abcdef0123456789\n";
    s += "Author: Builder <builder@example.com>\nDate:   Mon Dec 14 " + std::to_string(10 + rng() % 10) +
         ":49:42 2026 +0000\n\n    Change number " + std::to_string(commit) + " of the slicer\n\n";
    const char* file = files[rng() % 4];
    s += "diff --git a/" + std::string(file) + " b/" + file + "\nindex ecae729..26b0f11 100644\n--- a/" + file +
         "\n+++ b/" + file + "\n";
    // Hunks without context lines (git log -p -U0).
    for (int hunk = 0; hunk < 3; ++hunk) {
      const unsigned at = 10 + rng() % 400;
      s += "@@ -" + std::to_string(at) + " +" + std::to_string(at) + ",2 @@\n";
      s += "-  return old_value_" + std::to_string(rng() % 100) + ";\n+  return new_value_" + std::to_string(rng() % 100) + ";\n";
      s += "+  ++calls_" + std::to_string(rng() % 100) + ";\n";
    }
    s += "\n";
  }
  return s;
}

}  // namespace

TEST(CompressionPipeline, LargeRealShapedTextsGiveOneDocumentOnBothRoadsAndEveryThreadCount) {
  // The parallel road's keys take the numbers the sequential road draws them with, gaps for keys that no
  // token keeps included; the document is the same on both roads and with any number of threads.
  struct Case {
    const char* name;
    std::string text;
  };
  const std::string build = bench::build_log(1300 * 1024, 1);
  const std::string syslog = make_syslog(1300 * 1024, 2);
  const std::string git = make_git_log_p(1300 * 1024, 3);
  // Blocks of each in turn, as a terminal session that builds, reads the system log and pages through history.
  std::string mixed;
  {
    std::string_view sources[] = {build, syslog, git};
    const size_t lines_per_block[] = {40, 60, 40};
    while (mixed.size() < 1500 * 1024) {
      for (size_t p = 0; p < 3; ++p) {
        for (size_t n = 0; n < lines_per_block[p] && !sources[p].empty(); ++n) {
          const size_t end = std::min(sources[p].find('\n'), sources[p].size() - 1) + 1;
          mixed.append(sources[p].substr(0, end));
          sources[p].remove_prefix(end);
        }
      }
    }
  }
  const Case cases[] = {{"build log", build}, {"syslog", syslog}, {"git log -p", git}, {"mixed", mixed}};
  for (const Case& c : cases) {
    auto document = [&](uint64_t threshold, size_t threads) {
      return registry_document(c.text, threshold, threads, c.text, c.name);
    };
    const std::string sequential = document(std::numeric_limits<uint64_t>::max(), 1);
    // The sequential road's own passes on more threads than one (the pool's default: one per MiB begun).
    EXPECT_TRUE(document(std::numeric_limits<uint64_t>::max(), 0) == sequential) << c.name << ", sequential, the pool's threads";
    for (size_t threads : {2, 8}) {
      EXPECT_TRUE(document(1048576, threads) == sequential) << c.name << ", " << threads << " threads";
    }
  }
}

// A warning-dense compiler log: the compiler plugin writes its records with path keys that live only in
// the text (each block's own), thousands of them named again and again across the chunks. The parallel
// road numbers them again as the sequential road draws them, with any number of threads. The records are
// written in a standard form, so the document is compared, not the text it restores.
TEST(CompressionPipeline, TextOnlyKeysOfAWarningDenseLogAreNumberedAsOnTheSequentialRoad) {
  std::string text;
  for (int i = 0; text.size() < 1300 * 1024; ++i) {
    text += "/home/u/proj/src/mod" + std::to_string(i % 17) + ".cpp:" + std::to_string(i % 900 + 1) +
            ":5: warning: unused variable 'v" + std::to_string(i % 50) + "' [-Wunused-variable]\n[ " +
            std::to_string(i % 100) + "%] Building CXX object src/CMakeFiles/m.dir/mod" + std::to_string(i % 17) +
            ".cpp.o\n";
  }
  auto document = [&](uint64_t threshold, size_t threads) {
    CompressionPipeline pipeline(config_with(threshold), registry::get_plugins(), core::metrics::MetricsCollector{});
    pipeline.set_parallel_threads(threads);
    auto out = pipeline.compress_str(text);
    EXPECT_TRUE(out.has_value()) << threads << " threads";
    if (!out) return std::string();
    EXPECT_NE(joined_text(*out).find("$P"), std::string::npos);
    out->metadata.slice_count = 0;
    return document_without_time(*out);
  };
  const std::string sequential = document(UINT64_MAX, 0);
  ASSERT_FALSE(sequential.empty());
  EXPECT_TRUE(api::decompress(sequential).ok);
  for (size_t threads : {1, 3, 8}) EXPECT_TRUE(document(1, threads) == sequential) << threads << " threads";
}

TEST(CompressionPipeline, RunnerStampsInLaterChunksAreShortenedFromTheBaseTheirChunkWasNotGiven) {
  // Build lines fill most chunks; a CI runner's stamps stand in a few of them: one line far from the
  // next, or a run of them in the last chunks. Each stamped line is written as its offset from the text's
  // first, whichever chunk holds it, with any number of threads, and its stamp comes back as written.
  auto stamp = [](int tenths) {
    char s[40];
    std::snprintf(s, sizeof(s), "2024-05-01T09:%02d:%02d.%d000000Z", (tenths / 600) % 60, (tenths / 10) % 60, tenths % 10);
    return std::string(s);
  };
  auto build_line = [](int i) {
    return "[" + std::to_string(i) + "/40000] Building CXX object src/x/CMakeFiles/x.dir/f" + std::to_string(i % 500) +
           ".cpp.o\n";
  };
  std::string far_apart;
  for (int i = 0; far_apart.size() < 1400 * 1024; ++i) {
    if (i == 2000) far_apart += stamp(0) + " first stamped line\n";
    if (i == 21000) far_apart += stamp(10005) + " last stamped line\n";
    far_apart += build_line(i);
  }
  std::string late_run;
  for (int i = 0; late_run.size() < 1100 * 1024; ++i) late_run += build_line(i);
  for (int t = 0; late_run.size() < 1400 * 1024; ++t) late_run += stamp(t) + " step " + std::to_string(t) + "\n";
  const struct {
    const char* name;
    const std::string& text;
    std::string written;  // a stamped line past the first, as the document writes it
    std::string line;     // that line as the text holds it
  } cases[] = {
      {"two stamps far apart", far_apart, "[T+1000.5s] last stamped line\n", stamp(10005) + " last stamped line\n"},
      {"a run of stamps at the end", late_run, "[T+0.1s] step 1\n", stamp(1) + " step 1\n"}};
  for (const auto& c : cases) {
    std::string first;
    for (size_t threads : {1, 2, 8}) {
      CompressionPipeline pipeline(config_with(1048576), registry::get_plugins(), core::metrics::MetricsCollector{});
      pipeline.set_parallel_threads(threads);
      auto out = pipeline.compress_str(c.text);
      ASSERT_TRUE(out.has_value()) << c.name;
      EXPECT_EQ(out->metadata.slice_count, 0u) << c.name;  // the parallel road
      EXPECT_NE(joined_text(*out).find(c.written), std::string::npos) << c.name << ", " << threads << " threads";
      EXPECT_NE(restore(*out, registry::get_plugins()).find(c.line), std::string::npos) << c.name << ", " << threads;
      const std::string doc = document_without_time(*out);
      if (first.empty()) first = doc;
      EXPECT_TRUE(doc == first) << c.name << ", " << threads << " threads";
    }
  }
}

TEST(CompressionPipeline, TextRunsReachingAcrossChunkEndsAreJoinedOnTheParallelRoad) {
  // A run of plain text may begin in one chunk and end chunks later: the parallel road joins it into the
  // one text the sequential road writes, whichever chunks hold the references around it.
  const std::string repeated = "connection reset by peer while reading the response header from upstream\n";
  auto with_repeats_at = [&](std::initializer_list<double> places) {
    std::string text = prose(1300 * 1024, "plain");
    // Cut at line starts, from the back so the places before stay where they were.
    std::vector<double> at(places);
    std::sort(at.rbegin(), at.rend());
    for (double p : at) {
      size_t cut = static_cast<size_t>(p * static_cast<double>(text.size()));
      cut = cut == 0 ? 0 : text.rfind('\n', cut - 1) + 1;
      text.insert(cut, repeated + repeated);
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"no reference anywhere", prose(1300 * 1024, "plain") + "\n"},
      {"references in the first and the last chunk only", with_repeats_at({0.01, 0.99})},
      {"references at the very start and end", with_repeats_at({0.0, 0.5}) + repeated},
      {"references in every other chunk", with_repeats_at({0.05, 0.2, 0.33, 0.5, 0.61, 0.77, 0.9})},
  };
  for (const Case& c : cases) {
    auto document = [&](uint64_t threshold, size_t threads) {
      return registry_document(c.text, threshold, threads, c.text, c.name, [&](const CompressionOutput& out) {
        for (size_t i = 1; i < out.tokens.size(); ++i) {
          EXPECT_FALSE(out.tokens[i - 1].is_text() && out.tokens[i].is_text()) << c.name << ": texts side by side at " << i;
        }
      });
    };
    const std::string sequential = document(std::numeric_limits<uint64_t>::max(), 1);
    for (size_t threads : {1, 3, 8}) {
      EXPECT_TRUE(document(1048576, threads) == sequential) << c.name << ", " << threads << " threads";
    }
  }
}

TEST(CompressionPipeline, BytesThatAreNoUtf8InEveryChunkComeBackRepairedAsOnTheSequentialRoad) {
  // Stray bytes all over a text of many chunks, in lines long enough to go by reference and in lines that
  // repeat: each chunk is repaired once, as it is cut, and the document is the sequential road's.
  std::string text;
  for (int i = 0; text.size() < 1400 * 1024; ++i) {
    text += "worker " + std::to_string(i % 9) + " wrote a stray \xff byte into its report of the night\n";
    text += "request " + std::to_string(i) + " was answered with \xc3\xa9t\xc3\xa9 and a cut \xe2\x82 sign\r\n";
    if (i % 5 == 0) text += "[" + std::to_string(i % 100) + "%] Building CXX object src/\xfe" + std::to_string(i % 7) + ".cpp.o\n";
    // Stamped lines, the first of them far into the text, with stray bytes after the stamp.
    if (i > 9000 && i % 3 == 0) {
      text += "[2024-05-01T11:00:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "Z] event \xff done\n";
    }
  }
  const std::string repaired = ql::core::utils::to_valid_utf8(text);
  ASSERT_NE(repaired, text);
  auto document = [&](uint64_t threshold, size_t threads) {
    return registry_document(text, threshold, threads, repaired, "stray bytes");
  };
  const std::string sequential = document(std::numeric_limits<uint64_t>::max(), 1);
  for (size_t threads : {1, 4}) EXPECT_TRUE(document(1048576, threads) == sequential) << threads << " threads";
}

// A rewrite that writes bare line feeds into a slice of both kinds of line end gets each line's own back:
// a kept line ends like the text's next line of its content (its first one once all are passed), and lines
// written in place of others end like the last line they replace. Rewrites that keep lines in order, move
// one, repeat one and write new ones, the first line out of order at the start, the middle and the end.
TEST(CompressionPipeline, RewrittenLinesGetTheirOwnLineEndsBack) {
  const std::string dropped = "a long line that every rewrite below leaves out of what it writes, word for word";
  const std::string text = "alpha\r\nbeta\ngamma\r\ndelta\n" + dropped + "\r\nomega\n";
  struct Case {
    std::string_view rewrite, expected;
  };
  const Case cases[] = {
      {"alpha\ngamma\ndelta\nomega\n", "alpha\r\ngamma\r\ndelta\nomega\n"},              // lines dropped
      {"delta\nalpha\nomega\n", "delta\nalpha\r\nomega\n"},                              // a line moved up
      {"alpha\nalpha\nbeta\nomega\n", "alpha\r\nalpha\r\nbeta\nomega\n"},                // a line repeated
      {"alpha\nnew one\nnew two\ndelta\nomega\n", "alpha\r\nnew one\nnew two\r\ndelta\nomega\n"},  // written lines
      {"beta\nalpha\nbeta\nomega\n", "beta\nalpha\r\nbeta\nomega\n"},                    // passed copies
      {"alpha\nbeta\ngamma\ndelta\nomega\nalpha\n", "alpha\r\nbeta\ngamma\r\ndelta\nomega\nalpha\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rewrite));
    Spec rewriter;
    rewriter.name = "rewriter";
    rewriter.detect = [](const Slice&) { return Detection{true, 0.9f}; };
    const std::string rewrite(c.rewrite);
    rewriter.compress = [rewrite](const Slice&, auto&) { return std::vector<Token>{Token::text(rewrite)}; };
    EXPECT_EQ(joined_text(run(text, config_with(), plugins_of({rewriter}))), c.expected);
  }
}

namespace {

// The decisions of the shares' passes, each part ascending and no line in two parts, merged into one list
// ascending by line, each line with its own part's key: parts empty, alone, interleaved line by line, and
// with lines far apart.
TEST(DedupDecisionsMerge, TakesEveryPartsLinesInLineOrderWithTheirKeys) {
  using core::compression_pipeline::DedupDecisions;
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> lines;  // each part's lines
  };
  const std::vector<Case> cases = {
      {"no decisions", {{}, {}, {}}},
      {"one part", {{}, {0, 4, 9}, {}}},
      {"interleaved", {{0, 3, 6}, {1, 4, 7}, {2, 5, 8}}},
      {"far apart", {{70000}, {}, {5, 200000}, {0}}},
      {"one line each", {{12}, {11}, {10}}},
  };
  for (const Case& c : cases) {
    std::vector<DedupDecisions> parts(c.lines.size());
    std::vector<std::pair<uint32_t, std::string>> expected;
    for (size_t p = 0; p < c.lines.size(); ++p) {
      for (uint32_t line : c.lines[p]) {
        const std::string key = "$M" + std::to_string(p) + "_" + std::to_string(line);
        parts[p].push_back(line, key);
        expected.emplace_back(line, key);
      }
    }
    std::ranges::sort(expected);
    const DedupDecisions merged = DedupDecisions::merged(parts);
    std::vector<std::pair<uint32_t, std::string>> got;
    for (size_t i = 0; i < merged.size(); ++i) got.emplace_back(merged.line(i), std::string(merged.key(i)));
    EXPECT_EQ(got, expected) << c.name;
  }
}

}  // namespace
