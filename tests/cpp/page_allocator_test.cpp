#include "core/utils/page_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include "time_limit.hpp"

namespace {

using ql::core::utils::PageAllocator;

long resident_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
  }
  std::fclose(f);
  return kib;
}

// Blocks a worker thread filled and the calling thread frees leave the process at once, whatever the C
// allocator's heaps and thresholds hold at the time: 128 lists of 256 KiB each.
TEST(PageAllocator, BlocksFilledOnAWorkerLeaveTheProcessWhenFreedElsewhere) {
  using List = std::vector<char, PageAllocator<char>>;
  // A large block freed raises the C allocator's threshold for mapping blocks of their own.
  { std::vector<char> large(size_t{16} << 20, 'x'); }
  std::vector<List> lists(128);
  std::thread worker([&] {
    for (List& list : lists) list.assign(size_t{256} << 10, 'x');
  });
  worker.join();
  const long filled = resident_kib();
  if (filled < 0) GTEST_SKIP() << "no /proc/self/status";
  for (const List& list : lists) ASSERT_EQ(list[list.size() / 2], 'x');
  lists = {};
  EXPECT_GT(filled - resident_kib(), 28 * 1024);
}

// 16 MiB of blocks below any mapping threshold, filled on a worker and freed there but for every eighth
// one, which keeps the worker's heap from shrinking by itself; the kept blocks are returned.
std::vector<void*> leave_free_memory_in_a_workers_heap() {
  constexpr size_t kBlock = size_t{48} << 10;
  std::vector<void*> kept;
  std::thread worker([&] {
    std::vector<void*> blocks;
    for (size_t i = 0; i < (size_t{16} << 20) / kBlock; ++i) {
      blocks.push_back(std::malloc(kBlock));
      std::memset(blocks.back(), 'x', kBlock);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i % 8 == 0) kept.push_back(blocks[i]);
      else std::free(blocks[i]);
    }
  });
  worker.join();
  return kept;
}

// Free memory a worker's heap holds stays there while two long calls are under way (the other call would
// take it up again) and goes back to the system once one is.
TEST(PageAllocator, FreeHeapMemoryGoesBackOnlyWhileOneLongCallIsUnderWay) {
  // What the heaps hand back is glibc malloc's to decide; the sanitizer brings its own malloc.
  if (ql_test::kUnderSanitizer) GTEST_SKIP() << "malloc is the sanitizer's";
  using ql::core::utils::HeapUse;
  using ql::core::utils::release_free_heap_memory;
  std::vector<void*> kept;
  std::optional<HeapUse> first(std::in_place);
  long freed = -1, after_two = -1;
  {
    const HeapUse second;
    kept = leave_free_memory_in_a_workers_heap();
    freed = resident_kib();
    if (freed < 0) GTEST_SKIP() << "no /proc/self/status";
    release_free_heap_memory();
    after_two = resident_kib();
  }
  release_free_heap_memory();
  const long after_one = resident_kib();
  first.reset();
  for (void* p : kept) std::free(p);
  EXPECT_LT(freed - after_two, 2 * 1024);
  EXPECT_GT(after_two - after_one, 8 * 1024);
}

// What two overlapping calls left in the heaps goes back when the last of them ends, even when neither
// asked for a release while it was alone.
TEST(PageAllocator, LastOverlappingCallToEndGivesBackWhatWasLeftOut) {
  // What the heaps hand back is glibc malloc's to decide; the sanitizer brings its own malloc.
  if (ql_test::kUnderSanitizer) GTEST_SKIP() << "malloc is the sanitizer's";
  using ql::core::utils::HeapUse;
  std::optional<HeapUse> first(std::in_place);
  std::optional<HeapUse> second(std::in_place);
  const std::vector<void*> kept = leave_free_memory_in_a_workers_heap();
  const long freed = resident_kib();
  if (freed < 0) GTEST_SKIP() << "no /proc/self/status";
  ql::core::utils::release_free_heap_memory();
  first.reset();
  const long after_first = resident_kib();
  second.reset();
  const long after_both = resident_kib();
  for (void* p : kept) std::free(p);
  EXPECT_LT(freed - after_first, 2 * 1024);
  EXPECT_GT(after_first - after_both, 8 * 1024);
}

