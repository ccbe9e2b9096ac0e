// The text slicer: turns the reader's lines into the slices that are classified and dispatched.
//
// Every byte handed in comes back out: concatenating the texts of all slices a slicer returns (from
// push_slices_by_mode and flush, in the order returned) gives the pushed lines, each followed by its
// line end, in push order. Line ends are written as "\n" (or as the source's own bytes with
// set_exact_line_ends), so a text read by the stream reader comes back with CRLF turned into LF.
// Line ends and blank lines that belong to no paragraph travel in "line-feed slices" (type Line,
// `is_line_feed` set, all flags false): their text is only line ends and the whitespace of blank lines.
//
// Modes: Line gives one Line slice per input (blank ones too), each followed by a line-feed slice of
// its line end. Paragraph gathers consecutive non-blank lines, joined by their line ends, into one
// Paragraph slice that ends at a blank line, at 2000 lines or at 128 KiB; the last line's end is not
// part of the paragraph but opens the line-feed run that follows it. Auto first gives tagged and
// indented lines a slice of their own (ending a pending paragraph first), then gathers as Paragraph.
// In the two gathering modes `skip_blank_lines` on keeps a run of line ends and blank lines pending
// until the next slice starts (or flush), so it becomes a single line-feed slice and no blank line gets
// a slice of its own; off, each blank line is handed out at once with whatever line end was pending
// before it ("\n\n" after a paragraph, then "\n" for each further empty line).
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/observability/types.hpp"
#include "core/stream_reader/types.hpp"
#include "core/text_slicer/config_loader.hpp"
#include "core/text_slicer/slice.hpp"

namespace ql::core::text_slicer {

using dictionary_manager::DictionaryManager;
using stream_reader::SliceInput;

enum class SlicingMode : uint8_t { Line = 0, Paragraph = 1, Auto = 2 };
// 0 is Line, 1 Paragraph, anything else Auto.
SlicingMode slicing_mode_from_u8(uint8_t value);

inline constexpr uint64_t kParagraphMaxLines = 2000;
inline constexpr uint64_t kParagraphMaxBytes = 131072;  // 128 KiB
inline constexpr size_t kParagraphBufferCapacity = 4096;

// A line is blank when nothing but White_Space characters remains.
bool is_blank_line(std::string_view text);

// Computes the five special-content flags of a text. With a manager, the compiler options found are
// added as macros (get_or_add_macro, in order) and the compiler command lines to add_compile_commands;
// without one only `has_path` is computed.
SpecialContentFlags detect_and_add_special_content(std::string_view text, DictionaryManager* manager);
inline SpecialContentFlags detect_and_add_special_content(std::string_view text,
                                                          const std::shared_ptr<DictionaryManager>& manager) {
  return detect_and_add_special_content(text, manager.get());
}

// The markup test of automatic mode on a trimmed line, without the framework rule sets.
bool contains_html_entities(std::string_view trimmed);

// The framework-syntax step of automatic mode: the kind named by the first rule set (in testing order)
// that the trimmed line satisfies, or nothing.
using FrameworkMatcher = std::function<std::optional<SliceType>(std::string_view trimmed)>;
// The kind of the first rule set of `configs` that the trimmed line satisfies.
std::optional<SliceType> first_matching_config(std::string_view trimmed,
                                               const std::vector<FrameworkDetectionConfig>& configs);
// The process-wide rule sets of the framework-detection files (loaded on first use), in testing order.
std::optional<SliceType> match_framework_configs(std::string_view trimmed);

class TextSlicer {
 public:
  // No pending paragraph, ids from 1. `manager` may be null: the slices then carry `has_path` only.
  static TextSlicer with_dict_manager(std::shared_ptr<DictionaryManager> manager, bool skip_blank_lines,
                                      SlicingMode mode);
  TextSlicer(TextSlicer&& other) noexcept;
  // Hands the timing samples still held to the profile.
  ~TextSlicer();
  void record_pending_profile();
  TextSlicer& operator=(TextSlicer&&) = delete;
  TextSlicer(const TextSlicer&) = delete;
  TextSlicer& operator=(const TextSlicer&) = delete;

  // Appends the slices that are complete once `input` is taken, in order. The input's `line_end`
  // says whether the line was ended; a line without one is glued to the next line pushed. A view
  // held by the input stays a view in a line, tag or indent slice, so that text must outlive them.
  void push_slices_by_mode(const SliceInput& input, std::vector<Slice>& out);
  // Ends the pending paragraph and line-feed run: returns their slices (none when nothing is
  // pending). May be called at any point, e.g. before the caller emits output of its own for a line
  // it did not push, so that output stays in input order; must be called after the last input.
  std::vector<Slice> flush();
  void flush_into(std::vector<Slice>& out);

