// Passes over index ranges on the oneTBB pool that run on the calling thread when the range fits one
// grain. tbb::parallel_for and parallel_reduce hand such a range to the body whole, on this thread, but only
// after making a root task, a task group context and a wait context for it: about a thousand
// instructions, which a small call pays on every pass it makes while its passes' work is a few hundred.
// Called here, the body sees the same one range, so what it computes is unchanged.
#pragma once
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <cstddef>

namespace ql::core::utils {

// tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain), body), with a range of at most `grain`
// indexes given to `body` here; an empty range is given to nobody.
template <typename Body>
void pool_for(size_t begin, size_t end, size_t grain, const Body& body) {
  const tbb::blocked_range<size_t> range(begin, end, grain);
  if (range.is_divisible()) {
    tbb::parallel_for(range, body);
  } else if (!range.empty()) {
    body(range);
  }
}

// tbb::parallel_reduce(tbb::blocked_range<size_t>(begin, end, grain), identity, body, join), with a range
// of at most `grain` indexes given to `body` here; an empty range gives `identity`.
template <typename Value, typename Body, typename Join>
Value pool_reduce(size_t begin, size_t end, size_t grain, const Value& identity, const Body& body, const Join& join) {
  const tbb::blocked_range<size_t> range(begin, end, grain);
  if (range.is_divisible()) return tbb::parallel_reduce(range, identity, body, join);
  if (range.empty()) return identity;
  return body(range, identity);
}

}  // namespace ql::core::utils
