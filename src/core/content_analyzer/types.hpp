// Turns text into plugin hints: line rules first, then the naive-Bayes classifier.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <string_view>

#include "core/content_classifier/types.hpp"
#include "core/text_slicer/slice.hpp"

namespace ql::core::content_analyzer {

using content_classifier::Category;
using content_classifier::PluginNames;

// The least classifier confidence that is acted on (compared as f32).
inline constexpr float kMinConfidence = 0.4f;

// The last classification one caller made, kept by that caller: a text of the same bytes is not
// classified again (a short text is classified whole for its skin, then as its one slice).
struct ClassMemo {
  std::optional<std::string> text;
  std::optional<Category> confident;  // the category, when its confidence reaches kMinConfidence
};

// Stateless; every method reads only its arguments and the process-wide classifier. A `memo` given
// (never shared between threads) answers for, and then holds, the classification of its text.
class ContentAnalyzer {
 public:
  // The plugins a slice should try first: "toml_ini" when the slice looks like TOML/INI,
  // else the anchored rules or a confident classification. Empty means no preference.
  PluginNames candidate_plugins_for_slice(const text_slicer::Slice& slice, ClassMemo* memo = nullptr) const;
  // The category of a document's opening; never generic_text.
  std::optional<Category> document_category(std::string_view text, ClassMemo* memo = nullptr) const;
  // syslog, ci_log or cloud_log when the document is one of these, else nothing.
  std::optional<Category> document_skin(std::string_view text, ClassMemo* memo = nullptr) const;
  // The step after the TOML/INI sniff: anchored rules, then the classifier.
  PluginNames bayesian_fallback(std::string_view text, ClassMemo* memo = nullptr) const;
};

// dotnet for a "dotnet test " or "Test run for ...dll" line among the first 10 lines, else
// cargo for an "error[E...]:" line among the first 12.
std::optional<Category> anchored_category(std::string_view text);

// Whether the first 40 lines read as TOML/INI (3 keys, or a section and a key).
bool looks_like_toml_ini(std::string_view text);

}  // namespace ql::core::content_analyzer
