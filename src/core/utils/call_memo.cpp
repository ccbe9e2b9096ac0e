#include "core/utils/call_memo.hpp"

#include <utility>

namespace ql::core::utils {

namespace {
thread_local CallMemo* t_active = nullptr;
}  // namespace

std::shared_ptr<const void> CallMemo::find_value(const void* tag, const TextDigest& key) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.tag == tag && e.key == key) return e.value;
  }
  return nullptr;
}

void CallMemo::keep(const void* tag, const TextDigest& key, std::shared_ptr<const void> value, size_t bytes) {
  if (bytes > max_bytes_) return;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->tag == tag && it->key == key) {
      bytes_ -= it->bytes;
      entries_.erase(it);
      break;
    }
  }
  while (!entries_.empty() && (bytes_ + bytes > max_bytes_ || entries_.size() >= kMaxEntries)) {
    bytes_ -= entries_.front().bytes;
    entries_.pop_front();
  }
  entries_.push_back(Entry{tag, key, std::move(value), bytes});
  bytes_ += bytes;
}

void CallMemo::clear() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
    bytes_ = 0;
  }
}

CallMemo* active_call_memo() { return t_active; }

CallMemoScope::CallMemoScope(CallMemo* memo) : previous_(t_active) { t_active = memo; }

CallMemoScope::~CallMemoScope() { t_active = previous_; }

}  // namespace ql::core::utils
