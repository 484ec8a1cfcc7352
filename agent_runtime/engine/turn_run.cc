// The host calls of a running turn: events, completion events, syncs and control polls.
// Turn thread only.
#include "agent_runtime/engine/turn_run.h"

#include "agent_runtime/engine/round_summary.h"
#include "agent_runtime/engine/text_measure.h"

namespace orvanti::agent::turn {

// Wraps the kind and payload into one EngineEvent for the sink.
void TurnRun::emit(std::string kind, json::Value payload) {
  sink.emit(EngineEvent{std::move(kind), std::move(payload)});
}

// Builds {"delta":"…"} as text in a reused buffer, escaping the delta, and hands it to
// emit_written, so no streamed chunk builds a json::Value.
void TurnRun::emit_delta(std::string_view kind, std::string_view delta) {
  delta_payload_.assign("{\"delta\":");
  json::append_string_literal(delta_payload_, delta);
  delta_payload_.push_back('}');
  sink.emit_written(kind, delta_payload_);
}

// Sends the whole transcript only when the host supplied a history sync; otherwise nothing
// happens.
void TurnRun::sync_history() {
  if (context.history_sync) context.history_sync->sync(state.transcript);
}

// Reports the counters together with the current round number.
void TurnRun::sync_context() {
  if (context.context_sync) context.context_sync->sync(state.snapshot(), state.round);
}

// Without a host poller the result is a default-constructed ControlPollResult.
ControlPollResult TurnRun::poll_control(bool drain) {
  if (!context.control_poll) return ControlPollResult{};
  return context.control_poll->poll(drain);
}

// The summary takes the consecutive-error count and the counters as they stand at the call.
void TurnRun::emit_completion(std::uint32_t round, std::string_view finish_reason, std::string_view text,
                              const std::vector<ToolCall>& tool_calls, std::string_view status, std::string reason,
                              double confidence) {
  sink.emit(build_round_summary(round, finish_reason, text, tool_calls, state.consecutive_tool_errors, status,
                                std::move(reason), confidence, state.snapshot()));
}

// Uses the round's accumulated text and pending calls, which every round starts afresh.
void TurnRun::emit_round_completion(std::string_view finish_reason, std::string_view status, std::string reason,
                                    double confidence) {
  emit_completion(state.round, finish_reason, local().assistant_text, local().pending_tool_calls, status,
                  std::move(reason), confidence);
}

void TurnRun::append_text_message(std::string role, std::string text) {
  state.transcript.push_back(make_text_message(std::move(role), std::move(text)));
}

// Blank text is dropped, so a cut leaves no empty assistant message.
void TurnRun::keep_cut_text() {
  if (!is_blank(local().assistant_text)) append_text_message("assistant", local().assistant_text);
}

}  // namespace orvanti::agent::turn
