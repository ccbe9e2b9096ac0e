// Throughput of the Rust/Go and Bazel plugins.
//
//   bench_rust_go [repeats]
//
// - rust_go compress of 4 MiB of cargo output (builds with warnings and repeated error codes, test runs),
//   the plugin alone on one slice through a dictionary manager;
// - sequential compress of that log through the whole registry, with and without the two plugins;
// - bazel compress of 4 MiB of build and test output;
// - both decoders over 4 MiB of text that holds none of their records (what every document pays).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "bench_compress.hpp"
#include "core/dedup_engine/dedup_engine.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "plugins/bazel_plugin/types.hpp"
#include "plugins/rust_go_plugin/types.hpp"

namespace {

using namespace ql;
using Clock = std::chrono::steady_clock;
constexpr size_t kSize = size_t{4} << 20;
// A double, so that sizes divided by it keep their fraction. Rates here are divided by it too, so
// one printed MB is 1,048,576 bytes.
constexpr double kMiB = 1024.0 * 1024.0;

// Builds the log in rounds, even ones a build and odd ones a test run. The fixed seed repeats the
// same log on every run of a binary, which keeps its figures comparable.
std::string cargo_log() {
  std::mt19937 rng(24);
  static const char* kWords[] = {"config", "buffer", "handle", "state", "entry", "value", "index", "parser"};
  static const char* kCodes[] = {"E0308", "E0425", "E0599", "E0382"};
  std::string s;
  s.reserve(kSize + 8192);
  // Size is checked only between rounds, so the log ends with a complete build or test run and
  // overshoots by up to one round.
  for (unsigned round = 0; s.size() < kSize; ++round) {
    if (round % 2 == 0) {
      // The count is drawn once, in the loop's initialiser, giving 150 to 399 lines; drawing it in
      // the condition would change the bound at every step.
      for (unsigned i = 0, n = 150 + rng() % 250; i < n; ++i)
        s += "   Compiling crate-" + std::to_string(i) + " v0." + std::to_string(rng() % 30) + ".1\n";
      for (unsigned i = 0, n = 20 + rng() % 40; i < n; ++i) {
        // Name and line number are drawn once and reused, because one warning repeats them: the
        // name three times, the number in both the arrow line and the gutter. Numbers run from 3
        // to 402.
        const std::string w = kWords[rng() % 8];
        const std::string line = std::to_string(3 + rng() % 400);
        s += "warning: unused variable: `" + w + "`\n   --> crates/core/src/lib.rs:" + line + ":9\n    |\n" + line +
             " |     let " + w + " = compute();\n    |         ^^^^ help: prefix it with an underscore: `_" + w +
             "`\n    |\n    = note: `#[warn(unused_variables)]` on by default\n\n";
      }
      // Gives 0 to 9 errors, so some builds have none. With only four codes to draw from, the same
      // code recurs many times across the log.
      for (unsigned i = 0, n = rng() % 10; i < n; ++i) {
        s += std::string("error[") + kCodes[rng() % 4] + "]: mismatched types\n  --> crates/server/src/net/client.rs:" +
             std::to_string(rng() % 300) + ":5\n   |\n12 |     let x = v.len();\n   |             ^^^^^^^ expected "
             "`u32`, found `usize`\n\n";
      }
      s += "    Finished dev [unoptimized + debuginfo] target(s) in 12.3s\n";
    } else {
      // From 30 to 119 tests; the same count goes into the "running" line, the loop and the result
      // line.
      const unsigned n = 30 + rng() % 90;
      s += "     Running unittests src/lib.rs (target/debug/deps/core-0123456789abcdef)\n\nrunning " +
           std::to_string(n) + " tests\n";
      for (unsigned i = 0; i < n; ++i)
        s += std::string("test ") + kWords[rng() % 8] + "::tests::case_" + std::to_string(i) +
             (rng() % 30 == 0 ? " ... FAILED\n" : " ... ok\n");
      s += "\ntest result: ok. " + std::to_string(n) + " passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; "
           "finished in 0.12s\n\n";
    }
  }
  return s;
}

// Writes one progress line per step and mixes in rarer lines at fixed intervals, so their
// positions do not depend on the random draws.
std::string bazel_log() {
  std::mt19937 rng(7);
  std::string s = "$ bazel build //...\nINFO: Analyzed 120 targets (0 packages loaded, 0 targets configured).\n";
  s.reserve(kSize + 4096);
  for (unsigned n = 0; s.size() < kSize; ++n) {
    s += "[" + std::to_string(n) + " / 90000] Compiling src/app/module_" + std::to_string(rng() % 900) + ".cc\n";
    // The three interval tests are independent: step 100 adds only this pair, step 300 also adds a
    // test result, and step 600 adds all three kinds.
    if (n % 50 == 0) s += "Loading: 3 packages loaded\nAnalyzing: target //app:bin_" + std::to_string(n) + "\n";
    if (n % 200 == 0) s += "Target //app:bin_" + std::to_string(n) + " up-to-date:\n  bazel-bin/app/bin\n";
    if (n % 300 == 0) s += "//pkg:test_" + std::to_string(n) + " PASSED in 0.4s\n";
  }
  return s + "INFO: Elapsed time: 12.3s\nINFO: Build completed successfully, 900 total actions\n";
}

// Ordinary text holding none of the decoders' records; with `keys`, every fourth line names a path key
// (as other plugins leave them) in an indented "file:line" shape the decoder has to look at.
std::string plain_log(bool keys) {
  std::mt19937 rng(3);
  std::string s;
  s.reserve(kSize + 256);
  for (unsigned n = 0; s.size() < kSize; ++n) {
    s += "2024-05-01 10:00:00 INFO worker-" + std::to_string(rng() % 16) + " handled request id=" +
         std::to_string(rng()) + " in " + std::to_string(rng() % 900) + "ms\n";
    // Key numbers run from 2 to 10, so none equals the $P1 that main puts in the dictionary. $P10
    // does begin with the same characters, so a decoder has to read the whole number to tell them
    // apart.
    if (keys && n % 4 == 0) s += "    at $P" + std::to_string(2 + rng() % 9) + "/handler.go:" + std::to_string(n % 300) + "\n";
  }
  return s;
}

using bench::best_seconds;

// Times the plugin on the whole text as one slice and gives the output size of the last repeat
// through out_size.
double plugin_compress_seconds(const core::plugin_dispatcher::Plugin& plugin, const std::string& text, int repeats,
                               size_t& out_size) {
  return best_seconds(repeats, [&] {
    // Manager, dictionary, dedup engine and arena are made anew in every repeat, so no pass
    // profits from entries an earlier one left. Their construction is part of the measured time.
    auto manager = core::dictionary_manager::DictionaryManager::create();
    auto dict = core::dictionary_engine::DictionaryEngine::with_manager(manager);
    core::dedup_engine::DedupEngine dedup;
    core::utils::Arena arena;
    core::text_slicer::Slice slice;
    // The slice refers to the caller's text without a copy, so the text must stay alive and
    // unchanged throughout the call.
    slice.text = core::utils::CowText::borrowed(text);
    auto outcome = plugin.compress(slice, dict, dedup, arena);
    // A failed compress gives size 0, which shows as 0.0% in the report. On success only the first
    // token is measured, so there must be at least one.
    out_size = outcome.ok() ? outcome.value().tokens[0].value().size() : 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Zero, negative or non-numeric arguments become one repeat, so a time is always measured.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const plugins::rust_go_plugin::RustGoPlugin rust_go;
  const plugins::bazel_plugin::BazelPlugin bazel;

  const std::string cargo = cargo_log();
  size_t out = 0;
  double t = plugin_compress_seconds(rust_go, cargo, repeats, out);
  std::printf("rust_go compress, %.1f MiB cargo log: %.1f MB/s (out %.1f%% of in)\n", cargo.size() / kMiB,
              cargo.size() / kMiB / t, 100.0 * out / cargo.size());

  // Wall time, and the processor time of one call (what a shared, busy machine distorts least).
  const auto cpu_seconds = [&](const std::vector<std::string_view>& without) {
    // Clock readings are taken around a single call whose returned wall time is ignored, so this
    // is one sample and not a best of several.
    const std::clock_t c0 = std::clock();
    bench::sequential_compress_seconds(cargo, 1, without);
    return static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  };
  const double with = bench::sequential_compress_seconds(cargo, repeats, {});
  // Same log and repeats as the line before with the two plugins left out by name, so the
  // difference is what they add to or save from the whole pipeline.
  const double without = bench::sequential_compress_seconds(cargo, repeats, {"rust_go", "bazel"});
  std::printf("pipeline compress, cargo log: %.1f MB/s with the plugins, %.1f MB/s without (processor time: %.1f, "
              "%.1f MB/s)\n",
              cargo.size() / kMiB / with, cargo.size() / kMiB / without, cargo.size() / kMiB / cpu_seconds({}),
              cargo.size() / kMiB / cpu_seconds({"rust_go", "bazel"}));

  const std::string bz = bazel_log();
  t = plugin_compress_seconds(bazel, bz, repeats, out);
  std::printf("bazel compress, %.1f MiB build log: %.1f MB/s (out %.1f%% of in)\n", bz.size() / kMiB,
              bz.size() / kMiB / t, 100.0 * out / bz.size());

  core::dictionary_engine::Dictionary dictionary;
  // The only key present. The generated lines use other numbers, so each path key the decoders
  // meet there is unknown.
  dictionary.paths["$P1"] = "/home/user/app";
  for (bool keys : {false, true}) {
    const std::string plain = plain_log(keys);
    // The casts give both list elements one pointer type; the two plugin classes differ, so the
    // list's type could not be deduced without them.
    for (const core::plugin_dispatcher::Plugin* p : {static_cast<const core::plugin_dispatcher::Plugin*>(&rust_go),
                                                     static_cast<const core::plugin_dispatcher::Plugin*>(&bazel)}) {
      size_t changed = 0;
      // Adds 1 for each repeat that returns a text. Any nonzero total prints "changed!", a sign
      // that the rate is not that of the pass-through case this row is meant to show.
      t = best_seconds(repeats, [&] { changed += p->decompress_if_changed(plain, dictionary).has_value(); });
      // The name is copied into a string because %s needs a terminating zero.
      std::printf("%s decompress, %.1f MiB without records%s: %.0f MB/s (%s)\n", std::string(p->name()).c_str(),
                  plain.size() / kMiB, keys ? ", unknown path keys" : "", plain.size() / kMiB / t,
                  changed ? "changed!" : "unchanged");
    }
  }
  return 0;
}
