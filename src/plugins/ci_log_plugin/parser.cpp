// Recognition of CI frame lines: step headers, step ends, service messages, and the provider of a log.
#include <array>
#include <charconv>

#include "core/utils/unicode.hpp"
#include "plugins/ci_log_plugin/types.hpp"

namespace ql::plugins::ci_log_plugin {

namespace utils = core::utils;

namespace {

// The returned view points into `t`, so it is valid only as long as the line it was cut from. An
// empty rest still counts as a match, which keeps a bare header such as "##[group]" a step.
std::optional<std::string_view> after_prefix(std::string_view t, std::string_view prefix) {
  if (!t.starts_with(prefix)) return std::nullopt;
  return t.substr(prefix.size());
}

// Unlike after_prefix, the needle may stand anywhere, so text in front of it (a time stamp, for
// example) does not hide a marker.
std::optional<std::string_view> after_first(std::string_view t, std::string_view needle) {
  const size_t at = t.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return t.substr(at + needle.size());
}

bool is_name_edge(char c) { return c == '"' || c == '\'' || c == '(' || c == ')' || c == ':' || c == '[' || c == ']'; }

// Whether `t` starts with `lower_prefix` when its ASCII letters are lower-cased.
bool starts_with_lower(std::string_view t, std::string_view lower_prefix) {
  // This length check keeps `t[i]` in range below. An empty prefix passes it and matches every
  // text.
  if (t.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// A GitLab "section_start:<stamp>:<name>[options]" header.
std::optional<std::string> gitlab_section_name(std::string_view t) {
  const size_t bracket = t.find(']');
  const std::string_view after = utils::trim(bracket == std::string_view::npos ? t : t.substr(bracket + 1));
  if (!after.empty()) return clean_step_name(after);
  // The line ends with "]": the name is the third ':'-separated part, up to its option list.
  const size_t first = t.find(':');
  const size_t second = first == std::string_view::npos ? first : t.find(':', first + 1);
  // With fewer than two colons there is no third part. parse_step_name then goes on to its later
  // rules instead of naming the step here.
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view third = t.substr(second + 1);
  third = third.substr(0, third.find(':'));
  return clean_step_name(third.substr(0, third.find('[')));
}

std::optional<std::string> teamcity_step_name(std::string_view t) {
  if (t.starts_with("##teamcity[blockOpened")) {
    if (auto name = extract_service_value(t, "name")) return clean_step_name(*name);
    return std::nullopt;  // later rules decide
  }
  if (t.starts_with("##teamcity[compilationStarted")) {
    // The compiler becomes part of the name: compiler='javac' gives "compile javac". Without the
    // attribute the line still opens a step, unlike a blockOpened message without a name.
    if (auto compiler = extract_service_value(t, "compiler")) return clean_step_name("compile " + std::string(*compiler));
    return std::string("compile");
  }
  return std::nullopt;
}

std::optional<std::string> generic_step_name(std::string_view t) {
  // These markers are matched with their case as written, whereas is_ci_skin_marker ignores ASCII
  // case for its own list.
  for (std::string_view marker : {"### Step:", "[ci] step:", "[RUDI-ZI] STEP "}) {
    if (auto rest = after_first(t, marker)) return clean_step_name(*rest);
  }
  if (auto rest = after_prefix(t, ">>> [")) {
    const size_t close = rest->find(']');
    if (close != std::string_view::npos) return clean_step_name(rest->substr(0, close));
  }
  // The limit counts bytes of the whole trimmed line, "Run " included. A longer line starting this
  // way opens no step.
  if (t.starts_with("Run ") && t.size() <= 119) {
    std::string_view rest = t;
    while (rest.starts_with("Run ")) rest.remove_prefix(4);
    return clean_step_name(rest);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parse_step_name(std::string_view line, StepRules rules) {
  const std::string_view t = utils::trim(line);
  // Prefix rules in order: the first that applies names the step.
  for (std::string_view prefix : {"::group::", "##[group]", "##[section]Starting:", "##[section]"}) {
    if (auto rest = after_prefix(t, prefix)) return clean_step_name(*rest);
  }
  if (rules.buildkite) {
    for (std::string_view prefix : {"--- ", "+++ "}) {
      if (auto rest = after_prefix(t, prefix)) return clean_step_name(*rest);
    }
  }
  if (auto rest = after_prefix(t, "[Pipeline] { (")) {
    std::string_view name = *rest;
    while (name.ends_with(')')) name.remove_suffix(1);
    return clean_step_name(name);
  }
  if (t.starts_with("section_start:")) {
    if (auto name = gitlab_section_name(t)) return name;
  }
  if (auto name = teamcity_step_name(t)) return name;
  if (auto rest = after_prefix(t, "travis_fold:start:")) return clean_step_name(*rest);
  // The generic rules come last because some of them search the whole line and would otherwise
  // take a header that a prefix rule names more exactly.
  return generic_step_name(t);
}

// A "##[section]Finishing:" line is a step end here, yet parse_step_name also accepts it through
// its "##[section]" prefix. The order in which a caller asks the two therefore matters.
bool is_step_end(std::string_view line) {
  const std::string_view t = utils::trim(line);
  // The shortest accepted forms, such as "::endgroup::" and "section_end:", are exactly 12 bytes
  // long, so this early exit loses none of them. A shorter new form would need a lower limit.
  if (t.size() < 12) return false;
  if (t == "::endgroup::" || t == "[Pipeline] }") return true;
  for (std::string_view prefix : {"section_end:", "##[endgroup]", "travis_fold:end:", "##teamcity[blockClosed",
                                  "##teamcity[compilationFinished", "##[section]Finishing:"}) {
    if (t.starts_with(prefix)) return true;
  }
  return false;
}

std::string clean_step_name(std::string_view raw) {
  // `name` is a view into this string, so the string has to live until truncate has made its copy.
  const std::string squeezed = itc::compact_spaces(raw);
  std::string_view name = squeezed;
  while (!name.empty() && is_name_edge(name.front())) name.remove_prefix(1);
  while (!name.empty() && is_name_edge(name.back())) name.remove_suffix(1);
  if (name.empty()) return "step";
  return truncate(name);
}

// Searches for the key followed by "='" and returns what lies before the next quote. With key
// "name", "##teamcity[blockOpened name='Tests']" gives "Tests". The result is a view into `line`,
// and a value without a closing quote gives nothing.
std::optional<std::string_view> extract_service_value(std::string_view line, std::string_view key) {
  std::string needle(key);
  needle += "='";
  const size_t at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + needle.size();
  const size_t close = line.find('\'', start);
  if (close == std::string_view::npos) return std::nullopt;
  return line.substr(start, close - start);
}

std::string truncate(std::string_view text) {
  // Byte offset after the 61st character, and whether there are more than 64.
  size_t pos = 0, chars = 0, cut = 0;
  while (pos < text.size()) {
    // The cut is noted in passing, at the byte offset where 61 characters have been read, so no
    // second scan is needed.
    if (chars == kMaxQuoteChars - 3) cut = pos;
    // Reached only when bytes remain after 64 characters. A text of exactly 64 leaves the loop and
    // is returned whole, while one of 65 becomes 61 characters plus three dots, 64 again.
    if (chars == kMaxQuoteChars) return std::string(text.substr(0, cut)) + "...";
    // decode_utf8 moves `pos` past one character, and the loop relies on that to end.
    utils::decode_utf8(text, pos);
    ++chars;
  }
  return std::string(text);
}

bool is_ci_skin_marker(std::string_view line) {
  const std::string_view t = utils::trim(line);
  if (t.empty()) return false;
  // Entries must be lower case, since only the line's letters are folded before comparing. The
  // array size must equal the number of entries: a surplus element would be an empty view, which
  // is a prefix of every line.
  static constexpr std::array<std::string_view, 21> kPrefixes = {
      "::",           "##[",
      "section_start:", "section_end:",
      "##teamcity[",  "travis_fold:",
      "travis_time:", "[pipeline]",
      "finished:",    "process completed with exit code",
      "error: script returned", "error: job failed",
      "running with gitlab-runner", "runner image:",
      "preparing workflow directory", "### step:",
      ">>> [",        "[ci] step:",
      "[rudi-zi]",    "circleci",
      "buildkite-agent"};
  for (std::string_view prefix : kPrefixes) {
    if (starts_with_lower(t, prefix)) return true;
  }
  return false;
}

std::string_view detect_provider(std::string_view text) {
  struct Group {
    std::string_view name;
    itc::AsciiWords words;
  };
  // Built once, on the first call. The names are string literals, so the view returned to the
  // caller stays valid.
  static const std::array<Group, 10> kGroups = {{
      // A raw GitHub Actions log writes its steps "##[group]Run ..." like Azure Pipelines' logging commands;
      // the runner's own lines tell the two apart.
      {"github_actions",
       {"github actions", "::group::", "::error", "gh run view", "##[group]run ", "current runner version:",
        "process completed with exit code", "complete job name:"}},
      {"gitlab_ci", {"running with gitlab-runner", "section_start:"}},
      {"jenkins", {"[pipeline]", "finished: failure", "jenkins"}},
      {"azure_pipelines", {"##[section]", "##[error]", "azure pipelines"}},
      {"circleci", {"circleci", "circleci received exit code"}},
      {"buildkite", {"buildkite-agent", "buildkite", "^^^ +++"}},
      {"act", {"act -j", "[build/"}},
      {"teamcity", {"##teamcity["}},
      {"travis_ci", {"travis_fold:", "travis_time:", "travis job"}},
      {"custom_ci", {"[rudi-zi]", "### step:", ">>> [", "[ci]"}},
  }};
  // The order of the groups decides when a log holds words of several providers. A text with both
  // "::error" and "##[section]" is reported as github_actions, because that group is asked first.
  for (const Group& g : kGroups) {
    if (g.words.found_in(text)) return g.name;
  }
  return "ci";
}

// Other words may stand between the number and the keyword. In "3 failed, 12 passed" the keyword
// "passed" gives 12 and "failed" gives 3. Later occurrences of the keyword are not looked at.
std::optional<uint64_t> parse_count_before_keyword(std::string_view text, std::string_view keyword) {
  const size_t at = text.find(keyword);
  if (at == std::string_view::npos) return std::nullopt;
  size_t end = at;
  while (end > 0) {
    // The next run of digits, walking backwards.
    while (end > 0 && !(text[end - 1] >= '0' && text[end - 1] <= '9')) --end;
    // `end` now stands just behind a digit, or at 0 when none is left. In the second case `start`
    // cannot move and the equality check below ends the search.
    size_t start = end;
    while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
    if (start == end) break;
    uint64_t value = 0;
    auto [p, ec] = std::from_chars(text.data() + start, text.data() + end, value);
    // from_chars reports an error for a run too large for 64 bits. That run is skipped whole, and
    // the search goes on with the digits to its left.
    if (ec == std::errc() && p == text.data() + end) return value;
    end = start;
  }
  return std::nullopt;
}

}  // namespace ql::plugins::ci_log_plugin
