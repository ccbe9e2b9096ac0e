#include "core/utils/page_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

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

// Memory mapped in ahead of its filling keeps what it holds: the pages written before read as they were
// written, the others as zeros, at an unaligned start and end, across every stretch a task takes and in a
// range shorter than one.
TEST(PageAllocator, MappingInOnThePoolLeavesTheContents) {
  const size_t bytes = (size_t{5} << 20) + 12345;
  char* block = static_cast<char*>(ql::core::utils::allocate_pages(bytes, 1));
  // Every other run of 4 KiB is written; the rest is never touched before the call.
  auto expected = [](size_t i) { return (i >> 12) % 2 == 0 ? static_cast<char>(i * 131 + 7) : char{0}; };
  for (size_t i = 0; i < bytes; ++i) {
    if ((i >> 12) % 2 == 0) block[i] = expected(i);
  }
  for (const auto& [from, size] : {std::pair<size_t, size_t>{3, bytes - 10}, {4097, 100}, {0, 0}}) {
    ql::core::utils::map_in_on_pool(block + from, size);
    for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(block[i], expected(i)) << from << " " << size << " at " << i;
  }
  ql::core::utils::free_pages(block, bytes, 1);
}

}  // namespace
