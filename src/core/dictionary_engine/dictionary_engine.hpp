// The per-road front of the shared dictionary manager: what plugins call to turn texts into dictionary keys.
//
// One engine per compression road (one per parallel chunk), holding an optional shared handle to the call's
// DictionaryManager. Without a manager every adding operation hands its input back unchanged. Every text
// returned is owned by the caller; nothing here fails.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "core/dictionary_manager/dictionary_manager.hpp"

namespace ql::core::dictionary_engine {

class DictionaryEngine {
 public:
  DictionaryEngine() = default;
  static DictionaryEngine with_manager(std::shared_ptr<dictionary_manager::DictionaryManager> manager);

  // The shared manager, or nullptr for an engine made without one.
  const std::shared_ptr<dictionary_manager::DictionaryManager>& manager() const { return manager_; }
  bool has_manager() const { return manager_ != nullptr; }

  // The path with its directory part (before the last '/' or '\') replaced by a path key, the separator
  // and the file name kept ("{}{}{}"); a path ending in a separator, holding none, or whose only one is its
  // first byte is keyed whole. A text starting with '$', or any text without a manager, comes back as is.
  std::string add_path_layered(std::string_view text) const;
  // Where add_path_layered cuts a text: the length of the directory part that a key stands for (the rest,
  // from the separator on, follows the key), or npos when the text is keyed whole or handed back as is.
  // The key of one directory part never changes within a compression, so a caller meeting the same
  // directory again may reuse the key it got for it.
  static size_t layered_cut(std::string_view text);
  // For a "$P<n>" key the manager knows: the first and last piece of its path joined by "/.../" when the
  // path has more than two pieces; every other input comes back unchanged.
  std::string skeletonize_path(std::string_view token) const;
  // The manager's macro / package key for the text; a copy of the text without a manager.
  std::string add_macro(std::string_view text) const;
  std::string add_package(std::string_view text) const;
  // add_macro for a text whose XXH3 hash is known already, with the manager's stored text for the key
  // (DictionaryManager::get_or_add_macro_hashed); without a manager the copy comes with no stored text.
  dictionary_manager::StoredKey add_macro_hashed(std::string_view text, uint64_t xxh3) const;

 private:
  std::shared_ptr<dictionary_manager::DictionaryManager> manager_;
};

}  // namespace ql::core::dictionary_engine
