// Throughput, memory and document digests over files of real output.
//
//   bench_roads digest [--threads N] FILE...   one line per file: its road, the digest and size of its
//                                             document and of that document restored. A file that reads
//                                             as a document is also restored as one ("as-doc").
//   bench_roads speed [repeats] FILE...        compress (sequential; parallel for 1 MiB or more) and
//                                             decompress MB/s, and peak memory above the process's own;
//                                             for compress, also one more call's own ("call/in", below).
//   bench_roads loop <compress|parallel|decompress|restore|write> N FILE   one step N times in this process,
//                                             for profilers ("restore": FILE is a document; "write": FILE's
//                                             document, made once on the road its size picks, written out);
//                                             with QL_LOOP_TIMES set, each call's wall time on stderr
//   bench_roads doc FILE                       the document of FILE on stdout
//   bench_roads doc --road <sequential|parallel> [--threads N] FILE   the same on the road named, whatever
//                                             the size of FILE (a text under 2048 bytes takes the short road)
//   bench_roads steps <sequential|parallel> FILE   one compress call on the road named, after the speed
//                                             figures' warm-up: a line as each step of the pipeline ends
//                                             (its trace spans), then once the document is made and written,
//                                             with the resident size above the warmed-up process holding the
//                                             input, per input byte: the bytes the allocator has handed out
//                                             and not had back ("live", glibc only: what the resident size
//                                             holds beyond it is kept by the allocator), anonymous memory and
//                                             mapped files (code paged in on first use) apart, and the peak
//                                             so far. With QL_STEPS_WARM=1 a compress of FILE comes first,
//                                             then the allocator's free memory is given back and the peak
//                                             restarted: the lines show the call's own memory, without the
//                                             tables the process makes on their first use.
//                                             QL_STEPS_THREADS=N runs the call on N threads (the pool's
//                                             own count without it). QL_STEPS_TIMELINE=1 gives each line
//                                             the milliseconds since the call began and the thread that
//                                             wrote it in place of the sizes: the call's timeline, each
//                                             chunk's preparing, share pass and compression among its
//                                             steps.
//
// Two builds give the same digests for the same files when no document changed. Each speed measurement
// runs in a forked child so that its peak resident size (getrusage) is its own: "(peak-base)/in" is the
// peak above the warmed-up process holding the input (or, for decompress, the document), per input byte.
// It counts the tables and caches the process makes on their first use (compiled patterns, word sets) as
// well as the call's own memory. "call/in" leaves them out: once the timed calls have made them, the free
// memory the allocator holds is given back, the peak restarted (/proc/self/clear_refs) and one more
// compress made, and its peak above the resident size it began at is given per input byte (-1 where the
// kernel does not allow the restart).
#include <spdlog/sinks/base_sink.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "api.hpp"
#include "bench_compress.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/observability/log.hpp"
#include "core/output/json.hpp"
#include "registry.hpp"

