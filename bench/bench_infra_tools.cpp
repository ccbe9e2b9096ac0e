// Throughput of the infrastructure-tool plugins: each summariser's compress of 4 MiB of its tool's output
// (one slice, through a dictionary manager), and the container-output plugin's rewrite of 4 MiB of JSON
// container logs with plain event lines between them.
//
//   bench_infra_tools [repeats [plugin name]]   (a name runs that plugin alone, for profilers)
//
// Then what they cost on texts that are not theirs: detection over a build log cut into slices, and the
// sequential compress of that log with and without them in the registry.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/dedup_engine/dedup_engine.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "bench_compress.hpp"
#include "bench_inputs.hpp"
#include "core/plugin_dispatcher/plugin.hpp"
#include "plugins/ansible_plugin/types.hpp"
#include "plugins/cloudformation_plugin/types.hpp"
#include "plugins/helm_plugin/types.hpp"
#include "plugins/kubernetes_docker_plugin/types.hpp"
#include "plugins/protobuf_plugin/types.hpp"
#include "plugins/pulumi_plugin/types.hpp"
#include "plugins/terraform_plugin/types.hpp"

namespace {

using namespace ql;
using Clock = std::chrono::steady_clock;
// This is a lower bound for the generated tool outputs, which end with the record that crosses it,
// and the exact length of the build log in main. It is 4194304 bytes, while the printed sizes and
// rates divide by 1e6, so the log shows as 4.2 MB.
constexpr size_t kSize = size_t{4} << 20;

// Lines from `make_line` until the text holds `kSize` bytes.
std::string fill(const std::function<std::string(std::mt19937&, unsigned)>& make_line, uint32_t seed) {
  // Each text has its own generator with its own fixed seed, so changing one maker leaves the
  // other inputs as they were.
  std::mt19937 rng(seed);
  std::string s;
  // The loop stops only after the record that crosses `kSize`, so the spare 512 bytes let that
  // last record fit without a reallocation.
  s.reserve(kSize + 512);
  // `make_line` must return at least one byte or the loop would not end. It gets the record number
  // `n` to build names that are unique or that repeat with a chosen period.
  for (unsigned n = 0; s.size() < kSize; ++n) s += make_line(rng, n);
  return s;
}

// Takes one draw per digit, so changing `digits` shifts every later random choice in the same
// text.
std::string hex(std::mt19937& rng, int digits) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out += kHex[rng() % 16];
  return out;
}

// The resource number is `n` itself, so no two records are equal, while the attribute lines keep
// the same shape throughout.
std::string terraform_plan() {
  return "Terraform will perform the following actions:\n\n" + fill([](std::mt19937& rng, unsigned n) {
           static const char* kVerbs[] = {"created", "updated in-place", "destroyed", "replaced", "read during apply"};
           std::string s = "  # aws_instance.app_" + std::to_string(n) + " will be " + kVerbs[rng() % 5] + "\n";
           s += "  + resource \"aws_instance\" \"app_" + std::to_string(n) + "\" {\n";
           s += "      + ami           = \"ami-" + hex(rng, 17) + "\"\n";
           s += "      + id            = (known after apply)\n      + instance_type = \"t3.micro\"\n    }\n\n";
           // Adds a totals line after records 499, 999 and so on. Its figures are fixed and don't
           // count the records above it.
           if (n % 500 == 499) s += "Plan: 1 to add, 2 to change, 3 to destroy.\n";
           return s;
         }, 1);
}

// Task names repeat after 400 records, and each task reports on the same six hosts. The recap is a
// constant that is appended after the fill, so it closes the text whatever its length.
std::string ansible_run() {
  return "PLAY [webservers] ****\n\n" + fill([](std::mt19937& rng, unsigned n) {
           std::string s = "TASK [step " + std::to_string(n % 400) + "] ********************************\n";
           for (int h = 1; h <= 6; ++h) {
             // One draw from 0 to 9 sets the share of each status: 0 to 5 give ok, 6 and 7
             // changed, 8 skipping and 9 failed. The same `k` then decides whether the JSON detail
             // follows, so only failed hosts carry it.
             const unsigned k = rng() % 10;
             const char* status = k < 6 ? "ok" : k < 8 ? "changed" : k < 9 ? "skipping" : "failed";
             s += std::string(status) + ": [web" + std::to_string(h) + "]";
             if (k == 9) s += " => {\"changed\": false, \"msg\": \"exit status " + std::to_string(rng() % 5) + "\"}";
             s += "\n";
           }
           return s + "\n";
         }, 2) + "PLAY RECAP ****\nweb1   : ok=10   changed=2   failed=0\n";
}

