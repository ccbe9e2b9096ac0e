#include "core/utils/pool_sort.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace ql::core::utils {

void sort_unique_on_pool(std::vector<uint64_t>& values) {
  // Below this many values one thread sorts them sooner than the pool deals them out. Above it the
  // buckets pay already on one thread: a bucket of a few hundred values is sorted with far fewer
  // comparisons (and mispredicted branches) than the whole list, for two passes over the values.
  constexpr size_t kOnPoolFrom = size_t{1} << 12;
  const size_t n = values.size();
  if (n < kOnPoolFrom) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    values.shrink_to_fit();
    return;
  }
  constexpr size_t kBuckets = 256;
  constexpr unsigned kShift = 56;
  constexpr size_t kPartValues = size_t{1} << 14;
  const size_t parts = (n + kPartValues - 1) / kPartValues;
  auto part_end = [&](size_t p) { return std::min(n, (p + 1) * kPartValues); };
  // Each part's count per bucket, then where in the dealt list each part writes into each bucket: the
  // buckets in order, each holding the parts' values in the parts' order.
  std::vector<std::array<size_t, kBuckets>> at(parts);
  tbb::parallel_for(size_t{0}, parts, [&](size_t p) {
    at[p].fill(0);
    for (size_t i = p * kPartValues; i != part_end(p); ++i) ++at[p][values[i] >> kShift];
  });
  std::array<size_t, kBuckets + 1> bucket_begin{};
  for (size_t b = 0; b < kBuckets; ++b) {
    size_t place = bucket_begin[b];
    for (size_t p = 0; p < parts; ++p) {
      const size_t count = at[p][b];
      at[p][b] = place;
      place += count;
    }
    bucket_begin[b + 1] = place;
  }
  std::vector<uint64_t> dealt(n);
  tbb::parallel_for(size_t{0}, parts, [&](size_t p) {
    std::array<size_t, kBuckets>& next = at[p];
    for (size_t i = p * kPartValues; i != part_end(p); ++i) dealt[next[values[i] >> kShift]++] = values[i];
  });
  std::vector<uint64_t>().swap(values);
  std::array<size_t, kBuckets> kept{};
  tbb::parallel_for(size_t{0}, kBuckets, [&](size_t b) {
    const auto first = dealt.begin() + static_cast<std::ptrdiff_t>(bucket_begin[b]);
    const auto last = dealt.begin() + static_cast<std::ptrdiff_t>(bucket_begin[b + 1]);
    std::sort(first, last);
    kept[b] = static_cast<size_t>(std::unique(first, last) - first);
  });
  std::array<size_t, kBuckets + 1> kept_begin{};
  for (size_t b = 0; b < kBuckets; ++b) kept_begin[b + 1] = kept_begin[b] + kept[b];
  values.resize(kept_begin.back());
  tbb::parallel_for(size_t{0}, kBuckets, [&](size_t b) {
    std::copy_n(dealt.begin() + static_cast<std::ptrdiff_t>(bucket_begin[b]), kept[b],
                values.begin() + static_cast<std::ptrdiff_t>(kept_begin[b]));
  });
}

}  // namespace ql::core::utils
