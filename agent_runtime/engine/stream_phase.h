// The stream phase of a round: the request, the chunks folded into the round, the stream's
// deadlines and control ticks, the cuts (by marker, by deadline or for running idle), the
// usage reports charged to the budget, and what a cut means once the stream has ended.
// Turn thread only.
#pragma once

#include "agent_runtime/engine/turn_run.h"

namespace orvanti::agent::turn {

// One request of the round and its stream, restarted while the request-error hook asks for
// it. Leaves the round's text, calls, cuts and stop flags in run.local().
void request_and_stream(TurnRun& run);

// After a stream that a soft time-out cut: the turn goes on in wrap-up.
Flow after_soft_cut(TurnRun& run);
// After a stream that the wrap-up stream limit cut before any tool call.
Flow after_wrap_cut(TurnRun& run);
// After an idle cut: the notice (once per transcript), then the next round, or proceed to
// end the round normally with what it gathered.
Flow after_idle_cut(TurnRun& run);

}  // namespace orvanti::agent::turn
