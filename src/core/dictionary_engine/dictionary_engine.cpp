/*
 * Turns paths, macros and package names into dictionary keys by handing them to a shared
 * DictionaryManager, which holds the keys and their values; the engine itself keeps only the
 * handle. Paths are first split by `layered_cut`, so files in one directory share its key.
 * `skeletonize_path` goes the other way, reading a key's path back to shorten it.
 */
#include "core/dictionary_engine/dictionary_engine.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

namespace ql::core::dictionary_engine {

using dictionary_manager::KeyKind;

DictionaryEngine DictionaryEngine::with_manager(std::shared_ptr<dictionary_manager::DictionaryManager> manager) {
  DictionaryEngine engine;
  engine.manager_ = std::move(manager);
  return engine;
}

size_t DictionaryEngine::layered_cut(std::string_view text) {
  if (text.empty() || text.starts_with('$') || text.ends_with('/') || text.ends_with('\\')) return std::string_view::npos;
  // The later of the last '/' and the last '\': the last '/' found by memrchr (many bytes at a time,
  // where rfind steps byte by byte), then a '\' looked for only after it.
  const void* slash = memrchr(text.data(), '/', text.size());
  // The tail searched for '\' begins just past the last '/', or at 0 without one. For
  // "src/a\b.cpp" the '/' is at 3, the '\' at 5, so the cut is 5.
  const size_t after = slash == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(slash) - text.data()) + 1;
  const void* backslash = memrchr(text.data() + after, '\\', text.size() - after);
  const char* sep = backslash != nullptr ? static_cast<const char*>(backslash) : static_cast<const char*>(slash);
  if (sep == nullptr || sep == text.data()) return std::string_view::npos;
  return static_cast<size_t>(sep - text.data());
}

std::string DictionaryEngine::add_path_layered(std::string_view text) const {
  // '$' must be tested here too: `layered_cut` answers npos for such a text, which below means
  // keying it whole.
  if (!manager_ || text.starts_with('$')) return std::string(text);
  const size_t cut = layered_cut(text);
  if (cut == std::string_view::npos) return manager_->get_or_add_path(text);
  std::string out = manager_->get_or_add_path(text.substr(0, cut));
  out.append(text.substr(cut));  // the separator and the file name
  return out;
}

std::string DictionaryEngine::skeletonize_path(std::string_view token) const {
  if (!manager_ || token.size() < 2 || !token.starts_with("$P") || token.starts_with("$PK")) {
    return std::string(token);
  }
  std::optional<std::string> path = manager_->value_of(KeyKind::Path, token);
  if (!path) return std::string(token);
  // Changes only the local copy, so both separators count alike below.
  std::replace(path->begin(), path->end(), '\\', '/');
  const size_t first_slash = path->find('/');
  const size_t last_slash = path->rfind('/');
  // More than two pieces means at least two separators.
  if (first_slash == std::string::npos || first_slash == last_slash) return std::string(token);
  // "src/core/x.cpp" gives "src/.../x.cpp"; a path starting with a separator has an empty first
  // piece, so "/usr/lib/a" gives "/.../a".
  std::string out = path->substr(0, first_slash);
  out += "/.../";
  out += std::string_view(*path).substr(last_slash + 1);
  return out;
}

std::string DictionaryEngine::add_macro(std::string_view text) const {
  return manager_ ? manager_->get_or_add_macro(text) : std::string(text);
}

dictionary_manager::StoredKey DictionaryEngine::add_macro_hashed(std::string_view text, uint64_t xxh3) const {
  if (!manager_) return {std::string(text), nullptr};
  return manager_->get_or_add_macro_hashed(text, xxh3);
}

std::string DictionaryEngine::add_package(std::string_view text) const {
  return manager_ ? manager_->get_or_add_package(text) : std::string(text);
}

}  // namespace ql::core::dictionary_engine
