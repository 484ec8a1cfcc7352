#include "agent_runtime/engine/turn_loop.h"

#include <string>
#include <string_view>
#include <utility>

#include "agent_runtime/engine/budget.h"
#include "agent_runtime/engine/round_summary.h"
#include "agent_runtime/engine/text_measure.h"
#include "agent_runtime/engine/turn_loop_state.h"

namespace orvanti::agent {
namespace {

// An ordered event payload, built key by key.
class Payload {
 public:
  Payload& add(const char* key, json::Value value) {
    object_[key] = std::move(value);
    return *this;
  }
  json::Value take() { return std::move(object_); }

 private:
  json::Value object_ = json::Value::object();
};

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// What a step of a round decided about the rest of the turn.
enum class Flow {
  proceed,     // go on with the round's next step
  end_turn,    // the turn stops (its completion event has been sent)
  next_round,  // the round is over; the next one starts with round + 1
  redo_round,  // the round starts again under the same round number
};

class TurnLoop {
 public:
  TurnLoop(TurnContext& context, EventSink& sink, std::vector<ChatMessage> transcript,
           const TurnEnvironment& environment)
      : context_(context), sink_(sink), clock_(environment.clock), random_(environment.random) {
    state_.transcript = std::move(transcript);
  }

  void run() {
    state_.turn_started_at = clock_.now();
    emit("stage_start", Payload()
                            .add("model", context_.provider->provider_model())
                            .add("engine", "compiled")
                            .take());
    for (;;) {
      const Flow flow = run_round_pass();
      if (flow == Flow::end_turn) break;
      if (flow == Flow::next_round) ++state_.round;
    }
    context_.history = std::move(state_.transcript);
  }

 private:
  RoundLocalState& local() { return state_.local; }
  const TurnConfig& config() const { return context_.config; }

  // ---- host calls -------------------------------------------------------------------------

  void emit(std::string kind, json::Value payload) { sink_.emit(EngineEvent{std::move(kind), std::move(payload)}); }

  void sync_history() {
    if (context_.history_sync) context_.history_sync->sync(state_.transcript);
  }

  void sync_context() {
    if (context_.context_sync) context_.context_sync->sync(state_.snapshot(), state_.round);
  }

  ControlPollResult poll_control(bool drain) {
    if (!context_.control_poll) return ControlPollResult{};
    return context_.control_poll->poll(drain);
  }

  void emit_completion(std::uint32_t round, std::string_view finish_reason, std::string_view text,
                       const std::vector<ToolCall>& tool_calls, std::string_view status, std::string reason,
                       double confidence) {
    sink_.emit(build_round_summary(round, finish_reason, text, tool_calls, state_.consecutive_tool_errors, status,
                                   std::move(reason), confidence, state_.snapshot()));
  }

  // The round's own text and calls, for the stops that report them.
  void emit_round_completion(std::string_view finish_reason, std::string_view status, std::string reason,
                             double confidence) {
    emit_completion(state_.round, finish_reason, local().assistant_text, local().pending_tool_calls, status,
                    std::move(reason), confidence);
  }

  void append_text_message(std::string role, std::string text) {
    state_.transcript.push_back(make_text_message(std::move(role), std::move(text)));
  }

  // ---- one pass through a round ----------------------------------------------------------

  Flow run_round_pass() {
    local() = RoundLocalState{};
    local().round_started_at = clock_.now();
    sync_context();

    if (round_start_control() == Flow::end_turn) return Flow::end_turn;
    check_soft_timeout();
    if (runaway_guard() == Flow::end_turn) return Flow::end_turn;
    if (run_pre_step() == Flow::end_turn) return Flow::end_turn;

    local().request_attempt = 1;
    decide_round_tools();
    local().stop_after_round = false;

    request_and_stream();
    return post_stream_decision();
  }

  // Control at the round start: steers enter the transcript, a cancel ends the turn.
  Flow round_start_control() {
    ControlPollResult control = poll_control(true);
    for (std::string& steer : control.steers) {
      append_text_message("user", steer);
      emit("steer", Payload().add("content", std::move(steer)).add("round", state_.round).take());
    }
    if (!control.cancel) return Flow::proceed;
    emit_completion(state_.round, "cancelled", "", {}, "cancelled", std::string(kCancelledByHost), 1.0);
    return Flow::end_turn;
  }

  // Seam: the wrap-up phase opened by the turn's soft time-out.
  void check_soft_timeout() {}

