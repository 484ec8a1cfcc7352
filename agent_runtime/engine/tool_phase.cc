// The tool phase: scheduling and running the round's calls, their time-outs, the results
// walk and its stops, and the round's end. Turn thread only.
#include "agent_runtime/engine/tool_phase.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_runtime/engine/clock.h"
#include "agent_runtime/engine/completion_acceptance.h"
#include "agent_runtime/engine/round_summary.h"
#include "agent_runtime/engine/text_measure.h"
#include "agent_runtime/engine/tool_records.h"

namespace orvanti::agent::turn {
namespace {

// One call on its way: a duplicate answered at once, or an executor job with its deadline.
struct RunningCall {
  const ToolCall* call = nullptr;
  MonoTime started{};
  std::unique_ptr<ToolJob> job;
  std::optional<MonoTime> deadline;
  std::uint64_t timeout_ms = 0;
  std::optional<ToolOutcome> outcome;
};

enum class TailKind { terminal, too_many_errors };

bool is_approval_abort(const std::string& text) {
  return text.size() >= kApprovalAbortPrefix.size() &&
         text.compare(0, kApprovalAbortPrefix.size(), kApprovalAbortPrefix) == 0;
}

std::string terminal_status(const ToolResult& result) {
  if (result.data && result.data->is_object()) {
    const json::Value* status = json::find(*result.data, "terminal_status");
    if (status != nullptr && status->is_string()) return status->get<std::string>();
  }
  return "completed";
}

class ToolPhase {
 public:
  explicit ToolPhase(TurnRun& run) : run_(run) {}

  Flow run_round() {
    run_.state.transcript.push_back(assistant_message_with_calls());
    const Flow flow = run_tool_phase();
    if (flow != Flow::proceed) return flow;
    return finish_tool_round();
  }

 private:
  ChatMessage assistant_message_with_calls() const {
    const RoundLocalState& l = run_.state.local;
    ChatMessage message = make_text_message("assistant", l.assistant_text);
    message.tool_calls = l.pending_tool_calls;
    if (!l.reasoning_text.empty()) message.reasoning = l.reasoning_text;
    if (!l.pending_reasoning_details.empty()) message.reasoning_details = json::Value(l.pending_reasoning_details);
    return message;
  }

  bool duplicate_flag(const ToolCall& call) {
    if (!run_.config().tool_dedup) return false;
    if (run_.context.executor->dedup_exempt(call)) return false;
    return !run_.state.dedup_map.insert(tool_dedup_key(call)).second;
  }

  RunningCall start_call(const ToolCall& call, bool duplicate, const std::shared_ptr<Wakeup>& wakeup) {
    RunningCall running;
    running.call = &call;
    running.started = run_.clock.now();
    if (duplicate) {
      running.outcome = ToolOutcome{duplicate_result(call), 0, false};
      return running;
    }
    // "ask_user" waits for the user, so it is never timed.
    const std::optional<std::uint64_t>& timeout = run_.local().round_tool_timeout;
    if (call.name != "ask_user" && timeout) {
      running.timeout_ms = *timeout;
      const MonoTime deadline = add_ms_saturating(running.started, *timeout);
      // A time-out too large for the clock means no deadline at all.
      if (deadline != MonoTime::max()) running.deadline = deadline;
    }
    running.job = run_.context.executor->execute(call, wakeup);
    return running;
  }

  // Takes the call's outcome when it has one; an outcome that is ready wins over a deadline
  // that has passed. Returns true when the call is settled.
  bool settle_call(RunningCall& running) {
    if (running.outcome) return true;
    const MonoTime now = run_.clock.now();
    if (running.job->finished()) {
      ToolExecOutcome outcome = running.job->take_outcome();
      running.outcome = ToolOutcome{std::move(outcome), elapsed_ms(running.started, now), false};
    } else if (running.deadline && now >= *running.deadline) {
      running.outcome =
          ToolOutcome{timeout_result(*running.call, running.timeout_ms), elapsed_ms(running.started, now), false};
    } else {
      return false;
    }
    running.job.reset();  // an abandoned job runs to its end on its worker; its answer is dropped
    return true;
  }

