// Cost of the version-control plugin, one core, sequential road (parallel split off).
//
//   bench_vcs [repeats] [with|without|detect|outputs|echoed]
//
// Rows: the module's compress of a 4 MiB build log with and without the vcs plugin in the list (the
// plugin's detect runs on every slice; target: at most 3% slower), and of 4 MiB of echoed command
// outputs (target: 50 MB/s or more), plus the plugin's own detect and compress over those outputs and
// its detect time measured inside the build-log road. The optional mode runs one piece alone (for perf).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "bench_compress.hpp"
#include "bench_inputs.hpp"
#include "api.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/output/json.hpp"
#include "plugins/vcs_plugin/types.hpp"
#include "registry.hpp"

namespace {

using ql::bench::best_seconds;

using namespace ql;
using Clock = std::chrono::steady_clock;
// The least size of both inputs built in main, 4,194,304 bytes; the rates divide by each text's
// real size, not by this constant.
constexpr size_t kSize = size_t{4} << 20;

// Whole lines are appended until kSize is reached, so the text ends in a complete line and runs
// past kSize by less than one line buffer. The generator is seeded anew on each call, so within
// one build a seed repeats its text and two runs measure the same input.
std::string build_log(uint32_t seed) {
  std::mt19937 rng(seed);
  const char* dirs[] = {"lexer", "codegen", "optimizer", "runtime", "parser", "driver"};
  std::string s;
  // The last line starts below kSize and brings at most 511 characters, so the extra 512 bytes
  // keep the string from reallocating while it grows.
  s.reserve(kSize + 512);
  char line[512];
  for (unsigned i = 0; s.size() < kSize; ++i) {
    const char* d = dirs[rng() % 6];
    // Of eight draws, one gives a compiler warning, one a make line, one a configure line and five
    // a build step. The configure line opens and closes with an extra line feed, which puts blank
    // lines into the log. The paragraph loop in main cuts at them; without this case the whole log
    // would be one paragraph.
    switch (rng() % 8) {
      case 0:
        std::snprintf(line, sizeof line, "src/%s/%s_%u.cpp:%u:%u: warning: unused variable 'tmp%u' [-Wunused-variable]\n",
                      d, d, rng() % 300, rng() % 900, rng() % 80, rng() % 50);
        break;
      case 1:
        std::snprintf(line, sizeof line, "make[%u]: Entering directory '/home/ci/work/build/src/%s'\n", rng() % 4, d);
        break;
      case 2:
        std::snprintf(line, sizeof line, "\n-- Configuring target %s_%u done\n\n", d, rng() % 300);
        break;
      default:
        std::snprintf(line, sizeof line, "[%4u/%u] Building CXX object src/%s/CMakeFiles/%s.dir/%s_%u.cpp.o\n",
                      i % 9000, 9000, d, d, d, rng() % 300);
    }
    s += line;
  }
  return s;
}

// Decimal megabytes, not MiB: 4,194,304 bytes in 0.05 s give 83.9.
double mbs(size_t bytes, double seconds) { return static_cast<double>(bytes) / 1e6 / seconds; }

uint64_t g_slices = 0;  // slices of the last pipeline run

// The vcs plugin with its detect calls counted and timed, to measure its share of a road exactly.
class TimedVcs final : public core::plugin_dispatcher::Plugin {
 public:
  // Mutable because detect is const. Both counters are plain variables without a lock, so they add
  // up correctly only while detect calls do not overlap; main raises the parallel threshold before
  // it uses this class.
  mutable uint64_t calls = 0;
  mutable double seconds = 0;
  std::string_view name() const override { return inner_.name(); }
  uint8_t priority() const override { return inner_.priority(); }
  // The detection is kept in a local so that the clock is read after the inner call and before
  // returning. Times add up over all calls; nothing resets them, so one object serves one
  // measurement.
  core::plugin_dispatcher::Detection detect(const core::plugin_dispatcher::Slice& slice) const override {
    const auto t0 = Clock::now();
    auto d = inner_.detect(slice);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ++calls;
    return d;
  }
  // Forwarded without timing: the measured share is that of detect alone, and the compress time
  // counts only in the road's total.
  core::plugin_dispatcher::CompressOutcome compress(const core::plugin_dispatcher::Slice& slice,
                                                    core::dictionary_engine::DictionaryEngine& dict,
                                                    core::dedup_engine::DedupEngine& dedup,
                                                    core::utils::Arena& arena) const override {
    return inner_.compress(slice, dict, dedup, arena);
  }
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& d) const override {
    return inner_.decompress(text, d);
  }
  // The answer is fixed here and not asked of inner_, so it does not follow if the plugin's own
  // answer changes.
  bool decompress_is_identity() const override { return true; }

 private:
  plugins::vcs_plugin::VcsPlugin inner_;
};

