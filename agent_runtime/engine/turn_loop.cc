#include "agent_runtime/engine/turn_loop.h"

#include <utility>

namespace orvanti::agent {

// Until the rounds are built, a turn ends where it starts: the starting transcript is the
// final history, no event is sent and no host callable is reached.
void run_turn_loop(TurnContext& context, EventSink& /*emit*/, std::vector<ChatMessage> transcript) {
  context.history = std::move(transcript);
}

}  // namespace orvanti::agent
