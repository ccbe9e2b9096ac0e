// The Rust/Go toolchain plugin: console output of cargo and rustc (builds, diagnostics, cargo test runs)
// and of the Go toolchain (go test runs, goroutine panic traces).
//
// Compression runs three layers over a slice:
//   1. folding (lossy by design): a run of cargo's "Compiling <crate> v<version>" lines (another tool's
//      "Compiling shader ..." is no crate and stays) becomes
//        [CARGO] Compiling <n> crates (details suppressed)
//        [CARGO] <the Finished line>
//      a rustc warning block loses its bare gutter lines and gets its "= note"/"= help" lines moved to its
//      end, and cargo / go test runs become "[TEST] ..." / "[GO TEST] ..." summaries keeping the counts,
//      the failed tests and what they printed (panics, failure messages) as written; a run whose counts
//      the lines read do not settle stays as written;
//   2. the line pass: the file of a rustc location line ("  --> src/main.rs:2:5") and of a Go frame line
//      ("\t/home/u/app/main.go:8 +0x1d") becomes a path dictionary token, and the bare gutter lines of a
//      diagnostic's rendered snippet ("  |", "12 |", "  |   ^^^", from its "error"/"warning:"/"-->" line
//      to the next blank line) go; every other line, its own line end included, stays as written;
//   3. when a rustc error code occurs twice or more, one "[ERROR_STATS] ..." line (the repeated codes with
//      their counts, by count and then by code, then rustc's "error:" and "For more information" lines)
//      is appended while the whole still reads no more tokens than the input (else the line pass stands
//      alone).
// The result replaces the slice only when it reads no more tokens (an error line the summaries lost comes
// back after that check), and keeps the slice's final-line-feed state.
//
// Decompression restores the path in location and frame lines whose file is a path token of the
// document's dictionary; every other byte comes back as it stands. The folded lines stay folded.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugin_dispatcher/plugin.hpp"
#include "core/utils/line_rewrite.hpp"
#include "core/utils/regex.hpp"

namespace ql::plugins::rust_go_plugin {

namespace pd = core::plugin_dispatcher;
using core::dictionary_engine::Dictionary;
using core::dictionary_engine::DictionaryEngine;
using core::utils::TextLine;

inline constexpr std::string_view kName = "rust_go";
inline constexpr uint8_t kPriority = 185;

// ---- Process-wide patterns ------------------------------------------------------------------------
const core::utils::Regex& test_result_re();        // "(\d+)\s+passed;\s+(\d+)\s+failed;\s+(\d+)\s+ignored"
const core::utils::Regex& dot_progress_re();       // a line of libtest progress characters
bool is_progress_line(std::string_view trimmed);   // the same, the pattern asked only where it may match
bool is_progress_byte(char c);                     // a progress character: every progress line opens with one
const core::utils::Regex& warn_render_noise_re();  // a bare gutter line of a rendered snippet
bool is_render_noise_line(std::string_view line);  // the same pattern's match, read by hand
const core::utils::Regex& error_pattern_re();      // "error[E<digits>]"

// ---- Test runs -------------------------------------------------------------------------------------

// Cargo's "Compiling <crate> v<version> ..." (the line trimmed).
bool is_cargo_compiling_line(std::string_view trimmed);
// "running <n> test(s)" at the very start of the line (n digits, optionally after one "+").
bool is_cargo_test_head(std::string_view line);
// Whether `line` is a frame line of a Go stack trace (indented "file:line", maybe "+0x1f" after it).
bool is_go_frame_line(std::string_view line);

struct TestCounts {
  uint64_t passed = 0;
  uint64_t failed = 0;
  uint64_t ignored = 0;
  friend bool operator==(const TestCounts&, const TestCounts&) = default;
};
// The counts of the first "<p> passed; <f> failed; <i> ignored" on the line; nothing when absent or too big.
std::optional<TestCounts> parse_test_result(std::string_view line);

// What a folding stage wrote and how many lines it took from the current one (0: it declined).
struct Block {
  std::string text;
  size_t consumed = 0;
};

// The folding stages over the lines from `i` on.
Block fold_cargo_compiling(const std::vector<TextLine>& lines, size_t i);
Block compress_cargo_warning(const std::vector<TextLine>& lines, size_t i);
Block compress_cargo_test(const std::vector<TextLine>& lines, size_t i);
Block compress_go_test(const std::vector<TextLine>& lines, size_t i);

// The folding pass over a whole text. Lines no stage takes keep their own line ends; written blocks end
// with "\n", except that a text without a final line feed keeps none.
std::string apply_advanced_compression(std::string_view text);

// "[ERROR_STATS] ...\n" for a text where some error code occurs twice or more; empty otherwise.
std::string extract_error_code_stats(std::string_view text);

// ---- The plugin ------------------------------------------------------------------------------------

class RustGoPlugin final : public pd::Plugin {
 public:
  RustGoPlugin();

  std::string_view name() const override { return kName; }
  uint8_t priority() const override { return kPriority; }
  pd::Detection detect(const pd::Slice& slice) const override;
  // The share of points only grows as the lines are read: these stop once it is past the threshold.
  bool claims_above(const pd::Slice& slice, float threshold) const override;
  std::optional<pd::Detection> detect_unless_above(const pd::Slice& slice, float threshold) const override;
  pd::CompressOutcome compress(const pd::Slice& slice, DictionaryEngine& dict, core::dedup_engine::DedupEngine& dedup,
                               core::utils::Arena& arena) const override;
  std::string decompress(std::string_view text, const Dictionary& dictionary) const override;
  std::optional<std::string> decompress_if_changed(std::string_view text, const Dictionary& dictionary) const override;
  std::vector<std::string_view> next_plugins() const override { return {"smart_path"}; }

  // Detection of a raw text.
  pd::Detection detect_text(std::string_view text) const;
  // The text compress writes for `text`.
  std::string compress_text(std::string_view text, DictionaryEngine& dict) const;
  // The line pass over folded text (paths to tokens, gutter lines dropped).
  std::string line_pass(std::string_view folded, DictionaryEngine& dict) const;
  // The points one raw line that is no cargo test head scores in detection (a head decides the text).
  int line_points(std::string_view line) const;
  // detect_text's detection, or nothing once the lines read put the share past the claim and past
  // `stop_above` (below 1), which the rest of the text cannot undo.
  std::optional<pd::Detection> score_lines(std::string_view text, float stop_above) const;
};

}  // namespace ql::plugins::rust_go_plugin
