// The pytest summariser and plugin.
#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/summary_note.hpp"
#include "core/utils/regex.hpp"
#include "core/utils/unicode.hpp"
#include "core/utils/tool_signs.hpp"
#include "plugins/artifact_summary_plugin/types.hpp"
#include "plugins/pytest_plugin/types.hpp"

namespace ql::plugins::pytest_plugin {

namespace utils = core::utils;
using itc::compact_spaces;
using itc::contains_any;

namespace {

bool contains(std::string_view s, std::string_view w) { return s.find(w) != std::string_view::npos; }

bool is_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

size_t skip_spaces(std::string_view s, size_t pos) { return utils::white_space_end(s, pos); }
size_t skip_non_spaces(std::string_view s, size_t pos) { return utils::non_white_space_end(s, pos); }

// Whether a run of non-space characters reads as a test identifier: "::" with something on each side.
bool is_test_token(std::string_view token) {
  for (size_t at = token.find("::"); at != std::string_view::npos; at = token.find("::", at + 1)) {
    if (at >= 1 && at + 2 < token.size()) return true;
  }
  return false;
}

enum class Status : uint8_t { Passed, Failed, Skipped, Error, Xfail, Xpass, Rerun };

constexpr std::array<std::pair<std::string_view, Status>, 7> kStatuses = {{
    {"PASSED", Status::Passed},
    {"FAILED", Status::Failed},
    {"SKIPPED", Status::Skipped},
    {"ERROR", Status::Error},
    {"XFAIL", Status::Xfail},
    {"XPASS", Status::Xpass},
    {"RERUN", Status::Rerun},
}};

// A status word at `pos` followed by a word boundary; `xdist` leaves out XFAIL and XPASS.
std::optional<Status> status_at(std::string_view s, size_t pos, bool xdist, size_t* end) {
  for (const auto& [word, status] : kStatuses) {
    if (xdist && (status == Status::Xfail || status == Status::Xpass)) continue;
    if (s.compare(pos, word.size(), word) != 0) continue;
    const size_t after = pos + word.size();
    if (after < s.size() && is_word_byte(static_cast<unsigned char>(s[after]))) continue;
    *end = after;
    return status;
  }
  return std::nullopt;
}

struct ResultLine {
  Status status;
  std::string_view test;
};

size_t skip_ascii_digits(std::string_view s, size_t pos) {
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
  return pos;
}

// `t` without a trailing progress field ("[ 42%]") and the spaces before it; `t` itself when it has none.
std::string_view without_progress(std::string_view t) {
  if (!t.ends_with("%]")) return t;
  const size_t open = t.rfind('[');
  if (open == std::string_view::npos) return t;
  const size_t digits = skip_spaces(t, open + 1);
  if (digits == t.size() - 2 || skip_ascii_digits(t, digits) != t.size() - 2) return t;
  size_t end = open;
  while (end > 0 && (t[end - 1] == ' ' || t[end - 1] == '\t')) --end;
  return t.substr(0, end);
}

// Whether the brackets `id` opens after its first "::" outnumber those it closes: a parametrized id cut
// at a space inside its parameters ("t.py::t[x", "t.py::t[[INFO]").
bool opens_parameters(std::string_view id) {
  const std::string_view after = id.substr(id.find("::"));
  return std::count(after.begin(), after.end(), '[') > std::count(after.begin(), after.end(), ']');
}

// "<test> <STATUS>": a verbose result line, the status perhaps followed by its reason ("SKIPPED (no db)").
// A parametrized test's id may hold spaces ("test_a.py::t[x y] PASSED [ 50%]"): when the first run of
// non-spaces leaves the parameter brackets open, the id ends at the first closing bracket followed by a
// status and nothing more than a reason and the progress field.
std::optional<ResultLine> match_result(std::string_view t) {
  if (!contains(t, "::")) return std::nullopt;
  const size_t test_end = skip_non_spaces(t, 0);
  const std::string_view test = t.substr(0, test_end);
  if (!is_test_token(test)) return std::nullopt;
  const size_t word = skip_spaces(t, test_end);
  if (word == test_end) return std::nullopt;
  size_t end = 0;
  auto first = status_at(t, word, false, &end);
  if (!opens_parameters(test)) return first ? std::optional<ResultLine>(ResultLine{*first, test}) : std::nullopt;
  const std::string_view line = without_progress(t);
  for (size_t close = line.find(']', test_end); close != std::string_view::npos; close = line.find(']', close + 1)) {
    const size_t at = skip_spaces(line, close + 1);
    if (at == close + 1) continue;
    auto status = status_at(line, at, false, &end);
    if (!status) continue;
    const size_t after = skip_spaces(line, end);
    if (after == line.size() || (after > end && line[after] == '(')) return ResultLine{*status, line.substr(0, close + 1)};
  }
  return first ? std::optional<ResultLine>(ResultLine{*first, test}) : std::nullopt;
}

// "[gw<n>] [ <n>%] <STATUS> <test>": a parallel worker's result line.
std::optional<ResultLine> match_xdist_result(std::string_view t) {
  if (!t.starts_with("[gw")) return std::nullopt;
  size_t i = skip_ascii_digits(t, 3);
  if (i == 3 || i >= t.size() || t[i] != ']') return std::nullopt;
  size_t j = skip_spaces(t, i + 1);
  if (j == i + 1 || j >= t.size() || t[j] != '[') return std::nullopt;
  j = skip_spaces(t, j + 1);
  const size_t digits_end = skip_ascii_digits(t, j);
  if (digits_end == j || t.compare(digits_end, 2, "%]") != 0) return std::nullopt;
  const size_t word = skip_spaces(t, digits_end + 2);
  if (word == digits_end + 2) return std::nullopt;
  size_t end = 0;
  auto status = status_at(t, word, true, &end);
  if (!status) return std::nullopt;
  const size_t test_start = skip_spaces(t, end);
  if (test_start == end) return std::nullopt;
  const std::string_view test = t.substr(test_start, skip_non_spaces(t, test_start) - test_start);
  if (!is_test_token(test)) return std::nullopt;
  return ResultLine{*status, test};
}

const utils::Regex& summary_re() {
  static const utils::Regex kRe(
      R"((?i)(?P<count>\d+)\s+(?P<kind>failed|passed|skipped|error|errors|xfailed|xpassed|rerun|reruns|warnings?))");
  return kRe;
}

struct Counters {
  uint64_t passed = 0, failed = 0, skipped = 0, errors = 0, xfail = 0, xpass = 0, reruns = 0;

