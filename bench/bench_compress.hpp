// Best-of timing, whole compress calls and printed throughput rows, shared by the benchmarks.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/output/json.hpp"
#include "registry.hpp"

namespace ql::bench {

// `fn()` run in a forked child, so that what it measures of the process (its peak resident size) is its
// own; its result (a trivially copyable value) comes back through a pipe. A child that fails gives T{}.
template <class T, class Fn>
T run_in_child(Fn&& fn) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const T value = fn();
    if (write(fds[1], &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  T value{};
  if (read(fds[0], &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) std::fprintf(stderr, "child failed\n");
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return value;
}

// Best of `repeats` runs of `fn`, in seconds.
template <class Fn>
double best_seconds(int repeats, Fn&& fn) {
  double best = std::numeric_limits<double>::max();
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// The registry's plugins less those named in `without`.
inline std::vector<registry::PluginBox> plugins_without(const std::vector<std::string_view>& without) {
  std::vector<registry::PluginBox> plugins = registry::get_plugins();
  std::erase_if(plugins, [&](const registry::PluginBox& p) {
    return std::find(without.begin(), without.end(), p->name()) != without.end();
  });
  return plugins;
}

// One compress call on the sequential road (the parallel split off) over `plugins`; when `json` is
// given, the document is written into it too. Aborts on an error: a benchmark has nothing to measure then.
inline core::compression_pipeline::CompressionOutput sequential_compress(const std::string& input,
                                                                         std::vector<registry::PluginBox> plugins,
                                                                         std::string* json = nullptr) {
  core::compression_pipeline::PipelineConfig config = api::default_pipeline_config();
  config.parallel_threshold = std::numeric_limits<uint64_t>::max();
  core::compression_pipeline::CompressionPipeline pipeline(config, std::move(plugins),
                                                           core::metrics::MetricsCollector({100, true, true, true, true}));
  auto out = pipeline.compress_str(input);
  if (!out) std::abort();
  if (json != nullptr) {
    json->clear();
    core::output::write_output(*out, *json);
  }
  return std::move(*out);
}

// Best of `repeats` sequential compress calls (document written out) of `input`, with the registry's
// plugins less those named in `without`.
inline double sequential_compress_seconds(const std::string& input, int repeats,
                                          const std::vector<std::string_view>& without) {
  double best = std::numeric_limits<double>::max();
  std::string json;
  for (int r = 0; r < repeats; ++r) {
    std::vector<registry::PluginBox> plugins = plugins_without(without);
    const auto t0 = std::chrono::steady_clock::now();
    sequential_compress(input, std::move(plugins), &json);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// "<what>  <MB/s>  target <t>  ok|BELOW" (a target of 0 is always met).
inline void throughput_row(const char* what, size_t bytes, double seconds, double target) {
  const double mbs = static_cast<double>(bytes) / 1e6 / seconds;
  std::printf("%-52s %8.1f MB/s   target %5.0f  %s\n", what, mbs, target, mbs >= target ? "ok" : "BELOW");
}

}  // namespace ql::bench
