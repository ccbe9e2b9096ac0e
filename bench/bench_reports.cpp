// Throughput of the test-report summarisers on 4 MiB of their own input: a verbose pytest run, a JUnit XML
// report (one pass of the XML pull reader) and a SARIF log (one JSON tree), plus the XML reader alone.
//
//   bench_reports [repeats]
//   bench_reports --summary <pytest|report> FILE   (prints the plugin's summary of FILE, as one slice)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/utils/xml_reader.hpp"
#include "plugins/artifact_summary_plugin/types.hpp"
#include "plugins/pytest_plugin/types.hpp"

namespace {

using namespace ql;
using Clock = std::chrono::steady_clock;
// Size mark for the generators below, 4,194,304 bytes. They test it between whole records and then
// add a footer, so an input comes out close to it rather than exactly on it; mb_per_s divides by
// the real length.
constexpr size_t kSize = 4u << 20;

// Appends whole lines until the size is reached, then the closing line, so the result is a little
// over the requested size.
std::string pytest_run(size_t size) {
  std::string s = "============================= test session starts ==============================\n"
                  "platform linux -- Python 3.11.4, pytest-7.4.3, pluggy-1.3.0\ncollected 99999 items\n\n";
  char line[256];
  for (unsigned i = 0; s.size() < size; ++i) {
    // True for i = 13, 110, 207 and so on: one test in 97 fails, which leaves long stretches of
    // passing lines between failures.
    const bool failed = i % 97 == 13;
    // The last field cycles through 0 to 99 and is not real progress: i = 113 gives module 33,
    // case 113, PASSED and [ 13%].
    std::snprintf(line, sizeof line, "tests/unit/test_module_%u.py::test_case_%u_handles_input %s    [%3u%%]\n", i % 40,
                  i, failed ? "FAILED" : "PASSED", i % 100);
    s += line;
    if (failed) {
      // Reuses the buffer, so the test's own line must already have been appended. For i = 13 the
      // detail reads "total == 13" and then "14 == 13".
      std::snprintf(line, sizeof line, ">       assert total == %u\nE       assert %u == %u\n", i, i + 1, i);
      s += line;
    }
  }
  s += "===== 1 failed, 99998 passed in 812.40s =====\n";
  return s;
}

std::string junit_report(size_t size) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n"
                  "<testsuite name=\"com.example.Suite\" tests=\"99999\" failures=\"9\" time=\"123.4\" hostname=\"ci\">\n";
  char line[512];
  // The 64 bytes leave room for the closing tags, which take 27; the last record may still carry
  // the text slightly past the size.
  for (unsigned i = 0; s.size() + 64 < size; ++i) {
    // Picks i = 7, 57, 107 and so on. Ampersands and angle brackets in the attribute values are
    // written as entities, because raw ones would make the XML malformed and stop the reader
    // early.
    if (i % 50 == 7) {
      std::snprintf(line, sizeof line,
                    "  <testcase classname=\"com.example.Test%u\" name=\"checks&amp;%u\" time=\"0.%03u\">\n"
                    "    <failure message=\"expected:&lt;%u&gt; but was:&lt;%u&gt;\" type=\"AssertionError\">"
                    "at com.example.Test%u.checks(Test.java:%u)</failure>\n  </testcase>\n",
                    i % 30, i, i % 1000, i, i + 1, i % 30, i % 400);
    } else {
      std::snprintf(line, sizeof line,
                    "  <testcase classname=\"com.example.Test%u\" name=\"checks%u\" time=\"0.%03u\"/>\n", i % 30, i,
                    i % 1000);
    }
    s += line;
  }
  // Closes the two elements opened in the header; without this the report would not be well
  // formed.
  s += "</testsuite>\n</testsuites>\n";
  return s;
}

// Builds a single JSON object: the header leaves the results array open, the loop fills it and the
// footer closes every level.
std::string sarif_log(size_t size) {
  std::string s = "{\n  \"$schema\": \"https://json.schemastore.org/sarif-2.1.0.json\",\n  \"version\": \"2.1.0\",\n"
                  "  \"runs\": [\n    {\n      \"tool\": {\"driver\": {\"name\": \"CodeQL\"}},\n"
                  "      \"results\": [\n";
  char entry[1024];
  for (unsigned i = 0; s.size() < size; ++i) {
    std::snprintf(entry, sizeof entry,
                  "%s        {\n          \"ruleId\": \"py/rule-%u\",\n          \"level\": \"%s\",\n"
                  "          \"message\": {\"text\": \"Finding %u: this value flows to a sink.\"},\n"
                  "          \"locations\": [{\"physicalLocation\": {\"artifactLocation\": {\"uri\": \"src/m%u.py\"},"
                  " \"region\": {\"startLine\": %u, \"startColumn\": 5}}}]\n        }",
                  i == 0 ? "" : ",\n", i % 23, i % 3 == 0 ? "error" : "warning", i, i % 50, i % 900 + 1);
    s += entry;
  }
  // Closes, in this order, the results array, the run, the runs array and the outer object.
  s += "\n      ]\n    }\n  ]\n}\n";
  return s;
}