  uint64_t sum() const { return passed + failed + skipped + errors + xfail + xpass + reruns; }
  bool any_but_reruns() const { return passed + failed + skipped + errors + xfail + xpass > 0; }
};

void saturating_add(uint64_t& counter, uint64_t n) {
  counter = (counter > UINT64_MAX - n) ? UINT64_MAX : counter + n;
}

void add_summary_count(Counters& c, uint64_t n, std::string_view kind) {
  const std::string low = utils::ascii_lower(kind);
  if (low == "passed") saturating_add(c.passed, n);
  else if (low == "failed") saturating_add(c.failed, n);
  else if (low == "skipped") saturating_add(c.skipped, n);
  else if (low == "error" || low == "errors") saturating_add(c.errors, n);
  else if (low == "xfailed") saturating_add(c.xfail, n);
  else if (low == "xpassed") saturating_add(c.xpass, n);
  else if (low == "rerun" || low == "reruns") saturating_add(c.reruns, n);
  // warnings count nowhere
}

// Counts from the last line holding a summary count and " in ", read from the end.
void read_summary_line(std::string_view text, Counters& c) {
  size_t end = text.size();
  while (end > 0) {
    const size_t nl = end > 0 ? text.rfind('\n', end - 1) : std::string_view::npos;
    const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    end = nl == std::string_view::npos ? 0 : nl;
    if (!contains(line, " in ")) continue;
    const auto matches = summary_re().captures_all(line);
    if (matches.empty()) continue;
    for (const auto& m : matches) {
      const std::string_view digits = m.name("count").value_or("");
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec != std::errc() || p != digits.data() + digits.size()) n = 0;
      add_summary_count(c, n, m.name("kind").value_or(""));
    }
    return;
  }
}

const itc::AsciiWords& detection_words() {
  static const itc::AsciiWords kWords = {"pytest", "test session starts", "collected ", "short test summary info",
                                         "::test_"};
  return kWords;
}

// Claims on pytest's own lines: its command and platform banner, "=== ... ===" section rules, "collected N
// items", progress lines, per-test results and short-summary lines, each opening a line. The summary keeps
// counts and failures and loses passing tests and tracebacks.
const utils::ToolSigns& detection_signs() {
  static const utils::ToolSigns kSigns = {
      R"((?:\$ )?(?:python\d*(?:\.\d+)? -m )?pytest\b)",
      R"(platform \S+ -- Python [0-9.]+, pytest-)",
      R"(=+ (?:test session starts|short test summary info|FAILURES|ERRORS|warnings summary|[^\n]*\b(?:passed|failed|errors?|no tests ran)\b))",
      R"(collected \d+ items?)",
      R"((?:FAILED|ERROR|PASSED|SKIPPED|XFAIL|XPASS) [^\s:]+::)",
      R"([^\s:]+\.py::\S+ (?:PASSED|FAILED|ERROR|SKIPPED|XFAIL|XPASS)\b)",
      R"([^\s:]+\.py [.FEsxX]+(?: +\[ *\d+%\])?$)",
      R"(_{3,} [^\n]*\S _{3,}$)"};
  return kSigns;
}

// What each sign holds within its line: the tool's name, a section rule's title or outcome word,
// "collected ", a test id's "::", a progress line's ".py " or a failure head's "___ ".
const itc::AsciiWords& sign_words() {
  static const itc::AsciiWords kWords = {"pytest",           "test session starts", "short test summary info",
                                         "failures",         "error",               "warnings summary",
                                         "passed",           "failed",              "no tests ran",
                                         "collected ",       "::",                  ".py ",
                                         "___ "};
  return kWords;
}

// A failure-list entry and, for one about a test, which test and of what kind: kept lines are counted by
// test, so a failure named both by its result line and by its short-summary line counts once.
struct FailureEntry {
  std::string line;
  std::string test;  // the test's own name (after its last "::"); empty for a line about no test
  std::string_view kind;  // "failures", "errors" or "reruns"; "problem lines" for a line about no test
};

std::string test_key(std::string_view id) {
  const size_t at = id.rfind("::");
  return std::string(at == std::string_view::npos ? id : id.substr(at + 2));
}

// The test named by a short-summary line ("FAILED <id> - <message>", "ERROR <id>").
std::string summary_line_test(std::string_view t) {
  const size_t start = skip_spaces(t, t.find(' '));
  return test_key(t.substr(start, skip_non_spaces(t, start) - start));
}

// The header pytest writes above an error outside a test's body ("____ ERROR at setup of test_conn ____",
// "ERROR collecting tests/test_a.py"): the header's words without the rule around them; nothing for any
// other line.
std::optional<std::string_view> error_section_header(std::string_view t) {
  if (!t.starts_with('_')) return std::nullopt;
  std::string_view inner = t;
  while (!inner.empty() && (inner.front() == '_' || inner.front() == ' ')) inner.remove_prefix(1);
  while (!inner.empty() && (inner.back() == '_' || inner.back() == ' ')) inner.remove_suffix(1);
  if (inner.starts_with("ERROR at setup of ") || inner.starts_with("ERROR at teardown of ") ||
      inner.starts_with("ERROR collecting ")) {
    return inner;
  }
  return std::nullopt;
}

}  // namespace

