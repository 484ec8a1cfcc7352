// A scripted stand-in for the turn engine, for tests only: it performs the host calls that
// a JSON script lists, through the engine-facing interfaces alone, and appends what each
// call answered to the history as one "probe-log" message. Turn thread only.
#pragma once

#include <vector>

#include "agent_runtime/engine/host_interfaces.h"
#include "agent_runtime/engine/turn_context.h"
#include "common/json/json.h"

namespace orvanti::agent::testing {

void run_script(const json::Value& script, TurnContext& context, EventSink& emit,
                std::vector<ChatMessage> transcript);

}  // namespace orvanti::agent::testing
