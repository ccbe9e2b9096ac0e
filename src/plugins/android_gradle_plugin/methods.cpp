/*
 * Shortens Gradle console output in three text passes, chained by condense_gradle_text: resource
 * warnings are folded, then the build is condensed, then blocks of environment lines are folded. A
 * pass cuts its input into line views, copies what it leaves alone and writes bracketed notes for
 * what it folds. The views point into the input, so that text must stay alive until the pass
 * returns its own string. Detection matches patterns of Gradle lines but yields to the privacy
 * redactor, and compress wraps the condensed text in a single token.
 */
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include "core/utils/regex.hpp"
#include "core/utils/summary_note.hpp"
#include "core/utils/text_utils.hpp"
#include "core/utils/unicode.hpp"
#include "core/utils/tool_signs.hpp"
#include "plugins/android_gradle_plugin/types.hpp"
#include "plugins/infra_tools_common/types.hpp"

namespace ql::plugins::android_gradle_plugin {

namespace utils = core::utils;
using utils::LineView;

namespace {

// The folding pass reads back only pkg and name; type is matched but not compared, so one run may
// mix resource types of a package.
const utils::Regex& resource_warning_re() {
  static const utils::Regex re(
      R"((?P<pre>warn: removing resource )(?P<pkg>[\w\.]+):(?P<type>\w+)/(?P<name>\w+)(?P<post> without default value\.))");
  return re;
}

// The value may be empty, so "CI=" counts as a variable, while a lower-case letter in the name
// rules the line out.
const utils::Regex& env_line_re() {
  static const utils::Regex re(R"(^([A-Z0-9_]+)=(.*)$)");
  return re;
}

const utils::Regex& task_summary_re() {
  static const utils::Regex re(R"((?P<count>\d+)\s+(?P<label>executed|up-to-date|from cache|skipped))");
  return re;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

using core::utils::starts_with_any;

// `out` ends as `text` ended: a text without a final line end gives a rewrite without one.
void keep_final_state(const std::vector<LineView>& lines, std::string& out) {
  // A folded block's note ends with a line feed even when the last line it replaces had none; that
  // extra one is taken off here.
  if (utils::text_ending(lines).empty() && out.ends_with('\n')) out.pop_back();
}

std::optional<utils::Captures> resource_warning(std::string_view line) {
  if (!contains(line, "warn: removing resource ")) return std::nullopt;
  return resource_warning_re().captures(line);
}

// A first character the name pattern cannot start with rejects the line before the regex runs. The
// empty check must come first, because front() on an empty view is undefined.
bool is_env_line(std::string_view line) {
  if (line.empty()) return false;
  const char c = line.front();
  if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return env_line_re().is_match(line);
}

bool is_task_line(std::string_view body) { return utils::trim_start(body).starts_with("> Task "); }

}  // namespace

// ---- UniqueLines ------------------------------------------------------------------------------------

void UniqueLines::push_unique(std::string_view text) {
  std::string copy(text);
  // insert copies the string into the set, so copy is still whole when it is moved into the list.
  if (seen_.insert(copy).second) items_.push_back(std::move(copy));
}

void UniqueLines::push(std::string text) {
  seen_.insert(text);
  items_.push_back(std::move(text));
}

// ---- Resource warnings ------------------------------------------------------------------------------

std::string optimize_resource_warnings(std::string_view text) {
  const std::vector<LineView> lines = utils::cut_lines(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < lines.size()) {
    const auto first = resource_warning(lines[i].body);
    if (!first) {
      out.append(lines[i].body).append(lines[i].end);
      ++i;
      continue;
    }
    const std::string_view pkg = first->name("pkg").value_or("");
    std::string_view last = first->name("name").value_or("");
    const std::string_view first_name = last;
    size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      const auto m = resource_warning(lines[j].body);
      if (!m || m->name("pkg").value_or("") != pkg) break;
      last = m->name("name").value_or("");
    }
    // Six warnings fold, five stay. With i = 2 and j = 8 the note says "total 6" and names only
    // the resources at indexes 2 and 7.
    if (j - i > 5) {
      out.append("[RES_WARN_AGG: warn removing resource without default value; ").append(pkg).append(": [");
      out.append(first_name).append(", ..., ").append(last).append("] (total ").append(std::to_string(j - i));
      out.append(")]\n");
    } else {
      for (size_t k = i; k < j; ++k) out.append(lines[k].body).append(lines[k].end);
    }
    // Line j has not been written yet: it is looked at afresh and may open a run for another
    // package.
    i = j;
  }
  keep_final_state(lines, out);
  return out;
}

// ---- Environment blocks -----------------------------------------------------------------------------

std::string optimize_jenkins_env(std::string_view text) {
  if (text.empty()) return {};
  static constexpr std::array<std::string_view, 6> kKeys = {"JOB_NAME",     "WORKSPACE",   "GIT_BRANCH",
                                                            "BUILD_NUMBER", "ANDROID_HOME", "BUILD_TIMESTAMP"};
  const std::vector<LineView> lines = utils::cut_lines(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < lines.size()) {
    if (!is_env_line(lines[i].body)) {
      out.append(lines[i].body).append(lines[i].end);
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < lines.size() && is_env_line(lines[j].body)) ++j;
    if (j - i > 8) {
      // A single line outside the block, even a blank one, makes this false, and then only the
      // names in kKeys are kept.
      const bool whole = i == 0 && j == lines.size();
      std::string entries;
      for (size_t k = i; k < j; ++k) {
        const std::string_view line = lines[k].body;
        const size_t eq = line.find('=');
        const std::string_view name = line.substr(0, eq);
        if (!whole && std::find(kKeys.begin(), kKeys.end(), name) == kKeys.end()) continue;
        if (!entries.empty()) entries.append(", ");
        entries.append(line);
      }
      if (entries.empty()) {
        // None of the build's key variables: the block stays as written rather than fold to nothing.
        for (size_t k = i; k < j; ++k) out.append(lines[k].body).append(lines[k].end);
        i = j;
        continue;
      }
      // The count covers the whole block, not just the entries shown: nine variables with
      // BUILD_NUMBER=7 as the only key give "[ENV_BLOCK: 9 vars (key_info: BUILD_NUMBER=7)]".
      out.append("[ENV_BLOCK: ").append(std::to_string(j - i)).append(" vars (key_info: ").append(entries).append(")]\n");
    } else {
      for (size_t k = i; k < j; ++k) out.append(lines[k].body).append(lines[k].end);
    }
    i = j;
  }
  keep_final_state(lines, out);
  return out;
}

// ---- The Gradle condenser ---------------------------------------------------------------------------

bool is_diagnostic_detail(std::string_view t) {
  // These are matched as written and only at the start, so the line has to be trimmed already: an
  // indented stack frame would miss its "at " here.
  if (starts_with_any(t, {"warning:", "e: ", "w: ", "java.", "org.", "com.", "at ", "Error in ", "Signed APK:", "Zip aligning ",
                          "Zip aligned APK:", "> A failure occurred while executing ", "D8:", "Deprecated Gradle features",
                          "You can use '--warning-mode", "Publishing build scan", "http://", "https://"})) {
    return true;
  }
  if (contains(t, "AssertionError") || contains(t, "AssertionFailedError")) return true;
  const std::string low = utils::ascii_lower(t);
  return infra_tools_common::contains_any(low, {"expected", "unresolved reference", "type mismatch", "not found"});
}

bool is_ci_gradle_signal(std::string_view t) {
  if (starts_with_any(t, {"Run ./gradlew", "$ ./gradlew", "GitHub Actions runner ", "Current runner version:",
                          "Running with gitlab-runner ", "Preparing the ", "Using Docker image ",
                          "Azure Pipelines hosted agent ", "Bitrise step ", "::error", "ERROR: Job failed",
                          "Error: Process completed with exit code", "There were failing tests.", "See the report at:",
                          "Buildkite agent ", "CircleCI received job "})) {
    return true;
  }
  if (contains(t, " FAILED") || contains(t, "FAILURE")) return true;
  const std::string low = utils::ascii_lower(t);
  // Both parts are needed: "Starting 12 tests on Pixel" passes this test, "Starting a Gradle
  // Daemon" does not.
  if ((t.starts_with("Starting ") || t.starts_with("Finished ")) && contains(low, " tests on ")) return true;
  return infra_tools_common::contains_any(low, {"tests failed", "failed test", "connectedandroidtest", "test report"});
}

namespace {

// The first five may be replaced by the build's own " actionable tasks:" figures; no_source and
// failed come from the task lines alone.
struct TaskCounts {
  uint64_t tasks = 0, executed = 0, up_to_date = 0, from_cache = 0, skipped = 0, no_source = 0, failed = 0;
};

// The four counts of a " actionable tasks:" line, or nothing when a count does not read.
std::optional<std::array<uint64_t, 4>> parse_actionable_summary(std::string_view t) {
  // The total ahead of the colon is left out of the search. Without a colon, npos + 1 wraps to 0
  // and the whole line is read.
  const size_t colon = t.find(':');
  const std::string_view rest = t.substr(colon + 1);
  // Labels the line does not name stay zero: "14 actionable tasks: 5 executed, 9 up-to-date" gives
  // {5, 9, 0, 0}.
  std::array<uint64_t, 4> counts{};
  bool ok = true;
  task_summary_re().for_each_match(rest, [&](const utils::Match& m) {
    const auto caps = task_summary_re().captures(m.text);
    if (!caps) return true;
    const std::string_view digits = caps->name("count").value_or("");
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number beyond uint64_t sets ec, and a ptr short of the end means characters were left
    // unread. Either one discards the whole summary, so the counts taken from the task lines
    // stand.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) {
      ok = false;
      return false;
    }
    const std::string_view label = caps->name("label").value_or("");
    // optimize_generic_gradle reads the array by index, so the slot order must stay the same in
    // both places. The pattern admits four labels, which leaves "skipped" for the last branch.
    const size_t slot = label == "executed" ? 0 : label == "up-to-date" ? 1 : label == "from cache" ? 2 : 3;
    counts[slot] = value;
    return true;
  });
  if (!ok) return std::nullopt;
  return counts;
}

// Comparing with max - b cannot wrap, as a + b could. For a = max - 1 and b = 2, a exceeds max - 2
// and the result is max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// tasks and executed are written even at zero, the other counts only above it, as in "[GRADLE]
// tasks=14 executed=5 up_to_date=9".
std::string gradle_task_summary(const TaskCounts& c) {
  std::string s = "[GRADLE] tasks=" + std::to_string(c.tasks) + " executed=" + std::to_string(c.executed);
  auto field = [&](std::string_view name, uint64_t value) {
    if (value > 0) s.append(" ").append(name).append("=").append(std::to_string(value));
  };
  field("up_to_date", c.up_to_date);
  field("from_cache", c.from_cache);
  field("skipped", c.skipped);
  field("no_source", c.no_source);
  field("failed", c.failed);
  return s;
}

// Expects a trimmed line, since heads such as "BUILD " are matched at its start. One passing test
// keeps the line, so the order of the tests affects cost, not the outcome.
bool selected(std::string_view t) {
  if (starts_with_any(t, {"BUILD ", "FAILURE:", "* What went wrong:", "Execution failed", "Gradle build daemon"}) ||
      contains(t, " actionable tasks:")) {
    return true;
  }
  if (is_diagnostic_detail(t) || is_ci_gradle_signal(t)) return true;
  // Compiler errors ("Foo.java:12: error: cannot find symbol", "> Compilation failed; ...") and any other
  // line naming an error, an exception or a failure.
  const std::string low = utils::ascii_lower(t);
  return infra_tools_common::contains_any(low, {"error", "exception", "fatal", "failed"}) || utils::is_problem_line(t);
}

// One past Gradle's last line: its last "BUILD SUCCESSFUL"/"BUILD FAILED" line, with the
// " actionable tasks:" line right after it. What follows belongs to the next step of the job and stays as
// written. A text without a result line is Gradle's to its end.
size_t gradle_output_end(const std::vector<LineView>& lines) {
  // The index is unsigned, so it is tested before it is decremented; the body sees size() - 1 down
  // to 0, and an empty list skips the loop.
  for (size_t i = lines.size(); i-- > 0;) {
    const std::string_view t = utils::trim(lines[i].body);
    if (!t.starts_with("BUILD SUCCESSFUL") && !t.starts_with("BUILD FAILED")) continue;
    // Only the line directly below is looked at. A result at index 40 with its totals at 41 gives
    // 42; with a blank line between them the end is 41 and the totals are copied as written.
    if (i + 1 < lines.size() && contains(lines[i + 1].body, " actionable tasks:")) return i + 2;
    return i + 1;
  }
  return lines.size();
}

}  // namespace

