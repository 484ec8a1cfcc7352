/*
 * Test doubles for the turn engine. A fake clock moves only when the engine sleeps or waits, or
 * when a scripted item or start carries a delay, so test timings are exact. A scripted provider
 * replays fixed responses as streams. Control, hooks and executor record each question and answer
 * from optional callbacks, falling back to defaults: no cancel, give up on errors, accept
 * completions, allow dropping tools, run tools successfully at once. Builders make chunks and
 * results, and a harness owns all the fakes and runs one turn through run_turn_loop.
 */
#include "agent_runtime/engine/testing/fakes.h"

#include <gtest/gtest.h>

namespace orvanti::agent::fakes {

void FakeClock::sleep_until(MonoTime deadline) {
  // Records each requested sleep and never moves time backwards for a past deadline.
  sleeps_ms.push_back(elapsed_ms(now_, deadline));
  if (deadline > now_) now_ = deadline;
}

bool FakeClock::wait_for_wakeup(Wakeup& /*wakeup*/, MonoTime deadline) {
  // Fires at most one timer per call, the first one, if it is due by the deadline, and moves time
  // forward to it. Returns true when a timer fired.
  if (!timers_.empty() && timers_.begin()->first <= deadline) {
    auto first = timers_.begin();
    if (first->first > now_) now_ = first->first;
    // Moved out and erased before firing, so a callback that schedules another timer changes
    // timers_ only after this entry is gone.
    std::function<void()> fire = std::move(first->second);
    timers_.erase(first);
    fire();
    return true;
  }
  // Nothing due: a wait without a deadline would never end, which in a test is a fault.
  if (deadline == MonoTime::max()) {
    ADD_FAILURE() << "waited for a tool job that never finishes";
    // Throws to unwind the engine out of a wait that could not end.
    throw TurnAbort();
  }
  // With nothing due, time jumps to the deadline as if the wait timed out.
  if (deadline > now_) now_ = deadline;
  return false;
}

std::vector<std::string> RecordingSink::kinds() const {
  std::vector<std::string> out;
  for (const EngineEvent& e : events) out.push_back(e.kind);
  return out;
}

std::vector<json::Value> RecordingSink::payloads(const std::string& kind) const {
  std::vector<json::Value> out;
  for (const EngineEvent& e : events) {
    if (e.kind == kind) out.push_back(e.payload);
  }
  return out;
}

json::Value RecordingSink::only(const std::string& kind) const {
  std::vector<json::Value> all = payloads(kind);
  EXPECT_EQ(all.size(), 1u) << "events of kind " << kind;
  // Expects exactly one event of the kind. Returns the first one, or a default value when there is
  // none.
  return all.empty() ? json::Value() : all.front();
}

namespace {

class ScriptedStream final : public ProviderStream {
 public:
  ScriptedStream(ScriptedProvider& owner, FakeClock& clock, std::vector<ScriptedItem> items)
      : owner_(owner), clock_(clock), items_(std::move(items)) {
    // open_streams lets tests check that the engine drops every stream it opens.
    ++owner_.open_streams;
  }
  ~ScriptedStream() override { --owner_.open_streams; }

  std::optional<StreamItem> next() override {
    EXPECT_FALSE(ended_) << "a stream was pulled after its end";
    ++owner_.pulls;
    if (next_ >= items_.size()) {
      ended_ = true;
      return std::nullopt;
    }
    ScriptedItem& item = items_[next_++];
    // The item's delay passes on the clock before the item is returned, so the engine sees time
    // elapse while waiting.
    clock_.advance_ms(item.delay_ms);
    if (std::holds_alternative<ProviderError>(item.item)) {
      // An error item is the stream's last; the pull after it reports the end.
      items_.resize(next_);
    }
    return std::move(item.item);
  }

