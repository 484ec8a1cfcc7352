// One turn as a TurnLoop: rounds of control, guard, pre-step hook, request and stream, the
// post-stream decision, the tool phase and the round end. This file drives the rounds; each
// step lives with its concern (wrap_up, completion_acceptance, pre_step, stream_phase,
// request_failure, tool_phase) and works on the one TurnRun (turn_run.h). Everything runs on
// the calling thread; only tool jobs run elsewhere. No step catches TurnAbort.
#include "agent_runtime/engine/turn_loop.h"

#include <memory>
#include <string>
#include <utility>

#include "agent_runtime/engine/completion_acceptance.h"
#include "agent_runtime/engine/pre_step.h"
#include "agent_runtime/engine/round_summary.h"
#include "agent_runtime/engine/stream_phase.h"
#include "agent_runtime/engine/text_measure.h"
#include "agent_runtime/engine/tool_phase.h"
#include "agent_runtime/engine/turn_run.h"
#include "agent_runtime/engine/wrap_up.h"

namespace orvanti::agent {
namespace {

using turn::Flow;
using turn::Payload;

// Holds the single TurnRun shared by all steps of the turn; run() repeats round passes until one
// of them ends the turn.
class TurnLoop {
 public:
  TurnLoop(TurnContext& context, EventSink& sink, std::vector<ChatMessage> transcript,
           const TurnEnvironment& environment)
      : run_(context, sink, environment.clock, environment.random) {
    run_.state.transcript = std::move(transcript);
  }

  // Only next_round advances the round counter; any other flow except end_turn repeats a pass
  // under the same round number, which is why completion redos all stay in round 0.
  void run() {
    run_.state.turn_started_at = run_.clock.now();
    run_.emit("stage_start",
              Payload().add("model", run_.context.provider->provider_model()).add("engine", "compiled").take());
    for (;;) {
      const Flow flow = run_round_pass();
      if (flow == Flow::end_turn) break;
      if (flow == Flow::next_round) ++run_.state.round;
    }
    // The transcript is handed to the context only once the loop has ended.
    run_.context.history = std::move(run_.state.transcript);
  }

 private:
  Flow run_round_pass() {
    // Resets every per-round flag, such as cuts and pending calls, so nothing from the previous
    // pass leaks into this one.
    run_.local() = RoundLocalState{};
    run_.local().round_started_at = run_.clock.now();
    run_.sync_context();

    // Order matters: control comes first so a cancel stops before anything else, and the soft
    // timeout is checked before the guard and the pre-step hook, so the wrap-up notice is already
    // in the transcript the hook sees.
    if (round_start_control() == Flow::end_turn) return Flow::end_turn;
    check_soft_timeout(run_);
    if (runaway_guard(run_) == Flow::end_turn) return Flow::end_turn;
    if (run_pre_step(run_) == Flow::end_turn) return Flow::end_turn;

    // Each pass starts at attempt 1; retries within the request step count upward from here.
    run_.local().request_attempt = 1;
    decide_round_tools(run_);
    run_.local().stop_after_round = false;

    request_and_stream(run_);
    return post_stream_decision();
  }

  // Control at the round start: steers enter the transcript, a cancel ends the turn.
  Flow round_start_control() {
    // Steers are appended in the order the host sent them, each followed by its own steer event.
    ControlPollResult control = run_.poll_control(true);
    for (std::string& steer : control.steers) {
      run_.append_text_message("user", steer);
      run_.emit("steer", Payload().add("content", std::move(steer)).add("round", run_.state.round).take());
    }
    if (!control.cancel) return Flow::proceed;
    run_.emit_completion(run_.state.round, "cancelled", "", {}, "cancelled", std::string(kCancelledByHost), 1.0);
    return Flow::end_turn;
  }

  Flow post_stream_decision() {
    RoundLocalState& l = run_.local();
    // Cut handlers run in a fixed order: soft, then wrap, then idle. A wrap cut with pending calls
    // or dropped tools falls through to the checks below, and an idle cut continues only when its
    // handler returns proceed.
    if (l.stop_after_round) return Flow::end_turn;

    if (l.soft_cut) return after_soft_cut(run_);
    if (l.wrap_cut && l.pending_tool_calls.empty() && !l.tools_dropped) return after_wrap_cut(run_);
    if (l.idle_cut) {
      const Flow flow = after_idle_cut(run_);
      if (flow != Flow::proceed) return flow;
    }

    if (l.budget_stopped) {
      // A budget stop keeps non-blank text only when no tool calls are pending, then syncs history
      // and ends the turn without emitting a completion here.
      if (!is_blank(l.assistant_text) && l.pending_tool_calls.empty()) {
        run_.append_text_message("assistant", l.assistant_text);
      }
      run_.sync_history();
      return Flow::end_turn;
    }
    // A fresh control poll runs only when no cancel was already requested.
    if (l.cancel_requested || run_.poll_control(false).cancel) return cancel_stop();

    // Calls from a round whose tools were dropped are discarded, so the text of that round becomes
    // the final answer.
    if (l.tools_dropped) l.pending_tool_calls.clear();
    if (l.pending_tool_calls.empty()) return final_answer(run_);

    return run_tool_round(run_);
  }

  Flow cancel_stop() {
    RoundLocalState& l = run_.local();
    // As with a budget stop, non-blank text is kept only when no tool calls are pending.
    if (!is_blank(l.assistant_text) && l.pending_tool_calls.empty()) {
      run_.append_text_message("assistant", l.assistant_text);
    }
    run_.sync_history();
    run_.emit_round_completion("cancelled", "cancelled", std::string(kCancelledByHost), 1.0);
    return Flow::end_turn;
  }

  turn::TurnRun run_;
};

}  // namespace

void run_turn_loop(TurnContext& context, EventSink& emit, std::vector<ChatMessage> transcript,
                   const TurnEnvironment& environment) {
  TurnLoop(context, emit, std::move(transcript), environment).run();
}

// The seeded random source is owned by this call and outlives the inner run on the steady
// monotonic clock.
void run_turn_loop(TurnContext& context, EventSink& emit, std::vector<ChatMessage> transcript) {
  std::unique_ptr<RandomSource> random = make_seeded_random();
  run_turn_loop(context, emit, std::move(transcript), TurnEnvironment{steady_monotonic_clock(), *random});
}

}  // namespace orvanti::agent
