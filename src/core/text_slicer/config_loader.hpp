// Framework-detection rule sets: JSON files under "frameworks" and "languages" of the configuration
// directory, each naming the slice type that a line matching all of its rules receives. Read once per
// process on the slicer's first tag test; a missing or broken file never fails a call.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text_slicer/slice.hpp"
#include "core/utils/expected.hpp"
#include "core/utils/regex.hpp"

namespace spdlog {
class logger;
}

namespace ql::core::text_slicer {

// Rule files come from whoever controls the working directory, so a load is bounded, far above what any
// real set of rule files holds: a hostile file cannot take unbounded memory or compile time.
inline constexpr size_t MAX_FRAMEWORK_FILE_BYTES = size_t{4} << 20;    // a larger file is skipped
inline constexpr size_t MAX_FRAMEWORK_LOAD_BYTES = size_t{64} << 20;   // read per load; later files skipped
inline constexpr size_t MAX_FRAMEWORK_PATTERNS = 65536;                // kept per load; later files skipped
inline constexpr size_t MAX_REGEX_PATTERN_BYTES = 4096;                // a longer "regex" pattern never holds
inline constexpr size_t MAX_REGEX_PATTERNS = 512;                      // compiled per load; later never hold
inline constexpr int64_t MAX_REGEX_MEMORY_BYTES = int64_t{8} << 20;    // per compiled "regex" pattern

// The load's bounds on what it reads and keeps (tests set smaller ones).
struct FrameworkLoadLimits {
  size_t file_bytes = MAX_FRAMEWORK_FILE_BYTES;
  size_t load_bytes = MAX_FRAMEWORK_LOAD_BYTES;
  size_t patterns = MAX_FRAMEWORK_PATTERNS;
};

enum class FeaturePatternType : uint8_t { Contains, StartsWith, EndsWith, Regex, PrefixChar, PairedDelimiters };

std::string_view feature_pattern_type_name(FeaturePatternType type);
std::optional<FeaturePatternType> feature_pattern_type_from_name(std::string_view name);

struct FeaturePattern {
  FeaturePatternType pattern_type = FeaturePatternType::Contains;
  std::string pattern;
  std::optional<std::string> end_delimiter;  // "paired_delimiters" only
  // "regex" only: the compiled pattern (RE2, linear time), or null when it did not compile or was
  // over a limit, in which case the pattern never holds.
  std::shared_ptr<const utils::Regex> regex;
};

enum class DetectionRuleKind : uint8_t { Any, All, Combo };

struct DetectionRule {
  DetectionRuleKind kind = DetectionRuleKind::Any;
  std::vector<FeaturePattern> patterns;  // Any, All
  std::vector<FeaturePattern> required;  // Combo
  std::vector<FeaturePattern> optional;  // Combo
};

struct FrameworkDetectionConfig {
  std::vector<DetectionRule> rules;
  std::string name;
  SliceType slice_type = SliceType::Unknown;
  uint8_t priority = 0;
};

// Reads one rule-set file. Keys match exactly, unknown keys are skipped, a repeated key, a missing
// required key, a wrong JSON type, an unknown kind or type name and a priority outside 0..255 are
// errors; each record may also be written as an array of its values in declaration order. Patterns of
// kind "regex" are compiled here; `regex_budget` (when given) counts down the patterns still allowed
// to compile, and `dropped` receives one note per regex pattern left uncompiled.
utils::Expected<FrameworkDetectionConfig, std::string> parse_framework_config(
    std::string_view text, size_t* regex_budget = nullptr, std::vector<std::string>* dropped = nullptr);
// The number of patterns of every list of every rule.
size_t pattern_count(const FrameworkDetectionConfig& config);

class ConfigLoader {
 public:
  // Base directory: the configuration the module ships (resolve_base_dir).
  ConfigLoader();
  explicit ConfigLoader(std::filesystem::path base_dir, spdlog::logger* log = nullptr,
                        FrameworkLoadLimits limits = {});

  const std::filesystem::path& base_dir() const { return base_dir_; }

  // Rule sets of "frameworks" then "languages", ordered by priority, highest first (stable). A rule
  // directory that exists but cannot be listed fails the whole load.
  utils::Expected<std::vector<FrameworkDetectionConfig>, std::string> load_all_configs();
  // Rule sets of the "*.json" files of one directory, in byte order of their names; unreadable or
  // broken files are logged and skipped.
  utils::Expected<std::vector<FrameworkDetectionConfig>, std::string> load_configs_from_dir(
      const std::filesystem::path& dir);

  // The configuration the module ships, found from its own location: what the working directory holds
  // never steers detection.
  static std::filesystem::path resolve_base_dir();

 private:
  std::filesystem::path base_dir_;
  spdlog::logger* log_;
  FrameworkLoadLimits limits_;
  size_t bytes_read_ = 0;
  size_t patterns_kept_ = 0;
  size_t regex_budget_ = MAX_REGEX_PATTERNS;
};

// The list a load from `base_dir` yields (empty after a failed load), with its summary logged.
std::vector<FrameworkDetectionConfig> load_framework_configs(const std::filesystem::path& base_dir,
                                                             spdlog::logger* log = nullptr,
                                                             FrameworkLoadLimits limits = {});

// The process-wide list, loaded from ConfigLoader::resolve_base_dir() on first use (concurrent first
// callers wait) and never reloaded.
const std::vector<FrameworkDetectionConfig>& get_framework_configs();

// Whether the text satisfies every rule of the rule set (false for a rule set without rules).
bool detect_framework_syntax(std::string_view text, const FrameworkDetectionConfig& config);
// Whether the text satisfies one pattern; comparisons are byte-wise and case-sensitive.
bool match_pattern(std::string_view text, const FeaturePattern& pattern);

}  // namespace ql::core::text_slicer