 private:
  ScriptedProvider& owner_;
  FakeClock& clock_;
  std::vector<ScriptedItem> items_;
  std::size_t next_ = 0;
  bool ended_ = false;
};

}  // namespace

ProviderStart ScriptedProvider::start(const CompletionRequest& request) {
  // Records whether any tools were offered, not which ones.
  requests.push_back(SeenRequest{request.transcript, !request.tools.empty(), request.tool_choice});
  if (script.empty()) {
    ADD_FAILURE() << "more completion requests than scripted responses";
    // An exhausted script fails the test and answers with an error, so the engine takes its
    // failure path.
    return composed_provider_error("script exhausted");
  }
  ScriptedResponse response = std::move(script.front());
  script.pop_front();
  // The start delay passes even when the start then fails.
  clock_.advance_ms(response.start_delay_ms);
  if (response.start_error) return *response.start_error;
  return std::unique_ptr<ProviderStream>(new ScriptedStream(*this, clock_, std::move(response.items)));
}

ControlPollResult ScriptedControl::poll(bool drain) {
  const int index = static_cast<int>(drains.size());
  drains.push_back(drain);
  // The answer callback takes precedence and leaves the replies queue untouched. An empty queue
  // gives a default result.
  if (answer) return answer(index, drain);
  if (replies.empty()) return {};
  ControlPollResult r = std::move(replies.front());
  replies.pop_front();
  return r;
}

PreStepOutcome ScriptedHooks::pre_step(const std::vector<ChatMessage>& transcript) {
  ++pre_step_calls;
  if (on_pre_step) return on_pre_step(transcript);
  return PreStepReply{};
}

RequestErrorDecision ScriptedHooks::on_request_error(const ProviderError& error,
                                                     const std::vector<ChatMessage>& /*transcript*/,
                                                     std::uint32_t round_index) {
  error_rounds.push_back(round_index);
  if (on_error) return on_error(error, round_index);
  // Without a callback, every error is given up with the provider's message.
  return RequestErrorGiveUp{error.message};
}

CompletionDecision ScriptedHooks::before_completion(const BeforeCompletionRequest& request) {
  completion_requests.push_back(request);
  if (on_before_completion) return on_before_completion(request);
  return CompletionAccept{};
}

ToolResult ScriptedHooks::post_tool_result(ToolResult result, const ToolCall& call) {
  post_tool_names.push_back(call.name);
  if (on_post_tool_result) return on_post_tool_result(std::move(result), call);
  return result;
}

bool ScriptedHooks::wrap_up_may_drop_tools() {
  ++wrap_up_questions;
  return on_wrap_up_may_drop_tools ? on_wrap_up_may_drop_tools() : true;
}

namespace {

// A job whose drop the timer that would finish it can see.
class WatchedJob final : public ToolJob {
 public:
  WatchedJob(std::unique_ptr<FakeToolJob> job, std::shared_ptr<bool> alive)
      : job_(std::move(job)), alive_(std::move(alive)) {}
  // The flag goes false on drop. The timer lambda holds its own copy and checks it before touching
  // the job.
  ~WatchedJob() override { *alive_ = false; }
  bool finished() const override { return job_->finished(); }
  ToolExecOutcome take_outcome() override { return job_->take_outcome(); }

