// The one budget of a decompression: what restoring an untrusted document may build and do.
//
// Dictionary resolution and every record decoder charge it, for the bytes they produce and for the work
// they do (references looked up, bytes scanned), before they write. The rehydration pipeline installs one
// budget per document on its thread, sized from the bytes the document holds; code running outside a
// decompression finds none installed and charges nothing.
#pragma once
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace ql::core::utils {

// Thrown by a charge that would pass the budget; the rehydration pipeline turns it into its refusal.
struct ExpansionRefused : std::exception {
  const char* what() const noexcept override { return "restoring the document would exceed its budget"; }
};

class ExpansionBudget {
 public:
  explicit ExpansionBudget(uint64_t limit) : limit_(limit) {}
  uint64_t limit() const { return limit_; }
  uint64_t spent() const { return spent_; }
  uint64_t left() const { return spent_ >= limit_ ? 0 : limit_ - spent_; }
  // Whether a charge has ever passed the limit: once spent, the budget stays spent, so code that catches
  // the refusal and carries on cannot hide it.
  bool exhausted() const { return exhausted_; }
  // Adds `units`; throws ExpansionRefused (and stays exhausted) when that passes the limit.
  void charge(uint64_t units) {
    if (exhausted_ || units > left()) refuse();
    spent_ += units;
  }
  [[noreturn]] void refuse() {
    exhausted_ = true;
    throw ExpansionRefused();
  }

  // What a key of the dictionary at `owner` resolved to in this decompression, so that naming it again
  // costs its size, not its resolution, once more.
  const std::string* resolved(const void* owner, std::string_view key) const {
    if (owner != owner_) return nullptr;
    auto it = resolved_.find(key);
    return it == resolved_.end() ? nullptr : &it->second;
  }
  void remember(const void* owner, std::string_view key, std::string value) {
    if (owner_ != owner) {
      resolved_.clear();
      owner_ = owner;
    }
    resolved_.insert_or_assign(std::string(key), std::move(value));
  }

 private:
  uint64_t limit_;
  uint64_t spent_ = 0;
  bool exhausted_ = false;
  const void* owner_ = nullptr;
  std::map<std::string, std::string, std::less<>> resolved_;
};

// The budget installed on this thread, or null outside a decompression.
ExpansionBudget* active_expansion_budget();

// Charges the installed budget, if any (see ExpansionBudget::charge).
inline void charge_expansion(uint64_t units) {
  if (ExpansionBudget* budget = active_expansion_budget()) budget->charge(units);
}

// The room left in the installed budget, or `otherwise` when none is installed; never more than `otherwise`.
inline uint64_t expansion_room(uint64_t otherwise) {
  const ExpansionBudget* budget = active_expansion_budget();
  return budget == nullptr || budget->left() > otherwise ? otherwise : budget->left();
}

// Installs a budget on this thread for the scope's lifetime; the one installed before comes back after.
class ExpansionScope {
 public:
  explicit ExpansionScope(ExpansionBudget& budget);
  ~ExpansionScope();
  ExpansionScope(const ExpansionScope&) = delete;
  ExpansionScope& operator=(const ExpansionScope&) = delete;

 private:
  ExpansionBudget* previous_;
};

}  // namespace ql::core::utils
