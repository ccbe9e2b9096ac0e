// The parallel road: line-aligned chunks compressed on the oneTBB pool and joined in input order.
//
// Workers share the dispatcher and the dictionary manager (both thread-safe) and own everything else.
// The calling thread runs the in-order reference pass and hands each chunk to the pool behind it; an
// exception escaping a worker (a plugin operation that runs without containment) is carried back by
// oneTBB and rethrown here.
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <mutex>
#include <utility>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "core/compression_pipeline/road.hpp"
#include "core/utils/page_allocator.hpp"
#include "core/utils/token_estimate.hpp"

namespace ql::core::compression_pipeline {

using stream_reader::SliceInput;
using timestamp_converter::UtcInstant;

namespace {

// The first stamp the timestamp converter would rewrite, reading the lines of `text`, valid UTF-8, in order.
std::optional<UtcInstant> first_stamp(std::string_view text) {
  timestamp_converter::TimestampConverter scout;
  stream_reader::LineIterator lines(text, nullptr);
  lines.assume_valid_utf8();
  while (auto line = lines.next()) {
    const std::string_view v = line->text.view();
    if (v.empty() || v.front() != '[') continue;
    scout.extract_prefixes_and_rest(v);
    if (scout.converted_any()) return scout.base_timestamp();
  }
  return std::nullopt;
}

// The stamps of one chunk of the text (both scans by one task). The scout keeps no state before its first
// rewrite and every chunk but the last ends with a line feed, so each chunk reads the same lines as the
// whole text does there, and the earliest chunk that finds a stamp has the text's first. The scout reads
// the chunk as cut, made valid UTF-8 then: a line ends at a byte that ends any broken sequence before it,
// so each of its lines reads as that line of the text made valid alone, and its lines need no check.
struct ChunkStamps {
  std::optional<UtcInstant> first;  // the first stamp the timestamp converter would rewrite
  timestamp_converter::RunnerStampScan runner;
};
ChunkStamps scan_chunk_stamps(std::string_view text, const std::vector<SliceInput>& chunks, size_t i,
                              bool runner_stamps) {
  const size_t begin = static_cast<size_t>(chunks[i].offset);
  const size_t end = i + 1 < chunks.size() ? static_cast<size_t>(chunks[i + 1].offset) : text.size();
  const std::string_view chunk_text = text.substr(begin, end - begin);
  ChunkStamps found;
  found.first = first_stamp(chunks[i].text.view());
  if (runner_stamps) found.runner = timestamp_converter::scan_runner_stamps(chunk_text);
  return found;
}

std::optional<UtcInstant> first_stamp(const std::vector<ChunkStamps>& found) {
  for (const ChunkStamps& stamps : found) {
    if (stamps.first) return stamps.first;
  }
  return std::nullopt;
}

// How each chunk writes the runner stamps: the plan of the whole text, its base named by the chunk that
// holds the text's first stamped line.
std::vector<std::optional<timestamp_converter::RunnerStampPlan>> chunk_stamp_plans(
    const std::vector<ChunkStamps>& scanned) {
  std::vector<std::optional<timestamp_converter::RunnerStampPlan>> plans(scanned.size());
  size_t lines = 0;
  std::optional<size_t> naming;
  for (size_t i = 0; i < scanned.size(); ++i) {
    lines += scanned[i].runner.lines;
    if (!naming && scanned[i].runner.first) naming = i;
  }
  if (lines < 2) return plans;
  for (size_t i = 0; i < plans.size(); ++i) {
    plans[i] = timestamp_converter::RunnerStampPlan{*scanned[*naming].runner.first, i == *naming};
  }
  return plans;
}

// The least key number of the parallel road. Its workers draw numbers in whatever order they run, and a
// rewrite is judged with its keys written out, so a key's width must not depend on that order: every
// number of the call has as many digits as this power of ten, with room above it for a key every 16
// bytes of text and a partly used block on each of 256 threads. The keys are numbered again after
// the join.
uint64_t first_key_number(size_t text_bytes) {
  constexpr uint64_t kUnusedBlocks = 256 * dictionary_manager::kIdBlockSize;
  uint64_t first = 100000;
  while (9 * first <= text_bytes / 16 + kUnusedBlocks) first *= 10;
  return first;
}


// Lets go of a list's memory: the pages of a list mapped alone go back to the system while it stays mapped
// (utils::release_pages), to be unmapped when the list is dropped; a smaller list is freed. Its elements
// must be gone already.
template <typename T>
void release_list(std::vector<T, utils::PageAllocator<T>>& list) noexcept {
  const size_t bytes = list.capacity() * sizeof(T);
  if (bytes >= utils::kMappedBlockBytes) {
    utils::release_pages(list.data(), bytes);
  } else {
    std::vector<T, utils::PageAllocator<T>>().swap(list);
  }
}

// The chunks' lists of tokens as they are let go by the join, and the tasks that empty them: the caller
// waits for those once the document is made, not the join, whose list they no longer touch.
struct ChunkListsLetGo {
  std::vector<decltype(ChunkResult::tokens)> gone;
  tbb::task_group group;
};

// The chunks' tokens in order, in one list, every run of texts joined. Each chunk joined its inner runs on
// its worker: only the runs at the chunks' ends are left, each the texts after one chunk's last other token,
// every token of the chunks of texts alone after it, and the texts before the next chunk's first other
// token. Those runs are joined on the pool, one task each, and the list is then written in order.
// Runs that lie in `in_place` stay there (see CompressionPipeline::merge_adjacent_tokens_static). The
// tokens' text bytes are put in `bytes`. Each chunk's list is let go in `letting_go` once its tokens are
// moved.
std::vector<Token> join_chunk_tokens(std::vector<ChunkResult>& results, size_t total, std::string_view in_place,
                                     uint64_t& bytes, ChunkListsLetGo& letting_go) {
  struct TokenSpan {
    size_t chunk, begin, end;
  };
  // Each run at the chunks' ends, as the spans of the chunks it takes in order; the list as runs and the
  // chunks' middles in turn: run 0, the middle of the first chunk that has one, run 1, ...
  std::vector<std::vector<TokenSpan>> runs(1);
  std::vector<TokenSpan> middles;  // from a chunk's first other token to one past its last
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& chunk_tokens = results[i].tokens;
    const auto [lead, tail] = other_token_bounds(chunk_tokens);
    if (lead != 0) runs.back().push_back({i, 0, lead});
    if (lead == chunk_tokens.size()) continue;
    middles.push_back({i, lead, tail});
    runs.emplace_back();
    if (tail != chunk_tokens.size()) runs.back().push_back({i, tail, chunk_tokens.size()});
  }
  std::vector<std::vector<Token>> joined(runs.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, runs.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t r = range.begin(); r != range.end(); ++r) {
      for (const TokenSpan& span : runs[r]) {
        auto& chunk_tokens = results[span.chunk].tokens;
        for (size_t t = span.begin; t != span.end; ++t) joined[r].push_back(std::move(chunk_tokens[t]));
      }
      joined[r] = CompressionPipeline::merge_adjacent_tokens_static(std::move(joined[r]), in_place);
    }
  });
  // Joining keeps every byte: the tokens' text bytes are those the chunks counted.
  bytes = 0;
  for (const ChunkResult& r : results) bytes += r.text_bytes;
  // A chunk's list is let go once the last of its tokens is moved: taken out of its result, not cleared,
  // which would keep its room until the join ends. Its tokens are destroyed and its pages given back on the
  // pool while this thread moves on to the next chunk's. Its block stays mapped: unmapping it would take
  // the process's map from the page faults of this thread, filling the joined list, and of the tasks
  // mapping that list in ahead of it (see ParallelLeftovers).
  auto& gone = letting_go.gone;
  gone.resize(results.size());
  auto let_go = [&](size_t chunk) {
    gone[chunk] = std::move(results[chunk].tokens);
    letting_go.group.run([&gone, chunk] {
      gone[chunk].clear();
      release_list(gone[chunk]);
    });
  };
  for (size_t i = 0, m = 0; i < results.size(); ++i) {
    if (m < middles.size() && middles[m].chunk == i) {
      ++m;
    } else {
      let_go(i);
    }
  }
  std::vector<Token> tokens;
  tokens.reserve(total);
  // The tasks that map the list in ahead of this thread: they are done before the list leaves the join.
  tbb::task_group mapping;
  const GroupCallOff mapping_call_off(mapping);
  // The list's pages are mapped in on the pool a stretch ahead of this thread as it fills them, not one
  // fault at a time by this thread; nor all at once before it starts, which would hold the list whole
  // beside the chunks' lists, let go only as it fills.
  const size_t list_bytes = total * sizeof(Token);
  const size_t stretch = std::max<size_t>(size_t{256} << 10, list_bytes / 8);
  size_t mapped = 0;  // bytes of the list mapped in, or being mapped
  auto map_ahead = [&] {
    const size_t filled = tokens.size() * sizeof(Token);
    if (mapped >= list_bytes || filled + stretch / 2 < mapped) return;
    const size_t from = std::max(mapped, filled);
    mapped = std::min(list_bytes, from + stretch);
    char* at = reinterpret_cast<char*>(tokens.data()) + from;
    mapping.run([at, bytes = mapped - from] { utils::map_in_ahead(at, bytes); });
  };
  // How often, in tokens moved, this thread looks whether to map more in.
  constexpr size_t kLookEvery = 4096;
  auto take = [&](Token& t) {
    tokens.push_back(std::move(t));
    if (tokens.size() % kLookEvery == 0) map_ahead();
  };
  auto take_run = [&](size_t r) {
    for (Token& t : joined[r]) take(t);
    std::vector<Token>().swap(joined[r]);
  };
  map_ahead();
  for (size_t m = 0; m < middles.size(); ++m) {
    take_run(m);
    const TokenSpan& middle = middles[m];
    auto& chunk_tokens = results[middle.chunk].tokens;
    for (size_t t = middle.begin; t != middle.end; ++t) take(chunk_tokens[t]);
    let_go(middle.chunk);
  }
  take_run(middles.size());
  mapping.wait();
  return tokens;
}

}  // namespace