  // Waits until every call has its outcome or has passed its deadline.
  void wait_for_calls(std::vector<RunningCall>& calls, Wakeup& wakeup) {
    for (;;) {
      MonoTime earliest = MonoTime::max();
      bool pending = false;
      for (RunningCall& running : calls) {
        if (settle_call(running)) continue;
        pending = true;
        if (running.deadline && *running.deadline < earliest) earliest = *running.deadline;
      }
      if (!pending) return;
      run_.clock.wait_for_wakeup(wakeup, earliest);
    }
  }

  // Runs one call alone, as the sequential walk does.
  ToolOutcome run_single_call(const ToolCall& call, bool duplicate) {
    auto wakeup = std::make_shared<Wakeup>();
    std::vector<RunningCall> calls;
    calls.push_back(start_call(call, duplicate, wakeup));
    wait_for_calls(calls, *wakeup);
    return std::move(*calls.front().outcome);
  }

  void emit_tool_call_start(const ToolCall& call) {
    run_.emit("tool_call_start", Payload()
                                     .add("id", call.id)
                                     .add("name", call.name)
                                     .add("round", run_.state.round)
                                     .add("arguments", call.arguments)
                                     .take());
  }

  // Parallel mode: batches of concurrency-safe neighbours, one after another, until a
  // barrier or the host's control stops them; the calls never started get placeholders.
  void run_batches() {
    RoundLocalState& l = run_.local();
    const std::vector<ToolCall>& calls = l.pending_tool_calls;
    while (l.next_call_index < calls.size()) {
      const std::size_t first = l.next_call_index;
      std::size_t end = first + 1;
      if (run_.context.executor->concurrency_safe(calls[first])) {
        while (end < calls.size() && run_.context.executor->concurrency_safe(calls[end])) ++end;
      }
      l.next_call_index = end;
      for (std::size_t i = first; i < end; ++i) emit_tool_call_start(calls[i]);

      auto wakeup = std::make_shared<Wakeup>();
      std::vector<RunningCall> batch;
      for (std::size_t i = first; i < end; ++i) batch.push_back(start_call(calls[i], l.duplicate_flags[i], wakeup));
      wait_for_calls(batch, *wakeup);

      for (RunningCall& running : batch) {
        ToolOutcome& outcome = *running.outcome;
        if (outcome.result ? outcome.result->terminal : is_approval_abort(outcome.result.error())) {
          l.batch_barrier = true;
        }
        outcome.executed = true;
        l.tool_outcomes.push_back(std::move(outcome));
      }

      ControlPollResult control = run_.poll_control(false);
      // Kept until the results walk has acted on it: a later poll may no longer report it.
      l.batch_control.cancel = l.batch_control.cancel || control.cancel;
      l.batch_control.interrupt = l.batch_control.interrupt || control.interrupt;
      if (l.batch_barrier || control.cancel || control.interrupt) break;
    }
    while (l.tool_outcomes.size() < calls.size()) {
      l.tool_outcomes.push_back(ToolOutcome{failed_tool_result(std::string(kBarrierPlaceholder)), 0, false});
    }
  }

  // The next outcome of the parallel list, or the missing-outcome failure.
  ToolOutcome next_parallel_outcome() {
    RoundLocalState& l = run_.local();
    if (outcome_cursor_ < l.tool_outcomes.size()) return std::move(l.tool_outcomes[outcome_cursor_++]);
    return ToolOutcome{Unexpected{std::string(kParallelResultMissing)}, std::nullopt, false};
  }

