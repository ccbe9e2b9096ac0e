// Scans of a long text in parts on the oneTBB pool, for the steps that read a whole text before its
// chunks are handed on: on the calling thread they would hold every worker up.
#pragma once
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace ql::core::utils {

// The bytes of one part of a text scanned by any_part.
inline constexpr size_t kScanPartBytes = size_t{256} << 10;

// Whether `holds(begin, end)` is true for some part [begin, end) of a text of `size` bytes: a text of
// four parts or more is asked part by part on the pool, and the asking stops soon after a part says so;
// a shorter one is asked whole, on this thread. A part that needs bytes past its end (a word that
// starts in it, a line) reads them itself.
template <class Holds>
bool any_part(size_t size, Holds&& holds) {
  if (size < 4 * kScanPartBytes) return holds(size_t{0}, size);
  const size_t parts = (size + kScanPartBytes - 1) / kScanPartBytes;
  std::atomic<bool> found{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, parts, 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t i = range.begin(); i != range.end() && !found.load(std::memory_order_relaxed); ++i) {
      const size_t begin = i * kScanPartBytes;
      if (holds(begin, std::min(size, begin + kScanPartBytes))) found.store(true, std::memory_order_relaxed);
    }
  });
  return found.load();
}

}  // namespace ql::core::utils
