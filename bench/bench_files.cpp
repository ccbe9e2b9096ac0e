// Throughput of compress and decompress over files of real output, and the documents they give.
//
//   bench_files [--repeats N] [--no-call] [--calls N] FILE...
//                                           per file: sequential and parallel compress, decompress MB/s;
//                                           then the median of each over the files, and (without --no-call)
//                                           a 1 KB call in µs (best and median of N calls each, 300 by default)
//   bench_files --stages FILE...            per file, one parallel compress with each step's wall time on stderr
//   bench_files --docs OUTDIR FILE...       writes, per file, the document `compress` gives for the whole file,
//                                           its first 1 KiB and 64 KiB, and (from 64 KiB on) the documents of the
//                                           sequential and the parallel road, for comparing two builds
//   bench_files --restore DIR               writes, beside each DIR/NAME.doc, NAME.back: the text `decompress`
//                                           restores from it (or its error), for comparing two builds
//   bench_files --heads [--calls N] FILE... per file, the 1 KB call on its head (its first 1024 bytes cut
//                                           after the last whole line): best and median µs of N warm calls
//
// Compress figures use the configuration of `compress` with all plugins; the sequential road is forced by a
// parallel threshold above the input, the parallel road by one of 64 KiB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

#include "api.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/observability/log.hpp"
#include "core/output/json.hpp"
#include "registry.hpp"

namespace {

using namespace ql;
using Clock = std::chrono::steady_clock;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The document with its clock reading (the only part that changes from run to run) set to 0.
void write_file(const std::filesystem::path& path, std::string text) {
  static constexpr std::string_view kClock = "\"processing_time_ms\":";
  for (size_t at = text.find(kClock); at != std::string::npos; at = text.find(kClock, at + 1)) {
    const size_t digits = at + kClock.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    text.replace(digits, end - digits, "0");
  }
  std::ofstream(path, std::ios::binary) << text;
}

// The document of one road, or the error text.
std::string document(std::string_view text, uint64_t threshold) {
  core::compression_pipeline::PipelineConfig config = api::default_pipeline_config();
  config.parallel_threshold = threshold;
  // As compress does: the document is written while the text is held, once the pipeline is gone.
  auto out = [&] {
    core::compression_pipeline::CompressionPipeline pipeline(config, registry::shared_plugins(),
                                                             core::metrics::MetricsCollector({100, false, false, false, false}));
    return pipeline.compress_str(text, core::compression_pipeline::CompressionPipeline::CallerText::OutlivesDocument);
  }();
  if (!out) return "error: " + out.error().to_string();
  std::string json;
  core::output::write_output(*out, json);
  return json;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int write_documents(const std::filesystem::path& dir, const std::vector<std::string>& files) {
  std::filesystem::create_directories(dir);
  for (const std::string& path : files) {
    const std::string text = read_file(path);
    const std::string base = std::filesystem::path(path).parent_path().filename().string() + "__" +
                             std::filesystem::path(path).filename().string();
    auto api_doc = [](std::string_view t) {
      auto r = api::compress(t);
      return r.ok ? r.text : "error: " + r.text;
    };
    write_file(dir / (base + ".doc"), api_doc(text));
    if (text.size() > 1024) write_file(dir / (base + ".1k.doc"), api_doc(std::string_view(text).substr(0, 1024)));
    if (text.size() > 65536) {
      write_file(dir / (base + ".64k.doc"), api_doc(std::string_view(text).substr(0, 65536)));
      write_file(dir / (base + ".seq.doc"), document(text, std::numeric_limits<uint64_t>::max()));
      write_file(dir / (base + ".par.doc"), document(text, 65536));
    }
  }
  return 0;
}

// Beside every document of `dir`, the text decompress restores from it.
int restore_documents(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> docs;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".doc") docs.push_back(entry.path());
  }
  std::sort(docs.begin(), docs.end());
  for (const auto& doc : docs) {
    auto back = api::decompress(read_file(doc.string()));
    std::filesystem::path out = doc;
    out.replace_extension(".back");
    std::ofstream(out, std::ios::binary) << (back.ok ? back.text : "error: " + back.text);
  }
  return 0;
}