// Best-of-`repeats` throughput in MB/s.
double mb_per_s(const std::string& input, int repeats, const std::function<size_t()>& run) {
  // Starts at the largest double so that the first pass always replaces it.
  double best = std::numeric_limits<double>::max();
  size_t sink = 0;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    // Adding up the returned sizes gives each result a use and lets the check after the loop
    // notice that no pass produced anything.
    sink += run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (sink == 0) std::puts("(empty output)");
  // Counts input bytes in units of 1,000,000: 4,194,304 bytes in 0.1 s is about 41.9 MB/s.
  return static_cast<double>(input.size()) / 1e6 / best;
}

// Only the exact kind "pytest" selects the pytest summariser; any other word goes to the artifact
// one. Returns 1 when the file cannot be opened.
int print_summary(const char* kind, const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  core::dictionary_engine::DictionaryEngine bare;
  const std::string out = std::string(kind) == "pytest" ? plugins::pytest_plugin::compact_pytest(text, bare)
                                                         : plugins::artifact_summary_plugin::compact_artifact_summary(text);
  // Writes by length, so zero bytes survive and no newline is added.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--summary") return print_summary(argv[2], argv[3]);
  // Text that is not a number parses as 0 and is raised to 1, so at least one pass is timed.
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string pytest = pytest_run(kSize);
  const std::string junit = junit_report(kSize);
  const std::string sarif = sarif_log(kSize);
  core::dictionary_engine::DictionaryEngine bare;

  // The measurement is an argument of printf, so it finishes before the row is printed; an "(empty
  // output)" line would appear above its row.
  std::printf("%-34s %8.1f MB/s (target 50)\n", "pytest compact (4 MiB)", mb_per_s(pytest, repeats, [&] {
                return plugins::pytest_plugin::compact_pytest(pytest, bare).size();
              }));
  std::printf("%-34s %8.1f MB/s (target 50)\n", "JUnit summary (4 MiB)", mb_per_s(junit, repeats, [&] {
                return plugins::artifact_summary_plugin::compact_artifact_summary(junit).size();
              }));
  std::printf("%-34s %8.1f MB/s\n", "XML pull reader alone (4 MiB)", mb_per_s(junit, repeats, [&] {
                // Each pass needs a new reader, since the loop runs the previous one to its end.
                core::utils::XmlPullReader reader(junit);
                size_t events = 0;
                for (;;) {
                  const auto& ev = reader.next();
                  // Error must end the loop as End does. A report that failed midway would show
                  // too high a rate, because the full input size is still divided by the shorter
                  // time.
                  if (ev.kind == core::utils::XmlEventKind::End || ev.kind == core::utils::XmlEventKind::Error) break;
                  ++events;
                }
                return events;
              }));
  // The whole plugin step: escape sequences stripped, summary, error signal, size guard, redaction.
  const plugins::pytest_plugin::PytestPlugin pytest_plugin;
  const plugins::artifact_summary_plugin::ArtifactSummaryPlugin report_plugin;
  std::printf("%-34s %8.1f MB/s\n", "pytest plugin compress (4 MiB)", mb_per_s(pytest, repeats, [&] {
                return pytest_plugin.summarize(pytest, bare).size();
              }));
  std::printf("%-34s %8.1f MB/s\n", "JUnit plugin compress (4 MiB)", mb_per_s(junit, repeats, [&] {
                return report_plugin.summarize(junit, bare).size();
              }));
  std::printf("%-34s %8.1f MB/s\n", "SARIF plugin compress (4 MiB)", mb_per_s(sarif, repeats, [&] {
                return report_plugin.summarize(sarif, bare).size();
              }));
  // Same input as the row above, so the gap between the two is the cost of the plugin's steps
  // around the summary.
  std::printf("%-34s %8.1f MB/s (target 30)\n", "SARIF summary (4 MiB)", mb_per_s(sarif, repeats, [&] {
                return plugins::artifact_summary_plugin::compact_artifact_summary(sarif).size();
              }));
  return 0;
}
