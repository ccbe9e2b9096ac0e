// Throughput of the structured-document plugins and of the sequential road on logs they must refuse
// cheaply, one core.
//
//   bench_structured [repeats] [info|build|json]     (a name runs that pipeline row alone)
//
// "plugin" rows time one plugin's detect or compress on a whole 4 MiB text; "pipeline" rows time the
// module's sequential road (parallel split off) with every registered plugin, and its decompress.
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
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/output/json.hpp"
#include "plugins/json_plugin/types.hpp"
#include "plugins/ndjson_plugin/types.hpp"
#include "plugins/yaml_plugin/types.hpp"
#include "registry.hpp"

namespace {

using ql::bench::best_seconds;
void row(const char* what, size_t bytes, double seconds, double target) {
  ql::bench::throughput_row(what, bytes, seconds, target);
}

using namespace ql;
using Clock = std::chrono::steady_clock;
// A lower bound for the generators below: each stops at the first whole record that reaches it,
// 4194304 bytes, so the rows use the real size of the text.
constexpr size_t kSize = size_t{4} << 20;

// Python logging lines ("INFO:app:..."), a quarter of them holding ": " so that they read as mapping keys.
std::string info_log(uint32_t seed) {
  std::mt19937 rng(seed);
  // Formats may use one or both of the numbers passed in the loop; printf evaluates and ignores
  // surplus arguments, so "worker %u started" drops the second. A format with a third %u would
  // read an argument that is not there.
  const char* msgs[] = {"request %u served in %u ms", "cache hit ratio: %u.%u", "worker %u started",
                        "retrying job %u: attempt %u"};
  std::string s;
  s.reserve(kSize + 256);
  char msg[128];
  while (s.size() < kSize) {
    std::snprintf(msg, sizeof msg, msgs[rng() % 4], rng() % 100000, rng() % 1000);
    s += "INFO:app:";
    s += msg;
    s += '\n';
  }
  return s;
}

// Writes the JSON by hand, one array element per line, until the size is reached. The letter
// filling the 120-character description cycles with i, so items 0 and 26 both get a run of 'a'.
std::string json_document() {
  std::string s = "{\n  \"items\": [\n";
  for (unsigned i = 0; s.size() < kSize; ++i) {
    s += "    {\"identifier\": " + std::to_string(i) + ", \"name\": \"item number " + std::to_string(i) +
         "\", \"description\": \"" + std::string(120, static_cast<char>('a' + i % 26)) + "\", \"tags\": [\"x\", \"y\"]},\n";
  }
  // Every generated element ends in a comma, so an empty object has to close the array; without it
  // the document would end in a trailing comma and not be valid JSON.
  s += "    {}\n  ]\n}\n";
  return s;
}

// Starts with one plain line that is not JSON, then adds three records per test: run, output and
// pass. The three share package and test name, which gives the stream much repetition across
// neighbouring lines.
std::string go_test_log() {
  std::string s = "go: downloading github.com/stretchr/testify v1.8.4\n";
  for (unsigned i = 0; s.size() < kSize; ++i) {
    // Package names come back every 17 tests (pkg0 for i = 0, 17, 34), while the test name carries
    // i itself and stays unique.
    const std::string pkg = "github.com/acme/svc/pkg" + std::to_string(i % 17);
    const std::string test = "TestCase" + std::to_string(i);
    s += "{\"Time\":\"2024-01-01T00:00:00Z\",\"Action\":\"run\",\"Package\":\"" + pkg + "\",\"Test\":\"" + test + "\"}\n";
    // The doubled backslash puts the two characters \n inside the JSON string rather than a real
    // line break, which keeps each record on a single line.
    s += "{\"Time\":\"2024-01-01T00:00:00Z\",\"Action\":\"output\",\"Package\":\"" + pkg + "\",\"Test\":\"" + test +
         "\",\"Output\":\"=== RUN   " + test + "\\n\"}\n";
    s += "{\"Time\":\"2024-01-01T00:00:00Z\",\"Action\":\"pass\",\"Package\":\"" + pkg + "\",\"Test\":\"" + test +
         "\",\"Elapsed\":0.01}\n";
  }
  return s;
}

// The slice borrows the characters instead of owning them, so the text must outlive it. The
// callers here pass strings that live in main until the end of the run.
core::text_slicer::Slice slice_of(std::string_view text) {
  core::text_slicer::Slice slice;
  slice.text = core::utils::CowText::borrowed(text);
  return slice;
}

// Times compression, then decompression of the document that the last compress pass left in json,
// so the two steps must stay in this order. A mismatch does not stop the benchmark: it prints
// where the texts part and goes on to the rows.
void pipeline_rows(const char* name, const std::string& text, int repeats, double compress_target) {
  std::string json;
  const double c =
      best_seconds(repeats, [&] { (void)ql::bench::sequential_compress(text, registry::get_plugins(), &json); });
  bool exact = false;
  std::string back;
  // The lambda also compares the result with the input, so the decompress time includes that
  // comparison. The restored text is kept in back for the difference report.
  const double d = best_seconds(repeats, [&] {
    back = api::decompress(json).text;
    exact = back == text;
  });
  if (!exact) {
    size_t at = 0;
    while (at < back.size() && at < text.size() && back[at] == text[at]) ++at;
    // Starts the excerpt 80 bytes before the difference, or at 0 when it lies nearer the start,
    // since the unsigned subtraction would wrap. For at = 1000 both excerpts cover bytes 920 to
    // 1079. As at never exceeds either length, substr does not throw.
    const size_t from = at < 80 ? 0 : at - 80;
    std::printf("  first difference at byte %zu of %zu (restored %zu):\n  in:  %s\n  out: %s\n", at, text.size(),
                back.size(), text.substr(from, 160).c_str(), back.substr(from, 160).c_str());
  }
  char label[128];
  std::snprintf(label, sizeof label, "pipeline compress, %s (%zu bytes out)", name, json.size());
  row(label, text.size(), c, compress_target);
  std::snprintf(label, sizeof label, "pipeline decompress, %s (exact: %s)", name, exact ? "yes" : "no");
  row(label, text.size(), d, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  // An empty string means a full run. Besides info, build and json, the value detect is accepted
  // and runs just the detect rows.
  const std::string only = argc > 2 ? argv[2] : "";
  const std::string info = info_log(5);
  const std::string build = bench::build_log(kSize, 9);
  const std::string document = json_document();
  const std::string go = go_test_log();
  (void)api::compress("warm up: {\"a\": 1}\n");

  if (only == "info") pipeline_rows("INFO:app log", info, repeats, 40);
  if (only == "build") pipeline_rows("build log", build, repeats, 50);
  if (only == "json") pipeline_rows("JSON document", document, repeats, 0);
  // Reached after a named pipeline row has been printed; a name that matches none of them also
  // ends here, with no rows.
  if (!only.empty() && only != "detect") return 0;

  {
    auto plugins = registry::get_plugins();
    for (const auto& plugin : plugins) {
      // Loops over pointers rather than copies, so the label can tell the two logs apart by
      // comparing addresses.
      for (const auto* which : {&info, &build}) {
        char label[128];
        // The name goes through a temporary std::string to get a terminated C string; the
        // temporary lives until snprintf returns.
        std::snprintf(label, sizeof label, "detect %s on the whole %s", std::string(plugin->name()).c_str(),
                      which == &info ? "INFO log" : "build log");
        row(label, which->size(), best_seconds(repeats, [&] { (void)plugin->detect(slice_of(*which)); }), 0);
      }
    }
  }
  if (only == "detect") return 0;

  plugins::yaml_plugin::YamlPlugin yaml;
  // Written by the timed lambda, so after the row it holds the answer of the last detect pass,
  // printed below.
  bool claimed = false;
  row("plugin detect, yaml, INFO log (refuted by the line scan)", info.size(),
      best_seconds(repeats, [&] { claimed = yaml.detect(slice_of(info)).claims; }), 100);
  std::printf("  yaml claims the INFO log: %s\n", claimed ? "YES" : "no");
  std::string packed;
  // Manager and engine are obtained inside the lambda, so their setup is part of every timed pass.
  row("plugin compress, json, 4 MiB document", document.size(), best_seconds(repeats, [&] {
        auto manager = core::dictionary_manager::DictionaryManager::create();
        auto engine = core::dictionary_engine::DictionaryEngine::with_manager(manager);
        packed = plugins::json_plugin::JsonPlugin::compress_text(document, engine);
      }), 0);
  plugins::ndjson_plugin::NdjsonPlugin ndjson;
  // Unlike the JSON row, this one uses a default-constructed engine with no manager handed to it.
  row("plugin compress, ndjson, 4 MiB go test stream", go.size(), best_seconds(repeats, [&] {
        core::dictionary_engine::DictionaryEngine bare;
        packed = ndjson.compress_text(go, bare);
      }), 0);

  pipeline_rows("INFO:app log", info, repeats, 40);
  pipeline_rows("build log", build, repeats, 50);
  pipeline_rows("JSON document", document, repeats, 0);
  return 0;
}
