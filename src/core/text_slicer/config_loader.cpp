/*
 * Reads JSON rule files that tell how to recognise a kind of text, and tests texts against those
 * rules. The loader lists the .json files of two directories, turns each into a config within
 * shared limits, compiles its regexes and sorts the configs by falling priority. A file that
 * cannot be used is logged and skipped, whereas a directory that cannot be listed fails the whole
 * load, which the outermost function turns into an empty list. The limits run on from file to
 * file, so the order of reading decides which files still fit. Detection then asks that every rule
 * of a config holds, each rule combining the results of single patterns.
 */
#include "core/text_slicer/config_loader.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/observability/log.hpp"
#include "core/plugin_config_loader/types.hpp"
#include "core/utils/config_file.hpp"
#include "core/utils/unicode.hpp"
#include "ui/i18n.hpp"

namespace ql::core::text_slicer {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The order must follow the numeric values of FeaturePatternType: both name lookups convert
// between index and enum by a plain cast.
constexpr std::array<std::string_view, 6> kPatternTypeNames = {
    "contains", "starts_with", "ends_with", "regex", "prefix_char", "paired_delimiters",
};

// ---- Reading the records ----------------------------------------------------------------------------
// Every reader fills `out` or sets `err` and answers false. Values are never dumped whole into error
// texts: a hostile file may nest arrays millions deep.

bool fail(std::string& err, std::string message) {
  // Always answers false, so a reader can set the message and leave in one return statement.
  err = std::move(message);
  return false;
}

bool missing(std::string& err, std::string_view field) {
  return fail(err, "missing field `" + std::string(field) + "`");
}

bool wrong_length(std::string& err, size_t got, std::string_view record, size_t fields) {
  return fail(err, "invalid length " + std::to_string(got) + ", expected " + std::string(record) + " with " +
                       std::to_string(fields) + " elements");
}

bool read_string(const Json& v, std::string& out, std::string& err) { return utils::json_read(v, out, err); }

bool read_optional_string(const Json& v, std::optional<std::string>& out, std::string& err) {
  return utils::json_read(v, out, err);
}

bool read_priority(const Json& v, uint8_t& out, std::string& err) {
  uint64_t n = 0;
  // 255 is the largest value a uint8_t holds; passing it as the bound is what keeps the cast below
  // from losing high bits.
  if (!utils::json_read_unsigned(v, 255, "u8", n, err)) return false;
  out = static_cast<uint8_t>(n);
  return true;
}

// A name given as a string, or as the one-key object whose value is null.
bool read_variant_name(const Json& v, std::string_view what, std::string& name, std::string& err) {
  if (v.is_string()) {
    name = v.get_ref<const std::string&>();
    return true;
  }
  if (v.is_object() && v.size() == 1) {
    auto it = v.begin();
    // For {"contains": 1} the error is about the inner value, not the object. An object with no
    // key or several keys falls through to the last line and is reported as the wrong type.
    if (!it.value().is_null()) return fail(err, utils::json_invalid_type(it.value(), "unit variant"));
    name = it.key();
    return true;
  }
  return fail(err, utils::json_invalid_type(v, what));
}

// Fails in two stages with different messages: first when the value has no shape that can carry a
// name, then when the name is not a known slice type. `out` is written only on success.
bool read_slice_type(const Json& v, SliceType& out, std::string& err) {
  std::string name;
  if (!read_variant_name(v, "enum SliceType", name, err)) return false;
  auto type = slice_type_from_name(name);
  if (!type) return fail(err, "unknown variant `" + name + "`, expected a slice type name");
  out = *type;
  return true;
}

bool read_pattern_type(const Json& v, FeaturePatternType& out, std::string& err) {
  std::string name;
  if (!read_variant_name(v, "enum FeaturePatternType", name, err)) return false;
  auto type = feature_pattern_type_from_name(name);
  if (!type) {
    return fail(err, "unknown variant `" + name +
                         "`, expected one of `contains`, `starts_with`, `ends_with`, `regex`, `prefix_char`, "
                         "`paired_delimiters`");
  }
  out = *type;
  return true;
}

// Accepts a pattern as an array of three values in fixed order or as an object with named fields.
// In an object, `end_delimiter` may be absent and unknown keys are passed over; the array form
// must have all three places.
bool read_pattern(const Json& v, FeaturePattern& out, std::string& err) {
  if (v.is_array()) {
    if (v.size() != 3) return wrong_length(err, v.size(), "struct FeaturePattern", 3);
    // The chain stops at the first failure, so `err` keeps the message of the first bad element.
    return read_pattern_type(v[0], out.pattern_type, err) && read_string(v[1], out.pattern, err) &&
           read_optional_string(v[2], out.end_delimiter, err);
  }
  if (!v.is_object()) return fail(err, utils::json_invalid_type(v, "struct FeaturePattern"));
  bool has_type = false;
  bool has_pattern = false;
  for (const auto& [key, item] : v.items()) {
    bool ok = true;
    if (key == "pattern_type") {
      ok = read_pattern_type(item, out.pattern_type, err);
      // Marks the key as present, not as valid; a failed read leaves the function before the flag
      // is looked at.
      has_type = true;
    } else if (key == "pattern") {
      ok = read_string(item, out.pattern, err);
      has_pattern = true;
    } else if (key == "end_delimiter") {
      ok = read_optional_string(item, out.end_delimiter, err);
    }
    if (!ok) return false;
  }
  if (!has_type) return missing(err, "pattern_type");
  if (!has_pattern) return missing(err, "pattern");
  return true;
}

bool read_patterns(const Json& v, std::vector<FeaturePattern>& out, std::string& err) {
  if (!v.is_array()) return fail(err, utils::json_invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    // A fresh pattern for each element, so that an `end_delimiter` read for one cannot carry over
    // to the next. When an element fails, `out` keeps those read before it, and callers must not
    // use it.
    FeaturePattern p;
    if (!read_pattern(item, p, err)) return false;
    out.push_back(std::move(p));
  }
  return true;
}

// Takes only a plain string, unlike the slice type and pattern type readers, which also accept the
// one-key object form.
bool read_rule_kind(const Json& v, DetectionRuleKind& out, std::string& err) {
  if (!v.is_string()) return fail(err, utils::json_invalid_type(v, "variant identifier"));
  const std::string& name = v.get_ref<const std::string&>();
  if (name == "any") {
    out = DetectionRuleKind::Any;
  } else if (name == "all") {
    out = DetectionRuleKind::All;
  } else if (name == "combo") {
    out = DetectionRuleKind::Combo;
  } else {
    return fail(err, "unknown variant `" + name + "`, expected one of `any`, `all`, `combo`");
  }
  return true;
}

// Reads a rule whose kind decides which lists it has: `patterns` for any and all, `required` and
// `optional` for combo. The array form puts the kind first, as in ["any", [...]] or ["combo",
// [...], [...]].
bool read_rule(const Json& v, DetectionRule& out, std::string& err) {
  if (v.is_array()) {
    // Must come before v[0], since indexing past the end of a constant JSON array is undefined.
    if (v.empty()) return wrong_length(err, 0, "internally tagged enum DetectionRuleFile", 1);
    if (!read_rule_kind(v[0], out.kind, err)) return false;
    if (out.kind == DetectionRuleKind::Combo) {
      // The count leaves out the leading kind: ["combo", [...]] has two elements and is reported
      // as length 1 where 2 are expected.
      if (v.size() != 3) return wrong_length(err, v.size() - 1, "struct variant DetectionRuleFile::Combo", 2);
      return read_patterns(v[1], out.required, err) && read_patterns(v[2], out.optional, err);
    }
    if (v.size() != 2) return wrong_length(err, v.size() - 1, "struct variant DetectionRuleFile", 1);
    return read_patterns(v[1], out.patterns, err);
  }
  if (!v.is_object()) return fail(err, utils::json_invalid_type(v, "internally tagged enum DetectionRuleFile"));
  // Looked up before the loop because the kind decides which of the other keys count, wherever
  // "type" stands in the object.
  auto tag = v.find("type");
  if (tag == v.end()) return missing(err, "type");
  if (!read_rule_kind(*tag, out.kind, err)) return false;
  bool has_patterns = false;
  bool has_required = false;
  bool has_optional = false;
  const bool combo = out.kind == DetectionRuleKind::Combo;
  for (const auto& [key, item] : v.items()) {
    bool ok = true;
    // A key of the other form, such as "patterns" in a combo rule, is skipped like an unknown key,
    // and so is "type", which has been read already.
    if (!combo && key == "patterns") {
      ok = read_patterns(item, out.patterns, err);
      has_patterns = true;
    } else if (combo && key == "required") {
      ok = read_patterns(item, out.required, err);
      has_required = true;
    } else if (combo && key == "optional") {
      ok = read_patterns(item, out.optional, err);
      has_optional = true;
    }
    if (!ok) return false;
  }
  if (combo) {
    if (!has_required) return missing(err, "required");
    // The key must be there even when there is nothing to list; an empty array is accepted.
    if (!has_optional) return missing(err, "optional");
  } else if (!has_patterns) {
    return missing(err, "patterns");
  }
  return true;
}

bool read_rules(const Json& v, std::vector<DetectionRule>& out, std::string& err) {
  if (!v.is_array()) return fail(err, utils::json_invalid_type(v, "a sequence"));
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    DetectionRule r;
    if (!read_rule(item, r, err)) return false;
    out.push_back(std::move(r));
  }
  return true;
}

