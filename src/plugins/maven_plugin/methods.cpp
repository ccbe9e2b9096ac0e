/*
 * Recognises Maven build logs and shortens them. One walk over the lines offers each position to
 * the block stages, which return replacement text and the number of lines they consumed, with zero
 * meaning that the stage declined and the next rule gets its turn. Lines no stage takes are
 * shortened singly, dropped as separators or copied. A summary read from the original log is added
 * at the end, and the result then passes size checks and a step that keeps error signals.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/unicode.hpp"
#include "plugins/infra_tools_common/types.hpp"
#include "plugins/maven_plugin/types.hpp"

namespace ql::plugins::maven_plugin {

namespace utils = core::utils;
using core::dictionary_engine::DictionaryEngine;

// ---- Patterns ---------------------------------------------------------------------------------------

const utils::Regex& DEP_SEP_RE() {  // NOLINT(readability-identifier-naming)
  // Needs at least five hyphens and nothing else after the tag, so a plugin goal line such as
  // "[INFO] --- name ---" is not a separator.
  static const utils::Regex re(R"(^\[INFO\]\s*-{5,}\s*$)");
  return re;
}

const utils::Regex& JAVADOC_RE() {  // NOLINT(readability-identifier-naming)
  static const utils::Regex re(R"(\[\d+-\d+-\d+T[\d:\.]+Z\]\s+Generating\s+.*\.html\.\.\.)");
  return re;
}

// Anchored at the line start, so a download line that carries an "[INFO]" tag does not match here,
// although is_download accepts it.
const utils::Regex& DOWNLOAD_RE() {  // NOLINT(readability-identifier-naming)
  static const utils::Regex re(R"(^(?:Download(?:ing|ed)\s+from\s+[\w\-]+:\s+)(?P<url>https?://.*)$)");
  return re;
}

const utils::Regex& JAVAC_ERROR_RE() {  // NOLINT(readability-identifier-naming)
  static const utils::Regex re(
      R"(^\[ERROR\]\s+(?P<file>(?:[A-Za-z]:\\?)?[^:]+):\[(?P<line>\d+),(?P<col>\d+)\]\s+(?P<message>.+)$)");
  return re;
}

// Open at the end, so text after the skipped count, such as an elapsed time, does not prevent a
// match.
const utils::Regex& TEST_RESULT_RE() {  // NOLINT(readability-identifier-naming)
  static const utils::Regex re(
      R"(^\[INFO\]\s+Tests run:\s+(?P<run>\d+),\s+Failures:\s+(?P<failures>\d+),\s+Errors:\s+(?P<errors>\d+),\s+Skipped:\s+(?P<skipped>\d+))");
  return re;
}

// The tree group needs at least one branch character after the tag's white space, so the root of a
// tree written with a single space does not match. Nor does a node with a classifier: the version
// group takes the classifier, and the real version with its digits cannot be a scope. Such lines
// are copied whole.
const utils::Regex& DEP_TREE_NODE_RE() {  // NOLINT(readability-identifier-naming)
  static const utils::Regex re(
      R"(^\[INFO\]\s+(?P<tree>[\s|+\-\\]+?)(?P<ga>[\w.\-]+:[\w.\-]+):(?:jar|war|pom|zip|test-jar):(?P<ver>[\w.\-]+)(?::(?P<scope>[a-z]+))?$)");
  return re;
}

const utils::Regex& JAVAC_WARNING_RE() {  // NOLINT(readability-identifier-naming)
  static const utils::Regex re(
      R"(^\[WARNING\]\s+(?P<file>(?:[A-Za-z]:\\?)?[^:]+):\[(?P<line>\d+),(?P<col>\d+)\]\s+(?P<message>.+)$)");
  return re;
}

namespace {

// Surefire's closing totals as the build summary reads them: a failing run prints them as "[ERROR]".
const utils::Regex& summary_totals_re() {
  static const utils::Regex re(
      R"(^\[(?:INFO|ERROR)\]\s+Tests run:\s+(?P<run>\d+),\s+Failures:\s+(?P<failures>\d+),\s+Errors:\s+(?P<errors>\d+),\s+Skipped:\s+(?P<skipped>\d+))");
  return re;
}

const infra_tools_common::AsciiWords& trouble_words() {
  static const infra_tools_common::AsciiWords words{"error", "warning", "fatal", "panic"};
  return words;
}

bool contains(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

bool is_blank(std::string_view line) { return utils::trim(line).empty(); }

// Looks anywhere in the line, so forms with and without a leading tag both count.
bool is_download(std::string_view line) { return contains(line, "Downloading from") || contains(line, "Downloaded from"); }

// The decimal group as a number of type T; 0 when it does not fit or is not ASCII digits.
template <class T>
T read_number(std::optional<std::string_view> group) {
  T value{};
  if (!group || group->empty()) return T{};
  const char* end = group->data() + group->size();
  auto [ptr, ec] = std::from_chars(group->data(), end, value);
  // from_chars succeeds on a numeric prefix, so the end must be checked too: "12x" gives 0, not
  // 12.
  if (ec != std::errc() || ptr != end) return T{};
  return value;
}

// The first white-space separated word of the line that is an unsigned decimal ("+" allowed in front).
std::optional<uint64_t> first_number_word(std::string_view line) {
  // "[INFO] Compiling 42 source files" gives 42; a word such as "1.8" is skipped because of its
  // dot.
  for (std::string_view word : utils::split_white_space(line)) {
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // A run of digits too large for 64 bits is passed over and the search goes on with the next
    // word.
    if (ec == std::errc()) return value;
  }
  return std::nullopt;
}

void append_location(std::string& out, std::string_view message, std::string_view file, std::string_view line,
                     std::string_view col) {
  out.append(message).append(" in ").append(file).append(":").append(line).append(":").append(col);
}

}  // namespace

// ---- Shared rules -----------------------------------------------------------------------------------

bool reports_milestone(std::string_view line) {
  // The block stages stop at these lines so that a fold does not swallow a diagnostic, a build
  // result or a test total. They test their own kind of line first, so this check sees only what
  // is left.
  if (line.starts_with("[ERROR]") || line.starts_with("[WARNING]") || line.starts_with("[FATAL]")) return true;
  if (contains(line, "BUILD SUCCESS") || contains(line, "BUILD FAILURE") || contains(line, "Reactor Summary") ||
      contains(line, "Reactor Build Order")) {
    return true;
  }
  // Reactor status rows: "[INFO] core ........ SUCCESS [  1.2 s]".
  if (contains(line, " ..") &&
      (contains(line, " SUCCESS") || contains(line, " FAILURE") || contains(line, " SKIPPED"))) {
    return true;
  }
  if (contains(line, "T E S T S") || contains(line, "Results:") || contains(line, "Tests run:") ||
      contains(line, "Total time:")) {
    return true;
  }
  // Catches trouble words on lines that carry none of the tags or phrases above.
  return trouble_words().found_in(line);
}

std::string keep_maven_error_signal(std::string_view input, std::string output) {
  // The appended line follows the output's last line; the output keeps its final-line-feed state.
  const bool closed = output.ends_with('\n');
  // Read before the line feed is removed, so an output that is only a line feed does not count as
  // empty.
  const bool empty = output.empty();
  if (closed) output.pop_back();
  output = infra_tools_common::keep_error_signal(input, std::move(output));
  // An empty rewrite gets the line alone, not after a blank line.
  if (empty && output.starts_with('\n')) output.erase(0, 1);
  if (closed) output.push_back('\n');
  return output;
}

// Keeps the first occurrence of each name in its original order: a, b, a becomes a, b.
std::vector<std::string> dedup_failed_tests(std::vector<std::string> names) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  kept.reserve(names.size());
  for (std::string& name : names) {
    // insert copies the name into the set, so moving it out afterwards leaves the set's key
    // intact.
    if (seen.insert(name).second) kept.push_back(std::move(name));
  }
  return kept;
}

// ---- Stages -----------------------------------------------------------------------------------------

StageOutput fold_dependency_downloads(const std::vector<LineView>& lines, size_t i) {
  // Counts lines, not artifacts: a "Downloading" line and its "Downloaded" line add two.
  size_t downloads = 0;
  size_t j = i;
  for (; j < lines.size(); ++j) {
    const std::string_view line = lines[j].body;
    // Tested before reports_milestone, so an artifact whose name holds a word like "error" does
    // not end the run.
    if (is_download(line)) {
      ++downloads;
      continue;
    }
    // The start of a module or a compilation stays visible, so the run ends in front of it.
    if (line.starts_with("[INFO]") && (contains(line, "Building") || contains(line, "Compiling"))) break;
    if (reports_milestone(line)) break;
    // Untagged blank lines and plain "[INFO]" lines are consumed with the run, including those
    // behind its last download, and are not written.
    if (is_blank(line) || line.starts_with("[INFO]")) continue;
    break;
  }
  // Declining leaves one or two downloads to the walk, which shortens them line by line.
  if (downloads < 3) return {};
  return {"[MAVEN] Resolving " + std::to_string(downloads) + " dependencies (details suppressed)\n", j - i};
}

StageOutput compress_javac_warnings(const std::vector<LineView>& lines, size_t i) {
  // The views point into the log's lines, which must outlive the groups. The count includes the
  // first warning.
  struct Group {
    std::string_view message, file, line, col;
    size_t count = 0;
  };
  // The block's output in order: a group (at its first warning) or a line written as it came.
  struct Item {
    size_t group = 0;
    std::string_view verbatim;
    bool is_group = false;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string_view, size_t> by_message;
  std::vector<Item> items;
  size_t j = i;
  while (j < lines.size()) {
    const std::string_view line = lines[j].body;
    if (line.starts_with("[WARNING]")) {
      if (auto m = JAVAC_WARNING_RE().captures(line)) {
        const std::string_view message = m->name("message").value_or("");
        // The next free index is offered as the value; it is stored only for a new message, and
        // the push_back below then fills exactly that slot.
        auto [it, fresh] = by_message.emplace(message, groups.size());
        if (fresh) {
          // The first occurrence names the place of the group.
          groups.push_back({message, m->name("file").value_or(""), m->name("line").value_or(""),
                            m->name("col").value_or(""), 0});
          items.push_back({it->second, {}, true});
        }
        // Taken after the push_back, which may move the vector's elements.
        Group& g = groups[it->second];
        ++g.count;
        // Steps past the warning and then past the lines indented by at least two spaces below it,
        // which are dropped.
        ++j;
        while (j < lines.size() && lines[j].body.starts_with("  ")) ++j;
        continue;
      }
      // A warning without a source position keeps its place among the groups. One that mentions
      // "warnings", such as a closing count, ends the block unconsumed and is left to the walk.
      if (!contains(line, "warnings")) {
        items.push_back({0, line, false});
        ++j;
        continue;
      }
      break;
    }
    // Must come before the "[INFO]" skip, or a line such as "[INFO] BUILD SUCCESS" would be
    // swallowed.
    if (reports_milestone(line)) break;
    if (is_blank(line) || line.starts_with("[INFO]")) {
      ++j;
      continue;
    }
    break;
  }
  // Nothing was folded, so the collected lines are discarded and zero lines are consumed; the walk
  // writes them itself. The scanned count tells it how far this stage has already looked.
  if (groups.empty()) return {{}, 0, j - i};
  std::string out;
  for (const Item& item : items) {
    if (!item.is_group) {
      out.append(item.verbatim).append("\n");
      continue;
    }
    const Group& g = groups[item.group];
    out.append("[JAVAC] Warning: ");
    append_location(out, g.message, g.file, std::to_string(read_number<uint64_t>(g.line)),
                    std::to_string(read_number<uint64_t>(g.col)));
    // Three warnings with one message print the first one's place and "(2 similar warnings
    // suppressed)"; the places of the other two are lost.
    if (g.count > 1) out.append(" (").append(std::to_string(g.count - 1)).append(" similar warnings suppressed)");
    out.append("\n");
  }
  return {std::move(out), j - i, j - i};
}

StageOutput compress_javac_errors(const std::vector<LineView>& lines, size_t i) {
  // Unlike warnings, errors are not grouped: each one keeps its own line, even when messages
  // repeat.
  std::string out;
  size_t j = i;
  while (j < lines.size()) {
    const std::string_view line = lines[j].body;
    if (line.starts_with("[ERROR]")) {
      if (auto m = JAVAC_ERROR_RE().captures(line)) {
        out.append("[JAVAC] Error: ");
        append_location(out, m->name("message").value_or(""), m->name("file").value_or(""),
                        std::to_string(read_number<int32_t>(m->name("line"))),
                        std::to_string(read_number<int32_t>(m->name("col"))));
        out.append("\n");
        ++j;
        // Indented detail lines below an error are trimmed and joined into one: "  symbol: x" and
        // "  location: y" become "  symbol: x location: y".
        std::string joined;
        size_t continuations = 0;
        while (j < lines.size() && lines[j].body.starts_with("  ")) {
          if (continuations++ > 0) joined.push_back(' ');
          joined.append(utils::trim(lines[j].body));
          ++j;
        }
        if (continuations > 0) out.append("  ").append(joined).append("\n");
        continue;
      }
      // The banner ends the block and is not consumed, so the walk still copies it.
      if (contains(line, "COMPILATION ERROR")) break;
      // Other error lines are kept, less any trailing carriage returns, as a plain line feed is
      // written behind them.
      std::string_view kept = line;
      while (kept.ends_with('\r')) kept.remove_suffix(1);
      out.append(kept).append("\n");
      ++j;
      continue;
    }
    if (reports_milestone(line)) break;
    if (is_blank(line) || line.starts_with("[INFO]")) {
      ++j;
      continue;
    }
    break;
  }
  // Called from the walk on an "[ERROR]" line, this happens only when that first line is the
  // compilation banner, so a refusal costs no long scan.
  if (j == i) return {};
  return {std::move(out), j - i, j - i};
}

namespace {

// A line that belongs to the build around a test section, never to the section itself.
bool ends_test_section(std::string_view line) {
  return line.starts_with("[INFO] Building ") || line.starts_with("[INFO] --- ") || contains(line, "BUILD SUCCESS") ||
         contains(line, "BUILD FAILURE") || contains(line, "Reactor Summary");
}

// Removes repeated leading "[INFO]" tags that touch each other; an "[ERROR]" tag stays. A bare
// "[INFO]" gives an empty string, which the caller reads as the end of the failure list.
std::string strip_info(std::string_view line) {
  std::string_view t = utils::trim(line);
  while (t.starts_with("[INFO]")) t.remove_prefix(6);
  return std::string(utils::trim(t));
}

}  // namespace

StageOutput compress_junit_output(const std::vector<LineView>& lines, size_t i) {
  // Each totals line overwrites these counts and nothing is summed, so the last one read is what
  // gets reported.
  uint64_t run = 0, failures = 0, errors = 0, skipped = 0;
  std::vector<std::string> failed;
  bool collecting = false;
  bool results_seen = false;
  size_t j = i;
  while (j < lines.size()) {
    const std::string_view line = lines[j].body;
    if (contains(line, "T E S T S")) {
      ++j;
      continue;
    }
    // Must run before the check for "Errors:" and "Failures:" below, since a totals line holds
    // both labels and would otherwise start the failure list.
    if (auto m = TEST_RESULT_RE().captures(line)) {
      run = read_number<uint64_t>(m->name("run"));
      failures = read_number<uint64_t>(m->name("failures"));
      errors = read_number<uint64_t>(m->name("errors"));
      skipped = read_number<uint64_t>(m->name("skipped"));
      ++j;
      // The totals after "Results:" close the section.
      if (results_seen) break;
      continue;
    }
    // Breaks without stepping on, so the line that belongs to the surrounding build is left for
    // the walk.
    if (ends_test_section(line)) break;
    if (contains(line, "Failed tests:") || contains(line, "Errors:") || contains(line, "Failures:")) {
      collecting = true;
      ++j;
      continue;
    }
    if (collecting) {
      std::string name = strip_info(line);
      // Advances before the end test, so the line that closes the list is consumed with the
      // section and not written.
      ++j;
      // The end of the failure list ends the section.
      if (name.empty() || name.starts_with("----") || name.starts_with("Tests run:") || contains(name, "BUILD")) break;
      failed.push_back(std::move(name));
      continue;
    }
    // Keeps what stands before the "<<<" marker, including the "[ERROR]" tag and any elapsed time.
    if (line.size() >= 7 && line.starts_with("[ERROR]") && contains(line, "<<<")) {
      failed.emplace_back(utils::trim(line.substr(0, line.find("<<<"))));
      ++j;
      continue;
    }
    if (contains(line, "Results:")) {
      results_seen = true;
      ++j;
      continue;
    }
    // Remaining tagged or blank lines in the section are dropped; the first line of another kind
    // ends it.
    if (line.starts_with("[INFO]") || line.starts_with("[ERROR]") || is_blank(line)) {
      ++j;
      continue;
    }
    break;
  }
  // Without a totals line, or with zero tests run, the section is left as it stands and only the
  // scanned length is reported.
  if (run == 0) return {{}, 0, j - i};
  std::string out = "[JUNIT] Tests run: " + std::to_string(run) + ", Failures: " + std::to_string(failures) +
                    ", Errors: " + std::to_string(errors) + ", Skipped: " + std::to_string(skipped) + "\n";
  // A test can be named both on its own "<<<" line and in the closing list; only names spelled
  // identically merge.
  failed = dedup_failed_tests(std::move(failed));
  if (!failed.empty()) {
    out.append("[JUNIT] Failed tests: ");
    for (size_t k = 0; k < failed.size(); ++k) {
      if (k > 0) out.append(", ");
      out.append(failed[k]);
    }
    out.append("\n");
  }
  return {std::move(out), j - i, j - i};
}

namespace {

// The substring test spares most lines the regex.
bool is_javadoc_line(std::string_view line) { return contains(line, "Generating") && JAVADOC_RE().is_match(line); }

}  // namespace

StageOutput fold_javadoc(const std::vector<LineView>& lines, size_t i) {
  size_t j = i;
  while (j < lines.size() && is_javadoc_line(lines[j].body)) ++j;
  // Four lines fold and three do not; the shorter run is copied by the walk.
  if (j - i <= 3) return {};
  return {"[JAVADOC] Generating HTML documentation (" + std::to_string(j - i) + " lines suppressed)\n", j - i};
}

// Every figure comes from the last line that supplies it, so in a build of several modules the
// counts are those of the last one and not sums.
std::string extract_build_summary(std::string_view text) {
  std::string_view status;
  uint64_t classes = 0, warnings = 0;
  int64_t tests = 0, failed = 0;
  std::string_view total_time;
  bool results_seen = false;
  utils::for_each_line(text, [&](const utils::TextLine& l) {
    const std::string_view line = l.content;
    // Totals count only from here on, so the figures printed for single test classes before it are
    // ignored.
    if (contains(line, "Results:")) results_seen = true;
    if (contains(line, "Compiling") && contains(line, "source files")) {
      if (auto n = first_number_word(line)) classes = *n;
    }
    if (line.size() >= 9 && line.starts_with("[WARNING]") && contains(line, "warnings")) {
      if (auto n = first_number_word(line)) warnings = *n;
    }
    if (results_seen && contains(line, "Tests run:")) {
      if (auto m = summary_totals_re().captures(line)) {
        tests = read_number<int32_t>(m->name("run"));
        // A test in error failed as much as one that failed an assertion.
        failed = static_cast<int64_t>(read_number<int32_t>(m->name("failures"))) + read_number<int32_t>(m->name("errors"));
      }
    }
    if (const size_t at = line.find("Total time:"); at != std::string_view::npos) {
      // 11 is the length of "Total time:". Should the label occur again on the line, the value is
      // cut in front of it.
      std::string_view rest = line.substr(at + 11);
      if (const size_t again = rest.find("Total time:"); again != std::string_view::npos) rest = rest.substr(0, again);
      total_time = utils::trim(rest);
    }
    if (contains(line, "BUILD SUCCESS")) {
      status = "SUCCESS";
    } else if (contains(line, "BUILD FAILURE")) {
      status = "FAILURE";
    }
    return true;
  });
  // A log without a build result, such as a slice from its middle, gets no summary line.
  if (status.empty()) return {};
  // With all parts present this reads "[MAVEN] BUILD SUCCESS: 42 classes compiled, 3 warnings, 10
  // tests (1 failed) (5 s)"; parts that are zero or empty are left out.
  std::string out = "[MAVEN] BUILD " + std::string(status);
  if (classes != 0) out += ": " + std::to_string(classes) + " classes compiled";
  if (warnings != 0) out += ", " + std::to_string(warnings) + " warnings";
  if (tests > 0) out += ", " + std::to_string(tests) + " tests (" + std::to_string(failed) + " failed)";
  if (!total_time.empty()) out.append(" (").append(total_time).append(")");
  out += "\n";
  return out;
}

// ---- The walk ---------------------------------------------------------------------------------------

std::string rewrite_maven_log(const MavenOptions& options, std::string_view text, const DictionaryEngine& dict) {
  const std::vector<LineView> lines = utils::cut_lines(text);
  std::string out;
  out.reserve(text.size() / 2 + 64);
  // Leaves both the output and the index untouched when a stage declines, so the condition it
  // stands in fails and the next rule sees the same line.
  auto take = [&](StageOutput&& stage, size_t& i) {
    if (stage.consumed == 0) return false;
    out.append(stage.text);
    i += stage.consumed;
    return true;
  };
  // A warning block or test section that folded nothing is not scanned again from one of its own lines:
  // hostile input must not cost a scan per line.
  size_t warnings_scanned_to = 0, tests_scanned_to = 0;
  auto take_or_skip = [&](StageOutput&& stage, size_t& i, size_t& scanned_to) {
    if (stage.consumed == 0) {
      // Marks the lines the stage has looked at; at least one line is marked even when it reports
      // none.
      scanned_to = i + std::max<size_t>(stage.scanned, 1);
      return false;
    }
    return take(std::move(stage), i);
  };
  size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i].body;
    // The folds come before the single-line download rule below, which would otherwise rewrite a
    // long run line by line.
    if (options.fold_downloads && is_download(line) && take(fold_dependency_downloads(lines, i), i)) continue;
    if (i >= warnings_scanned_to && line.size() >= 9 && line.starts_with("[WARNING]") && contains(line, ".java:[") &&
        take_or_skip(compress_javac_warnings(lines, i), i, warnings_scanned_to)) {
      continue;
    }
    // Needs no scanned mark, because this stage declines only on its first line.
    if (line.size() >= 7 && line.starts_with("[ERROR]") && contains(line, ".java") && contains(line, ":[") &&
        take(compress_javac_errors(lines, i), i)) {
      continue;
    }
    if (i >= tests_scanned_to && contains(line, "T E S T S") &&
        take_or_skip(compress_junit_output(lines, i), i, tests_scanned_to)) {
      continue;
    }
    if (options.fold_javadoc && is_javadoc_line(line) && take(fold_javadoc(lines, i), i)) continue;
    // Reached by downloads too few to fold. The repository name is dropped, and the URL is written
    // in whatever form the dictionary returns.
    if (options.fold_downloads && line.starts_with("Download")) {
      if (auto m = DOWNLOAD_RE().captures(line)) {
        out.append(line.starts_with("Downloading") ? "Downloading " : "Downloaded ");
        out.append(dict.add_path_layered(m->name("url").value_or(""))).append("\n");
        ++i;
        continue;
      }
    }
    if (line.starts_with("[INFO]")) {
      // Plain searches keep the tree regex away from ordinary "[INFO]" lines; "jar:" also covers
      // "test-jar:".
      if (contains(line, "jar:") || contains(line, "war:") || contains(line, "pom:") || contains(line, "zip:")) {
        if (auto m = DEP_TREE_NODE_RE().captures(line)) {
          // Only the packaging type is dropped: "+- a.b:c:jar:1.0:test" becomes "+-
          // a.b:c:1.0:test".
          out.append("[INFO] ").append(m->name("tree").value_or("")).append(m->name("ga").value_or(""));
          out.append(":").append(m->name("ver").value_or(""));
          if (auto scope = m->name("scope"); scope && !scope->empty()) out.append(":").append(*scope);
          out.append("\n");
          ++i;
          continue;
        }
      }
      // Separator lines vanish without a replacement.
      if (contains(line, "-----") && DEP_SEP_RE().is_match(line)) {
        ++i;
        continue;
      }
    }
    // Lines no rule has taken keep their own line end.
    out.append(line).append(lines[i].end);
    ++i;
  }
  // Read from the original text, since the stages may have dropped or reworded the lines it needs.
  const std::string summary = extract_build_summary(text);
  if (!summary.empty()) {
    if (!out.empty() && !out.ends_with('\n')) out.push_back('\n');
    out.append(summary);
  }
  // The rewrite ends as the text ended: with a line end, or without one.
  if (utils::text_ending(lines).empty() && out.ends_with('\n')) out.pop_back();
  return out;
}

// The size check runs before the error step, so that step works on the text that would be
// returned, and again after it, because an added error line can make the result longer.
std::string compress_maven_text(const MavenOptions& options, std::string_view text, const DictionaryEngine& dict) {
  // Short input skips the walk and comes back unchanged.
  if (text.size() < kMinCompressBytes) return std::string(text);
  std::string guarded = utils::roi::prefer_non_expanding(text, rewrite_maven_log(options, text, dict));
  return utils::roi::prefer_non_expanding(text, keep_maven_error_signal(text, std::move(guarded)));
}

namespace {

// The signs maven_score reads. The lines only a Maven build prints, as they stand inside a longer log (the
// engine's slices of a build rarely hold its "[INFO] Building" line), are the line forms.
enum MavenSign : uint32_t {
  // The values serve both as indexes into kSigns and as bit positions, so a new sign goes before
  // kSignCount and at the same place in both lists.
  kInfoBuilding,
  kFromPom,
  kDownloadingFrom,
  kDownloadedFrom,
  kTestsBanner,
  kTestsRun,
  kBuildResult,
  kReactorSummary,
  kPluginGoal,
  kJavaPlace,
  kWarningLine,
  kErrorLine,
  kGenerating,
  kSignCount
};
// One string too many fails to compile, but one too few leaves an empty view at the end without an
// error.
constexpr std::array<std::string_view, kSignCount> kSigns = {
    "[INFO] Building", "from pom.xml", "[INFO] Downloading from ", "[INFO] Downloaded from ", "T E S T S",
    "[INFO] Tests run:", "[INFO] BUILD ", "[INFO] Reactor Summary", "[INFO] --- maven-", ".java:[",
    "[WARNING] ", "[ERROR] ", "Generating"};
constexpr uint32_t sign(MavenSign s) { return uint32_t{1} << s; }
constexpr uint32_t kLineForms = sign(kDownloadingFrom) | sign(kDownloadedFrom) | sign(kTestsBanner) |
                                sign(kTestsRun) | sign(kBuildResult) | sign(kReactorSummary) | sign(kPluginGoal);

// The signs standing in `text`, each in its own case, found in one pass: a separate search for each would
// stop at every '[' of a text that holds none of them.
uint32_t maven_signs(std::string_view text) {
  static const infra_tools_common::AsciiWords words(std::vector<std::string_view>(kSigns.begin(), kSigns.end()));
  uint32_t found = 0;
  // With thirteen signs this is (1 << 13) - 1 = 8191, one bit for each sign.
  constexpr uint32_t all = sign(kSignCount) - 1;
  words.any_occurrence(text, [&](size_t w, size_t start) {
    // The exact comparison confirms the sign's own case before its bit is set.
    if (text.compare(start, kSigns[w].size(), kSigns[w]) == 0) found |= uint32_t{1} << w;
    return found == all;
  });
  return found;
}

}  // namespace

// The sum can exceed 1, and detect caps it. Each rule adds 0.5 or 0.6, so any one of them passes
// the claim limit of 0.3 by itself.
float maven_score(std::string_view text) {
  const uint32_t signs = maven_signs(text);
  float score = (signs & (sign(kInfoBuilding) | sign(kFromPom))) != 0 ? 0.5f : 0.0f;
  // The source position and the tag may stand on different lines, as only their presence in the
  // text is known here.
  const bool java_diagnostic =
      (signs & sign(kJavaPlace)) != 0 && (signs & (sign(kWarningLine) | sign(kErrorLine))) != 0;
  if ((signs & kLineForms) != 0 || java_diagnostic) score += 0.6f;
  // The sign found in the shared pass decides whether the regex runs over the whole text.
  if ((signs & sign(kGenerating)) != 0 && JAVADOC_RE().is_match(text)) score += 0.6f;
  if (text.starts_with("Download") && DOWNLOAD_RE().is_match(text)) score += 0.6f;
  return score;
}

// ---- The plugin -------------------------------------------------------------------------------------

pd::Detection MavenPlugin::detect(const pd::Slice& slice) const {
  const float score = maven_score(slice.view());
  // A slice the redactor claims is not claimed here, though the score is still returned as the
  // confidence. The redactor is asked only once the score suffices.
  const bool claims = score > 0.3f && !redactor_.detect(slice).claims;
  return {claims, std::min(score, 1.0f)};
}

// One literal that each scoring sign holds ("Download" for both download lines and the leading form).
std::vector<pd::DetectLiteral> MavenPlugin::detect_literals() const {
  // "[WARNING] " and "[ERROR] " are not listed because they score only together with ".java:[",
  // which is.
  std::vector<pd::DetectLiteral> literals;
  for (std::string_view sign : {"[INFO] Building", "from pom.xml", "Download", "T E S T S", "[INFO] Tests run:",
                                "[INFO] BUILD ", "[INFO] Reactor Summary", "[INFO] --- maven-", ".java:[", "Generating"}) {
    literals.push_back({std::string(sign), false});
  }
  return literals;
}

pd::CompressOutcome MavenPlugin::compress(const pd::Slice& slice, DictionaryEngine& dict,
                                          core::dedup_engine::DedupEngine&, utils::Arena&) const {
  std::vector<pd::Token> tokens;
  // The dictionary is passed on for the download URLs; the rest of the rewrite does not use it.
  tokens.push_back(pd::Token::text(compress_maven_text(options_, slice.view(), dict)));
  return pd::CompressResult::of(std::move(tokens), kName);
}

std::string MavenPlugin::decompress(std::string_view text, const core::dictionary_engine::Dictionary&) const {
  return std::string(text);
}

}  // namespace ql::plugins::maven_plugin
