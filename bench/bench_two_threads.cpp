// Two std::threads compressing different texts at once against one thread compressing both in turn:
// the same measure as bench_two_threads.py without the interpreter, so that what keeps two calls in step
// is seen in the library alone.
//
//   bench_two_threads [FILE_A FILE_B] [--repeats N] [--cut BYTES] [--decompress] [--only one|two] [--processes]
//
// Without files: two generated 4 MiB build logs of two projects, as the Python bench makes them. Prints
// the best wall time of each way over N repeats (5 by default), the speedup, and the CPU seconds each way
// spent over its wall time. `--only` runs one way alone, for a profiler to see that way only.
// `--processes` adds a third way: the texts' calls at once in two processes of their own, which share no
// pool, heap, table or lock. Two threads that take about as long as two processes lose nothing to what
// the calls share in one process; what is left is the machine's cores and the calls' own serial stretches.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string build_log(const std::string& project, int lines) {
  std::string s;
  for (int i = 0; i < lines && s.size() < (4u << 20); ++i) {
    s += "/home/u/" + project + "/src/mod" + std::to_string(i % 17) + ".cpp:" + std::to_string(i % 900 + 1) +
         ":5: warning: unused variable 'v" + std::to_string(i % 50) + "' [-Wunused-variable]\n[ " +
         std::to_string(i % 100) + "%] Building CXX object src/CMakeFiles/m.dir/mod" + std::to_string(i % 17) +
         ".cpp.o\n";
  }
  s.resize(std::min<size_t>(s.size(), 4u << 20));
  return s;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A process of its own for one text, forked before this process makes any call (a process whose pool
// has started cannot be forked safely): it makes its text's call each time a byte comes on `start` and
// answers with a byte on `done`, and ends when `start` closes (it closes its elder siblings' pipe ends,
// which it would otherwise hold open).
struct Child {
  pid_t pid = -1;
  int start = -1;
  int done = -1;
};

template <typename Call>
Child spawn_child(const std::string& text, bool decompress, const Call& call, const std::vector<Child>& elder) {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(to_child[1]);
    close(from_child[0]);
    for (const Child& sibling : elder) {
      close(sibling.start);
      close(sibling.done);
    }
    const std::string input = decompress ? ql::api::compress(text).text : text;
    call(input);  // warm up
    char c = 0;
    while (read(to_child[0], &c, 1) == 1) {
      call(input);
      if (write(from_child[1], &c, 1) != 1) break;
    }
    _exit(0);
  }
  close(to_child[0]);
  close(from_child[1]);
  return {pid, to_child[1], from_child[0]};
}

// The wall seconds from the children's signal to the last one's answer.
double run_children(const std::vector<Child>& children) {
  const auto t0 = Clock::now();
  const char c = 1;
  for (const Child& child : children) {
    if (write(child.start, &c, 1) != 1) return 0;
  }
  char answer = 0;
  for (const Child& child : children) {
    if (read(child.done, &answer, 1) != 1) return 0;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 5;
  size_t cut = 0;
  bool decompress = false;
  std::string only;
  bool processes = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--decompress") {
      decompress = true;
    } else if ((arg == "--repeats" || arg == "--cut") && i + 1 < argc) {
      if (arg == "--repeats") repeats = std::atoi(argv[++i]);
      else cut = static_cast<size_t>(std::atoll(argv[++i]));
    } else if (arg == "--processes") {
      processes = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--help") {
      std::puts("bench_two_threads [FILE_A FILE_B] [--repeats N] [--cut BYTES] [--decompress] [--only one|two] [--processes]");
      return 0;
    } else {
      files.push_back(arg);
    }
  }
  std::vector<std::string> texts;
  if (files.empty()) {
    texts = {build_log("proj", 36000), build_log("other-project", 36000)};
  } else {
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      texts.push_back(ss.str());
    }
  }
  if (cut != 0) {
    for (auto& t : texts) t.resize(std::min(t.size(), cut));
  }
  auto call = [decompress](const std::string& t) {
    auto r = decompress ? ql::api::decompress(t) : ql::api::compress(t);
    if (!r.ok) std::fprintf(stderr, "call failed: %s\n", r.text.c_str());
  };
  std::vector<Child> children;
  if (processes) {
    for (const auto& t : texts) children.push_back(spawn_child(t, decompress, call, children));
  }
  if (decompress) {
    for (auto& t : texts) t = ql::api::compress(t).text;
  }
  for (const auto& t : texts) call(t);  // warm up

  double best_one = 1e9, best_two = 1e9, best_processes = 1e9, cpu_one = 0, cpu_two = 0;
  for (int r = 0; r < repeats; ++r) {
    double c0 = cpu_seconds();
    auto t0 = Clock::now();
    if (only != "two") {
      for (const auto& t : texts) call(t);
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      if (wall < best_one) best_one = wall, cpu_one = cpu_seconds() - c0;
    }
    if (processes) {
      const double wall = run_children(children);
      if (wall > 0) best_processes = std::min(best_processes, wall);
    }
    if (only == "one") continue;
    c0 = cpu_seconds();
    t0 = Clock::now();
    {
      std::vector<std::thread> threads;
      for (const auto& t : texts) threads.emplace_back([&call, &t] { call(t); });
      for (auto& th : threads) th.join();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (wall < best_two) best_two = wall, cpu_two = cpu_seconds() - c0;
  }
  size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  std::printf("%zu texts, %.1f MB:", texts.size(), static_cast<double>(bytes) / 1e6);
  if (only != "two") std::printf(" one thread %.2f ms (CPUs busy %.2f)", best_one * 1e3, cpu_one / best_one);
  if (only != "one") std::printf(" two threads %.2f ms (CPUs busy %.2f)", best_two * 1e3, cpu_two / best_two);
  if (only.empty()) std::printf(", speedup %.2fx", best_one / best_two);
  if (processes) std::printf("; two processes %.2f ms", best_processes * 1e3);
  std::printf("\n");
  for (const Child& child : children) {
    close(child.start);
    close(child.done);
    if (child.pid > 0) waitpid(child.pid, nullptr, 0);
  }
  return 0;
}
