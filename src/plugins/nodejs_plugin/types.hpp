// The Node.js toolchain plugin: summarises the console output of JavaScript tooling in one line walk.
//
// Eight stages are offered the current line in a fixed order; one that recognises the start of its tool's
// output takes a block of lines and gives a short bracketed summary:
//   - installs: "[PNPM] install deprecated=<n> ...", "[YARN] install warnings=<n> steps=<n>", and for npm
//     "[NPM] <n> deprecation warnings suppressed" (3 or more) and "added <n> packages in <t>";
//   - checks and bundles: "[TSC] <e> errors, <w> warnings" with the first five diagnostics,
//     "[ESLINT] <n> problems (...)" with the top rules and the first five lines, each cap followed by
//     "… <n> more diagnostics/problems not shown"; "[WEBPACK] ...";
//   - test runs: "[JEST] Tests: ..." and "[VITEST] Tests: ..." with the failing files and their details,
//     written only when the run's own "Tests" line gave the counts.
// Every other line is copied with its own line end; the text keeps its final-line-feed state. File paths
// of the rewrite become dictionary path tokens, and a rewrite longer than the input gives the input back.
// Lossy by design: `decompress` is the identity.
//
// The walk is linear: a stage that looked at a run of lines and declined is not asked again inside that run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::nodejs_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "nodejs";
inline constexpr uint8_t kPriority = 90;
// Reported whether or not the text is claimed: the claim flag alone decides.
inline constexpr float kConfidence = 0.85f;
// The host in the image-naming line of a container build ("naming to docker.io/...").
inline constexpr std::string_view kDefaultRegistryHost = "docker.io";

// The lines from the current one to the end of the text, without their line ends.
using Lines = std::span<const std::string_view>;

// What a stage gives: a summary (each line ended by a line feed) and the number of lines it took, or
// nothing. `scanned` is how many lines from the first a later start inside the same run would see the same
// way; when the stage declines, it is not asked again before the walk passes them.
struct StageResult {
  std::optional<std::pair<std::string, size_t>> summary;
  size_t scanned = 1;
};

// A line that, after leading white space, begins with "✓ " or "✗ " and then (after more white space) an
// ASCII digit: a lone count line of a Vitest run.
bool is_vitest_summary_line(std::string_view line);

// The first `n` rules by count, highest first, equal counts by rule id; each "<rule> (<count>)".
std::vector<std::string> top_rules(std::vector<std::pair<std::string, uint64_t>> counts, size_t n);

// The stages, each over the lines from its trigger line on.
StageResult compress_pnpm_install(Lines lines);
StageResult compress_yarn_install(Lines lines);
StageResult compress_npm_install(Lines lines);
// A TypeScript compiler diagnostic line: pretty ("a.ts:3:7 - error TS2322: ...") or plain
// ("a.ts(3,7): error TS2322: ...").
bool is_tsc_diagnostic(std::string_view line);
StageResult compress_tsc_output_v2(Lines lines);
StageResult compress_eslint_output(Lines lines);
StageResult compress_webpack_output(Lines lines);
StageResult compress_jest_output(Lines lines);
StageResult compress_vitest_output(Lines lines);

// The line walk over the stages; copied lines keep their own ends, and the result ends with a line feed
// exactly when `text` does.
std::string apply_advanced_compression(std::string_view text);

// Whether the text is JavaScript tooling output: whole JSON documents, container builds, cluster output
// and Node.js stack traces are refused first.
bool claims_text(std::string_view text);
// A line of a container build, a container listing or cluster output (after its leading white space:
// "Step n : ...", "CONTAINER ID", "=> [internal]", "kubectl ", "deployment.apps/", ...).
bool is_container_line(std::string_view line);
// The word test of claims_text: no container-build word, and a JavaScript tool's word ("node_modules",
// "Error:" and "at Module." as written, the rest in any ASCII case).
bool names_javascript_tooling(std::string_view text);

class NodeJsPlugin final : public pd::Plugin {
 public:
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  pd::Detection detect(const pd::Slice& slice) const override;
  std::vector<pd::DetectLiteral> detect_literals() const override;
  // One Text token named "nodejs", no metadata; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }
};

}  // namespace ql::plugins::nodejs_plugin
