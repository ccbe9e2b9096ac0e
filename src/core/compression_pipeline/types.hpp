// The compression pipeline: the engine of one `compress` call.
//
// Built fresh for each call from a configuration, the plugin list and a metrics collector, it compresses
// one text on one of three roads and is dropped with the call:
//   - the short road (1 to 2047 bytes): a skin plugin may peel off a head so that only the body is
//     compressed; otherwise the whole text is dispatched as one Line slice;
//   - the sequential road (the empty text, 2048 bytes up to the parallel threshold, or any size while the
//     log reorderer is on): lines are read, deduplicated across slices, sliced and dispatched in order;
//   - the parallel road (at or above the threshold, reorderer off): the text is cut at line ends into
//     chunks that depend on the text alone; which copies of repeated lines become references is decided
//     in one pass in input order, the chunks are compressed on the oneTBB pool over the shared dictionary
//     manager and dispatcher, joined in input order, and the keys numbered again in the order the
//     document names them, so the document never depends on the thread count or timing.
// Before any road, the text is unwrapped and redacted once as a whole (Plugin::redact_document): no
// later stage sees what redaction removed. Every road ends alike: adjacent text tokens merged, the
// dictionary manager snapshotted without the entries no token names, metadata filled.
//
// What comes back is the input with every line end (a CRLF or lone CR read as LF), every blank line and the
// presence or absence of the final line feed, unless a plugin deliberately rewrites a slice. Before any
// line is read the text's own dictionary-token look-alikes ("$P1", "$M2", ...) are reserved in the manager
// so that no key issued by the call can capture them on restore, and a literal "$PL" at a marker position
// and lines starting with a plugin's record tag are escaped once (see utils/pipeline_marker.hpp and
// utils/record_tags.hpp).
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/compression_pipeline/keyed_maps.hpp"
#include "core/debug_audit/types.hpp"
#include "core/content_analyzer/types.hpp"
#include "core/dedup_engine/dedup_engine.hpp"
#include "core/dictionary_engine/dictionary_engine.hpp"
#include "core/dictionary_manager/dictionary_manager.hpp"
#include "core/log_reorderer/types.hpp"
#include "core/metrics/types.hpp"
#include "core/output/types.hpp"
#include "core/plugin_dispatcher/types.hpp"
#include "core/stream_reader/types.hpp"
#include "core/text_slicer/regions.hpp"
#include "core/text_slicer/types.hpp"
#include "core/timestamp_converter/types.hpp"
#include "core/utils/call_memo.hpp"
#include "core/utils/pool_for.hpp"
#include "core/utils/expected.hpp"
#include "core/utils/page_allocator.hpp"
#include "core/utils/token_estimate.hpp"
#include "core/utils/text_utils.hpp"

namespace ql::core::compression_pipeline {

using output::CompressionOutput;
using output::Token;

// Who a debug-audit line is written on behalf of; ten optional texts.
using debug_audit::DebugAuditAttribution;

// The pipeline's settings. The member defaults are the values `compress` uses.
struct PipelineConfig {
  std::optional<std::string> debug_audit_path;
  DebugAuditAttribution debug_audit_attribution;
  log_reorderer::LogReorderSettings log_reorder{100000, false, true, true};
  uint64_t plugin_timeout_ms = 1000;
  dedup_engine::DedupConfig dedup{3, 1000000, 200000};
  uint64_t parallel_threshold = 1048576;  // 0 counts as 1
  bool slicer_skip_blank_lines = true;
  uint8_t slicer_mode = 1;  // 0 line, 1 paragraph, 2 automatic
  // Two inert numeric settings: copied with the rest, read by no stage.
  uint64_t buffer_size = 8192;
  uint64_t reserved_flags = 0;
};

// The error of a compression: a fixed code, a colon and the detail.
struct PipelineError {
  enum class Kind : uint8_t { Stream, Dedup, Dispatcher, Dictionary, Slicer, Io, Custom };
  Kind kind = Kind::Custom;
  std::string detail;

