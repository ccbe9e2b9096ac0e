#include "core/dictionary_engine/dictionary.hpp"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>

#include "core/utils/expansion_budget.hpp"
#include "core/utils/unicode.hpp"

namespace ql::core::dictionary_engine {

namespace {

constexpr int kMaxPasses = 10;
// What a pass spends of the expansion budget beyond the bytes it builds: each reference looked up, and
// one unit per this many bytes scanned.
constexpr uint64_t kReferenceCost = 8;
constexpr uint64_t kScanDivisor = 16;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

struct PassesResult {
  std::optional<std::string> text;  // nothing when no pass changed the text
  bool over_budget = false;

  std::string take(std::string_view original) && { return text ? std::move(*text) : std::string(original); }
};

// Runs the resolution passes. `on_token(token)` gives the token's replacement, or nothing when the token
// stays as written. At most ten passes; a pass that finds nothing ends with the text as it stood before
// it. Every piece is measured before it is appended: when the text being built would pass the budget, the
// text as it stood before that pass comes back, marked over budget, and nothing larger was ever built.
//
// A pass builds its new text only from its first found token on: up to there the new text would be the
// old one's own prefix, so a pass that finds nothing (the last one, or the only one) copies nothing.
//
// Inside a decompression the pass also spends the installed expansion budget (utils/expansion_budget.hpp):
// no pass builds more than the room left in it, each pass is charged for what it built, the references it
// looked up and the bytes it scanned, and a pass stopped by that budget rather than by `max_bytes` refuses
// the whole document.
template <class OnToken>
PassesResult run_passes(std::string_view text, size_t max_bytes, OnToken&& on_token) {
  if (text.find('$') == std::string_view::npos) return {std::nullopt, false};
  utils::ExpansionBudget* const shared = utils::active_expansion_budget();
  std::string owned;  // the text after the latest pass that changed it
  bool is_owned = false;
  size_t budget = max_bytes;
  size_t references = 0;  // looked up in the current pass
  auto result = [&](bool over_budget) {
    if (over_budget && shared != nullptr && budget < max_bytes) shared->refuse();
    return PassesResult{is_owned ? std::optional<std::string>(std::move(owned)) : std::nullopt, over_budget};
  };
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const std::string_view cur = is_owned ? std::string_view(owned) : text;
    if (shared != nullptr) budget = static_cast<size_t>(std::min<uint64_t>(max_bytes, shared->left()));
    std::string out;
    bool found = false;  // from the first found token on, `out` holds the new text up to `i`
    size_t i = 0;
    references = 0;
    auto fits = [&](size_t more) { return out.size() <= budget && more <= budget - out.size(); };
    auto charge_pass = [&] {
      if (shared != nullptr) shared->charge(out.size() + references * kReferenceCost + cur.size() / kScanDivisor);
    };
    while (true) {
      const char* d = static_cast<const char*>(std::memchr(cur.data() + i, '$', cur.size() - i));
      if (d == nullptr) {
        if (found) {
          if (!fits(cur.size() - i)) return result(true);
          out.append(cur.substr(i));
        }
        charge_pass();
        break;
      }
      size_t dollar = static_cast<size_t>(d - cur.data());
      size_t end = token_end(cur, dollar);
      const std::string_view token = cur.substr(dollar, end - dollar);
      const std::optional<std::string_view> replacement = on_token(token);
      ++references;
      if (found) {
        const std::string_view piece = replacement ? *replacement : token;
        if (!fits(dollar - i + piece.size())) return result(true);
        out.append(cur.substr(i, dollar - i));
        out.append(piece);
      } else if (replacement) {
        found = true;
        if (dollar > budget || replacement->size() > budget - dollar) return result(true);
        // Room for the text as it stands and some growth, never more than the budget.
        out.reserve(std::min(budget, cur.size() + cur.size() / 2 + replacement->size()));
        out.append(cur.substr(0, dollar));
        out.append(*replacement);
      } else if (end > budget) {  // the token written as itself: the new text so far is cur up to `end`
        return result(true);
      }
      i = end;
    }
    if (!found) return result(cur.size() > budget);
    owned = std::move(out);
    is_owned = true;
  }
  return result(false);
}

std::string budget_detail(size_t budget) {
  return "resolved text would exceed " + std::to_string(budget) + " bytes";
}

// The value of a whole token in the map of its kind, without a copy.
const std::string* lookup(const Dictionary& d, std::string_view token) {
  if (token.size() < 2 || token[0] != '$') return nullptr;
  const StringMap* map = nullptr;
  switch (token[1]) {
    case 'P': map = token.size() > 2 && token[2] == 'K' ? &d.packages : &d.paths; break;
    case 'D': map = &d.directories; break;
    case 'M': map = &d.macros; break;
    case 'C': map = &d.flags; break;
    default: return nullptr;
  }
  auto it = map->find(token);
  return it == map->end() ? nullptr : &it->second;
}


PassesResult resolve_passes(const Dictionary& d, std::string_view text, size_t budget) {
  return run_passes(text, budget, [&d](std::string_view token) -> std::optional<std::string_view> {
    if (const std::string* v = lookup(d, token)) return std::string_view(*v);
    return std::nullopt;
  });
}

bool mentions_trouble(std::string_view value) {
  std::string lower = utils::to_lower(value);
  for (std::string_view word : {"error", "fail", "exception", "warning"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// The AI reading mode: routine macros vanish (and are counted), paths, packages and flags resolve, and
// every other token, directory tokens among them, stays as written.
PassesResult ai_passes(const Dictionary& d, std::string_view text, size_t budget) {
  int64_t dropped = 0;
  auto r = run_passes(text, budget, [&d, &dropped](std::string_view token) -> std::optional<std::string_view> {
    if (token.size() < 2) return std::nullopt;
    if (starts_with(token, "$M")) {
      auto it = d.macros.find(token);
      if (it == d.macros.end()) return std::nullopt;
      if (mentions_trouble(it->second)) return std::string_view(it->second);
      ++dropped;
      return std::string_view();
    }
    const StringMap* map = nullptr;
    if (starts_with(token, "$PK"))
      map = &d.packages;
    else if (starts_with(token, "$C"))
      map = &d.flags;
    else if (starts_with(token, "$P"))
      map = &d.paths;
    if (map != nullptr) {
      auto it = map->find(token);
      if (it != map->end()) return std::string_view(it->second);
    }
    return std::nullopt;
  });
  if (dropped > 0) {
    if (!r.text) r.text = std::string(text);
    *r.text += "\n... [Quenchlet AI Mode: Skipped " + std::to_string(static_cast<int32_t>(dropped)) +
              " noise events] ...\n";
  }
  return r;
}

}  // namespace

size_t token_end(std::string_view text, size_t dollar) {
  size_t pos = dollar + 1;
  while (pos < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
        ++pos;
      } else if ((c >= '0' && c <= '9') || c == '_') {
        ++pos;
      } else {
        break;
      }
      continue;
    }
    size_t next = pos;
    char32_t cp = utils::decode_utf8(text, next);
    if (!utils::is_alphanumeric(cp)) break;
    pos = next;
  }
  return pos;
}

size_t Dictionary::default_resolve_budget(size_t input_size) {
  size_t scaled = input_size > std::numeric_limits<size_t>::max() / kResolveBudgetFactor
                      ? std::numeric_limits<size_t>::max()
                      : input_size * kResolveBudgetFactor;
  return scaled > kResolveBudgetFloor ? scaled : kResolveBudgetFloor;
}

std::optional<std::string> Dictionary::resolve_one_level(std::string_view token) const {
  if (const std::string* v = lookup(*this, token)) {
    utils::charge_expansion(kReferenceCost + v->size());  // inside a decompression: before anyone writes it
    return *v;
  }
  return std::nullopt;
}

std::optional<size_t> Dictionary::one_level_value_size(std::string_view token) const {
  if (const std::string* v = lookup(*this, token)) {
    utils::charge_expansion(kReferenceCost + v->size());
    return v->size();
  }
  return std::nullopt;
}

uint64_t Dictionary::one_level_size(std::string_view text) const {
  uint64_t size = text.size();
  size_t i = 0;
  while (true) {
    const char* d = static_cast<const char*>(std::memchr(text.data() + i, '$', text.size() - i));
    if (d == nullptr) return size;
    const size_t dollar = static_cast<size_t>(d - text.data());
    const size_t end = token_end(text, dollar);
    if (const std::string* v = lookup(*this, text.substr(dollar, end - dollar))) {
      const uint64_t grown = size - (end - dollar);
      size = grown > UINT64_MAX - v->size() ? UINT64_MAX : grown + v->size();
    }
    i = end;
  }
}

std::optional<std::string> Dictionary::resolve(std::string_view token) const {
  utils::ExpansionBudget* const budget = utils::active_expansion_budget();
  if (budget != nullptr) {
    if (const std::string* known = budget->resolved(this, token)) {
      budget->charge(kReferenceCost + known->size());
      return *known;
    }
  }
  auto v = resolve_one_level(token);
  if (v && v->find('$') != std::string::npos) {
    std::string resolved = resolve_recursive(*v);
    if (budget != nullptr) budget->remember(this, token, resolved);
    return resolved;
  }
  return v;
}

std::string Dictionary::resolve_recursive(std::string_view text) const {
  return resolve_passes(*this, text, default_resolve_budget(text.size())).take(text);
}

std::string Dictionary::resolve_or_self(std::string_view text) const {
  if (text.find('$') == std::string_view::npos) return std::string(text);
  return resolve_recursive(text);
}

std::string Dictionary::resolve_for_ai(std::string_view text) const {
  return ai_passes(*this, text, default_resolve_budget(text.size())).take(text);
}

utils::Expected<std::string, std::string> Dictionary::resolve_recursive_bounded(std::string_view text,
                                                                                size_t max_output_bytes) const {
  auto r = resolve_passes(*this, text, max_output_bytes);
  if (r.over_budget) return utils::unexpected(budget_detail(max_output_bytes));
  return std::move(r).take(text);
}

utils::Expected<std::optional<std::string>, std::string> Dictionary::resolve_recursive_bounded_if_changed(
    std::string_view text, size_t max_output_bytes) const {
  auto r = resolve_passes(*this, text, max_output_bytes);
  if (r.over_budget) return utils::unexpected(budget_detail(max_output_bytes));
  return std::move(r.text);
}

utils::Expected<std::string, std::string> Dictionary::resolve_for_ai_bounded(std::string_view text,
                                                                             size_t max_output_bytes) const {
  auto r = ai_passes(*this, text, max_output_bytes);
  if (r.over_budget) return utils::unexpected(budget_detail(max_output_bytes));
  return std::move(r).take(text);
}

}  // namespace ql::core::dictionary_engine
