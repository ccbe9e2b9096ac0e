// What the plugins worked out about a text during one compression, kept for a later reading of the same
// text in the same call: a slice is detected and then compressed, and a document region is tried on the
// whole text before its road reads it again, on the calling thread or on a worker of the pool.
//
// The pipeline installs one memo per call on its thread, and on each worker for the length of a chunk of
// that call; code running outside a compression finds none installed and keeps nothing. An entry is known
// by its owner's tag and the digest of a text; its value is immutable and shared by every thread of the
// call. Past the memo's byte bound or its count of entries the oldest go first, and all of them go with
// the call.
//
// A text that lies inside the call's own text (held by the memo, unchanged and alive while it is) needs no
// digest: its place there says which text it is, so an entry can be known by that place instead, found
// without reading the text and never served to another.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/utils/text_digest.hpp"
#include "core/utils/text_utils.hpp"

namespace ql::core::utils {

class CallMemo {
 public:
  explicit CallMemo(size_t max_bytes) : max_bytes_(max_bytes) {}
  CallMemo(const CallMemo&) = delete;
  CallMemo& operator=(const CallMemo&) = delete;

  // The value kept under `tag` for `key`, or null.
  template <typename T>
  std::shared_ptr<const T> find(const void* tag, const TextDigest& key) const {
    return std::static_pointer_cast<const T>(find_value(Key{tag, key}));
  }
  // Keeps `value` (about `bytes` in memory) under `tag` for `key`, in place of what was kept there; a
  // value larger than the whole bound is not kept.
  void keep(const void* tag, const TextDigest& key, std::shared_ptr<const void> value, size_t bytes) {
    keep_value(Key{tag, key}, std::move(value), bytes);
  }
  // The value kept under `tag` for `key`, or else make()'s (about `bytes` in memory), kept past
  // drop_digested(): a value the call's last steps read. Threads that ask at once all get the one value.
  template <typename T, typename Make>
  std::shared_ptr<const T> find_or_keep_lasting(const void* tag, const TextDigest& key, size_t bytes, Make make) {
    return std::static_pointer_cast<const T>(
        find_or_keep_value(Key{tag, key}, [&]() -> std::shared_ptr<const void> { return make(); }, bytes));
  }
  // The value kept under `tag` for `text`, a view into the held text (holds(text)), or null.
  template <typename T>
  std::shared_ptr<const T> find_placed(const void* tag, std::string_view text) const {
    return std::static_pointer_cast<const T>(find_value(placed_key(tag, text)));
  }
  // Keeps `value` under `tag` for `text`, a view into the held text, as keep() does.
  void keep_placed(const void* tag, std::string_view text, std::shared_ptr<const void> value, size_t bytes) {
    keep_value(placed_key(tag, text), std::move(value), bytes);
  }

  // The value kept under `tag` for `text`, known by its place when it is a view into the held text (none
  // of its bytes read), else by its digest; or null.
  template <typename T>
  std::shared_ptr<const T> find_text(const void* tag, std::string_view text) const {
    return std::static_pointer_cast<const T>(find_value(text_key(tag, text)));
  }
  // Keeps `value` under `tag` for `text`, known as find_text() knows it, as keep() does.
  void keep_text(const void* tag, std::string_view text, std::shared_ptr<const void> value, size_t bytes) {
    keep_value(text_key(tag, text), std::move(value), bytes);
  }

  // Holds `text`, the call's own, which stays unchanged and alive until clear(): views into it are known
  // by their place.
  void hold_text(std::string_view text);
  // The held text (empty when none is).
  std::string_view held_text() const { return held_; }
  // Which holding of a text this is, none two alike in a process (0 while no text is held): a view into
  // the held text kept past a call is known not to be one of this call's text.
  uint64_t holding() const { return holding_; }
  // Whether `text` is a view into the held text.
  bool holds(std::string_view text) const {
    return lies_within(text, held_);
  }
  // Drops every entry known by a digest but those kept lasting: those known by their place in the held text
  // stay.
  void drop_digested();
  // Drops every entry, and lets go of the held text.
  void clear();

 private:
  // A text known by its digest, or (placed) by its offset in the held text, in `digest.hash.low64`.
  struct Key {
    const void* tag;
    TextDigest digest;
    bool placed = false;
    friend bool operator==(const Key& a, const Key& b) {
      return a.tag == b.tag && a.placed == b.placed && a.digest == b.digest;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const { return static_cast<size_t>(k.digest.hash.low64); }
  };
  struct Entry {
    std::shared_ptr<const void> value;
    size_t bytes;
    uint64_t serial;  // the keep that made it
    bool lasting;     // kept past drop_digested()
  };
  Key placed_key(const void* tag, std::string_view text) const {
    const auto offset = static_cast<uint64_t>(text.data() - held_.data());
    return {tag, {text.size(), XXH128_hash_t{offset, 0}}, true};
  }
  Key text_key(const void* tag, std::string_view text) const {
    return holds(text) ? placed_key(tag, text) : Key{tag, TextDigest::of(text)};
  }
  std::shared_ptr<const void> find_value(const Key& key) const;
  void keep_value(const Key& key, std::shared_ptr<const void> value, size_t bytes);
  std::shared_ptr<const void> find_or_keep_value(const Key& key, const std::function<std::shared_ptr<const void>()>& make,
                                                 size_t bytes);
  // keep_value with the lock held.
  void keep_locked(const Key& key, std::shared_ptr<const void> value, size_t bytes, bool lasting,
                   std::shared_ptr<const void>& dropped);

  static constexpr size_t kMaxEntries = 4096;
  mutable std::mutex mutex_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::deque<std::pair<Key, uint64_t>> order_;  // keeps, oldest first; a replaced entry's stays behind
  uint64_t serial_ = 0;
  size_t bytes_ = 0;
  size_t max_bytes_;
  std::string_view held_;
  uint64_t holding_ = 0;
};

// The memo installed on this thread, or null outside a compression.
CallMemo* active_call_memo();

// Installs a memo on this thread for the scope's lifetime (null installs none); the one installed before
// comes back after.
class CallMemoScope {
 public:
  explicit CallMemoScope(CallMemo* memo);
  ~CallMemoScope();
  CallMemoScope(const CallMemoScope&) = delete;
  CallMemoScope& operator=(const CallMemoScope&) = delete;

 private:
  CallMemo* previous_;
};

}  // namespace ql::core::utils