  static PipelineError stream(const stream_reader::StreamError& e) { return {Kind::Stream, e.to_string()}; }
  static PipelineError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static PipelineError custom(std::string detail) { return {Kind::Custom, std::move(detail)}; }
  // "E_PIPELINE_STREAM:<detail>", "E_PIPELINE_DEDUP:<detail>", ... "E_PIPELINE_CUSTOM:<detail>".
  std::string to_string() const;
};

using CompressOutcome = utils::Expected<CompressionOutput, PipelineError>;

// Inputs below this size take the short road.
inline constexpr uint64_t kShortRoadLimit = 2048;
// The call's memo of what the plugins worked out holds twice as many bytes as the text, and at least twice
// this many.
inline constexpr uint64_t kCallMemoMinBytes = uint64_t{1} << 20;
// From this many bytes of text, a call gives the allocator's free memory back to the system between its
// stages (utils::release_free_heap_memory): below it, what the workers keep is small beside the process
// and the scan of the heaps would cost more than it saves.
inline constexpr uint64_t kReleaseFreeMemoryFrom = uint64_t{256} << 10;
// A call the parallel road does not take runs its passes over the whole text (unwrapping, redaction, the
// regions, the dictionary's snapshot, the reading bound, ...) on one thread per this many bytes of its
// text begun: the calling thread alone below it. Each pass handed to the pool wakes every worker, and each
// then spins a while before it sleeps again, yielding its core to and fro: on a text this short that costs
// more CPU than the pass takes (dozens of context switches for a call of a few KiB, a thousand or more for
// one of a few hundred KiB), gains no time, and takes the cores another call at once needs.
inline constexpr uint64_t kSequentialBytesPerThread = uint64_t{1} << 20;
// Bytes of the text's opening classified for the document seed.
inline constexpr size_t kSeedSampleBytes = 65536;

// The seed table: the plugin named for each of the 30 document categories (none for generic_text).
std::optional<std::string_view> seed_plugin_for(content_classifier::Category category);

// Dictionary-token look-alikes in a text, by kind: the numbers n of every "$P<n>", "$PK<n>", "$M<n>",
// "$C<n>" and "$D<n>" that rehydration would read as a whole token (n written without leading zeros).
// One pass over the text.
struct LiteralTokens {
  std::vector<uint64_t> paths, packages, macros, commands, directories;
  bool empty() const {
    return paths.empty() && packages.empty() && macros.empty() && commands.empty() && directories.empty();
  }
};
LiteralTokens scan_literal_tokens(std::string_view text);

// How many times the tokens and the kept values name each path, package, macro, directory and flag entry
// (maps in that order, entries in their map's order): 0, 1, or 2 for two or more. Renaming keys one for
// one leaves the counts as they are, so one count serves every pass that follows.
using EntryUses = std::array<std::vector<uint8_t>, 5>;

// Keeps only the path, package, macro, directory and flag entries that a token, or a kept entry's value,
// names as a whole token: what the document would carry for nothing (or carry in clear) goes. Returns the
// kept entries' uses.
EntryUses drop_unreferenced_entries(dictionary_engine::Dictionary& dictionary, const std::vector<Token>& tokens);

// The plugins made for what a document region holds, preferred for its slice.
std::span<const std::string_view> region_plugins(text_slicer::RegionKind kind);
// The plugin a trial chose for a region, else the ones its kind names.
std::span<const std::string_view> region_plugins(const text_slicer::DocumentRegion& region);
// Plugins made for some texts of a kind, each tried on a region of it before the kind's own.
std::span<const std::string_view> region_specialists(text_slicer::RegionKind kind);

// Writes back in place every path, package, macro, directory and flag entry that one token or one kept
// value names exactly once, and drops it: a key read once costs its reader the key and its "key=value"
// line for nothing. A key whose value would join a '$' before it into another token stays. A reference
// token whose key goes becomes a text token. Depends on the document alone.
void inline_single_use_entries(dictionary_engine::Dictionary& dictionary, std::vector<Token>& tokens);
// The same with the entries' uses already counted (as drop_unreferenced_entries returns them, kept in step
// with any renaming since); counts that do not match the maps' sizes are counted again.
// The runs of texts joined again after a reference became a text leave views of `in_place` where they
// lie (see CompressionPipeline::merge_adjacent_tokens_static). `naming`, when given, lists in order every
// token that may name a key (as drop_unreferenced_and_renumber finds them): the others are not read.
// `keyed`, when given, indexes the dictionary's maps as they stand: they are not indexed again.
void inline_single_use_entries(dictionary_engine::Dictionary& dictionary, std::vector<Token>& tokens,
                               const EntryUses& uses, std::string_view in_place = {},
                               const std::vector<size_t>* naming = nullptr, const KeyedMaps* keyed = nullptr);

// How many of `tokens` one range of a pass over them on the pool takes: at least about 256 KiB of their
// text, so that a document of a few long tokens is shared out as one of many short ones is, and at most
// `most`.
size_t tokens_per_range(const std::vector<Token>& tokens, size_t most);
// The same for `count` tokens whose texts hold `bytes` bytes in all.
size_t tokens_per_range(size_t count, uint64_t bytes, size_t most);

// A text of a document's tokens at least this long is read in stretches on the pool (line_stretches), not
// whole by one thread while the others wait.
constexpr size_t kLongText = size_t{256} << 10;

// `text` in stretches of whole lines of about 64 KiB each, in order (a line longer than that is a stretch
// of its own): a key never spans a line feed, so the stretches read one after the other name the keys the
// text names, in its order.
inline std::vector<std::string_view> line_stretches(std::string_view text) {
  if (text.empty()) return {};
  const std::vector<size_t> starts = utils::line_block_starts(text, size_t{64} << 10);
  std::vector<std::string_view> stretches;
  stretches.reserve(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    stretches.push_back(text.substr(starts[i], (i + 1 < starts.size() ? starts[i + 1] : text.size()) - starts[i]));
  }
  return stretches;
}

// Calls read(text) on the pool for each of the texts text_at(0) to text_at(count - 1), for a pass whose
// outcome does not depend on the order they are read in. The texts are dealt out in ranges of a fixed
// count, which idle threads take over from busy ones, so that no thread walks every text first to share
// them out by size while the pool waits; a long text is read in stretches (line_stretches).
template <typename TextAt, typename Read>
void read_texts_on_pool(size_t count, const TextAt& text_at, const Read& read) {
  constexpr size_t kTextsPerRange = 512;
  utils::pool_for(0, count, kTextsPerRange, [&](const tbb::blocked_range<size_t>& span) {
    for (size_t i = span.begin(); i != span.end(); ++i) {
      const std::string_view text = text_at(i);
      if (text.size() < kLongText) {
        read(text);
        continue;
      }
      const std::vector<std::string_view> stretches = line_stretches(text);
      tbb::parallel_for(tbb::blocked_range<size_t>(0, stretches.size(), 1), [&](const tbb::blocked_range<size_t>& span) {
        for (size_t p = span.begin(); p != span.end(); ++p) read(stretches[p]);
      });
    }
  });
}

// What a model reads of a document, in estimated tokens (utils::estimate_tokens): its tokens, then one
// "key=value" line per dictionary entry.
uint64_t estimate_document_tokens(const output::CompressionOutput& out);
// The document's bytes as estimate_document_tokens reads them (each entry as its "key=value" line): never
// fewer than what that estimate gives, since every piece it counts holds a byte at least.
uint64_t document_reading_bytes(const output::CompressionOutput& out);
// The dictionary's part of document_reading_bytes.
uint64_t dictionary_reading_bytes(const dictionary_engine::Dictionary& dictionary);
// Whether estimate_document_tokens(out) < `limit`, counted only as far as it takes: what is left to count
// reads no more than its bytes, so once the count so far and the bytes left come under `limit` the rest
// is not read.
bool document_reads_fewer_than(const output::CompressionOutput& out, uint64_t limit);

// The estimated tokens of an input, its parts counted on the pool beside the steps that finish its
// document, for the reading bound: a document counted whole is weighed against the parts counted by then
// and the others, read only as far as it takes. The count runs on the arena of the steps it goes beside,
// whose threads, idle between those steps' short stretches on the pool, take its parts up at once: an
// arena of its own got next to none of them while those steps ran (they stay with the arena they serve),
// and the bound then waited for the count. The steps that finish the document wait for their own work
// only (see compress_stream_parallel), so a part of the count never holds up the thread that runs them.
class InputReadsBeside {
 public:
  // `arena`: the call's own arena, where the steps run (see run_on_arena); none for where this thread is.
  explicit InputReadsBeside(std::string_view input, tbb::task_arena* arena = nullptr);
  // A count still running is called off and waited for.
  ~InputReadsBeside();
  InputReadsBeside(const InputReadsBeside&) = delete;
  InputReadsBeside& operator=(const InputReadsBeside&) = delete;

