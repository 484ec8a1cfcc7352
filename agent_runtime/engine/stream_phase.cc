// The stream phase: request, chunks, deadlines, control ticks, cuts and usage. Turn
// thread only.
#include "agent_runtime/engine/stream_phase.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "agent_runtime/engine/budget.h"
#include "agent_runtime/engine/clock.h"
#include "agent_runtime/engine/request_failure.h"
#include "agent_runtime/engine/text_measure.h"
#include "agent_runtime/engine/wrap_up.h"

namespace orvanti::agent::turn {
namespace {

// These finish reasons are markers, not real reasons. A chunk that carries one ends the stream
// with the matching cut flag, and its deltas, calls and usage are not folded in.
constexpr std::string_view kSoftCutMarker = "__soft_timeout_cut__";
constexpr std::string_view kWrapCutMarker = "__wrap_stream_cut__";
// After this prefix come the trigger, chars and stale chars, separated by colons.
constexpr std::string_view kIdleCutPrefix = "__idle_stream_cut__:";

// after_idle_cut adds this notice only when no message yet contains "was cut off mid-reasoning"
// (see mentions_idle_cut). That phrase must therefore stay in this text.
constexpr std::string_view kIdleCutNotice =
    "[system notice] The previous reply was cut off mid-reasoning because it ran on without issuing a tool call. "
    "Do not resume that train of thought and do not re-derive it. Issue the next concrete tool call now \xE2\x80\x94 "
    "write the file, run the command, or check the result.";

// Reads the idle-cut marker's text after its prefix: trigger, chars and stale chars.
IdleCut parse_idle_marker(std::string_view rest) {
  // Takes digits with an optional leading '+'. Empty, non-digit or overflowing text gives 0. For
  // example, "+42" gives 42 and "4x" gives 0.
  auto number = [](std::string_view part) -> std::uint64_t {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return 0;
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Checked before multiplying, so value * 10 + digit never exceeds UINT64_MAX.
      if (value > (UINT64_MAX - digit) / 10) return 0;
      value = value * 10 + digit;
    }
    return value;
  };
  // Splits off at most three fields. Text after a third colon is dropped, and missing fields stay
  // empty and so read as 0. For example, "chars:10:20:x" gives ("chars", 10, 20), and "chars:10"
  // gives ("chars", 10, 0).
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

// Only text parts are joined, so the phrase is found even when it is split across parts.
bool mentions_idle_cut(const ChatMessage& message) {
  std::string joined;
  for (const ContentPart& part : message.content) {
    if (const auto* text = std::get_if<TextPart>(&part)) joined += text->text;
  }
  return joined.find("was cut off mid-reasoning") != std::string::npos;
}

// Lives for one request_and_stream call. All round state lives in run.local(); the object itself
// holds only the current tick's start.
class StreamPhase {
 public:
  explicit StreamPhase(TurnRun& run) : run_(run) {}

  // Each pass is one attempt. A start failure or stream error goes to handle_request_failure, and
  // only its retry outcome loops. A stream that ends without error (normally, by cut, by cancel or
  // by budget stop) reports "llm_response" and returns.
  void request_and_stream() {
    for (;;) {
      start_request();
      // Built on every pass, so it picks up a transcript that the previous attempt's retry hook
      // rewrote.
      CompletionRequest request{run_.state.transcript, run_.local().request_tools, run_.local().request_tool_choice};
      ProviderStart started = run_.context.provider->start(request);
      if (auto* error = std::get_if<ProviderError>(&started)) {
        ProviderError failure = std::move(*error);
        if (handle_request_failure(run_, std::move(failure), false) == FailureOutcome::retry) continue;
        return;
      }
      run_.local().provider_stream = std::move(std::get<std::unique_ptr<ProviderStream>>(started));
      // stream_loop reports an error only by setting this, so a leftover value must not survive
      // into the check below.
      run_.local().stream_error.reset();
      stream_loop();
      if (run_.local().stream_error) {
        ProviderError failure = std::move(*run_.local().stream_error);
        run_.local().stream_error.reset();
        if (handle_request_failure(run_, std::move(failure), true) == FailureOutcome::retry) continue;
        return;
      }
      run_.emit("llm_response", Payload()
                                    .add("round", run_.state.round)
                                    .add("attempt", run_.local().request_attempt)
                                    .add("durationMs", elapsed_ms(run_.local().request_started_at, run_.clock.now()))
                                    .add("promptTokens", run_.state.last_prompt_tokens)
                                    .add("cachedPromptTokens", run_.state.last_cached_prompt_tokens)
                                    .add("cancelled", run_.local().cancel_requested)
                                    .take());
      // Streams with no tool call add their characters to the turn's count of reasoning without
      // progress. An idle cut is skipped here because idle_check already folded or reset that
      // count. A marker idle cut does not set idle_cut_detected, so it still adds here.
      if (!run_.local().idle_cut_detected && run_.local().pending_tool_calls.empty()) {
        run_.state.reasoning_since_progress =
            add_saturating(run_.state.reasoning_since_progress, run_.local().stream_chars);
      }
      run_.local().provider_stream.reset();
      return;
    }
  }