CompressionPipeline::PreparedChunks CompressionPipeline::prepare_chunks(
    const stream_reader::StreamReader& reader, std::span<const std::pair<size_t, size_t>> keep_whole,
    const std::vector<text_slicer::DocumentRegion>& regions) const {
  PreparedChunks out;
  // The chunks depend on the text alone, never on the pool: the same text is cut at the same places
  // whatever the thread count, so its paragraphs and so its document are the same.
  out.chunks = reader.split_for_parallel(kParallelPieces, keep_whole);
  const std::vector<SliceInput>& chunks = out.chunks;
  // Each chunk's stamps are read, its text prepared and its lines cut and hashed by one task: the hashes
  // are what the in-order reference pass decides by. A chunk without a runner stamp is prepared as soon
  // as it is read, as no plan changes it (escaping only adds backslashes, so it starts no line with a
  // stamp); one with such a stamp waits for the plan, which the chunk holding the text's first stamped
  // line names.
  std::vector<ChunkStamps> scanned(chunks.size());
  out.texts.resize(chunks.size());
  out.hashed.resize(chunks.size());
  const ReferencePass hasher(*this);
  auto prepare_and_hash = [&](size_t i, const std::optional<timestamp_converter::RunnerStampPlan>& plan) {
    StepSpan span("prepare_and_hash_chunk");
    out.texts[i] = prepare_text(chunks[i].text.view(), plan);
    out.hashed[i] = hasher.hash_lines(out.texts[i].view(), chunks[i].metadata, chunks[i].line_number, regions);
  };
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      scanned[i] = scan_chunk_stamps(reader.text(), chunks, i, shortens_runner_stamps_);
      if (scanned[i].runner.lines == 0) prepare_and_hash(i, std::nullopt);
    }
  });
  out.base = first_stamp(scanned);
  const auto waits_for_plan = [](const ChunkStamps& chunk) { return chunk.runner.lines != 0; };
  if (std::ranges::none_of(scanned, waits_for_plan)) return out;
  const auto stamps = chunk_stamp_plans(scanned);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks.size(), 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end(); ++i) {
      if (waits_for_plan(scanned[i])) prepare_and_hash(i, stamps[i]);
    }
  });
  return out;
}

