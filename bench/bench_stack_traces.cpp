// Throughput of compress / decompress on application logs with stack traces, sequential road.
//
//   bench_stack_traces [repeats]
//
// 4 MiB of application log with a Java trace (or a Python traceback) every 50 lines; each trace has a
// head, 30 frames and a cause. Also checks that the round trip gives back what the plugins promise
// (the text itself when no trace is folded) and prints the token ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "bench_compress.hpp"
#include "api.hpp"
#include "core/compression_pipeline/types.hpp"
#include "core/output/json.hpp"
#include "registry.hpp"

namespace {

using namespace ql;
using Clock = std::chrono::steady_clock;

// Shares its index with kClasses: java_trace draws one k and reads both arrays, so entry k of each
// must belong together. Both hold five names to match the rng() % 5 there; adding a pair means
// changing that 5 as well.
const char* kPackages[] = {"org.springframework.web.servlet", "org.apache.catalina.core", "com.zaxxer.hikari.pool",
                           "com.acme.shop.orders.service", "org.hibernate.engine.jdbc"};
const char* kClasses[] = {"DispatcherServlet", "StandardWrapperValve", "HikariPool", "OrderService", "JdbcCoordinator"};

// Builds one whole trace as text: an exception line carrying the order number, 30 frames with
// varying package, class and source line, then a fixed cause. The call0 to call29 suffixes keep
// the frames of a trace distinct even when the same k is drawn twice.
std::string java_trace(std::mt19937& rng, int n) {
  std::string s = "com.acme.shop.orders.OrderFailedException: order " + std::to_string(n) + " failed\n";
  for (int i = 0; i < 30; ++i) {
    const int k = static_cast<int>(rng() % 5);
    s += "\tat " + std::string(kPackages[k]) + "." + kClasses[k] + ".call" + std::to_string(i) + "(" + kClasses[k] +
         ".java:" + std::to_string(rng() % 900 + 1) + ")\n";
  }
  s += "Caused by: java.sql.SQLTimeoutException: timeout after 30000ms\n";
  s += "\tat com.zaxxer.hikari.pool.HikariPool.getConnection(HikariPool.java:181)\n\t... 28 more\n";
  return s;
}

// Each of the 12 frames takes two lines, the File line and the indented source line under it.
// Module numbers run from 0 to 19 and source lines from 1 to 900.
std::string python_trace(std::mt19937& rng, int n) {
  std::string s = "Traceback (most recent call last):\n";
  for (int i = 0; i < 12; ++i) {
    s += "  File \"/srv/shop/venv/lib/python3.11/site-packages/shop/orders/m" + std::to_string(rng() % 20) +
         ".py\", line " + std::to_string(rng() % 900 + 1) + ", in handler_" + std::to_string(i) + "\n    result = step(order)\n";
  }
  s += "ValueError: order " + std::to_string(n) + " failed\n";
  return s;
}

// Appends whole lines and whole traces until size is reached, so the text ends in a newline and
// may run somewhat past size. The extra 4096 bytes reserved leave room for that last line and
// trace without a reallocation.
std::string app_log(size_t size, bool java, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(size + 4096);
  int line = 0;
  while (s.size() < size) {
    s += "worker-" + std::to_string(rng() % 16) + " processed order " + std::to_string(line) + " for customer " +
         std::to_string(rng() % 100000) + " in " + std::to_string(rng() % 500) + " ms\n";
    // The counter goes up before the test, so the first trace follows the fiftieth line: that line
    // names order 49 and the trace names order 50.
    if (++line % 50 == 0) s += java ? java_trace(rng, line) : python_trace(rng, line);
  }
  return s;
}

// Keeps the fastest pass for each direction, while the ratio and the exact flag come from the last
// pass. Needs repeats of at least 1, because the two times start at the largest double.
void measure(const char* name, const std::string& input, int repeats) {
  double best_c = std::numeric_limits<double>::max(), best_d = best_c;
  float ratio = 0;
  bool exact = false;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = Clock::now();
    std::string json;
    const auto out = ql::bench::sequential_compress(input, registry::get_plugins(), &json);
    best_c = std::min(best_c, std::chrono::duration<double>(Clock::now() - t0).count());
    ratio = out.metadata.token_ratio;
    auto t1 = Clock::now();
    auto restored = api::decompress(json);
    best_d = std::min(best_d, std::chrono::duration<double>(Clock::now() - t1).count());
    // The comparison sits after both clock readings, so it does not count towards the decompress
    // time.
    exact = restored.ok && restored.text == input;
  }
  // Rates use megabytes of 10^6 bytes but the size column uses MiB: a 4 MiB input prints as 4.0
  // MiB and counts as about 4.19 MB.
  const double mb = static_cast<double>(input.size()) / 1e6;
  std::printf("%-8s %6.1f MiB  compress %7.1f MB/s  decompress %7.1f MB/s  token ratio %.3f  %s\n", name,
              static_cast<double>(input.size()) / (1 << 20), mb / best_c, mb / best_d, ratio,
              exact ? "exact" : "restored differs (folded traces)");
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 3;
  (void)api::compress("warm up: Exception in thread \"main\" java.lang.Error\n");
  measure("java", app_log(size_t{4} << 20, true, 1), repeats);
  measure("python", app_log(size_t{4} << 20, false, 2), repeats);
  return 0;
}
