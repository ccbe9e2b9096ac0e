// Azure repository command-line dispatch, generic pass and the per-command records.
// Claims az output by its echoed command line; the rewrite may lose JSON punctuation, repository fields
// other than project, name, id and default branch, and the scheme and host of service addresses, never
// a failure line or a listed repository.
#include "plugins/vcs_az_plugin/compact.hpp"

#include <utility>
#include <vector>

#include "core/utils/text_utils.hpp"

namespace ql::plugins::vcs_az_plugin {

namespace r = vcs_plugin::review;
namespace u = core::utils;
using std::string;
using std::string_view;

namespace {

// Matches the whole trimmed line, so a bracket with anything beside it, such as a trailing comma,
// is not taken for a lone one.
bool is_lone_bracket(string_view line) { return line == "[" || line == "]" || line == "{" || line == "}"; }

// Fallback for commands without a record of their own: reads line by line and turns "key: value"
// into a short label with its value. "Name: api" gives "REPO:api", while a key without a label
// keeps its lower-cased name, so "Size: 10" gives "size:10".
string generic_pass(string_view text) {
  std::vector<string> out;
  bool command_pending = true;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    string_view line = r::trimmed(raw);
    if (line.empty() || is_lone_bracket(line)) continue;
    // The first line opening with "az " is kept as the echoed command; a later one goes through
    // the field rules below.
    if (command_pending && line.starts_with("az ")) {
      out.emplace_back(line);
      command_pending = false;
      continue;
    }
    line = r::strip_check_marks(line);
    const string low = r::lowered(line);
    if (low.starts_with("repository created") || low.starts_with("repository deleted")) continue;
    // Alerts are taken before the split at the colon, or the alert word in front of a colon would
    // be lower-cased and treated as a field name.
    if (auto alert = map_az_alert(line)) {
      out.push_back(std::move(*alert));
      continue;
    }
    const size_t colon = line.find(':');
    const string_view value = colon == string_view::npos ? string_view{} : r::trimmed(line.substr(colon + 1));
    // Covers both a line without a colon and one with nothing after it; either stays whole,
    // because there is no value to label.
    if (value.empty()) {
      out.emplace_back(line);
      continue;
    }
    const string key = r::lowered(r::trimmed(line.substr(0, colon)));
    if (key == "weburl" || key == "remoteurl") {
      out.push_back("URL:" + abbreviate_az_url(value));
      continue;
    }
    string label = key;
    if (key == "id") label = "ID";
    if (key == "name") label = "REPO";
    if (key == "project") label = "PRJ";
    if (key == "syncstatus") label = "SS";
    if (key == "defaultbranch") label = "BR";
    // A token, password or secret never leaves in clear.
    out.push_back(label + ":" + (r::is_secret_key(key) ? string(r::kSecretMarker) : string(value)));
  }
  return r::join(out, "\n");
}

// The end of the brace-balanced object opening at `open` (braces inside strings count too); npos when
// it does not close.
size_t balanced_end(string_view text, size_t open) {
  // The byte at `open` must be '{': it raises the depth to 1, so the first '}' cannot take the
  // unsigned counter below zero. The result is one past the closing brace, ready for substr.
  size_t depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return i + 1;
  }
  return string_view::npos;
}

// Reads the name out of the nested "project" object, cut to its own braces so that a "name"
// following it in the repository is not picked up. A project given as a plain string, or an object
// that does not close, yields nothing.
std::optional<string> project_name(string_view body) {
  const size_t at = body.find("\"project\"");
  if (at == string_view::npos) return std::nullopt;
  // 9 is the length of "project" with its two quotes.
  string_view rest = r::trimmed(body.substr(at + 9));
  while (rest.starts_with(':')) rest.remove_prefix(1);
  rest = r::trimmed(rest);
  if (!rest.starts_with('{')) return std::nullopt;
  const size_t end = balanced_end(rest, 0);
  if (end == string_view::npos) return std::nullopt;
  return extract_az_json_string(rest.substr(0, end), "name");
}

