#include "core/utils/page_allocator.hpp"

#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

namespace {

std::atomic<int> heap_uses{0};
// Set when a release was left out for another call under way; the last HeapUse to go makes it.
std::atomic<bool> release_left_out{false};

void trim_heaps() noexcept {
  release_left_out.store(false, std::memory_order_relaxed);
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace

HeapUse::HeapUse() noexcept { heap_uses.fetch_add(1, std::memory_order_acq_rel); }

HeapUse::~HeapUse() {
  if (heap_uses.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      release_left_out.load(std::memory_order_relaxed)) {
    trim_heaps();
  }
}

void release_free_heap_memory() noexcept {
  if (heap_uses.load(std::memory_order_acquire) > 1) {
    release_left_out.store(true, std::memory_order_relaxed);
    return;
  }
  trim_heaps();
}

namespace {

// The bounds of a range [p, p + bytes) on units of `unit` bytes (a power of two): `inner` the whole units
// inside it, `outer` the units it touches. An inner range may be empty (last <= first).
struct UnitBounds {
  uintptr_t first, last;
};
UnitBounds inner_units(const void* p, size_t bytes, uintptr_t unit) {
  const auto begin = reinterpret_cast<uintptr_t>(p);
  return {(begin + unit - 1) & ~(unit - 1), (begin + bytes) & ~(unit - 1)};
}
UnitBounds outer_units(const void* p, size_t bytes, uintptr_t unit) {
  const auto begin = reinterpret_cast<uintptr_t>(p);
  return {begin & ~(unit - 1), (begin + bytes + unit - 1) & ~(unit - 1)};
}
uintptr_t page_bytes() {
  static const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

void prefer_huge_pages(void* p, size_t bytes) noexcept {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < kLargeBufferBytes) return;
  const auto [first, last] = inner_units(p, bytes, kHuge);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void release_pages(void* p, size_t bytes) noexcept {
  if (bytes < kMappedBlockBytes) return;
  const auto [first, last] = inner_units(p, bytes, page_bytes());
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

namespace {

#if defined(MADV_POPULATE_WRITE)
// A stretch is a few hundred faults: enough to outweigh a task and the system call.
constexpr uintptr_t kStretch = uintptr_t{1} << 20;

// Maps in the pages from `first` to `last` (page bounds), each stretch by a task of the pool.
void populate_on_pool(uintptr_t first, uintptr_t last) {
  const size_t stretches = (last - first + kStretch - 1) / kStretch;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, stretches, 1), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t s = range.begin(); s != range.end(); ++s) {
      const uintptr_t from = first + s * kStretch;
      const uintptr_t to = std::min(last, from + kStretch);
      (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    }
  });
}
#endif

}  // namespace

void map_in_on_pool(void* p, size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
  const auto [first, last] = inner_units(p, bytes, page_bytes());
  if (last <= first + kStretch) return;
  populate_on_pool(first, last);
#else
  (void)p;
  (void)bytes;
#endif
}

void map_in_ahead(void* p, size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
  if (bytes == 0) return;
  const auto [first, last] = outer_units(p, bytes, page_bytes());
  if (last - first > kStretch) {
    populate_on_pool(first, last);
  } else {
    (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  }
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace ql::core::utils
