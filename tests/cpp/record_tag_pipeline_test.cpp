// The record-tag escape through whole compress/decompress calls: a plugin that declares a tag only ever
// decodes the records it wrote, on every road, whatever the user's lines hold.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/rehydration_pipeline/types.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/text_utils.hpp"
#include "registry.hpp"

namespace {

using namespace ql;
using core::compression_pipeline::CompressionPipeline;
using core::compression_pipeline::PipelineConfig;
using core::output::CompressionOutput;
using core::output::Token;
using core::plugin_dispatcher::CompressOutcome;
using core::plugin_dispatcher::CompressResult;
using core::plugin_dispatcher::Detection;
using core::plugin_dispatcher::Plugin;
using core::plugin_dispatcher::PluginList;
using core::text_slicer::Slice;

constexpr std::string_view kTag = "#REC|";
constexpr std::string_view kWord = "shout it out loud and clear: ";

// Writes every line "shout it out loud and clear: <x>" as the record "#REC|<x>" (fewer tokens to read) and
// reads it back; every other line is kept.
class TagPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "tagger"; }
  uint8_t priority() const override { return 1; }
  Detection detect(const Slice&) const override { return {true, 0.99f}; }
  CompressOutcome compress(const Slice& slice, core::dictionary_engine::DictionaryEngine&,
                           core::dedup_engine::DedupEngine&, core::utils::Arena&) const override {
    auto out = core::utils::rewrite_lines(slice.view(), [](std::string_view line, std::string& to) {
      if (!line.starts_with(kWord)) return false;
      to.append(kTag);
      to.append(line.substr(kWord.size()));
      return true;
    });
    return CompressResult::of({Token::text(out ? std::move(*out) : std::string(slice.view()))}, name());
  }
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const override {
    auto out = core::utils::rewrite_lines(text, [](std::string_view line, std::string& to) {
      if (!line.starts_with(kTag)) return false;
      to.append(kWord);
      to.append(line.substr(kTag.size()));
      return true;
    });
    return out ? std::move(*out) : std::string(text);
  }
  std::vector<std::string_view> record_tags() const override { return {kTag}; }
};

PluginList with_tagger() {
  PluginList list;
  list.push_back(std::make_unique<TagPlugin>());
  for (auto& p : registry::get_plugins()) list.push_back(std::move(p));
  return list;
}

std::string round_trip(const std::string& text, uint64_t threshold, std::string* stored = nullptr) {
  PipelineConfig config = api::default_pipeline_config();
  config.parallel_threshold = threshold;
  CompressionPipeline pipeline(std::move(config), with_tagger(), core::metrics::MetricsCollector{});
  pipeline.set_parallel_threads(4);
  auto out = pipeline.compress_str(text);
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  if (stored != nullptr) {
    for (const auto& t : out->tokens) *stored += t.value();
    for (const auto& [k, v] : out->dictionary.macros) *stored += v;
  }
  core::rehydration_pipeline::RehydrationPipeline rehydrate(out->dictionary, with_tagger(), true);
  auto restored = rehydrate.rehydrate(*out);
  EXPECT_TRUE(restored.has_value());
  return restored ? std::move(restored).value() : std::string();
}

// Distinct filler lines of about `n` bytes, each ending in a line feed.
std::string filler(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "plain filler line number " + std::to_string(i) + " of the text\n";
  return s;
}

struct Road {
  const char* name;
  size_t pad;
  uint64_t threshold;
};
constexpr Road kRoads[] = {{"short", 0, 1048576}, {"sequential", 3000, 1048576}, {"parallel", 6000, 1}};

TEST(RecordTagPipeline, UserLinesThatLookLikeRecordsComeBackOnEveryRoad) {
  const std::string cases[] = {
      "#REC|a user line\n",
      "\\#REC|one backslash\n\\\\#REC|two\n",
      "shout loud\n#REC|quiet\nshout again",
      "x #REC|mid-line\n#REC|",
      "junk\r#REC|after a carriage return\n",
      "\t#REC|after a tab\n  #REC|after blanks\n",
      "#REC|repeated\n#REC|repeated\n#REC|repeated\n#REC|repeated\n",
  };
  for (const Road& road : kRoads) {
    for (const std::string& body : cases) {
      const std::string text = filler(road.pad) + body;
      EXPECT_EQ(round_trip(text, road.threshold), text) << road.name << ": " << body;
    }
  }
}

TEST(RecordTagPipeline, StrippedEscapesDoNotMakeARecord) {
  // Stripping terminal escapes is a clean-up the engine makes anyway; it must not turn a user's line
  // into a record its plugin then rewrites.
  const std::string body = "\x1b[1m#REC|bold\x1b[0m\n[0m#REC|bare colour\n#RE\x1b[0mC|split tag\n";
  for (const Road& road : kRoads) {
    const std::string text = filler(road.pad) + body;
    const std::string restored = round_trip(text, road.threshold);
    EXPECT_EQ(restored, core::utils::strip_ansi(text)) << road.name;
    EXPECT_EQ(restored.find("shout"), std::string::npos) << road.name;
  }
}

TEST(RecordTagPipeline, RecordsAreWrittenAndUserLinesStoredEscaped) {
  std::string stored;
  const std::string text = std::string(kWord) + "hello\n#REC|mine\n";
  EXPECT_EQ(round_trip(text, 1048576, &stored), text);
  EXPECT_NE(stored.find("#REC|hello"), std::string::npos);
  EXPECT_NE(stored.find("\\#REC|mine"), std::string::npos);
}

TEST(RecordTagPipeline, PluginsWithoutTagsLeaveBackslashLinesAlone) {
  // The default plugin list declares no tag today: a user's backslashes are never touched.
  const std::string text = "\\#REC|x\n\\\\y\n";
  auto doc = api::compress(text);
  ASSERT_TRUE(doc.ok);
  auto back = api::decompress(doc.text);
  ASSERT_TRUE(back.ok);
  EXPECT_EQ(back.text, text);
}

}  // namespace
