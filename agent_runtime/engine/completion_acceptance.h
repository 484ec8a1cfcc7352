// Completion acceptance: the runaway guard, the final-answer path through the
// before-completion hook (accept, retry or narrate, at most 32 redos per turn) and the
// narration that may answer a tool-error stop. Turn thread only.
#pragma once

#include <optional>
#include <string>

#include "agent_runtime/engine/turn_run.h"

namespace orvanti::agent::turn {

// Bounds the number of completed rounds of a turn that is not winding down.
Flow runaway_guard(TurnRun& run);

// The round ended with no tool calls: its text is the draft of the turn's answer.
Flow final_answer(TurnRun& run);

// The before-completion hook may answer the tool-error stop with a narration; it is asked
// only while the round has no text of its own and the redo budget lasts.
std::optional<PendingNarration> tool_error_narration(TurnRun& run);

// Narration: the hook's message goes to the model and the turn winds down in wrap-up.
void narrate(TurnRun& run, const std::string& message, const std::string& reason);

}  // namespace orvanti::agent::turn
