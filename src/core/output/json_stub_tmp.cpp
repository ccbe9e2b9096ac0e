// temporary until the writer and reader land
#include "core/output/json.hpp"
namespace ql::core::output {
std::string write_output(const CompressionOutput&) { return "{}"; }
// Yields the error for any input, so a caller must check before taking a value.
utils::Expected<CompressionOutput, std::string> read_output(std::string_view) { return utils::unexpected(std::string("unavailable")); }
}
namespace ql::core::dictionary_engine {
// Looks nothing up; the returned copy outlives the buffer `t` views.
std::string Dictionary::resolve_or_self(std::string_view t) const { return std::string(t); }
}