  // Starts counting the parts, once. No part is begun once those counted read more than `enough`: the
  // document's bytes, when they are known, which the document never reads more tokens than (the bound
  // then needs no more of the input's count).
  void start(uint64_t enough = UINT64_MAX);
  // Whether the count was started.
  bool started() const { return started_; }
  // What utils::estimate_tokens_up_to_in_parts(input, limit) gives: the count ahead is called off (the
  // parts begun are finished) and the parts it left are counted on the calling thread's pool.
  uint64_t reads_up_to(uint64_t limit);
  // What the parts counted so far read, a number that only grows while the count runs: never more than
  // the input's count.
  uint64_t reads_at_least() const { return parts_.counted_ahead(); }
  // The parts and those counted so far (see utils::PartCounts::count_within), read while the count runs.
  const utils::PartCounts& parts() const { return parts_; }
  // Calls the count off: the bound does not need it.
  void call_off();

 private:
  utils::PartCounts parts_;
  tbb::task_arena* arena_;
  tbb::task_group group_;
  std::atomic<bool> stop_{false};
  bool started_ = false;
  bool ended_ = false;  // called off
};

// Whether a model reads fewer estimated tokens of the document (estimate_document_tokens) than of
// `input` (utils::estimate_tokens), counting neither the lines both hold verbatim, the document further
// than it takes to read as many tokens as the input's rest holds bytes, nor the input further than it
// takes to outnumber the document. `beside`, when given, counts `input`: a document counted whole (as
// every document is once that count was started) is weighed against its count; otherwise that count is
// called off.
bool document_reads_less_than(const output::CompressionOutput& out, std::string_view input,
                              InputReadsBeside* beside = nullptr);
// Whether a document of `document_bytes` is counted whole against its input, with no search for the runs
// both texts share: at most three quarters of the input's bytes, when counting it costs no more than
// looking for those runs and counting the rest of each.
bool counted_whole(uint64_t document_bytes, uint64_t input_bytes);

// The metadata's sizes and token figures of a document: the tokens' stored sizes and estimates plus, per
// dictionary entry, its "key=value" bytes and those bytes / 4.
void fill_document_sizes(output::CompressionOutput& out, uint64_t input_size);

// Whether the content analyser can ever name this plugin among a slice's preferred plugins.
bool can_be_preferred(std::string_view plugin);

// The lines of a parallel chunk that become dictionary references, by their index among the chunk's lines
// (ascending once made), each with its key. A chunk holds fewer than 2^32 lines (the parallel road takes
// no longer text), and its keys lie one after the other in one block: a decision weighs eight bytes and its
// key's own, where a line and a string of its own weighed forty. Made and freed on the pool's workers, so
// kept in pages of their own.
class DedupDecisions {
 public:
  size_t size() const { return marks_.size(); }
  bool empty() const { return marks_.empty(); }
  uint32_t line(size_t i) const { return marks_[i].line; }
  std::string_view key(size_t i) const {
    const uint32_t begin = i == 0 ? 0 : marks_[i - 1].key_end;
    return std::string_view(keys_.data() + begin, marks_[i].key_end - begin);
  }
  void push_back(size_t line, std::string_view key) {
    keys_.insert(keys_.end(), key.begin(), key.end());
    marks_.push_back({static_cast<uint32_t>(line), static_cast<uint32_t>(keys_.size())});
  }
  void reserve(size_t decisions, size_t key_bytes) {
    marks_.reserve(decisions);
    keys_.reserve(key_bytes);
  }
  // Room for a decision on each of this many lines, each key as long as a macro key of up to eight digits
  // (a longer one grows the list as usual): decided lines are never more than the lines, and a list filled
  // from the front never touches the pages of a mapped block it does not reach.
  void reserve_for_lines(size_t lines) { reserve(lines, lines * kKeyBytes); }
  size_t key_bytes() const { return keys_.size(); }
  // The decisions of `parts` (each ascending by line, no line in two of them) in one list, ascending.
  static DedupDecisions merged(std::span<DedupDecisions> parts);

