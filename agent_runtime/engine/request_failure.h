// A failed provider request (a start that failed or a stream that ended in an error): it is
// reported, then retried after the request-error hook's delay or given up, ending the turn.
// Turn thread only.
#pragma once

#include "agent_runtime/engine/turn_run.h"
#include "agent_runtime/wire/provider_records.h"

namespace orvanti::agent::turn {

enum class FailureOutcome { retry, given_up, cancelled };

// `stream_failure`: the stream had opened, so the round's text so far is kept and reported.
FailureOutcome handle_request_failure(TurnRun& run, ProviderError error, bool stream_failure);

}  // namespace orvanti::agent::turn