CompressionOutput CompressionPipeline::compress_stream_parallel(const stream_reader::StreamReader& reader,
                                                                std::optional<std::string_view> seed,
                                                                Clock::time_point start, PreparedChunks* prepared,
                                                                tbb::task_arena* arena, InputReadsBeside* input_reads,
                                                                ParallelLeftovers* left) {
  StepSpan span("compress_stream_parallel");
  // The road's pool work runs on the call's own arena when its threads are set.
  const auto on_arena = [&](const auto& work) { run_on_arena(arena, work); };
  std::optional<StepSpan> step(std::in_place, "split_stamps_prepare_hash_lines");
  PreparedChunks made;
  if (prepared == nullptr) {
    on_arena([&] { made = prepare_chunks(reader, region_bytes_, regions_); });
    prepared = &made;
  }
  const std::vector<SliceInput>& chunks = prepared->chunks;
  const std::optional<UtcInstant> base = prepared->base;
  std::vector<utils::CowText>& texts = prepared->texts;
  std::vector<ReferencePass::HashedLines>& hashed = prepared->hashed;
  manager_->number_from(first_key_number(reader.text().size()));

  // Which copies of repeated lines become references is decided as one pass over the lines in input
  // order would, as the sequential road reads them: the lines, cut and hashed on the pool above, are
  // decided by hash on the pool too, and the chunks compressed. On a text so large that the pass's
  // limits come into play, the decisions run in order on this thread instead, each chunk handed to the
  // pool as soon as its part is done.
  metrics_.start_module("plugin_dispatcher");
  std::vector<DedupDecisions> decisions(chunks.size());
  std::vector<ChunkResult> results(chunks.size());
  auto compress_one = [&](size_t i) {
    results[i] = compress_chunk(chunks[i], texts[i].view(), decisions[i], seed, base);
    // The chunk's tokens own their texts: what it was read from goes now, not at the join.
    texts[i] = utils::CowText();
    decisions[i] = DedupDecisions();
  };
  step.emplace("hash_decide_compress");
  auto run_chunks = [&] {
    {
      // A chunk is compressed on the pool once its decisions are done, by a thread that finds no share's
      // pass left to take: the chunks run while the last passes still decide the rest.
      StepSpan deciding("decide_and_compress_chunks");
      const bool by_hash = ReferencePass::decide_by_hash(
          *this, texts, hashed, [&](size_t i, ReferencePass::SharedDecisions& parts) {
            // The chunk's hashed lines are read no more: their memory goes now, before the chunk's work
            // takes its own, not once every chunk is done.
            hashed[i].release_lists();
            decisions[i] = DedupDecisions::merged(parts);
            compress_one(i);
          });
      if (by_hash) {
        // The lists' blocks, emptied as each chunk was decided, are unmapped once the pool's work is done,
        // not as each chunk is: unmapping memory stops every other thread's page faults meanwhile. The
        // caller unmaps them beside the reading bound when it takes what the road leaves.
        if (left != nullptr) {
          left->hashed = std::move(hashed);
        } else {
          hashed = {};
        }
        return;
      }
    }
    tbb::task_group group;
    const GroupCallOff call_off(group);
    ReferencePass pass(*this);
    for (size_t i = 0; i < chunks.size(); ++i) {
      decisions[i] = pass.decide(texts[i].view(), hashed[i]);
      hashed[i] = {};
      group.run([&, i] { compress_one(i); });
    }
    group.wait();
  };
  on_arena(run_chunks);

  step.emplace("join");
  // Every chunk has drawn its keys: the dictionary is taken from the manager on the pool while the chunks'
  // tokens are joined on this thread.
  Joined joined;
  std::optional<std::string> base_timestamp;
  std::vector<Token> tokens;
  uint64_t token_bytes = 0;
  uint64_t dictionary_bytes = 0;
  std::vector<std::vector<dictionary_manager::KeyDraw>> draws(results.size());
  // The chunks' draws are read beside the join too, for the bounds of the numbers drawn.
  for (size_t i = 0; i < results.size(); ++i) draws[i] = std::move(results[i].draws);
  // The chunks' lists are freed on the pool from the join on, while the document is finished.
  ChunkListsLetGo letting_go;
  const GroupCallOff letting_go_call_off(letting_go.group, arena);
  on_arena([&] {
    tbb::task_group taking;
    taking.run([&] {
      StepSpan taking_span("snapshot_beside_join");
      joined.dictionary = manager_->take_snapshot();
      dictionary_bytes = dictionary_reading_bytes(joined.dictionary);
    });
    taking.run([&] { joined.bounds = KeyDrawBounds::of(draws); });
    size_t total = 0;
    for (const ChunkResult& r : results) {
      if (!base_timestamp && r.base_timestamp) base_timestamp = r.base_timestamp;
      total += r.tokens.size();
    }
    for (const ChunkResult& r : results) apply_dispatch_metrics_delta_ref(r.delta);
    metrics_.end_module("plugin_dispatcher");

    tokens = join_chunk_tokens(results, total, document_source_, token_bytes, letting_go);
    step.emplace("snapshot_wait");
    taking.wait();
  });
  step.reset();
  // The input's count for the reading bound goes beside the steps that finish the document (after the join,
  // whose snapshot of the dictionary takes the pool's threads), when the document is to be counted whole:
  // its tokens as joined say so, the renumbering and the inlining seldom change that. Nor do they make the
  // document longer (the inlining takes an entry's line out for each value it puts in a text), and the
  // input's count is needed only while it reads no more than the document's bytes.
  if (input_reads != nullptr && counted_whole(token_bytes, reader.text().size())) {
    input_reads->start(token_bytes + dictionary_bytes);
  }
  // The keys are numbered in the order the chunks, read one after the other, asked for them: as the
  // sequential road draws them. Each chunk's list is read where it lies, not copied into one.
  joined.drawn = draws;
  joined.token_bytes = token_bytes;
  CompressionOutput out;
  // The input's count runs on the same arena: isolated, this thread takes none of its parts while it waits
  // for the steps' own work, whose next step it holds up (the pool's other threads take them).
  on_arena([&] {
    tbb::this_task_arena::isolate(
        [&] { out = finish(std::move(tokens), reader.source_size(), 0, std::move(base_timestamp), start, false, &joined); });
    letting_go.group.wait();
  });
  // The draws' lists of a long text are long, each unmapped as it goes (which stops every other thread's
  // page faults meanwhile): a few milliseconds of this thread, which the caller spends on the reading
  // bound while the pool lets them go, with the chunks' emptied lists.
  if (left != nullptr) {
    left->drawn = std::move(draws);
    left->token_lists = std::move(letting_go.gone);
  }
  return out;
}

