// The scratch state of one compression road (or one parallel chunk) and the steps every road shares:
// reading a line through cross-slice deduplication and the slicer, and dispatching slices.
#pragma once
#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/compression_pipeline/types.hpp"
#include "core/observability/log.hpp"
#include "core/utils/arena.hpp"

namespace ql::core::compression_pipeline {

// Runs `work` on `arena` (a call's own, when its threads are set), or where this thread is when none.
template <typename Work>
void run_on_arena(tbb::task_arena* arena, const Work& work) {
  if (arena != nullptr) {
    arena->execute(work);
  } else {
    work();
  }
}

// Calls off and waits for a task group's work (on `arena`, see run_on_arena) however the scope that started
// it ends, before what the work writes goes: an exception leaves no task running, and an arena of one thread,
// which has no worker that would take the work up meanwhile, is not left waiting. The scope waits itself on
// the normal path (where what the work threw is passed on); a finished group is waited on at once here, and
// what a called-off group throws is dropped. A group the scope makes only when it has work for it (a
// std::optional, made or not while this is held) is called off when made, and costs nothing otherwise.
class GroupCallOff {
 public:
  explicit GroupCallOff(tbb::task_group& group, tbb::task_arena* arena = nullptr) : group_(&group), arena_(arena) {}
  explicit GroupCallOff(std::optional<tbb::task_group>& group, tbb::task_arena* arena = nullptr)
      : made_(&group), arena_(arena) {}
  GroupCallOff(const GroupCallOff&) = delete;
  GroupCallOff& operator=(const GroupCallOff&) = delete;
  ~GroupCallOff() {
    tbb::task_group* const group = group_ != nullptr ? group_ : made_->has_value() ? &**made_ : nullptr;
    if (group == nullptr) return;
    group->cancel();
    try {
      run_on_arena(arena_, [group] { group->wait(); });
    } catch (...) {
    }
  }

 private:
  tbb::task_group* group_ = nullptr;
  std::optional<tbb::task_group>* made_ = nullptr;
  tbb::task_arena* arena_;
};

// Trace-level enter/exit lines around a named step of compress_stream (a chunk's compression and the
// dictionary's snapshot beside the join are steps of the worker that runs them); the exit line gives the
// step's wall time, the CPU time of the thread that runs it (what a step that runs on that thread alone
// costs, however busy the machine) and the whole process's (a step whose process time is not much above
// its thread's ran on that thread alone: a serial stretch of the parallel road). The clocks are read only
// while trace lines are written.
class StepSpan {
 public:
  explicit StepSpan(std::string_view name) : name_(name) {
    if (!observability::logger().should_log(spdlog::level::trace)) return;
    observability::logger().trace("enter {}", name_);
    timed_ = true;
    wall_ = std::chrono::steady_clock::now();
    cpu_ = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    process_cpu_ = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
  }
  ~StepSpan() {
    if (!timed_) return;
    const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - wall_;
    observability::logger().trace("exit {} {:.2f} ms wall {:.2f} ms cpu {:.2f} ms process cpu", name_, wall.count(),
                                  cpu_ms(CLOCK_THREAD_CPUTIME_ID) - cpu_, cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_);
  }
  StepSpan(const StepSpan&) = delete;
  StepSpan& operator=(const StepSpan&) = delete;

 private:
  static double cpu_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }

  std::string_view name_;
  bool timed_ = false;
  std::chrono::steady_clock::time_point wall_{};
  double cpu_ = 0;
  double process_cpu_ = 0;
};

// The places of the first token of a list that is not text and one past the last such token; both are
// the list's size when every token is text.
template <typename Tokens>
std::pair<size_t, size_t> other_token_bounds(const Tokens& tokens) {
  const auto is_other = [](const Token& t) { return !t.is_text(); };
  const auto first = std::find_if(tokens.begin(), tokens.end(), is_other);
  if (first == tokens.end()) return {tokens.size(), tokens.size()};
  const auto last = std::find_if(tokens.rbegin(), tokens.rend(), is_other).base();
  return {static_cast<size_t>(first - tokens.begin()), static_cast<size_t>(last - tokens.begin())};
}

struct CompressionPipeline::Road {
  Road(const plugin_dispatcher::PluginDispatcher& dispatcher, const content_analyzer::ContentAnalyzer& analyzer,
       dictionary_engine::DictionaryEngine& dict, timestamp_converter::TimestampConverter& converter,
       text_slicer::TextSlicer& slicer, const dedup_engine::SharedDedupEngine* shared_dedup,
       const dedup_engine::DedupConfig& dedup_config, std::optional<std::string_view> sticky,
       bool collect_metrics);