// Reads the top-level record, again as an array in fixed order or as an object. Only the
// description may be left out of the object, while the array needs a place for it too.
bool read_config(const Json& v, FrameworkDetectionConfig& out, std::string& err) {
  std::optional<std::string> description;  // read for its type, then dropped
  if (v.is_array()) {
    if (v.size() != 5) return wrong_length(err, v.size(), "struct FrameworkConfigFile", 5);
    return read_string(v[0], out.name, err) && read_slice_type(v[1], out.slice_type, err) &&
           read_priority(v[2], out.priority, err) && read_optional_string(v[3], description, err) &&
           read_rules(v[4], out.rules, err);
  }
  if (!v.is_object()) return fail(err, utils::json_invalid_type(v, "struct FrameworkConfigFile"));
  bool has_name = false;
  bool has_slice_type = false;
  bool has_priority = false;
  bool has_rules = false;
  for (const auto& [key, item] : v.items()) {
    bool ok = true;
    if (key == "name") {
      ok = read_string(item, out.name, err);
      has_name = true;
    } else if (key == "slice_type") {
      ok = read_slice_type(item, out.slice_type, err);
      has_slice_type = true;
    } else if (key == "priority") {
      ok = read_priority(item, out.priority, err);
      has_priority = true;
    } else if (key == "description") {
      ok = read_optional_string(item, description, err);
    } else if (key == "rules") {
      ok = read_rules(item, out.rules, err);
      has_rules = true;
    }
    if (!ok) return false;
  }
  // Missing fields are reported in this fixed order, not the file's: a record lacking both name
  // and rules complains about the name.
  if (!has_name) return missing(err, "name");
  if (!has_slice_type) return missing(err, "slice_type");
  if (!has_priority) return missing(err, "priority");
  if (!has_rules) return missing(err, "rules");
  return true;
}