 private:
  struct Mark {
    uint32_t line;
    uint32_t key_end;  // where its key ends in `keys_`; it begins where the one before ends
  };
  static constexpr size_t kKeyBytes = 10;  // "$M" and eight digits
  std::vector<Mark, utils::PageAllocator<Mark>> marks_;
  std::vector<char, utils::PageAllocator<char>> keys_;
};

// Pieces the parallel road cuts a text into (each 256 KiB to 5 MiB), whatever the thread count.
inline constexpr size_t kParallelPieces = 16;

// Numbers the path, package, macro and flag keys of a document again, from 1 per kind, stepping over
// numbers the manager holds reserved; every token and value is rewritten to match. Keys in `drawn` (lists
// read one after the other, as the parallel road's chunks drew them) take their numbers first, in that
// order, each drawn number taking one whether or not the document keeps it (as one thread drawing them in
// that order numbers them); the rest follow in the order the tokens (then the values of keys already
// numbered) first name them.
// `uses`, when given, is put in the renamed maps' order.
void renumber_keys_in_order(output::CompressionOutput& out, const dictionary_manager::DictionaryManager& manager,
                            std::span<const std::vector<dictionary_manager::KeyDraw>> drawn = {},
                            EntryUses* uses = nullptr);
// The bounds of the numbers the chunks drew, per kind: the least number drawn, and the least, the greatest
// and the count of the numbers of keys that live only in the text. Read off the draws beside the join, they
// spare the renumbering a pass over every draw of its own.
struct KeyDrawBounds {
  std::array<uint64_t, dictionary_manager::kKeyKindCount> least;
  std::array<uint64_t, dictionary_manager::kKeyKindCount> first_unstored;
  std::array<uint64_t, dictionary_manager::kKeyKindCount> last_unstored;
  std::array<size_t, dictionary_manager::kKeyKindCount> unstored{};