CompressionPipeline::ReferencePass::ReferencePass(const CompressionPipeline& pipeline)
    : pipeline_(pipeline),
      dedup_(pipeline.config_.dedup),
      dict_(dictionary_engine::DictionaryEngine::with_manager(pipeline.manager_)),
      keep_out_([&pipeline](std::string_view copy) { return pipeline.dispatcher_.any_must_see(copy); }) {}

CompressionPipeline::ReferencePass::HashedLines CompressionPipeline::ReferencePass::hash_lines(
    std::string_view text, const stream_reader::FileMetadata* metadata, uint64_t first_line,
    const std::vector<text_slicer::DocumentRegion>& document_regions) const {
  HashedLines out;
  text_slicer::RegionCursor regions(&document_regions);
  const size_t min_bytes = dedup_.min_bytes();
  // Room for every line that may be kept, taken at once: a list this long lies in pages mapped for it,
  // and growing it step by step would map, copy and unmap again while every worker does the same (the
  // process's map lock is taken for each, and a page fault of any thread waits for it). Pages the
  // lines never reach are never touched, so they cost no memory.
  out.lines.reserve(text.size() / std::max<size_t>(min_bytes, 16) + 1);
  stream_reader::LineIterator lines(text, metadata);
  // A chunk was made valid UTF-8 when it was cut, and preparing it changes ASCII bytes only.
  lines.assume_valid_utf8();
  size_t index = 0;
  auto keep = [&](const HashedLines::Line& kept) { out.lines.push_back(kept); };
  while (auto line = lines.next()) {
    const size_t at = index++;
    if (regions.at(line->line_number + first_line - 1) != nullptr) continue;
    // A line is read with the line end the slicer writes after it, as the sequential road reads it.
    const std::string_view view = line->text.view();
    const std::string_view end = pipeline_.slicer_.line_end_of(*line);
    const size_t size = view.size() + end.size();
    if (size < min_bytes) continue;
    const size_t begin = static_cast<size_t>(line->offset);
    const bool in_place = view.data() == text.data() + begin && text.substr(begin + view.size(), end.size()) == end;
    if (in_place && begin + size <= UINT32_MAX) {
      const std::string_view read = text.substr(begin, size);
      keep({dedup_.hash_of(read), static_cast<uint32_t>(at), static_cast<uint32_t>(begin), static_cast<uint32_t>(size), false});
      continue;
    }
    std::string read(view);
    read.append(end);
    keep({dedup_.hash_of(read), static_cast<uint32_t>(at), static_cast<uint32_t>(out.owned.size()), 0, true});
    out.owned.push_back(std::move(read));
  }
  // Each line's place in its share, for the passes that decide the lines by hash: the shares counted
  // first, each list is taken once at its size rather than grown step by step.
  std::array<uint32_t, kShares> counts{};
  for (const HashedLines::Line& line : out.lines) ++counts[share_of(line.hash)];
  for (size_t s = 0; s < kShares; ++s) out.by_share[s].reserve(counts[s]);
  for (size_t at = 0; at < out.lines.size(); ++at) {
    out.by_share[share_of(out.lines[at].hash)].push_back(static_cast<uint32_t>(at));
  }
  return out;
}