// Absent keys are skipped, so a partial object still gives a shorter line, and one without any of
// the four gives an empty string, which compact_az_list drops.
string repository_fields(string_view object) {
  std::vector<string> fields;
  if (auto v = project_name(object)) fields.push_back("PRJ:" + *v);
  if (auto v = extract_az_json_string(object, "name")) fields.push_back("REPO:" + *v);
  if (auto v = extract_az_json_string(object, "id")) fields.push_back("ID:" + *v);
  if (auto v = extract_az_json_string(object, "defaultBranch")) fields.push_back("BR:" + *v);
  return r::join(fields, " ");
}

// The top-level objects of a JSON text read as plain text (strings skipped); an object that does not
// close runs to the end.
std::vector<string_view> top_level_objects(string_view body) {
  // The views point into `body`, which must outlive them. For {"a":{"b":1}},{"c":2} the inner
  // object stays part of the first, and two objects come back.
  std::vector<string_view> objects;
  size_t depth = 0, start = 0;
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      // Steps over the escaped character, so that \" does not end the string and expose later
      // braces to the count.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      // The depth before the increment tells an outermost brace from a nested one; only the
      // outermost moves `start`.
      if (depth++ == 0) start = i;
    } else if (c == '}' && depth > 0 && --depth == 0) {
      objects.push_back(body.substr(start, i + 1 - start));
    }
  }
  // Output cut off in the middle of an object still yields the fields that had arrived.
  if (depth > 0) objects.push_back(body.substr(start));
  return objects;
}

}  // namespace

// Yields nothing for a line without an alert word, which lets callers go on to their own field
// rules.
std::optional<string> map_az_alert(string_view line) {
  if (!r::has_alert_word(line)) return std::nullopt;
  return r::flag_alert(line);
}

std::string abbreviate_az_url(string_view text) {
  using H = r::Host;
  return r::shorten_hosts(text, {H::Azure, H::GitHub, H::GitLab, H::Bitbucket});
}

std::optional<string> extract_az_json_string(string_view text, string_view key) {
  return r::quoted_key_value(text, key);
}

// Every listed repository gets its line of fields; lines outside the JSON (warnings, errors) stay.
std::string compact_az_list(string_view text) {
  // The first line is taken as the echoed command and kept trimmed; the loop therefore starts at
  // the second.
  const auto lines = vcs_plugin::vcs_lines(text);
  std::vector<string> out{lines.empty() ? string() : string(r::trimmed(lines.front()))};
  std::vector<string_view> body;
  std::vector<string> outside;
  size_t depth = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    const string_view line = r::trimmed(lines[i]);
    if (line.empty()) continue;
    // Once a bracket is open, the following lines belong to the JSON whatever they start with, so
    // an alert word inside a field value does not turn that line into a warning.
    const bool json = depth > 0 || line.starts_with('[') || line.starts_with(']') || line.starts_with('{') ||
                      line.starts_with('}');
    if (!json) {
      outside.push_back(r::has_alert_word(line) ? r::flag_alert(line) : string(line));
      continue;
    }
    for (char c : line) {
      if (c == '[' || c == '{') ++depth;
      // Surplus closing brackets leave the depth at zero, so lines after the JSON are again seen
      // as outside it.
      if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    // Lone array brackets carry nothing, but lone braces must stay: top_level_objects finds the
    // repositories by them.
    if (line != "[" && line != "]") body.push_back(line);
  }
  // `objects` holds views into this string, so it has to live until the loop over them ends.
  const string joined = r::join(body, " ");
  auto objects = top_level_objects(joined);
  // Without any braces the whole body is tried as one object, so loose key lines can still give
  // fields.
  if (objects.empty()) objects.push_back(joined);
  for (string_view object : objects) {
    string fields = repository_fields(object);
    if (!fields.empty()) out.push_back(std::move(fields));
  }
  // Lines from outside the JSON follow the repositories, in their input order, even if they came
  // first.
  out.insert(out.end(), outside.begin(), outside.end());
  return r::join(out, "\n");
}

