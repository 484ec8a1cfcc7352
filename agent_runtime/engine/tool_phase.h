// The tool phase of a round: the assistant message with the round's calls, their execution
// (one by one, or in batches of concurrency-safe neighbours), each call's deadline, the
// results walk with the post-tool hook and the host's control, the stops that cut the round
// short, and the round's normal end. Turn thread only; tool jobs run on the host's executor
// and only their outcomes are taken here.
#pragma once

#include "agent_runtime/engine/turn_run.h"

namespace orvanti::agent::turn {

// REQUIRES: run.local().pending_tool_calls is not empty.
Flow run_tool_round(TurnRun& run);

}  // namespace orvanti::agent::turn