 private:
  // Clears all that a previous attempt of this round left, so a retry streams from scratch.
  // request_attempt is kept.
  void start_request() {
    RoundLocalState& l = run_.local();
    l.assistant_text.clear();
    l.reasoning_text.clear();
    l.pending_reasoning_details.clear();
    l.pending_tool_calls.clear();
    l.budget_stopped = false;
    l.cancel_requested = false;
    l.soft_cut = false;
    l.wrap_cut = false;
    l.idle_cut.reset();
    l.request_started_at = run_.clock.now();
    run_.emit("llm_request", Payload().add("round", run_.state.round).add("attempt", l.request_attempt).take());
    run_.sync_history();
  }

  // The stream's deadline, fixed when it opens: the soft time-out's remainder, or the
  // wrap-up stream limit; never earlier than 50 ms after the request started.
  void open_stream_deadline() {
    // last_chunk_at starts at the request start, so the first chunk's gap includes the wait for
    // the first token.
    RoundLocalState& l = run_.local();
    l.tool_call_seen = false;
    l.idle_cut_detected = false;
    l.active_stream_ms = 0;
    l.stream_chars = 0;
    l.last_chunk_at = l.request_started_at;
    l.stream_deadline_kind = StreamDeadlineKind::none;
    if (run_.state.wrap_up_active) {
      if (run_.config().wrap_up_tool_timeout_ms) {
        l.stream_deadline_kind = StreamDeadlineKind::wrap_up;
        // A configured limit of 0 becomes kControlTickMs.
        l.stream_deadline_ms = std::max<std::uint64_t>(*run_.config().wrap_up_tool_timeout_ms, kControlTickMs);
      }
    } else if (run_.config().soft_timeout_ms) {
      // Whatever the turn's soft time-out has left becomes a per-stream limit, counted from the
      // request start. For example, a 10000 ms limit with 9970 ms spent leaves 30, which is raised
      // to kControlTickMs.
      const std::uint64_t spent = elapsed_ms(run_.state.turn_started_at, run_.clock.now());
      const std::uint64_t left = spent >= *run_.config().soft_timeout_ms ? 0 : *run_.config().soft_timeout_ms - spent;
      l.stream_deadline_kind = StreamDeadlineKind::soft;
      l.stream_deadline_ms = std::max<std::uint64_t>(left, kControlTickMs);
    }
  }

  // Sets only the flag of the active deadline kind; with no deadline it sets neither.
  void cut_at_deadline() {
    if (run_.local().stream_deadline_kind == StreamDeadlineKind::soft) run_.local().soft_cut = true;
    if (run_.local().stream_deadline_kind == StreamDeadlineKind::wrap_up) run_.local().wrap_cut = true;
  }

  void start_tick(std::uint64_t ms, MonoTime now) {
    run_.local().control_tick_ms = ms;
    tick_started_at_ = now;
  }

  // The time on which the control tick runs. Without a stream deadline the tick only paces
  // the control polls of a quiet stream, and the coarse clock, cheaper to read on every
  // chunk, serves; with one, the tick counts down to the cut and needs the exact clock.
  MonoTime tick_time() {
    return run_.local().stream_deadline_kind == StreamDeadlineKind::none ? run_.clock.coarse_now()
                                                                         : run_.clock.now();
  }

