// Memory for large scratch buffers that worker threads fill and other threads free.
//
// The C allocator gives each thread a heap of its own, and a block freed there stays with that heap: what
// a worker of the pool freed cannot serve the calling thread's later allocations, so the process would
// hold it as well as what the caller takes anew. A large block from here is mapped pages of its own and
// goes back to the system the moment it is freed, on whatever thread.
#pragma once
#include <cstddef>

namespace ql::core::utils {

// Blocks of this size or more are mapped and unmapped on their own; smaller ones come from operator new.
inline constexpr size_t kMappedBlockBytes = size_t{64} << 10;

void* allocate_pages(size_t bytes, size_t alignment);
void free_pages(void* p, size_t bytes, size_t alignment) noexcept;

// A buffer this large or larger is worth huge pages (below, the faults of its small pages cost little
// beside the work done on it).
inline constexpr size_t kLargeBufferBytes = size_t{8} << 20;

// Asks the system to back the whole 2 MiB pages within [p, p + bytes) with huge pages, for a large buffer
// about to be written from end to end: one fault for each 2 MiB instead of one for each 4 KiB. Nothing
// for a buffer under kLargeBufferBytes, or where the system declines.
void prefer_huge_pages(void* p, size_t bytes) noexcept;

// Maps in, on the pool, the pages within [p, p + bytes), unwritten memory about to be filled: each task
// takes the faults of a stretch of its own, where the thread that fills the memory would take them all
// one after the other. The contents are left as they are. Nothing where the system cannot (the faults
// are then taken as the memory is written).
void map_in_on_pool(void* p, size_t bytes);

// Maps in the pages touching [p, p + bytes), memory of the process about to be filled, for a task that
// runs ahead of the thread filling it: small ranges by one system call on this thread, larger ones in
// stretches on the pool. The contents are left as they are. Nothing where the system cannot.
void map_in_ahead(void* p, size_t bytes);

// Gives back to the system the whole pages within [p, p + bytes) of a block from allocate_pages, keeping
// the block mapped: its contents become zeros and take memory again only when written. Unlike freeing the
// block, this takes no write hold of the process's map, so other threads' page faults go on meanwhile;
// the block is freed as usual later. Nothing for a block under kMappedBlockBytes (it is not mapped alone).
void release_pages(void* p, size_t bytes) noexcept;

// Hands the free memory the C allocator holds back to the system, where the allocator can be told to
// (glibc). A block a worker of the pool frees goes back to that worker's heap, which keeps it: the memory
// the workers' scratch took is held, resident and of no use to the calling thread, until this returns it.
// The call reads every heap of the process, so it is made once a long stretch of work is done, not often.
// Left out while more than one HeapUse is held: another long call under way would take the same free
// memory up again, a fault for each page, and the walk would hold each heap's lock from under that call's
// threads (and each range handed back interrupts every core the process runs on).
void release_free_heap_memory() noexcept;

// Held by a long call for as long as it allocates on the pool's threads (see release_free_heap_memory).
// The last one to go gives back what was left out while calls overlapped.
class HeapUse {
 public:
  HeapUse() noexcept;
  ~HeapUse();
  HeapUse(const HeapUse&) = delete;
  HeapUse& operator=(const HeapUse&) = delete;
};

// A standard allocator over allocate_pages; it keeps no state, so containers move and swap freely.
template <typename T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(size_t n) { return static_cast<T*>(allocate_pages(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t n) noexcept { free_pages(p, n * sizeof(T), alignof(T)); }
  template <typename U>
  friend bool operator==(const PageAllocator&, const PageAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace ql::core::utils