  Flow run_tool_phase() {
    RoundLocalState& l = run_.local();
    const std::vector<ToolCall>& calls = l.pending_tool_calls;
    l.duplicate_flags.clear();
    for (const ToolCall& call : calls) l.duplicate_flags.push_back(duplicate_flag(call));
    l.round_tool_timeout = effective_tool_timeout(run_.config(), run_.state.wrap_up_active,
                                                  elapsed_ms(run_.state.turn_started_at, run_.clock.now()));
    l.parallel_tool_phase = false;
    if (run_.config().parallel_tools) {
      for (const ToolCall& call : calls) {
        if (run_.context.executor->concurrency_safe(call)) {
          l.parallel_tool_phase = true;
          break;
        }
      }
    }
    outcome_cursor_ = 0;
    if (l.parallel_tool_phase) {
      l.tool_outcomes.clear();
      l.batch_barrier = false;
      l.next_call_index = 0;
      run_batches();
    }
    results_walk();
    return l.stop_turn ? Flow::end_turn : Flow::proceed;
  }

  // Brings each call's outcome into the transcript, in call order, and decides after each
  // one whether the round's remaining calls are cut short.
  void results_walk() {
    RoundLocalState& l = run_.local();
    const std::vector<ToolCall>& calls = l.pending_tool_calls;
    for (std::size_t index = 0; index < calls.size(); ++index) {
      const ToolCall& call = calls[index];
      l.approval_abort_seen = false;
      ToolOutcome outcome;
      if (l.parallel_tool_phase) {
        l.call_started_at = run_.clock.now();
        outcome = next_parallel_outcome();
      } else {
        emit_tool_call_start(call);
        l.call_started_at = run_.clock.now();
        outcome = run_single_call(call, l.duplicate_flags[index]);
      }
      ToolResult result = record_walk_result(call, std::move(outcome));
      if (result.terminal) {
        settle_after_stop(index + 1, TailKind::terminal);
        run_.sync_history();
        run_.emit_round_completion("tool_calls", terminal_status(result), "terminal tool ended turn", 1.0);
        l.stop_turn = true;
        return;
      }
      l.control = run_.poll_control(false);
      l.control.cancel = l.control.cancel || l.batch_control.cancel;
      l.control.interrupt = l.control.interrupt || l.batch_control.interrupt;
      if (l.approval_abort_seen || l.control.cancel || l.control.interrupt) {
        control_stop(index + 1, result);
        return;
      }
      if (run_.state.consecutive_tool_errors >= run_.config().max_tool_errors) {
        too_many_errors(index + 1);
        return;
      }
    }
  }

  // Steps 1 to 9 of the walk for one call; returns the result that entered the transcript.
  ToolResult record_walk_result(const ToolCall& call, ToolOutcome outcome) {
    RoundLocalState& l = run_.local();
    ToolResult result;
    std::uint64_t elapsed = 0;
    if (!outcome.result) {
      std::string text = outcome.result.error();
      if (is_approval_abort(text)) {
        l.approval_abort_seen = true;
        text.erase(0, kApprovalAbortPrefix.size());
      }
      run_.emit("tool_error", Payload().add("id", call.id).add("name", call.name).add("error", text).take());
      result = failed_tool_result(std::move(text));
      // A failure measured where it ran keeps that duration; the walk may see it much later.
      elapsed = outcome.elapsed_ms ? *outcome.elapsed_ms : elapsed_ms(l.call_started_at, run_.clock.now());
    } else {
      result = std::move(outcome.result).value();
      elapsed = outcome.elapsed_ms.value_or(0);
    }

    if (result.success) {
      ++run_.state.tool_successes;
      run_.state.consecutive_tool_errors = 0;
    } else {
      ++run_.state.consecutive_tool_errors;
    }
    run_.sync_context();

    std::string label = call.name;
    if (result.data && result.data->is_object()) {
      const json::Value* path = json::find(*result.data, "path");
      if (path != nullptr && path->is_string()) label = path->get<std::string>();
    }
    if (auto image = attach_tool_images(result)) {
      l.round_images.push_back(ToolImage{std::move(label), std::move(image->first), std::move(image->second)});
    }

    result = run_.context.hooks->post_tool_result(std::move(result), call);

    bool made_progress = result.success;
    if (result.data && result.data->is_object()) {
      auto it = result.data->find("_nativeMadeProgress");
      if (it != result.data->end()) {
        if (it->is_boolean()) made_progress = it->get<bool>();
        result.data->erase(it);
      }
    }
    if (made_progress) run_.state.reasoning_since_progress = 0;
    ++run_.state.tool_calls_used;

    emit_tool_call_result(call, result, elapsed, /*whole_preview=*/false);
    run_.state.transcript.push_back(tool_result_text(call, result));
    return result;
  }

