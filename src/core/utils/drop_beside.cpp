#include "core/utils/drop_beside.hpp"

#include <tbb/task_arena.h>

namespace ql::core::utils {

void delete_beside(void* p, void (*deleter)(void*)) noexcept {
  // An arena of its own, of the pool's size: the calling thread's may be a call's arena of one slot,
  // which no worker ever joins. It is never torn down, so a task still queued when the process ends
  // finds it in place.
  try {
    static tbb::task_arena* const beside = new tbb::task_arena(tbb::task_arena::automatic, 1);
    beside->enqueue([p, deleter] { deleter(p); });
  } catch (...) {
    deleter(p);
  }
}

}  // namespace ql::core::utils