 private:
  std::unique_ptr<FakeToolJob> job_;
  std::shared_ptr<bool> alive_;
};

}  // namespace

void FakeToolJob::finish(ToolExecOutcome outcome, const std::shared_ptr<Wakeup>& wakeup) {
  // The outcome is stored before the finished flag is set, then the wakeup is notified.
  outcome_ = std::move(outcome);
  finished_.store(true);
  wakeup->notify();
}

std::unique_ptr<ToolJob> ScriptedExecutor::execute(const ToolCall& call, std::shared_ptr<Wakeup> wakeup) {
  started.push_back(call.id);
  // The outcome is computed when the job starts, even for a delayed job.
  ToolExecOutcome outcome = run ? run(call) : ToolExecOutcome(ok_result());
  const std::uint64_t duration = duration_ms ? duration_ms(call) : 0;
  auto job = std::make_unique<FakeToolJob>();
  if (duration == 0) {
    job->finish(std::move(outcome), wakeup);
  } else {
    // The job may be dropped before it finishes (a time-out); the timer then must not touch it.
    auto shared_outcome = std::make_shared<ToolExecOutcome>(std::move(outcome));
    FakeToolJob* raw = job.get();
    auto alive = std::make_shared<bool>(true);
    // The lambda shares ownership of the outcome, wakeup and flag. It uses the raw job pointer
    // only while the flag says the job is alive.
    clock_.schedule(add_ms_saturating(clock_.now(), duration), [raw, shared_outcome, wakeup, alive] {
      if (*alive) raw->finish(std::move(*shared_outcome), wakeup);
    });
    // Only delayed jobs are wrapped; an immediate job is returned already finished.
    return std::unique_ptr<ToolJob>(new WatchedJob(std::move(job), alive));
  }
  return job;
}

bool ScriptedExecutor::concurrency_safe(const ToolCall& call) {
  safe_questions.push_back(call.id);
  return safe ? safe(call) : false;
}

bool ScriptedExecutor::dedup_exempt(const ToolCall& call) {
  exempt_questions.push_back(call.id);
  return exempt ? exempt(call) : false;
}

StreamItem text_chunk(std::string text) {
  StreamChunk chunk;
  chunk.content_delta = std::move(text);
  return chunk;
}

StreamItem reasoning_chunk(std::string text) {
  StreamChunk chunk;
  chunk.reasoning_delta = std::move(text);
  return chunk;
}

StreamItem tool_call_chunk(std::string id, std::string name, json::Value arguments) {
  StreamChunk chunk;
  chunk.tool_call_delta = ToolCall{std::move(id), std::move(name), std::move(arguments)};
  return chunk;
}

StreamItem usage_chunk(std::int64_t prompt, std::int64_t completion, std::int64_t total, std::int64_t cached,
                       std::int64_t cache_creation) {
  StreamChunk chunk;
  chunk.usage = TokenUsage{prompt, completion, total, cached, cache_creation};
  return chunk;
}

StreamItem finish_chunk(std::string finish_reason) {
  StreamChunk chunk;
  chunk.finish_reason = std::move(finish_reason);
  return chunk;
}

ScriptedResponse reply(std::vector<StreamItem> items) {
  ScriptedResponse response;
  for (StreamItem& item : items) response.items.push_back(ScriptedItem{std::move(item), 0});
  return response;
}

ScriptedResponse start_failure(ProviderError error) {
  ScriptedResponse response;
  response.start_error = std::move(error);
  return response;
}

ToolResult ok_result(json::Value data) {
  ToolResult result;
  result.success = true;
  // Null data leaves result.data at its default.
  if (!data.is_null()) result.data = std::move(data);
  return result;
}

ToolResult failed_result(std::string error) {
  ToolResult result;
  result.error = std::move(error);
  // Success is left at its default, and the result asks for a follow-up.
  result.needs_followup = true;
  return result;
}

std::string message_text(const ChatMessage& message) {
  std::string out;
  for (const ContentPart& part : message.content) {
    if (auto* text = std::get_if<TextPart>(&part)) out += text->text;
  }
  return out;
}

TurnHarness::TurnHarness(std::deque<ScriptedResponse> script) {
  // Each fake is owned by the context. The harness keeps a raw pointer for tests, valid while the
  // context lives.
  auto p = std::make_unique<ScriptedProvider>(clock, std::move(script));
  provider = p.get();
  context.provider = std::move(p);
  auto c = std::make_unique<ScriptedControl>();
  control = c.get();
  context.control_poll = std::move(c);
  auto h = std::make_unique<RecordingHistorySync>();
  history_sync = h.get();
  context.history_sync = std::move(h);
  auto x = std::make_unique<RecordingContextSync>();
  context_sync = x.get();
  context.context_sync = std::move(x);
  auto k = std::make_unique<ScriptedHooks>();
  hooks = k.get();
  context.hooks = std::move(k);
  auto e = std::make_unique<ScriptedExecutor>(clock);
  executor = e.get();
  context.executor = std::move(e);
}

std::vector<ChatMessage> TurnHarness::run(std::vector<ChatMessage> messages) {
  // Runs one whole turn on the fake clock and random source, then returns the context's history as
  // the turn left it.
  run_turn_loop(context, sink, std::move(messages), TurnEnvironment{clock, random});
  return context.history;
}

}  // namespace orvanti::agent::fakes
