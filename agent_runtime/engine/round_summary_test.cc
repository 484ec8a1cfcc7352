/*
 * Checks the round summary payload. The first test compares the whole compact JSON of a full
 * round, key order included. The second covers a non-finite confidence, a wrapping token total and
 * an empty call list.
 */
#include "agent_runtime/engine/round_summary.h"

#include <limits>

#include <gtest/gtest.h>

#include "common/json/json.h"

namespace orvanti::agent {
namespace {

TEST(RoundSummary, WritesEveryKeyInOrder) {
  LoopSnapshot counters;
  counters.accumulated_prompt_tokens = 150;
  counters.accumulated_completion_tokens = 15;
  counters.last_cached_prompt_tokens = 7;
  // The exact-string comparison below fails if any key carries this counter.
  counters.last_cache_creation_tokens = 99;  // no key carries it
  std::vector<ToolCall> calls = {ToolCall{"a", "read", json::Value::object()},
                                 ToolCall{"b", "read", json::Value::object()}};
  // Two calls that share the name "read" both appear in toolCalls: names are listed, not ids.
  EngineEvent event = build_round_summary(4, "tool_calls", "h\xC3\xA9llo", calls, 2, "executing",
                                          "tool observations were produced; continue", 0.7, counters);
  EXPECT_EQ(event.kind, "completion");
  // totalTokens is 150 + 15 = 165, and cachedPromptTokens is the last report's 7.
  EXPECT_EQ(json::write_compact(event.payload),
            R"({"round":4,"traceStepId":"round_4","finishReason":"tool_calls","textLength":5,)"
            R"("toolCalls":["read","read"],"toolCallCount":2,"toolErrorCount":2,"status":"executing",)"
            R"("reason":"tool observations were produced; continue","confidence":0.7,)"
            R"("usage":{"promptTokens":150,"completionTokens":15,"totalTokens":165,"cachedPromptTokens":7}})");
}

TEST(RoundSummary, NonFiniteConfidenceIsNullAndTotalWraps) {
  LoopSnapshot counters;
  counters.accumulated_prompt_tokens = std::numeric_limits<std::int64_t>::max();
  counters.accumulated_completion_tokens = 1;
  EngineEvent event = build_round_summary(0, "stop", "", {}, 0, "failed", "x",
                                          std::numeric_limits<double>::infinity(), counters);
  EXPECT_TRUE(event.payload["confidence"].is_null());
  // INT64_MAX + 1 wraps through add_wrapping to INT64_MIN.
  EXPECT_EQ(event.payload["usage"]["totalTokens"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // An empty call list still yields an empty array, not null.
  EXPECT_EQ(event.payload["toolCalls"], json::Value::array());
}

}  // namespace
}  // namespace orvanti::agent
