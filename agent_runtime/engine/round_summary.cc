/*
 * Builds the "completion" event for one round from its arguments and the turn's token counters.
 * Keys are written in a fixed order, and the compact writer keeps that order, as the test pins.
 * Tool calls appear by name only, so calls with the same name repeat.
 */
#include "agent_runtime/engine/round_summary.h"

#include <cmath>
#include <utility>

#include "agent_runtime/engine/budget.h"
#include "agent_runtime/engine/text_measure.h"
#include "common/json/json.h"

namespace orvanti::agent {

EngineEvent build_round_summary(std::uint32_t round, std::string_view finish_reason, std::string_view text,
                                const std::vector<ToolCall>& tool_calls, std::uint32_t tool_error_count,
                                std::string_view status, std::string reason, double confidence,
                                const LoopSnapshot& counters) {
  json::Value names = json::Value::array();
  for (const ToolCall& call : tool_calls) names.push_back(call.name);

  json::Value usage = json::Value::object();
  usage["promptTokens"] = counters.accumulated_prompt_tokens;
  usage["completionTokens"] = counters.accumulated_completion_tokens;
  // The total wraps on overflow instead of saturating. For example, INT64_MAX prompt tokens plus 1
  // completion token gives INT64_MIN.
  usage["totalTokens"] = add_wrapping(counters.accumulated_prompt_tokens, counters.accumulated_completion_tokens);
  // The cached count is the last report's value, not a running sum. The cache-creation count is
  // not written to any key.
  usage["cachedPromptTokens"] = counters.last_cached_prompt_tokens;

  json::Value payload = json::Value::object();
  payload["round"] = round;
  payload["traceStepId"] = "round_" + std::to_string(round);
  payload["finishReason"] = std::string(finish_reason);
  // Counts characters as count_chars measures them, not bytes, which is why the test's six-byte
  // text reports 5.
  payload["textLength"] = count_chars(text);
  payload["toolCalls"] = std::move(names);
  payload["toolCallCount"] = static_cast<std::uint64_t>(tool_calls.size());
  payload["toolErrorCount"] = tool_error_count;
  payload["status"] = std::string(status);
  payload["reason"] = std::move(reason);
  // Infinity and NaN become null, since a JSON number cannot hold them.
  payload["confidence"] = std::isfinite(confidence) ? json::Value(confidence) : json::Value(nullptr);
  payload["usage"] = std::move(usage);
  return EngineEvent{"completion", std::move(payload)};
}

}  // namespace orvanti::agent