// The flag becomes a list of names to leave out: empty keeps every plugin, {"vcs"} drops this one.
// The plugin list is built inside the timed function, so its construction counts on both sides of
// the comparison, while the json buffer is kept from run to run.
double pipeline_seconds(const std::string& text, int repeats, bool with_vcs) {
  const std::vector<std::string_view> without = with_vcs ? std::vector<std::string_view>{}
                                                         : std::vector<std::string_view>{"vcs"};
  std::string json;
  return best_seconds(repeats, [&] {
    g_slices = ql::bench::sequential_compress(text, ql::bench::plugins_without(without), &json).metadata.slice_count;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // The mode is read from argv[2], so a repeat count has to come before it.
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string log = build_log(3);
  const std::string outputs = ql::bench::vcs_echoed_outputs(kSize, 5);
  (void)api::compress("warm up\ngit status\nOn branch main\n");
  if (argc > 2 && std::string(argv[2]) == "outputs") {
    // Detection and compression alone over the echoed outputs' paragraphs, for profiling.
    plugins::vcs_plugin::VcsPlugin plugin{plugins::vcs_plugin::VcsSettings{}};
    // Each run starts with an empty manager and engine. Kept across runs, the dictionary would
    // already hold the entries of the first run, and the best time would be that of a filled
    // dictionary.
    const double t = best_seconds(repeats, [&] {
      auto manager = core::dictionary_manager::DictionaryManager::create();
      auto engine = core::dictionary_engine::DictionaryEngine::with_manager(manager);
      for (size_t pos = 0; pos < outputs.size();) {
        size_t end = outputs.find("\n\n", pos);
        if (end == std::string::npos) end = outputs.size();
        // The view keeps one of the two line feeds. For "ab\n\ncd" the first view is "ab\n" and
        // pos moves to 4; there end becomes 6, substr cuts the excess length down to "cd", and pos
        // 8 ends the loop.
        const std::string_view p = std::string_view(outputs).substr(pos, end - pos + 1);
        if (plugin.detect_text(p).claims) (void)plugin.compress_text(p, engine);
        pos = end + 2;
      }
    });
    std::printf("detect + compress over echoed outputs: %.1f MB/s\n", mbs(outputs.size(), t));
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "detect") {
    // Detection alone over the build log's lines, for profiling.
    plugins::vcs_plugin::VcsPlugin plugin{plugins::vcs_plugin::VcsSettings{}};
    size_t claims = 0;
    const double t = best_seconds(repeats, [&] {
      for (size_t pos = 0; pos < log.size();) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        // One more than the distance to the line feed, so the line is weighed with its line feed;
        // at the end of the text substr clamps the length.
        claims += plugin.detect_text(std::string_view(log).substr(pos, end - pos + 1)).claims ? 1 : 0;
        pos = end + 1;
      }
    });
    std::printf("detect per line: %.1f MB/s (%zu claims)\n", mbs(log.size(), t), claims);
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "echoed") {
    // The module's road over the echoed outputs alone, for profiling.
    const double t = pipeline_seconds(outputs, repeats, true);
    std::printf("pipeline compress, echoed command outputs: %.1f MB/s\n", mbs(outputs.size(), t));
    return 0;
  }
  // Any other mode word ends up here. Only the exact word "with" keeps the plugin in the list;
  // another word measures the side without it.
  if (argc > 2) {
    // One side only ("with" / "without"), for instruction counts under perf stat.
    const double t = pipeline_seconds(log, repeats, std::string(argv[2]) == "with");
    std::printf("pipeline compress, build log, %s vcs: %.1f MB/s\n", argv[2], mbs(log.size(), t));
    return 0;
  }

  // Interleaved, best of each: a loaded machine drifts less between neighbouring runs.
  double without = std::numeric_limits<double>::max(), with = without;
  for (int r = 0; r < repeats; ++r) {
    // One run per call, because the minimum is taken here and not inside pipeline_seconds.
    without = std::min(without, pipeline_seconds(log, 1, false));
    with = std::min(with, pipeline_seconds(log, 1, true));
  }
  // Seconds are compared, not rates: 0.050 s without and 0.051 s with the plugin make 2.0%, within
  // the target. The figure is negative when the side with the plugin was faster.
  const double slowdown = (with / without - 1.0) * 100.0;
  std::printf("pipeline compress, build log, without vcs   %8.1f MB/s\n", mbs(log.size(), without));
  std::printf("pipeline compress, build log, with vcs      %8.1f MB/s   slowdown %+5.1f%%  target <= 3%%  %s\n",
              mbs(log.size(), with), slowdown, slowdown <= 3.0 ? "ok" : "ABOVE");

  const double echoed = pipeline_seconds(outputs, repeats, true);
  const double echoed_without = pipeline_seconds(outputs, repeats, false);
  std::printf("pipeline compress, echoed command outputs   %8.1f MB/s   target >= 50  %s   (without vcs %.1f MB/s)\n",
              mbs(outputs.size(), echoed), mbs(outputs.size(), echoed) >= 50 ? "ok" : "BELOW",
              mbs(outputs.size(), echoed_without));
  bool exact = false;
  std::string doc = api::compress(outputs).text;
  // The comparison with the input runs inside the timed function, so its cost is part of the
  // figure. The rate is taken over the restored text's size, not over the document's.
  const double d = best_seconds(repeats, [&] { exact = api::decompress(doc).text == outputs; });
  std::printf("pipeline decompress, echoed command outputs %8.1f MB/s   (exact: %s; the generic pass adds its headers)\n", mbs(outputs.size(), d), exact ? "yes" : "no");

  // The plugin alone, paragraph by paragraph as the main road hands them over.
  plugins::vcs_plugin::VcsPlugin plugin{plugins::vcs_plugin::VcsSettings{}};
  // Cut before the clock starts, so the two rows below do not pay for the search. The views point
  // into outputs, which must stay unchanged while they are used, and here they carry no trailing
  // line feed.
  std::vector<std::string_view> paragraphs;
  for (size_t pos = 0; pos < outputs.size();) {
    size_t end = outputs.find("\n\n", pos);
    if (end == std::string::npos) end = outputs.size();
    paragraphs.push_back(std::string_view(outputs).substr(pos, end - pos));
    pos = end + 2;
  }
  size_t claimed = 0;
  const double det = best_seconds(repeats, [&] {
    // Reset in each run, so the printed count is that of one pass whatever the number of repeats.
    claimed = 0;
    for (auto p : paragraphs) claimed += plugin.detect_text(p).claims ? 1 : 0;
  });
  std::printf("plugin detect, echoed outputs               %8.1f MB/s   (%zu of %zu paragraphs claimed)\n",
              mbs(outputs.size(), det), claimed, paragraphs.size());
  const double comp = best_seconds(repeats, [&] {
    auto manager = core::dictionary_manager::DictionaryManager::create();
    auto engine = core::dictionary_engine::DictionaryEngine::with_manager(manager);
    // Every paragraph is compressed, claimed or not, unlike in the "outputs" mode, which asks
    // detect first. The two figures therefore measure different work.
    for (auto p : paragraphs) (void)plugin.compress_text(p, engine);
  });
  std::printf("plugin compress, echoed outputs             %8.1f MB/s\n", mbs(outputs.size(), comp));
  size_t log_paragraphs = 0;
  const double det_log = best_seconds(repeats, [&] {
    log_paragraphs = 0;
    for (size_t pos = 0; pos < log.size();) {
      // Here the search for blank lines is inside the timed function, so the time per paragraph
      // includes finding it.
      size_t end = log.find("\n\n", pos);
      if (end == std::string::npos) end = log.size();
      (void)plugin.detect_text(std::string_view(log).substr(pos, end - pos));
      ++log_paragraphs;
      pos = end + 2;
    }
  });
  const double per_slice = det_log / static_cast<double>(log_paragraphs);
  std::printf("plugin detect, build log paragraphs         %8.1f MB/s   (%.0f ns per paragraph)\n",
              mbs(log.size(), det_log), per_slice * 1e9);
  // The plugin's share of the build-log road: its detect calls timed inside one sequential road.
  {
    auto config = api::default_pipeline_config();
    // With the largest possible threshold the log stays below it and is not split, which the
    // unlocked counters of TimedVcs need.
    config.parallel_threshold = std::numeric_limits<uint64_t>::max();
    auto plugins = registry::get_plugins();
    auto timed = std::make_unique<TimedVcs>();
    // Taken before the pointer is moved into the list, since timed is empty afterwards. The probe
    // owns nothing and is valid only while the pipeline holds the plugin, so its figures are read
    // inside this block.
    const TimedVcs* probe = timed.get();
    for (auto& p : plugins) {
      // The replacement takes the place of the plugin it wraps, so the order of the list is
      // unchanged. It can be given away once: the list must hold a single plugin named "vcs".
      if (p->name() == "vcs") p = std::move(timed);
    }
    core::compression_pipeline::CompressionPipeline pipeline(config, std::move(plugins),
                                                             core::metrics::MetricsCollector({100, true, true, true, true}));
    const auto t0 = Clock::now();
    auto out = pipeline.compress_str(log);
    const double total = std::chrono::duration<double>(Clock::now() - t0).count();
    // Both times come from the same single run: 0.002 s of detect in a road of 0.1 s is a share of
    // 2%.
    const double share = probe->seconds / total * 100.0;
    std::printf("vcs detect share of the build-log road     %8.2f%%   (%llu calls, %.0f ns each)  target <= 3%%  %s\n",
                share, static_cast<unsigned long long>(probe->calls), probe->seconds / probe->calls * 1e9,
                share <= 3.0 ? "ok" : "ABOVE");
  }
  return 0;
}