// `compress` of a short text: the best of `calls` calls, then the median of `calls` more, in seconds.
std::pair<double, double> small_call(std::string_view text, int calls) {
  double best = 1e30;
  for (int r = 0; r < calls; ++r) {
    auto t0 = Clock::now();
    (void)api::compress(text);
    best = std::min(best, seconds_since(t0));
  }
  std::vector<double> times;
  for (int r = 0; r < calls; ++r) {
    auto t0 = Clock::now();
    (void)api::compress(text);
    times.push_back(seconds_since(t0));
  }
  return {best, median(times)};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  int repeats = 3;
  std::string docs;
  bool call = true;
  bool stages = false;
  bool heads = false;
  int calls = 300;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-call") {
      call = false;
    } else if (arg == "--calls" && i + 1 < argc) {
      calls = std::atoi(argv[++i]);
    } else if (arg == "--repeats" && i + 1 < argc) {
      repeats = std::atoi(argv[++i]);
    } else if (arg == "--stages") {
      stages = true;
    } else if (arg == "--heads") {
      heads = true;
    } else if (arg == "--docs" && i + 1 < argc) {
      docs = argv[++i];
    } else if (arg == "--restore" && i + 1 < argc) {
      return restore_documents(argv[++i]);
    } else {
      files.push_back(arg);
    }
  }
  if (!docs.empty()) return write_documents(docs, files);

  (void)api::compress("warm up: error: /usr/lib/x.so password=abc\n");
  if (heads) {
    for (const std::string& path : files) {
      std::string head = read_file(path).substr(0, 1024);
      if (const size_t cut = head.rfind('\n'); cut != std::string::npos) head.resize(cut + 1);
      (void)api::compress(head);  // the patterns its plugins compile on first use
      const auto [best, mid] = small_call(head, calls);
      std::printf("%-28s %5zu bytes: best %.1f us, median %.1f us\n", std::filesystem::path(path).filename().c_str(),
                  head.size(), best * 1e6, mid * 1e6);
    }
    return 0;
  }
  if (stages) {
    // Each file once on the parallel road, after a warm-up run, with the steps' wall times on stderr.
    for (const std::string& path : files) {
      const std::string text = read_file(path);
      (void)document(text, 65536);
      std::fprintf(stderr, "== %s\n", path.c_str());
      core::observability::enable_logging(std::make_shared<spdlog::sinks::stderr_sink_mt>(), spdlog::level::trace);
      (void)document(text, 65536);
      core::observability::logger().sinks().clear();
      core::observability::logger().set_level(spdlog::level::off);
    }
    return 0;
  }
  std::vector<double> seqs, pars, decs;
  std::printf("%-28s %8s %12s %12s %12s %7s\n", "file", "KiB", "seq MB/s", "par MB/s", "dec MB/s", "exact");
  for (const std::string& path : files) {
    const std::string text = read_file(path);
    const double mb = static_cast<double>(text.size()) / 1e6;
    double best_seq = 1e30, best_par = 1e30, best_dec = 1e30;
    std::string json;
    bool exact = true;
    for (int r = 0; r < repeats; ++r) {
      auto t0 = Clock::now();
      json = document(text, std::numeric_limits<uint64_t>::max());
      best_seq = std::min(best_seq, seconds_since(t0));
      t0 = Clock::now();
      (void)document(text, 65536);
      best_par = std::min(best_par, seconds_since(t0));
      t0 = Clock::now();
      auto back = api::decompress(json);
      best_dec = std::min(best_dec, seconds_since(t0));
      exact = exact && back.ok && back.text == text;
    }
    seqs.push_back(mb / best_seq);
    pars.push_back(mb / best_par);
    decs.push_back(mb / best_dec);
    std::printf("%-28s %8zu %12.1f %12.1f %12.1f %7s\n", std::filesystem::path(path).filename().c_str(), text.size() / 1024,
                seqs.back(), pars.back(), decs.back(), exact ? "yes" : "NO");
  }
  std::printf("%-28s %8s %12.1f %12.1f %12.1f\n", "median", "", median(seqs), median(pars), median(decs));
  if (!call) return 0;

  // A 1 KB call: a short build log through `compress`, the best of many.
  std::string small;
  for (int i = 0; small.size() < 1000; ++i) {
    small += "[" + std::to_string(i + 1) + "/40] Building CXX object src/core/CMakeFiles/core.dir/part" + std::to_string(i) +
             ".cpp.o\n";
  }
  small.resize(1000);
  const auto [best_small, median_small] = small_call(small, calls);
  std::printf("1 KB call: best %.1f us, median %.1f us\n", best_small * 1e6, median_small * 1e6);
  return 0;
}
