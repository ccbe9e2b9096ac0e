// Plugin lists that many calls share. The registry hands every call its own boxes of one shared set of
// plugins; tables built from a list's plugins (names, prefilter, rehydration layout) are the same for
// every such list, so they are found by the set's serial instead of by a key made from all the plugins.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/plugin_dispatcher/plugin.hpp"

namespace ql::core::plugin_dispatcher {

// A box of a shared list: it knows the list it was handed out in and its place there. The boxes of one
// list stand in one array, `stride` bytes apart.
class SharedListBox : public Plugin {
 public:
  struct List {
    uint64_t serial;  // names the shared set: never used for another
    size_t count;     // the boxes handed out
    size_t stride;    // bytes from one box to the next
  };

  SharedListBox(const List& list, size_t place) : list_(list), place_(place) {}
  const List& list() const { return list_; }
  size_t place() const { return place_; }

 private:
  const List& list_;
  size_t place_;
};

// The serial of the shared set when `plugins` is a whole list handed out for it, in its order; nullopt for
// any other list (one built by hand, reordered, cut short or mixed).
inline std::optional<uint64_t> shared_list_serial(std::span<const std::unique_ptr<Plugin>> plugins) {
  if (plugins.empty()) return std::nullopt;
  const auto* box = dynamic_cast<const SharedListBox*>(plugins.front().get());
  if (box == nullptr || box->place() != 0) return std::nullopt;
  const SharedListBox::List& list = box->list();
  if (plugins.size() != list.count) return std::nullopt;
  // The first box is the array's first, and each box is owned by one list only: a box found where the
  // array's box i stands is that box.
  const auto* first = reinterpret_cast<const std::byte*>(plugins.front().get());
  for (size_t i = 1; i < plugins.size(); ++i) {
    if (reinterpret_cast<const std::byte*>(plugins[i].get()) != first + i * list.stride) return std::nullopt;
  }
  return list.serial;
}

// What was built for the last shared set seen, kept by its serial; any other list is built for each time.
template <class T>
class SharedListCache {
 public:
  // The kept value when `plugins` is a shared list whose set it was built for and `fresh` still holds of
  // it; otherwise what `make` builds, kept for a shared list's set.
  template <class Make, class Fresh>
  std::shared_ptr<const T> get_or(std::span<const std::unique_ptr<Plugin>> plugins, Make&& make, Fresh&& fresh) {
    const std::optional<uint64_t> serial = shared_list_serial(plugins);
    if (serial) {
      std::shared_ptr<const T> kept;
      {
        std::lock_guard lock(mutex_);
        if (serial_ == *serial) kept = kept_;
      }
      if (kept != nullptr && fresh(*kept)) return kept;
    }
    std::shared_ptr<const T> made = make();
    if (serial) {
      std::lock_guard lock(mutex_);
      serial_ = *serial;
      kept_ = made;
    }
    return made;
  }
  template <class Make>
  std::shared_ptr<const T> get_or(std::span<const std::unique_ptr<Plugin>> plugins, Make&& make) {
    return get_or(plugins, std::forward<Make>(make), [](const T&) { return true; });
  }

 private:
  std::mutex mutex_;
  uint64_t serial_ = 0;  // serials start at 1
  std::shared_ptr<const T> kept_;
};

}  // namespace ql::core::plugin_dispatcher
