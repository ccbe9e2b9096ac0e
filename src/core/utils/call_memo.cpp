/*
 * Keeps shared values under a tag and a text key in one map guarded by a mutex, beside a queue of
 * keeps that sets the order of eviction. Lookups hand out shared pointers, so a value in use
 * outlives its entry. Insertions go through keep_locked, which makes room before it adds. The memo
 * in force is a thread-local pointer that CallMemoScope swaps in and later puts back, so scopes
 * must end in reverse order.
 */
#include "core/utils/call_memo.hpp"

#include <atomic>
#include <utility>
#include <vector>

namespace ql::core::utils {

namespace {
thread_local CallMemo* t_active = nullptr;
}  // namespace

std::shared_ptr<const void> CallMemo::find_value(const Key& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.value;
}

void CallMemo::keep_value(const Key& k, std::shared_ptr<const void> value, size_t bytes) {
  if (bytes > max_bytes_) return;
  std::shared_ptr<const void> dropped;  // freed once the lock is let go
  std::lock_guard lock(mutex_);
  keep_locked(k, std::move(value), bytes, false, dropped);
}

std::shared_ptr<const void> CallMemo::find_or_keep_value(const Key& k,
                                                         const std::function<std::shared_ptr<const void>()>& make,
                                                         size_t bytes) {
  std::shared_ptr<const void> dropped;  // freed once the lock is let go
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(k); it != entries_.end()) return it->second.value;
  // Runs with the mutex held, so threads that ask meanwhile wait and then find this value. make()
  // must not call back into this memo: std::mutex is not recursive.
  std::shared_ptr<const void> value = make();
  if (bytes <= max_bytes_) keep_locked(k, value, bytes, true, dropped);
  return value;
}

void CallMemo::keep_locked(const Key& k, std::shared_ptr<const void> value, size_t bytes, bool lasting,
                           std::shared_ptr<const void>& dropped) {
  if (auto it = entries_.find(k); it != entries_.end()) {
    bytes_ -= it->second.bytes;
    dropped = std::move(it->second.value);
    entries_.erase(it);
  }
  // A queued pair whose serial no longer matches belongs to a replaced or dropped entry and is
  // skipped. With a bound of 100 and entries of 60 and 30, keeping 50 drops the 60, since 30 + 50
  // fits.
  while (!order_.empty() && (bytes_ + bytes > max_bytes_ || entries_.size() >= kMaxEntries)) {
    const auto [oldest, serial] = order_.front();
    order_.pop_front();
    auto it = entries_.find(oldest);
    if (it == entries_.end() || it->second.serial != serial) continue;
    bytes_ -= it->second.bytes;
    entries_.erase(it);
  }
  entries_.emplace(k, Entry{std::move(value), bytes, ++serial_, lasting});
  order_.emplace_back(k, serial_);
  bytes_ += bytes;
}

void CallMemo::hold_text(std::string_view text) {
  static std::atomic<uint64_t> holdings{0};
  held_ = text;
  // fetch_add gives the count before it, so the first holding is 1 and 0 stays free for no held
  // text.
  holding_ = holdings.fetch_add(1, std::memory_order_relaxed) + 1;
}

void CallMemo::drop_digested() {
  std::vector<std::shared_ptr<const void>> dropped;  // freed once the lock is let go
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->first.placed || it->second.lasting) {
      ++it;
      continue;
    }
    bytes_ -= it->second.bytes;
    dropped.push_back(std::move(it->second.value));
    it = entries_.erase(it);
  }
}

void CallMemo::clear() {
  std::unordered_map<Key, Entry, KeyHash> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
    order_.clear();
    bytes_ = 0;
    held_ = {};
    holding_ = 0;
  }
}

CallMemo* active_call_memo() { return t_active; }

CallMemoScope::CallMemoScope(CallMemo* memo) : previous_(t_active) { t_active = memo; }

CallMemoScope::~CallMemoScope() { t_active = previous_; }

}  // namespace ql::core::utils