  // Bounds the number of completed rounds of a turn that is not winding down.
  Flow runaway_guard() {
    if (state_.round < config().max_rounds || state_.wrap_up_active || state_.forced_verdict) {
      return Flow::proceed;
    }
    std::string reason = "reached maxRounds=" + std::to_string(config().max_rounds) + " runaway guard";
    emit("budget_exhausted", Payload().add("budget", "rounds").add("rounds", config().max_rounds).take());
    if (guard_narration_continues(reason)) return Flow::proceed;
    const std::uint32_t reported = state_.round == 0 ? 0 : state_.round - 1;
    emit_completion(reported, "tool_calls", "", {}, "budget_exhausted", std::move(reason), 1.0);
    return Flow::end_turn;
  }

  // Seam: the before-completion hook may answer the runaway guard with a narration, which
  // lets the turn go on in wrap-up. Until it is asked, the guard always stops the turn.
  bool guard_narration_continues(const std::string& /*reason*/) { return false; }

  // Seam: the pre-step hook. Until it is consulted, every round goes on without a tool choice.
  Flow run_pre_step() {
    local().request_tool_choice.reset();
    return Flow::proceed;
  }

  // Seam: the wrap-up phase may withhold tools. Until then every request offers them.
  void decide_round_tools() {
    local().tools_dropped = false;
    local().request_tools = context_.tools;
  }

  // ---- request and stream ----------------------------------------------------------------

  void start_request() {
    RoundLocalState& l = local();
    l.assistant_text.clear();
    l.reasoning_text.clear();
    l.pending_reasoning_details.clear();
    l.pending_tool_calls.clear();
    l.budget_stopped = false;
    l.cancel_requested = false;
    l.soft_cut = false;
    l.wrap_cut = false;
    l.idle_cut.reset();
    l.request_started_at = clock_.now();
    emit("llm_request", Payload().add("round", state_.round).add("attempt", l.request_attempt).take());
    sync_history();
  }

  // One request of the round, restarted while the request-error handling asks for it.
  void request_and_stream() {
    for (;;) {
      start_request();
      CompletionRequest request{state_.transcript, local().request_tools, local().request_tool_choice};
      ProviderStart started = context_.provider->start(request);
      if (auto* error = std::get_if<ProviderError>(&started)) {
        ProviderError failure = std::move(*error);
        if (handle_request_failure(std::move(failure), false)) continue;
        return;
      }
      local().provider_stream = std::move(std::get<std::unique_ptr<ProviderStream>>(started));
      local().stream_error.reset();
      stream_loop();
      if (local().stream_error) {
        ProviderError failure = std::move(*local().stream_error);
        local().stream_error.reset();
        if (handle_request_failure(std::move(failure), true)) continue;
        return;
      }
      emit("llm_response", Payload()
                               .add("round", state_.round)
                               .add("attempt", local().request_attempt)
                               .add("durationMs", elapsed_ms(local().request_started_at, clock_.now()))
                               .add("promptTokens", state_.last_prompt_tokens)
                               .add("cachedPromptTokens", state_.last_cached_prompt_tokens)
                               .add("cancelled", local().cancel_requested)
                               .take());
      local().provider_stream.reset();
      return;
    }
  }

  void stream_loop() {
    for (;;) {
      std::optional<StreamItem> item = local().provider_stream->next();
      if (!item) return;
      if (auto* error = std::get_if<ProviderError>(&*item)) {
        local().stream_error = std::move(*error);
        return;
      }
      if (!handle_chunk(std::get<StreamChunk>(std::move(*item)))) return;
    }
  }

  // Folds one chunk into the round; false when the stream ends here.
  bool handle_chunk(StreamChunk chunk) {
    RoundLocalState& l = local();
    if (chunk.content_delta) {
      l.assistant_text += *chunk.content_delta;
      emit("content_delta", Payload().add("delta", std::move(*chunk.content_delta)).take());
    }
    if (chunk.reasoning_delta) {
      l.reasoning_text += *chunk.reasoning_delta;
      emit("reasoning_delta", Payload().add("delta", std::move(*chunk.reasoning_delta)).take());
    }
    if (chunk.reasoning_details) {
      if (chunk.reasoning_details->is_array()) {
        for (json::Value& element : *chunk.reasoning_details) l.pending_reasoning_details.push_back(std::move(element));
      } else {
        l.pending_reasoning_details.push_back(std::move(*chunk.reasoning_details));
      }
    }
    if (chunk.tool_call_delta) l.pending_tool_calls.push_back(std::move(*chunk.tool_call_delta));
    if (chunk.usage && charge_usage(*chunk.usage)) {
      l.budget_stopped = true;
      return false;
    }
    if (poll_control(false).cancel) {
      l.cancel_requested = true;
      return false;
    }
    return true;
  }

