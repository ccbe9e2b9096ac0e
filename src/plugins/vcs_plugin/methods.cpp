// The version-control plugin: detection, tool and family choice, the lossless copy, the generic line
// pass, line rewriting, the result guards and the override layers.
#include <cstdlib>
#include <system_error>

#include <toml++/toml.h>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/observability/log.hpp"
#include "core/utils/arena.hpp"
#include "core/utils/config_file.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/privacy_plugin/types.hpp"
#include "plugins/vcs_plugin/lines.hpp"
#include "plugins/vcs_plugin/tool_blocks.hpp"
#include "plugins/vcs_plugin/types.hpp"
#include "ui/i18n.hpp"

namespace ql::plugins::vcs_plugin {

namespace u = core::utils;
namespace fs = std::filesystem;
using std::string_view;

namespace {

bool contains(string_view hay, string_view needle) { return hay.find(needle) != string_view::npos; }

size_t leading_ws_bytes(string_view line) { return line.size() - u::trim_start(line).size(); }

}  // namespace

// ---- Line rewriting ----

namespace {
// Decides whether the lines that follow keep their indentation: a .py or .pyi name, whatever its
// case, turns the guard on, and another name or an empty one turns it off. Quotes around the name
// go first, since "x.py" with its closing quote would not end in .py.
void set_language_guard(WsContext& ctx, string_view name) {
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  if (name.empty()) {
    ctx.language_guard = false;
    return;
  }
  const std::string low = u::ascii_lower(name);
  ctx.language_guard = string_view(low).ends_with(".py") || string_view(low).ends_with(".pyi");
}
}  // namespace

// Runs on every line, in order, because the guard set by a file header holds for the body below it
// until the next header. Lines that name no file leave the guard as it was.
void update_ws_context_from_line(string_view line, WsContext& ctx) {
  const string_view t = u::trim(line);
  if (t.starts_with("diff --git") || t.starts_with("Index: ") || line.starts_with("+++") || line.starts_with("---")) {
    ctx.in_diff = true;
  }
  if (t.size() < 3) return;
  if (t.starts_with("+++")) {
    string_view rest = u::trim(t.substr(3));
    while (rest.starts_with("b/")) rest.remove_prefix(2);
    while (rest.starts_with("a/")) rest.remove_prefix(2);
    // A deleted file has "+++ /dev/null" here; skipping it keeps the guard that its "diff --git"
    // line set from the real name.
    if (!rest.empty() && rest != "/dev/null") set_language_guard(ctx, rest);
    return;
  }
  if (t.starts_with("diff --git ")) {
    // "diff --git " is 11 bytes long. In "diff --git a/x.py b/x.py" the first token is 6 bytes, so
    // the second is read from offset 17, after its leading blank is trimmed. The count returned by
    // the parser includes quotes and backslashes, so the offset also fits a quoted name.
    auto first = parse_git_path_token(t.substr(11));
    if (!first) return;
    auto second = parse_git_path_token(u::trim_start(t.substr(11 + first->second)));
    if (!second) return;
    // The second name is the file after the change, so a rename from x.txt to x.py turns the guard
    // on.
    string_view name = second->first;
    while (name.starts_with("b/")) name.remove_prefix(2);
    if (!name.empty()) set_language_guard(ctx, name);
  }
}

// Reads one path from the front of the text and returns it with the number of bytes it took up in
// the text, which may be more than the name's length. Gives nothing for an empty text, a leading
// blank or a quote that is never closed.
std::optional<std::pair<std::string, size_t>> parse_git_path_token(string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '"') {
    std::string name;
    size_t i = 1;
    while (i < text.size()) {
      char c = text[i];
      if (c == '\\') {
        if (i + 1 < text.size()) {
          // The byte after a backslash is taken as it stands, so an escaped quote becomes part of
          // the name instead of ending it.
          name.push_back(text[i + 1]);
          i += 2;
        } else {
          name.push_back(c);
          ++i;
        }
        continue;
      }
      // i is the index of the closing quote, so i + 1 counts both quotes.
      if (c == '"') return std::pair{std::move(name), i + 1};
      name.push_back(c);
      ++i;
    }
    return std::nullopt;
  }
  // An unquoted path ends at the first white space. The text is decoded character by character, so
  // white space outside ASCII ends it too and pos stays on a character boundary.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    if (u::is_white_space(u::decode_utf8(text, next))) break;
    pos = next;
  }
  if (pos == 0) return std::nullopt;
  return std::pair{std::string(text.substr(0, pos)), pos};
}

// Shortens the indentation of one line. The tests go from the special to the general: guarded
// lines, revision ranges, diff headers, lines with a diff marker column, then the rest. Text after
// the indentation is not changed.
std::string compact_leading_ws_with_language_guard(string_view line, bool language_guard) {
  if (language_guard) return std::string(line);
  const string_view t = u::trim_start(line);
  // An indented line such as "  12ab..34cd main" loses its whole indentation. This stands before
  // the marker test, which would otherwise take the first blank for a diff column and keep it.
  if (!t.empty() && contains(t, "..") && u::is_ascii_alnum(t.front())) return std::string(t);
  // Headers must pass before the marker test below, as "+++" and "---" begin with the same bytes
  // as added and removed lines.
  if (line.starts_with("+++") || line.starts_with("---") || line.starts_with("@@") || line.starts_with("diff --")) {
    return std::string(line);
  }
  if (line.size() > 1 && (line.front() == ' ' || line.front() == '+' || line.front() == '-')) {
    // The first byte is the diff marker and is kept apart, so only the blanks behind it are
    // counted: "+    x" has g = 4.
    string_view rest = line.substr(1);
    size_t g = 0;
    while (g < rest.size() && rest[g] == ' ') ++g;
    // Fewer than two blanks, or an odd number, are left alone.
    if (g < 2 || g % 2 != 0) return std::string(line);
    std::string out(1, line.front());
    // Multiples of four are divided by 4 and other even widths by 2: 4 blanks become 1, 8 become
    // 2, and 2 become 1.
    out.append(g % 4 == 0 ? g / 4 : g / 2, ' ');
    out.append(rest.substr(g));
    return out;
  }
  // Reached by lines that do not begin with a blank, "+" or "-", such as ones indented by tabs:
  // two tabs or more become one blank, a single tab stays.
  if (leading_ws_bytes(line) > 1) return " " + std::string(t);
  return std::string(line);
}

