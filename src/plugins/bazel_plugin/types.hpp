// Bazel console output (build, test, version, query, sync, clean) reduced to its telling lines:
//   <first non-blank line>
//   VER <label>[ target=<target>]            (version output)
//   TARGETS[<n>]: //a:x, //a:y, ...          (query output)
//   INFO: Analyzed ... / INFO: Found ...     (a build or test run: squeezed, in input order)
//   Target //app:bin up-to-date:
//     bazel-bin/app/bin                      (the target's indented output files)
//   //pkg:test PASSED in 0.4s                (test verdicts)
//   INFO: Elapsed time ... / INFO: Build completed ... / problem lines ("FAIL: //pkg:t", a gtest
//   "<file>:<line>: Failure" with its expectation lines, "ERROR: ...")
// A sync or clean run that leaves nothing else says so in one line ("SYNC: ...", "CLEAN: ..."). Progress
// lines ("Loading:", "Analyzing:", "[12 / 30] ...") go. Lossy by design.
#pragma once
#include <string>
#include <string_view>

#include "plugins/infra_tools_common/types.hpp"

namespace ql::plugins::bazel_plugin {

namespace itc = infra_tools_common;

inline constexpr std::string_view kName = "bazel";
inline constexpr uint8_t kPriority = 95;

// The summary of a text already freed of terminal escapes; the text itself when only its first line
// would remain.
std::string compact_bazel(std::string_view text);

class BazelPlugin final : public itc::ToolSummaryPlugin {
 public:
  BazelPlugin();

 protected:
  std::string compact(std::string_view clean, itc::DictionaryEngine&) const override { return compact_bazel(clean); }
};

}  // namespace ql::plugins::bazel_plugin