std::string pulumi_update() {
  return "Updating (dev):\n     Type                       Name        Status\n" + fill([](std::mt19937& rng, unsigned n) {
           static const char* kSigns[] = {"+", "~", "-"};
           static const char* kTypes[] = {"aws:s3/bucket:Bucket", "aws:ec2/instance:Instance", "aws:iam/role:Role",
                                          "kubernetes:apps/v1:Deployment"};
           // The leading `std::string` is needed because a literal and a `const char*` can't be
           // added. Each resource also brings a constant duration line, so half of the lines in
           // the body are the same.
           return std::string(" ") + kSigns[rng() % 3] + "   " + kTypes[rng() % 4] + "   res-" + std::to_string(n) +
                  "   created (" + std::to_string(rng() % 30) + "s)\n    duration: 1s\n";
         }, 3);
}

std::string cloudformation_events() {
  return "aws cloudformation describe-stack-events --stack-name shop\n" + fill([](std::mt19937& rng, unsigned n) {
           static const char* kStatus[] = {"CREATE_IN_PROGRESS", "CREATE_COMPLETE", "UPDATE_IN_PROGRESS",
                                           "UPDATE_COMPLETE", "CREATE_FAILED"};
           // Resource names are unique, so each resource has a single event and no in-progress
           // line is paired with a later completion.
           return "|  2024-05-01T10:" + std::to_string(n % 60) + ":00  |  " + kStatus[rng() % 5] +
                  "   |  Resource" + std::to_string(n) + "   |  AWS::S3::Bucket  |\n";
         }, 4);
}

std::string helm_output() {
  return "NAME: shop\nLAST DEPLOYED: Mon May  1 10:00:00 2024\nNAMESPACE: default\nSTATUS: deployed\n" +
         fill([](std::mt19937& rng, unsigned n) {
           static const char* kKinds[] = {"deployment/", "service/", "configmap/", "secret/", "pod/"};
           // Names have a period of 300 and the kind is drawn apart from them, so there are at
           // most 1500 kind and name pairs, and they come back with different ages.
           return std::string(kKinds[rng() % 5]) + "shop-" + std::to_string(n % 300) +
                  "   1/1   Running   0   " + std::to_string(rng() % 90) + "m\n  the chart notes say hello\n";
         }, 5);
}

std::string protoc_output() {
  return "protoc -I proto --go_out=gen proto/shop/v1/order.proto\n" + fill([](std::mt19937& rng, unsigned n) {
           // Four versions and 50 file numbers give at most 200 paths, so diagnostics for the same
           // file recur through the text.
           std::string file = "proto/shop/v" + std::to_string(rng() % 4) + "/order" + std::to_string(n % 50) + ".proto";
           // About a third of the records each are errors, warnings and plain progress lines.
           const unsigned k = rng() % 3;
           if (k == 0) return file + ":" + std::to_string(n % 900) + ":3: \"Money\" is not defined.\n";
           if (k == 1) return file + ":" + std::to_string(n % 900) + ":5: warning: Import x.proto is unused.\n";
           return std::string("  processing ") + file + " for the go and grpc plugins\n";
         }, 6);
}

std::string container_logs() {
  return fill([](std::mt19937& rng, unsigned n) {
    static const char* kLevels[] = {"INFO", "WARN", "ERROR", "DEBUG"};
    static const char* kPods[] = {"payments/api-5d78c9869d-7xk2p", "payments/worker-6c9f7b8d4f-q2w8r",
                                  "kube-system/coredns-5d78c9869d-m4n7b"};
    // The pod is drawn before the branch, so the JSON records and the plain event lines name the
    // same three pods.
    const char* pod = kPods[rng() % 3];
    // About seven records in ten are JSON. The rest are event lines that break up the runs of
    // JSON.
    if (rng() % 10 < 7) {
      return "{\"timestamp\":\"2024-05-01T10:00:" + std::to_string(n % 60) + ".123Z\",\"level\":\"" +
             kLevels[rng() % 4] + "\",\"logger\":\"http.server\",\"message\":\"request " + std::to_string(n) +
             " served in " + std::to_string(rng() % 900) + " ms\",\"trace_id\":\"" + hex(rng, 32) +
             "\",\"pod\":\"" + pod + "\"}\n";
    }
    return std::string("Normal  Pulled  pod/") + pod + "  Successfully pulled image \"app@sha256:" + hex(rng, 64) +
           "\"\n";
  }, 7);
}