  // Records one usage report; true when it exceeded the turn's budget (events sent).
  bool charge_usage(const TokenUsage& usage) {
    state_.last_prompt_tokens = usage.prompt_tokens;
    state_.last_prompt_transcript_len = state_.transcript.size();
    state_.last_cached_prompt_tokens = usage.cached_prompt_tokens;
    state_.last_cache_creation_tokens = usage.cache_creation_tokens;
    state_.accumulated_prompt_tokens = add_wrapping(state_.accumulated_prompt_tokens, usage.prompt_tokens);
    state_.accumulated_completion_tokens =
        add_wrapping(state_.accumulated_completion_tokens, usage.completion_tokens);

    TokenUsage totals;
    totals.prompt_tokens = state_.accumulated_prompt_tokens;
    totals.completion_tokens = state_.accumulated_completion_tokens;
    totals.total_tokens = add_wrapping(totals.prompt_tokens, totals.completion_tokens);
    totals.cached_prompt_tokens = usage.cached_prompt_tokens;
    totals.cache_creation_tokens = usage.cache_creation_tokens;
    context_.usage = totals;

    sync_context();

    if (!config().budget) return false;
    const BudgetCheck check =
        budget_step(state_.budget_usage, *config().budget, usage.total_tokens, usage.cached_prompt_tokens, 0, 0);
    state_.budget_usage = check.usage;
    if (!check.exceeded) return false;
    emit("budget_exhausted", Payload().add("budget", "tokens").add("used", state_.budget_usage.tokens).take());
    emit_round_completion("stop", "budget_exhausted", "token budget exceeded", 1.0);
    return true;
  }

  // Seam: the request-error hook decides between a retry and giving up. Until it is asked,
  // every failure is given up with its own message. Returns true to send the request again.
  bool handle_request_failure(ProviderError error, bool stream_failure) {
    RoundLocalState& l = local();
    const std::string kind(provider_error_kind_word(error.kind));
    emit("llm_response", Payload()
                             .add("round", state_.round)
                             .add("attempt", l.request_attempt)
                             .add("durationMs", elapsed_ms(l.request_started_at, clock_.now()))
                             .add("error", error.message)
                             .add("errorKind", kind)
                             .take());
    give_up_request(error, "llm stream error: " + error.message, stream_failure);
    return false;
  }

  void give_up_request(const ProviderError& error, std::string reason, bool stream_failure) {
    RoundLocalState& l = local();
    emit("error", Payload()
                      .add("message", error.message)
                      .add("round", state_.round)
                      .add("phase", "llm_stream")
                      .add("kind", std::string(provider_error_kind_word(error.kind)))
                      .add("provider", text_or_null(error.provider))
                      .add("statusCode", error.status_code ? json::Value(*error.status_code) : json::Value(nullptr))
                      .add("retryAfterMs",
                           error.retry_after_ms ? json::Value(*error.retry_after_ms) : json::Value(nullptr))
                      .add("proxy", text_or_null(error.proxy))
                      .add("attempts", l.request_attempt)
                      .take());
    if (stream_failure && !is_blank(l.assistant_text) && l.pending_tool_calls.empty()) {
      append_text_message("assistant", l.assistant_text);
    }
    sync_history();
    if (stream_failure) {
      emit_round_completion("stop", "failed", std::move(reason), 0.9);
    } else {
      emit_completion(state_.round, "stop", "", {}, "failed", std::move(reason), 0.9);
    }
    l.stop_after_round = true;
    l.provider_stream.reset();
  }

  // ---- after the stream ------------------------------------------------------------------

  Flow post_stream_decision() {
    RoundLocalState& l = local();
    if (l.stop_after_round) return Flow::end_turn;

    if (l.budget_stopped) {
      if (!is_blank(l.assistant_text) && l.pending_tool_calls.empty()) append_text_message("assistant", l.assistant_text);
      sync_history();
      return Flow::end_turn;
    }
    if (l.cancel_requested || poll_control(false).cancel) return cancel_stop();

    if (l.tools_dropped) l.pending_tool_calls.clear();
    if (l.pending_tool_calls.empty()) return final_answer();

    state_.transcript.push_back(assistant_message_with_calls());
    const Flow flow = run_tool_phase();
    if (flow != Flow::proceed) return flow;
    return finish_tool_round();
  }

  Flow cancel_stop() {
    RoundLocalState& l = local();
    if (!is_blank(l.assistant_text) && l.pending_tool_calls.empty()) append_text_message("assistant", l.assistant_text);
    sync_history();
    emit_round_completion("cancelled", "cancelled", std::string(kCancelledByHost), 1.0);
    return Flow::end_turn;
  }