  static KeyDrawBounds of(std::span<const std::vector<dictionary_manager::KeyDraw>> drawn);
};

// drop_unreferenced_entries, then renumber_keys_in_order with the uses it returns, in one pass over the
// tokens: the document and the uses are the same. `naming`, when given, gets the indexes of the tokens that
// may name a key, in order: every reference and every text with a '$' word of a path, package, macro,
// directory or flag key's kind ("$P", "$PK", "$M", "$D", "$C"), named or not. No other token names one.
// `bounds`, when given, are KeyDrawBounds::of(drawn); `token_bytes`, when given, the bytes of the tokens'
// texts in all. `reindexed`, when given, gets the maps as they are left, indexed (the renumbering knows every
// new key, and no map is read again for them).
EntryUses drop_unreferenced_and_renumber(output::CompressionOutput& out,
                                         const dictionary_manager::DictionaryManager& manager,
                                         std::span<const std::vector<dictionary_manager::KeyDraw>> drawn = {},
                                         std::vector<size_t>* naming = nullptr,
                                         const KeyDrawBounds* bounds = nullptr,
                                         std::optional<uint64_t> token_bytes = std::nullopt,
                                         std::optional<KeyedMaps>* reindexed = nullptr);

// The chunk outcome of the parallel road.
struct ChunkResult {
  // Fused, all owned; in pages of their own, as a worker makes them and the caller frees them at the join.
  std::vector<Token, utils::PageAllocator<Token>> tokens;
  // The bytes of the tokens' texts, counted by the worker while they are at hand: the join moves them unread.
  uint64_t text_bytes = 0;
  std::optional<std::string> base_timestamp;  // set when the chunk converted a stamp
  metrics::DispatchMetricsDelta delta;
  std::vector<dictionary_manager::KeyDraw> draws;  // the keys the chunk asked for, in its order
};

class CompressionPipeline {
 public:
  CompressionPipeline(PipelineConfig config, plugin_dispatcher::PluginList plugins, metrics::MetricsCollector metrics);
  CompressionPipeline(const CompressionPipeline&) = delete;
  CompressionPipeline& operator=(const CompressionPipeline&) = delete;

  // Whether the caller keeps the text it hands in for as long as it keeps the document made of it.
  enum class CallerText {
    EndsWithCall,      // the document owns every byte it holds
    OutlivesDocument,  // the document's texts may read the caller's text where it lies
  };
  CompressOutcome compress_str(std::string_view text, CallerText caller_text = CallerText::EndsWithCall);
  CompressOutcome compress_stream(const stream_reader::StreamReader& reader);

