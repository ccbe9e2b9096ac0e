// The Maven plugin: folds the console output of a Maven build, line by line.
//
//   - a run of three or more dependency downloads (with the blank and "[INFO]" lines among them) becomes
//     "[MAVEN] Resolving <n> dependencies (details suppressed)"; a lone download line without a prefix
//     keeps its verb and gets its URL directory as a path token;
//   - javac warnings are grouped by message, in order of first appearance, one
//     "[JAVAC] Warning: <msg> in <file>:<line>:<col>" line each (with "(<n> similar warnings suppressed)");
//   - a javac error becomes "[JAVAC] Error: <msg> in <file>:<line>:<col>", its indented continuation
//     lines joined into one indented line;
//   - dependency-tree nodes lose their packaging word, "[INFO] -----" rules disappear;
//   - a surefire section becomes "[JUNIT] Tests run: ..." and "[JUNIT] Failed tests: ...";
//   - more than three time-stamped javadoc "Generating ...html..." lines become one counted line;
//   - one "[MAVEN] BUILD <status>..." summary line is appended for a log that reports a build result.
// A line that reports a build result, reactor status, a test section or totals, an error or a warning is
// never swallowed by a download run or a javac block. Every other line is copied with its own line end,
// and the text keeps its final-line-feed state. Lossy by design: `decompress` is the identity.
//
// A text shorter than 200 bytes is left as it is. A rewrite longer than the input gives the input back. When
// the input names an error, fatal or panic that the rewrite lost, the input's first such line is added back.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/text_utils.hpp"
#include "plugins/privacy_plugin/types.hpp"

namespace ql::plugins::maven_plugin {

namespace pd = core::plugin_dispatcher;
using core::utils::LineView;

inline constexpr std::string_view kName = "maven";
inline constexpr uint8_t kPriority = 210;
// Texts shorter than this are returned unchanged.
inline constexpr size_t kMinCompressBytes = 200;

// The line patterns, each compiled once per process.
const core::utils::Regex& DEP_SEP_RE();        // NOLINT(readability-identifier-naming)
const core::utils::Regex& JAVADOC_RE();        // NOLINT(readability-identifier-naming)
const core::utils::Regex& DOWNLOAD_RE();       // NOLINT(readability-identifier-naming)
const core::utils::Regex& JAVAC_ERROR_RE();    // NOLINT(readability-identifier-naming)
const core::utils::Regex& TEST_RESULT_RE();    // NOLINT(readability-identifier-naming)
const core::utils::Regex& DEP_TREE_NODE_RE();  // NOLINT(readability-identifier-naming)
const core::utils::Regex& JAVAC_WARNING_RE();  // NOLINT(readability-identifier-naming)

// `output`, unless `input` names "error", "fatal" or "panic" (any case) and `output` names none of them:
// then `output` with the input's first such line (trimmed) added as its last line. The output's
// final-line-feed state is kept.
std::string keep_maven_error_signal(std::string_view input, std::string output);

// The names in first-occurrence order, later repeats removed.
std::vector<std::string> dedup_failed_tests(std::vector<std::string> names);

// Whether a line reports something a fold must leave in place: a build result, reactor status, a test
// section or its totals, an error or a warning.
bool reports_milestone(std::string_view line);

// What one stage of the line walk emits, and how many lines it took from its start index (0: the stage
// does not handle the line).
struct StageOutput {
  std::string text;
  size_t consumed = 0;
  // Lines looked at from the start index; when nothing was consumed, a scan from any of them finds nothing
  // either, so the walk need not scan them again.
  size_t scanned = 0;
};

struct MavenOptions {
  bool fold_javadoc = true;
  bool fold_downloads = true;
};

// The stages of the walk, over the lines of the text from index `i`.
StageOutput fold_dependency_downloads(const std::vector<LineView>& lines, size_t i);
StageOutput compress_javac_warnings(const std::vector<LineView>& lines, size_t i);
StageOutput compress_javac_errors(const std::vector<LineView>& lines, size_t i);
StageOutput compress_junit_output(const std::vector<LineView>& lines, size_t i);
StageOutput fold_javadoc(const std::vector<LineView>& lines, size_t i);
// "[MAVEN] BUILD <status>..." and a line feed, or an empty text when the input reports no build result.
std::string extract_build_summary(std::string_view text);

// The line walk and the summary, before any guard (the rewrite of a text of any size).
std::string rewrite_maven_log(const MavenOptions& options, std::string_view text,
                              const core::dictionary_engine::DictionaryEngine& dict);
// What `compress` writes for `text`: the short-text rule, the rewrite, the length guard and the error signal.
std::string compress_maven_text(const MavenOptions& options, std::string_view text,
                                const core::dictionary_engine::DictionaryEngine& dict);

// The detection score: 0.5 for "[INFO] Building" or "from pom.xml"; 0.6 for a line form only Maven prints
// ("[INFO] Downloading from ", "T E S T S", "[INFO] Tests run:", "[INFO] BUILD ", "[INFO] Reactor Summary",
// "[INFO] --- maven-", a javac diagnostic "[WARNING] / [ERROR] ....java:["); 0.6 for a javadoc progress
// line; 0.6 when the whole text is one download line.
float maven_score(std::string_view text);

class MavenPlugin final : public pd::Plugin {
 public:
  // Both switches on, and the redaction rules of the privacy plugin as the registry builds it.
  MavenPlugin() : MavenPlugin(MavenOptions{}) {}
  explicit MavenPlugin(MavenOptions options,
                       privacy_plugin::PrivacyPlugin redactor = privacy_plugin::PrivacyPlugin::make())
      : options_(options), redactor_(std::move(redactor)) {}
  const MavenOptions& options() const { return options_; }

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Claims a score above 0.3, confidence capped at 1. A text that redaction would change is never
  // claimed, so that it reaches the privacy plugin whatever the ranking.
  pd::Detection detect(const pd::Slice& slice) const override;
  std::vector<pd::DetectLiteral> detect_literals() const override;
  // One Text token named "maven", no metadata; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }

 private:
  MavenOptions options_;
  privacy_plugin::PrivacyPlugin redactor_;
};

}  // namespace ql::plugins::maven_plugin