// A list that grows from small blocks into mapped ones keeps its elements, over-aligned ones included.
TEST(PageAllocator, GrowingListKeepsItsElementsAcrossTheMappedSize) {
  struct alignas(64) Wide {
    uint64_t value;
  };
  std::vector<uint64_t, PageAllocator<uint64_t>> narrow;
  std::vector<Wide, PageAllocator<Wide>> wide;
  for (uint64_t i = 0; i < 100000; ++i) {
    narrow.push_back(i);
    wide.push_back({i});
  }
  EXPECT_EQ(std::accumulate(narrow.begin(), narrow.end(), uint64_t{0}), uint64_t{100000} * 99999 / 2);
  for (uint64_t i = 0; i < wide.size(); ++i) {
    ASSERT_EQ(wide[i].value, i);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(&wide[i]) % 64, 0u);
  }
}

}  // namespace

namespace {

// Memory mapped in ahead of its filling, on the pool or by a task beside the filling thread, keeps what it
// holds: the pages written before read as they were written, the others as zeros, at an unaligned start
// and end, across every stretch a task takes and in a range shorter than one.
TEST(PageAllocator, MappingInOnThePoolLeavesTheContents) {
  const size_t bytes = (size_t{5} << 20) + 12345;
  char* block = static_cast<char*>(ql::core::utils::allocate_pages(bytes, 1));
  // Every other run of 4 KiB is written; the rest is never touched before the call.
  auto expected = [](size_t i) { return (i >> 12) % 2 == 0 ? static_cast<char>(i * 131 + 7) : char{0}; };
  for (size_t i = 0; i < bytes; ++i) {
    if ((i >> 12) % 2 == 0) block[i] = expected(i);
  }
  for (const auto& [from, size] : {std::pair<size_t, size_t>{3, bytes - 10}, {4097, 100}, {0, 0}, {5000, 300000}}) {
    ql::core::utils::map_in_on_pool(block + from, size);
    for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(block[i], expected(i)) << from << " " << size << " at " << i;
    // Ahead of a thread filling the block, from another thread.
    std::thread([&, from = from, size = size] { ql::core::utils::map_in_ahead(block + from, size); }).join();
    for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(block[i], expected(i)) << from << " " << size << " ahead at " << i;
  }
  ql::core::utils::free_pages(block, bytes, 1);
}

// A block's whole pages given back leave the process and read as zeros; the bytes of the pages the range
// only partly covers stay, and the block stays mapped, to be written again and freed as usual.
TEST(PageAllocator, ReleasedPagesLeaveTheProcessAndTheBlockStaysUsable) {
  const size_t bytes = size_t{32} << 20;
  char* block = static_cast<char*>(ql::core::utils::allocate_pages(bytes, 1));
  std::memset(block, 'x', bytes);
  const long filled = resident_kib();
  if (filled < 0) GTEST_SKIP() << "no /proc/self/status";
  ql::core::utils::release_pages(block + 100, bytes - 200);
  EXPECT_GT(filled - resident_kib(), 24 * 1024);
  EXPECT_EQ(block[0], 'x');
  EXPECT_EQ(block[99], 'x');
  EXPECT_EQ(block[bytes - 1], 'x');
  EXPECT_EQ(block[8192], 0);
  EXPECT_EQ(block[bytes / 2], 0);
  block[bytes / 2] = 'y';
  EXPECT_EQ(block[bytes / 2], 'y');
  // A block too small to be mapped alone is left as it is.
  char* small = static_cast<char*>(ql::core::utils::allocate_pages(1000, 1));
  std::memset(small, 'z', 1000);
  ql::core::utils::release_pages(small, 1000);
  EXPECT_EQ(small[500], 'z');
  ql::core::utils::free_pages(small, 1000, 1);
  ql::core::utils::free_pages(block, bytes, 1);
}

}  // namespace