// Compiles one regex pattern in place and leaves other types alone. A refused pattern stays in its
// list with a null `regex`, which match_pattern treats as never holding, so an all rule containing
// it cannot hold while an any rule still can through its other patterns. A null `budget` means no
// limit on the count, and a null `dropped` discards the reasons.
void compile_regex(FeaturePattern& p, size_t* budget, std::vector<std::string>* dropped) {
  if (p.pattern_type != FeaturePatternType::Regex) return;
  auto note = [&](std::string why) {
    if (dropped) dropped->push_back("regex pattern " + Json(p.pattern).dump() + " never holds: " + why);
  };
  // Checked before compiling, so an overlong pattern costs no compile work.
  if (p.pattern.size() > MAX_REGEX_PATTERN_BYTES) {
    note("longer than " + std::to_string(MAX_REGEX_PATTERN_BYTES) + " bytes");
    return;
  }
  if (budget && *budget == 0) {
    note("more than " + std::to_string(MAX_REGEX_PATTERNS) + " regex patterns");
    return;
  }
  std::string error;
  std::unique_ptr<utils::Regex> re = utils::Regex::compile_bounded(p.pattern, MAX_REGEX_MEMORY_BYTES, &error);
  if (!re) {
    note(error);
    return;
  }
  // Only a successful compile is charged. With a budget of 2 and the patterns good, bad, good,
  // good, the first and third are compiled and the fourth is refused.
  if (budget) --*budget;
  p.regex = std::move(re);
}

void compile_regexes(FrameworkDetectionConfig& config, size_t* budget, std::vector<std::string>* dropped) {
  for (DetectionRule& rule : config.rules) {
    // Walks all three lists whatever the rule's kind, as the reader leaves the unused ones empty.
    // This order also decides which patterns get the last of the budget.
    for (auto* list : {&rule.patterns, &rule.required, &rule.optional}) {
      for (FeaturePattern& p : *list) compile_regex(p, budget, dropped);
    }
  }
}