  // Every run of adjacent Text tokens becomes one Text; other tokens end a run. A run whose texts are
  // views of `in_place` that follow one another there becomes one view of those bytes; every other run
  // is copied into a text it owns.
  static std::vector<Token> merge_adjacent_tokens_static(std::vector<Token> tokens, std::string_view in_place = {});
  // The same, a long list's parts joined on the pool.
  static std::vector<Token> merge_adjacent_tokens_on_pool(std::vector<Token> tokens, std::string_view in_place = {});
  // The same on a parallel chunk's list, for the runs between its first and its last other token only:
  // those are whole runs of the document too, while the runs at the chunk's ends may go on in the
  // chunks beside it.
  static void merge_inner_text_runs(std::vector<Token, utils::PageAllocator<Token>>& tokens,
                                    std::string_view in_place = {});
  // The same, with empty Text tokens dropped; a lone borrowed Text is left where it lies.
  static std::vector<Token> fuse_tokens_local(std::vector<Token> tokens);

  const metrics::MetricsCollector& metrics() const { return metrics_; }
  const plugin_dispatcher::PluginDispatcher& dispatcher() const { return dispatcher_; }
  const PipelineConfig& config() const { return config_; }
  const std::shared_ptr<dictionary_manager::DictionaryManager>& dict_manager() const { return manager_; }

