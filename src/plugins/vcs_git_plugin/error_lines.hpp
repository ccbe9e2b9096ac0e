// The error flag every version-control compactor puts on the lines a reader must not miss.
#pragma once
#include <string>
#include <string_view>

namespace ql::plugins::vcs_git_plugin {

// "fatal: x" -> "!fatal:x", "error: x" -> "!error:x", "CONFLICT (content): Merge conflict in src/a.c" ->
// "!CONFLICT:src/a.c" (the text after the last " in ", trimmed; all of it after "CONFLICT" when there is
// none). Case-sensitive; any other line comes back unchanged.
std::string normalize_error_line(std::string_view line);

}  // namespace ql::plugins::vcs_git_plugin
