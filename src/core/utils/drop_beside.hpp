// Letting go of a large finished value on a worker of the pool, not on the thread a caller waits on.
#pragma once
#include <new>
#include <type_traits>
#include <utility>

namespace ql::core::utils {

// Runs deleter(p) on a worker of the pool while the calling thread goes on; on the calling thread where
// the pool cannot take the task.
void delete_beside(void* p, void (*deleter)(void*)) noexcept;

// Takes `value` over and lets it go on the pool: a value of many allocations (a document of a hundred
// thousand texts) costs milliseconds to free, which the caller, done with it, need not wait for. Where no
// memory is left to hold it, it stays with the caller and goes as it would have.
template <typename T>
void drop_beside(T&& value) {
  static_assert(!std::is_lvalue_reference_v<T>, "drop_beside takes the value over: pass it with std::move");
  using Value = std::remove_cvref_t<T>;
  auto* held = new (std::nothrow) Value(std::move(value));
  if (held == nullptr) return;
  delete_beside(held, [](void* p) { delete static_cast<Value*>(p); });
}

}  // namespace ql::core::utils
