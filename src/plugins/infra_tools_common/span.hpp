// A timing span around one step of a tool-summary compactor: when the library's logger takes trace
// records, the step's name and elapsed microseconds are written as it ends; otherwise it costs one level
// check.
#pragma once
#include <chrono>
#include <string_view>

#include "core/observability/log.hpp"

namespace ql::plugins::infra_tools_common {

class TimingSpan {
 public:
  // `name` must outlive the span (a static text in practice).
  explicit TimingSpan(std::string_view name) : name_(name) {
    active_ = core::observability::logger().should_log(spdlog::level::trace);
    if (active_) start_ = std::chrono::steady_clock::now();
  }
  ~TimingSpan() {
    if (!active_) return;
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
    core::observability::logger().trace("span {} took {}us", name_, static_cast<long long>(us));
  }
  TimingSpan(const TimingSpan&) = delete;
  TimingSpan& operator=(const TimingSpan&) = delete;

 private:
  std::string_view name_;
  bool active_ = false;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace ql::plugins::infra_tools_common
