// Naive-Bayes content classifier: 30 kinds of machine-generated text, its tokenizer, the
// built-in features and the optional feature-library file.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/utils/expected.hpp"

namespace ql::core::content_classifier {

// The 30 categories; the numbering is fixed (candidate and seed tables are indexed by it).
enum class Category : uint8_t {
  cargo = 0,
  gcc,
  test,
  git_diff,
  docker_k8s,
  node,
  web,
  java,
  spring_boot,
  maven,
  php_ruby,
  dotnet,
  helm,
  terraform,
  golang,
  web_log,
  python_traceback,
  bazel,
  gradle,
  xcode,
  ansible,
  pulumi,
  cloudformation,
  sql,
  db_log,
  unity_unreal,
  syslog,
  ci_log,
  cloud_log,
  generic_text,
};
inline constexpr size_t kCategoryCount = 30;

// The category's name ("cargo" ... "generic_text").
std::string_view category_name(Category c);
// Exact, case-sensitive match against the names of categories 0 to 28; anything else is
// generic_text.
Category category_from_name(std::string_view name);

// A static, read-only list of plugin names; empty means no preference.
using PluginNames = std::span<const std::string_view>;
// The plugins that handle a category, in preference order (none for generic_text).
PluginNames candidate_plugins(Category c);

// Token lists: every occurrence counts. Word tokens come first, then the matched phrases.
std::vector<std::string> tokenize(std::string_view text);

// A category's tokens and their weights. Ordered maps keep every sum over them in one
// fixed order, so the model is the same bit for bit in every process.
using TokenWeights = std::map<std::string, double, std::less<>>;
using FeatureSet = std::map<Category, TokenWeights>;

// The built-in feature set: seed tables plus corpus rows. Each call builds fresh maps.
FeatureSet seed_features();
size_t seed_row_count();
size_t corpus_row_count();

// Transparent hash for token-keyed tables (looked up by string_view).
struct TokenHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept;
};

// Multinomial naive Bayes with one shared denominator D = V*alpha + W and no priors.
class NaiveBayesClassifier {
 public:
  static NaiveBayesClassifier from_features(FeatureSet features, double alpha);

  // Adds positive weights to a category (creating tokens at 0.0); drops the likelihood table.
  void append_features(Category c, std::vector<std::pair<std::string, double>> rows);
  void build_likelihood_table();

  // The best category and its share of the 30 values. Never fails.
  std::pair<Category, float> classify(std::string_view text) const;
  // The category classify chooses when its share, as an f32, is `min_confidence` or more; else nothing.
  // Most shares far below the best are only bounded from above, not worked out.
  std::optional<Category> confident_category(std::string_view text, float min_confidence) const;

  const FeatureSet& features() const { return features_; }
  double total_weight() const { return total_weight_; }
  double vocabulary_size() const { return vocabulary_size_; }
  double alpha() const { return alpha_; }
  double denominator() const { return vocabulary_size_ * alpha_ + total_weight_; }
  bool has_likelihood_table() const { return table_.has_value(); }
  // ln((w + alpha) / D), or ln(alpha / D) for a token the category lacks.
  double log_likelihood(Category c, std::string_view token) const;

 private:
  // The words a text is read for, lowered in ASCII: each stop word and each vocabulary token, found by its
  // length and its first and last eight bytes (the whole word up to sixteen), with no string hashed.
  class WordIndex {
   public:
    static constexpr uint32_t kAbsent = UINT32_MAX;    // neither a stop word nor a token of the table
    static constexpr uint32_t kStop = UINT32_MAX - 1;  // a stop word: not scored
    void add(std::string_view word, uint32_t value);   // a word already held keeps its value
    // The value of `word` lowered in ASCII: its row, kStop or kAbsent. Inline, defined where the classifier
    // reads words: it is asked for every word of a text.
    inline uint32_t find(std::string_view word) const;

   private:
    struct Slot {
      uint64_t head = 0, tail = 0;
      uint32_t size = 0;  // 0: unused
      uint32_t value = kAbsent;
      uint32_t spelled = 0;  // a word longer than sixteen bytes: its place in long_words_
    };
    size_t first_slot(uint64_t head, uint64_t tail, size_t size) const;
    void grow();
    std::vector<Slot> slots_;
    size_t mask_ = 0;  // the number of slots less one (a power of two)
    size_t used_ = 0;
    size_t longest_ = 0;
    std::string long_words_;
  };

  // One row of 30 log likelihoods per vocabulary token.
  struct LikelihoodTable {
    std::unordered_map<std::string, uint32_t, TokenHash, std::equal_to<>> index;
    std::vector<std::array<double, kCategoryCount>> rows;
    double unseen = 0.0;
    WordIndex words;
  };

  void score(const std::vector<std::string_view>& tokens, std::array<double, kCategoryCount>& out) const;
  // The 30 sums of a text's tokens; the tokens are listed in `tokens` when the table is not read (or for the
  // dump), pointing into `lowered`.
  void score_text(std::string_view text, bool dump, std::string& lowered, std::vector<std::string_view>& tokens,
                  std::array<double, kCategoryCount>& scores) const;

  FeatureSet features_;
  double total_weight_ = 1.0;
  double vocabulary_size_ = 0.0;
  double alpha_ = 1.0;
  std::optional<LikelihoodTable> table_;
};

// What classify answers for 30 summed log likelihoods, and the decision confident_category makes from them
// (the category when its share is `min_confidence` or more as an f32).
std::pair<Category, float> choose_category(const std::array<double, kCategoryCount>& scores);
std::optional<Category> choose_confident(const std::array<double, kCategoryCount>& scores, float min_confidence);

// The process-wide model: built once (seed features plus the feature library), read-only after.
const NaiveBayesClassifier& classifier();
NaiveBayesClassifier seed_model();
// seed_model with the feature library read from `library_path`.
NaiveBayesClassifier seed_model_with_library(const std::filesystem::path& library_path);

// ---- Feature library -------------------------------------------------------------------

// Category name -> token -> weight, as read from the file (names not yet checked).
using FeatureLibrary = std::map<std::string, std::map<std::string, double>>;

struct FeatureError {
  enum class Kind : uint8_t { Io, Json, Invalid };
  Kind kind = Kind::Io;
  std::string detail;  // the I/O or JSON description, or the category name for Invalid

  static FeatureError io(std::string d) { return {Kind::Io, std::move(d)}; }
  static FeatureError json(std::string d) { return {Kind::Json, std::move(d)}; }
  std::string to_string() const;
};

// The largest feature-library file that is read.
inline constexpr uintmax_t kMaxFeatureLibBytes = 16u << 20;

// The largest weight a library may give a token (the built-in weights stay below 20).
inline constexpr double kMaxFeatureWeight = 1000.0;

// QL_CC_FEATURE_LIB when set and not blank, else classifier_features.json in the configuration the
// module ships (plugin_config_loader::packaged_config_dir), never the working directory's.
std::filesystem::path default_feature_lib_path();
// A missing path is an empty library; an unreadable or malformed file is an error.
utils::Expected<FeatureLibrary, FeatureError> load_feature_library(const std::filesystem::path& path);
// Adds the library's positive weights of known categories to the model.
void merge_into_model(NaiveBayesClassifier& model, const FeatureLibrary& library);

}  // namespace ql::core::content_classifier