// Returns the fastest round, because interference from the machine can only add time. `repeats`
// must be at least 1, or the result stays at the largest double and `out_size` is not set.
double best_seconds(const core::plugin_dispatcher::Plugin& plugin, const std::string& text, int repeats,
                    size_t& out_size) {
  double best = std::numeric_limits<double>::max();
  for (int r = 0; r < repeats; ++r) {
    // Manager, dictionary, dedup engine and arena are new in each round, so nothing stored in them
    // by one round can change the next. They are built before `t0` and so are not timed.
    auto manager = core::dictionary_manager::DictionaryManager::create();
    auto dict = core::dictionary_engine::DictionaryEngine::with_manager(manager);
    core::dedup_engine::DedupEngine dedup;
    core::utils::Arena arena;
    core::text_slicer::Slice slice;
    slice.text = core::utils::CowText::borrowed(text);
    const auto t0 = Clock::now();
    auto outcome = plugin.compress(slice, dict, dedup, arena);
    // The clock is read while `outcome` is still alive, so destroying the result is not part of
    // the time.
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    // Only the first token is measured. A failed outcome or an empty token list gives 0, which
    // main prints as an output of 0.0%, so read a speed beside that figure as no result.
    out_size = outcome.ok() && !outcome.value().tokens.empty() ? outcome.value().tokens[0].value().size() : 0;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // `atoi` returns 0 for text that is no number, and the `max` lifts that to one round.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  struct Row {
    const char* name;
    std::unique_ptr<core::plugin_dispatcher::Plugin> plugin;
    std::string text;
    // Only printed beside the measured speed. Missing it does not change the exit code.
    double target;
  };
  std::vector<Row> rows;
  // All seven texts are generated here, before any timing, even when a name on the command line
  // selects one plugin.
  rows.push_back({"terraform", std::make_unique<plugins::terraform_plugin::TerraformPlugin>(), terraform_plan(), 50});
  rows.push_back({"ansible", std::make_unique<plugins::ansible_plugin::AnsiblePlugin>(), ansible_run(), 50});
  rows.push_back({"pulumi", std::make_unique<plugins::pulumi_plugin::PulumiPlugin>(), pulumi_update(), 50});
  rows.push_back({"cloudformation", std::make_unique<plugins::cloudformation_plugin::CloudFormationPlugin>(),
                  cloudformation_events(), 50});
  rows.push_back({"helm", std::make_unique<plugins::helm_plugin::HelmPlugin>(), helm_output(), 50});
  rows.push_back({"protobuf", std::make_unique<plugins::protobuf_plugin::ProtobufPlugin>(), protoc_output(), 50});
  rows.push_back({"kubernetes_docker", std::make_unique<plugins::kubernetes_docker_plugin::KubernetesDockerPlugin>(),
                  container_logs(), 40});
  for (const Row& row : rows) {
    if (argc > 2 && std::string(argv[2]) != row.name) continue;
    size_t out_size = 0;
    const double mb = static_cast<double>(row.text.size()) / 1e6;
    const double seconds = best_seconds(*row.plugin, row.text, repeats, out_size);
    std::printf("%-18s %.1f MB: compress %7.1f MB/s (target %.0f), output %5.1f%% of the input\n", row.name, mb,
                mb / seconds, row.target, 100.0 * static_cast<double>(out_size) / static_cast<double>(row.text.size()));
  }
  // What the plugins cost on texts that are not theirs: detection over a build log, slice by slice.
  const std::string build = bench::build_log(kSize, 1);
  std::vector<core::text_slicer::Slice> slices;
  // Each slice ends just after the first newline at or beyond 2048 bytes from its start, so no
  // line is split between slices. With `at` 0 and that newline at 2100, `end` is 2101. When none
  // is found, the rest of the log becomes the last slice.
  for (size_t at = 0; at < build.size();) {
    const size_t end = std::min(build.size(), build.find('\n', at + 2048) == std::string::npos
                                                  ? build.size()
                                                  : build.find('\n', at + 2048) + 1);
    core::text_slicer::Slice slice;
    // The `substr` is taken on a `string_view`, so it points into `build` and makes no temporary
    // string.
    slice.text = core::utils::CowText::borrowed(std::string_view(build).substr(at, end - at));
    slices.push_back(std::move(slice));
    at = end;
  }
  for (const Row& row : rows) {
    if (argc > 2 && std::string(argv[2]) != row.name) continue;
    double best = std::numeric_limits<double>::max();
    size_t claims = 0;
    for (int r = 0; r < repeats; ++r) {
      // Reset in each round, so the printed count is for one pass over the slices and not a sum
      // over the repeats.
      claims = 0;
      const auto t0 = Clock::now();
      for (const auto& slice : slices) claims += row.plugin->detect(slice).claims ? 1 : 0;
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::printf("%-18s detect on a %.1f MB build log in %zu slices: %7.1f MB/s (%zu claimed)\n", row.name,
                static_cast<double>(build.size()) / 1e6, slices.size(),
                static_cast<double>(build.size()) / 1e6 / best, claims);
  }
  // Skipped when a plugin name is given, since this comparison is about all the plugins in `rows`
  // together.
  if (argc <= 2) {
    std::vector<std::string_view> ours;
    for (const Row& row : rows) ours.push_back(row.plugin->name());
    const double mb = static_cast<double>(build.size()) / 1e6;
    std::printf("build log %.1f MB, sequential compress: %.1f MB/s with these plugins, %.1f MB/s without\n", mb,
                mb / bench::sequential_compress_seconds(build, repeats, {}), mb / bench::sequential_compress_seconds(build, repeats, ours));
  }
  return 0;
}
