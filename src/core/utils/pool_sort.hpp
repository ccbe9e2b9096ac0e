// Sorting a long list of 64-bit hashes on the oneTBB pool.
#pragma once
#include <cstdint>
#include <vector>

namespace ql::core::utils {

// Sorts `values` and drops its repeats, leaving exactly what std::sort then std::unique leave, its room
// no larger than what is kept. A long list is dealt on the pool into buckets by its values' top byte (a
// hash's top byte spreads them evenly), each bucket then sorted and rid of repeats by a task of its own,
// and the buckets written back one after the other: no step reads the whole list on one thread.
void sort_unique_on_pool(std::vector<uint64_t>& values);

}  // namespace ql::core::utils
