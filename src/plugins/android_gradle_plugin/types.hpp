// The Gradle/Android plugin: shortens the console output of Gradle builds, Android builds in particular, with
// three passes run one after the other:
//   1. `optimize_resource_warnings`: a run of six or more resource-shrinker warnings about one package
//      ("warn: removing resource <pkg>:<type>/<name> without default value.") becomes one
//      "[RES_WARN_AGG: ...]" line naming the package, the first and last resource and the count;
//   2. `optimize_generic_gradle`: a build of five or more "> Task " lines is condensed to the lines before
//      the first task, a "[GRADLE] tasks=..." summary, "[GRADLE] downloads=<n>", the failed tasks, and the
//      lines that matter (build result, failure report, diagnostics, problem lines, CI signals), each
//      text once, trimmed; the lines after Gradle's last "BUILD ..." result (a later step of the job)
//      stay as written;
//   3. `optimize_jenkins_env`: a block of nine or more "NAME=value" lines (upper-case names) becomes one
//      "[ENV_BLOCK: <n> vars (key_info: ...)]" line keeping the job's key variables (all of them when the
//      whole text is the block).
// Every pass keeps the text's final-line-feed state, and a rewrite longer than the input gives the input
// back. Lossy by design: `decompress` is the identity.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"
#include "plugins/privacy_plugin/types.hpp"

namespace ql::plugins::android_gradle_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "android_gradle";
inline constexpr uint8_t kPriority = 80;
inline constexpr float kConfidence = 0.8f;

// An ordered list of texts in which each text stands at most once (first appearance kept), with a set
// beside the list so that a lookup costs no scan of the list.
class UniqueLines {
 public:
  // Appends a copy of `text` unless an equal text is in the list already.
  void push_unique(std::string_view text);
  // Appends `text` whether or not it is in the list already.
  void push(std::string text);
  const std::vector<std::string>& items() const { return items_; }

 private:
  std::vector<std::string> items_;
  std::unordered_set<std::string> seen_;
};

// The three passes; none fails.
std::string optimize_resource_warnings(std::string_view text);
std::string optimize_generic_gradle(std::string_view text);
std::string optimize_jenkins_env(std::string_view text);

// The line tests of the condenser's selection, on a trimmed line.
bool is_diagnostic_detail(std::string_view t);
bool is_ci_gradle_signal(std::string_view t);

// The three passes behind the length guard: what `compress` writes.
std::string condense_gradle_text(std::string_view text);

class AndroidGradlePlugin final : public pd::Plugin {
 public:
  // The redaction rules of the privacy plugin as the registry builds it.
  AndroidGradlePlugin() : AndroidGradlePlugin(privacy_plugin::PrivacyPlugin::make()) {}
  explicit AndroidGradlePlugin(privacy_plugin::PrivacyPlugin redactor) : redactor_(std::move(redactor)) {}

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Claims a text holding "Task :", "android" or "gradle" (case-sensitive), confidence 0.8 either way. A
  // text that redaction would change is never claimed, so that it reaches the privacy plugin whatever the
  // ranking.
  pd::Detection detect(const pd::Slice& slice) const override;
  std::vector<pd::DetectLiteral> detect_literals() const override;
  // One Text token named "android_gradle", no metadata; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }

 private:
  privacy_plugin::PrivacyPlugin redactor_;
};

}  // namespace ql::plugins::android_gradle_plugin
