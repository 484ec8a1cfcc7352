/*
 * Table tests for budget_step's cached weighting, limit checks and saturation, plus checks of the
 * 64-bit helpers, the clock's millisecond arithmetic and the text measures.
 */
#include "agent_runtime/engine/budget.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "agent_runtime/engine/clock.h"
#include "agent_runtime/engine/text_measure.h"

namespace orvanti::agent {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(BudgetStep, ChargesTotalsWithCachedWeight) {
  struct Row {
    const char* name;
    std::int64_t total, cached;
    double weight;
    std::int64_t charged;
  };
  // Each charge is total - cached + floor(cached * weight), clamped at 0: for example 1000 - 800 +
  // 80 = 280, and 10 - 5 + floor(2.5) = 7.
  const Row rows[] = {
      {"cached weighted at a tenth", 1000, 800, 0.1, 280},
      {"cached above total clamps to 0", 100, 300, 0.0, 0},
      {"negative total charges nothing", -5, 0, 0.1, 0},
      {"heavy weight exceeds the total", 100, 100, 3.0, 300},
      {"floor over the whole cached count", 10, 5, 0.5, 7},
      {"negative cached ignores the weight", 50, -10, 9.0, 50},
      {"NaN weight counts as 0", 100, 40, std::nan(""), 60},
      {"huge weight saturates instead of wrapping", 10, 10, 1e300, kMax},
      {"a negative weight can cancel the whole charge", kMax, 1, -1e300, 0},
  };
  // Each row gets a fresh budget and empty usage, so no row depends on another.
  for (const Row& row : rows) {
    TurnBudget budget;
    // A limit of kMax keeps exceeded out of the way, so only the charge is checked.
    budget.max_tokens = kMax;
    budget.cached_token_weight = row.weight;
    BudgetCheck check = budget_step(BudgetUsage{}, budget, row.total, row.cached, 0, 0);
    EXPECT_EQ(check.usage.tokens, row.charged) << row.name;
  }
}

TEST(BudgetStep, LimitIsExceededOnlyWhenPassed) {
  TurnBudget budget;
  budget.max_tokens = 100;
  EXPECT_FALSE(budget_step(BudgetUsage{90, 0, 0}, budget, 10, 0, 0, 0).exceeded);
  // The limit is exceeded only when it is strictly passed: 90 + 10 = 100 stays within it, and 101
  // passes it.
  EXPECT_TRUE(budget_step(BudgetUsage{90, 0, 0}, budget, 11, 0, 0, 0).exceeded);
  // Steps and tool calls stay 0, so only a negative limit on them trips the check.
  budget.max_steps = -1;
  EXPECT_TRUE(budget_step(BudgetUsage{}, budget, 0, 0, 0, 0).exceeded);
  budget.max_steps = 0;
  EXPECT_EQ(budget_step(BudgetUsage{}, budget, 0, 0, 1, 2).usage, (BudgetUsage{0, 1, 2}));
}

TEST(BudgetStep, ChargedTotalSaturatesSoAHugeReportStillStopsTheTurn) {
  TurnBudget budget;
  budget.max_tokens = kMax - 1;
  // kMax - 5 plus kMax saturates at kMax, which is above kMax - 1; a wrapping sum would have given
  // a negative total under the limit.
  BudgetCheck check = budget_step(BudgetUsage{kMax - 5, 0, 0}, budget, kMax, 0, 0, 0);
  EXPECT_EQ(check.usage.tokens, kMax);
  EXPECT_TRUE(check.exceeded);
}

TEST(CountArithmetic, WrapsAndSaturatesWithoutSignedOverflow) {
  EXPECT_EQ(add_wrapping(kMax, 1), kMin);
  EXPECT_EQ(add_wrapping(kMin, -1), kMax);
  EXPECT_EQ(add_saturating_signed(kMax, 1), kMax);
  EXPECT_EQ(add_saturating_signed(kMin, -1), kMin);
  // 2^63 is one past the maximum and clamps, -2^63 is itself representable, and -0.5 floors to -1
  // rather than truncating to 0.
  EXPECT_EQ(floor_to_int64_saturating(9223372036854775808.0), kMax);
  EXPECT_EQ(floor_to_int64_saturating(-9223372036854775808.0), kMin);
  EXPECT_EQ(floor_to_int64_saturating(-1e19), kMin);
  EXPECT_EQ(floor_to_int64_saturating(-0.5), -1);
  EXPECT_EQ(add_saturating(UINT64_MAX - 1, 5), UINT64_MAX);
}

TEST(ClockArithmetic, DeadlinesSaturateAndElapsedNeverGoesNegative) {
  const MonoTime start = MonoTime{} + std::chrono::hours(1);
  EXPECT_EQ(add_ms_saturating(start, UINT64_MAX), MonoTime::max());
  // Five milliseconds of room is less than the ten asked for, so the deadline stops at the clock's
  // last instant.
  EXPECT_EQ(add_ms_saturating(MonoTime::max() - std::chrono::milliseconds(5), 10), MonoTime::max());
  EXPECT_EQ(add_ms_saturating(start, 1500) - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(elapsed_ms(start, start + std::chrono::microseconds(2999)), 2u);  // truncated
  // A reversed interval gives 0 rather than a wrapped unsigned value.
  EXPECT_EQ(elapsed_ms(start + std::chrono::seconds(1), start), 0u);
}

TEST(TextMeasure, CountsScalarsAndTrimsUnicodeWhiteSpace) {
  EXPECT_EQ(count_chars("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(count_chars("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(count_chars("a\xFF" "b"), 3u);  // a stray byte counts as one
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // zero width space is not white space
}

}  // namespace
}  // namespace orvanti::agent