namespace {

using namespace ql;
using Clock = std::chrono::steady_clock;

// Read into a string of its size: one grown by doubling as it is read would leave the process's peak
// resident size above what it holds by up to twice the input, and a call's own peak under that would not show.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  if (size < 0) {
    in.clear();
    in.seekg(0);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string s(static_cast<size_t>(size), '\0');
  in.seekg(0);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

enum class Road { BySize, Sequential, Parallel };

// The document of `input` on the road its size picks, or on the road named.
api::CallResult compress_on(std::string_view input, Road road, size_t threads) {
  auto config = api::default_pipeline_config();
  if (road == Road::Sequential) config.parallel_threshold = std::numeric_limits<uint64_t>::max();
  if (road == Road::Parallel) config.parallel_threshold = 1;
  // As compress does: the document is written while the input is held, once the pipeline is gone.
  auto out = [&] {
    core::compression_pipeline::CompressionPipeline pipeline(config, registry::shared_plugins(),
                                                             core::metrics::MetricsCollector({100, false, false, false, false}));
    pipeline.set_parallel_threads(threads);
    return pipeline.compress_str(input, core::compression_pipeline::CompressionPipeline::CallerText::OutlivesDocument);
  }();
  if (!out) return api::CallResult::failure(api::ErrorKind::Compression, out.error().to_string());
  std::string json;
  core::output::write_output(*out, json);
  core::output::let_go_of_written(std::move(*out));
  return api::CallResult::success(std::move(json));
}

// The document's digest, its one clock reading ("processing_time_ms") written as 0.
std::string digest(std::string_view doc) {
  std::string s(doc);
  constexpr std::string_view kClock = "\"processing_time_ms\":";
  if (size_t at = s.rfind(kClock); at != std::string::npos) {
    size_t end = at + kClock.size();
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    s.replace(at + kClock.size(), end - at - kClock.size(), "0");
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%016llx\t%zu", static_cast<unsigned long long>(XXH3_64bits(s.data(), s.size())),
                s.size());
  return buf;
}

int run_digest(int argc, char** argv) {
  size_t threads = 0;
  int i = 2;
  if (i + 1 < argc && std::string(argv[i]) == "--threads") {
    threads = static_cast<size_t>(std::atoi(argv[i + 1]));
    i += 2;
  }
  for (; i < argc; ++i) {
    const std::string path = argv[i];
    const std::string input = read_file(path);
    const char* road = input.size() >= (size_t{1} << 20) ? "parallel" : "default";
    auto doc = compress_on(input, Road::BySize, threads);
    auto back = doc.ok ? api::decompress(doc.text) : api::CallResult::failure(api::ErrorKind::Compression, "");
    std::printf("%s\t%s\t%zu\t%s\t%d:%s\t%d:%s\t%s\n", path.c_str(), road, threads, doc.ok ? "ok" : "fail",
                doc.ok, digest(doc.text).c_str(), back.ok, digest(back.text).c_str(),
                back.ok && back.text == input ? "roundtrip" : "differs");
    if (input.size() >= (size_t{1} << 20) && threads == 0) {
      auto seq = compress_on(input, Road::Sequential, 0);
      std::printf("%s\tsequential\t0\t%d:%s\n", path.c_str(), seq.ok, digest(seq.text).c_str());
    }
    if (!input.empty() && input.front() == '{' && input.size() < (size_t{1} << 20)) {
      auto as_doc = api::decompress(input);
      std::printf("%s\tas-doc\t%d:%s\n", path.c_str(), as_doc.ok, digest(as_doc.text).c_str());
    }
  }
  return 0;
}

struct Figures {
  double mbs = 0;
  double over_input = 0;  // (peak - base) / input bytes
  double call_over_input = 0;  // a call's own peak once the process-wide tables are made, per input byte
};

// A field of /proc/self/status in KiB; -1 when it cannot be read.
long status_kib(const char* field) {
  long kib = -1;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof(line), f) != nullptr) {
      if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atol(line + n + 1);
    }
    std::fclose(f);
  }
  return kib;
}

