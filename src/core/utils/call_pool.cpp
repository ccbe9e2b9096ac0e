#include "core/utils/call_pool.hpp"

#include <tbb/info.h>

namespace ql::core::utils {

tbb::task_arena& call_pool() {
  // As many worker slots as the pool of the whole process has workers (one core is the caller's), and two
  // slots kept for callers. Never destroyed: a call may still be under way on another thread at exit.
  static tbb::task_arena* const arena = new tbb::task_arena(tbb::info::default_concurrency() + 1, 2);
  return *arena;
}

}  // namespace ql::core::utils
