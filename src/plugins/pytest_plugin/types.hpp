// The pytest plugin: the console output of a pytest run reduced to a summary (lossy by design; the path
// tokens of test identifiers are resolved with the rest of the document):
//   <first non-blank line>
//   <the "collected ..." line>
//   PYTEST: passed=<n> failed=<n> skipped=<n> errors=<n> xfail=<n> xpass=<n>[ reruns=<n>]
//   XDIST: ... / JUNITXML: ... / COVERAGE: ...      (up to eight report lines)
//   FAILED <file>::<test> / ERROR ... / RERUN ... / short-summary and "E   " lines (up to twelve)
// Counts come from the verbose result lines ("tests/a.py::test_x PASSED", "[gw0] [ 50%] FAILED ..."), or,
// when the run printed none, from the last line holding summary counts and " in " ("1 failed, 2 passed
// in 0.12s"). A test identifier's file path goes through the dictionary's layered path keys.
//
// A JUnit XML report or SARIF log is not claimed even when pytest wrote it: the artifact-summary plugin
// reads those.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/infra_tools_common/types.hpp"

namespace ql::plugins::pytest_plugin {

namespace pd = core::plugin_dispatcher;
namespace itc = infra_tools_common;

inline constexpr std::string_view kName = "pytest";
inline constexpr uint8_t kPriority = 97;
inline constexpr size_t kMaxReportLines = 8;
inline constexpr size_t kMaxFailureLines = 12;

// The summary of a run (already freed of escape sequences), or a copy of `text` when nothing beyond the
// anchor was found.
std::string compact_pytest(std::string_view text, const itc::DictionaryEngine& dict);
// "<path>::<rest>" with the path keyed by the dictionary (add_path_layered); an identifier without "::"
// comes back as it is.
std::string compact_test_id(std::string_view test_id, const itc::DictionaryEngine& dict);

class PytestPlugin final : public itc::ToolSummaryPlugin {
 public:
  PytestPlugin();
  pd::Detection detect(const pd::Slice& slice) const override;
  // The path tokens of a summary are resolved by the engine's final pass over the whole document, within
  // the document's budget. A pass of this plugin's own would resolve within a second budget sized from
  // the text it is handed, which earlier plugins of the chain may already have grown: each summary plugin
  // would multiply what a hostile document can expand to.
  bool decompress_is_identity() const override { return true; }
  std::string decompress(std::string_view text, const itc::Dictionary&) const override { return std::string(text); }

 protected:
  std::string compact(std::string_view clean, itc::DictionaryEngine& dict) const override;
};

}  // namespace ql::plugins::pytest_plugin
