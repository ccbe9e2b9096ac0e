// The artifact-summary plugin: a JUnit XML test report or a SARIF static-analysis log reduced to a few
// summary lines under the report's first non-blank line (the anchor). Lossy by design: decompress hands
// the text back as it is (this plugin writes no dictionary tokens).
//
// JUnit:
//   JUNIT|SUMMARY|suites=<n> tests=<n> failures=<n> errors=<n> skipped=<n> time=<s.sss>s
//   JUNIT|PROPS|<name>=<value> ...                      (commit, python, pytest, workflow, hostname)
//   !JUNIT|FAIL|suite=<s> test=<class::name> time=<s.sss>s msg=<message>   (or !JUNIT|ERROR|; up to ten)
//   JUNIT|SKIP|sample=<test> reason=<r>,...             (up to four skipped cases)
//   JUNIT|SLOW|test=<test> time=<s.sss>s                (the slowest recorded case)
// The counts are the sums of the suites' attributes, each raised to at least the number of cases of its
// kind found in the report. The report is read in one pass with the XML pull reader; a report that is not
// well-formed XML (or is cut inside a tag, comment or CDATA section) gets no summary. A report cut between
// tags is summarised: a failing case left open is still recorded.
//
// SARIF:
//   SARIF|SUMMARY|runs=<n> results=<n> error=<n> warning=<n> note=<n> none=<n> tools=<a,b>[ inv=<n> exec=ok|fail:<n>]
//   !SARIF|EXEC|cmd=<command line>                      (up to three failed invocations)
//   !SARIF|RESULT|level=<l> rule=<id> loc=<uri>[:<line>] msg=<message>   (the first twelve results)
//   SARIF|RULES|<id>=<count>,...                        (six rules, most results first, ties by id)
// The log must be one JSON document, nested at most kMaxSarifDepth deep.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utils/xml_reader.hpp"
#include "plugins/infra_tools_common/types.hpp"

namespace ql::plugins::artifact_summary_plugin {

namespace pd = core::plugin_dispatcher;
namespace itc = infra_tools_common;

inline constexpr std::string_view kName = "artifact_summary";
inline constexpr uint8_t kPriority = 55;
inline constexpr float kConfidence = 1.0f;
inline constexpr size_t kMaxFailureLines = 10;
inline constexpr size_t kMaxSkipSamples = 4;
inline constexpr size_t kFailureMessageBytes = 260;
inline constexpr size_t kSkipReasonBytes = 120;
inline constexpr size_t kMaxFindings = 12;
inline constexpr size_t kMaxFailedCommands = 3;
inline constexpr size_t kCommandBytes = 260;
inline constexpr size_t kFindingMessageBytes = 180;
inline constexpr size_t kMaxListedRules = 6;
// Deepest nesting of arrays and objects a SARIF log may have; deeper logs get no summary.
inline constexpr size_t kMaxSarifDepth = 64;

// ---- Recognisers (on a copy of the text with its ASCII letters lower-cased) ----------------------------

// Holds "<testsuite" and "<testcase".
bool looks_like_junit(std::string_view low);
// Holds "\"runs\"", "\"tool\"", "\"results\"" and either "sarif" or "\"ruleid\"".
bool looks_like_sarif(std::string_view low);
// "<testsuite" and "\"runs\"": every report the two tests read holds one of them, in some letter case.
const itc::AsciiWords& report_markers();
// Either of the two on `text` as it is (ASCII letters compared in either case).
bool looks_like_report(std::string_view text);

// ---- JUnit --------------------------------------------------------------------------------------------

enum class JunitOutcome : uint8_t { Passed = 0, Failure = 1, Error = 2, Skipped = 3 };

struct JunitCase {
  std::string suite;
  std::string name = "unknown";
  std::string classname;
  std::string message;
  double time = 0.0;
  JunitOutcome kind = JunitOutcome::Passed;
};

struct JunitSummary {
  std::vector<JunitCase> cases;  // not passed, in document order
  std::vector<std::pair<std::string, std::string>> properties;
  uint64_t suites = 0, tests = 0, failures = 0, errors = 0, skipped = 0;
  double time = 0.0;
};

std::optional<JunitSummary> parse_junit(std::string_view text);
void render_junit_summary(const JunitSummary& summary, std::vector<std::string>& lines);

// The value of an attribute of a tag event (see XmlEvent::attribute).
std::optional<std::string> xml_attr(const core::utils::XmlEvent& element, std::string_view name);
// An optional "+" and decimal digits fitting 64 bits; 0 for anything else or an absent attribute.
uint64_t attr_usize(const core::utils::XmlEvent& element, std::string_view name);
// The "time" attribute as a number of seconds; 0 when absent, unreadable, infinite or not a number.
double attr_f64(const core::utils::XmlEvent& element);
// Adds a (name, value) pair for a "property" element naming commit, python, pytest, workflow or hostname,
// unless that name is already held.
void capture_junit_property(const core::utils::XmlEvent& element, JunitSummary& summary);
// "classname::name", or the name alone (then "?" when empty).
std::string compact_test_name(const JunitCase& c);
// The text, or "?" when it is empty.
std::string compact_junit_name(std::string_view text);

// ---- SARIF --------------------------------------------------------------------------------------------

struct SarifFinding {
  std::string level;
  std::string rule_id;
  std::string uri;
  std::optional<uint64_t> start_line;
  std::string message;
};

struct SarifSummary {
  std::vector<std::string> tools;
  std::vector<SarifFinding> findings;
  std::vector<std::string> failed_commands;
  uint64_t runs = 0, results = 0, error = 0, warning = 0, note = 0, none = 0;
  std::map<std::string, uint64_t> rule_counts;
  uint64_t invocations_ok = 0, invocations_failed = 0;
};

// Nothing when the text is not one JSON document (nested at most kMaxSarifDepth deep) whose top level is
// an object with a "runs" array.
std::optional<SarifSummary> parse_sarif(std::string_view text);
void render_sarif_summary(const SarifSummary& summary, std::vector<std::string>& lines);

// ---- Shared text utilities -----------------------------------------------------------------------------

// Line feeds and carriage returns become spaces, then the text is trimmed and runs of spaces and tabs
// collapsed.
std::string one_line(std::string_view text);
// At most `max_bytes` bytes, else the longest prefix ending on a UTF-8 character boundary and "...".
std::string truncate(std::string_view text, size_t max_bytes);

// The summariser: the anchor and the report's summary lines, or the text unchanged when it is no
// readable report.
std::string compact_artifact_summary(std::string_view text);

class ArtifactSummaryPlugin final : public itc::ToolSummaryPlugin {
 public:
  ArtifactSummaryPlugin();
  static ArtifactSummaryPlugin make() { return ArtifactSummaryPlugin(); }
  pd::Detection detect(const pd::Slice& slice) const override;
  // The summary holds no dictionary tokens of this plugin's own; any token the text holds is resolved by
  // the engine's final pass within the document's budget (a pass here would add a budget of its own).
  bool decompress_is_identity() const override { return true; }
  std::string decompress(std::string_view text, const itc::Dictionary&) const override { return std::string(text); }

 protected:
  std::string compact(std::string_view clean, itc::DictionaryEngine& dict) const override;
};

}  // namespace ql::plugins::artifact_summary_plugin
