// Throughput and memory of compress / decompress on generated logs, sequential against parallel. A
// compress is timed as its caller sees it: the call compress makes (shared plugins, no metrics, the pool
// of every call), on the road named, the document written out.
//
//   bench_pipeline [repeats]
//   bench_pipeline --dump DIR     writes the generated inputs to DIR (build.log, syslog.log, mixed.log)
//
// Each measurement runs in a forked child so that its peak resident size (getrusage) is its own; the
// figures include the generated input itself. "(peak-base)/in" is the whole run's peak above the warmed-up
// process, per input byte; "compress-only" the same before the first decompress; "decompress-only" the
// peak of the first decompress above what the process held resident as it began (its document and the
// input), per restored byte, read from /proc/self/status after the peak is reset through clear_refs (what
// the compress before it freed and the allocator kept is drawn on first, so the less a compress leaves
// behind, the more this one shows);
// "compress>input" the first compress's peak (its document written) above the resident size once the
// input was made, per input byte.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "bench_inputs.hpp"

namespace {

using namespace ql;
using Clock = std::chrono::steady_clock;

using bench::build_log;

std::string system_log(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  const char* procs[] = {"sshd", "systemd", "kernel", "cron", "dockerd", "NetworkManager"};
  const char* msgs[] = {"Accepted publickey for deploy from 10.0.%d.%d port 22 ssh2",
                        "Started Session %d of user root.",
                        "Connection closed by authenticating user admin 192.168.%d.%d port 51234 [preauth]",
                        "CRON[%d]: (root) CMD (run-parts /etc/cron.hourly)",
                        "container %d exited with code %d",
                        "eth0: link becomes ready after %d.%d seconds"};
  std::string s;
  s.reserve(size + 256);
  long t = 0;
  char line[512], msg[256];
  while (s.size() < size) {
    t += rng() % 3000;
    const int m = static_cast<int>(rng() % 6);
    std::snprintf(msg, sizeof(msg), msgs[m], static_cast<int>(rng() % 250), static_cast<int>(rng() % 250));
    std::snprintf(line, sizeof(line), "Dec 14 %02ld:%02ld:%02ld web-%02d %s[%d]: %s\n", (t / 3600000) % 24,
                  (t / 60000) % 60, (t / 1000) % 60, static_cast<int>(rng() % 8), procs[m],
                  static_cast<int>(rng() % 30000), msg);
    s += line;
  }
  s.resize(size);
  return s;
}

// VmRSS or VmHWM of this process, in KiB; 0 when /proc cannot tell.
long status_kib(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kib = 0;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atol(line + n + 1);
  }
  std::fclose(f);
  return kib;
}

// Starts a new resident peak at the current resident size; false when the kernel does not allow it.
bool reset_peak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// The "token_ratio" a document carries; 0 when it has none.
double token_ratio_of(const std::string& doc) {
  constexpr std::string_view kField = "\"token_ratio\":";
  const size_t at = doc.rfind(kField);
  return at == std::string::npos ? 0.0 : std::strtod(doc.c_str() + at + kField.size(), nullptr);
}

struct Figures {
  double compress_mbs = 0, decompress_mbs = 0, token_ratio = 0;
  long peak_kib = 0;  // the whole run's resident peak
  long baseline_kib = 0;  // after a warm-up call on a tiny text: tables, classifier, plugins
  long compress_peak_kib = 0;  // peak before the first decompress
  long decompress_peak_kib = -1;  // the first decompress's peak above the resident size it began at
  long compress_above_input_kib = -1;  // the first compress's peak above the resident size it began at
};

Figures measure(const std::string& input, bool parallel, int repeats) {
  Figures f;
  const long input_resident = reset_peak() ? status_kib("VmRSS") : -1;
  double best_c = std::numeric_limits<double>::max(), best_d = best_c;
  std::string json;
  for (int r = 0; r < repeats; ++r) {
    core::compression_pipeline::PipelineConfig config = api::default_pipeline_config();
    if (!parallel) config.parallel_threshold = std::numeric_limits<uint64_t>::max();
    // What compress costs its caller: the same plugins, metrics and pool, the document written out.
    auto t0 = Clock::now();
    api::CallResult doc = api::compress_configured(input, config);
    best_c = std::min(best_c, std::chrono::duration<double>(Clock::now() - t0).count());
    if (!doc.ok) std::fprintf(stderr, "compress failed: %s\n", doc.text.c_str());
    if (std::getenv("QL_BENCH_RSS")) {
      struct rusage ru {};
      getrusage(RUSAGE_SELF, &ru);
      std::fprintf(stderr, "peak after compress: %.1f MiB\n", ru.ru_maxrss / 1024.0);
    }
    if (r == 0) {
      struct rusage ru {};
      getrusage(RUSAGE_SELF, &ru);
      f.compress_peak_kib = ru.ru_maxrss;
      if (input_resident >= 0) f.compress_above_input_kib = status_kib("VmHWM") - input_resident;
    }
    json = std::move(doc.text);
    f.token_ratio = token_ratio_of(json);
    const long resident_before = r == 0 && reset_peak() ? status_kib("VmRSS") : -1;
    auto t1 = Clock::now();
    auto restored = api::decompress(json);
    best_d = std::min(best_d, std::chrono::duration<double>(Clock::now() - t1).count());
    if (resident_before >= 0) f.decompress_peak_kib = status_kib("VmHWM") - resident_before;
    f.peak_kib = std::max(f.peak_kib, status_kib("VmHWM"));
    if (!restored.ok) std::fprintf(stderr, "decompress failed: %s\n", restored.text.c_str());
  }
  const double mb = static_cast<double>(input.size()) / 1e6;
  f.compress_mbs = mb / best_c;
  f.decompress_mbs = mb / best_d;
  return f;
}