// Gathers the known fields into one line placed after the command and the alerts, wherever they
// stood in the input. Other "key: value" lines are dropped.
std::string compact_az_show(string_view text) {
  std::vector<string> out, fields;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    const string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("az repos show")) {
      out.emplace_back(line);
    } else if (auto alert = map_az_alert(line)) {
      out.push_back(std::move(*alert));
    } else if (const size_t colon = line.find(':'); colon == string_view::npos) {
      // A line that is neither the command nor an alert and has no colon is taken as the project's
      // name.
      fields.push_back("PRJ:" + string(line));
    } else {
      const string key = r::lowered(r::trimmed(line.substr(0, colon)));
      // The split is at the first colon, so the colons inside an address stay in the value.
      const string_view value = r::trimmed(line.substr(colon + 1));
      if (key == "remoteurl") fields.push_back("URL:" + abbreviate_az_url(value));
      if (key == "syncstatus") fields.push_back("SS:" + string(value));
      if (key == "defaultbranch") fields.push_back("BR:" + string(value));
    }
  }
  if (!fields.empty()) out.push_back(r::join(fields, " "));
  return r::join(out, "\n");
}

// Shortens the confirmation to "A:<name> URL:<address>" and keeps the other non-blank lines, minus
// their check marks.
std::string compact_az_create(string_view text) {
  std::vector<string> out;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("az repos create")) {
      out.emplace_back(line);
      continue;
    }
    line = r::strip_check_marks(line);
    if (!line.starts_with("Repository created:")) {
      out.emplace_back(line);
      continue;
    }
    // 19 is the length of "Repository created:"; the same count serves "Repository deleted:" in
    // compact_az_delete.
    const string_view rest = r::trimmed(line.substr(19));
    size_t at = rest.find("http://");
    if (at == string_view::npos) at = rest.find("https://");
    if (at == string_view::npos) {
      out.push_back("A:" + string(rest));
      continue;
    }
    const string_view address = rest.substr(at);
    // The name is what follows the last "/_git/": an address ending in "/_git/api" gives "A:api".
    // Without that part the full address stands as the name.
    const size_t git = address.rfind("/_git/");
    const string_view name = git == string_view::npos ? address : address.substr(git + 6);
    out.push_back("A:" + string(name) + " URL:" + abbreviate_az_url(address));
  }
  return r::join(out, "\n");
}

std::string compact_az_delete(string_view text) {
  std::vector<string> out;
  for (string_view raw : vcs_plugin::vcs_lines(text)) {
    string_view line = r::trimmed(raw);
    if (line.empty()) continue;
    if (line.starts_with("az repos delete")) {
      out.emplace_back(line);
      continue;
    }
    // The mark has to go first, since it would stand before the prefix tested next. "Repository
    // deleted: api" then becomes "D:api".
    line = r::strip_check_marks(line);
    out.push_back(line.starts_with("Repository deleted:") ? "D:" + string(r::trimmed(line.substr(19)))
                                                          : string(line));
  }
  return r::join(out, "\n");
}

std::string compact_az_dispatch(string_view text, Capabilities caps) {
  // Escape sequences go before any matching, because the command and field tests compare the start
  // of lines.
  const string clean = u::strip_ansi(text);
  // Texts under 50 bytes skip the per-command and generic passes.
  if (clean.size() < 50) return clean;
  if (const auto cmd = r::first_line_command(clean, caps); cmd && cmd->keyword == "az" && cmd->words.size() >= 2) {
    if (r::words_are(*cmd, "repos", "create")) return compact_az_create(clean);
    if (r::words_are(*cmd, "repos", "delete")) return compact_az_delete(clean);
    if (r::words_are(*cmd, "repos", "show")) return compact_az_show(clean);
    if (r::words_are(*cmd, "repos", "list")) return compact_az_list(clean);
  }
  // Reached by other az commands and by text whose first line is not recognised as an az command.
  return generic_pass(clean);
}

std::string compact_az_log_for_ai(string_view text) { return r::never_blank(text, compact_az_dispatch(text)); }
// Same result as compact_az_log_for_ai; both names are registered in compactors().
std::string compact_az_other_for_ai(string_view text) { return compact_az_log_for_ai(text); }

// The list is static, so the returned span stays valid after the call.
std::span<const vcs_plugin::NamedCompactor> compactors() {
  static constexpr vcs_plugin::NamedCompactor list[] = {
      {"vcs_az_plugin::compact_az_log_for_ai", compact_az_log_for_ai},
      {"vcs_az_plugin::compact_az_other_for_ai", compact_az_other_for_ai},
  };
  return list;
}

}  // namespace ql::plugins::vcs_az_plugin
