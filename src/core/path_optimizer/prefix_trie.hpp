// Interning of path prefixes built one segment at a time.
//
// The prefixes of one path nest ("/usr", "/usr/include", ...), so copying or hashing each of them costs
// the square of the path's length. Here a prefix is named by a node id: the node of a prefix is found from
// the node of the prefix one segment shorter and the new segment alone, so walking all prefixes of a path
// costs time and memory linear in its length, however many segments it has. The segment views must stay
// valid as long as the trie is used.
#pragma once
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ql::core::path_optimizer {

class PrefixTrie {
 public:
  static constexpr uint32_t kTop = UINT32_MAX;  // the parent of a first segment

  // The node reached from `parent` through `segment`, and whether it was created by this call. Ids are
  // handed out from 0 in order of creation.
  std::pair<uint32_t, bool> child(uint32_t parent, std::string_view segment) {
    auto [it, inserted] = map_.try_emplace(Key{parent, segment}, static_cast<uint32_t>(map_.size()));
    return {it->second, inserted};
  }
  size_t size() const { return map_.size(); }

 private:
  struct Key {
    uint32_t parent;
    std::string_view segment;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string_view>{}(k.segment) ^ (static_cast<size_t>(k.parent) * 0x9E3779B97F4A7C15ull);
    }
  };
  std::unordered_map<Key, uint32_t, KeyHash> map_;
};

}  // namespace ql::core::path_optimizer