  // Made at the stream's open and after each chunk; false when the deadline cut the stream.
  // One clock read serves the deadline and the tick it starts.
  bool deadline_check() {
    RoundLocalState& l = run_.local();
    // Without a deadline, every tick is a full kControlTickMs and no cut is possible.
    if (l.stream_deadline_kind == StreamDeadlineKind::none) {
      start_tick(kControlTickMs, tick_time());
      return true;
    }
    const MonoTime now = run_.clock.now();
    const std::uint64_t spent = elapsed_ms(l.request_started_at, now);
    // For example, with a 300 ms deadline and 280 ms spent, 20 ms remain and the tick below is 20
    // ms.
    l.stream_remaining_ms = spent >= l.stream_deadline_ms ? 0 : l.stream_deadline_ms - spent;
    if (l.stream_remaining_ms == 0) {
      cut_at_deadline();
      return false;
    }
    // The tick shrinks to the remaining time when that is shorter, so its expiry marks the
    // deadline.
    start_tick(std::min(l.stream_remaining_ms, kControlTickMs), now);
    return true;
  }

  // An expired control tick; false when the stream ends here.
  bool on_tick() {
    RoundLocalState& l = run_.local();
    if (run_.poll_control(false).cancel) {
      l.cancel_requested = true;
      return false;
    }
    if (l.stream_deadline_kind == StreamDeadlineKind::none) {
      start_tick(kControlTickMs, tick_time());
      return true;
    }
    // The tick was started at the remaining time when that was no longer than a tick, so its
    // expiry means the deadline has come. For example, 20 ms left started a 20 ms tick.
    if (l.stream_remaining_ms <= l.control_tick_ms) {
      cut_at_deadline();
      return false;
    }
    // Otherwise another tick of the same length starts.
    start_tick(l.control_tick_ms, tick_time());
    return true;
  }

  void stream_loop() {
    open_stream_deadline();
    // A deadline already passed at open, such as a start slower than the limit, cuts before the
    // first pull.
    if (!deadline_check()) return;
    for (;;) {
      // The stream's next item is always ready once asked for (the host answers each pull
      // synchronously), so the tick wins only when it has expired and the coin puts it first.
      // The clock is read only when the coin puts the tick first: the answer matters then only.
      if (run_.random.coin_flip() && elapsed_ms(tick_started_at_, tick_time()) >= run_.local().control_tick_ms) {
        if (!on_tick()) return;
        continue;
      }
      // An empty item is the stream's normal end.
      std::optional<StreamItem> item = run_.local().provider_stream->next();
      if (!item) return;
      // The error is only stored here; request_and_stream hands it to the request-error hook.
      if (auto* error = std::get_if<ProviderError>(&*item)) {
        run_.local().stream_error = std::move(*error);
        return;
      }
      if (!handle_chunk(std::get<StreamChunk>(*item))) return;
    }
  }

  // Folds one chunk into the round, taking what it keeps from `chunk`; false when the stream
  // ends here.
  bool handle_chunk(StreamChunk& chunk) {
    RoundLocalState& l = run_.local();
    // Active streaming time counts only towards the idle time-out; without one the clock
    // need not be read for it.
    if (run_.config().idle_stream_timeout_ms) {
      // Gaps longer than idle_reasoning_gap_ms count as pauses, not active time. For example, with
      // a 2000 ms limit, gaps of 500 and 5000 ms add only 500.
      const MonoTime now = run_.clock.now();
      const std::uint64_t gap = elapsed_ms(l.last_chunk_at, now);
      l.last_chunk_at = now;
      if (gap <= run_.config().idle_reasoning_gap_ms) l.active_stream_ms = add_saturating(l.active_stream_ms, gap);
    }
    // Counted before any marker check and used only by idle_check.
    const std::uint64_t chars = add_saturating(chunk.content_delta ? count_chars(*chunk.content_delta) : 0,
                                               chunk.reasoning_delta ? count_chars(*chunk.reasoning_delta) : 0);

    // Finish reasons other than the markers fall through, and the chunk is folded in as usual.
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
      // Unlike idle_check, this leaves idle_cut_detected false. A reason that is the bare prefix
      // parses to an empty trigger and zero counts.
      if (reason.size() >= kIdleCutPrefix.size() && reason.compare(0, kIdleCutPrefix.size(), kIdleCutPrefix) == 0) {
        l.idle_cut = parse_idle_marker(std::string_view(reason).substr(kIdleCutPrefix.size()));
        return false;
      }
    }

