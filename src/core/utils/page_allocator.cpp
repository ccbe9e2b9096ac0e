#include "core/utils/page_allocator.hpp"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace ql::core::utils {

void* allocate_pages(size_t bytes, size_t alignment) {
  if (bytes < kMappedBlockBytes) {
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes);
    return ::operator new(bytes, std::align_val_t(alignment));
  }
  // Mapped pages are aligned far beyond any object's alignment.
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void free_pages(void* p, size_t bytes, size_t alignment) noexcept {
  if (bytes >= kMappedBlockBytes) {
    munmap(p, bytes);
  } else if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    // Unsized: not every compiler here enables sized deallocation by default.
    ::operator delete(p);
  } else {
    ::operator delete(p, std::align_val_t(alignment));
  }
}

void release_free_heap_memory() noexcept {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

void prefer_huge_pages(void* p, size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < kLargeBufferBytes) return;
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void map_in_on_pool(void* p, size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
  // A stretch is a few hundred faults: enough to outweigh a task and the system call.
  constexpr uintptr_t kStretch = uintptr_t{1} << 20;
  static const auto kPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (begin + kPage - 1) & ~(kPage - 1);
  const uintptr_t last = (begin + bytes) & ~(kPage - 1);
  if (last <= first + kStretch) return;
  const size_t stretches = (last - first + kStretch - 1) / kStretch;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, stretches, 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t s = range.begin(); s != range.end(); ++s) {
      const uintptr_t from = first + s * kStretch;
      const uintptr_t to = std::min(last, from + kStretch);
      (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    }
  });
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace ql::core::utils
