// Failed provider requests: the events, the request-error hook's decision, the retry wait
// and giving up. Turn thread only.
#include "agent_runtime/engine/request_failure.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "agent_runtime/engine/clock.h"
#include "agent_runtime/engine/text_measure.h"

namespace orvanti::agent::turn {
namespace {

// Waits `ms` in slices of at most 50 ms, polling the host before each; true on a cancel.
bool sleep_then_poll(TurnRun& run, std::uint64_t ms) {
  // The deadline saturates, so a huge `ms` waits until a cancel instead of wrapping to a past time
  // that would end the wait at once.
  const MonoTime deadline = add_ms_saturating(run.clock.now(), ms);
  for (;;) {
    // The host is polled before the first clock check, so even a zero delay polls once and can
    // report a cancel.
    if (run.poll_control(false).cancel) return true;
    const MonoTime now = run.clock.now();
    if (now >= deadline) return false;
    // Each sleep ends at the deadline or one tick from now, whichever is sooner. For example, 120
    // ms sleeps 50, 50 and 20, with a poll before each.
    run.clock.sleep_until(std::min(deadline, add_ms_saturating(now, kControlTickMs)));
  }
}

// Reports the final "error" event with the attempt count, keeps what a failed stream produced, and
// ends the turn with a failed completion. The caller then returns given_up.
void give_up_request(TurnRun& run, const ProviderError& error, std::string reason, bool stream_failure) {
  RoundLocalState& l = run.local();
  run.emit("error",
           Payload()
               .add("message", error.message)
               .add("round", run.state.round)
               .add("phase", "llm_stream")
               .add("kind", std::string(provider_error_kind_word(error.kind)))
               .add("provider", text_or_null(error.provider))
               .add("statusCode", error.status_code ? json::Value(*error.status_code) : json::Value(nullptr))
               .add("retryAfterMs", error.retry_after_ms ? json::Value(*error.retry_after_ms) : json::Value(nullptr))
               .add("proxy", text_or_null(error.proxy))
               .add("attempts", l.request_attempt)
               .take());
  // Only a stream failure has round text worth keeping. Blank text adds nothing, and a round with
  // pending tool calls adds nothing either.
  if (stream_failure && !is_blank(l.assistant_text) && l.pending_tool_calls.empty()) {
    run.append_text_message("assistant", l.assistant_text);
  }
  // The history is synced before the completion event, so any kept text is already in the host's
  // history when the stop is reported.
  run.sync_history();
  // A failed stream reports through the round completion. A failed start reports a plain
  // completion with an empty finish reason and no tool calls.
  if (stream_failure) {
    run.emit_round_completion("stop", "failed", std::move(reason), 0.9);
  } else {
    run.emit_completion(run.state.round, "stop", "", {}, "failed", std::move(reason), 0.9);
  }
  // stop_after_round ends the turn after this round. Resetting provider_stream drops any open
  // stream.
  l.stop_after_round = true;
  l.provider_stream.reset();
}

}  // namespace

// Every failure first gets an "llm_response" event carrying the error, then the hook decides. A
// give-up ends the turn. A retry may replace the transcript, then waits the hook's delay. It
// raises the attempt counter, so the caller's next request reports the next attempt.
FailureOutcome handle_request_failure(TurnRun& run, ProviderError error, bool stream_failure) {
  RoundLocalState& l = run.local();
  run.emit("llm_response", Payload()
                               .add("round", run.state.round)
                               .add("attempt", l.request_attempt)
                               .add("durationMs", elapsed_ms(l.request_started_at, run.clock.now()))
                               .add("error", error.message)
                               .add("errorKind", std::string(provider_error_kind_word(error.kind)))
                               .take());
  // Any decision that is not a RequestErrorRetry is handled as a RequestErrorGiveUp.
  RequestErrorDecision decision = run.context.hooks->on_request_error(error, run.state.transcript, run.state.round);
  auto* retry = std::get_if<RequestErrorRetry>(&decision);
  if (retry == nullptr) {
    std::string reason = std::move(std::get<RequestErrorGiveUp>(decision).reason);
    // An empty reason falls back to the provider message, for example "llm stream error: timeout".
    if (reason.empty()) reason = "llm stream error: " + error.message;
    give_up_request(run, error, std::move(reason), stream_failure);
    return FailureOutcome::given_up;
  }
  // A rewrite replaces the whole transcript and syncs history before the wait, so the caller's
  // next request is built from it. "compacted" only records that a rewrite came.
  const bool compacted = retry->rewrite.has_value();
  if (compacted) {
    run.state.transcript = std::move(*retry->rewrite);
    run.sync_history();
  }
  run.emit("hook_action", Payload()
                              .add("hook", "on_request_error")
                              .add("action", "retry")
                              .add("reason", retry->reason.empty() ? error.message : retry->reason)
                              .add("delayMs", retry->delay_ms)
                              .add("compacted", compacted)
                              .add("round", run.state.round)
                              .take());
  // Sent only when the failed attempt had already streamed content or reasoning. A start failure
  // leaves both empty, because start_request cleared them, so it restarts without this event.
  if (!l.assistant_text.empty() || !l.reasoning_text.empty()) {
    run.emit("stream_restart",
             Payload().add("reason", "retry").add("round", run.state.round).add("attempt", l.request_attempt).take());
  }
  const bool cancelled = sleep_then_poll(run, retry->delay_ms);
  // The stream is dropped after the wait in both outcomes.
  l.provider_stream.reset();
  // A cancel during the wait leaves the attempt counter unchanged.
  if (cancelled) {
    l.cancel_requested = true;
    return FailureOutcome::cancelled;
  }
  // The counter stops at UINT32_MAX instead of wrapping to 0.
  if (l.request_attempt != UINT32_MAX) ++l.request_attempt;
  return FailureOutcome::retry;
}

}  // namespace orvanti::agent::turn
