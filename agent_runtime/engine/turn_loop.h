// The turn loop: runs one turn on the calling thread from the starting transcript to its
// end and leaves the final transcript in context.history and the usage totals in
// context.usage. It has no failure result; every way a turn ends is an ordinary return
// (only TurnAbort, thrown by a host interface, unwinds through it).
#pragma once

#include <vector>

#include "agent_runtime/engine/host_interfaces.h"
#include "agent_runtime/engine/turn_context.h"
#include "agent_runtime/wire/transcript.h"

namespace orvanti::agent {

void run_turn_loop(TurnContext& context, EventSink& emit, std::vector<ChatMessage> transcript);

}  // namespace orvanti::agent
