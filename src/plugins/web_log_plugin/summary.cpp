// The access summary of a slice.
#include "plugins/web_log_plugin/types.hpp"

namespace ql::plugins::web_log_plugin {

std::optional<AccessSummary> compress_access_records(std::string_view) { return std::nullopt; }

}  // namespace ql::plugins::web_log_plugin
