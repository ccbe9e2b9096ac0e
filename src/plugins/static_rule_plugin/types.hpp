// The static-rule plugin: compacts text by declarative rule sections.
//
// A section opens on a line matching its start pattern and closes on one matching its end pattern (the
// two lines themselves are neither counted nor kept). While it is open, each line (only those matching
// the filter pattern, when there is one) feeds the section's labelled counters and is kept as
// "[<section>] <line>" unless a drop pattern matches or a non-empty keep list has no match. The output is
// "$SR|<label>=<total> ..." (items in byte order) followed by the kept lines, or the configured template
// with "{body}" and "{<label>}" filled in. The compaction is one-way: decompression is the identity.
//
// Rules come from code only; the registry builds the plugin with none, so as registered it never claims
// a text. Patterns are configuration: one that does not compile, or is longer than kMaxPatternBytes, is
// left out; the numbers of sections, patterns per list and counters per section are bounded, and rules
// beyond the bounds are left out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/regex.hpp"

namespace ql::plugins::static_rule_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "static_rule";
inline constexpr uint8_t kPriority = 95;
inline constexpr std::string_view kRecordTag = "$SR|";
inline constexpr std::string_view kBodyField = "{body}";

// Bounds on what a configuration may ask to compile; anything beyond is left out.
inline constexpr size_t kMaxSections = 32;
inline constexpr size_t kMaxPatternsPerList = 32;  // keep and drop lists, each
inline constexpr size_t kMaxAggregates = 32;       // counters per section
inline constexpr size_t kMaxPatternBytes = 1024;

// A counter's mode: kSumMode adds the integer captured by group 1; any other value counts lines.
inline constexpr uint8_t kCountMode = 0;
inline constexpr uint8_t kSumMode = 1;

struct AggregateRule {
  std::string label;
  std::optional<std::string> pattern;  // count mode without a pattern counts every line
  uint8_t mode = kCountMode;
};

struct RuleSection {
  std::string name;
  std::string start_pattern;
  std::vector<std::string> keep_patterns;  // when not empty, only lines matching one of them are kept
  std::vector<std::string> drop_patterns;
  std::vector<AggregateRule> aggregates;   // applied in order
  std::optional<std::string> end_pattern;
  std::optional<std::string> filter_pattern;  // when present, only matching lines are looked at
};

struct StaticRuleConfig {
  std::vector<RuleSection> sections;
  // The output template; "{body}" is the kept lines, "{<label>}" a counter's total.
  std::optional<std::string> output_template;
};

using CompiledPattern = std::shared_ptr<const core::utils::Regex>;

struct CompiledAggregate {
  std::string label;
  CompiledPattern pattern;  // null when absent or not compiled
  uint8_t mode = kCountMode;
};

struct CompiledSection {
  std::string name;
  std::vector<CompiledPattern> keep;  // the patterns that compiled, in order
  std::vector<CompiledPattern> drop;
  std::vector<CompiledAggregate> aggregates;
  CompiledPattern start;  // each null when absent or not compiled
  CompiledPattern end;
  CompiledPattern filter;
};

// Label -> total, shared by all sections of one call; ordered so that output never depends on hashing.
using CounterTable = std::map<std::string, int64_t, std::less<>>;

class SimpleRulePlugin final : public pd::Plugin {
 public:
  // No sections and no template: never claims a text.
  SimpleRulePlugin() = default;
  explicit SimpleRulePlugin(StaticRuleConfig config);

  // Compiles every pattern with the default options; never fails (see the bounds above).
  static std::vector<CompiledSection> compile_sections(const std::vector<RuleSection>& sections);

  const StaticRuleConfig& config() const { return config_; }
  const std::vector<CompiledSection>& compiled() const { return compiled_; }

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // The first section whose start pattern matches anywhere in the text claims it at 0.75, or, failing
  // that, whose keep list does at 0.45.
  pd::Detection detect(const pd::Slice& slice) const override;
  // The rendered sections named "static_rule", or the input unchanged without a name when nothing was
  // kept or counted. Never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  // The identity: every byte comes back as given.
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }

  // Runs every section over the lines of `text`, filling the counters and the kept lines.
  void apply_sections(std::string_view text, CounterTable& counters, std::vector<std::string>& kept) const;
  // The output for the counters and kept lines (see the file comment). A template is filled in one pass,
  // so text brought in by the body or a total is never substituted again.
  std::string render_output(const CounterTable& counters, const std::vector<std::string>& kept) const;

 private:
  StaticRuleConfig config_;
  std::vector<CompiledSection> compiled_;
};

// An optional '+' or '-' then ASCII digits only, within the signed 64-bit range.
std::optional<int64_t> parse_i64(std::string_view text);

}  // namespace ql::plugins::static_rule_plugin
