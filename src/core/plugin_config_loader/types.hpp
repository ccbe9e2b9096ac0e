// Command-route capabilities: the records read from "*_route.json" / "*.route.json" files, their
// loader, the built-in fallback, the process-wide cache over the build-time directory, and the search
// for the plugin-configuration directory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/expected.hpp"

namespace ql::core::plugin_config_loader {

// Target (logger name) of the loader's warnings. The module installs no sink: a program that wants the
// lines registers an spdlog logger under this name.
inline constexpr std::string_view LOG_TARGET = "quenchlet::core::plugin_config_loader";

inline constexpr std::uint32_t DEFAULT_ROUTE_PRIORITY = 10;

// Largest capability file read; a larger one is reported as unreadable and skipped.
inline constexpr std::size_t MAX_ROUTE_FILE_BYTES = std::size_t{4} << 20;

// Maps are ordered so that anything walking them sees a fixed order.
struct RunRouteArgPrefix {
  std::string command;             // "command", required
  std::vector<std::string> args;   // "args"

  bool operator==(const RunRouteArgPrefix&) const = default;
};

struct RunRouteConfig {
  std::vector<std::string> command_keywords;          // "command_keywords"
  std::optional<std::string> command_regex;           // "command_regex" (null: absent)
  std::vector<RunRouteArgPrefix> command_arg_prefixes;  // "command_arg_prefixes"
  std::string route_group;                            // "route_group"

  bool operator==(const RunRouteConfig&) const = default;
};

// Option-skipping hints for one tool keyword (lower case).
struct RunParseHints {
  std::vector<std::string> options_with_value;     // value is the next word
  std::vector<std::string> inline_value_prefixes;  // value glued to the option

  bool operator==(const RunParseHints&) const = default;
};

struct RunRouteCapability {
  std::string name;                      // "name", required
  bool enabled = true;                   // "enabled"
  std::uint32_t priority = DEFAULT_ROUTE_PRIORITY;  // "priority"
  RunRouteConfig route;                  // "route", required
  std::vector<std::string> skills;       // "skills"
  std::map<std::string, std::vector<std::string>> workspace_commands;   // "workspace_commands"
  std::map<std::string, RunParseHints> run_parse_hints;                 // "run_parse_hints"
  std::map<std::string, std::string> run_tool_aliases;                  // "run_tool_aliases"
  std::map<std::string, std::map<std::string, std::string>> run_intents;  // "run_intents"
  bool is_fallback = false;              // "is_fallback"

  bool operator==(const RunRouteCapability&) const = default;
};

// Reads one capability from JSON text. Keys match exactly, unknown keys are skipped, a repeated key
// is refused, absent and null optional values are alike, nothing but white space may follow the
// object. The error is the reader's message with its line and column.
utils::Expected<RunRouteCapability, std::string> parse_run_route_capability(std::string_view text);

// Compact JSON form, keys in declaration order, an absent regex written as null.
std::string run_route_capability_to_json(const RunRouteCapability& capability);

// A fresh list holding the one built-in capability, the "generic_text" fallback.
std::vector<RunRouteCapability> builtin_run_route_capabilities();

// Reads the capability files of `dir` (when absent, of PluginConfigLoader::find_config_dir()). Never
// fails and never returns an empty list: unreadable or broken files are logged and skipped, disabled
// capabilities dropped, the built-in fallback appended when no loaded capability is a fallback, and
// the list ordered by priority, highest first. Files are taken in the byte order of their names.
std::vector<RunRouteCapability> load_run_route_capabilities(
    const std::optional<std::filesystem::path>& dir = std::nullopt);

// Where an installed module keeps its capability files, relative to the module's own directory.
inline constexpr std::string_view kInstalledRouteDir = "quenchlet_data/config/plugins";

// The directory the cache reads: kInstalledRouteDir beside the binary holding this code when that
// directory exists (an installed module), else config/plugins under the source root it was built from.
std::filesystem::path route_capabilities_dir();

// The configuration the module ships (the parent of route_capabilities_dir()): found from the module's own
// location, never from the working directory. The classifier's feature file and the framework rule sets
// are read here; a user's own files only from paths the user names.
std::filesystem::path packaged_config_dir();

// Process-wide capability list over route_capabilities_dir(), loaded once on first use (concurrent
// first callers wait), read-only afterwards.
struct RouteCapabilitiesCache {
  const std::vector<RunRouteCapability>& get() const;
  const std::vector<RunRouteCapability>& operator*() const { return get(); }
  const std::vector<RunRouteCapability>* operator->() const { return &get(); }
};
inline constexpr RouteCapabilitiesCache ROUTE_CAPABILITIES_CACHE{};

// The plugin-configuration directory search (working directory, beside the executable, ../..).
struct PluginConfigLoader {
  // First existing of "./config/plugins", "config/plugins", <exe dir>/config/plugins,
  // <exe dir>/../config/plugins, "../../config/plugins"; "./config/plugins" when none exists.
  static std::filesystem::path find_config_dir();
  // Parent of find_config_dir() ("config" when it has none); the classifier's feature file lives here.
  static std::filesystem::path resolve_config_dir();
};

namespace detail {
// find_config_dir with the executable path given (nullopt: unknown), relative to the working directory.
std::filesystem::path find_config_dir_for_executable(const std::optional<std::filesystem::path>& exe);
// resolve_config_dir over a found directory.
std::filesystem::path config_dir_parent(const std::filesystem::path& plugins_dir);
// A path between double quotes, with quotes, backslashes, control characters and invalid bytes escaped.
std::string debug_path(const std::filesystem::path& path);
}  // namespace detail

}  // namespace ql::core::plugin_config_loader
