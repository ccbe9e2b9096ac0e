// Scratch memory for one compression road: short-lived texts live here until the road resets it (after
// each dispatched slice) or ends.
#pragma once
#include <cstring>
#include <memory_resource>
#include <string_view>

namespace ql::core::utils {

class Arena {
 public:
  Arena() : resource_(initial_, sizeof(initial_)) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Copies `text` into the arena; the view stays valid until the arena is destroyed.
  std::string_view alloc_str(std::string_view text) {
    if (text.empty()) return {};
    char* p = static_cast<char*>(resource_.allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }

  std::pmr::memory_resource* resource() { return &resource_; }

  // Gives back everything allocated so far: every view handed out before is invalid after it.
  void reset() { resource_.release(); }

 private:
  alignas(std::max_align_t) char initial_[4096];
  std::pmr::monotonic_buffer_resource resource_;
};

}  // namespace ql::core::utils
