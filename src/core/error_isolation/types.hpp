// Containment of faults raised by plugin code.
#pragma once
#include <cxxabi.h>

#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::core::error_isolation {

using plugin_dispatcher::CompressOutcome;
using plugin_dispatcher::ExecutionError;

// The message logged for a contained fault that carries no text.
inline constexpr std::string_view kNonStringPanicPayload = "<non-string panic payload>";

// Logs a contained fault ("E_EXECUTION_PLUGIN_PANIC: <message>", error level) and returns PluginPanic.
ExecutionError contained_panic(std::string_view message);

// Runs one plugin call so that an exception thrown inside it stops there.
struct SafeExecutor {
  // The dispatcher's time budget; kept for reporting, nothing reads it on the dispatch path.
  std::chrono::nanoseconds timeout{std::chrono::seconds(1)};
  // When false, an exception propagates to the caller.
  bool catch_panics = true;

  // `call` returns a CompressOutcome. An exception escaping it becomes ExecutionError::PluginPanic.
  template <typename Call>
  CompressOutcome catch_panic(Call&& call) const {
    if (!catch_panics) return std::forward<Call>(call)();
    try {
      return std::forward<Call>(call)();
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must keep unwinding
    } catch (const std::exception& e) {
      return contained_panic(e.what());
    } catch (...) {
      return contained_panic(kNonStringPanicPayload);
    }
  }
};

}  // namespace ql::core::error_isolation
