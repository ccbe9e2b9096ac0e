#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <spdlog/spdlog.h>
#include <system_error>

#include "core/plugin_config_loader/types.hpp"
#include "core/utils/unicode.hpp"

#ifndef QL_SOURCE_ROOT
#error "QL_SOURCE_ROOT must name the source root the module is built from"
#endif

namespace ql::core::plugin_config_loader {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// ---------------------------------------------------------------------------------------------------
// Reading JSON

// Byte offset -> "line L, column C" (both 1-based, column counted in bytes like the reader does).
std::string position_text(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(offset - line_start);
}

// Input iterator that tells how far the reader has got, so that errors found outside the reader
// (repeated keys) can name their place.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* base, const char* at, size_t* consumed) : base_(base), at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    *consumed_ = static_cast<size_t>(at_ - base_);
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* base_;
  const char* at_;
  size_t* consumed_;
};

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + v.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

bool invalid_type(const Json& v, std::string_view expected, std::string& err) {
  err = "invalid type: " + describe(v) + ", expected " + std::string(expected);
  return false;
}

// Decoders: each fills `out` or sets `err` and answers false.
bool read(const Json& v, std::string& out, std::string& err) {
  if (!v.is_string()) return invalid_type(v, "a string", err);
  out = v.get_ref<const std::string&>();
  return true;
}

bool read(const Json& v, bool& out, std::string& err) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean", err);
  out = v.get<bool>();
  return true;
}

bool read(const Json& v, std::uint32_t& out, std::string& err) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= std::numeric_limits<std::uint32_t>::max()) {
      out = static_cast<std::uint32_t>(n);
      return true;
    }
  } else if (!v.is_number_integer()) {
    return invalid_type(v, "u32", err);
  }
  err = "invalid value: integer `" + v.dump() + "`, expected u32";
  return false;
}

bool read(const Json& v, std::optional<std::string>& out, std::string& err) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::string s;
  if (!read(v, s, err)) return false;
  out = std::move(s);
  return true;
}

bool read(const Json& v, RunRouteArgPrefix& out, std::string& err);
bool read(const Json& v, RunRouteConfig& out, std::string& err);
bool read(const Json& v, RunParseHints& out, std::string& err);

