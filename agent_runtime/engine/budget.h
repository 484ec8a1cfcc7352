// The turn's token accounting: what a budget has been charged (BudgetUsage), one charge
// (budget_step), and the 64-bit arithmetic on host-reported counts. Pure, any thread.
//
// Token counts come from the host and may be any signed 64-bit values. Running totals wrap
// (two's complement, as the host would compute them); budget charges saturate, so a huge
// report can only push the charged total up to the limit's side, never wrap it below.
#pragma once

#include <cstdint>

#include "agent_runtime/wire/turn_config.h"

namespace orvanti::agent {

struct BudgetUsage {
  std::int64_t tokens = 0;
  std::int64_t steps = 0;
  std::int64_t tool_calls = 0;
  friend bool operator==(const BudgetUsage&, const BudgetUsage&) = default;
};

struct BudgetCheck {
  BudgetUsage usage;
  bool exceeded = false;
  friend bool operator==(const BudgetCheck&, const BudgetCheck&) = default;
};

// Charges one response: `tokens` (the provider's total) with `cached` of them weighted by
// the budget's cached_token_weight, plus the step and tool-call increments. Never fails.
BudgetCheck budget_step(const BudgetUsage& usage, const TurnBudget& budget, std::int64_t tokens,
                        std::int64_t cached, std::uint8_t step_inc, std::uint8_t tool_inc);

// a + b modulo 2^64, without signed overflow.
std::int64_t add_wrapping(std::int64_t a, std::int64_t b);
// a + b clamped to the signed 64-bit range.
std::int64_t add_saturating_signed(std::int64_t a, std::int64_t b);
// floor(value) as a signed 64-bit integer: NaN gives 0, out-of-range values the nearest end.
std::int64_t floor_to_int64_saturating(double value);

}  // namespace orvanti::agent