std::string compact_test_id(std::string_view test_id, const itc::DictionaryEngine& dict) {
  const size_t at = test_id.find("::");
  if (at == std::string_view::npos) return std::string(test_id);
  std::string out = dict.add_path_layered(test_id.substr(0, at));
  out += "::";
  out.append(test_id.substr(at + 2));
  return out;
}

std::string compact_pytest(std::string_view text, const itc::DictionaryEngine& dict) {
  std::vector<std::string> lines;
  itc::push_anchor(lines, text);

  std::optional<std::string> collected;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    // "collected 6 items", or in a verbose run "collecting ... collected 6 items / 1 deselected / 5 selected".
    std::string_view t = utils::trim_start(line.content);
    if (t.starts_with("collecting ... collected ")) t.remove_prefix(std::string_view("collecting ... ").size());
    if (!t.starts_with("collected ")) return true;
    collected = compact_spaces(t);
    return false;
  });

  Counters counts;
  std::vector<std::string> reports;
  std::vector<FailureEntry> failures;
  std::string low;
  utils::for_each_line(text, [&](const utils::TextLine& line) {
    const std::string_view t = utils::trim(line.content);
    if (t.empty()) return true;
    auto result = match_result(t);
    if (!result) result = match_xdist_result(t);
    if (result) {
      std::string_view tag;
      std::string_view kind;
      switch (result->status) {
        case Status::Passed: ++counts.passed; break;
        case Status::Failed: ++counts.failed; tag = "FAILED "; kind = "failures"; break;
        case Status::Skipped: ++counts.skipped; break;
        case Status::Error: ++counts.errors; tag = "ERROR "; kind = "errors"; break;
        case Status::Xfail: ++counts.xfail; break;
        case Status::Xpass: ++counts.xpass; break;
        case Status::Rerun: ++counts.reruns; tag = "RERUN "; kind = "reruns"; break;
      }
      if (!tag.empty()) {
        failures.push_back({std::string(tag) + compact_test_id(result->test, dict), test_key(result->test), kind});
      }
      return true;
    }
    if (t.size() >= 7 && (t.starts_with("FAILED ") || t.starts_with("ERROR "))) {
      failures.push_back({compact_spaces(t), summary_line_test(t), t.starts_with('F') ? "failures" : "errors"});
      return true;
    }
    if (auto header = error_section_header(t)) {
      const size_t of = header->find(" of ");
      failures.push_back({std::string(*header),
                          of == std::string_view::npos ? std::string(*header) : test_key(header->substr(of + 4)),
                          "errors"});
      return true;
    }
    itc::ascii_lower_into(t, low);
    if ((contains(low, "created:") && contains(low, "worker")) || contains(low, "scheduling tests via")) {
      reports.push_back("XDIST: " + compact_spaces(t));
      return true;
    }
    if (low.starts_with("generated xml file:") || contains(low, "--junitxml") || contains(low, "junitxml=")) {
      reports.push_back("JUNITXML: " + compact_spaces(t));
      return true;
    }
    if (t.size() >= 7 && t.starts_with("TOTAL ") && contains(t, "%")) {
      reports.push_back("COVERAGE: " + compact_spaces(t));
      return true;
    }
    if (contains_any(low, {"coverage failure", "required test coverage", "failed to generate report"})) {
      failures.push_back({compact_spaces(t), {}, "problem lines"});
      return true;
    }
    if (t.starts_with("E   ") || t.starts_with('>') || contains(t, "AssertionError") ||
        contains(t, "ModuleNotFoundError") || contains(t, "FixtureLookupError")) {
      // A failure's detail, kept while the list has room; the failure itself is counted below.
      if (failures.size() < kMaxFailureLines) failures.push_back({compact_spaces(t), {}, {}});
    }
    return true;
  });

  if (!counts.any_but_reruns()) read_summary_line(text, counts);

  if (collected) lines.push_back(std::move(*collected));
  if (counts.sum() > 0) {
    std::string line = "PYTEST: passed=" + std::to_string(counts.passed) + " failed=" + std::to_string(counts.failed) +
                       " skipped=" + std::to_string(counts.skipped) + " errors=" + std::to_string(counts.errors) +
                       " xfail=" + std::to_string(counts.xfail) + " xpass=" + std::to_string(counts.xpass);
    if (counts.reruns > 0) line += " reruns=" + std::to_string(counts.reruns);
    lines.push_back(std::move(line));
  }
  for (size_t i = 0; i < reports.size() && i < kMaxReportLines; ++i) lines.push_back(std::move(reports[i]));
  // Up to the cap of failure lines, in the order of the run, then how many failures they leave out, by
  // kind: each test named only by lines left out is counted once, and so is each other problem line left
  // out. The first line naming each test takes its place before any detail line, so that a run printing
  // its tracebacks above its short summary ("pytest -q") still names every failing test the cap allows.
  std::vector<char> keep(failures.size(), 0);
  size_t kept = 0;
  {
    std::set<std::string, std::less<>> named;
    for (size_t i = 0; i < failures.size() && kept < kMaxFailureLines; ++i) {
      const FailureEntry& f = failures[i];
      if (f.kind.empty() || (!f.test.empty() && !named.insert(f.test).second)) continue;
      keep[i] = 1;
      ++kept;
    }
  }
  for (size_t i = 0; i < failures.size() && kept < kMaxFailureLines; ++i) {
    if (keep[i] == 0) {
      keep[i] = 1;
      ++kept;
    }
  }
  std::set<std::string, std::less<>> shown;
  for (size_t i = 0; i < failures.size(); ++i) {
    if (keep[i] == 0) continue;
    if (!failures[i].test.empty()) shown.insert(failures[i].test);
    lines.push_back(std::move(failures[i].line));
  }
  std::map<std::string_view, uint64_t> left_out;  // kind -> count
  for (size_t i = 0; i < failures.size(); ++i) {
    const FailureEntry& f = failures[i];
    if (keep[i] != 0 || f.kind.empty()) continue;
    if (!f.test.empty() && !shown.insert(f.test).second) continue;
    ++left_out[f.kind];
  }
  for (std::string_view kind : {"failures", "errors", "reruns", "problem lines"}) {
    if (auto it = left_out.find(kind); it != left_out.end()) lines.push_back(utils::more_not_shown(it->second, kind));
  }
  return itc::fallback_if_anchor_only(std::move(lines), text);
}

PytestPlugin::PytestPlugin()
    : ToolSummaryPlugin({.name = kName, .priority = kPriority, .sign_words = &sign_words()}, detection_words(),
                        detection_signs()) {}

pd::Detection PytestPlugin::detect(const pd::Slice& slice) const {
  pd::Detection d = ToolSummaryPlugin::detect(slice);
  // A JUnit report or SARIF log written by pytest belongs to the artifact summary.
  if (d.claims && artifact_summary_plugin::looks_like_report(slice.view())) d.claims = false;
  return d;
}

std::string PytestPlugin::compact(std::string_view clean, itc::DictionaryEngine& dict) const {
  return compact_pytest(clean, dict);
}

}  // namespace ql::plugins::pytest_plugin
