// Captures what the library's logger receives while it lives: one "<level>|<message>" line per record.
#pragma once
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include "core/observability/log.hpp"

namespace ql_test {

class LogCapture {
 public:
  LogCapture()
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)),
        level_before_(ql::core::observability::logger().level()) {
    sink_->set_pattern("%l|%v");
    ql::core::observability::enable_logging(sink_, spdlog::level::debug);
  }
  ~LogCapture() { stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Stops capturing (the library's logger put back as found) and returns what was captured.
  std::string stop() {
    auto& log = ql::core::observability::logger();
    if (std::find(log.sinks().begin(), log.sinks().end(), sink_) != log.sinks().end()) {
      std::erase(log.sinks(), sink_);
      log.set_level(level_before_);
    }
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_before_;
};

}  // namespace ql_test
