// The wrap-up phase: the notice that opens it, the turn's soft time-out that opens it at a
// round start, and which tools each request of a wrap-up round may offer. Turn thread only.
#pragma once

#include "agent_runtime/engine/turn_run.h"

namespace orvanti::agent::turn {

// Opens the wrap-up phase with the notice that tells the model its time is (nearly) out.
void enter_wrap_up_with_notice(TurnRun& run);

// The "soft_timeout" event of the current round.
void emit_soft_timeout(TurnRun& run);

// At the round start: the turn's soft time-out opens the wrap-up phase.
void check_soft_timeout(TurnRun& run);

// Before each pass's first request: in wrap-up the tools are withheld, or kept for a
// number of tool rounds after which the host decides round by round.
void decide_round_tools(TurnRun& run);

}  // namespace orvanti::agent::turn