void CompressionPipeline::ReferencePass::HashedLines::release_lists() noexcept {
  release_list(lines);
  for (auto& share : by_share) release_list(share);
}

DedupDecisions CompressionPipeline::ReferencePass::decide(std::string_view text, const HashedLines& hashed) {
  DedupDecisions decisions;
  decisions.reserve_for_lines(hashed.lines.size());
  for (const HashedLines::Line& line : hashed.lines) decide_line(text, hashed, line, decisions);
  return decisions;
}

void CompressionPipeline::ReferencePass::decide_line(std::string_view text, const HashedLines& hashed,
                                                     const HashedLines::Line& line,
                                                     DedupDecisions& decisions) {
  const std::string_view read = line.is_owned ? std::string_view(hashed.owned[line.begin]) : text.substr(line.begin, line.size);
  // A hash that already has a key is answered from the engine's keys, each kept with the text it stands
  // for: the manager is not asked again.
  if (auto key = dedup_.dedup_key_hashed(read, line.hash, dict_, keep_out_)) decisions.push_back(line.index, key->key);
}

// Everything the pass keeps is kept per hash (a hash seen once, a hash's key and the text it stands
// for), so the lines of one share of the hashes, read in input order by a pass of their own, are decided
// as one pass over every line decides them, as long as neither limit of the pass is reached: the set of
// hashes seen once is never emptied when the text has no more lines than the set may hold, and the
// keys all shares give together must stay below the limit on keys. The keys' numbers depend on the order the shares draw
// them, as the workers' do: the document's keys are numbered again after the join.
//
// Each share's pass reads the chunks in order; a chunk is decided once every pass has read it, and a
// thread that finds no pass left to take compresses the decided chunks meanwhile. Of the decided chunks,
// the one of the fewest references is taken first: a line decided as a reference costs next to nothing,
// so a chunk of unique lines (a system log's) takes twice what one of repeated build lines does, and the
// long chunks start first and the short ones fill in behind them.
//
// The decisions are the same however the passes fall to threads, and a chunk is handed on only once the
// keys are sure to stay below their limit: a key is a hash seen a second time, so the passes give at most
// one key for every two lines, and no more keys after a chunk than they had there and lines are left.
// Until then a decided chunk is held; when the limit is reached, no chunk has been handed on.
bool CompressionPipeline::ReferencePass::decide_by_hash(
    const CompressionPipeline& pipeline, std::span<const utils::CowText> texts, std::span<const HashedLines> hashed,
    const std::function<void(size_t, SharedDecisions&)>& decided) {
  const dedup_engine::DedupConfig& config = pipeline.config_.dedup;
  const size_t chunks = hashed.size();
  // The lines of the chunks from each one on.
  std::vector<size_t> lines_from(chunks + 1, 0);
  for (size_t i = chunks; i-- > 0;) lines_from[i] = lines_from[i + 1] + hashed[i].lines.size();
  const size_t lines = lines_from[0];
  if (lines > config.seen_limit || lines == 0) return false;

  std::vector<SharedDecisions> found(chunks);
  std::vector<std::atomic<size_t>> keys_after(chunks);  // the keys of all shares once each passed the chunk
  std::vector<std::atomic<size_t>> shares_left(chunks);
  for (auto& left : shares_left) left.store(kShares, std::memory_order_relaxed);

  // What a pass or `decided` throws (a plugin operation that runs without containment) stops the work:
  // the remaining passes and chunks are let through undone, and it is thrown here.
  std::mutex mutex;
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
  const auto guarded = [&](const auto& fn) {
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      fn();
    } catch (...) {
      const std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  };
  // The work ready to be taken, under `mutex`: the shares whose passes are not taken up yet, those of the
  // most lines first (all copies of a line fall to one share, so the shares are far from alike when a few
  // lines repeat all over the text), and the chunks handed on, with their references.
  std::vector<size_t> share_order(kShares);
  std::array<size_t, kShares> share_lines{};
  for (size_t s = 0; s < kShares; ++s) {
    share_order[s] = s;
    for (const HashedLines& chunk : hashed) share_lines[s] += chunk.by_share[s].size();
  }
  std::ranges::stable_sort(share_order, [&](size_t a, size_t b) { return share_lines[a] > share_lines[b]; });
  size_t next_share = 0;
  size_t passes_done = 0;
  struct Decided {
    size_t references, chunk;
    auto operator<=>(const Decided&) const = default;
  };
  std::vector<Decided> handed_on;
  bool sure = lines / 2 < config.known_limit;
  std::vector<Decided> held;  // chunks decided before the keys were sure to stay below their limit
  // A thread that finds neither a pass nor a chunk while passes still read waits here for the chunks they
  // hand on, woken by the pass that hands them on. It is not given back to the pool: a worker that found
  // no task there went to sleep, and on a busy machine it was woken only milliseconds after the chunks
  // were handed on, while they waited; nor does it spin.
  std::condition_variable more_work;
  const auto take_chunk = [&](size_t i) {
    guarded([&] {
      // The chunk's work waits for nothing but itself: isolated, this thread takes no share's pass
      // meanwhile (whose keys would be noted as the chunk's draws).
      tbb::this_task_arena::isolate([&] { decided(i, found[i]); });
    });
  };
  const auto run_pass = [&](size_t s) {
    ReferencePass pass(pipeline);
    // The share's lines are counted: its set of first sightings is laid out for them at once.
    pass.dedup_.reserve_sightings(share_lines[s]);
    for (size_t i = 0; i < chunks; ++i) {
      guarded([&] {
        // The chunk's decisions are made in a list of this pass's own and put in place once: the shares'
        // lists of one chunk lie side by side, and a pass writing its list there with every decision would
        // take the cache line from the passes beside it as often.
        DedupDecisions part;
        part.reserve_for_lines(hashed[i].by_share[s].size());
        for (uint32_t at : hashed[i].by_share[s]) pass.decide_line(texts[i].view(), hashed[i], hashed[i].lines[at], part);
        found[i][s] = std::move(part);
        keys_after[i].fetch_add(pass.dedup_.known_size(), std::memory_order_relaxed);
      });
      if (shares_left[i].fetch_sub(1, std::memory_order_acq_rel) != 1) continue;
      size_t readied = 0;
      {
        const std::lock_guard lock(mutex);
        size_t references = 0;
        for (const DedupDecisions& part : found[i]) references += part.size();
        held.push_back({references, i});
        if (!sure && keys_after[i].load(std::memory_order_relaxed) + lines_from[i + 1] < config.known_limit) sure = true;
        if (sure) {
          handed_on.insert(handed_on.end(), held.begin(), held.end());
          readied = held.size();
          held.clear();
        }
      }
      if (readied == 1) more_work.notify_one();
      if (readied > 1) more_work.notify_all();
    }
  };
  // Each of the call's threads takes passes, then chunks, until none are left: the threads that ended
  // their passes first do not wait for the passes taken up last, and the chunks of the text's start run
  // while those passes still read the rest. A thread that joins late finds what is left, or nothing.
  const auto work = [&] {
    while (true) {
      size_t s = kShares;
      size_t i = 0;
      {
        std::unique_lock lock(mutex);
        more_work.wait(lock, [&] { return next_share < kShares || !handed_on.empty() || passes_done == kShares; });
        if (next_share < kShares) {
          s = share_order[next_share++];
        } else if (!handed_on.empty()) {
          const auto first = std::ranges::min_element(handed_on);
          i = first->chunk;
          *first = handed_on.back();
          handed_on.pop_back();
        } else {
          return;  // every pass has read every chunk, and every chunk handed on is taken
        }
      }
      if (s == kShares) {
        take_chunk(i);
        continue;
      }
      {
        StepSpan span("share_pass");
        // Whatever the pass throws, it is counted done: the threads waiting for chunks are let go.
        guarded([&] { run_pass(s); });
      }
      bool last = false;
      {
        const std::lock_guard lock(mutex);
        last = ++passes_done == kShares;
      }
      // The threads waiting for chunks end once the last pass is done and none is left.
      if (last) more_work.notify_all();
    }
  };
  tbb::task_group group;
  const GroupCallOff call_off(group);
  const size_t threads = std::min<size_t>(kShares, static_cast<size_t>(std::max(1, tbb::this_task_arena::max_concurrency())));
  for (size_t t = 1; t < threads; ++t) group.run(work);
  group.run_and_wait(work);
  if (failure) std::rethrow_exception(failure);
  // Keys drawn meanwhile that no line names are left out of the document with every other unnamed entry.
  return sure;
}

