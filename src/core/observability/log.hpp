// The library's logger: silent unless the embedding program enables it.
#pragma once
#include <memory>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace ql::core::observability {

// The one logger every module writes its diagnostics to, created on first use.
//
// The library installs no sink and leaves the level at "off", so nothing is formatted or written
// unless the embedding program asks for it: either it registers its own spdlog logger named
// "quenchlet" before the first use (that logger is then used as it is), or it calls
// `enable_logging` once, before compressing.
spdlog::logger& logger();

// Adds `sink` to the library's logger and sets the level below which records are dropped.
// Not meant to race with logging from other threads: call it before work starts.
void enable_logging(std::shared_ptr<spdlog::sinks::sink> sink, spdlog::level::level_enum level);

}  // namespace ql::core::observability
