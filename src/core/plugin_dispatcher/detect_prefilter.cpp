#include "core/plugin_dispatcher/detect_prefilter.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <typeindex>

namespace ql::core::plugin_dispatcher {

namespace {

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c; }

// The byte values a literal's byte stands for: itself, and its other case in an any-case literal.
std::vector<unsigned char> forms(unsigned char c, bool any_case) {
  if (any_case && is_letter(c)) return {lower(c), static_cast<unsigned char>(lower(c) & ~0x20)};
  return {c};
}

// Counting sort of (key, literal) pairs into CSR form.
void group(const std::vector<std::pair<uint32_t, uint32_t>>& keyed, size_t keys, std::vector<uint32_t>& start,
           std::vector<uint32_t>& index) {
  start.assign(keys + 1, 0);
  for (const auto& [key, lit] : keyed) ++start[key + 1];
  for (size_t k = 0; k < keys; ++k) start[k + 1] += start[k];
  index.assign(keyed.size(), 0);
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  for (const auto& [key, lit] : keyed) index[fill[key]++] = lit;
}

}  // namespace

DetectPrefilter::DetectPrefilter(const std::vector<std::vector<DetectLiteral>>& declared)
    : plugin_count_(declared.size()), undeclared_(declared.size(), 1) {
  std::vector<std::pair<uint32_t, uint32_t>> singles, longer;
  for (size_t p = 0; p < declared.size(); ++p) {
    bool any = false;
    for (const DetectLiteral& d : declared[p]) {
      if (d.text.empty()) {  // an empty literal stands in every text: the plugin is always asked
        any = false;
        break;
      }
      any = true;
    }
    if (!any) continue;
    undeclared_[p] = 0;
    ++declaring_;
    for (const DetectLiteral& d : declared[p]) {
      Literal lit{d.text, d.any_case, static_cast<uint32_t>(p)};
      if (lit.any_case) std::transform(lit.text.begin(), lit.text.end(), lit.text.begin(), lower);
      const auto id = static_cast<uint32_t>(literals_.size());
      const auto first = static_cast<unsigned char>(lit.text[0]);
      if (lit.text.size() == 1) {
        for (unsigned char a : forms(first, lit.any_case)) singles.emplace_back(a, id);
      } else {
        const auto second = static_cast<unsigned char>(lit.text[1]);
        for (unsigned char a : forms(first, lit.any_case)) {
          longer.emplace_back(a, id);
          for (unsigned char b : forms(second, lit.any_case)) pair_keys_.set((uint32_t{a} << 8) | b);
        }
      }
      literals_.push_back(std::move(lit));
    }
  }
  for (const auto& [key, lit] : singles) single_keys_.set(key);
  group(singles, 256, single_start_, single_index_);
  group(longer, 256, pair_start_, pair_index_);
}

std::shared_ptr<const DetectPrefilter> DetectPrefilter::for_plugins(std::span<const std::unique_ptr<Plugin>> plugins) {
  static std::mutex mutex;
  static std::map<std::vector<std::type_index>, std::shared_ptr<const DetectPrefilter>> built;
  std::vector<std::type_index> types;
  types.reserve(plugins.size());
  for (const auto& plugin : plugins) types.emplace_back(typeid(*plugin));
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = built.find(types); it != built.end()) return it->second;
  }
  std::vector<std::vector<DetectLiteral>> declared;
  declared.reserve(plugins.size());
  for (const auto& plugin : plugins) declared.push_back(plugin->detect_literals());
  auto made = std::make_shared<const DetectPrefilter>(declared);
  std::lock_guard<std::mutex> lock(mutex);
  return built.try_emplace(std::move(types), std::move(made)).first->second;
}

bool DetectPrefilter::stands_at(const Literal& literal, std::string_view text, size_t at) const {
  if (text.size() - at < literal.text.size()) return false;
  if (!literal.any_case) return text.compare(at, literal.text.size(), literal.text) == 0;
  for (size_t j = 0; j < literal.text.size(); ++j) {
    if (lower(static_cast<unsigned char>(text[at + j])) != static_cast<unsigned char>(literal.text[j])) return false;
  }
  return true;
}

void DetectPrefilter::askable(std::string_view text, std::vector<uint8_t>& out) const {
  out = undeclared_;
  if (declaring_ == 0) return;
  size_t left = declaring_;
  auto settle = [&](uint32_t id, size_t at) {
    const Literal& lit = literals_[id];
    if (out[lit.plugin] == 0 && stands_at(lit, text, at)) {
      out[lit.plugin] = 1;
      --left;
    }
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n && left != 0; ++i) {
    const unsigned char a = p[i];
    if (single_keys_.test(a)) {
      for (uint32_t k = single_start_[a]; k < single_start_[a + 1]; ++k) settle(single_index_[k], i);
    }
    if (i + 1 < n) {
      const uint32_t key = (uint32_t{a} << 8) | p[i + 1];
      if (pair_keys_.test(key)) {
        for (uint32_t k = pair_start_[a]; k < pair_start_[a + 1]; ++k) settle(pair_index_[k], i);
      }
    }
  }
}

}  // namespace ql::core::plugin_dispatcher