// ---- Matching ---------------------------------------------------------------------------------------

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// False for an empty list, so an any rule without patterns never holds.
bool any_holds(std::string_view text, const std::vector<FeaturePattern>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const FeaturePattern& p) { return match_pattern(text, p); });
}

// True for an empty list, so an all rule without patterns holds for every text.
bool all_hold(std::string_view text, const std::vector<FeaturePattern>& patterns) {
  return std::all_of(patterns.begin(), patterns.end(), [&](const FeaturePattern& p) { return match_pattern(text, p); });
}

bool rule_holds(std::string_view text, const DetectionRule& rule) {
  switch (rule.kind) {
    case DetectionRuleKind::Any:
      return any_holds(text, rule.patterns);
    case DetectionRuleKind::All:
      return all_hold(text, rule.patterns);
    case DetectionRuleKind::Combo:
      // An empty `optional` list asks for nothing, but a filled one needs at least one hit. With A
      // required and B and C optional, a text with only A fails and one with A and C holds.
      return all_hold(text, rule.required) && (rule.optional.empty() || any_holds(text, rule.optional));
  }
  return false;
}

// ---- Logging ----------------------------------------------------------------------------------------

spdlog::logger& log_or_default(spdlog::logger* log) { return log ? *log : observability::logger(); }

std::string error_code_text(const std::error_code& ec) {
  // Only these two categories carry the system's own error numbers; the values of other categories
  // mean something else and need their own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return utils::os_error_text(ec.value());
  }
  return ec.message();
}

// The error_code form does not throw. A path that cannot be examined, for lack of permission say,
// counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::string_view feature_pattern_type_name(FeaturePatternType type) {
  auto i = static_cast<size_t>(type);
  // A value beyond the table falls back to "contains" instead of reading out of bounds.
  return i < kPatternTypeNames.size() ? kPatternTypeNames[i] : std::string_view("contains");
}

std::optional<FeaturePatternType> feature_pattern_type_from_name(std::string_view name) {
  for (size_t i = 0; i < kPatternTypeNames.size(); ++i) {
    // Names are compared byte for byte, so "Contains" is not found.
    if (kPatternTypeNames[i] == name) return static_cast<FeaturePatternType>(i);
  }
  return std::nullopt;
}

namespace {

// Reads the file's record; its regex patterns are left uncompiled.
utils::Expected<FrameworkDetectionConfig, std::string> read_framework_config(std::string_view text) {
  auto doc = utils::parse_json_strict(text);
  if (!doc) return utils::unexpected(doc.error());
  FrameworkDetectionConfig config;
  std::string err;
  if (!read_config(doc.value(), config, err)) {
    // The record readers do not track where they are, so the position given is the end of the
    // document without its trailing whitespace, not the place of the bad field.
    return utils::unexpected(err + " at " + utils::json_position_text(text, utils::trim_end(text).size()));
  }
  return config;
}

}  // namespace

utils::Expected<FrameworkDetectionConfig, std::string> parse_framework_config(std::string_view text,
                                                                             size_t* regex_budget,
                                                                             std::vector<std::string>* dropped) {
  auto config = read_framework_config(text);
  // Compiling waits until the whole record has been read, so a rejected text uses none of the
  // regex budget. Refused regexes do not make the parse fail; they show up only in `dropped`.
  if (config) compile_regexes(config.value(), regex_budget, dropped);
  return config;
}

// Counts patterns of every type in all three lists, not just regexes; the loader holds this number
// against its pattern limit.
size_t pattern_count(const FrameworkDetectionConfig& config) {
  size_t n = 0;
  for (const DetectionRule& rule : config.rules) n += rule.patterns.size() + rule.required.size() + rule.optional.size();
  return n;
}

// ---- Loader -------------------------------------------------------------------------------------------

ConfigLoader::ConfigLoader() : ConfigLoader(resolve_base_dir()) {}

ConfigLoader::ConfigLoader(fs::path base_dir, spdlog::logger* log, FrameworkLoadLimits limits)
    : base_dir_(std::move(base_dir)), log_(log), limits_(limits) {}

fs::path ConfigLoader::resolve_base_dir() { return plugin_config_loader::packaged_config_dir(); }

