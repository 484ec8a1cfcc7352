// Everything one turn runs on. Built by run_turn, owned by the call, borrowed for writing
// by the turn loop for the whole turn; turn thread only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "agent_runtime/engine/host_interfaces.h"
#include "agent_runtime/wire/stream_records.h"
#include "agent_runtime/wire/transcript.h"
#include "agent_runtime/wire/turn_config.h"
#include "common/json/json.h"

namespace orvanti::agent {

struct TurnContext {
  TurnConfig config;
  std::optional<TokenUsage> usage;  // the turn's totals, once a response reported usage
  std::unique_ptr<ProviderClient> provider;
  std::vector<json::Value> tools;  // tool definitions, unvalidated, never sent to the host
  std::vector<ChatMessage> history;  // the final transcript, stored when the turn ends
  std::unique_ptr<ToolExecutor> executor;
  std::unique_ptr<TurnHooks> hooks;
  // The engine skips a poll or sync whose member is empty; run_turn always sets all three.
  std::unique_ptr<ControlPoll> control_poll;
  std::unique_ptr<HistorySync> history_sync;
  std::unique_ptr<ContextSync> context_sync;
};

}  // namespace orvanti::agent
