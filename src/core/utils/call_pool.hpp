#pragma once

#include <tbb/task_arena.h>

#include <type_traits>

namespace ql::core::utils {

// The arena every compress and decompress of the process runs its pool work on. Each thread that calls
// in without one would get an arena of its own, and the pool's workers then stay in the arena of a call
// that is in a serial stretch, looking for work, while the other call's tasks wait for them. In one arena
// a worker takes up whichever call's task is there the moment it is free (each call waits on its own tasks
// only, see CompressionPipeline::compress_stream). It has a slot kept for two callers at once, so that
// neither hands its call over to a worker; a third caller's call runs on a worker while it waits.
tbb::task_arena& call_pool();

// Runs `work` on call_pool() and returns what it returns; directly when this thread is on that arena
// already.
template <typename Work>
std::invoke_result_t<Work&> on_call_pool(Work&& work) {
  return call_pool().execute(work);
}

}  // namespace ql::core::utils
