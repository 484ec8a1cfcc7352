// One turn as a TurnLoop: rounds of control, guard, pre-step hook, request and stream, the
// post-stream decision, the tool phase and the round end, each step a method named for what
// it does. Everything runs on the calling thread; only tool jobs run elsewhere (their
// outcomes are taken here). No method catches TurnAbort.
#include "agent_runtime/engine/turn_loop.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "agent_runtime/engine/budget.h"
#include "agent_runtime/engine/round_summary.h"
#include "agent_runtime/engine/text_measure.h"
#include "agent_runtime/engine/tool_records.h"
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

// The before-completion hook is asked while at most this many redos have been honoured, so
// a turn honours 32 narrate or retry answers at most.
constexpr std::uint32_t kMaxRedos = 31;
// The longest control tick while a stream is open, and the longest slice of a retry wait.
constexpr std::uint64_t kControlTickMs = 50;

constexpr std::string_view kSoftCutMarker = "__soft_timeout_cut__";
constexpr std::string_view kWrapCutMarker = "__wrap_stream_cut__";
constexpr std::string_view kIdleCutPrefix = "__idle_stream_cut__:";

constexpr std::string_view kIdleCutNotice =
    "[system notice] The previous reply was cut off mid-reasoning because it ran on without issuing a tool call. "
    "Do not resume that train of thought and do not re-derive it. Issue the next concrete tool call now \xE2\x80\x94 "
    "write the file, run the command, or check the result.";
constexpr std::string_view kKeepsToolsNotice =
    "[system notice] The time budget for this task is nearly exhausted. Wait for background jobs (`wait`). Write "
    "the required output files now with bash, write_file, or edit_file. If you already drafted those contents in "
    "this chat, write_file them to the named paths. If those files already exist and look complete, verify them "
    "\xE2\x80\x94 do not overwrite with a truncated copy. Hidden tests score those files, not this chat. Do not "
    "keep exploring.";
