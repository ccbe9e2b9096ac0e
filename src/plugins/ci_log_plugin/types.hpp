// The CI-log plugin: CI job logs (GitHub Actions, GitLab runner, Jenkins, Azure Pipelines, CircleCI,
// Buildkite, TeamCity, Travis CI, act and bracketed home-made runners) reduced to a summary, and the CI
// skin taken off every text before the other plugins read it.
//
// Summary (lossy by design; decompress only resolves dictionary tokens):
//   <first non-blank line>
//   CI|SUMMARY|provider=<p> status=<s> steps=<n> errors=<n> warn=<n> art=<n> cache=<n> retry=<n>
//   CI|STEP|n=<name> st=<failed|ok> l=<lines> e=<errors> w=<warnings>[ t=<passed> f=<failed>]   (up to six)
//   !CI|ERROR|s=<step> msg=<first error, whole>
//   … <n> more errors not shown          (the error lines the one quoted record leaves out)
// A failure verdict sticks: a later success word ("Cache saved successfully") does not clear it; only a
// final job verdict ("Finished: ...", "Job succeeded", "buildStatus status='...'") replaces it.
//
// Skin: `unwrap` removes a leading "[Pipeline] " from each line and the leading ISO-8601 UTC time stamp of
// the CI runner's own frame lines ("##[group]", "::group::", ...); the stamp of any other line is the time
// that line was written and stays, written by the engine in the runner stamps' exact short form
// ("[T0=<stamp>]", then "[T+<s>s]" offsets; timestamp_converter/types.hpp), whose two tags this plugin
// declares as its record tags. `peel_document` splits a short CI
// log into a head (the summary of the whole log, quoting only the frame's errors) and the tool output
// inside it (the body, compressed by the other plugins), so head and body never disagree.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/timestamp_converter/types.hpp"
#include "plugins/infra_tools_common/types.hpp"

namespace ql::plugins::ci_log_plugin {

namespace pd = core::plugin_dispatcher;
namespace itc = infra_tools_common;

inline constexpr std::string_view kName = "ci_log";
inline constexpr uint8_t kPriority = 40;
inline constexpr float kConfidence = 0.94f;
inline constexpr size_t kMaxListedSteps = 6;
inline constexpr size_t kMaxQuoteChars = 64;

// ---- Step recognition ----------------------------------------------------------------------------------

// Which optional header rules apply. "--- " and "+++ " open steps only in Buildkite logs: elsewhere they
// are diff headers and YAML document starts.
struct StepRules {
  bool buildkite = false;
};

// The cleaned step name when the trimmed line opens a step, otherwise nothing.
std::optional<std::string> parse_step_name(std::string_view line, StepRules rules = {});
// Whether the trimmed line closes a step ("::endgroup::", "[Pipeline] }", "section_end:...", ...).
bool is_step_end(std::string_view line);
// Spaces squeezed, quotes, brackets, parentheses and colons stripped from both ends, at most 64
// characters; "step" when nothing is left.
std::string clean_step_name(std::string_view raw);
// The value written as <key>='<value>' (a TeamCity service-message attribute); nothing without one.
std::optional<std::string_view> extract_service_value(std::string_view line, std::string_view key);
// At most 64 characters: a longer text becomes its first 61 characters and "...". Characters are UTF-8
// code points (a byte that starts none counts as one), so the cut never splits one.
std::string truncate(std::string_view text);
// Whether the line is a service message of the CI frame ("::...", "##[...", "section_start:", ...).
bool is_ci_skin_marker(std::string_view line);

// ---- Summariser --------------------------------------------------------------------------------------

struct CiStep {
  std::string name;
  uint64_t lines = 0;
  uint64_t errors = 0;
  uint64_t warnings = 0;
  uint64_t tests_passed = 0;
  uint64_t tests_failed = 0;
  bool failed = false;
};

// "github_actions", "gitlab_ci", "jenkins", ..., or "ci" when no provider word occurs.
std::string_view detect_provider(std::string_view text);
// The count nearest before the first occurrence of `keyword`: the last run of ASCII digits before it that
// fits 64 bits. Nothing without the keyword or without such a run.
std::optional<uint64_t> parse_count_before_keyword(std::string_view text, std::string_view keyword);
// The summary lines joined with "\n" (no final line end), or a copy of `text` when it has no non-blank line.
std::string compact_ci_log(std::string_view text);

// ---- Skin ----------------------------------------------------------------------------------------------

// `text` without the "[Pipeline] " markers and the time stamps of the CI runner's frame lines; nothing when
// no line had one (then the text is scanned once and not copied).
std::optional<std::string> unwrap_ci_text(std::string_view text);
// (head, body) of a short CI log: the head summarises the whole log, quoting only errors of the first
// line and the frame lines (the body's stand in it as written), the body holds
// the other lines as written (a "\r" before "\n" dropped), ending with a line feed when the text did.
// Nothing when every line but the first belongs to the frame.
std::optional<std::pair<std::string, std::string>> peel_ci_document(std::string_view text);

class CiLogPlugin final : public itc::ToolSummaryPlugin {
 public:
  CiLogPlugin();
  std::optional<std::string> unwrap(std::string_view text) const override { return unwrap_ci_text(text); }
  bool may_unwrap() const override { return true; }
  // The short form of the runner's stamps: a user's line starting with one of them is escaped.
  std::vector<std::string_view> record_tags() const override {
    return {core::timestamp_converter::kRunnerBaseTag, core::timestamp_converter::kRunnerOffsetTag};
  }
  // peel_ci_document, its head redacted (the head goes into the document as it is); nothing for a text
  // without a line of a CI runner's own (the signs `detect` claims on).
  std::optional<std::pair<std::string, std::string>> peel_document(std::string_view text) const override;

 protected:
  std::string compact(std::string_view clean, itc::DictionaryEngine& dict) const override;
};

}  // namespace ql::plugins::ci_log_plugin
