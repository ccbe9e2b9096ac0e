// Throughput of whole-text redaction and of compress on hostile shapes: dense secret assignments, text
// made only of carriage returns, clock-stamped lines, and a build log for reference.
//
//   bench_redaction [MiB]
//
// Each compress runs in a forked child so that its peak resident size is its own; "peak/in" is the
// child's peak above its warmed-up baseline, per input byte.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api.hpp"
#include "plugins/privacy_plugin/types.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// `unit` must not be empty, or the loop would never end. The final resize cuts to exactly `size`,
// possibly in the middle of a unit.
std::string repeat_to(std::string_view unit, size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s.append(unit);
  s.resize(size);
  return s;
}

std::string clock_lines(size_t size) {
  std::string s;
  s.reserve(size + 128);
  char line[128];
  // `i` counts milliseconds, so stamps rise by one per line: 3661001 prints as 01:01:01.001. The
  // hour wraps after 23, while the tick number keeps growing.
  for (long i = 0; s.size() < size; ++i) {
    std::snprintf(line, sizeof(line), "%02ld:%02ld:%02ld.%03ld tick %ld\n", (i / 3600000) % 24, (i / 60000) % 60,
                  (i / 1000) % 60, i % 1000, i);
    s += line;
  }
  s.resize(size);
  return s;
}

std::string build_lines(size_t size) {
  std::string s;
  s.reserve(size + 256);
  for (long i = 0; s.size() < size; ++i) {
    // Object and source names cycle through 400 files, whereas the warning below uses the uncycled
    // `i`, so its path is new each time.
    s += "[ " + std::to_string(i % 100) + "%] Building CXX object src/core/CMakeFiles/core.dir/file" +
         std::to_string(i % 400) + ".cpp.o\n";
    s += "/usr/bin/g++ -DNDEBUG -I/home/builder/project/include -O2 -Wall -c /home/builder/project/src/file" +
         std::to_string(i % 400) + ".cpp -o file.o\n";
    if (i % 9 == 0) s += "src/file" + std::to_string(i) + ".cpp:12:3: warning: unused variable 'x' [-Wunused-variable]\n";
  }
  s.resize(size);
  return s;
}

// Any other name falls through to the build log, so a misspelt one is measured as `build` without
// notice.
std::string input_named(const std::string& name, size_t size) {
  if (name == "passwords") return repeat_to("password=abc ", size);
  if (name == "only-crs") return std::string(size, '\r');
  if (name == "clock") return clock_lines(size);
  return build_lines(size);
}

// Sent through the pipe as raw bytes, so it must stay trivially copyable, with no strings or
// pointers.
struct Figures {
  double redact_mbs = 0, compress_mbs = 0;
  long peak_kib = 0, base_kib = 0;
};

Figures measure(const std::string& name, size_t size) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    (void)ql::api::compress("warm up: error: /usr/lib/x.so password=abc\n");
    const std::string input = input_named(name, size);
    Figures f;
    struct rusage ru {};
    // Read once the input exists, so the baseline already covers it and the ratio shows what
    // compress needs on top.
    getrusage(RUSAGE_SELF, &ru);
    f.base_kib = ru.ru_maxrss;
    auto t0 = Clock::now();
    auto out = ql::api::compress(input);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // ru_maxrss is a high-water mark that never falls, so it has to be read before the redaction
    // below can raise it.
    getrusage(RUSAGE_SELF, &ru);
    f.peak_kib = ru.ru_maxrss;
    f.compress_mbs = static_cast<double>(size) / 1e6 / seconds;
    if (!out.ok) std::fprintf(stderr, "compress failed: %s\n", out.text.c_str());
    const auto& redactor = ql::plugins::privacy_plugin::BUILTIN_REDACTOR();
    t0 = Clock::now();
    (void)redactor.redact_document(input);
    f.redact_mbs = static_cast<double>(size) / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
    if (write(fds[1], &f, sizeof(f)) != sizeof(f)) _exit(1);
    // Leaves without flushing stdio: the child inherits any table text still buffered in the
    // parent, and a normal exit could print it twice.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early gives end of file in the read
  // below instead of a hang.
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
  const size_t mib = argc > 1 ? static_cast<size_t>(std::atoi(argv[1])) : 4;
  const size_t size = mib << 20;
  std::printf("%-10s %6s %14s %14s %10s\n", "input", "MiB", "compress", "redaction", "peak/in");
  for (const char* name : {"build", "passwords", "only-crs", "clock"}) {
    const Figures f = measure(name, size);
    std::printf("%-10s %6zu %9.1f MB/s %9.1f MB/s %9.2fx\n", name, mib, f.compress_mbs, f.redact_mbs,
                static_cast<double>(f.peak_kib - f.base_kib) / 1024.0 / static_cast<double>(mib));
  }
  return 0;
}