  ChatMessage assistant_message_with_calls() const {
    const RoundLocalState& l = state_.local;
    ChatMessage message = make_text_message("assistant", l.assistant_text);
    message.tool_calls = l.pending_tool_calls;
    if (!l.reasoning_text.empty()) message.reasoning = l.reasoning_text;
    if (!l.pending_reasoning_details.empty()) message.reasoning_details = json::Value(l.pending_reasoning_details);
    return message;
  }

  // The draft verdict of a reply without tool calls.
  CompletionVerdict draft_verdict() const {
    if (state_.forced_verdict) return {state_.forced_verdict->first, state_.forced_verdict->second, 1.0};
    if (!is_blank(state_.local.assistant_text)) {
      return {"completed", "assistant produced final response with no pending tools", 0.85};
    }
    return {"failed", "no tool calls and no final response", 0.75};
  }

  // Seam: the before-completion hook may send the model back or narrate. Until it is asked,
  // the draft verdict is accepted as it stands.
  Flow final_answer() {
    local().completion_verdict = draft_verdict();
    return accept_final_answer();
  }

  Flow accept_final_answer() {
    RoundLocalState& l = local();
    if (!is_blank(l.assistant_text)) {
      ChatMessage message = make_text_message("assistant", l.assistant_text);
      if (!l.reasoning_text.empty()) message.reasoning = l.reasoning_text;
      if (!l.pending_reasoning_details.empty()) message.reasoning_details = json::Value(l.pending_reasoning_details);
      state_.transcript.push_back(std::move(message));
    }
    sync_history();
    const CompletionVerdict& verdict = *l.completion_verdict;
    emit_completion(state_.round, "stop", l.assistant_text, {}, verdict.status, verdict.reason, verdict.confidence);
    return Flow::end_turn;
  }

  // Seam: the tool phase. Until batches, time-outs, duplicates and the post-tool hook are in
  // place, each call runs alone and its result enters the transcript as it came.
  Flow run_tool_phase() {
    for (const ToolCall& call : local().pending_tool_calls) {
      emit("tool_call_start", Payload()
                                  .add("id", call.id)
                                  .add("name", call.name)
                                  .add("round", state_.round)
                                  .add("arguments", call.arguments)
                                  .take());
      auto wakeup = std::make_shared<Wakeup>();
      std::unique_ptr<ToolJob> job = context_.executor->execute(call, wakeup);
      while (!job->finished()) clock_.wait_for_wakeup(*wakeup, MonoTime::max());
      ToolExecOutcome outcome = job->take_outcome();
      ToolResult result;
      if (outcome) {
        result = std::move(outcome).value();
      } else {
        result.error = outcome.error();
        result.needs_followup = true;
      }
      if (result.success) {
        ++state_.tool_successes;
        state_.consecutive_tool_errors = 0;
      } else {
        ++state_.consecutive_tool_errors;
      }
      ++state_.tool_calls_used;
      state_.transcript.push_back(tool_result_text(call, result));
    }
    return Flow::proceed;
  }

  // The normal end of a round whose tool calls all ran.
  Flow finish_tool_round() {
    RoundLocalState& l = local();
    sync_history();
    emit("stage_complete", Payload()
                               .add("round", state_.round)
                               .add("toolCallCount", static_cast<std::uint64_t>(l.pending_tool_calls.size()))
                               .add("consecutiveToolErrors", state_.consecutive_tool_errors)
                               .add("promptTokens", state_.last_prompt_tokens)
                               .add("cachedPromptTokens", state_.last_cached_prompt_tokens)
                               .add("cacheCreationTokens", state_.last_cache_creation_tokens)
                               .add("elapsedMs", elapsed_ms(l.round_started_at, clock_.now()))
                               .take());
    emit_round_completion("tool_calls", "executing", "tool observations were produced; continue", 0.7);
    if (state_.wrap_up_active) ++state_.wrap_up_tool_rounds;
    return Flow::next_round;
  }

  TurnContext& context_;
  EventSink& sink_;
  MonotonicClock& clock_;
  [[maybe_unused]] RandomSource& random_;
  TurnLoopState state_;
};

}  // namespace

void run_turn_loop(TurnContext& context, EventSink& emit, std::vector<ChatMessage> transcript,
                   const TurnEnvironment& environment) {
  TurnLoop(context, emit, std::move(transcript), environment).run();
}

void run_turn_loop(TurnContext& context, EventSink& emit, std::vector<ChatMessage> transcript) {
  std::unique_ptr<RandomSource> random = make_seeded_random();
  run_turn_loop(context, emit, std::move(transcript), TurnEnvironment{steady_monotonic_clock(), *random});
}

}  // namespace orvanti::agent
