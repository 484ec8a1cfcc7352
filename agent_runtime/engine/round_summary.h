// The "completion" event that reports each finished tool round and every stop of a turn,
// and the names of its status words and reasons. Pure, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/wire/host_records.h"
#include "agent_runtime/wire/transcript.h"

namespace orvanti::agent {

// The RoundSummary payload under kind "completion": the round's text length in characters,
// its tool call names, how it ended, and the turn's usage so far read from `counters`.
EngineEvent build_round_summary(std::uint32_t round, std::string_view finish_reason, std::string_view text,
                                const std::vector<ToolCall>& tool_calls, std::uint32_t tool_error_count,
                                std::string_view status, std::string reason, double confidence,
                                const LoopSnapshot& counters);

inline constexpr std::string_view kCancelledByHost = "cancelled by host request";

}  // namespace orvanti::agent