std::string optimize_generic_gradle(std::string_view text) {
  const std::vector<LineView> all_lines = utils::cut_lines(text);
  const size_t gradle_end = gradle_output_end(all_lines);
  // Copies views, not text. Counts, downloads and selected lines come from this range alone, so a
  // later step's output cannot alter the summary.
  const std::vector<LineView> lines(all_lines.begin(), all_lines.begin() + static_cast<std::ptrdiff_t>(gradle_end));
  TaskCounts counts;
  std::vector<std::string_view> failed_tasks;
  for (const LineView& line : lines) {
    if (!is_task_line(line.body)) continue;
    ++counts.tasks;
    const std::string_view t = utils::trim(line.body);
    // The first marker found decides, and a task line with none of the five counts as executed.
    if (contains(t, " FAILED")) {
      ++counts.failed;
      failed_tasks.push_back(t);
    } else if (contains(t, " UP-TO-DATE")) {
      ++counts.up_to_date;
    } else if (contains(t, " FROM-CACHE")) {
      ++counts.from_cache;
    } else if (contains(t, " SKIPPED")) {
      ++counts.skipped;
    } else if (contains(t, " NO-SOURCE")) {
      ++counts.no_source;
    } else {
      ++counts.executed;
    }
  }
  // Judged on the task lines seen, before a totals line can replace the count: four of them leave
  // the text unchanged even beside "30 actionable tasks:".
  if (counts.tasks < 5) return std::string(text);

  for (const LineView& line : lines) {
    const std::string_view t = utils::trim(line.body);
    if (!contains(t, " actionable tasks:")) continue;
    if (auto summary = parse_actionable_summary(t)) {
      counts.executed = (*summary)[0];
      counts.up_to_date = (*summary)[1];
      counts.from_cache = (*summary)[2];
      counts.skipped = (*summary)[3];
      // The total is recomputed from the four parts, here 5 + 9 + 0 + 0 = 14. The sums saturate
      // because the figures are read from the text and may be arbitrarily large.
      counts.tasks = saturating_add(saturating_add(counts.executed, counts.up_to_date),
                                    saturating_add(counts.from_cache, counts.skipped));
      break;
    }
  }

  uint64_t downloads = 0;
  for (const LineView& line : lines) {
    if (utils::trim_start(line.body).starts_with("Download ")) ++downloads;
  }

  UniqueLines out;
  // The lines before the first task: what the build was asked to do.
  for (const LineView& line : lines) {
    const std::string_view t = utils::trim(line.body);
    if (t.empty() || t.starts_with("Download ")) continue;
    if (t.starts_with("> Task ")) {
      // With nothing ahead of the first task, that task line heads the result, so it still opens
      // with a line of the build.
      if (out.items().empty()) out.push_unique(t);
      break;
    }
    out.push_unique(t);
  }
  // Uses push, so the summary is written even if the log already holds an equal line.
  out.push(gradle_task_summary(counts));
  if (downloads > 0) out.push("[GRADLE] downloads=" + std::to_string(downloads));
  for (std::string_view t : failed_tasks) out.push_unique(t);
  for (const LineView& line : lines) {
    const std::string_view t = utils::trim(line.body);
    // Failed task lines are skipped too, as the loop above has written them. Lines kept ahead of
    // the summary pass through here again, and push_unique drops them.
    if (t.empty() || t.starts_with("> Task ") || t.starts_with("Download ")) continue;
    if (selected(t)) out.push_unique(t);
  }

  std::string joined;
  for (const std::string& item : out.items()) {
    if (!joined.empty()) joined.push_back('\n');
    joined.append(item);
  }
  // Asks for the ending of Gradle's part, not of the whole text: when later lines follow, this
  // line feed keeps the first of them off the last condensed line.
  if (!utils::text_ending(lines).empty()) joined.push_back('\n');
  for (size_t i = gradle_end; i < all_lines.size(); ++i) joined.append(all_lines[i].body).append(all_lines[i].end);
  return utils::roi::prefer_non_expanding(text, std::move(joined));
}

