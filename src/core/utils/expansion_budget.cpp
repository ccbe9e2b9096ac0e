/*
 * Keeps one budget pointer per thread; each scope saves the pointer it replaces, so scopes must
 * end in reverse order.
 */
#include "core/utils/expansion_budget.hpp"

namespace ql::core::utils {

namespace {
thread_local ExpansionBudget* t_active = nullptr;
}  // namespace

ExpansionBudget* active_expansion_budget() { return t_active; }

ExpansionScope::ExpansionScope(ExpansionBudget& budget) : previous_(t_active) { t_active = &budget; }

ExpansionScope::~ExpansionScope() { t_active = previous_; }

}  // namespace ql::core::utils
