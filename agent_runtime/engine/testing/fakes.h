// Scripted stand-ins for the host interfaces, a steppable clock and a forced coin, so that
// engine tests run whole turns without Python. Test thread only; FakeToolJob alone may be
// finished from another thread by a test that wants real concurrency.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_runtime/engine/clock.h"
#include "agent_runtime/engine/host_interfaces.h"
#include "agent_runtime/engine/turn_context.h"
#include "agent_runtime/engine/turn_loop.h"

namespace orvanti::agent::fakes {

// Time moves only when a test or a fake moves it. Timers let fakes finish tool jobs at a
// chosen instant; wait_for_wakeup jumps to the earliest timer due before its deadline.
class FakeClock final : public MonotonicClock {
 public:
  MonoTime now() override { return now_; }
  void sleep_until(MonoTime deadline) override;
  bool wait_for_wakeup(Wakeup& wakeup, MonoTime deadline) override;

  void advance_ms(std::uint64_t ms) { now_ = add_ms_saturating(now_, ms); }
  MonoTime start() const { return start_; }
  std::uint64_t elapsed_ms_since_start() const { return elapsed_ms(start_, now_); }
  // Runs `fire` when time reaches `at` during a wait.
  void schedule(MonoTime at, std::function<void()> fire) { timers_.emplace(at, std::move(fire)); }
  std::vector<std::uint64_t> sleeps_ms;  // the length of every sleep, in order

 private:
  MonoTime start_ = MonoTime{} + std::chrono::hours(1);
  MonoTime now_ = start_;
  std::multimap<MonoTime, std::function<void()>> timers_;
};

// Answers each flip from a script, then `fallback`. `on_flip` runs first: a test can move
// the clock there, standing in for the time a real turn spends between two waits.
class FakeRandom final : public RandomSource {
 public:
  bool coin_flip() override {
    if (on_flip) on_flip();
    if (script.empty()) return fallback;
    bool v = script.front();
    script.pop_front();
    return v;
  }
  std::deque<bool> script;
  bool fallback = false;
  std::function<void()> on_flip;
};

class RecordingSink final : public EventSink {
 public:
  void emit(EngineEvent event) override { events.push_back(std::move(event)); }
  std::vector<std::string> kinds() const;
  std::vector<json::Value> payloads(const std::string& kind) const;
  // The one event of `kind`; a test failure when there is not exactly one.
  json::Value only(const std::string& kind) const;
  std::vector<EngineEvent> events;
};

// One item of a scripted stream, delivered after the clock has moved by `delay_ms`.
struct ScriptedItem {
  StreamItem item;
  std::uint64_t delay_ms = 0;
};

// One scripted answer to a completion request.
struct ScriptedResponse {
  std::optional<ProviderError> start_error;
  std::vector<ScriptedItem> items;
  std::uint64_t start_delay_ms = 0;
};

// What the engine sent with one completion request.
struct SeenRequest {
  std::vector<ChatMessage> transcript;
  bool tools_enabled = false;
  std::optional<std::string> tool_choice;
};

class ScriptedProvider final : public ProviderClient {
 public:
  ScriptedProvider(FakeClock& clock, std::deque<ScriptedResponse> responses)
      : script(std::move(responses)), clock_(clock) {}
  const std::string& provider_name() const override { return name_; }
  const std::string& provider_model() const override { return model_; }
  ProviderStart start(const CompletionRequest& request) override;

  std::deque<ScriptedResponse> script;  // answers in order
  std::vector<SeenRequest> requests;
  int pulls = 0;
  int open_streams = 0;  // started and not yet dropped

