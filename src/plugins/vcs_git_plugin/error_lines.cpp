/*
 * Turns the opening word of an error line into a "!" flag, testing the three prefixes in turn and
 * copying any other line.
 */
#include "plugins/vcs_git_plugin/error_lines.hpp"

#include "core/utils/unicode.hpp"

namespace ql::plugins::vcs_git_plugin {

std::string normalize_error_line(std::string_view line) {
  constexpr std::string_view kFatal = "fatal: ", kError = "error: ", kConflict = "CONFLICT";
  // The space belongs to the prefix, so "fatal:x" matches none of the tests and comes back as it
  // is.
  if (line.starts_with(kFatal)) return "!fatal:" + std::string(line.substr(kFatal.size()));
  if (line.starts_with(kError)) return "!error:" + std::string(line.substr(kError.size()));
  if (line.starts_with(kConflict)) {
    std::string_view target = line.substr(kConflict.size());
    if (const size_t in = target.rfind(" in "); in != std::string_view::npos) target = target.substr(in + 4);
    return "!CONFLICT:" + std::string(core::utils::trim(target));
  }
  return std::string(line);
}

}  // namespace ql::plugins::vcs_git_plugin