DedupDecisions DedupDecisions::merged(std::span<DedupDecisions> parts) {
  DedupDecisions out;
  size_t n = 0;
  size_t bytes = 0;
  for (const DedupDecisions& part : parts) {
    n += part.size();
    bytes += part.key_bytes();
  }
  out.reserve(n, bytes);
  if (n == 0) return out;
  // Each part is in order already, and no line is in two of them: the part of each line is noted by line,
  // and the lines read in order take their keys from their parts in turn (one look per line, not one per
  // part for each decision).
  uint32_t last = 0;
  for (const DedupDecisions& part : parts) {
    if (!part.empty()) last = std::max(last, part.line(part.size() - 1));
  }
  constexpr uint32_t kNoPart = UINT32_MAX;
  std::vector<uint32_t> part_of(size_t{last} + 1, kNoPart);
  for (size_t p = 0; p < parts.size(); ++p) {
    for (size_t i = 0; i < parts[p].size(); ++i) part_of[parts[p].line(i)] = static_cast<uint32_t>(p);
  }
  std::vector<size_t> next(parts.size(), 0);
  for (uint32_t line = 0; line <= last; ++line) {
    const uint32_t p = part_of[line];
    if (p == kNoPart) continue;
    out.push_back(line, parts[p].key(next[p]));
    if (++next[p] == parts[p].size()) parts[p] = DedupDecisions();
  }
  return out;
}