// Starts a new resident peak at the current resident size; false when the kernel does not allow it.
bool reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// `what`: 0 sequential compress, 1 parallel compress, 2 decompress of `doc_path`.
Figures measure_isolated(const std::string& path, const std::string& doc_path, int what, int repeats) {
  return bench::run_in_child<Figures>([&] {
    (void)api::compress("warm up the process-wide tables: error: /usr/lib/x.so\n");
    (void)api::decompress(api::compress("warm up\n").text);
    const std::string input = read_file(path);
    std::string doc = what == 2 ? read_file(doc_path) : std::string();
    struct rusage warm {};
    getrusage(RUSAGE_SELF, &warm);
    const double best = bench::best_seconds(repeats, [&] {
      if (what == 2) {
        auto back = api::decompress(doc);
        if (!back.ok || back.text != input) std::fprintf(stderr, "%s: decompress differs\n", path.c_str());
      } else {
        auto out = compress_on(input, what == 0 ? Road::Sequential : Road::BySize, 0);
        if (!out.ok) std::fprintf(stderr, "%s: compress failed\n", path.c_str());
      }
    });
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    Figures f{static_cast<double>(input.size()) / 1e6 / best,
              static_cast<double>(ru.ru_maxrss - warm.ru_maxrss) * 1024.0 / static_cast<double>(input.size()), -1};
    if (what != 2) {
#if defined(__GLIBC__)
      (void)malloc_trim(0);
#endif
      const long before = reset_peak() ? status_kib("VmRSS") : -1;
      (void)compress_on(input, what == 0 ? Road::Sequential : Road::BySize, 0);
      if (before >= 0) {
        f.call_over_input = static_cast<double>(status_kib("VmHWM") - before) * 1024.0 / static_cast<double>(input.size());
      }
    }
    return f;
  });
}

int run_speed(int argc, char** argv) {
  int i = 2;
  int repeats = 3;
  if (i < argc && std::all_of(argv[i], argv[i] + std::char_traits<char>::length(argv[i]), ::isdigit)) {
    repeats = std::atoi(argv[i++]);
  }
  std::printf("%-28s %8s %10s %8s %8s %10s %8s %8s %6s %10s %8s\n", "file", "MiB", "seq MB/s", "mem/in", "call/in",
              "par MB/s", "mem/in", "call/in", "par/seq", "dec MB/s", "mem/in");
  for (; i < argc; ++i) {
    const std::string path = argv[i];
    const std::string input = read_file(path);
    const std::string doc_path = "/tmp/bench_roads_doc_" + std::to_string(getpid()) + ".json";
    // Written by a child too: a pool started in this process would not serve the forked ones.
    (void)bench::run_in_child<int>([&] {
      std::ofstream(doc_path, std::ios::binary) << api::compress(input).text;
      return 0;
    });
    const bool big = input.size() >= (size_t{1} << 20);
    Figures seq = measure_isolated(path, doc_path, 0, repeats);
    Figures par = big ? measure_isolated(path, doc_path, 1, repeats) : Figures{};
    Figures dec = measure_isolated(path, doc_path, 2, repeats);
    std::remove(doc_path.c_str());
    std::string name = path.substr(path.find_last_of('/') + 1);
    std::printf("%-28.28s %8.2f %10.1f %8.2f %8.2f %10.1f %8.2f %8.2f %6.2f %10.1f %8.2f\n", name.c_str(),
                static_cast<double>(input.size()) / (1 << 20), seq.mbs, seq.over_input, seq.call_over_input, par.mbs,
                par.over_input, par.call_over_input, big ? par.mbs / seq.mbs : 0.0, dec.mbs, dec.over_input);
    std::fflush(stdout);
  }
  return 0;
}