  void emit_tool_call_result(const ToolCall& call, const ToolResult& result, std::uint64_t elapsed,
                             bool whole_preview) {
    std::string payload_text = tool_result_payload_json(result);
    json::Value payload = Payload()
                              .add("id", call.id)
                              .add("name", call.name)
                              .add("success", result.success)
                              .add("durationMs", elapsed)
                              .add("resultPreview", whole_preview ? payload_text : result_preview(payload_text))
                              .take();
    if (!whole_preview && run_.config().persist_tool_results) payload["result"] = std::move(payload_text);
    if (result.error) payload["error"] = *result.error;
    copy_tool_flags(payload, result);
    run_.emit("tool_call_result", std::move(payload));
  }

  // Settles the calls from `first` on after a terminal result or too many errors: calls that
  // already ran in a batch are folded in, the others get the stop's placeholder.
  void settle_after_stop(std::size_t first, TailKind kind) {
    RoundLocalState& l = run_.local();
    const std::vector<ToolCall>& calls = l.pending_tool_calls;
    const std::string_view placeholder = kind == TailKind::terminal ? kTerminalPlaceholder : kTooManyErrorsPlaceholder;
    for (std::size_t index = first; index < calls.size(); ++index) {
      const ToolCall& call = calls[index];
      ToolResult result;
      bool executed = false;
      std::uint64_t elapsed = 0;
      if (l.parallel_tool_phase) {
        ToolOutcome outcome = next_parallel_outcome();
        executed = outcome.executed;
        elapsed = outcome.elapsed_ms.value_or(0);
        result = outcome.result ? std::move(outcome.result).value() : failed_tool_result(outcome.result.error());
      } else {
        result = failed_tool_result(std::string(placeholder));
      }
      if (executed) {
        result = run_.context.hooks->post_tool_result(std::move(result), call);
        ++run_.state.tool_calls_used;
        if (result.success) {
          ++run_.state.tool_successes;
        } else {
          ++run_.state.consecutive_tool_errors;
        }
      }
      run_.state.transcript.push_back(tool_result_text(call, result));
      if (executed) {
        emit_tool_call_result(call, result, elapsed, /*whole_preview=*/true);
      } else {
        const std::string error = kind == TailKind::terminal ? std::string("terminal tool ended turn")
                                                             : std::string(kTooManyErrorsPlaceholder);
        run_.emit("tool_error", Payload().add("id", call.id).add("name", call.name).add("error", error).take());
      }
    }
  }

