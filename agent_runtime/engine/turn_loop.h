// The turn loop: runs one turn on the calling thread from the starting transcript to its
// end and leaves the final transcript in context.history and the usage totals in
// context.usage. It has no failure result; every way a turn ends is an ordinary return
// (only TurnAbort, thrown by a host interface, unwinds through it).
#pragma once

#include <vector>

#include "agent_runtime/engine/clock.h"
#include "agent_runtime/engine/host_interfaces.h"
#include "agent_runtime/engine/turn_context.h"
#include "agent_runtime/wire/transcript.h"

namespace orvanti::agent {

// Runs on the steady clock with a freshly seeded coin.
void run_turn_loop(TurnContext& context, EventSink& emit, std::vector<ChatMessage> transcript);

// The same turn on a given clock and random source (tests script both).
void run_turn_loop(TurnContext& context, EventSink& emit, std::vector<ChatMessage> transcript,
                   const TurnEnvironment& environment);

}  // namespace orvanti::agent