ChunkResult CompressionPipeline::compress_chunk(const SliceInput& chunk, std::string_view text,
                                                const DedupDecisions& decided,
                                                std::optional<std::string_view> seed,
                                                const std::optional<UtcInstant>& base) const {
  StepSpan span("compress_chunk");
  const utils::CallMemoScope memo_scope(call_memo_);
  // The chunk's plugin failures blacklist within the chunk alone: which chunks ran before it depends on
  // the threads.
  const plugin_dispatcher::PluginDispatcher::FailureScope failures(dispatcher_);
  dictionary_engine::DictionaryEngine dict = dictionary_engine::DictionaryEngine::with_manager(manager_);
  text_slicer::TextSlicer slicer = text_slicer::TextSlicer::with_dict_manager(
      manager_, config_.slicer_skip_blank_lines, text_slicer::slicing_mode_from_u8(config_.slicer_mode));
  slicer.set_exact_line_ends(true, /*lone_cr_as_lf=*/true);
  // The chunk's text outlives its slices: a paragraph of it is read there, not copied.
  const text_slicer::LineSourceScope source(slicer, text);
  timestamp_converter::TimestampConverter converter;
  if (base) converter.seed_base_timestamp(*base);

  ChunkResult out;
  // Room for the chunk's tokens taken at once, for the reason the hashed lines' is: a token for every
  // 16 bytes of text is more than real text gives, and the list grows as usual past that.
  out.tokens.reserve(text.size() / 16 + 16);
  {
    dictionary_manager::DrawLog draws(*manager_);
    Road road(dispatcher_, analyzer_, dict, converter, slicer, nullptr, config_.dedup, seed, metrics_.enabled());
    road.decided = &decided;
    road.regions = text_slicer::RegionCursor(&regions_);
    road.stable = call_text_;
    // The road's list stays short: once it holds kHandOn tokens, everything up to its last token that is
    // not a text is fused and moved on to the chunk's list. Fusing joins runs of texts, which never reach
    // across such a token, so the parts fuse as the whole list would. The road's list is this worker's
    // memory and is used again by its next chunk; the chunk's list lies in pages of its own.
    constexpr size_t kHandOn = 512;
    road.tokens.reserve(std::min<size_t>(kHandOn, text.size() / 32 + 16));
    std::vector<Token> part;
    auto hand_on = [&](bool all) {
      size_t end = road.tokens.size();
      while (!all && end > 0 && road.tokens[end - 1].is_text()) --end;
      if (end == 0) return;
      const auto cut = road.tokens.begin() + static_cast<std::ptrdiff_t>(end);
      part.assign(std::make_move_iterator(road.tokens.begin()), std::make_move_iterator(cut));
      road.tokens.erase(road.tokens.begin(), cut);
      part = fuse_tokens_local(std::move(part));
      out.tokens.insert(out.tokens.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
      part.clear();
    };
    stream_reader::LineIterator lines(text, chunk.metadata);
    lines.assume_valid_utf8();  // as the lines hashed above
    while (auto line = lines.next()) {
      line->offset += chunk.offset;
      line->line_number += chunk.line_number - 1;
      road.push_line(*line);
      if (road.tokens.size() >= kHandOn) hand_on(false);
    }
    road.flush();
    hand_on(true);
    // The chunk's inner text runs are joined and copied here, on the worker (a run lying as it is in the
    // text the document may read stays there): the join after the last chunk copies only the runs at the
    // chunks' ends.
    merge_inner_text_runs(out.tokens, document_source_);
    for (const Token& t : out.tokens) out.text_bytes += t.value().size();
    out.delta = std::move(road.delta);
    out.draws = draws.take();
  }
  if (converter.converted_any()) out.base_timestamp = converter.base_timestamp_text();
  return out;
}

}  // namespace ql::core::compression_pipeline
