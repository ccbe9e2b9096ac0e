/*
 * Checks that a value handed to drop_beside is destroyed once and on another thread, using a type
 * that records its own destruction.
 */
#include "core/utils/drop_beside.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace {

// Counts its own ends (a moved-from one ends without counting) and where the last one happened.
struct Watched {
  // Shared, so the test can still read both records after the value is gone.
  std::shared_ptr<std::atomic<int>> ends = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<std::thread::id>> where = std::make_shared<std::atomic<std::thread::id>>();
  bool live = true;
  Watched() = default;
  Watched(Watched&& other) noexcept : ends(other.ends), where(other.where), live(std::exchange(other.live, false)) {}
  ~Watched() {
    if (!live) return;
    where->store(std::this_thread::get_id());
    // Counted after the thread id is stored, so whoever sees the count also sees the id.
    ends->fetch_add(1);
  }
};

TEST(DropBeside, TheValueEndsOnceAndOffTheCallingThread) {
  Watched value;
  const auto ends = value.ends;
  const auto where = value.where;
  ql::core::utils::drop_beside(std::move(value));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ends->load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(ends->load(), 1);
  EXPECT_NE(where->load(), std::this_thread::get_id());
  EXPECT_FALSE(value.live);
}

}  // namespace
