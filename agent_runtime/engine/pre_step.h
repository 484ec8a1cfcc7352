// The pre-step hook at a round's start: a refusal ends the turn; a reply may rewrite or
// extend the transcript, note decisions and choose the round's tool choice. Turn thread only.
#pragma once

#include "agent_runtime/engine/turn_run.h"

namespace orvanti::agent::turn {

Flow run_pre_step(TurnRun& run);

}  // namespace orvanti::agent::turn