// Runs `measure` in a child; its figures and peak RSS come back through a pipe.
Figures measure_isolated(const std::string& name, size_t size, bool parallel, int repeats) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    (void)api::compress("warm up the process-wide tables: error: /usr/lib/x.so\n");
    struct rusage warm {};
    getrusage(RUSAGE_SELF, &warm);
    std::string input = name == "build" ? build_log(size, 1) : name == "syslog" ? system_log(size, 2)
                                                                                  : build_log(size / 2, 3) + system_log(size - size / 2, 4);
    Figures f = measure(input, parallel, repeats);
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // The resident peak restarts before each measured step: the run's peak is the highest seen.
    f.peak_kib = std::max<long>({ru.ru_maxrss, f.compress_peak_kib, f.peak_kib});
    f.baseline_kib = warm.ru_maxrss;
    if (write(fds[1], &f, sizeof(f)) != sizeof(f)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Figures f;
  if (read(fds[0], &f, sizeof(f)) != sizeof(f)) std::fprintf(stderr, "child failed\n");
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--dump") {
    const std::string dir = argv[2];
    std::ofstream(dir + "/build.log", std::ios::binary) << build_log(size_t{4} << 20, 1);
    std::ofstream(dir + "/syslog.log", std::ios::binary) << system_log(size_t{4} << 20, 2);
    std::ofstream(dir + "/mixed.log", std::ios::binary) << build_log(size_t{16} << 20, 3) + system_log(size_t{16} << 20, 4);
    return 0;
  }
  // "--one <build|syslog|mixed> <seq|par>": one in-process run, for profilers.
  if (argc > 3 && std::string(argv[1]) == "--one") {
    const std::string name = argv[2];
    std::string input = name == "build" ? build_log(size_t{4} << 20, 1) : name == "syslog" ? system_log(size_t{4} << 20, 2)
                        : build_log(size_t{16} << 20, 3) + system_log(size_t{16} << 20, 4);
    Figures f = measure(input, std::string(argv[3]) == "par", 3);
    std::printf("compress %.1f MB/s, decompress %.1f MB/s\n", f.compress_mbs, f.decompress_mbs);
    return 0;
  }
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  struct Input {
    const char* name;
    size_t size;
  };
  const Input inputs[] = {{"build", size_t{4} << 20}, {"syslog", size_t{4} << 20}, {"mixed", size_t{32} << 20}};
  std::printf("%-8s %7s %-10s %12s %14s %10s %12s %11s %16s %14s %15s %16s\n", "input", "MiB", "road", "compress",
              "decompress", "tok.ratio", "peak RSS", "RSS/input", "(peak-base)/in", "compress-only", "compress>input",
              "decompress-only");
  for (const Input& in : inputs) {
    double seq = 0;
    for (bool parallel : {false, true}) {
      Figures f = measure_isolated(in.name, in.size, parallel, in.size > (size_t{8} << 20) ? std::min(repeats, 2) : repeats);
      const double mib = static_cast<double>(in.size) / (1 << 20);
      std::printf("%-8s %7.0f %-10s %7.1f MB/s %9.1f MB/s %10.3f %8.1f MiB %10.2fx %15.2fx %13.2fx %14.2fx %15.2fx\n",
                  in.name, mib, parallel ? "parallel" : "sequential", f.compress_mbs, f.decompress_mbs, f.token_ratio,
                  f.peak_kib / 1024.0, f.peak_kib / 1024.0 / mib, (f.peak_kib - f.baseline_kib) / 1024.0 / mib,
                  (f.compress_peak_kib - f.baseline_kib) / 1024.0 / mib,
                  f.compress_above_input_kib < 0 ? -1.0 : f.compress_above_input_kib / 1024.0 / mib,
                  f.decompress_peak_kib < 0 ? -1.0 : f.decompress_peak_kib / 1024.0 / mib);
      if (!parallel) seq = f.compress_mbs;
      else std::printf("%-8s parallel / sequential compress: %.2fx\n", in.name, f.compress_mbs / seq);
    }
  }
  return 0;
}
