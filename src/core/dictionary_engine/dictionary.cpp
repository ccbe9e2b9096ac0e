#include "core/dictionary_engine/dictionary.hpp"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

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

// Resolves every token of a text. `on_token(token)` gives the token's value, or nothing when the token
// stays as written. A found value is resolved on its own, its tokens in turn, before it is written in the
// token's place, so what follows a token never joins a token at the end of its value: "$M2$M1" reads as
// the value of $M2 followed by the value of $M1, whatever those end or begin with. Values nest at most ten
// deep; a token found deeper stays as written, so a key that names itself ends after ten rounds.
//
// Every piece is measured before it is appended: when the text being built would pass `max_bytes`, the
// text comes back unchanged, marked over budget, and nothing larger was ever built. The work done (bytes
// built, references looked up, one unit per this many bytes scanned) is bounded as well, by what ten
// rounds over a text of `max_bytes` could do, so values that resolve to little cannot make the scan
// unbounded.
//
// Nothing is copied up to the first token that resolves: a text in which no token resolves comes back as
// "unchanged" without a copy.
//
// Inside a decompression the resolution also spends the installed expansion budget
// (utils/expansion_budget.hpp): it builds no more than the room left in it, is charged for the work it
// did, and a resolution stopped by that budget rather than by `max_bytes` refuses the whole document.
template <class OnToken>
class TokenResolver {
 public:
  TokenResolver(size_t max_bytes, OnToken& on_token) : on_token_(on_token), max_bytes_(max_bytes) {
    const uint64_t rounds = uint64_t{kMaxPasses} * kReferenceCost;
    const uint64_t own_cap = max_bytes > UINT64_MAX / rounds ? UINT64_MAX : uint64_t{max_bytes} * rounds;
    shared_ = utils::active_expansion_budget();
    budget_ = max_bytes;
    work_cap_ = own_cap;
    if (shared_ != nullptr) {
      const uint64_t room = shared_->left();
      if (room < budget_) {
        budget_ = static_cast<size_t>(room);
        bytes_by_shared_ = true;
      }
      if (room < work_cap_) {
        work_cap_ = room;
        work_by_shared_ = true;
      }
    }
  }

  PassesResult run(std::string_view text) {
    if (text.find('$') == std::string_view::npos) return {std::nullopt, false};
    if (!append(text, 0)) {
      if (shared_ != nullptr && stopped_by_shared_) shared_->refuse();
      if (shared_ != nullptr) shared_->charge(std::min<uint64_t>(work_, shared_->left()));
      return {std::nullopt, true};
    }
    if (shared_ != nullptr) shared_->charge(work_);
    if (!found_) return {std::nullopt, text.size() > max_bytes_};
    return {std::move(out_), false};
  }

 private:
  bool spend(uint64_t units) {
    work_ += units;
    if (work_ <= work_cap_) return true;
    stopped_by_shared_ = work_by_shared_;
    return false;
  }

  bool write(std::string_view piece) {
    if (out_.size() > budget_ || piece.size() > budget_ - out_.size()) {
      stopped_by_shared_ = bytes_by_shared_;
      return false;
    }
    out_.append(piece);
    return spend(piece.size());
  }

  // Appends `text` with its tokens resolved; at the top (`depth` 0) nothing is written before the first
  // token that resolves. False when a bound stopped it.
  bool append(std::string_view text, int depth) {
    if (!spend(text.size() / kScanDivisor)) return false;
    size_t written = 0;  // text before here is in `out_`, or at the top before anything resolved, left out
    size_t pos = 0;
    while (true) {
      const char* d = static_cast<const char*>(std::memchr(text.data() + pos, '$', text.size() - pos));
      if (d == nullptr) break;
      const size_t dollar = static_cast<size_t>(d - text.data());
      const size_t end = token_end(text, dollar);
      const std::optional<std::string_view> value = on_token_(text.substr(dollar, end - dollar));
      if (!spend(kReferenceCost)) return false;
      pos = end;
      if (!value) continue;  // the token stays, written with the text around it
      if (depth == 0 && !found_) {
        found_ = true;
        // Room for the text as it stands and some growth, never more than the budget.
        out_.reserve(std::min(budget_, text.size() + text.size() / 2 + value->size()));
      }
      if (!write(text.substr(written, dollar - written))) return false;
      if (depth + 1 < kMaxPasses && value->find('$') != std::string_view::npos) {
        if (!append(*value, depth + 1)) return false;
      } else if (!write(*value)) {
        return false;
      }
      written = end;
    }
    if (depth == 0 && !found_) return true;
    return write(text.substr(written));
  }

  OnToken& on_token_;
  size_t max_bytes_;
  utils::ExpansionBudget* shared_ = nullptr;
  size_t budget_ = 0;          // bytes the text may grow to
  uint64_t work_cap_ = 0;      // work it may do
  bool bytes_by_shared_ = false;  // whether the expansion budget, not `max_bytes`, set the bound
  bool work_by_shared_ = false;
  bool stopped_by_shared_ = false;
  bool found_ = false;
  uint64_t work_ = 0;
  std::string out_;
};

template <class OnToken>
PassesResult run_passes(std::string_view text, size_t max_bytes, OnToken&& on_token) {
  TokenResolver<std::remove_reference_t<OnToken>> resolver(max_bytes, on_token);
  return resolver.run(text);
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