    if (chunk.content_delta) {
      l.assistant_text += *chunk.content_delta;
      run_.emit_delta("content_delta", *chunk.content_delta);
    }
    if (chunk.reasoning_delta) {
      l.reasoning_text += *chunk.reasoning_delta;
      run_.emit_delta("reasoning_delta", *chunk.reasoning_delta);
    }
    if (chunk.reasoning_details) {
      // Array elements are kept one by one; any other value is kept as a single entry.
      if (chunk.reasoning_details->is_array()) {
        for (json::Value& element : *chunk.reasoning_details) l.pending_reasoning_details.push_back(std::move(element));
      } else {
        l.pending_reasoning_details.push_back(std::move(*chunk.reasoning_details));
      }
    }
    const bool has_tool_call = chunk.tool_call_delta.has_value();
    // Each delta is appended as one whole ToolCall.
    if (has_tool_call) l.pending_tool_calls.push_back(std::move(*chunk.tool_call_delta));
    // Usage is charged after the chunk's text and calls are kept, so a budget stop keeps them.
    if (chunk.usage && charge_usage(*chunk.usage)) {
      l.budget_stopped = true;
      return false;
    }
    // Control is polled on every chunk as well as on ticks, so a busy stream still sees a cancel.
    if (run_.poll_control(false).cancel) {
      l.cancel_requested = true;
      return false;
    }
    // The idle check runs first, so when both apply the idle cut wins over the deadline.
    if (idle_check(has_tool_call, chars)) return false;
    return deadline_check();
  }

  // The engine's own idle cut: a stream that runs on without a tool call. True when it cut.
  bool idle_check(bool has_tool_call, std::uint64_t chars) {
    RoundLocalState& l = run_.local();
    // Once a tool call appears in this stream, the idle check is off for the rest of it, this
    // chunk's characters included.
    if (has_tool_call) {
      l.tool_call_seen = true;
      return false;
    }
    if (l.tool_call_seen) return false;
    l.stream_chars = add_saturating(l.stream_chars, chars);
    // For example, 3000 characters carried from earlier rounds plus 1200 now gives 4200.
    const std::uint64_t stale = add_saturating(run_.state.reasoning_since_progress, l.stream_chars);
    const TurnConfig& c = run_.config();
    std::string trigger;
    // The triggers are tried in this order. The first two carry this stream into the turn's count.
    // The no-progress trigger resets that count to 0, so the next stale measure starts afresh.
    if (c.idle_stream_timeout_ms && l.active_stream_ms >= *c.idle_stream_timeout_ms) {
      trigger = "active_ms";
      run_.state.reasoning_since_progress = stale;
    } else if (c.idle_stream_max_chars && l.stream_chars >= *c.idle_stream_max_chars) {
      trigger = "chars";
      run_.state.reasoning_since_progress = stale;
    } else if (c.reasoning_without_progress_chars && stale >= *c.reasoning_without_progress_chars) {
      trigger = "no_progress";
      run_.state.reasoning_since_progress = 0;
    } else {
      return false;
    }
    l.idle_cut_detected = true;
    // Recorded for after_idle_cut, which reads the trigger and both counts.
    l.idle_cut = IdleCut{std::move(trigger), l.stream_chars, stale};
    return true;
  }