// The environment pass runs last, so in a condensed build the blank lines between variables are
// already gone and no longer split a block. The guard compares with the original text, because the
// first and last passes have none of their own.
std::string condense_gradle_text(std::string_view text) {
  std::string c = optimize_jenkins_env(optimize_generic_gradle(optimize_resource_warnings(text)));
  return utils::roi::prefer_non_expanding(text, std::move(c));
}

// ---- The plugin -------------------------------------------------------------------------------------

// Claims on Gradle's own lines, each opening a line: its command, "> Task :", the build result and failure
// heads, the daemon banner, Kotlin/AGP diagnostics, an Android CI environment line. The condenser keeps
// failed tasks and diagnostics, counts the other tasks and downloads, and folds key-less resource warnings.
pd::Detection AndroidGradlePlugin::detect(const pd::Slice& slice) const {
  static const utils::ToolSigns kSigns = {
      R"((?:(?:Run |[$>] )(?:\./)?gradlew?|\./gradlew|gradlew(?:\.bat)?)(?: \S+)*$)", R"(> (?:Task|Configure project) :)",
      R"(BUILD (?:SUCCESSFUL|FAILED) in \d)", R"(\d+ actionable tasks?:)", R"(FAILURE: Build failed with an exception)",
      R"(\* What went wrong:)", R"((?:Starting a Gradle Daemon|Welcome to Gradle \d|Execution failed for task ':))",
      R"([ew]: (?:file://)?\S+\.kts?:)", R"(AGPBI: )", R"((?:ANDROID_HOME|ANDROID_SDK_ROOT|GRADLE_USER_HOME|GRADLE_OPTS)=)",
      R"(warn: removing resource \S+ without default value)"};
  const std::string_view text = slice.view();
  // The redactor is asked only once a sign is found, and its claim overrules any number of Gradle
  // signs.
  return {kSigns.found_in(text) && !redactor_.detect(slice).claims, kConfidence};
}

// Each sign above holds one of these, as written ("gradle" in every form of the command).
std::vector<pd::DetectLiteral> AndroidGradlePlugin::detect_literals() const {
  // A literal stops where its sign begins to vary: " actionable task" covers singular and plural.
  // A sign added to detect needs its fixed part added here.
  std::vector<pd::DetectLiteral> literals;
  for (std::string_view sign :
       {"gradle", "> Task :", "> Configure project :", "BUILD SUCCESSFUL in ", "BUILD FAILED in ", " actionable task",
        "FAILURE: Build failed with an exception", "* What went wrong:", "Starting a Gradle Daemon",
        "Welcome to Gradle ", "Execution failed for task ':", ".kt:", ".kts:", "AGPBI: ", "ANDROID_HOME=",
        "ANDROID_SDK_ROOT=", "GRADLE_USER_HOME=", "GRADLE_OPTS=", "warn: removing resource "}) {
    literals.push_back({std::string(sign), false});
  }
  return literals;
}

pd::CompressOutcome AndroidGradlePlugin::compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine&,
                                                  core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  tokens.push_back(pd::Token::text(condense_gradle_text(slice.view())));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string AndroidGradlePlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

}  // namespace ql::plugins::android_gradle_plugin