// "loop write N FILE": the document of FILE made once, then written out N times, for the writer alone.
int run_write_loop(std::string_view input, int n) {
  auto config = api::default_pipeline_config();
  core::compression_pipeline::CompressionPipeline pipeline(config, registry::shared_plugins(),
                                                           core::metrics::MetricsCollector({100, false, false, false, false}));
  auto out = pipeline.compress_str(input, core::compression_pipeline::CompressionPipeline::CallerText::OutlivesDocument);
  if (!out) return 1;
  size_t written = 0;
  auto t0 = Clock::now();
  for (int r = 0; r < n; ++r) {
    std::string json;
    core::output::write_output(*out, json);
    written = json.size();
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count() / n;
  std::printf("write %.3f ms, %zu bytes of document, %.1f MB/s of input\n", s * 1e3, written,
              static_cast<double>(input.size()) / 1e6 / s);
  return 0;
}

// "loop <compress|parallel|decompress> N FILE": the one step N times in this process, for profilers.
int run_loop(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::string what = argv[2];
  const int n = std::atoi(argv[3]);
  // "restore" reads FILE as a document: a profile of it holds no compression.
  // QL_LOOP_WARM=1 first makes the calls the speed figures warm up with, so that a memory profile holds what
  // those figures count.
  if (const char* warm = std::getenv("QL_LOOP_WARM"); warm != nullptr && *warm == '1') {
    (void)api::compress("warm up the process-wide tables: error: /usr/lib/x.so\n");
    (void)api::decompress(api::compress("warm up\n").text);
  }
  const std::string input = read_file(argv[4]);
  if (what == "write") return run_write_loop(input, n);
  // Compress loops make no document beforehand: a memory profile of them holds their own call alone.
  const bool restores = what == "decompress" || what == "restore";
  const std::string doc = what == "restore" ? input : restores ? api::compress(input).text : std::string();
  const bool rss = std::getenv("QL_LOOP_RSS") != nullptr;
  const bool times = std::getenv("QL_LOOP_TIMES") != nullptr;
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  auto t0 = Clock::now();
  for (int r = 0; r < n; ++r) {
    if (rss && r > 0) {
      struct rusage ru {};
      getrusage(RUSAGE_SELF, &ru);
      std::fprintf(stderr, "peak above start after %d: %.2f B/B\n", r,
                   static_cast<double>(ru.ru_maxrss - before.ru_maxrss) * 1024.0 / static_cast<double>(input.size()));
    }
    const auto c0 = Clock::now();
    if (restores) {
      (void)api::decompress(doc);
    } else {
      (void)compress_on(input, what == "compress" ? Road::Sequential : Road::BySize, 0);
    }
    if (times) std::fprintf(stderr, "%.2f ", std::chrono::duration<double>(Clock::now() - c0).count() * 1e3);
  }
  if (times) std::fprintf(stderr, "ms per call\n");
  if (rss) {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    std::fprintf(stderr, "peak above start after %d: %.2f B/B\n", n,
                 static_cast<double>(ru.ru_maxrss - before.ru_maxrss) * 1024.0 / static_cast<double>(input.size()));
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count() / n;
  std::printf("%s %.1f MB/s\n", what.c_str(), static_cast<double>(input.size()) / 1e6 / s);
  return 0;
}

// The sizes a step line gives, in KiB: the bytes the C allocator has handed out and not had back (0 where it
// cannot tell), the process's anonymous memory and mapped files (/proc/self/status), and its peak resident
// size.
struct Resident {
  long live_kib = 0;
  long anon_kib = 0;
  long file_kib = 0;
  long peak_kib = 0;

  static Resident now() {
    Resident r;
#if defined(__GLIBC__)
    const struct mallinfo2 heap = mallinfo2();
    r.live_kib = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
#endif
    r.anon_kib = std::max(0L, status_kib("RssAnon"));
    r.file_kib = std::max(0L, status_kib("RssFile"));
    // The peak the kernel keeps for /proc/self/clear_refs to restart; the process's whole one without it.
    r.peak_kib = status_kib("VmHWM");
    if (r.peak_kib < 0) {
      struct rusage ru {};
      getrusage(RUSAGE_SELF, &ru);
      r.peak_kib = ru.ru_maxrss;
    }
    return r;
  }
};

// Writes a line per message of the library's logger (the pipeline's trace spans among them): the
// resident sizes above `base` per input byte, then the message.
class StepSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StepSink(Resident base, size_t input_bytes) : base_(base), per_byte_(1024.0 / static_cast<double>(input_bytes)) {}
  void line(std::string_view what) {
    if (timeline_) {
      const std::chrono::duration<double, std::milli> at = std::chrono::system_clock::now() - start_;
      std::printf("%9.3f ms  %.*s\n", at.count(), static_cast<int>(what.size()), what.data());
      return;
    }
    const Resident r = Resident::now();
    std::printf("live %6.2f  anon %6.2f  file %6.2f  peak %6.2f  %.*s\n",
                static_cast<double>(r.live_kib - base_.live_kib) * per_byte_,
                static_cast<double>(r.anon_kib - base_.anon_kib) * per_byte_,
                static_cast<double>(r.file_kib - base_.file_kib) * per_byte_,
                static_cast<double>(r.peak_kib - base_.peak_kib) * per_byte_, static_cast<int>(what.size()), what.data());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view what(msg.payload.data(), msg.payload.size());
    if (!timeline_) return line(what);
    // The message's own time and thread, taken as it was logged: the lines of the call's threads, in
    // the order they took the sink's lock, make its timeline. The monotonic clock's seconds after "@" line
    // it up with a scheduler trace taken beside it (perf sched record -k mono).
    const std::chrono::duration<double, std::milli> at = msg.time - start_;
    std::printf("%9.3f ms  thread %-7zu %.*s  @%.6f\n", at.count(), msg.thread_id, static_cast<int>(what.size()), what.data(),
                std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
  }
  void flush_() override { std::fflush(stdout); }

 private:
  Resident base_;
  double per_byte_;
  // QL_STEPS_TIMELINE=1: each line gives the milliseconds since the sink was made and the thread that
  // wrote it, not the resident sizes (reading those for every line would stretch the steps it times).
  bool timeline_ = std::getenv("QL_STEPS_TIMELINE") != nullptr;
  std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
};

// "steps <sequential|parallel> FILE": where in one call the resident size grows.
int run_steps(int argc, char** argv) {
  if (argc < 4) return 2;
  const Road road = std::string_view(argv[2]) == "parallel" ? Road::Parallel : Road::Sequential;
  (void)api::compress("warm up the process-wide tables: error: /usr/lib/x.so\n");
  (void)api::decompress(api::compress("warm up\n").text);
  const std::string input = read_file(argv[3]);
  if (input.empty()) return 2;
  size_t threads = 0;
  if (const char* t = std::getenv("QL_STEPS_THREADS"); t != nullptr) threads = static_cast<size_t>(std::atoi(t));
  if (const char* warm = std::getenv("QL_STEPS_WARM"); warm != nullptr && *warm == '1') {
    (void)compress_on(input, road, threads);
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
    (void)reset_peak();
  }
  auto sink = std::make_shared<StepSink>(Resident::now(), input.size());
  core::observability::enable_logging(sink, spdlog::level::trace);
  const auto out = compress_on(input, road, threads);
  core::observability::enable_logging(nullptr, spdlog::level::off);
  sink->line(out.ok ? "document written" : "compress failed");
  return out.ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "doc") {
    int i = 2;
    Road road = Road::BySize;
    size_t threads = 0;
    for (; i + 1 < argc && std::string_view(argv[i]).starts_with("--"); i += 2) {
      if (std::string_view(argv[i]) == "--road") road = std::string_view(argv[i + 1]) == "parallel" ? Road::Parallel : Road::Sequential;
      if (std::string_view(argv[i]) == "--threads") threads = static_cast<size_t>(std::atoi(argv[i + 1]));
    }
    if (i >= argc) return 2;
    const std::string input = read_file(argv[i]);
    const std::string doc = road == Road::BySize && threads == 0 ? api::compress(input).text
                                                                  : compress_on(input, road, threads).text;
    std::fwrite(doc.data(), 1, doc.size(), stdout);
    return 0;
  }
  if (argc > 1 && std::string(argv[1]) == "loop") return run_loop(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "digest") return run_digest(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "speed") return run_speed(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "steps") return run_steps(argc, argv);
  std::fprintf(stderr,
               "usage: bench_roads digest [--threads N] FILE... | speed [repeats] FILE... | steps <sequential|parallel> FILE\n");
  return 2;
}