  // Records one usage report; true when it exceeded the turn's budget (events sent).
  bool charge_usage(const TokenUsage& usage) {
    run_.state.last_prompt_tokens = usage.prompt_tokens;
    // Keeps the transcript length at the time of this report alongside its prompt tokens.
    run_.state.last_prompt_transcript_len = run_.state.transcript.size();
    run_.state.last_cached_prompt_tokens = usage.cached_prompt_tokens;
    run_.state.last_cache_creation_tokens = usage.cache_creation_tokens;
    // The running sums wrap on overflow, as the round summary's total does.
    run_.state.accumulated_prompt_tokens = add_wrapping(run_.state.accumulated_prompt_tokens, usage.prompt_tokens);
    run_.state.accumulated_completion_tokens =
        add_wrapping(run_.state.accumulated_completion_tokens, usage.completion_tokens);

    TokenUsage totals;
    totals.prompt_tokens = run_.state.accumulated_prompt_tokens;
    totals.completion_tokens = run_.state.accumulated_completion_tokens;
    totals.total_tokens = add_wrapping(totals.prompt_tokens, totals.completion_tokens);
    // The cached and cache-creation counts come from this report, not from a running sum.
    totals.cached_prompt_tokens = usage.cached_prompt_tokens;
    totals.cache_creation_tokens = usage.cache_creation_tokens;
    run_.context.usage = totals;

    // The context's usage is set before the sync, so the host sees the new totals.
    run_.sync_context();

    if (!run_.config().budget) return false;
    // The budget is charged with the report's own total_tokens, not with the prompt and completion
    // sum computed above.
    const BudgetCheck check = budget_step(run_.state.budget_usage, *run_.config().budget, usage.total_tokens,
                                          usage.cached_prompt_tokens, 0, 0);
    run_.state.budget_usage = check.usage;
    if (!check.exceeded) return false;
    // Both events are sent here. The caller then sets budget_stopped and ends the stream.
    run_.emit("budget_exhausted", Payload().add("budget", "tokens").add("used", run_.state.budget_usage.tokens).take());
    run_.emit_round_completion("stop", "budget_exhausted", "token budget exceeded", 1.0);
    return true;
  }

  TurnRun& run_;
  MonoTime tick_started_at_{};  // start of the stream's current control tick
};

}  // namespace

// A fresh StreamPhase for each call, so no tick state carries between rounds.
void request_and_stream(TurnRun& run) { StreamPhase(run).request_and_stream(); }

// Keeps the cut text. Wrap-up is entered, with its notice and event, only the first time; a soft
// cut during wrap-up just goes on to the next round.
Flow after_soft_cut(TurnRun& run) {
  run.keep_cut_text();
  if (!run.state.wrap_up_active) {
    enter_wrap_up_with_notice(run);
    emit_soft_timeout(run);
  }
  run.sync_history();
  return Flow::next_round;
}

Flow after_wrap_cut(TurnRun& run) {
  run.keep_cut_text();
  run.sync_history();
  // Each wrap cut counts as one of the wrap-up tool rounds.
  ++run.state.wrap_up_tool_rounds;
  return Flow::next_round;
}

Flow after_idle_cut(TurnRun& run) {
  RoundLocalState& l = run.local();
  const IdleCut& cut = *l.idle_cut;
  bool noticed = false;
  // Scans every message of any role, so the notice appears at most once per transcript.
  for (const ChatMessage& message : run.state.transcript) noticed = noticed || mentions_idle_cut(message);
  if (!noticed) run.append_text_message("user", std::string(kIdleCutNotice));
  run.emit("hook_action", Payload()
                              .add("hook", "stream")
                              .add("action", "idle_stream_cut")
                              .add("trigger", cut.trigger)
                              .add("chars", cut.chars)
                              .add("staleChars", cut.stale_chars)
                              .add("round", run.state.round)
                              .take());
  // Captured before the wrap-up entry below, so the cut that starts wrap-up is not counted as a
  // wrap-up tool round.
  const bool was_wrapping_up = run.state.wrap_up_active;
  if (run.state.idle_cut_count != UINT32_MAX) ++run.state.idle_cut_count;
  // The turn's second idle cut enters wrap-up.
  if (run.state.idle_cut_count >= 2 && !run.state.wrap_up_active) {
    enter_wrap_up_with_notice(run);
    emit_soft_timeout(run);
  }
  if (was_wrapping_up) ++run.state.wrap_up_tool_rounds;

  const TurnConfig& c = run.config();
  // The round ends normally in three cases: wrap-up without tools, wrap-up tool rounds used up
  // with the hook allowing tools to be dropped, or a first idle cut with blank text. In these
  // cases the cut text is not kept. Otherwise it is kept and the next round runs.
  bool finish = false;
  if (run.state.wrap_up_active && !c.wrap_up_keeps_tools) {
    finish = true;
  } else if (run.state.wrap_up_active && run.state.wrap_up_tool_rounds >= c.wrap_up_max_tool_rounds &&
             run.context.hooks->wrap_up_may_drop_tools()) {
    finish = true;
  } else if (run.state.idle_cut_count == 1 && is_blank(l.assistant_text)) {
    finish = true;
  }
  if (finish) {
    run.sync_history();
    return Flow::proceed;
  }
  run.keep_cut_text();
  run.sync_history();
  return Flow::next_round;
}

}  // namespace orvanti::agent::turn
