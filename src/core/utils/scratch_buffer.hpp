#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace ql::core::utils {

// Room for `n` elements of T for one call's scratch: on the stack up to N of them, on the heap past that,
// so that the usual small case allocates nothing. The elements start unset.
template <typename T, size_t N>
class ScratchBuffer {
 public:
  explicit ScratchBuffer(size_t n) : size_(n) {
    if (n > N) heap_ = std::make_unique_for_overwrite<T[]>(n);
  }
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;

  T* data() { return heap_ ? heap_.get() : stack_.data(); }
  size_t size() const { return size_; }
  std::span<T> span() { return {data(), size_}; }

 private:
  std::array<T, N> stack_;
  std::unique_ptr<T[]> heap_;
  size_t size_;
};

}  // namespace ql::core::utils