  // One line: a line already seen becomes its dictionary reference (after the slicer's pending slices,
  // so it keeps its place); any other line goes to the slicer and the finished slices are dispatched.
  void push_line(const stream_reader::SliceInput& line);
  // The slicer's pending paragraph and line ends, dispatched.
  void flush();
  // A slice's tokens appended: a line-feed slice as its own text, any other through the dispatcher.
  void dispatch(const text_slicer::Slice& slice);
  void dispatch_all(std::vector<text_slicer::Slice>& slices);
  // The lone carriage returns the plugins read as line feeds, put back (see Slice::lone_cr_at): in a
  // rewrite whose every line end stood for one, by plugins whose decompression is the identity; in any
  // other case the slice comes back as it was written.
  void put_back_lone_crs(const text_slicer::Slice& slice, plugin_dispatcher::CompressResult& result) const;
  // A slice holding CRLF line ends, rewritten by plugins that wrote bare line feeds: when every line of
  // the slice ends in CRLF, so do the lines they wrote; when its lines end both ways, each line they ended
  // with a bare line feed ends like the line it stands for. A decoder reads a
  // record line without its end and writes the end back after what it restores, so a record ending in
  // CRLF comes back ending in CRLF.
  void keep_crlf(const text_slicer::Slice& slice, plugin_dispatcher::CompressResult& result) const;
  // Whether `name` and every plugin it chains write what comes back (decompression is the identity).
  bool writes_what_comes_back(std::string_view name, size_t depth = 0) const;
  // Appends a token, owned. A text token right after another is joined to it at once: the roads' final
  // merges join every run of text tokens anyway, and one token per run keeps the list short. A run that
  // borrows from `stable` grows in place while the next text repeats the bytes that follow it there, and
  // is copied only when a text that does not joins it.
  void emit(Token token);
  // emit, but a text that starts a run and repeats the bytes of `stable` at `offset` borrows them.
  void emit_at(Token token, uint64_t offset);
  // Room for the tokens still to come, when the list is full and long: see expected_lines.
  void make_room();
  // The bytes of `stable` at `at` when they are `text`'s.
  std::optional<std::string_view> stable_copy(std::string_view text, size_t at) const;

  const plugin_dispatcher::PluginDispatcher& dispatcher;
  const content_analyzer::ContentAnalyzer& analyzer;
  dictionary_engine::DictionaryEngine& dict;
  timestamp_converter::TimestampConverter& converter;
  text_slicer::TextSlicer& slicer;
  const dedup_engine::SharedDedupEngine* shared_dedup;  // null: no cross-slice deduplication

  utils::Arena arena;
  dedup_engine::DedupEngine plugin_dedup;
  dedup_engine::LocalDedupCache local_cache;
  metrics::DispatchMetricsDelta delta;  // left empty when the pipeline's metrics are off
  bool collect_metrics;
  std::optional<std::string_view> sticky;
  std::vector<Token> tokens;  // appended through emit
  size_t expected_lines = 0;  // the lines the road reads in all, when known: the list's room is sized from them
  // Bytes that outlive `tokens` until the caller's final merge copies them out (the call's text, which the
  // slices' offsets count in); empty: every token is owned.
  std::string_view stable;
  plugin_dispatcher::KeyLedger ledger;  // the keys this road's kept rewrites have paid for
  // Cross-slice references decided before the road ran (the parallel road): the keys of the lines that
  // are references, by the line's index on this road. When set, `shared_dedup` is not asked.
  const DedupDecisions* decided = nullptr;
  // The document regions of the text (see text_slicer/regions.hpp), by line number: their lines skip
  // cross-slice deduplication and reach the dispatcher as one slice each.
  text_slicer::RegionCursor regions;
  bool ranks_by_preference = false;  // some registered plugin can be among the analyser's names
  content_analyzer::ClassMemo* class_memo = nullptr;  // the classification the road's caller already made
  dedup_engine::TextPredicate keep_out_of_dedup;  // texts some plugin must see in every copy

 private:
  std::vector<text_slicer::Slice> slices_;  // reused between lines
  size_t line_index_ = 0;                   // lines pushed so far
  size_t next_decision_ = 0;                // first entry of `decided` not yet reached
  std::string dedup_text_;                  // reused between lines
  bool in_region_ = false;                  // the slicer gathers a document region whole
  const text_slicer::DocumentRegion* active_region_ = nullptr;  // the region whose slice is dispatched
};

}  // namespace ql::core::compression_pipeline
