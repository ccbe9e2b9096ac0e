// Shared pieces of the libFuzzer targets: a stop on a broken invariant, and the per-case measurements
// (cases per second, peak heap of one case against its input size) printed when the run ends.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ql::fuzz {

// Prints `what` (and the input size) and aborts, so libFuzzer saves the input as a crash.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});
inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// Limits of one case: a case that runs longer, or whose heap peak passes the limit, fails as a crash.
// Zero: no limit.
struct CaseLimits {
  double max_seconds = 0;
  int64_t max_peak_bytes = 0;
};

// Measures one case from construction to destruction: its wall time and the peak of heap bytes in use
// above what was in use when it began (on every thread). A summary by input size goes to stderr at exit.
class CaseMeter {
 public:
  explicit CaseMeter(size_t input_size, CaseLimits limits = {});
  ~CaseMeter();
  CaseMeter(const CaseMeter&) = delete;
  CaseMeter& operator=(const CaseMeter&) = delete;

 private:
  size_t input_size_;
  CaseLimits limits_;
  int64_t start_ns_;
  int64_t base_bytes_;
};

// The input as text when it is valid UTF-8 (what the Python binding ever passes), empty otherwise.
bool is_text(std::string_view bytes);

}  // namespace ql::fuzz
