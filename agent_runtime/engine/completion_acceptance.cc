// Completion acceptance: the runaway guard, the final answer, the before-completion hook's
// retry and narration. Turn thread only.
#include "agent_runtime/engine/completion_acceptance.h"

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "agent_runtime/engine/clock.h"
#include "agent_runtime/engine/text_measure.h"

namespace orvanti::agent::turn {
namespace {

// The before-completion hook is asked while at most this many redos have been honoured, so
// a turn honours 32 narrate or retry answers at most.
constexpr std::uint32_t kMaxRedos = 31;

// Hands the hook the status and reason of the pending stop, with the turn's counters as they are
// now; the caller decides which of the hook's answers to honour.
CompletionDecision ask_before_completion(TurnRun& run, std::string status, std::string reason,
                                         const std::string& content, bool had_tool_calls) {
  BeforeCompletionRequest request;
  request.status = std::move(status);
  request.reason = std::move(reason);
  request.content = content;
  request.round_index = run.state.round;
  request.tool_calls_used = run.state.tool_calls_used;
  request.tool_successes = run.state.tool_successes;
  request.had_tool_calls = had_tool_calls;
  return run.context.hooks->before_completion(request);
}

// The draft verdict of a reply without tool calls.
CompletionVerdict draft_verdict(const TurnRun& run) {
  // A verdict forced by the runaway guard's narration wins over the reply's own text, with full
  // confidence.
  if (run.state.forced_verdict) return {run.state.forced_verdict->first, run.state.forced_verdict->second, 1.0};
  if (!is_blank(run.state.local.assistant_text)) {
    return {"completed", "assistant produced final response with no pending tools", 0.85};
  }
  return {"failed", "no tool calls and no final response", 0.75};
}

// Keeps a non-blank reply, with its reasoning, in the transcript, syncs the host's history and
// only then reports the completion. REQUIRES: final_answer has set completion_verdict.
Flow accept_final_answer(TurnRun& run) {
  RoundLocalState& l = run.local();
  if (!is_blank(l.assistant_text)) {
    ChatMessage message = make_text_message("assistant", l.assistant_text);
    if (!l.reasoning_text.empty()) message.reasoning = l.reasoning_text;
    if (!l.pending_reasoning_details.empty()) message.reasoning_details = json::Value(l.pending_reasoning_details);
    run.state.transcript.push_back(std::move(message));
  }
  run.sync_history();
  const CompletionVerdict& verdict = *l.completion_verdict;
  run.emit_completion(run.state.round, "stop", l.assistant_text, {}, verdict.status, verdict.reason,
                      verdict.confidence);
  return Flow::end_turn;
}

}  // namespace

// A round passes while it is under max_rounds, and always once wrap-up or a forced verdict is in
// place, so a narrated wind-down can run past the limit.
Flow runaway_guard(TurnRun& run) {
  if (run.state.round < run.config().max_rounds || run.state.wrap_up_active || run.state.forced_verdict) {
    return Flow::proceed;
  }
  std::string reason = "reached maxRounds=" + std::to_string(run.config().max_rounds) + " runaway guard";
  run.emit("budget_exhausted", Payload().add("budget", "rounds").add("rounds", run.config().max_rounds).take());
  if (run.state.completion_redo_count <= kMaxRedos) {
    CompletionDecision decision =
        ask_before_completion(run, "budget_exhausted", reason, std::string(), run.state.tool_calls_used > 0);
    // Only a narration extends the turn here; a retry or an acceptance ends it as
    // budget_exhausted.
    if (auto* narration = std::get_if<CompletionNarrate>(&decision)) {
      narrate(run, narration->message, narration->reason);
      // Makes the next draft verdict budget_exhausted and keeps this guard from firing again.
      run.state.forced_verdict = std::make_pair(std::string("budget_exhausted"), std::move(reason));
      return Flow::proceed;
    }
  }
  // Reports the last finished round: round 5 reports 4, and round 0 stays 0 rather than wrapping
  // the unsigned count.
  const std::uint32_t reported = run.state.round == 0 ? 0 : run.state.round - 1;
  run.emit_completion(reported, "tool_calls", "", {}, "budget_exhausted", std::move(reason), 1.0);
  return Flow::end_turn;
}

// The final-answer path: the before-completion hook may accept the draft, send the model
// back to redo it, or narrate; at most 32 redos per turn are honoured.
Flow final_answer(TurnRun& run) {
  RoundLocalState& l = run.local();
  l.completion_verdict = draft_verdict(run);
  // In wrap-up, a non-blank reply is accepted without asking the hook when tools are not kept
  // there or have actually been dropped.
  const bool skip_hook =
      run.state.wrap_up_active && !is_blank(l.assistant_text) && (!run.config().wrap_up_keeps_tools || l.tools_dropped);
  // The redo budget is checked first, so an exhausted budget is reported even when the hook would
  // have been skipped.
  if (run.state.completion_redo_count > kMaxRedos) {
    run.emit("hook_action", Payload()
                                .add("hook", "before_completion")
                                .add("action", "budget_exhausted")
                                .add("reason", "completion redo budget (32) exhausted; accepting draft")
                                .add("round", run.state.round)
                                .take());
    return accept_final_answer(run);
  }
  if (skip_hook) return accept_final_answer(run);
  CompletionDecision decision =
      ask_before_completion(run, l.completion_verdict->status, l.completion_verdict->reason, l.assistant_text, false);
  if (auto* narration = std::get_if<CompletionNarrate>(&decision)) {
    narrate(run, narration->message, narration->reason);
    // narrate has already counted the redo and started wrap-up; the round runs again on the hook's
    // message.
    return Flow::redo_round;
  }
  if (auto* retry = std::get_if<CompletionRetry>(&decision)) {
    // Each honoured retry uses one of the redos; the hook's message goes to the model as a user
    // message and the round is redone.
    ++run.state.completion_redo_count;
    run.keep_cut_text();
    run.append_text_message("user", std::move(retry->message));
    const std::string reason = retry->reason.empty() ? "before_completion retry" : retry->reason;
    run.emit("hook_action", Payload()
                                .add("hook", "before_completion")
                                .add("action", "retry")
                                .add("reason", reason)
                                .add("round", run.state.round)
                                .take());
    run.emit("stage_complete", Payload()
                                   .add("round", run.state.round)
                                   .add("disciplineRetry", true)
                                   .add("reason", reason)
                                   .add("elapsedMs", elapsed_ms(l.round_started_at, run.clock.now()))
                                   .take());
    return Flow::redo_round;
  }
  // Any other decision accepts the draft.
  return accept_final_answer(run);
}

// Only proposes the narration: it changes no turn state and leaves applying it to the caller.
std::optional<PendingNarration> tool_error_narration(TurnRun& run) {
  if (run.state.wrap_up_active || !is_blank(run.local().assistant_text) ||
      run.state.completion_redo_count > kMaxRedos) {
    return std::nullopt;
  }
  // The round's text is blank here, so the hook sees blank content with had_tool_calls set.
  CompletionDecision decision = ask_before_completion(run, "failed", "terminal with no natural-language content",
                                                      run.local().assistant_text, true);
  if (auto* narrate_it = std::get_if<CompletionNarrate>(&decision)) {
    return PendingNarration{std::move(narrate_it->message), std::move(narrate_it->reason)};
  }
  return std::nullopt;
}

void narrate(TurnRun& run, const std::string& message, const std::string& reason) {
  run.append_text_message("user", message);
  run.sync_history();
  run.emit("hook_action", Payload()
                              .add("hook", "before_completion")
                              .add("action", "narrate")
                              .add("reason", reason)
                              .add("round", run.state.round)
                              .take());
  // Every narration counts against the redo budget, just as a retry does.
  ++run.state.completion_redo_count;
  // Wrap-up lets the runaway guard pass and can make the next final answer skip the hook.
  run.state.wrap_up_active = true;
}

}  // namespace orvanti::agent::turn
