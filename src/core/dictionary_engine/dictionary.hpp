// The dictionary that travels with a document: eight maps from dictionary tokens to the text they stand for.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ql::core::dictionary_engine {

// Ordered maps: iteration (and so the written document) is deterministic.
using StringMap = std::map<std::string, std::string, std::less<>>;

struct Dictionary {
  StringMap paths;
  StringMap packages;
  StringMap macros;
  StringMap files;
  StringMap directories;
  StringMap flags;
  std::map<std::string, StringMap, std::less<>> custom;
  StringMap aliases;

  // One lookup of a whole token in the map of its kind; no recursion.
  std::optional<std::string> resolve_one_level(std::string_view token) const;
  // resolve_one_level, with a found value that holds '$' resolved recursively.
  std::optional<std::string> resolve(std::string_view token) const;
  // Every token in the text resolved, repeatedly (at most 10 passes); unknown tokens stay.
  std::string resolve_recursive(std::string_view text) const;
  // resolve_recursive for a text holding '$', an unchanged copy otherwise.
  std::string resolve_or_self(std::string_view text) const;
  // The AI reading mode's variant: routine macros dropped, directory tokens kept.
  std::string resolve_for_ai(std::string_view text) const;

  bool operator==(const Dictionary&) const = default;
};

}  // namespace ql::core::dictionary_engine