  // Threads the parallel road's chunks run on at most, and the other roads' passes over the whole text;
  // 0 means the pool's current concurrency. The chunks and the passes' pieces, and so the document, do
  // not depend on it.
  void set_parallel_threads(size_t threads) { parallel_threads_ = threads; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Road;

  // compress_stream's work, run with the calling thread taking up this call's pool tasks only.
  CompressOutcome compress_own_tasks(const stream_reader::StreamReader& reader);
  // Whether a text of `size` bytes takes the parallel road (one of 4 GiB or more once unwrapped and
  // redacted takes the sequential road all the same).
  bool parallel_for_size(uint64_t size) const;

  // The document as the text the roads read (unwrapped, redacted, escaped), one text token, when it
  // would read as many model tokens as the caller's `input`, or more; that token reads `work` where it lies
  // when `work` is `in_place` and no escape changed it.
  // `beside`, when given, counts `input` (see document_reads_less_than).
  void keep_reading_bound(output::CompressionOutput& out, std::string_view input, std::string_view work,
                          std::string_view in_place, InputReadsBeside* beside = nullptr);

  // `text` is the document as the roads read it; `input_size` the size of the caller's text.
  // `raw` is the caller's text, `work` the same unwrapped and redacted: a skin is peeled off the text as it
  // arrived, and what is compressed is read redacted. `nothing_unwrapped`: `work` is `raw` redacted as it
  // stands.
  CompressionOutput try_two_tier_compress(std::string_view raw, std::string_view work, uint64_t input_size,
                                          bool nothing_unwrapped);
  std::optional<std::vector<Token>> compress_inner_body(std::string_view text, const std::string& prefix,
                                                        std::string_view body, Road& road);
  std::optional<std::string_view> document_dispatch_seed(std::string_view text) const;
  CompressionOutput compress_sequential(const stream_reader::StreamReader& reader,
                                        std::optional<std::string_view> seed);
  struct PreparedChunks;
  struct ParallelLeftovers;
  // `prepared`, when given, holds the text's chunks as cut and hashed with no document region; `arena`, when
  // given, is the call's own (its threads set). `input_reads`, when given, is started once the chunks are done.
  // `left`, when given, gets what the road read no more once the document is made (see ParallelLeftovers):
  // the caller lets it go beside its next steps rather than this thread before it returns.
  CompressionOutput compress_stream_parallel(const stream_reader::StreamReader& reader,
                                             std::optional<std::string_view> seed, Clock::time_point start,
                                             PreparedChunks* prepared, tbb::task_arena* arena,
                                             InputReadsBeside* input_reads = nullptr,
                                             ParallelLeftovers* left = nullptr);
  // The cross-chunk deduplication of the parallel road, run over the chunks in input order.
  class ReferencePass {
   public:
    // Passes that decide the lines at once, each on the hashes of its share.
    static constexpr size_t kShares = 16;
    // The share a line hash is decided in: by the bits the dictionary manager picks a text's shard by (the
    // line hash is the text hash it uses), so two shares seldom wait for one shard lock; any split gives
    // the same decisions. Not the high bits: the sets of a pass place a hash by those.
    static constexpr size_t share_of(uint64_t hash) { return static_cast<size_t>((hash >> 7) & (kShares - 1)); }

    // The lines of one chunk that may become references, hashed: any thread may read a chunk so.
    struct HashedLines {
      // A chunk holds fewer than 2^32 lines, and a line read in place lies in its chunk's first 4 GiB:
      // one that does not is kept in `owned` (as a line read otherwise is), so a line weighs 24 bytes, where
      // 64-bit places made it 40 (and a text of short lines keeps nearly one per line until it is decided).
      struct Line {
        uint64_t hash;
        uint32_t index;  // among the chunk's lines
        uint32_t begin;  // in the chunk's text, or in `owned` when `is_owned`
        uint32_t size;   // of a line read in place
        bool is_owned;
      };
      static_assert(sizeof(Line) == 24);
      std::vector<Line, utils::PageAllocator<Line>> lines;
      std::vector<std::string> owned;  // lines whose text as read is not a piece of the chunk's text
      // The places in `lines` of each share's lines, in order.
      std::array<std::vector<uint32_t, utils::PageAllocator<uint32_t>>, kShares> by_share;

      // Lets go of the lists' memory once no pass reads them again: the pages of a list mapped alone go
      // back to the system while the list stays mapped (utils::release_pages), to be unmapped when the
      // lines are dropped; a smaller list is freed. The lists must not be read after.
      void release_lists() noexcept;
    };
    // One chunk's decisions as each share's pass made them: merged, they are the chunk's decisions.
    using SharedDecisions = std::array<DedupDecisions, kShares>;

    explicit ReferencePass(const CompressionPipeline& pipeline);
    // The lines of a chunk long enough to become references, outside document regions. `first_line` is
    // the number of the chunk's first line in the whole text; `text`, the chunk as prepared, is valid UTF-8.
    HashedLines hash_lines(std::string_view text, const stream_reader::FileMetadata* metadata,
                           uint64_t first_line, const std::vector<text_slicer::DocumentRegion>& regions) const;
    // The lines of the next chunk that become references (by index among its lines), with their keys.
    DedupDecisions decide(std::string_view text, const HashedLines& hashed);
    // Every chunk's decisions, the lines shared out by hash among passes that run on the pool, each
    // share's pass reading the chunks in input order. `decided(i, parts)` is called on the pool with chunk
    // i's decisions as each share's pass made them (merged, they are the chunk's decisions) once every
    // share has passed the chunk and the passes are sure to stay within their limits, while later chunks
    // are still being decided; no pass reads chunk i's hashed lines after that call. False, with no call
    // made, when one of the pass's limits could be reached (more lines than its set of first sightings
    // holds, as many keys as it may give): the chunks are then decided in order by one pass.
    static bool decide_by_hash(const CompressionPipeline& pipeline, std::span<const utils::CowText> texts,
                               std::span<const HashedLines> hashed,
                               const std::function<void(size_t, SharedDecisions&)>& decided);

   private:
    // One line of a chunk: its key appended to `decisions` when it becomes a reference.
    void decide_line(std::string_view text, const HashedLines& hashed, const HashedLines::Line& line,
                     DedupDecisions& decisions);

    const CompressionPipeline& pipeline_;
    dedup_engine::DedupEngine dedup_;
    dictionary_engine::DictionaryEngine dict_;
    dedup_engine::TextPredicate keep_out_;  // texts some plugin must see in every copy
  };
  // The parallel road's chunks of a text, each read for stamps, prepared and its lines hashed: what the
  // reference pass and the chunks' roads read. The cuts keep `keep_whole` whole and the hashed lines leave
  // `regions` out: with none, the chunks depend on the text alone, and may be made while its regions are
  // looked for.
  struct PreparedChunks {
    std::vector<stream_reader::SliceInput> chunks;
    std::optional<timestamp_converter::UtcInstant> base;  // the text's first stamp
    std::vector<utils::CowText> texts;
    std::vector<ReferencePass::HashedLines> hashed;
  };
  // What the parallel road reads no more once its document is made, still mapped: the chunks' lists of the
  // keys they drew, and their hashed lines' and tokens' lists, the latter two emptied and their pages given
  // back already (utils::release_pages). Unmapping a list takes the process's map from every other thread's
  // page faults, and most of these are lists of pages mapped alone: they are unmapped beside the reading
  // bound, whose count faults next to nothing, not while the chunks, the join and the steps that finish the
  // document fill fresh pages.
  struct ParallelLeftovers {
    std::vector<std::vector<dictionary_manager::KeyDraw>> drawn;
    std::vector<ReferencePass::HashedLines> hashed;
    std::vector<decltype(ChunkResult::tokens)> token_lists;
    bool empty() const noexcept { return drawn.empty() && hashed.empty() && token_lists.empty(); }
  };
  PreparedChunks prepare_chunks(const stream_reader::StreamReader& reader,
                                std::span<const std::pair<size_t, size_t>> keep_whole,
                                const std::vector<text_slicer::DocumentRegion>& regions) const;
  // One chunk's tokens; `text` is the chunk as prepared, valid UTF-8.
  ChunkResult compress_chunk(const stream_reader::SliceInput& chunk, std::string_view text,
                             const DedupDecisions& decided, std::optional<std::string_view> seed,
                             const std::optional<timestamp_converter::UtcInstant>& base) const;

  // What the parallel road's join hands on: the keys in the order the chunks drew them (the document's are
  // numbered again), and the dictionary, taken from the manager while the tokens were joined, their runs
  // of texts joined already.
  struct Joined {
    std::span<const std::vector<dictionary_manager::KeyDraw>> drawn;  // each chunk's draws, in chunk order
    KeyDrawBounds bounds;  // KeyDrawBounds::of(drawn)
    uint64_t token_bytes = 0;  // the joined tokens' text bytes, added up as they were joined
    dictionary_engine::Dictionary dictionary;
  };
  // The pieces every road ends with.
  CompressionOutput finish(std::vector<Token> tokens, uint64_t input_size, uint64_t slice_count,
                           std::optional<std::string> base_timestamp, Clock::time_point start, bool add_slices,
                           Joined* joined = nullptr);
  void apply_dispatch_metrics_delta_ref(const metrics::DispatchMetricsDelta& delta);
  // Escaped once: the text the lines of a road are read from (the document is unwrapped and redacted
  // before the road starts), then its runner stamps written short as `stamps` says. Borrows `text` when
  // nothing changes.
  utils::CowText prepare_text(std::string_view text,
                              const std::optional<timestamp_converter::RunnerStampPlan>& stamps = std::nullopt) const;
  // How the runner stamps of a whole text are written short; nothing when they stay as written (the
  // plugins declare no tags for the short form, or too few lines carry a stamp).
  std::optional<timestamp_converter::RunnerStampPlan> runner_stamp_plan(std::string_view text) const;
  // "$PL" and the plugins' record tags escaped (see utils/pipeline_marker.hpp, utils/record_tags.hpp).
  utils::CowText escape_text(utils::CowText text) const;

  PipelineConfig config_;
  std::shared_ptr<dictionary_manager::DictionaryManager> manager_;
  plugin_dispatcher::PluginDispatcher dispatcher_;
  text_slicer::TextSlicer slicer_;
  dictionary_engine::DictionaryEngine dict_engine_;
  std::shared_ptr<dedup_engine::SharedDedupEngine> shared_dedup_;
  log_reorderer::LogReorderer reorderer_;
  timestamp_converter::TimestampConverter converter_;
  content_analyzer::ContentAnalyzer analyzer_;
  metrics::MetricsCollector metrics_;
  size_t parallel_threads_ = 0;
  bool shortens_runner_stamps_ = false;  // the plugins' record tags hold the short form's tags
  std::string audit_text_;  // the redacted text of the latest call, kept for the debug-audit line
  bool kept_input_ = false;  // the latest call's document is its input as written (keep_reading_bound)
  // The document regions of the current call's text (none on the short road and while the reorderer
  // regroups lines), and their byte ranges for the cuts of the pieces.
  std::vector<text_slicer::DocumentRegion> regions_;
  std::vector<std::pair<size_t, size_t>> region_bytes_;
  // The line feeds of the current call's text, when the search for its regions counted them.
  std::optional<size_t> text_line_feeds_;
  // The text the roads of the current call read (the redacted input), alive until its document is made:
  // the roads' text tokens may read it in place until the final merge copies them out.
  std::string_view call_text_;
  // Set by compress_str for the call: the caller's text outlives the document.
  bool caller_text_outlives_document_ = false;
  // The bytes the current call's document may read in place rather than copy (see
  // merge_adjacent_tokens_static): the call's text when it is the caller's and outlives the document;
  // empty when the document owns every byte.
  std::string_view document_source_;
  utils::CallMemo* call_memo_ = nullptr;  // the current call's, shared with its chunks
};

}  // namespace ql::core::compression_pipeline
