/*
 * Logs the text of a caught plugin exception, since the returned error is made without it.
 */
#include <spdlog/spdlog.h>

#include "core/error_isolation/types.hpp"

namespace ql::core::error_isolation {

ExecutionError contained_panic(std::string_view message) {
  spdlog::error("E_EXECUTION_PLUGIN_PANIC: {}", message);
  return ExecutionError::plugin_panic();
}

}  // namespace ql::core::error_isolation
