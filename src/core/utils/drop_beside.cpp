#include "core/utils/drop_beside.hpp"

#include <tbb/task_arena.h>

namespace ql::core::utils {

void delete_beside(void* p, void (*deleter)(void*)) noexcept {
  // An arena of its own: the calling thread's may be a call's arena of one slot, which no worker ever
  // joins. It has room for one worker, which frees the values one after the other. An arena of the pool's
  // size asked the pool for every worker at each value handed to it; all but the one that took the task
  // found nothing there and spun a while before they left, away from the calls under way (the next call
  // of a caller compressing text after text, another call at once). It is never torn down, so a task
  // still queued when the process ends finds it in place.
  try {
    static tbb::task_arena* const beside = new tbb::task_arena(2, 1);
    beside->enqueue([p, deleter] { deleter(p); });
  } catch (...) {
    deleter(p);
  }
}

}  // namespace ql::core::utils
