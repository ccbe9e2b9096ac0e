// The optional feature-library file and the process-wide model built with it.
#include <spdlog/spdlog.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/content_classifier/types.hpp"
#include "core/observability/log.hpp"
#include "core/plugin_config_loader/types.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::content_classifier {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFeatureLibFile = "classifier_features.json";

// Debug lines go to the library's logger, which drops them unless the embedding program enabled it.
template <typename... Args>
void log_debug(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  observability::logger().debug(fmt, std::forward<Args>(args)...);
}

// A JSON string weight: a decimal floating-point number, nothing around it.
std::optional<double> parse_weight_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  double v = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// A usable weight is a number above zero and at most kMaxFeatureWeight: an infinite or huge one (1e308
// sums to infinity) would turn every likelihood into NaN, and one far above the built-in weights would
// decide every text alone.
bool usable_weight(double w) { return w > 0.0 && w <= kMaxFeatureWeight; }

utils::Expected<std::string, FeatureError> read_capped(const fs::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return utils::unexpected(FeatureError::io(std::strerror(errno)));
  std::string text;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, file.get());
    text.append(buf, n);
    if (text.size() > kMaxFeatureLibBytes)
      return utils::unexpected(FeatureError::io("file is larger than 16 MiB"));
    if (n < sizeof buf) break;
  }
  if (std::ferror(file.get())) return utils::unexpected(FeatureError::io(std::strerror(errno)));
  return text;
}

}  // namespace

std::string FeatureError::to_string() const {
  switch (kind) {
    case Kind::Io: return "特征库 IO 错误: " + detail;
    case Kind::Json: return "特征库 JSON 解析失败: " + detail;
    case Kind::Invalid: return "特征库含未知类别名 '" + detail + "'";
  }
  return detail;
}

fs::path default_feature_lib_path() {
  const char* env = std::getenv("QL_CC_FEATURE_LIB");
  if (env != nullptr) {
    std::string_view v(env);
    if (utils::is_valid_utf8(v) && !utils::trim(v).empty()) return fs::path(std::string(v));
  }
  return plugin_config_loader::packaged_config_dir() / kFeatureLibFile;
}

utils::Expected<FeatureLibrary, FeatureError> load_feature_library(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return FeatureLibrary{};
  if (fs::is_directory(st)) return utils::unexpected(FeatureError::io(std::strerror(EISDIR)));
  // Only a regular file is read: a pipe or device could block or never end.
  if (!fs::is_regular_file(st)) return utils::unexpected(FeatureError::io("not a regular file"));
  if (uintmax_t size = fs::file_size(path, ec); !ec && size > kMaxFeatureLibBytes)
    return utils::unexpected(FeatureError::io("file is larger than 16 MiB"));

  auto text = read_capped(path);
  if (!text) return utils::unexpected(text.error());
  if (!utils::is_valid_utf8(text.value()))
    return utils::unexpected(FeatureError::io("stream did not contain valid UTF-8"));

  // Token values that are arrays or objects are never used: dropping them while parsing
  // keeps a deeply nested file from building a large tree.
  nlohmann::json::parser_callback_t drop_nested = [](int depth, nlohmann::json::parse_event_t event,
                                                     nlohmann::json&) {
    using Event = nlohmann::json::parse_event_t;
    return depth < 2 || (event != Event::object_start && event != Event::array_start);
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.value(), drop_nested);
  } catch (const nlohmann::json::exception& e) {
    return utils::unexpected(FeatureError::json(e.what()));
  }
  if (!doc.is_object()) return utils::unexpected(FeatureError::json("the top level is not an object"));

  FeatureLibrary library;
  for (const auto& [name, value] : doc.items()) {  // keys in byte order
    if (!value.is_object()) return utils::unexpected(FeatureError::json("类别 '" + name + "' 的值不是对象"));
    auto& tokens = library[name];
    for (const auto& [token, weight] : value.items()) {
      std::optional<double> w;
      if (weight.is_number())
        w = weight.get<double>();
      else if (weight.is_string())
        w = parse_weight_text(weight.get_ref<const std::string&>());
      if (w && usable_weight(*w)) tokens[token] = *w;
    }
  }
  return library;
}

void merge_into_model(NaiveBayesClassifier& model, const FeatureLibrary& library) {
  for (const auto& [name, tokens] : library) {
    Category c = category_from_name(name);
    if (category_name(c) != name) continue;
    std::vector<std::pair<std::string, double>> rows;
    for (const auto& [token, weight] : tokens)
      if (usable_weight(weight)) rows.emplace_back(token, weight);
    if (!rows.empty()) model.append_features(c, std::move(rows));
  }
}

NaiveBayesClassifier seed_model_with_library(const fs::path& library_path) {
  NaiveBayesClassifier model = NaiveBayesClassifier::from_features(seed_features(), 1.0);
  auto library = load_feature_library(library_path);
  if (library)
    merge_into_model(model, library.value());
  else
    log_debug("增量特征库合并跳过（{}），使用种子+语料特征", library.error().to_string());
  model.build_likelihood_table();
  return model;
}

NaiveBayesClassifier seed_model() { return seed_model_with_library(default_feature_lib_path()); }

const NaiveBayesClassifier& classifier() {
  static const NaiveBayesClassifier model = seed_model();
  return model;
}

}  // namespace ql::core::content_classifier
