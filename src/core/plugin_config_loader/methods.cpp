/*
 * Turns JSON route files into capability records and finds the directories they live in. A load
 * lists the matching file names, reads and parses each file, drops disabled records, adds a
 * fallback if none was loaded and sorts by priority. Decoding runs through one overloaded `read`
 * that recurses from the capability record into its lists, maps and nested records, passing a
 * single error string back up. Two directory searches exist side by side: one starts from the
 * binary that holds this code and feeds the process-wide cache, the other tries the working
 * directory and the running executable and serves loads given no directory.
 */
#include <algorithm>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/plugin_config_loader/types.hpp"
#include "core/utils/config_file.hpp"
#include "core/utils/unicode.hpp"

#include <dlfcn.h>

#ifndef QL_SOURCE_ROOT
#error "QL_SOURCE_ROOT must name the source root the module is built from"
#endif

namespace ql::core::plugin_config_loader {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// ---------------------------------------------------------------------------------------------------
// Reading JSON

bool invalid_type(const Json& v, std::string_view expected, std::string& err) {
  // Answers false so that a decoder can report the error and leave in a single return statement.
  err = utils::json_invalid_type(v, expected);
  return false;
}

// Decoders: each fills `out` or sets `err` and answers false.
bool read(const Json& v, std::string& out, std::string& err) { return utils::json_read(v, out, err); }
bool read(const Json& v, bool& out, std::string& err) { return utils::json_read(v, out, err); }
bool read(const Json& v, std::optional<std::string>& out, std::string& err) { return utils::json_read(v, out, err); }

// The value is read as 64 bits with 4294967295 as its upper limit, so the narrowing cast below
// loses nothing.
bool read(const Json& v, std::uint32_t& out, std::string& err) {
  uint64_t n = 0;
  if (!utils::json_read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32", n, err)) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

// These declarations must precede the templates. A template finds the overloads declared before
// it, and argument-dependent lookup does not reach into an unnamed namespace, so without them
// lists or maps of these records would not compile.
bool read(const Json& v, RunRouteArgPrefix& out, std::string& err);
bool read(const Json& v, RunRouteConfig& out, std::string& err);
bool read(const Json& v, RunParseHints& out, std::string& err);

// Must stay above the map reader, which calls it for maps of string lists. On a bad element `out`
// keeps the elements decoded before it, so callers must drop the result when the answer is false.
template <typename T>
bool read(const Json& v, std::vector<T>& out, std::string& err) {
  if (!v.is_array()) return invalid_type(v, "a sequence", err);
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    // A fresh value for each element gives absent fields their defaults instead of leftovers from
    // the previous element.
    T value{};
    if (!read(item, value, err)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

// Serves nested maps too: for a map of maps, the inner call picks this same template again with
// the inner value type.
template <typename T>
bool read(const Json& v, std::map<std::string, T>& out, std::string& err) {
  if (!v.is_object()) return invalid_type(v, "a map", err);
  out.clear();
  for (const auto& [key, item] : v.items()) {
    T value{};
    if (!read(item, value, err)) return false;
    out.emplace(key, std::move(value));
  }
  return true;
}

// A record field that may be absent: null leaves the default in place.
template <typename T>
bool read_optional(const Json& v, T& out, std::string& err) {
  // The leniency covers the field itself, not its contents: a null inside a list goes to the
  // element's own decoder.
  if (v.is_null()) return true;
  return read(v, out, err);
}

bool missing(std::string_view field, std::string& err) {
  err = "missing field `" + std::string(field) + "`";
  return false;
}

// Whether "command" was present is judged after the walk, so a wrongly typed "args" is reported
// ahead of a missing "command".
bool read(const Json& v, RunRouteArgPrefix& out, std::string& err) {
  if (!v.is_object()) return invalid_type(v, "struct RunRouteArgPrefix", err);
  bool has_command = false;
  for (const auto& [key, item] : v.items()) {
    if (key == "command") {
      if (!read(item, out.command, err)) return false;
      has_command = true;
    } else if (key == "args") {
      if (!read_optional(item, out.args, err)) return false;
    }
  }
  return has_command || missing("command", err);
}

// No field is required here, so `{}` decodes to a route without keywords, regex or prefixes and
// with an empty group.
bool read(const Json& v, RunRouteConfig& out, std::string& err) {
  if (!v.is_object()) return invalid_type(v, "struct RunRouteConfig", err);
  for (const auto& [key, item] : v.items()) {
    bool ok = true;
    if (key == "command_keywords") {
      ok = read_optional(item, out.command_keywords, err);
    } else if (key == "command_regex") {
      // Goes straight to `read` because the field is itself an optional string, with an overload
      // of its own. The pattern is stored as text and not compiled here, so a malformed regex does
      // not fail the load.
      ok = read(item, out.command_regex, err);
    } else if (key == "command_arg_prefixes") {
      ok = read_optional(item, out.command_arg_prefixes, err);
    } else if (key == "route_group") {
      ok = read_optional(item, out.route_group, err);
    }
    if (!ok) return false;
  }
  return true;
}

bool read(const Json& v, RunParseHints& out, std::string& err) {
  if (!v.is_object()) return invalid_type(v, "struct RunParseHints", err);
  for (const auto& [key, item] : v.items()) {
    bool ok = true;
    if (key == "options_with_value") {
      ok = read_optional(item, out.options_with_value, err);
    } else if (key == "inline_value_prefixes") {
      ok = read_optional(item, out.inline_value_prefixes, err);
    }
    if (!ok) return false;
  }
  return true;
}

// The JSON object type keeps its keys sorted, so fields are visited in that order and not in file
// order. With both "priority" and "enabled" mistyped, the error names the fault in "enabled". A
// new field needs a branch here and a line in `to_ordered`, or it is silently ignored on reading
// or lost on writing.
bool read(const Json& v, RunRouteCapability& out, std::string& err) {
  if (!v.is_object()) return invalid_type(v, "struct RunRouteCapability", err);
  bool has_name = false;
  bool has_route = false;
  for (const auto& [key, item] : v.items()) {
    bool ok = true;
    if (key == "name") {
      ok = read(item, out.name, err);
      has_name = true;
    } else if (key == "enabled") {
      ok = read_optional(item, out.enabled, err);
    } else if (key == "priority") {
      ok = read_optional(item, out.priority, err);
    } else if (key == "route") {
      ok = read(item, out.route, err);
      has_route = true;
    } else if (key == "skills") {
      ok = read_optional(item, out.skills, err);
    } else if (key == "workspace_commands") {
      ok = read_optional(item, out.workspace_commands, err);
    } else if (key == "run_parse_hints") {
      ok = read_optional(item, out.run_parse_hints, err);
    } else if (key == "run_tool_aliases") {
      ok = read_optional(item, out.run_tool_aliases, err);
    } else if (key == "run_intents") {
      ok = read_optional(item, out.run_intents, err);
    } else if (key == "is_fallback") {
      ok = read_optional(item, out.is_fallback, err);
    }
    if (!ok) return false;
  }
  // Checked once every present field has decoded. An empty object is therefore reported as lacking
  // "name", although "route" is absent as well.
  if (!has_name) return missing("name", err);
  if (!has_route) return missing("route", err);
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Writing JSON

using OrderedJson = nlohmann::ordered_json;

// The ordered JSON type keeps insertion order, so the sequence of assignments is the key order of
// the output. Fields holding their defaults are written too.
OrderedJson to_ordered(const RunRouteCapability& c) {
  OrderedJson route = OrderedJson::object();
  route["command_keywords"] = c.route.command_keywords;
  route["command_regex"] = c.route.command_regex ? OrderedJson(*c.route.command_regex) : OrderedJson(nullptr);
  OrderedJson prefixes = OrderedJson::array();
  for (const auto& p : c.route.command_arg_prefixes) {
    OrderedJson one = OrderedJson::object();
    one["command"] = p.command;
    one["args"] = p.args;
    prefixes.push_back(std::move(one));
  }
  route["command_arg_prefixes"] = std::move(prefixes);
  route["route_group"] = c.route.route_group;

  OrderedJson hints = OrderedJson::object();
  // The source maps are sorted by key, so equal capabilities yield identical text.
  for (const auto& [tool, h] : c.run_parse_hints) {
    OrderedJson one = OrderedJson::object();
    one["options_with_value"] = h.options_with_value;
    one["inline_value_prefixes"] = h.inline_value_prefixes;
    hints[tool] = std::move(one);
  }
  OrderedJson workspace = OrderedJson::object();
  for (const auto& [k, v] : c.workspace_commands) workspace[k] = v;
  OrderedJson aliases = OrderedJson::object();
  for (const auto& [k, v] : c.run_tool_aliases) aliases[k] = v;
  OrderedJson intents = OrderedJson::object();
  for (const auto& [tool, inner] : c.run_intents) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [k, v] : inner) m[k] = v;
    intents[tool] = std::move(m);
  }

  OrderedJson j = OrderedJson::object();
  j["name"] = c.name;
  j["enabled"] = c.enabled;
  j["priority"] = c.priority;
  j["route"] = std::move(route);
  j["skills"] = c.skills;
  j["workspace_commands"] = std::move(workspace);
  j["run_parse_hints"] = std::move(hints);
  j["run_tool_aliases"] = std::move(aliases);
  j["run_intents"] = std::move(intents);
  j["is_fallback"] = c.is_fallback;
  return j;
}

// ---------------------------------------------------------------------------------------------------
// Files and logging

void warn(std::string_view code, const fs::path& path, std::string_view detail) {
  // No sink is installed by the module; the line is written only where a logger of this name exists.
  if (auto logger = spdlog::get(std::string(LOG_TARGET))) {
    logger->warn("{}:{}:{}", code, detail::debug_path(path), detail);
  }
}

utils::Expected<std::string, std::string> read_route_file(const fs::path& path) {
  return utils::read_text_file_capped(path, MAX_ROUTE_FILE_BYTES);
}

// The shorter of the conditions on length matches the suffix itself: "_route.json" has 11 bytes
// and qualifies alone, while "route.json" with 10 does not. The match is case-sensitive, and names
// that are not valid UTF-8 are passed over without a warning.
bool qualifies(const std::string& name) {
  if (name.size() < 11 || !utils::is_valid_utf8(name)) return false;
  std::string_view n(name);
  return n.ends_with("_route.json") || n.ends_with(".route.json");
}

// Names of the qualifying entries, in byte order so that the load does not depend on the order in
// which the file system happens to list them.
std::vector<std::string> list_route_files(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A missing or unreadable directory counts as one without route files, which leads the loader to
  // the built-in list.
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing error partway ends the walk but keeps the names gathered so far.
    if (ec) break;
    std::string name = it->path().filename().string();
    if (qualifies(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Rust-like parent: none for an empty path or a bare root.
std::optional<fs::path> parent_of(const fs::path& p) {
  // A single relative name does have a parent, the empty path: "plugins" gives "", whereas "/"
  // gives nothing.
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

}  // namespace

// -----------------------------------------------------------------------------------------------------

utils::Expected<RunRouteCapability, std::string> parse_run_route_capability(std::string_view text) {
  auto doc = utils::parse_json_strict(text);
  if (!doc) return utils::unexpected(doc.error());

  RunRouteCapability capability;
  std::string err;
  if (!read(doc.value(), capability, err)) {
    // Record errors are placed at the end of the document, where the reader stood when they showed.
    return utils::unexpected(err + " at " + utils::json_position_text(text, utils::trim_end(text).size()));
  }
  return capability;
}

// `dump()` without arguments writes a single line and throws if a string is not valid UTF-8.
std::string run_route_capability_to_json(const RunRouteCapability& capability) {
  return to_ordered(capability).dump();
}

// With no keywords, regex or prefixes the record matches nothing by itself and relies on its
// fallback flag. Priority 0 puts it below capabilities that keep the default of 10.
std::vector<RunRouteCapability> builtin_run_route_capabilities() {
  RunRouteCapability fallback;
  fallback.name = "generic_text";
  fallback.enabled = true;
  fallback.priority = 0;
  fallback.route.route_group = "generic";
  fallback.is_fallback = true;
  return {std::move(fallback)};
}

std::vector<RunRouteCapability> load_run_route_capabilities(const std::optional<fs::path>& dir) {
  const fs::path root = dir ? *dir : PluginConfigLoader::find_config_dir();
  std::vector<RunRouteCapability> loaded;
  for (const auto& name : list_route_files(root)) {
    const fs::path path = root / name;
    auto text = read_route_file(path);
    if (!text) {
      warn("E_PLUGIN_CONFIG_READ", path, text.error());
      continue;
    }
    auto capability = parse_run_route_capability(text.value());
    if (!capability) {
      warn("E_PLUGIN_CONFIG_PARSE", path, capability.error());
      continue;
    }
    // Dropped before the fallback check below, so a disabled fallback file does not keep the
    // built-in one out.
    if (!capability->enabled) continue;
    loaded.push_back(std::move(capability).value());
  }
  if (loaded.empty()) return builtin_run_route_capabilities();

  bool has_fallback = std::any_of(loaded.begin(), loaded.end(), [](const auto& c) { return c.is_fallback; });
  if (!has_fallback) {
    // Appended before the sort, so the fallback takes its place by priority like the rest, and
    // comes after loaded entries that also have priority 0.
    for (auto& builtin : builtin_run_route_capabilities()) {
      if (builtin.is_fallback) {
        loaded.push_back(std::move(builtin));
        break;
      }
    }
  }
  // Stability makes file name order the tie-breaker: a_route.json at 10, b_route.json at 20 and
  // c_route.json at 10 end up as b, a, c.
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const RunRouteCapability& a, const RunRouteCapability& b) { return a.priority > b.priority; });
  return loaded;
}

fs::path route_capabilities_dir() {
  // Installed, the capability files ship as package data beside the binary holding this code (the
  // Python module), so they are found from its own location once the source tree is gone; a build that
  // was not installed reads them from the source root it was built from.
  Dl_info info{};
  // The function passes its own address, so the lookup names the shared library containing it, not
  // the program that loaded it. A failed lookup or a missing directory falls through to the source
  // root, whose existence is not checked here.
  if (::dladdr(reinterpret_cast<void*>(&route_capabilities_dir), &info) != 0 && info.dli_fname != nullptr) {
    fs::path dir = fs::path(info.dli_fname).parent_path() / kInstalledRouteDir;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return dir;
  }
  return fs::path(QL_SOURCE_ROOT) / "config" / "plugins";
}

fs::path packaged_config_dir() { return route_capabilities_dir().parent_path(); }

const std::vector<RunRouteCapability>& RouteCapabilitiesCache::get() const {
  // A function-local static is initialised once even under concurrent calls and is shared by every
  // cache object. Returned references stay valid until static destruction, and later edits to the
  // files are not seen by the running process.
  static const std::vector<RunRouteCapability> capabilities = load_run_route_capabilities(route_capabilities_dir());
  return capabilities;
}

fs::path PluginConfigLoader::find_config_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the search goes on without the two places derived from the
  // executable.
  return detail::find_config_dir_for_executable(ec || exe.empty() ? std::nullopt : std::optional<fs::path>(exe));
}

fs::path PluginConfigLoader::resolve_config_dir() { return detail::config_dir_parent(find_config_dir()); }

namespace detail {

// Order decides, since the first hit wins. For /opt/app/bin/tool the executable adds
// /opt/app/bin/config/plugins and then /opt/app/config/plugins; for /tool it adds just
// /config/plugins, because the root has no parent.
fs::path find_config_dir_for_executable(const std::optional<fs::path>& exe) {
  std::vector<fs::path> candidates{"./config/plugins", "config/plugins"};
  if (exe) {
    if (auto exe_dir = parent_of(*exe)) {
      candidates.push_back(*exe_dir / "config" / "plugins");
      if (auto above = parent_of(*exe_dir)) candidates.push_back(*above / "config" / "plugins");
    }
  }
  candidates.emplace_back("../../config/plugins");
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // Existence is enough, whatever the kind of entry, and an error while checking counts as not
    // found instead of throwing.
    if (fs::exists(candidate, ec)) return candidate;
  }
  return "./config/plugins";
}

// "./config/plugins" gives "./config"; the literal "config" is used for an empty path or a bare
// root.
fs::path config_dir_parent(const fs::path& plugins_dir) {
  if (auto parent = parent_of(plugins_dir)) return *parent;
  return "config";
}

std::string debug_path(const fs::path& path) { return utils::debug_path(path); }

}  // namespace detail

}  // namespace ql::core::plugin_config_loader
