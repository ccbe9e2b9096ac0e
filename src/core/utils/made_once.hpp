// A pointer filled by the first thread that needs what it points at; every later read takes no lock.
#pragma once
#include <atomic>
#include <memory>

namespace ql::core::utils {

// What `slot` points at, made by `make()` (a std::unique_ptr to it) while the slot is still empty. Threads
// that find it empty at once may each make one: the first to put its own in keeps it, the others' are let
// go. Whoever holds the slot deletes what it points at.
template <typename T, typename Make>
T& made_once(std::atomic<T*>& slot, Make&& make) {
  T* seen = slot.load(std::memory_order_acquire);
  if (seen != nullptr) return *seen;
  std::unique_ptr<T> made = make();
  if (slot.compare_exchange_strong(seen, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *made.release();
  }
  return *seen;  // another thread's, made in the meantime
}

}  // namespace ql::core::utils