// Answers with an error only when the directory cannot be listed. Problems with a single file are
// logged and the file is skipped, so the result may hold fewer configs than there are files.
utils::Expected<std::vector<FrameworkDetectionConfig>, std::string> ConfigLoader::load_configs_from_dir(
    const fs::path& dir) {
  spdlog::logger& log = log_or_default(log_);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return utils::unexpected("E_FRAMEWORK_CONFIG_READ_DIR:" + utils::debug_path(dir) + ":" + error_code_text(ec));
  // Names in byte order, so that rule sets of equal priority do not depend on the listing order.
  std::vector<fs::path> files;
  for (const fs::directory_iterator end; it != end;) {
    fs::path p = it->path();
    if (p.extension() == ".json") files.push_back(std::move(p));
    // The error_code form is used because the plain ++ throws. A failure halfway through gives up
    // the whole directory, including the names already collected.
    it.increment(ec);
    if (ec) return utils::unexpected("E_FRAMEWORK_CONFIG_READ_ENTRY:" + error_code_text(ec));
  }
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

  std::vector<FrameworkDetectionConfig> out;
  for (const fs::path& path : files) {
    const std::string quoted = utils::debug_path(path);
    auto warn = [&](const std::string& error) {
      if (log.should_log(spdlog::level::warn)) {
        log.warn("{}", ui::t2("core_framework_config_load_failed", quoted, error));
      }
    };
    auto limit = [&](std::string_view what) { warn("E_FRAMEWORK_CONFIG_LIMIT:" + quoted + ":" + std::string(what)); };
    auto text = utils::read_text_file_capped(path, limits_.file_bytes);
    if (!text) {
      warn("E_FRAMEWORK_CONFIG_READ_FILE:" + quoted + ":" + text.error());
      continue;
    }
    // Compares against what is left, which cannot wrap because the running total never exceeds the
    // limit. With a limit of 100 and 70 bytes read, a 40-byte file is skipped, yet a later one of
    // 30 bytes still fits.
    if (text->size() > limits_.load_bytes - bytes_read_) {
      limit("more than " + std::to_string(limits_.load_bytes) + " bytes in all rule files");
      continue;
    }
    // Charged before parsing, so a file later rejected for bad JSON or too many patterns still
    // uses up its bytes.
    bytes_read_ += text->size();
    auto config = read_framework_config(text.value());
    if (!config) {
      warn("E_FRAMEWORK_CONFIG_PARSE_JSON:" + quoted + ":" + config.error());
      continue;
    }
    const size_t patterns = pattern_count(config.value());
    // Checked before the regexes are compiled, so a file over the limit takes nothing from the
    // regex budget.
    if (patterns > limits_.patterns - patterns_kept_) {
      limit("more than " + std::to_string(limits_.patterns) + " patterns in all rule files");
      continue;
    }
    patterns_kept_ += patterns;
    std::vector<std::string> dropped;
    compile_regexes(config.value(), &regex_budget_, &dropped);
    if (log.should_log(spdlog::level::warn)) {
      for (const auto& note : dropped) log.warn("{}: {}", quoted, note);
    }
    if (log.should_log(spdlog::level::info)) {
      // Has to come before the push_back below, which moves the config and its name away.
      log.info("{}", ui::t2("core_framework_config_loaded", config->name, quoted));
    }
    out.push_back(std::move(config).value());
  }
  return out;
}

// Loads both directories through the same counters, frameworks first, so language files get what
// the framework files leave of the limits.
utils::Expected<std::vector<FrameworkDetectionConfig>, std::string> ConfigLoader::load_all_configs() {
  const fs::path frameworks = base_dir_ / "frameworks";
  const fs::path languages = base_dir_ / "languages";
  const bool has_frameworks = path_exists(frameworks);
  const bool has_languages = path_exists(languages);
  // Having neither directory is logged as an error but is not a failure: the function goes on and
  // returns an empty list.
  if (!has_frameworks && !has_languages) {
    spdlog::logger& log = log_or_default(log_);
    if (log.should_log(spdlog::level::err)) {
      log.error(
          "E_FRAMEWORK_CONFIG_DIR_MISSING:{} (frameworks/ and languages/ both absent;                  "
          "framework/language detection will run with ZERO configs)",
          utils::debug_path(base_dir_));
    }
  }
  std::vector<FrameworkDetectionConfig> all;
  for (const auto& [present, dir] : {std::pair{has_frameworks, frameworks}, std::pair{has_languages, languages}}) {
    if (!present) continue;
    auto configs = load_configs_from_dir(dir);
    // One directory that cannot be listed discards everything, including the configs already
    // loaded from the other.
    if (!configs) return utils::unexpected(configs.error());
    for (auto& c : configs.value()) all.push_back(std::move(c));
  }
  // Highest priority first. The sort is stable, so equal priorities keep the loading order:
  // frameworks before languages, and by file name within each. Priorities 5 and 9 from frameworks
  // and 5 from languages come out as 9, the frameworks' 5, the languages' 5.
  std::stable_sort(all.begin(), all.end(), [](const FrameworkDetectionConfig& a, const FrameworkDetectionConfig& b) {
    return a.priority > b.priority;
  });
  return all;
}