// Replaces paths in a line with what the dictionary returns for them. The status and p4 forms are
// tried first and replace one path; the first that succeeds ends the work. The general scan comes
// last and may replace several paths.
std::string VcsPlugin::rewrite_line_with_paths(string_view line, core::dictionary_engine::DictionaryEngine& dict) const {
  if (!settings().dictionaryize_paths) return std::string(line);
  // Cheap tests first: each pattern needs what it anchors on before it is run.
  const string_view lead = u::trim_start(line);
  const bool may_status = contains(line, ":");
  const bool may_p4 = line.starts_with("...");
  // The short status form is read without its pattern (short_status_path); the others by theirs.
  const auto captured = [&](const u::Regex& re) -> std::optional<string_view> {
    auto caps = re.captures(line);
    return caps ? caps->name("path") : std::nullopt;
  };
  // Puts the dictionary's text in place of the path and keeps everything before and after it.
  // Nothing is returned when no path was captured or it does not look like one, which lets the
  // caller go on to the next form.
  const auto splice = [&](std::optional<string_view> path) -> std::optional<std::string> {
    if (!path || !looks_like_vcs_path(*path)) return std::nullopt;
    const size_t at = line.find(*path);
    std::string out(line.substr(0, at));
    out += dict.add_path_layered(*path);
    out += line.substr(at + path->size());
    return out;
  };
  if (may_status) {
    if (auto out = splice(captured(status_path_re()))) return *std::move(out);
  }
  if (auto out = splice(short_status_path(line))) return *std::move(out);
  if (may_p4) {
    if (auto out = splice(captured(p4_path_re()))) return *std::move(out);
  }
  const string_view t = lead;
  // Added and removed lines are file content, so the general scan leaves them alone; the "+++" and
  // "---" headers go on to it.
  if ((t.starts_with("+") || t.starts_with("-")) && !t.starts_with("+++") && !t.starts_with("---")) {
    return std::string(line);
  }
  // Every path the scan finds holds a '.', '/' or '\\' (looked for by a table, not the library's search
  // of the three bytes at every byte of the line).
  static constexpr u::ByteSet kPathBytes("./\\");
  if (kPathBytes.find_in(line) == string_view::npos) return std::string(line);
  std::string out;
  size_t copied = 0;
  // Each search starts at the end of the last match, so matches come in order and do not overlap.
  // The text between them is copied from the line as it is.
  for (auto m = next_generic_path(line, 0); m; m = next_generic_path(line, m->end)) {
    out.append(line.substr(copied, m->start - copied));
    const string_view before = line.substr(0, m->start);
    if (before.ends_with("http:") || before.ends_with("https:") || !looks_like_vcs_path(m->text)) {
      out.append(m->text);
    } else {
      out += dict.add_path_layered(m->text);
    }
    copied = m->end;
  }
  // No match was found, so nothing has been copied yet and the line goes back whole.
  if (copied == 0 && out.empty()) return std::string(line);
  out.append(line.substr(copied));
  return out;
}

// ---- Command header and result guards ----

