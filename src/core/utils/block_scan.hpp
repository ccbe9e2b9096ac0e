// Scans of a long text in blocks on the oneTBB pool, for the steps that read a whole text before its
// chunks are handed on: on the calling thread they would hold every worker up.
#pragma once
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string_view>

namespace ql::core::utils {

// The bytes of one block of a text scanned by any_block.
inline constexpr size_t kScanBlockBytes = size_t{256} << 10;

// Whether `holds(begin, end)` is true for some block [begin, end) of a text of `size` bytes: a text of
// four blocks or more is asked block by block on the pool, and the asking stops soon after a block says
// so; a shorter one is asked whole, on this thread. A block that needs bytes past its end (a word that
// starts in it, a line) reads them itself.
template <class Holds>
bool any_block(size_t size, Holds&& holds) {
  if (size < 4 * kScanBlockBytes) return holds(size_t{0}, size);
  const size_t blocks = (size + kScanBlockBytes - 1) / kScanBlockBytes;
  std::atomic<bool> found{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end() && !found.load(std::memory_order_relaxed); ++i) {
      const size_t begin = i * kScanBlockBytes;
      if (holds(begin, std::min(size, begin + kScanBlockBytes))) found.store(true, std::memory_order_relaxed);
    }
  });
  return found.load();
}

// Whether `holds(block)` is true for some block of `text`, each read with up to `overlap` bytes past its
// end: what starts in a block (a word, a name) and is no longer than `overlap` + 1 bytes is read whole.
template <class Holds>
bool any_block_overlapping(std::string_view text, size_t overlap, Holds&& holds) {
  return any_block(text.size(), [&](size_t begin, size_t end) { return holds(text.substr(begin, end - begin + overlap)); });
}

// Where the first block [begin, end) of a text of `size` bytes starts for which `holds(begin, end)` is
// true; `size` when none is. Asked as any_block asks, except that a block found stops only the asking of
// the blocks after it: the ones before it are all asked. A text shorter than four blocks is one block.
template <class Holds>
size_t first_block(size_t size, Holds&& holds) {
  if (size < 4 * kScanBlockBytes) return holds(size_t{0}, size) ? 0 : size;
  const size_t blocks = (size + kScanBlockBytes - 1) / kScanBlockBytes;
  std::atomic<size_t> first{blocks};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end() && i < first.load(std::memory_order_relaxed); ++i) {
      const size_t begin = i * kScanBlockBytes;
      if (!holds(begin, std::min(size, begin + kScanBlockBytes))) continue;
      size_t seen = first.load(std::memory_order_relaxed);
      while (i < seen && !first.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
      break;
    }
  });
  return std::min(size, first.load() * kScanBlockBytes);
}

// first_block with each block of `text` read as any_block_overlapping reads it: nothing of what `holds`
// looks for starts before the place returned.
template <class Holds>
size_t first_block_overlapping(std::string_view text, size_t overlap, Holds&& holds) {
  return first_block(text.size(), [&](size_t begin, size_t end) { return holds(text.substr(begin, end - begin + overlap)); });
}

}  // namespace ql::core::utils