  // Takes the next slice id (atomic, so it may be drawn through a shared reference).
  uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_seq_cst); }
  const std::shared_ptr<DictionaryManager>& dict_manager() const { return dict_manager_; }
  SlicingMode mode() const { return mode_; }
  bool skip_blank_lines() const { return skip_blank_lines_; }

  // Off (the default): every line end is written as "\n". On: as the source's own bytes ("\r\n",
  // "\r"), paragraph joins included, so the slices rebuild the raw text; with `lone_cr_as_lf`, a lone
  // "\r" that joins two lines of a paragraph is written as "\n" (a plugin reads a carriage return inside a
  // slice as a terminal redraw) and its place is kept in the slice's `lone_cr_at`; the line-feed slices
  // keep it as written.
  void set_exact_line_ends(bool on, bool lone_cr_as_lf = false) {
    exact_line_ends_ = on;
    lone_cr_as_lf_ = lone_cr_as_lf;
  }
  // The bytes this slicer writes after `input` in its slices.
  std::string_view line_end_of(const SliceInput& input) const {
    if (exact_line_ends_) return stream_reader::line_end_text(input.line_end);
    return input.has_line_end() ? std::string_view("\n") : std::string_view();
  }
  // The text the lines pushed from now on are views of, while it lives (empty: none). A paragraph whose
  // lines lie one after the other in it, each followed by the line end it was read with, is a view of that
  // stretch rather than a copy; changing the source (to none before it goes) copies a paragraph still
  // pending that is such a view.
  void set_line_source(std::string_view source);
  // On: every line pushed, blank or not, joins one pending paragraph that no line or byte limit cuts (a
  // document region, see regions.hpp); the caller flushes before turning it on and after turning it off.
  void set_whole_document(bool on) { whole_document_ = on; }
  // Replaces the framework step of automatic mode (default: match_framework_configs).
  void set_framework_matcher(FrameworkMatcher matcher) { framework_matcher_ = std::move(matcher); }

  // The kind automatic mode gives a line on its own (tag tests, then the indentation test), or
  // nothing when the line goes to paragraph gathering.
  std::optional<SliceType> auto_line_type(std::string_view text) const;

 private:
  TextSlicer(std::shared_ptr<DictionaryManager> manager, bool skip_blank_lines, SlicingMode mode);

  std::optional<SliceType> slice_by_tags(std::string_view trimmed) const;
  // A slice of one input with its own flags.
  Slice one_input_slice(const SliceInput& input, SliceType type);

  // Paragraph gathering of one non-blank line; appends a paragraph that reached a limit.
  void push_paragraph_line(const SliceInput& input, std::vector<Slice>& out);
  void push_blank_line(const SliceInput& input, std::vector<Slice>& out);
  // Ends the pending paragraph (if any) as a slice; its last line end opens the line-feed run.
  void close_paragraph(uint64_t end_line, const stream_reader::FileMetadata* metadata, std::vector<Slice>& out);
  void emit_pending_breaks(std::vector<Slice>& out);
  // The pending paragraph's text as gathered so far.
  std::string_view paragraph_text() const {
    return paragraph_viewed() ? paragraph_view_ : std::string_view(paragraph_buffer_);
  }
  // Whether the pending paragraph is read in place, as a view of `line_source_`.
  bool paragraph_viewed() const { return paragraph_view_.data() != nullptr; }
  // Copies a pending paragraph that is a view into the buffer, where the next lines are appended.
  void copy_viewed_paragraph();
  // Adds the line end of a line that ended a slice to the line-feed run.
  void add_line_end(const SliceInput& input);

  // Timing samples of the gathering steps, handed to the profile in batches (one lock per batch instead
  // of one per line): at a batch's size, on record_pending_profile and when the slicer ends. Taken only
  // while observability::step_profiling() is on: the clock is not read otherwise.
  enum ProfileStep : uint8_t { kPushStep, kFlushStep, kEmptyStep, kFlushEmptyStep, kProfileStepCount };
  struct StepSamples {
    uint64_t count = 0;
    observability::u128 total_ms = 0;
  };
  // The time a step starts, or the clock's epoch when profiling is off (no clock read).
  static std::chrono::steady_clock::time_point step_start();
  void note_step(ProfileStep step, std::chrono::steady_clock::time_point start);
  std::array<StepSamples, kProfileStepCount> samples_{};

  // Pending paragraph.
  std::optional<uint64_t> paragraph_start_line_;
  std::optional<uint64_t> paragraph_start_offset_;
  std::string paragraph_buffer_;
  // When not null, the pending paragraph is this stretch of `line_source_` and the buffer is empty.
  std::string_view paragraph_view_;
  std::string_view line_source_;
  std::string_view paragraph_line_end_;  // (static text) line end of its last line, joined or carried on when it ends
  std::vector<uint32_t> paragraph_lone_cr_at_;  // where a lone "\r" join was written as "\n"
  uint64_t paragraph_last_line_ = 0;
  uint64_t paragraph_last_offset_ = 0;
  const stream_reader::FileMetadata* paragraph_last_metadata_ = nullptr;
  std::atomic<uint64_t> next_id_{1};
  uint64_t buffered_lines_ = 0;
  uint64_t buffered_bytes_ = 0;

  // Pending line-feed run: line ends and blank lines not yet handed out.
  std::string breaks_;
  bool breaks_have_blank_ = false;
  uint64_t breaks_offset_ = 0;
  uint64_t breaks_start_line_ = 0;
  uint64_t breaks_end_line_ = 0;
  const stream_reader::FileMetadata* breaks_metadata_ = nullptr;

  std::shared_ptr<DictionaryManager> dict_manager_;
  bool skip_blank_lines_ = true;
  SlicingMode mode_ = SlicingMode::Paragraph;
  bool exact_line_ends_ = false;
  bool lone_cr_as_lf_ = false;
  bool whole_document_ = false;
  FrameworkMatcher framework_matcher_;
};

// A slicer's line source for the length of a scope, declared after the text it names: when the scope
// ends, a paragraph still pending in that text is copied before the text goes.
class LineSourceScope {
 public:
  LineSourceScope(TextSlicer& slicer, std::string_view source) : slicer_(slicer) { slicer_.set_line_source(source); }
  ~LineSourceScope() { slicer_.set_line_source({}); }
  LineSourceScope(const LineSourceScope&) = delete;
  LineSourceScope& operator=(const LineSourceScope&) = delete;

 private:
  TextSlicer& slicer_;
};

}  // namespace ql::core::text_slicer
