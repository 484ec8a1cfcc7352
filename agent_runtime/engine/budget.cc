/*
 * Charges one provider response's tokens, steps and tool calls against a budget, using three
 * 64-bit helpers that never overflow: wrapping addition, saturating addition and a saturating
 * floor of a double. budget_step weights the cached tokens, clamps the charge at zero, saturates
 * the running totals and compares each total with its limit.
 */
#include "agent_runtime/engine/budget.h"

#include <cmath>
#include <limits>

namespace orvanti::agent {

std::int64_t add_wrapping(std::int64_t a, std::int64_t b) {
  // Unsigned addition wraps modulo 2^64 by definition, and converting back keeps the
  // two's-complement bits.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

std::int64_t add_saturating_signed(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // An overflow can only happen in the direction of b, so a positive b means the true sum was
  // above the maximum.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t floor_to_int64_saturating(double value) {
  if (std::isnan(value)) return 0;
  const double floored = std::floor(value);
  // 2^63 is exactly representable; every double below it and at or above -2^63 converts.
  if (floored >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (floored < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(floored);
}

BudgetCheck budget_step(const BudgetUsage& usage, const TurnBudget& budget, std::int64_t tokens,
                        std::int64_t cached, std::uint8_t step_inc, std::uint8_t tool_inc) {
  std::int64_t charged = tokens > 0 ? tokens : 0;
  if (cached > 0) {
    const std::int64_t weighted =
        floor_to_int64_saturating(static_cast<double>(cached) * budget.cached_token_weight);
    // charged >= 0 and cached > 0, so charged - cached cannot overflow; adding the weighted
    // part can, with an extreme weight.
    charged = add_saturating_signed(charged - cached, weighted);
    // For example, 100 tokens with 300 cached at weight 0 gives -200, which is charged as 0, so
    // usage never drops.
    if (charged <= 0) charged = 0;
  }
  BudgetCheck check;
  check.usage.tokens = add_saturating_signed(usage.tokens, charged);
  check.usage.steps = add_saturating_signed(usage.steps, step_inc);
  check.usage.tool_calls = add_saturating_signed(usage.tool_calls, tool_inc);
  check.exceeded = check.usage.tokens > budget.max_tokens || check.usage.steps > budget.max_steps ||
                   check.usage.tool_calls > budget.max_tool_calls;
  return check;
}

}  // namespace orvanti::agent
