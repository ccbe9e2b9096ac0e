// Throughput of the cloud-log plugin, one core (parallel split off).
//
//   bench_cloud_log [repeats] [build]     ("build": only the build log with the plugin, for a profiler)
//
// Rows: the module's compress of a 4 MiB GCP-style JSON export (unwrapped to its messages); the plugin's own
// unwrap and compress of it; and the module's compress of a 4 MiB build log with and without the plugin in
// the list (no strong cloud sign: the plugin adds only its signal scans).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "bench_compress.hpp"
#include "api.hpp"
#include "bench_inputs.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/output/json.hpp"
#include "plugins/cloud_log_plugin/types.hpp"
#include "registry.hpp"

namespace {

using ql::bench::best_seconds;
void row(const char* what, size_t bytes, double seconds, double target) {
  ql::bench::throughput_row(what, bytes, seconds, target);
}

using namespace ql;
using Clock = std::chrono::steady_clock;
constexpr size_t kSize = size_t{4} << 20;

std::string gcp_export(uint32_t seed) {
  std::mt19937 rng(seed);
  const char* messages[] = {"Processed order %u for customer %u in %u ms",
                            "Cache miss for key product:%u, loading from database (%u, %u)",
                            "Payment authorised for order %u amount=%u.%02u currency=EUR",
                            "Retrying call to inventory service (attempt %u of 3) %u %u",
                            "Slow query on orders table took %u ms (%u rows, %u)"};
  const char* severities[] = {"INFO", "INFO", "INFO", "WARNING", "ERROR"};
  std::string s;
  s.reserve(kSize + 1024);
  char message[160], line[1024];
  for (unsigned i = 0; s.size() < kSize; ++i) {
    std::snprintf(message, sizeof message, messages[rng() % 5], 100000 + rng() % 900000, rng() % 9999, rng() % 900);
    std::snprintf(line, sizeof line,
                  "{\"insertId\":\"%012x\",\"jsonPayload\":{\"message\":\"%s\",\"logger\":\"app.orders\"},"
                  "\"resource\":{\"type\":\"k8s_container\",\"labels\":{\"project_id\":\"shop-prod-4411\","
                  "\"location\":\"europe-west1\",\"cluster_name\":\"prod-gke-1\",\"namespace_name\":\"orders\","
                  "\"pod_name\":\"orders-api-7f9c6b5d4-x2kqz\",\"container_name\":\"orders-api\"}},"
                  "\"timestamp\":\"2024-05-01T%02u:%02u:%02u.%06uZ\",\"severity\":\"%s\","
                  "\"logName\":\"projects/shop-prod-4411/logs/stdout\"}\n",
                  static_cast<unsigned>(rng()), message, 10 + i / 3600 % 12, i / 60 % 60, i % 60, rng() % 1000000,
                  severities[rng() % 5]);
    s += line;
  }
  return s;
}

double pipeline_seconds(const std::string& text, int repeats, bool with_cloud_log) {
  std::vector<std::string_view> without;
  if (!with_cloud_log) without.push_back(plugins::cloud_log_plugin::kName);
  std::string json;
  return best_seconds(repeats, [&] { (void)ql::bench::sequential_compress(text, ql::bench::plugins_without(without), &json); });
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::string gcp = gcp_export(7);
  const std::string build = bench::build_log(kSize, 11);
  (void)api::compress("warm up\n");

  if (argc > 2 && std::string(argv[2]) == "build") {  // the build log alone, for a profiler
    row("pipeline compress, build log, with cloud_log", build.size(), pipeline_seconds(build, repeats, true), 0);
    return 0;
  }
  const plugins::cloud_log_plugin::CloudLogPlugin plugin;
  std::optional<std::string> unwrapped;
  row("plugin unwrap, GCP export", gcp.size(), best_seconds(repeats, [&] { unwrapped = plugin.unwrap(gcp); }), 0);
  std::printf("unwrapped GCP export: %zu -> %zu bytes\n", gcp.size(), unwrapped ? unwrapped->size() : 0);
  std::string packed;
  row("plugin compress, GCP export (record lines)", gcp.size(),
      best_seconds(repeats, [&] { packed = plugin.compress_text(gcp); }), 0);
  row("pipeline compress, GCP export", gcp.size(), pipeline_seconds(gcp, repeats, true), 20);

  row("plugin unwrap, build log (signal scan)", build.size(),
      best_seconds(repeats, [&] { unwrapped = plugin.unwrap(build); }), 0);
  size_t claims = 0;
  row("plugin detect, build log, line by line", build.size(), best_seconds(repeats, [&] {
        claims = 0;
        size_t start = 0;
        while (start < build.size()) {
          size_t end = build.find('\n', start);
          if (end == std::string::npos) end = build.size();
          claims += plugin.detect_text(std::string_view(build).substr(start, end - start)).claims;
          start = end + 1;
        }
      }), 0);
  // Alternating runs, best of each, so that load on the machine falls on both alike.
  double with = std::numeric_limits<double>::max(), without = with;
  for (int r = 0; r < std::max(repeats, 5); ++r) {
    with = std::min(with, pipeline_seconds(build, 1, true));
    without = std::min(without, pipeline_seconds(build, 1, false));
  }
  row("pipeline compress, build log, with cloud_log", build.size(), with, 0);
  row("pipeline compress, build log, without cloud_log", build.size(), without, 0);
  const double added = (with - without) / without * 100.0;
  std::printf("cloud_log adds %.1f%% to the build log's compress time (target at most 5%%)  %s\n", added,
              added <= 5.0 ? "ok" : "ABOVE");
  return 0;
}
