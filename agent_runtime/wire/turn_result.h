// The text that run_turn returns: the usage totals' five keys when a response reported
// usage, then "history". Pure, any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent_runtime/wire/stream_records.h"
#include "agent_runtime/wire/transcript.h"

namespace orvanti::agent {

struct TurnResult {
  std::vector<ChatMessage> history;
  std::optional<TokenUsage> usage;
};

// Compact JSON, raw UTF-8.
std::string write_turn_result(const TurnResult& result);

}  // namespace orvanti::agent