std::optional<string_view> first_explicit_command_line(string_view text) {
  // The first non-empty line counts only if a tool can be read from it. The view returned points
  // into the given text, which must outlive it.
  string_view line = first_non_empty_line(text);
  if (line.empty() || !infer_tool_from_explicit_command(line)) return std::nullopt;
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

namespace {
// Lets commands be compared without regard to ASCII case or spacing: "Git   Status" becomes "git
// status".
std::string joined_lower_words(string_view s) {
  std::string out;
  for (string_view w : u::split_white_space(s)) {
    if (!out.empty()) out.push_back(' ');
    out += u::ascii_lower(w);
  }
  return out;
}

}  // namespace

bool command_lines_equivalent(string_view a, string_view b) { return joined_lower_words(a) == joined_lower_words(b); }

std::string prefer_non_expanding(string_view raw, std::string candidate) {
  return u::roi::prefer_non_expanding(raw, std::move(candidate));
}

// Makes sure that a result whose raw text began with an echoed command still begins with one. Raw
// text without such a line leaves the result untouched.
std::string ensure_explicit_command_header(string_view raw, std::string result) {
  auto command = first_explicit_command_line(raw);
  if (!command) return result;
  string_view first = first_non_empty_line(result);
  while (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (!first.empty()) {
    if (command_lines_equivalent(first, *command)) return result;
    // The same tool and subcommand are enough: a result headed "git log" is accepted for the raw
    // "git log --oneline", so a shortened header does not get a second one above it.
    auto a = u::split_white_space(first), c = u::split_white_space(*command);
    if (a.size() >= 2 && c.size() >= 2 && u::ascii_lower(a[0]) == u::ascii_lower(c[0]) &&
        u::ascii_lower(a[1]) == u::ascii_lower(c[1])) {
      return result;
    }
  }
  // A result of white space alone is replaced by the command, without a line feed.
  if (u::trim(result).empty()) return std::string(*command);
  // Line ends at the front are dropped so that the command is followed directly by the first line
  // of the result.
  string_view rest(result);
  while (!rest.empty() && (rest.front() == '\r' || rest.front() == '\n')) rest.remove_prefix(1);
  std::string out(*command);
  out.push_back('\n');
  out.append(rest);
  return out;
}

// Gives the result the ending of the raw text. If that ends in a line feed, one is added where it
// is missing; if not, every final line feed and then one carriage return are taken off, so "a\r\n"
// becomes "a".
std::string align_trailing_newline_with_raw(string_view raw, std::string result) {
  if (raw.ends_with('\n')) {
    if (!result.ends_with('\n')) result.push_back('\n');
    return result;
  }
  while (!result.empty() && result.back() == '\n') result.pop_back();
  if (!result.empty() && result.back() == '\r') result.pop_back();
  return result;
}

// ---- Override layers ----

namespace {

using ConfigResult = u::Expected<VcsOverrideConfig, std::string>;

// The reader's message without anything quoted from the file.
std::string content_free(std::string msg) {
  // What follows this marker is the parser's quotation of its input, so the message is cut there.
  if (auto at = msg.find("; last read: "); at != std::string::npos) msg.erase(at);
  if (auto at = msg.find("duplicate field `"); at != std::string::npos) {
    // The marker with its opening quote is 17 bytes long, so the search for the closing quote
    // starts at the first byte of the field name.
    auto close = msg.find('`', at + 17);
    if (close != std::string::npos) msg.replace(at, close + 1 - at, "duplicate field");
  }
  return msg;
}

std::string bad_type(string_view key, string_view expected) {
  return "invalid type for `" + std::string(key) + "`, expected " + std::string(expected);
}

// Fills the map from tool key to word list. A null value counts as not given. On a wrong type it
// sets the error and returns false with the map perhaps partly filled, so the caller must drop the
// configuration then. Keys are stored as written and matched to tools in apply_overrides.
bool read_tool_map_json(const nlohmann::json& v, string_view key, std::map<std::string, std::vector<std::string>>& out,
                        std::string& err) {
  if (v.is_null()) return true;
  if (!v.is_object()) {
    err = bad_type(key, "a map of tool keys to lists of strings");
    return false;
  }
  for (const auto& [tool, list] : v.items()) {
    if (!list.is_array()) {
      err = bad_type(key, "a list of strings for every tool key");
      return false;
    }
    std::vector<std::string> words;
    for (const auto& w : list) {
      if (!w.is_string()) {
        err = bad_type(key, "a list of strings for every tool key");
        return false;
      }
      words.push_back(w.get<std::string>());
    }
    out[tool] = std::move(words);
  }
  return true;
}

}  // namespace

// Builds a complete configuration or an error, so a bad value near the end leaves no setting half
// applied. Keys that are not looked up here are ignored without a message.
ConfigResult parse_override_json(string_view text) {
  auto doc = u::parse_json_strict(text);
  if (!doc) return u::unexpected(content_free(doc.error()));
  const nlohmann::json& j = *doc;
  if (!j.is_object()) return u::unexpected(std::string("expected a JSON object of settings"));
  VcsOverrideConfig c;
  std::string err;
  for (auto [key, field] : {std::pair{"dictionaryize_paths", &c.dictionaryize_paths},
                            std::pair{"compact_leading_ws", &c.compact_leading_ws},
                            std::pair{"collapse_blank_lines", &c.collapse_blank_lines}}) {
    auto it = j.find(key);
    // For these three settings null means the same as a missing key: the optional stays empty and
    // the value from an earlier layer remains.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_boolean()) return u::unexpected(bad_type(key, "a boolean"));
    *field = it->get<bool>();
  }
  if (auto it = j.find("max_blank_lines"); it != j.end() && !it->is_null()) {
    // Accepts just what the parser stored as an unsigned integer, so -1 and 2.0 are both refused.
    if (!it->is_number_unsigned()) return u::unexpected(bad_type("max_blank_lines", "a non-negative integer"));
    c.max_blank_lines = it->get<uint64_t>();
  }
  // These are plain switches and not optionals, hence the loop of their own; here null is a type
  // error.
  for (auto [key, field] : {std::pair{"replace_command_whitelists", &c.replace_command_whitelists},
                            std::pair{"replace_signatures", &c.replace_signatures}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_boolean()) return u::unexpected(bad_type(key, "a boolean"));
    *field = it->get<bool>();
  }
  if (auto it = j.find("command_whitelists"); it != j.end() && !read_tool_map_json(*it, "command_whitelists", c.command_whitelists, err)) {
    return u::unexpected(err);
  }
  if (auto it = j.find("signatures"); it != j.end() && !read_tool_map_json(*it, "signatures", c.signatures, err)) {
    return u::unexpected(err);
  }
  return c;
}

namespace {
// The TOML counterpart of read_tool_map_json, with the same rule for a partly filled map. A null
// pointer means that the key is missing.
bool read_tool_map_toml(const toml::node* n, string_view key, std::map<std::string, std::vector<std::string>>& out,
                        std::string& err) {
  if (!n) return true;
  const toml::table* t = n->as_table();
  if (!t) {
    err = bad_type(key, "a table of tool keys to arrays of strings");
    return false;
  }
  for (const auto& [tool, list] : *t) {
    const toml::array* arr = list.as_array();
    if (!arr) {
      err = bad_type(key, "an array of strings for every tool key");
      return false;
    }
    std::vector<std::string> words;
    for (const auto& w : *arr) {
      auto s = w.value<std::string>();
      if (!w.is_string() || !s) {
        err = bad_type(key, "an array of strings for every tool key");
        return false;
      }
      words.push_back(*s);
    }
    // The key and the words are copied into strings, as the parsed table is gone once the
    // configuration has been returned.
    out[std::string(tool.str())] = std::move(words);
  }
  return true;
}
}  // namespace

// Follows the same keys and checks as the JSON reader, so a setting means the same in either
// format.
ConfigResult parse_override_toml(string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // Just the position is reported. The parser's own description may quote the file, which
    // content_free prevents on the JSON side.
    const auto& src = e.source();
    return u::unexpected("TOML parse error at line " + std::to_string(src.begin.line) + ", column " +
                         std::to_string(src.begin.column));
  }
  VcsOverrideConfig c;
  std::string err;
  for (auto [key, field] : {std::pair{"dictionaryize_paths", &c.dictionaryize_paths},
                            std::pair{"compact_leading_ws", &c.compact_leading_ws},
                            std::pair{"collapse_blank_lines", &c.collapse_blank_lines}}) {
    const toml::node* n = root.get(key);
    if (!n) continue;
    if (!n->is_boolean()) return u::unexpected(bad_type(key, "a boolean"));
    *field = *n->value<bool>();
  }
  if (const toml::node* n = root.get("max_blank_lines")) {
    // The integer test comes first because value<int64_t>() may also convert other node types,
    // such as a float without a fraction.
    auto v = n->is_integer() ? n->value<int64_t>() : std::nullopt;
    // Negative numbers must stop here: cast to uint64_t, -1 would become the largest possible
    // limit.
    if (!v || *v < 0) return u::unexpected(bad_type("max_blank_lines", "a non-negative integer"));
    c.max_blank_lines = static_cast<uint64_t>(*v);
  }
  for (auto [key, field] : {std::pair{"replace_command_whitelists", &c.replace_command_whitelists},
                            std::pair{"replace_signatures", &c.replace_signatures}}) {
    const toml::node* n = root.get(key);
    if (!n) continue;
    if (!n->is_boolean()) return u::unexpected(bad_type(key, "a boolean"));
    *field = *n->value<bool>();
  }
  // The second map is not read once the first has failed, so err holds the first problem.
  if (!read_tool_map_toml(root.get("command_whitelists"), "command_whitelists", c.command_whitelists, err) ||
      !read_tool_map_toml(root.get("signatures"), "signatures", c.signatures, err)) {
    return u::unexpected(err);
  }
  return c;
}

// Reads the file up to the size limit and then picks the parser by extension. Since reading comes
// first, a file that cannot be read gives the read error even if its extension is unsupported too.
ConfigResult read_override_file(const fs::path& path) {
  auto text = u::read_regular_text_file_capped(path, kMaxOverrideBytes);
  if (!text) {
    // A file name may hold bytes that are not UTF-8, so the path is made valid before it goes into
    // the message.
    return u::unexpected("E_VCS_OVERRIDE_READ:" + u::to_valid_utf8(path.string()) + ":" + text.error());
  }
  // Lower-cased so that "x.JSON" is read like "x.json".
  const std::string ext = u::ascii_lower(path.extension().string());
  const std::string stem = path.filename().string();
  const bool has_ext = !ext.empty() && !(stem.size() == ext.size());  // ".json" alone has no extension
  if (has_ext && ext == ".json") return parse_override_json(*text);
  if (has_ext && ext == ".toml") return parse_override_toml(*text);
  return u::unexpected(std::string("Unsupported VCS config format"));
}

// Lays one configuration over the settings. Fields that were not given keep their value, which is
// what lets several layers be applied in turn.
void apply_overrides(VcsSettings& s, VcsOverrideConfig c, std::vector<std::string>& messages) {
  // Clearing must come before the new lists are stored, or it would delete them as well. With
  // lists for git and svn and an override for git alone, svn's list survives without the switch
  // and is gone with it.
  if (c.replace_command_whitelists) s.command_whitelists.clear();
  if (c.replace_signatures) s.signatures.clear();
  if (c.dictionaryize_paths) s.dictionaryize_paths = *c.dictionaryize_paths;
  if (c.compact_leading_ws) s.compact_leading_ws = *c.compact_leading_ws;
  if (c.collapse_blank_lines) s.collapse_blank_lines = *c.collapse_blank_lines;
  if (c.max_blank_lines) s.max_blank_lines = static_cast<size_t>(*c.max_blank_lines);
  // Keys are visited in byte order, so two keys naming one tool resolve the same way on every run.
  for (auto& [key, list] : c.command_whitelists) {
    if (auto tool = tool_from_key(key)) {
      // A tool's list is replaced as a whole and not merged with the old one, so an override must
      // repeat the words it wants to keep.
      s.command_whitelists[*tool] = std::move(list);
    } else {
      // An unknown key costs just its own entry; the rest of the configuration still applies.
      messages.push_back(u::i18n::t1("vcs_unknown_tool_whitelist", string_view(key)));
    }
  }
  for (auto& [key, list] : c.signatures) {
    if (auto tool = tool_from_key(key)) {
      s.signatures[*tool] = std::move(list);
    } else {
      messages.push_back(u::i18n::t1("vcs_unknown_tool_signatures", string_view(key)));
    }
  }
}

// Tries the candidates in order and applies the first that parses, leaving later ones unread. A
// missing file is passed over in silence; a broken one is reported and the next is tried.
void apply_first_valid_in_layer(VcsSettings& settings, const std::vector<fs::path>& candidates, string_view layer,
                                std::vector<std::string>& messages) {
  bool broken = false;
  for (const auto& path : candidates) {
    std::error_code ec;
    // A path whose metadata cannot be read does not exist for this layer.
    if (!fs::exists(fs::status(path, ec)) || ec) continue;
    auto config = read_override_file(path);
    if (config) {
      apply_overrides(settings, std::move(*config), messages);
      return;
    }
    messages.push_back(u::i18n::t3("vcs_invalid_layer_config", layer, path, config.error()));
    broken = true;
  }
  // Reached when no candidate was valid. The message appears just when at least one existed and
  // failed, so a layer without files stays quiet.
  if (broken) messages.push_back(u::i18n::t1("vcs_no_valid_layer_config", layer));
}

// Applies the layers from weakest to strongest: defaults, repository, local, then the file named
// by the environment variable. Later layers overwrite earlier ones, so the order of calls is the
// order of precedence.
VcsSettings build_settings(const std::optional<fs::path>& cwd, const std::optional<std::string>& env_value,
                           std::vector<std::string>& messages) {
  VcsSettings s;
  if (cwd) {
    apply_first_valid_in_layer(s, {*cwd / kRepoOverrideFiles[0], *cwd / kRepoOverrideFiles[1]}, "repo", messages);
    apply_first_valid_in_layer(s, {*cwd / kLocalOverrideFiles[0], *cwd / kLocalOverrideFiles[1]}, "local", messages);
  }
  // A blank value counts as unset. A path that names no file is reported, unlike the missing files
  // of the two layers above, because it was asked for explicitly.
  if (env_value && u::is_valid_utf8(*env_value) && !u::trim(*env_value).empty()) {
    auto config = read_override_file(fs::path(*env_value));
    if (config) {
      apply_overrides(s, std::move(*config), messages);
    } else {
      messages.push_back(u::i18n::t1("vcs_invalid_env_config", string_view(config.error())));
    }
  }
  return s;
}

// ---- The plugin ----

VcsPlugin::VcsPlugin(VcsSettings settings) {
  // Using up the once flag here means that settings() will not read the override layers later and
  // replace the given settings.
  std::call_once(once_, [&] {
    settings_ = std::move(settings);
    prepare();
  });
}

// Derives the lookup tables from the settings. It runs inside the call_once body, so it must use
// settings_ directly: calling settings() here would enter the same once flag again and could
// deadlock.
void VcsPlugin::prepare() const {
  for (const auto& [tool, words] : settings_->command_whitelists) hit_words_[tool] = HitWords::of(words);
  for (const auto& [tool, phrases] : settings_->signatures) {
    auto& low = low_signatures_[tool];
    for (const auto& phrase : phrases) low.push_back(u::ascii_lower(phrase));
  }
}

const HitWords* VcsPlugin::hit_words_for(VcsTool tool) const {
  // Called for its effect: the table searched below is filled together with the settings.
  settings();
  auto it = hit_words_.find(tool);
  return it == hit_words_.end() ? nullptr : &it->second;
}

const VcsSettings& VcsPlugin::settings() const {
  // The first caller loads the settings while others wait, after which they are not changed here.
  // An exception that leaves this body keeps the flag unset, and the next call would start over.
  std::call_once(once_, [this] {
    std::vector<std::string> messages;
    std::optional<fs::path> cwd;
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    // Without a readable working directory the repository and local layers are skipped; the
    // environment layer still applies.
    if (!ec) cwd = here;
    std::optional<std::string> env;
    // Copied at once, because the memory behind getenv may change when the environment does.
    if (const char* v = std::getenv(std::string(kOverrideVariable).c_str())) env = std::string(v);
    // Detection runs unguarded: whatever goes wrong while reading the layers leaves the defaults.
    try {
      settings_ = build_settings(cwd, env, messages);
    } catch (...) {
      // Starts again from plain defaults. Messages collected before the exception are still logged
      // below.
      settings_ = VcsSettings{};
    }
    prepare();
    // Problems of the override files go to the library's logger, with anything that reads like a secret
    // taken out: they quote the files' own text, and standard error belongs to the embedding program.
    for (const auto& m : messages) {
      core::observability::logger().warn("{}", privacy_plugin::BUILTIN_REDACTOR().redact_text(m));
    }
  });
  return *settings_;
}

// The pointer leads into the plugin's own settings and is null for a tool without a list.
const std::vector<std::string>* VcsPlugin::commands_for(VcsTool tool) const {
  const auto& lists = settings().command_whitelists;
  auto it = lists.find(tool);
  return it == lists.end() ? nullptr : &it->second;
}

std::optional<VcsTool> VcsPlugin::classify_tool(string_view text) const { return classify_block(Block(text)); }

// Names the tool in order of certainty: the echoed command, then the detectors, then a score over
// known phrases. Each stage runs just when the one before gave no answer.
std::optional<VcsTool> VcsPlugin::classify_block(const Block& b) const {
  if (auto tool = b.explicit_tool()) return tool;
  // Foreign command guard: a first word that names no tool ends the search.
  if (b.foreign_command()) return std::nullopt;
  using DetectorFn = bool (*)(const Block&);
  // The list refers to an array that lives as long as the local chain, so a Step must not be
  // copied out of this function.
  struct Step {
    std::initializer_list<DetectorFn> tests;
    VcsTool tool;
  };
  static const auto diff_git = [](const Block& x) { return x.low_holds("diff --git "); };
  // gh, glab, az, bitbucket, repo and gerrit, read from the first line the block keeps.
  static const auto review = [](const Block& x) { return opens_review_tool_line(x.first_line()); };
  // The first test that holds decides, so the order of the rows matters. Log and diff tests come
  // before the status, list and info ones, and moving a row can change the tool for texts that
  // satisfy more than one test.
  const Step chain[] = {
      {{is_git_show_block, is_git_log_block, +diff_git, +review}, VcsTool::Git},
      {{is_svn_log_block, is_svn_diff_block}, VcsTool::Svn},
      {{is_hg_log_block, is_hg_diff_block}, VcsTool::Hg},
      {{is_p4_changes_block, is_p4_describe_block, is_p4_labels_block}, VcsTool::P4},
      {{is_cvs_log_block, is_cvs_diff_block}, VcsTool::Cvs},
      {{is_bzr_log_block, is_bzr_diff_block}, VcsTool::Bzr},
      {{is_fossil_log_block, is_fossil_diff_block}, VcsTool::Fossil},
      {{is_darcs_log_block, is_darcs_diff_block}, VcsTool::Darcs},
      {{is_git_status_fragment}, VcsTool::Git},
      {{is_p4_fstat_block, is_p4_where_block, is_p4_info_block, is_p4_dirs_block}, VcsTool::P4},
      {{is_svn_blame_block, is_svn_list_block, is_svn_prop_block, is_svn_info_block, is_svn_status_block}, VcsTool::Svn},
      {{is_hg_status_block}, VcsTool::Hg},
      {{is_p4_opened_block}, VcsTool::P4},
      {{is_cvs_status_block}, VcsTool::Cvs},
      {{is_bzr_status_block}, VcsTool::Bzr},
      {{is_fossil_status_block}, VcsTool::Fossil},
      {{is_darcs_status_block}, VcsTool::Darcs},
  };
  // Every detector needs a non-blank line; a blank text goes straight to the score.
  // A blank text has no letters to lower.
  const bool blank = b.first_line().empty();
  if (!blank) {
    for (const Step& step : chain) {
      for (DetectorFn test : step.tests) {
        if (test(b)) return step.tool;
      }
    }
  }
  // Score over the signature and whitelist tables; ties keep the earlier tool.
  std::optional<VcsTool> best;
  size_t best_score = 0;
  const string_view low = blank ? b.text() : b.low();
  settings();  // the lowered phrases are made with the settings
  for (VcsTool tool : kAllTools) {
    auto it = low_signatures_.find(tool);
    if (it == low_signatures_.end()) continue;
    size_t s = 0;
    for (const std::string& needle : it->second) {
      if (blank && !u::trim(needle).empty()) continue;  // a blank text holds only blank phrases
      s += (blank ? contains(low, needle) : b.low_holds(needle)) ? 1 : 0;
    }
    // Command words alone do not name a tool; at least one signature phrase must occur.
    if (s == 0) continue;
    // A phrase counts two and the command words together at most one, so they settle ties but
    // cannot outweigh a phrase: two phrases with a command word give 5, three phrases without one
    // give 6.
    size_t score = 2 * s;
    if (const auto* wl = hit_words_for(tool); wl && command_hits(low, *wl, 1) > 0) score += 1;
    // The strict comparison is what lets the earlier tool in kAllTools win a tie.
    if (!best || score > best_score) {
      best = tool;
      best_score = score;
    }
  }
  return best;
}

pd::Detection VcsPlugin::detect(const pd::Slice& slice) const { return detect_text(slice.view()); }

// Returns whether the text is version-control output and how sure that is. Distinct layouts return
// a fixed confidence early; the remaining texts get one summed from weaker signs.
pd::Detection VcsPlugin::detect_text(string_view text) const {
  settings();  // the override layers are read (and reported) on the first compression, not on decompression
  const uint8_t profile = compact_profile();
  // A compact profile from 1 to 4 claims the text without looking at it.
  if (compact_mode() && profile >= 1 && profile <= 4) return {true, 1.0f};
  const Block b(text);
  const auto tool = classify_block(b);
  if (!tool) return {false, 0.0f};
  if (*tool == VcsTool::Svn && is_svn_info_block(b)) return {true, 0.99f};
  if (*tool == VcsTool::Git) {
    if (is_git_status_block(b) || is_git_status_fragment(b)) return {true, 0.99f};
    if (is_git_log_block(b) || opens_review_tool_line(b.first_line())) {
      return {true, 0.95f};
    }
  }
  const string_view low = b.low();
  // A text headed by its echoed command (after a shell prompt too) is that command's output, whole; a
  // unified diff in it stays the diff plugin's.
  if (b.cmd() && !b.low_holds("diff --git")) return {true, 0.95f};
  // Start of the sum. A text with "status", "revision" and three command words gets 0.65 + 0.10 +
  // 0.12 = 0.87; the highest sum is 0.65 + 0.10 + 0.20 = 0.95.
  float confidence = b.low_holds_any("status", "changes not staged") ? 0.65f : 0.45f;
  if (b.low_holds_any("revision", "changeset")) confidence += 0.10f;
  if (const auto* wl = hit_words_for(*tool)) {
    // Six words or more add the most there is to add.
    confidence += std::min(0.04f * static_cast<float>(command_hits(low, *wl, 6)), 0.20f);
  }
  // This limit must follow the additions, or they would lift a text with a git diff above 0.55
  // again.
  if (b.low_holds("diff --git")) confidence = std::min(confidence, 0.55f);
  return {true, std::min(confidence, 0.95f)};
}

// Picks the family in fixed stages: status, diff, log, other. An intent from the route outranks
// the tests on the text; the profile (1 status, 2 log, 3 diff, 4 other) and those tests count just
// when there is no hint.
VcsPlugin::FamilyChoice VcsPlugin::choose_family(const Block& b, std::optional<VcsTool> tool, uint8_t profile) const {
  if (tool == VcsTool::Cvs && b.command_is("cvs", "history")) return {Family::CvsHistory};

  // Route hint from the capability's intents.
  enum class Hint { None, Status, Diff, Log, Other } hint = Hint::None;
  const auto& route = current_route();
  if (const auto& cmd = b.cmd(); cmd && route.capability && !route.capability->run_intents.empty()) {
    const auto& intents = route.capability->run_intents;
    if (auto it = intents.find(cmd->tool); it != intents.end() && !it->second.empty()) {
      if (auto jt = it->second.find(cmd->subcommand); jt != it->second.end()) {
        const std::string intent = u::ascii_lower(jt->second);
        // An intent with another name still counts as a hint, for the Other family, and so
        // switches off the text tests.
        hint = intent == "status" ? Hint::Status : intent == "diff" ? Hint::Diff : intent == "log" ? Hint::Log : Hint::Other;
      }
    }
  }

  // Stage 1: status.
  bool status_like = false;
  if (tool) {
    switch (*tool) {
      case VcsTool::Git:
        // Some git commands are settled by name: clean is status whatever its output looks like,
        // while rebase and bisect are not, even if they print status lines, and are taken up by
        // the log stage.
        if (b.command_is("git", "clean")) status_like = true;
        else if (b.command_is("git", "rebase") || b.command_is("git", "bisect")) status_like = false;
        else status_like = is_git_status_block(b) || is_git_status_fragment(b);
        break;
      case VcsTool::Svn: status_like = vcs_svn_plugin::is_svn_status_block(b); break;
      case VcsTool::Hg: status_like = vcs_hg_plugin::is_hg_status_block(b); break;
      case VcsTool::P4:
        // A sync is status by its command alone. The diff and describe commands are held back even
        // when their file lines pass the test for opened files.
        status_like = b.command_is("p4", "sync") ||
                      (!b.command_is("p4", "diff") && !b.command_is("p4", "describe") && !b.command_is("p4", "diff2") &&
                       vcs_p4_plugin::is_p4_opened_block(b));
        break;
      case VcsTool::Cvs: status_like = vcs_cvs_plugin::is_cvs_status_block(b); break;
      case VcsTool::Bzr: status_like = vcs_bzr_plugin::is_bzr_status_block(b); break;
      case VcsTool::Fossil: status_like = vcs_fossil_plugin::is_fossil_status_block(b); break;
      case VcsTool::Darcs: status_like = vcs_darcs_plugin::is_darcs_status_block(b); break;
    }
  }
  // Under profile 3 a git list of changed names is meant as a diff, so it must get past the status
  // stage. The test on the text runs just for that combination.
  const bool gate = !(tool == VcsTool::Git && profile == 3) || !is_git_name_only_or_status_block(b);
  if (gate && (hint == Hint::Status || (hint == Hint::None && ((profile == 1 && tool) || status_like)))) {
    return {Family::Status};
  }

  // Stage 2: diff.
  const bool show = tool == VcsTool::Git && is_git_show_block(b);
  bool diff_like = false;
  if (tool) {
    switch (*tool) {
      // The output of git show holds a commit and a diff; it is kept out of this family so that
      // the log stage can take it with its show flag.
      case VcsTool::Git: diff_like = is_git_diff_block(b) && !show; break;
      case VcsTool::Svn: diff_like = is_svn_diff_block(b); break;
      case VcsTool::Hg: diff_like = is_hg_diff_block(b); break;
      case VcsTool::P4: diff_like = is_p4_describe_block(b); break;
      case VcsTool::Cvs: diff_like = is_cvs_diff_block(b); break;
      case VcsTool::Bzr: diff_like = is_bzr_diff_block(b); break;
      case VcsTool::Fossil: diff_like = is_fossil_diff_block(b); break;
      case VcsTool::Darcs: diff_like = is_darcs_diff_block(b); break;
    }
  }
  // Profile 3 makes a known tool's text a diff, with git show as the exception: there show is true
  // and diff_like false, so the text moves on to the log stage.
  if (hint == Hint::Diff || (hint == Hint::None && ((profile == 3 && tool) ? (!show || diff_like) : diff_like))) {
    return {Family::Diff};
  }
  // Without a tool the stages below have nothing to test, so just the route's hint can still name
  // a family.
  if (!tool) {
    if (hint == Hint::Log) return {Family::Log};
    if (hint == Hint::Other) return {Family::Other};
    return {};
  }

  // Stage 3: log.
  bool log_like = false;
  switch (*tool) {
    case VcsTool::Git: {
      static constexpr string_view kLogCommands[] = {"rebase", "pull", "push", "fetch", "submodule", "bisect", "tag",
                                                     "cherry-pick", "revert", "reset", "merge", "stash", "log"};
      for (string_view sub : kLogCommands) log_like = log_like || b.command_is("git", sub);
      log_like = log_like || is_git_log_block(b) || show;
      break;
    }
    case VcsTool::Hg:
      for (string_view sub : {"clone", "pull", "push", "commit", "branches"}) log_like = log_like || b.command_is("hg", sub);
      log_like = log_like || vcs_hg_plugin::is_hg_log_block(b) || vcs_hg_plugin::is_hg_heads_block(b) ||
                 vcs_hg_plugin::is_hg_outgoing_block(b) || vcs_hg_plugin::is_hg_incoming_block(b) ||
                 vcs_hg_plugin::is_hg_parents_block(b);
      break;
    case VcsTool::P4: log_like = vcs_p4_plugin::is_p4_changes_block(b) || vcs_p4_plugin::is_p4_labels_block(b); break;
    case VcsTool::Svn: log_like = vcs_svn_plugin::is_svn_log_block(b); break;
    case VcsTool::Cvs: log_like = vcs_cvs_plugin::is_cvs_log_block(b); break;
    case VcsTool::Bzr: log_like = vcs_bzr_plugin::is_bzr_log_block(b); break;
    case VcsTool::Fossil: log_like = vcs_fossil_plugin::is_fossil_log_block(b); break;
    case VcsTool::Darcs: log_like = vcs_darcs_plugin::is_darcs_log_block(b); break;
  }
  // The show flag goes along so that the log family can tell a git show from an ordinary log.
  if (hint == Hint::Log || (hint == Hint::None && (profile == 2 || log_like))) return {Family::Log, show};

  // Stage 4: other.
  if (hint == Hint::Other) return {Family::Other};
  // Diff, Log and Other hints have returned by now, so what is left is a Status hint held back by
  // the gate; it gets no family.
  if (hint != Hint::None) return {};
  bool other_like = false;
  switch (*tool) {
    case VcsTool::Git:
      other_like = b.command_is("git", "worktree") || b.command_is("git", "grep") || b.command_is("git", "blame");
      break;
    case VcsTool::Svn:
      other_like = vcs_svn_plugin::is_svn_blame_block(b) || vcs_svn_plugin::is_svn_list_block(b) ||
                   vcs_svn_plugin::is_svn_prop_block(b) || vcs_svn_plugin::is_svn_info_block(b);
      break;
    case VcsTool::P4:
      other_like = vcs_p4_plugin::is_p4_fstat_block(b) || b.command_is("p4", "where") ||
                   vcs_p4_plugin::is_p4_info_block(b) || b.command_is("p4", "dirs");
      break;
    default:
      break;
  }
  return {(other_like || profile == 4) ? Family::Other : Family::None};
}

// Rewrites a text line by line: indentation first, then blank lines, then paths. A known tool is
// named in a header line such as "$VCS git", with the name taken from tool_name.
std::string VcsPlugin::generic_line_pass(string_view text, std::optional<VcsTool> tool,
                                         core::dictionary_engine::DictionaryEngine& dict) const {
  const VcsSettings& s = settings();
  std::string out;
  out.reserve(text.size() + 16);
  if (tool) {
    out += "$VCS ";
    out += tool_name(*tool);
    out += '\n';
  }
  WsContext ctx;
  size_t blank_run = 0;
  bool wrote_line = false;
  for (string_view raw : vcs_lines(text)) {
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // Must see the raw line before it is shortened, so that a file header sets the guard in time
    // for the lines under it.
    update_ws_context_from_line(raw, ctx);
    std::string line = s.compact_leading_ws ? compact_leading_ws_with_language_guard(raw, ctx.language_guard)
                                            : std::string(raw);
    if (s.collapse_blank_lines) {
      if (u::trim(line).empty()) {
        // With a limit of 1, a run of three blank lines keeps its first. The run is counted on
        // trimmed lines, so lines holding just blanks belong to it.
        if (++blank_run > s.max_blank_lines) continue;
      } else {
        blank_run = 0;
      }
    }
    // A flag is used instead of testing whether out is empty, because out may already hold the
    // header, and a first line that is itself empty still needs its line feed.
    if (wrote_line) out += '\n';
    out += rewrite_line_with_paths(line, dict);
    wrote_line = true;
  }
  // The slice's own final line feed, no more: a paragraph slice must not gain a line.
  if (text.ends_with('\n')) out += '\n';
  return out;
}

std::pair<std::string, pd::ResultMetadata> VcsPlugin::compress_text(string_view text,
                                                                    core::dictionary_engine::DictionaryEngine& dict) const {
  // For callers without an arena of their own; it lives for this one call.
  u::Arena arena;
  return compress_text(text, dict, arena);
}

// Classifies the text once and then takes one of three ways: the compactor of its family in
// compact mode, an exact copy for a known family, or the generic line pass. The metadata gets the
// tool when one was found, and the mode for the first two ways.
std::pair<std::string, pd::ResultMetadata> VcsPlugin::compress_text(string_view text,
                                                                    core::dictionary_engine::DictionaryEngine& dict,
                                                                    u::Arena& arena) const {
  settings();
  const Block b(text);
  const std::optional<VcsTool> tool = classify_block(b);
  pd::ResultMetadata meta;
  if (tool) meta.emplace("tool", std::string(tool_name(*tool)));
  uint8_t profile = compact_profile();
  // Profiles above 4 are treated as 0, so they favour no family.
  if (profile >= 5) profile = 0;
  const FamilyChoice choice = choose_family(b, tool, profile);
  const Family family = choice.family;
  if (compact_mode()) {
    auto [compacted, mode] = compact_text(b, tool, choice, dict, arena);
    meta.emplace("mode", std::move(mode));
    return {std::move(compacted), std::move(meta)};
  }
  if (family != Family::None) {
    // A known command's output is kept byte for byte (a final carriage return included).
    meta.emplace("mode", "lossless");
    return {std::string(text), std::move(meta)};
  }
  return {generic_line_pass(text, tool, dict), std::move(meta)};
}

// Wraps the text in a single text token under the plugin's name. The dedup engine is part of the
// interface and is not used here.
pd::CompressOutcome VcsPlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                                        core::dedup_engine::DedupEngine&, core::utils::Arena& arena) const {
  auto [text, meta] = compress_text(slice.view(), dict, arena);
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(std::move(text)));
  auto result = pd::CompressResult::of(std::move(tokens), kName);
  result.metadata = std::move(meta);
  return result;
}

}  // namespace ql::plugins::vcs_plugin