template <typename T>
bool read(const Json& v, std::vector<T>& out, std::string& err) {
  if (!v.is_array()) return invalid_type(v, "a sequence", err);
  out.clear();
  out.reserve(v.size());
  for (const auto& item : v) {
    T value{};
    if (!read(item, value, err)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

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
  if (v.is_null()) return true;
  return read(v, out, err);
}

bool missing(std::string_view field, std::string& err) {
  err = "missing field `" + std::string(field) + "`";
  return false;
}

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

bool read(const Json& v, RunRouteConfig& out, std::string& err) {
  if (!v.is_object()) return invalid_type(v, "struct RunRouteConfig", err);
  for (const auto& [key, item] : v.items()) {
    bool ok = true;
    if (key == "command_keywords") {
      ok = read_optional(item, out.command_keywords, err);
    } else if (key == "command_regex") {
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
  if (!has_name) return missing("name", err);
  if (!has_route) return missing("route", err);
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Writing JSON

using OrderedJson = nlohmann::ordered_json;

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

std::string os_error_text(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Reads at most MAX_ROUTE_FILE_BYTES of UTF-8 text. Opening without blocking keeps a FIFO from
// stalling the load; reading a directory fails with the system's own error.
utils::Expected<std::string, std::string> read_route_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return utils::unexpected(os_error_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return utils::unexpected(os_error_text(code));
    }
    if (n == 0) break;
    if (text.size() + static_cast<size_t>(n) > MAX_ROUTE_FILE_BYTES) {
      ::close(fd);
      return utils::unexpected("file larger than " + std::to_string(MAX_ROUTE_FILE_BYTES) + " bytes");
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!utils::is_valid_utf8(text)) return utils::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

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
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (qualifies(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Rust-like parent: none for an empty path or a bare root.
std::optional<fs::path> parent_of(const fs::path& p) {
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

}  // namespace

// -----------------------------------------------------------------------------------------------------

utils::Expected<RunRouteCapability, std::string> parse_run_route_capability(std::string_view text) {
  // The reader would skip a byte-order mark silently; a capability file must not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return utils::unexpected("syntax error while parsing value - byte-order mark before the value at " +
                             position_text(text, 1));
  }
  size_t consumed = 0;
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  auto on_event = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!repeated && !open_objects.empty() && parsed.is_string() &&
            !open_objects.back().insert(parsed.get_ref<const std::string&>()).second) {
          repeated = "duplicate field `" + parsed.get_ref<const std::string&>() + "` at " + position_text(text, consumed);
        }
        break;
      default:
        break;
    }
    return true;
  };
  Json doc;
  try {
    TrackingIterator first(text.data(), text.data(), &consumed);
    TrackingIterator last(text.data(), text.data() + text.size(), &consumed);
    doc = Json::parse(first, last, on_event, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    if (repeated) return utils::unexpected(*repeated);
    std::string_view msg = e.what();
    if (msg.starts_with("[json.exception.")) {
      auto close = msg.find("] ");
      if (close != std::string_view::npos) msg.remove_prefix(close + 2);
    }
    return utils::unexpected(std::string(msg));
  }
  if (repeated) return utils::unexpected(*repeated);

  RunRouteCapability capability;
  std::string err;
  if (!read(doc, capability, err)) {
    // Record errors are placed at the end of the document, where the reader stood when they showed.
    return utils::unexpected(err + " at " + position_text(text, utils::trim_end(text).size()));
  }
  return capability;
}

std::string run_route_capability_to_json(const RunRouteCapability& capability) {
  return to_ordered(capability).dump();
}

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
    if (!capability->enabled) continue;
    loaded.push_back(std::move(capability).value());
  }
  if (loaded.empty()) return builtin_run_route_capabilities();

  bool has_fallback = std::any_of(loaded.begin(), loaded.end(), [](const auto& c) { return c.is_fallback; });
  if (!has_fallback) {
    for (auto& builtin : builtin_run_route_capabilities()) {
      if (builtin.is_fallback) {
        loaded.push_back(std::move(builtin));
        break;
      }
    }
  }
  std::stable_sort(loaded.begin(), loaded.end(),
                   [](const RunRouteCapability& a, const RunRouteCapability& b) { return a.priority > b.priority; });
  return loaded;
}

fs::path route_capabilities_dir() { return fs::path(QL_SOURCE_ROOT) / "config" / "plugins"; }

const std::vector<RunRouteCapability>& RouteCapabilitiesCache::get() const {
  static const std::vector<RunRouteCapability> capabilities = load_run_route_capabilities(route_capabilities_dir());
  return capabilities;
}

fs::path PluginConfigLoader::find_config_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return detail::find_config_dir_for_executable(ec || exe.empty() ? std::nullopt : std::optional<fs::path>(exe));
}

fs::path PluginConfigLoader::resolve_config_dir() { return detail::config_dir_parent(find_config_dir()); }

namespace detail {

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
    if (fs::exists(candidate, ec)) return candidate;
  }
  return "./config/plugins";
}

fs::path config_dir_parent(const fs::path& plugins_dir) {
  if (auto parent = parent_of(plugins_dir)) return *parent;
  return "config";
}

std::string debug_path(const fs::path& path) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string& raw = path.native();
  std::string out = "\"";
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t start = pos;
    char32_t cp = utils::decode_utf8(raw, pos);
    if (cp == 0xFFFD && raw.compare(start, pos - start, "\xEF\xBF\xBD") != 0) {
      for (size_t i = start; i < pos; ++i) {
        auto b = static_cast<unsigned char>(raw[i]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\u{";
          if (cp >= 0x10) out += kHex[cp >> 4];
          out += kHex[cp & 15];
          out += "}";
        } else {
          out.append(raw, start, pos - start);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace detail

}  // namespace ql::core::plugin_config_loader