  // The host stopped the walk (approval abort, cancel or interrupt): the remaining calls get
  // their outcome or a placeholder, without the hook or the counters.
  void control_stop(std::size_t first, const ToolResult& stopping) {
    RoundLocalState& l = run_.local();
    const std::vector<ToolCall>& calls = l.pending_tool_calls;
    std::string_view placeholder = kInterruptPlaceholder;
    std::string_view word = "interrupted by steer";
    if (l.approval_abort_seen) {
      placeholder = kApprovalAbortPlaceholder;
      word = "approval aborted";
    } else if (l.control.cancel) {
      placeholder = kCancelPlaceholder;
      word = "cancelled";
    }
    for (std::size_t index = first; index < calls.size(); ++index) {
      const ToolCall& call = calls[index];
      ToolResult result;
      if (l.parallel_tool_phase) {
        ToolOutcome outcome = next_parallel_outcome();
        result = outcome.result ? std::move(outcome.result).value() : failed_tool_result(outcome.result.error());
      } else {
        result = failed_tool_result(std::string(placeholder));
      }
      run_.state.transcript.push_back(tool_result_text(call, result));
      run_.emit("tool_error", Payload()
                                  .add("id", call.id)
                                  .add("name", call.name)
                                  .add("error", result.error ? *result.error : std::string(word))
                                  .take());
    }
    if (l.approval_abort_seen || l.control.cancel) {
      run_.sync_history();
      if (l.approval_abort_seen) {
        std::string reason = stopping.error ? "approval aborted: " + *stopping.error : "approval aborted";
        run_.emit_round_completion("tool_calls", "failed", std::move(reason), 1.0);
      } else {
        run_.emit_round_completion("tool_calls", "cancelled", std::string(kCancelledByHost), 1.0);
      }
      l.stop_turn = true;
      return;
    }
    run_.state.consecutive_tool_errors = 0;
  }

  // Too many consecutive failures: the before-completion hook may narrate and let the turn
  // go on; otherwise the turn stops.
  void too_many_errors(std::size_t first) {
    RoundLocalState& l = run_.local();
    if (auto narration = tool_error_narration(run_)) {
      l.pending_narration = std::move(narration);
      settle_after_stop(first, TailKind::too_many_errors);
      narrate(run_, l.pending_narration->message, l.pending_narration->reason);
      l.pending_narration.reset();
      run_.state.consecutive_tool_errors = 0;
      return;
    }
    // Every call of the assistant message gets its tool message, so the history stays a
    // valid conversation for the host to send back to its provider.
    settle_after_stop(first, TailKind::too_many_errors);
    run_.sync_history();
    run_.emit_round_completion("tool_calls", "failed", "too many consecutive tool errors", 0.9);
    l.stop_turn = true;
  }

  void append_image_message() {
    RoundLocalState& l = run_.local();
    if (l.round_images.empty()) return;
    ChatMessage message;
    message.role = "user";
    message.content.push_back(TextPart{std::string(kImageMessageIntro)});
    for (std::size_t i = 0; i < l.round_images.size() && i < kMaxRoundImages; ++i) {
      ToolImage& image = l.round_images[i];
      if (!image.label.empty()) message.content.push_back(TextPart{"\n" + image.label + ":"});
      message.content.push_back(ImagePart{std::move(image.data), std::move(image.media_type)});
    }
    run_.state.transcript.push_back(std::move(message));
  }

  // The normal end of a round whose tool calls all ran.
  Flow finish_tool_round() {
    RoundLocalState& l = run_.local();
    append_image_message();
    run_.sync_history();
    run_.emit("stage_complete", Payload()
                                    .add("round", run_.state.round)
                                    .add("toolCallCount", static_cast<std::uint64_t>(l.pending_tool_calls.size()))
                                    .add("consecutiveToolErrors", run_.state.consecutive_tool_errors)
                                    .add("promptTokens", run_.state.last_prompt_tokens)
                                    .add("cachedPromptTokens", run_.state.last_cached_prompt_tokens)
                                    .add("cacheCreationTokens", run_.state.last_cache_creation_tokens)
                                    .add("elapsedMs", elapsed_ms(l.round_started_at, run_.clock.now()))
                                    .take());
    run_.emit_round_completion("tool_calls", "executing", "tool observations were produced; continue", 0.7);
    if (run_.state.wrap_up_active) ++run_.state.wrap_up_tool_rounds;
    return Flow::next_round;
  }

  TurnRun& run_;
  std::size_t outcome_cursor_ = 0;  // the results walk's place in run_.local().tool_outcomes
};

}  // namespace

Flow run_tool_round(TurnRun& run) { return ToolPhase(run).run_round(); }

}  // namespace orvanti::agent::turn
