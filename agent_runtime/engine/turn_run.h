// The running turn as each step of a round sees it: the host's interfaces, the clock and
// the coin, the per-turn state, and the host calls every step makes (events, completion
// events, syncs, control polls). Internal to the engine: one per run_turn_loop call, on
// the turn's thread only. No step catches TurnAbort.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_runtime/engine/clock.h"
#include "agent_runtime/engine/host_interfaces.h"
#include "agent_runtime/engine/turn_context.h"
#include "agent_runtime/engine/turn_loop_state.h"
#include "common/json/json.h"

namespace orvanti::agent::turn {

// The longest control tick while a stream is open, and the longest slice of a retry wait.
inline constexpr std::uint64_t kControlTickMs = 50;

// What a step of a round decided about the rest of the turn.
enum class Flow {
  proceed,     // go on with the round's next step
  end_turn,    // the turn stops (its completion event has been sent)
  next_round,  // the round is over; the next one starts with round + 1
  redo_round,  // the round starts again under the same round number
};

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

inline json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

struct TurnRun {
  TurnRun(TurnContext& turn_context, EventSink& event_sink, MonotonicClock& turn_clock, RandomSource& coin)
      : context(turn_context), sink(event_sink), clock(turn_clock), random(coin) {}

  TurnContext& context;
  EventSink& sink;
  MonotonicClock& clock;
  RandomSource& random;
  TurnLoopState state;

  RoundLocalState& local() { return state.local; }
  const RoundLocalState& local() const { return state.local; }
  const TurnConfig& config() const { return context.config; }

  void emit(std::string kind, json::Value payload);
  // emit(kind, {"delta": delta}), written straight to text: the event of every streamed chunk.
  void emit_delta(std::string_view kind, std::string_view delta);
  void sync_history();
  void sync_context();
  ControlPollResult poll_control(bool drain);

  // The completion event of `round` with the given text and calls.
  void emit_completion(std::uint32_t round, std::string_view finish_reason, std::string_view text,
                       const std::vector<ToolCall>& tool_calls, std::string_view status, std::string reason,
                       double confidence);
  // The round's own text and calls, for the stops that report them.
  void emit_round_completion(std::string_view finish_reason, std::string_view status, std::string reason,
                             double confidence);

  void append_text_message(std::string role, std::string text);
  // Keeps the round's text, unless blank, as an assistant message.
  void keep_cut_text();

 private:
  std::string delta_payload_;  // emit_delta's text, its storage kept from chunk to chunk
};

}  // namespace orvanti::agent::turn