 private:
  FakeClock& clock_;
  std::string name_ = "fakeprov";
  std::string model_ = "fake-model-1";
};

class ScriptedControl final : public ControlPoll {
 public:
  ControlPollResult poll(bool drain) override;
  // Answers in order; once they run out every poll is empty.
  std::deque<ControlPollResult> replies;
  // When set, answers instead of `replies`, given the poll's index (from 0) and drain flag.
  std::function<ControlPollResult(int, bool)> answer;
  std::vector<bool> drains;
};

class RecordingHistorySync final : public HistorySync {
 public:
  void sync(const std::vector<ChatMessage>& transcript) override { syncs.push_back(transcript); }
  std::vector<std::vector<ChatMessage>> syncs;
};

class RecordingContextSync final : public ContextSync {
 public:
  void sync(const LoopSnapshot& snapshot, std::uint32_t round_index) override {
    syncs.emplace_back(snapshot, round_index);
  }
  std::vector<std::pair<LoopSnapshot, std::uint32_t>> syncs;
};

class ScriptedHooks final : public TurnHooks {
 public:
  PreStepOutcome pre_step(const std::vector<ChatMessage>& transcript) override;
  RequestErrorDecision on_request_error(const ProviderError& error, const std::vector<ChatMessage>& transcript,
                                        std::uint32_t round_index) override;
  CompletionDecision before_completion(const BeforeCompletionRequest& request) override;
  ToolResult post_tool_result(ToolResult result, const ToolCall& call) override;
  bool wrap_up_may_drop_tools() override;

  std::function<PreStepOutcome(const std::vector<ChatMessage>&)> on_pre_step;
  std::function<RequestErrorDecision(const ProviderError&, std::uint32_t)> on_error;
  std::function<CompletionDecision(const BeforeCompletionRequest&)> on_before_completion;
  std::function<ToolResult(ToolResult, const ToolCall&)> on_post_tool_result;
  std::function<bool()> on_wrap_up_may_drop_tools;

  int pre_step_calls = 0;
  std::vector<BeforeCompletionRequest> completion_requests;
  std::vector<std::uint32_t> error_rounds;
  std::vector<std::string> post_tool_names;
  int wrap_up_questions = 0;
};

// A tool job that finishes when its executor says so (at once, or at a fake-clock instant).
class FakeToolJob final : public ToolJob {
 public:
  bool finished() const override { return finished_.load(); }
  ToolExecOutcome take_outcome() override { return std::move(*outcome_); }
  void finish(ToolExecOutcome outcome, const std::shared_ptr<Wakeup>& wakeup);

 private:
  std::optional<ToolExecOutcome> outcome_;
  std::atomic<bool> finished_{false};
};

class ScriptedExecutor final : public ToolExecutor {
 public:
  explicit ScriptedExecutor(FakeClock& clock) : clock_(clock) {}
  std::unique_ptr<ToolJob> execute(const ToolCall& call, std::shared_ptr<Wakeup> wakeup) override;
  bool concurrency_safe(const ToolCall& call) override;
  bool dedup_exempt(const ToolCall& call) override;

  // The call's outcome; a successful empty result when unset.
  std::function<ToolExecOutcome(const ToolCall&)> run;
  // How long each call takes on the fake clock (0: finished when started).
  std::function<std::uint64_t(const ToolCall&)> duration_ms;
  std::function<bool(const ToolCall&)> safe;
  std::function<bool(const ToolCall&)> exempt;

  std::vector<std::string> started;  // call ids, in start order
  std::vector<std::string> safe_questions;
  std::vector<std::string> exempt_questions;

 private:
  FakeClock& clock_;
};

// Builders for scripts.
StreamItem text_chunk(std::string text);
StreamItem reasoning_chunk(std::string text);
StreamItem tool_call_chunk(std::string id, std::string name, json::Value arguments = json::Value::object());
StreamItem usage_chunk(std::int64_t prompt, std::int64_t completion, std::int64_t total, std::int64_t cached = 0,
                       std::int64_t cache_creation = 0);
StreamItem finish_chunk(std::string finish_reason);
ScriptedResponse reply(std::vector<StreamItem> items);
ScriptedResponse start_failure(ProviderError error);
ToolResult ok_result(json::Value data = nullptr);
ToolResult failed_result(std::string error);
std::string message_text(const ChatMessage& message);

// One turn's context wired to the fakes above.
struct TurnHarness {
  explicit TurnHarness(std::deque<ScriptedResponse> script = {});
  // Runs a turn from `messages` and returns the final history.
  std::vector<ChatMessage> run(std::vector<ChatMessage> messages = {make_text_message("user", "hi")});

  FakeClock clock;
  FakeRandom random;
  RecordingSink sink;
  TurnContext context;
  ScriptedProvider* provider = nullptr;
  ScriptedControl* control = nullptr;
  RecordingHistorySync* history_sync = nullptr;
  RecordingContextSync* context_sync = nullptr;
  ScriptedHooks* hooks = nullptr;
  ScriptedExecutor* executor = nullptr;
};

}  // namespace orvanti::agent::fakes