// Turns a failed load into a logged warning and an empty list. Callers cannot tell from the result
// whether loading failed or there was nothing to load; only the log shows that.
std::vector<FrameworkDetectionConfig> load_framework_configs(const fs::path& base_dir, spdlog::logger* log,
                                                             FrameworkLoadLimits limits) {
  spdlog::logger& out = log_or_default(log);
  std::string error;
  try {
    ConfigLoader loader(base_dir, log, limits);
    auto configs = loader.load_all_configs();
    if (configs) {
      if (out.should_log(spdlog::level::info)) {
        out.info("{}", ui::t1("core_framework_config_summary_loaded", static_cast<uint64_t>(configs->size())));
      }
      return std::move(configs).value();
    }
    error = configs.error();
  } catch (const std::exception& e) {
    // Out of memory or a path the platform refuses: the defaults (no rule sets) stay.
    error = e.what();
  }
  if (out.should_log(spdlog::level::warn)) out.warn("{}", ui::t1("core_framework_config_summary_failed", error));
  return {};
}

const std::vector<FrameworkDetectionConfig>& get_framework_configs() {
  // Loaded once, on the first call; the language makes other threads calling meanwhile wait for
  // it. Later changes to the files are not seen while the process runs, and the returned reference
  // stays valid until static objects are destroyed at exit.
  static const std::vector<FrameworkDetectionConfig> FRAMEWORK_CONFIGS =
      load_framework_configs(ConfigLoader::resolve_base_dir());
  return FRAMEWORK_CONFIGS;
}

// ---- Matching -----------------------------------------------------------------------------------------

bool detect_framework_syntax(std::string_view text, const FrameworkDetectionConfig& config) {
  // Needed because all_of answers true for an empty list: without it a config without rules would
  // match every text.
  if (config.rules.empty()) return false;
  return std::all_of(config.rules.begin(), config.rules.end(),
                     [&](const DetectionRule& rule) { return rule_holds(text, rule); });
}

// Tests one pattern against the whole text. It changes nothing in the pattern, and a regex must
// have been compiled beforehand to have a chance of holding.
bool match_pattern(std::string_view text, const FeaturePattern& p) {
  switch (p.pattern_type) {
    case FeaturePatternType::Contains:
      return contains(text, p.pattern);
    case FeaturePatternType::StartsWith:
      // Only the text is trimmed, not the pattern, so indentation before the first word does not
      // prevent a hit. The case below does the same at the other end.
      return utils::trim_start(text).starts_with(p.pattern);
    case FeaturePatternType::EndsWith:
      return utils::trim_end(text).ends_with(p.pattern);
    case FeaturePatternType::Regex:
      // The null test covers regexes that were refused or not compiled.
      return p.regex && p.regex->is_match(text);
    case FeaturePatternType::PrefixChar: {
      // Holds when a letter directly follows the first occurrence of the pattern; later
      // occurrences are not tried. With "@", the text "x @Input()" holds because "I" follows,
      // while "@1 @b" does not because "1" is no letter.
      size_t at = text.find(p.pattern);
      if (at == std::string_view::npos) return false;
      std::string_view rest = text.substr(at + p.pattern.size());
      // Ends at the next occurrence or, when there is none, at the end of the text, as substr
      // accepts npos for the length. For "@@media" nothing lies between the two signs, so the test
      // below answers false.
      std::string_view between = rest.substr(0, rest.find(p.pattern));
      if (between.empty()) return false;
      size_t pos = 0;
      // Decodes a whole character rather than a byte, so letters outside ASCII can count too.
      return utils::is_alphabetic(utils::decode_utf8(between, pos));
    }
    case FeaturePatternType::PairedDelimiters:
      // Both delimiters only have to occur somewhere in the text; their order is not looked at.
      // Without an end delimiter the opening one is enough.
      return contains(text, p.pattern) && (!p.end_delimiter || contains(text, *p.end_delimiter));
  }
  return false;
}

}  // namespace ql::core::text_slicer
