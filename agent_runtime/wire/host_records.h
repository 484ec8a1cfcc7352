// Records exchanged with the host's control, sync and event callables. Pure, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/json.h"

namespace orvanti::agent {

// One event for the host: a kind ("completion", "tool_call_start", ...) and its payload.
struct EngineEvent {
  std::string kind;
  json::Value payload;
};

// The host's answer to a control poll.
struct ControlPollResult {
  std::vector<std::string> steers;
  bool cancel = false;
  bool interrupt = false;
  friend bool operator==(const ControlPollResult&, const ControlPollResult&) = default;
};

// The loop counters the engine reports to the host beside the round index.
struct LoopSnapshot {
  std::uint32_t tool_calls_used = 0;
  std::uint32_t tool_successes = 0;
  std::uint32_t consecutive_tool_errors = 0;
  std::int64_t last_prompt_tokens = 0;
  std::int64_t last_cached_prompt_tokens = 0;
  std::int64_t last_cache_creation_tokens = 0;
  std::int64_t accumulated_prompt_tokens = 0;
  std::int64_t accumulated_completion_tokens = 0;
  std::uint64_t last_prompt_transcript_len = 0;
  std::uint64_t reasoning_since_progress = 0;
  friend bool operator==(const LoopSnapshot&, const LoopSnapshot&) = default;
};

// {"drain":true} or {"drain":false}, compact.
std::string control_poll_request(bool drain);

// Reads the poll_control reply text. Text that is not JSON, or not an object, is the empty
// result; "steers" keeps only its string elements; "cancel"/"interrupt" only real booleans.
ControlPollResult read_control_poll_reply(std::string_view reply);

// The compact sync_context request: "round_index" and the eleven counters, in a fixed order.
std::string context_sync_request(const LoopSnapshot& snapshot, std::uint32_t round_index);

}  // namespace orvanti::agent