constexpr std::string_view kNoToolsNotice =
    "[system notice] The time budget for this task is exhausted. Do NOT call any more tools. Summarize what you "
    "have done so far and produce the final answer now.";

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

  // ---- wrap-up phase ---------------------------------------------------------------------

  // Opens the wrap-up phase with the notice that tells the model its time is (nearly) out.
  void enter_wrap_up_with_notice() {
    state_.wrap_up_active = true;
    append_text_message("user", std::string(config().wrap_up_keeps_tools ? kKeepsToolsNotice : kNoToolsNotice));
  }

  void emit_soft_timeout() {
    emit("soft_timeout", Payload()
                             .add("round", state_.round)
                             .add("elapsedMs", elapsed_ms(state_.turn_started_at, clock_.now()))
                             .add("softTimeoutMs", config().soft_timeout_ms ? json::Value(*config().soft_timeout_ms)
                                                                            : json::Value(nullptr))
                             .take());
  }

  // At the round start: the turn's soft time-out opens the wrap-up phase.
  void check_soft_timeout() {
    if (state_.wrap_up_active || !config().soft_timeout_ms) return;
    if (elapsed_ms(state_.turn_started_at, clock_.now()) < *config().soft_timeout_ms) return;
    enter_wrap_up_with_notice();
    sync_history();
    emit_soft_timeout();
  }

  // Before each pass's first request: in wrap-up the tools are withheld, or kept for a
  // number of tool rounds after which the host decides round by round.
  void decide_round_tools() {
    RoundLocalState& l = local();
    if (!state_.wrap_up_active) {
      l.tools_dropped = false;
    } else if (!config().wrap_up_keeps_tools) {
      l.tools_dropped = true;
    } else if (state_.wrap_up_tool_rounds < config().wrap_up_max_tool_rounds) {
      l.tools_dropped = false;
    } else {
      l.tools_dropped = context_.hooks->wrap_up_may_drop_tools();
    }
    if (l.tools_dropped) {
      l.request_tools.clear();
    } else {
      l.request_tools = context_.tools;
    }
  }

  // ---- runaway guard ---------------------------------------------------------------------

  // Bounds the number of completed rounds of a turn that is not winding down.
  Flow runaway_guard() {
    if (state_.round < config().max_rounds || state_.wrap_up_active || state_.forced_verdict) {
      return Flow::proceed;
    }
    std::string reason = "reached maxRounds=" + std::to_string(config().max_rounds) + " runaway guard";
    emit("budget_exhausted", Payload().add("budget", "rounds").add("rounds", config().max_rounds).take());
    if (state_.completion_redo_count <= kMaxRedos) {
      CompletionDecision decision =
          ask_before_completion("budget_exhausted", reason, std::string(), state_.tool_calls_used > 0);
      if (auto* narration = std::get_if<CompletionNarrate>(&decision)) {
        narrate(narration->message, narration->reason);
        state_.forced_verdict = std::make_pair(std::string("budget_exhausted"), std::move(reason));
        return Flow::proceed;
      }
    }
    const std::uint32_t reported = state_.round == 0 ? 0 : state_.round - 1;
    emit_completion(reported, "tool_calls", "", {}, "budget_exhausted", std::move(reason), 1.0);
    return Flow::end_turn;
  }

  // ---- pre-step hook ---------------------------------------------------------------------

  Payload pre_step_action(std::string action) {
    Payload payload;
    payload.add("hook", "pre_step").add("action", std::move(action));
    return payload;
  }

  Flow run_pre_step() {
    PreStepOutcome outcome = context_.hooks->pre_step(state_.transcript);
    if (auto* refusal = std::get_if<PreStepRefusal>(&outcome)) {
      emit_completion(state_.round, "stop", "", {}, "failed", std::move(refusal->text), 1.0);
      return Flow::end_turn;
    }
    PreStepReply& reply = std::get<PreStepReply>(outcome);
    auto int_or_null = [](const std::optional<std::int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
    if (reply.rewrite) {
      state_.transcript = std::move(*reply.rewrite);
      emit("hook_action", pre_step_action(reply.action)
                              .add("reason", text_or_null(reply.reason))
                              .add("round", state_.round)
                              .add("pre_tokens", int_or_null(reply.pre_tokens))
                              .add("post_tokens", int_or_null(reply.post_tokens))
                              .take());
    }
    for (PreStepAppend& append : reply.appends) {
      state_.transcript.push_back(std::move(append.message));
      std::optional<std::string> reason = append.append_reason ? append.append_reason : reply.reason;
      emit("hook_action", pre_step_action(append.append_action.value_or(reply.action))
                              .add("reason", text_or_null(reason))
                              .add("round", state_.round)
                              .take());
    }
    for (std::uint32_t i = 0; i < reply.appended_count; ++i) {
      emit("hook_action", pre_step_action(reply.append_action.value_or("append"))
                              .add("reason", text_or_null(reply.append_reason))
                              .add("round", state_.round)
                              .take());
    }
    for (HookDecision& note : reply.notes) {
      emit("hook_action", pre_step_action(std::move(note.action))
                              .add("reason", std::move(note.reason))
                              .add("value", text_or_null(note.value))
                              .add("probability", note.probability && std::isfinite(*note.probability)
                                                      ? json::Value(*note.probability)
                                                      : json::Value(nullptr))
                              .add("round", state_.round)
                              .take());
    }
    local().request_tool_choice = reply.tool_choice;
    if (reply.tool_choice) {
      emit("hook_action", pre_step_action("tool_choice")
                              .add("value", *reply.tool_choice)
                              .add("honored", reply.tool_choice_honored.value_or(true))
                              .add("round", state_.round)
                              .take());
    }
    return Flow::proceed;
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

  // One request of the round, restarted while the request-error hook asks for it.
  void request_and_stream() {
    for (;;) {
      start_request();
      CompletionRequest request{state_.transcript, local().request_tools, local().request_tool_choice};
      ProviderStart started = context_.provider->start(request);
      if (auto* error = std::get_if<ProviderError>(&started)) {
        ProviderError failure = std::move(*error);
        if (handle_request_failure(std::move(failure), false) == FailureOutcome::retry) continue;
        return;
      }
      local().provider_stream = std::move(std::get<std::unique_ptr<ProviderStream>>(started));
      local().stream_error.reset();
      stream_loop();
      if (local().stream_error) {
        ProviderError failure = std::move(*local().stream_error);
        local().stream_error.reset();
        if (handle_request_failure(std::move(failure), true) == FailureOutcome::retry) continue;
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
      if (!local().idle_cut_detected && local().pending_tool_calls.empty()) {
        state_.reasoning_since_progress = add_saturating(state_.reasoning_since_progress, local().stream_chars);
      }
      local().provider_stream.reset();
      return;
    }
  }

  // The stream's deadline, fixed when it opens: the soft time-out's remainder, or the
  // wrap-up stream limit; never earlier than 50 ms after the request started.
  void open_stream_deadline() {
    RoundLocalState& l = local();
    l.tool_call_seen = false;
    l.idle_cut_detected = false;
    l.active_stream_ms = 0;
    l.stream_chars = 0;
    l.last_chunk_at = l.request_started_at;
    l.stream_deadline_kind = StreamDeadlineKind::none;
    if (state_.wrap_up_active) {
      if (config().wrap_up_tool_timeout_ms) {
        l.stream_deadline_kind = StreamDeadlineKind::wrap_up;
        l.stream_deadline_ms = std::max<std::uint64_t>(*config().wrap_up_tool_timeout_ms, kControlTickMs);
      }
    } else if (config().soft_timeout_ms) {
      const std::uint64_t spent = elapsed_ms(state_.turn_started_at, clock_.now());
      const std::uint64_t left = spent >= *config().soft_timeout_ms ? 0 : *config().soft_timeout_ms - spent;
      l.stream_deadline_kind = StreamDeadlineKind::soft;
      l.stream_deadline_ms = std::max<std::uint64_t>(left, kControlTickMs);
    }
  }

  void cut_at_deadline() {
    if (local().stream_deadline_kind == StreamDeadlineKind::soft) local().soft_cut = true;
    if (local().stream_deadline_kind == StreamDeadlineKind::wrap_up) local().wrap_cut = true;
  }

  void start_tick(std::uint64_t ms) {
    local().control_tick_ms = ms;
    tick_started_at_ = clock_.now();
  }

  // Made at the stream's open and after each chunk; false when the deadline cut the stream.
  bool deadline_check() {
    RoundLocalState& l = local();
    if (l.stream_deadline_kind == StreamDeadlineKind::none) {
      start_tick(kControlTickMs);
      return true;
    }
    const std::uint64_t spent = elapsed_ms(l.request_started_at, clock_.now());
    l.stream_remaining_ms = spent >= l.stream_deadline_ms ? 0 : l.stream_deadline_ms - spent;
    if (l.stream_remaining_ms == 0) {
      cut_at_deadline();
      return false;
    }
    start_tick(std::min(l.stream_remaining_ms, kControlTickMs));
    return true;
  }

  // An expired control tick; false when the stream ends here.
  bool on_tick() {
    RoundLocalState& l = local();
    if (poll_control(false).cancel) {
      l.cancel_requested = true;
      return false;
    }
    if (l.stream_deadline_kind == StreamDeadlineKind::none) {
      start_tick(kControlTickMs);
      return true;
    }
    if (l.stream_remaining_ms <= l.control_tick_ms) {
      cut_at_deadline();
      return false;
    }
    start_tick(l.control_tick_ms);
    return true;
  }

  void stream_loop() {
    open_stream_deadline();
    if (!deadline_check()) return;
    for (;;) {
      // The stream's next item is always ready once asked for (the host answers each pull
      // synchronously), so the tick wins only when it has expired and the coin puts it first.
      const bool tick_first = random_.coin_flip();
      const bool tick_expired = elapsed_ms(tick_started_at_, clock_.now()) >= local().control_tick_ms;
      if (tick_first && tick_expired) {
        if (!on_tick()) return;
        continue;
      }
      std::optional<StreamItem> item = local().provider_stream->next();
      if (!item) return;
      if (auto* error = std::get_if<ProviderError>(&*item)) {
        local().stream_error = std::move(*error);
        return;
      }
      if (!handle_chunk(std::get<StreamChunk>(std::move(*item)))) return;
    }
  }

  // Reads the idle-cut marker's text after its prefix: trigger, chars and stale chars.
  static IdleCut parse_idle_marker(std::string_view rest) {
    auto number = [](std::string_view part) -> std::uint64_t {
      if (!part.empty() && part.front() == '+') part.remove_prefix(1);
      if (part.empty()) return 0;
      std::uint64_t value = 0;
      for (char c : part) {
        if (c < '0' || c > '9') return 0;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
      }
      return value;
    };
    std::string_view parts[3];
    for (int i = 0; i < 3; ++i) {
      const std::size_t colon = rest.find(':');
      parts[i] = rest.substr(0, colon);
      if (colon == std::string_view::npos) {
        rest = std::string_view();
        if (i < 2) {
          for (int j = i + 1; j < 3; ++j) parts[j] = std::string_view();
        }
        break;
      }
      rest.remove_prefix(colon + 1);
    }
    return IdleCut{std::string(parts[0]), number(parts[1]), number(parts[2])};
  }

  // Folds one chunk into the round; false when the stream ends here.
  bool handle_chunk(StreamChunk chunk) {
    RoundLocalState& l = local();
    const MonoTime now = clock_.now();
    const std::uint64_t gap = elapsed_ms(l.last_chunk_at, now);
    l.last_chunk_at = now;
    if (gap <= config().idle_reasoning_gap_ms) l.active_stream_ms = add_saturating(l.active_stream_ms, gap);
    const std::uint64_t chars = add_saturating(chunk.content_delta ? count_chars(*chunk.content_delta) : 0,
                                               chunk.reasoning_delta ? count_chars(*chunk.reasoning_delta) : 0);

    if (chunk.finish_reason) {
      const std::string& reason = *chunk.finish_reason;
      if (reason == kSoftCutMarker) {
        l.soft_cut = true;
        return false;
      }
      if (reason == kWrapCutMarker) {
        l.wrap_cut = true;
        return false;
      }
      if (reason.size() >= kIdleCutPrefix.size() && reason.compare(0, kIdleCutPrefix.size(), kIdleCutPrefix) == 0) {
        l.idle_cut = parse_idle_marker(std::string_view(reason).substr(kIdleCutPrefix.size()));
        return false;
      }
    }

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
    const bool has_tool_call = chunk.tool_call_delta.has_value();
    if (has_tool_call) l.pending_tool_calls.push_back(std::move(*chunk.tool_call_delta));
    if (chunk.usage && charge_usage(*chunk.usage)) {
      l.budget_stopped = true;
      return false;
    }
    if (poll_control(false).cancel) {
      l.cancel_requested = true;
      return false;
    }
    if (idle_check(has_tool_call, chars)) return false;
    return deadline_check();
  }

  // The engine's own idle cut: a stream that runs on without a tool call. True when it cut.
  bool idle_check(bool has_tool_call, std::uint64_t chars) {
    RoundLocalState& l = local();
    if (has_tool_call) {
      l.tool_call_seen = true;
      return false;
    }
    if (l.tool_call_seen) return false;
    l.stream_chars = add_saturating(l.stream_chars, chars);
    const std::uint64_t stale = add_saturating(state_.reasoning_since_progress, l.stream_chars);
    const TurnConfig& c = config();
    std::string trigger;
    if (c.idle_stream_timeout_ms && l.active_stream_ms >= *c.idle_stream_timeout_ms) {
      trigger = "active_ms";
      state_.reasoning_since_progress = stale;
    } else if (c.idle_stream_max_chars && l.stream_chars >= *c.idle_stream_max_chars) {
      trigger = "chars";
      state_.reasoning_since_progress = stale;
    } else if (c.reasoning_without_progress_chars && stale >= *c.reasoning_without_progress_chars) {
      trigger = "no_progress";
      state_.reasoning_since_progress = 0;
    } else {
      return false;
    }
    l.idle_cut_detected = true;
    l.idle_cut = IdleCut{std::move(trigger), l.stream_chars, stale};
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


  enum class FailureOutcome { retry, given_up, cancelled };

  // A failed request: reported, then retried or given up as the request-error hook decides.
  FailureOutcome handle_request_failure(ProviderError error, bool stream_failure) {
    RoundLocalState& l = local();
    emit("llm_response", Payload()
                             .add("round", state_.round)
                             .add("attempt", l.request_attempt)
                             .add("durationMs", elapsed_ms(l.request_started_at, clock_.now()))
                             .add("error", error.message)
                             .add("errorKind", std::string(provider_error_kind_word(error.kind)))
                             .take());
    RequestErrorDecision decision = context_.hooks->on_request_error(error, state_.transcript, state_.round);
    auto* retry = std::get_if<RequestErrorRetry>(&decision);
    if (retry == nullptr) {
      std::string reason = std::move(std::get<RequestErrorGiveUp>(decision).reason);
      if (reason.empty()) reason = "llm stream error: " + error.message;
      give_up_request(error, std::move(reason), stream_failure);
      return FailureOutcome::given_up;
    }
    const bool compacted = retry->rewrite.has_value();
    if (compacted) {
      state_.transcript = std::move(*retry->rewrite);
      sync_history();
    }
    emit("hook_action", Payload()
                            .add("hook", "on_request_error")
                            .add("action", "retry")
                            .add("reason", retry->reason.empty() ? error.message : retry->reason)
                            .add("delayMs", retry->delay_ms)
                            .add("compacted", compacted)
                            .add("round", state_.round)
                            .take());
    if (!l.assistant_text.empty() || !l.reasoning_text.empty()) {
      emit("stream_restart",
           Payload().add("reason", "retry").add("round", state_.round).add("attempt", l.request_attempt).take());
    }
    const bool cancelled = sleep_then_poll(retry->delay_ms);
    l.provider_stream.reset();
    if (cancelled) {
      l.cancel_requested = true;
      return FailureOutcome::cancelled;
    }
    if (l.request_attempt != UINT32_MAX) ++l.request_attempt;
    return FailureOutcome::retry;
  }

  // Waits `ms` in slices of at most 50 ms, polling the host before each; true on a cancel.
  bool sleep_then_poll(std::uint64_t ms) {
    const MonoTime deadline = add_ms_saturating(clock_.now(), ms);
    for (;;) {
      if (poll_control(false).cancel) return true;
      const MonoTime now = clock_.now();
      if (now >= deadline) return false;
      clock_.sleep_until(std::min(deadline, add_ms_saturating(now, kControlTickMs)));
    }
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

    if (l.soft_cut) return soft_cut();
    if (l.wrap_cut && l.pending_tool_calls.empty() && !l.tools_dropped) return wrap_cut();
    if (l.idle_cut) {
      const Flow flow = idle_cut();
      if (flow != Flow::proceed) return flow;
    }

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

  void keep_cut_text() {
    if (!is_blank(local().assistant_text)) append_text_message("assistant", local().assistant_text);
  }

  Flow soft_cut() {
    keep_cut_text();
    if (!state_.wrap_up_active) {
      enter_wrap_up_with_notice();
      emit_soft_timeout();
    }
    sync_history();
    return Flow::next_round;
  }

  Flow wrap_cut() {
    keep_cut_text();
    sync_history();
    ++state_.wrap_up_tool_rounds;
    return Flow::next_round;
  }

  static bool mentions_idle_cut(const ChatMessage& message) {
    std::string joined;
    for (const ContentPart& part : message.content) {
      if (const auto* text = std::get_if<TextPart>(&part)) joined += text->text;
    }
    return joined.find("was cut off mid-reasoning") != std::string::npos;
  }

  // An idle cut: the notice (once per transcript), then either the next round or the
  // round's normal end with what it gathered.
  Flow idle_cut() {
    RoundLocalState& l = local();
    const IdleCut& cut = *l.idle_cut;
    bool noticed = false;
    for (const ChatMessage& message : state_.transcript) noticed = noticed || mentions_idle_cut(message);
    if (!noticed) append_text_message("user", std::string(kIdleCutNotice));
    emit("hook_action", Payload()
                            .add("hook", "stream")
                            .add("action", "idle_stream_cut")
                            .add("trigger", cut.trigger)
                            .add("chars", cut.chars)
                            .add("staleChars", cut.stale_chars)
                            .add("round", state_.round)
                            .take());
    const bool was_wrapping_up = state_.wrap_up_active;
    if (state_.idle_cut_count != UINT32_MAX) ++state_.idle_cut_count;
    if (state_.idle_cut_count >= 2 && !state_.wrap_up_active) {
      enter_wrap_up_with_notice();
      emit_soft_timeout();
    }
    if (was_wrapping_up) ++state_.wrap_up_tool_rounds;

    const TurnConfig& c = config();
    bool finish = false;
    if (state_.wrap_up_active && !c.wrap_up_keeps_tools) {
      finish = true;
    } else if (state_.wrap_up_active && state_.wrap_up_tool_rounds >= c.wrap_up_max_tool_rounds &&
               context_.hooks->wrap_up_may_drop_tools()) {
      finish = true;
    } else if (state_.idle_cut_count == 1 && is_blank(l.assistant_text)) {
      finish = true;
    }
    if (finish) {
      sync_history();
      return Flow::proceed;
    }
    keep_cut_text();
    sync_history();
    return Flow::next_round;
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


  // The final-answer path: the before-completion hook may accept the draft, send the model
  // back to redo it, or narrate; at most 32 redos per turn are honoured.
  Flow final_answer() {
    RoundLocalState& l = local();
    l.completion_verdict = draft_verdict();
    const bool skip_hook = state_.wrap_up_active && !is_blank(l.assistant_text) &&
                           (!config().wrap_up_keeps_tools || l.tools_dropped);
    if (state_.completion_redo_count > kMaxRedos) {
      emit("hook_action", Payload()
                              .add("hook", "before_completion")
                              .add("action", "budget_exhausted")
                              .add("reason", "completion redo budget (32) exhausted; accepting draft")
                              .add("round", state_.round)
                              .take());
      return accept_final_answer();
    }
    if (skip_hook) return accept_final_answer();
    CompletionDecision decision =
        ask_before_completion(l.completion_verdict->status, l.completion_verdict->reason, l.assistant_text, false);
    if (auto* narration = std::get_if<CompletionNarrate>(&decision)) {
      narrate(narration->message, narration->reason);
      return Flow::redo_round;
    }
    if (auto* retry = std::get_if<CompletionRetry>(&decision)) {
      ++state_.completion_redo_count;
      keep_cut_text();
      append_text_message("user", std::move(retry->message));
      const std::string reason = retry->reason.empty() ? "before_completion retry" : retry->reason;
      emit("hook_action", Payload()
                              .add("hook", "before_completion")
                              .add("action", "retry")
                              .add("reason", reason)
                              .add("round", state_.round)
                              .take());
      emit("stage_complete", Payload()
                                 .add("round", state_.round)
                                 .add("disciplineRetry", true)
                                 .add("reason", reason)
                                 .add("elapsedMs", elapsed_ms(l.round_started_at, clock_.now()))
                                 .take());
      return Flow::redo_round;
    }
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

  // ---- tool phase ------------------------------------------------------------------------

  // One call on its way: a duplicate answered at once, or an executor job with its deadline.
  struct RunningCall {
    const ToolCall* call = nullptr;
    MonoTime started{};
    std::unique_ptr<ToolJob> job;
    std::optional<MonoTime> deadline;
    std::uint64_t timeout_ms = 0;
    std::optional<ToolOutcome> outcome;
  };

  bool duplicate_flag(const ToolCall& call) {
    if (!config().tool_dedup) return false;
    if (context_.executor->dedup_exempt(call)) return false;
    return !state_.dedup_map.insert(tool_dedup_key(call)).second;
  }

  RunningCall start_call(const ToolCall& call, bool duplicate, const std::shared_ptr<Wakeup>& wakeup) {
    RunningCall running;
    running.call = &call;
    running.started = clock_.now();
    if (duplicate) {
      running.outcome = ToolOutcome{duplicate_result(call), 0, false};
      return running;
    }
    // "ask_user" waits for the user, so it is never timed.
    const std::optional<std::uint64_t>& timeout = local().round_tool_timeout;
    if (call.name != "ask_user" && timeout) {
      running.timeout_ms = *timeout;
      const MonoTime deadline = add_ms_saturating(running.started, *timeout);
      // A time-out too large for the clock means no deadline at all.
      if (deadline != MonoTime::max()) running.deadline = deadline;
    }
    running.job = context_.executor->execute(call, wakeup);
    return running;
  }

  // Takes the call's outcome when it has one; an outcome that is ready wins over a deadline
  // that has passed. Returns true when the call is settled.
  bool settle_call(RunningCall& running) {
    if (running.outcome) return true;
    const MonoTime now = clock_.now();
    if (running.job->finished()) {
      ToolExecOutcome outcome = running.job->take_outcome();
      running.outcome = ToolOutcome{std::move(outcome), elapsed_ms(running.started, now), false};
    } else if (running.deadline && now >= *running.deadline) {
      running.outcome = ToolOutcome{timeout_result(*running.call, running.timeout_ms),
                                    elapsed_ms(running.started, now), false};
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
      clock_.wait_for_wakeup(wakeup, earliest);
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
    emit("tool_call_start", Payload()
                                .add("id", call.id)
                                .add("name", call.name)
                                .add("round", state_.round)
                                .add("arguments", call.arguments)
                                .take());
  }

  static bool is_approval_abort(const std::string& text) {
    return text.size() >= kApprovalAbortPrefix.size() && text.compare(0, kApprovalAbortPrefix.size(),
                                                                      kApprovalAbortPrefix) == 0;
  }

  // Parallel mode: batches of concurrency-safe neighbours, one after another, until a
  // barrier or the host's control stops them; the calls never started get placeholders.
  void run_batches() {
    RoundLocalState& l = local();
    const std::vector<ToolCall>& calls = l.pending_tool_calls;
    while (l.next_call_index < calls.size()) {
      const std::size_t first = l.next_call_index;
      std::size_t end = first + 1;
      if (context_.executor->concurrency_safe(calls[first])) {
        while (end < calls.size() && context_.executor->concurrency_safe(calls[end])) ++end;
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

      ControlPollResult control = poll_control(false);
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
    RoundLocalState& l = local();
    if (outcome_cursor_ < l.tool_outcomes.size()) return std::move(l.tool_outcomes[outcome_cursor_++]);
    return ToolOutcome{Unexpected{std::string(kParallelResultMissing)}, std::nullopt, false};
  }

  Flow run_tool_phase() {
    RoundLocalState& l = local();
    const std::vector<ToolCall>& calls = l.pending_tool_calls;
    l.duplicate_flags.clear();
    for (const ToolCall& call : calls) l.duplicate_flags.push_back(duplicate_flag(call));
    l.round_tool_timeout =
        effective_tool_timeout(config(), state_.wrap_up_active, elapsed_ms(state_.turn_started_at, clock_.now()));
    l.parallel_tool_phase = false;
    if (config().parallel_tools) {
      for (const ToolCall& call : calls) {
        if (context_.executor->concurrency_safe(call)) {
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
    RoundLocalState& l = local();
    const std::vector<ToolCall>& calls = l.pending_tool_calls;
    for (std::size_t index = 0; index < calls.size(); ++index) {
      const ToolCall& call = calls[index];
      l.approval_abort_seen = false;
      ToolOutcome outcome;
      if (l.parallel_tool_phase) {
        l.call_started_at = clock_.now();
        outcome = next_parallel_outcome();
      } else {
        emit_tool_call_start(call);
        l.call_started_at = clock_.now();
        outcome = run_single_call(call, l.duplicate_flags[index]);
      }
      ToolResult result = record_walk_result(call, std::move(outcome));
      if (result.terminal) {
        settle_after_stop(index + 1, TailKind::terminal);
        sync_history();
        emit_round_completion("tool_calls", terminal_status(result), "terminal tool ended turn", 1.0);
        l.stop_turn = true;
        return;
      }
      l.control = poll_control(false);
      l.control.cancel = l.control.cancel || l.batch_control.cancel;
      l.control.interrupt = l.control.interrupt || l.batch_control.interrupt;
      if (l.approval_abort_seen || l.control.cancel || l.control.interrupt) {
        control_stop(index + 1, result);
        return;
      }
      if (state_.consecutive_tool_errors >= config().max_tool_errors) {
        too_many_errors(index + 1);
        return;
      }
    }
  }

  // Steps 1 to 9 of the walk for one call; returns the result that entered the transcript.
  ToolResult record_walk_result(const ToolCall& call, ToolOutcome outcome) {
    RoundLocalState& l = local();
    ToolResult result;
    std::uint64_t elapsed = 0;
    if (!outcome.result) {
      std::string text = outcome.result.error();
      if (is_approval_abort(text)) {
        l.approval_abort_seen = true;
        text.erase(0, kApprovalAbortPrefix.size());
      }
      emit("tool_error", Payload().add("id", call.id).add("name", call.name).add("error", text).take());
      result = failed_tool_result(std::move(text));
      // A failure measured where it ran keeps that duration; the walk may see it much later.
      elapsed = outcome.elapsed_ms ? *outcome.elapsed_ms : elapsed_ms(l.call_started_at, clock_.now());
    } else {
      result = std::move(outcome.result).value();
      elapsed = outcome.elapsed_ms.value_or(0);
    }

    if (result.success) {
      ++state_.tool_successes;
      state_.consecutive_tool_errors = 0;
    } else {
      ++state_.consecutive_tool_errors;
    }
    sync_context();

    std::string label = call.name;
    if (result.data && result.data->is_object()) {
      const json::Value* path = json::find(*result.data, "path");
      if (path != nullptr && path->is_string()) label = path->get<std::string>();
    }
    if (auto image = attach_tool_images(result)) {
      l.round_images.push_back(ToolImage{std::move(label), std::move(image->first), std::move(image->second)});
    }

    result = context_.hooks->post_tool_result(std::move(result), call);

    bool made_progress = result.success;
    if (result.data && result.data->is_object()) {
      auto it = result.data->find("_nativeMadeProgress");
      if (it != result.data->end()) {
        if (it->is_boolean()) made_progress = it->get<bool>();
        result.data->erase(it);
      }
    }
    if (made_progress) state_.reasoning_since_progress = 0;
    ++state_.tool_calls_used;

    emit_tool_call_result(call, result, elapsed, /*whole_preview=*/false);
    state_.transcript.push_back(tool_result_text(call, result));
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
    if (!whole_preview && config().persist_tool_results) payload["result"] = std::move(payload_text);
    if (result.error) payload["error"] = *result.error;
    copy_tool_flags(payload, result);
    emit("tool_call_result", std::move(payload));
  }

  static std::string terminal_status(const ToolResult& result) {
    if (result.data && result.data->is_object()) {
      const json::Value* status = json::find(*result.data, "terminal_status");
      if (status != nullptr && status->is_string()) return status->get<std::string>();
    }
    return "completed";
  }

  enum class TailKind { terminal, too_many_errors };

  // Settles the calls from `first` on after a terminal result or too many errors: calls that
  // already ran in a batch are folded in, the others get the stop's placeholder.
  void settle_after_stop(std::size_t first, TailKind kind) {
    RoundLocalState& l = local();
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
        result = context_.hooks->post_tool_result(std::move(result), call);
        ++state_.tool_calls_used;
        if (result.success) {
          ++state_.tool_successes;
        } else {
          ++state_.consecutive_tool_errors;
        }
      }
      state_.transcript.push_back(tool_result_text(call, result));
      if (executed) {
        emit_tool_call_result(call, result, elapsed, /*whole_preview=*/true);
      } else {
        const std::string error = kind == TailKind::terminal ? std::string("terminal tool ended turn")
                                                             : std::string(kTooManyErrorsPlaceholder);
        emit("tool_error", Payload().add("id", call.id).add("name", call.name).add("error", error).take());
      }
    }
  }

  // The host stopped the walk (approval abort, cancel or interrupt): the remaining calls get
  // their outcome or a placeholder, without the hook or the counters.
  void control_stop(std::size_t first, const ToolResult& stopping) {
    RoundLocalState& l = local();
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
      state_.transcript.push_back(tool_result_text(call, result));
      emit("tool_error", Payload()
                             .add("id", call.id)
                             .add("name", call.name)
                             .add("error", result.error ? *result.error : std::string(word))
                             .take());
    }
    if (l.approval_abort_seen || l.control.cancel) {
      sync_history();
      if (l.approval_abort_seen) {
        std::string reason = stopping.error ? "approval aborted: " + *stopping.error : "approval aborted";
        emit_round_completion("tool_calls", "failed", std::move(reason), 1.0);
      } else {
        emit_round_completion("tool_calls", "cancelled", std::string(kCancelledByHost), 1.0);
      }
      l.stop_turn = true;
      return;
    }
    state_.consecutive_tool_errors = 0;
  }

  // Too many consecutive failures: the before-completion hook may narrate and let the turn
  // go on; otherwise the turn stops.
  void too_many_errors(std::size_t first) {
    RoundLocalState& l = local();
    if (auto narration = tool_error_narration()) {
      l.pending_narration = std::move(narration);
      settle_after_stop(first, TailKind::too_many_errors);
      narrate(l.pending_narration->message, l.pending_narration->reason);
      l.pending_narration.reset();
      state_.consecutive_tool_errors = 0;
      return;
    }
    // Every call of the assistant message gets its tool message, so the history stays a
    // valid conversation for the host to send back to its provider.
    settle_after_stop(first, TailKind::too_many_errors);
    sync_history();
    emit_round_completion("tool_calls", "failed", "too many consecutive tool errors", 0.9);
    l.stop_turn = true;
  }

  // The before-completion hook may answer the tool-error stop with a narration; it is asked
  // only while the round has no text of its own and the redo budget lasts.
  std::optional<PendingNarration> tool_error_narration() {
    if (state_.wrap_up_active || !is_blank(local().assistant_text) || state_.completion_redo_count > kMaxRedos) {
      return std::nullopt;
    }
    CompletionDecision decision = ask_before_completion("failed", "terminal with no natural-language content",
                                                        local().assistant_text, true);
    if (auto* narrate_it = std::get_if<CompletionNarrate>(&decision)) {
      return PendingNarration{std::move(narrate_it->message), std::move(narrate_it->reason)};
    }
    return std::nullopt;
  }

  CompletionDecision ask_before_completion(std::string status, std::string reason, const std::string& content,
                                           bool had_tool_calls) {
    BeforeCompletionRequest request;
    request.status = std::move(status);
    request.reason = std::move(reason);
    request.content = content;
    request.round_index = state_.round;
    request.tool_calls_used = state_.tool_calls_used;
    request.tool_successes = state_.tool_successes;
    request.had_tool_calls = had_tool_calls;
    return context_.hooks->before_completion(request);
  }

  // Narration: the hook's message goes to the model and the turn winds down in wrap-up.
  void narrate(const std::string& message, const std::string& reason) {
    append_text_message("user", message);
    sync_history();
    emit("hook_action", Payload()
                            .add("hook", "before_completion")
                            .add("action", "narrate")
                            .add("reason", reason)
                            .add("round", state_.round)
                            .take());
    ++state_.completion_redo_count;
    state_.wrap_up_active = true;
  }

  // The user message that shows the model the round's images (the first four).
  void append_image_message() {
    RoundLocalState& l = local();
    if (l.round_images.empty()) return;
    ChatMessage message;
    message.role = "user";
    message.content.push_back(TextPart{std::string(kImageMessageIntro)});
    for (std::size_t i = 0; i < l.round_images.size() && i < kMaxRoundImages; ++i) {
      ToolImage& image = l.round_images[i];
      if (!image.label.empty()) message.content.push_back(TextPart{"\n" + image.label + ":"});
      message.content.push_back(ImagePart{std::move(image.data), std::move(image.media_type)});
    }
    state_.transcript.push_back(std::move(message));
  }

  // The normal end of a round whose tool calls all ran.
  Flow finish_tool_round() {
    RoundLocalState& l = local();
    append_image_message();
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
  RandomSource& random_;
  TurnLoopState state_;
  std::size_t outcome_cursor_ = 0;
  MonoTime tick_started_at_{};  // start of the stream's current control tick  // the results walk's place in local().tool_outcomes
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
