// The NDJSON plugin: newline-delimited JSON. A stream of Go test events (`go test -json`) becomes a short
// report: a "PKG:" line per package with its counts (under it, for a package that failed, what it printed
// outside its tests: build errors, a crash), a "✗" line per failed test with what the test printed (ten
// lines at most, then "... <n> more lines truncated ..."), a "✓" line per passing test slower than one
// second, and a "SUMMARY:" line. Any other stream longer than ten lines keeps its first and last five lines
// and every line between that reports a problem, each run of other lines becoming one
// "... <n> lines truncated ..." line. Both rewrites are lossy by design
// and keep the text's ending; the package directories become "$P<n>" keys. It writes no records:
// decompression is the identity and rehydration resolves the keys.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::plugins::ndjson_plugin {

namespace pd = core::plugin_dispatcher;

inline constexpr std::string_view kName = "ndjson";
inline constexpr uint8_t kPriority = 145;
inline constexpr size_t kMaxFailureOutputLines = 10;
inline constexpr size_t kKeepHeadTail = 5;

struct GoTestEvent {
  std::string action;
  std::optional<std::string> package;
  std::optional<std::string> test;
  std::optional<std::string> output;
  std::optional<double> elapsed;
};

enum class TestStatus : uint8_t { Passed = 0, Failed = 1, Skipped = 2 };

struct TestInfo {
  std::string name;
  std::optional<double> elapsed;
  std::vector<std::string> output;
  TestStatus status = TestStatus::Passed;
};

struct PackageInfo {
  std::string name;
  std::map<std::string, TestInfo> tests;
  // Output of tests whose result event has not come yet: go test writes a test's output before its result.
  std::map<std::string, std::vector<std::string>> early_output;
  // Output outside any test (a build error, a panic in TestMain) and whether the package's own result
  // was a failure: shown under the package line when it failed.
  std::vector<std::string> package_output;
  bool run_failed = false;
  size_t passed = 0;
  size_t failed = 0;
  size_t skipped = 0;

  void update_test(const std::string& test, TestStatus status, std::optional<double> elapsed);
  void add_test_output(const std::string& test, std::string output);
};

struct NdjsonOptions {
  bool go_test_mode = true;
  bool keep_failure_output = true;  // a failed test's output (its failure message) under its line
};

class NdjsonPlugin final : public pd::Plugin {
 public:
  NdjsonPlugin() = default;
  explicit NdjsonPlugin(NdjsonOptions options) : options_(options) {}
  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  // Claimed when at least 2 non-blank lines and 80% of them are "{...}": 0.95 for test events, else 0.85.
  pd::Detection detect(const pd::Slice& slice) const override;
  // A claim needs object lines, each opening with a brace.
  std::vector<pd::DetectLiteral> detect_literals() const override { return {{"{", false}}; }
  // One Text token named "ndjson"; never an error.
  pd::CompressOutcome compress(const pd::Slice& slice, core::dictionary_engine::DictionaryEngine& dict,
                               core::dedup_engine::DedupEngine& dedup, core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const core::dictionary_engine::Dictionary& dictionary) const override;
  bool decompress_is_identity() const override { return true; }

  static pd::Detection is_ndjson(std::string_view text);
  static bool is_go_test_json(std::string_view text);
  static std::vector<GoTestEvent> parse_go_test_events(std::string_view text);
  std::map<std::string, PackageInfo> aggregate_go_test_events(const std::vector<GoTestEvent>& events) const;
  // The report's lines joined by line feeds, without a final one.
  std::string render_go_test_summary(const std::map<std::string, PackageInfo>& packages,
                                     const core::dictionary_engine::DictionaryEngine& dict) const;
  // The stream cut to its head and tail, or nothing when it has ten lines or fewer.
  static std::optional<std::string> compress_generic_ndjson(std::string_view text);
  std::string compress_text(std::string_view text, const core::dictionary_engine::DictionaryEngine& dict) const;

 private:
  NdjsonOptions options_;
};

// One event line's object read as a test event; nothing when it is not one.
std::optional<GoTestEvent> read_go_test_event(std::string_view object);

}  // namespace ql::plugins::ndjson_plugin
