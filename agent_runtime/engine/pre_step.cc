// The pre-step hook and the events its reply asks for. Turn thread only.
#include "agent_runtime/engine/pre_step.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace orvanti::agent::turn {
namespace {

// Starts a hook_action payload; each caller adds its own reason, round and extras.
Payload pre_step_action(std::string action) {
  Payload payload;
  payload.add("hook", "pre_step").add("action", std::move(action));
  return payload;
}

}  // namespace

// Asks the pre-step hook with the transcript. A refusal ends the turn as failed, with the refusal
// text as the reason; otherwise the reply's rewrite, appends, notes and tool choice are applied in
// that order, each with its event.
Flow run_pre_step(TurnRun& run) {
  PreStepOutcome outcome = run.context.hooks->pre_step(run.state.transcript);
  if (auto* refusal = std::get_if<PreStepRefusal>(&outcome)) {
    run.emit_completion(run.state.round, "stop", "", {}, "failed", std::move(refusal->text), 1.0);
    return Flow::end_turn;
  }
  PreStepReply& reply = std::get<PreStepReply>(outcome);
  // Absent token counts are reported as JSON null rather than left out.
  auto int_or_null = [](const std::optional<std::int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
  // The rewrite replaces the whole transcript first, so appended messages follow the rewritten
  // history.
  if (reply.rewrite) {
    run.state.transcript = std::move(*reply.rewrite);
    run.emit("hook_action", pre_step_action(reply.action)
                                .add("reason", text_or_null(reply.reason))
                                .add("round", run.state.round)
                                .add("pre_tokens", int_or_null(reply.pre_tokens))
                                .add("post_tokens", int_or_null(reply.post_tokens))
                                .take());
  }
  for (PreStepAppend& append : reply.appends) {
    run.state.transcript.push_back(std::move(append.message));
    // An append's own reason and action override the reply's, message by message.
    std::optional<std::string> reason = append.append_reason ? append.append_reason : reply.reason;
    run.emit("hook_action", pre_step_action(append.append_action.value_or(reply.action))
                                .add("reason", text_or_null(reason))
                                .add("round", run.state.round)
                                .take());
  }
  // Reports appends that the hook counted without handing over any messages; nothing is added to
  // the transcript.
  for (std::uint32_t i = 0; i < reply.appended_count; ++i) {
    run.emit("hook_action", pre_step_action(reply.append_action.value_or("append"))
                                .add("reason", text_or_null(reply.append_reason))
                                .add("round", run.state.round)
                                .take());
  }
  // A probability that is NaN or infinite is written as null, since JSON has no such numbers.
  for (HookDecision& note : reply.notes) {
    run.emit("hook_action", pre_step_action(std::move(note.action))
                                .add("reason", std::move(note.reason))
                                .add("value", text_or_null(note.value))
                                .add("probability", note.probability && std::isfinite(*note.probability)
                                                        ? json::Value(*note.probability)
                                                        : json::Value(nullptr))
                                .add("round", run.state.round)
                                .take());
  }
  // Stored even when empty, so this round's request carries exactly the reply's choice.
  run.local().request_tool_choice = reply.tool_choice;
  if (reply.tool_choice) {
    // When the reply does not say, the choice is reported as honoured.
    run.emit("hook_action", pre_step_action("tool_choice")
                                .add("value", *reply.tool_choice)
                                .add("honored", reply.tool_choice_honored.value_or(true))
                                .add("round", run.state.round)
                                .take());
  }
  return Flow::proceed;
}

}  // namespace orvanti::agent::turn
