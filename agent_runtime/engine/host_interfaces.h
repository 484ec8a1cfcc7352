// The plain C++ interfaces through which the turn engine reaches the host: provider,
// tool executor, hooks, control, syncs and events. Nothing here knows Python; the module
// implements them over the Python callables, and engine tests implement them as fakes.
//
// Thread contract: every method is called on the turn's thread, which runs the whole
// turn, unless its comment says otherwise. Every call is synchronous and completes before
// it returns, except ToolExecutor::execute, whose job runs on a worker thread.
//
// Failure contract: no method reports a failure of the host as an error. A failing
// callable is read as a defined, ordinary answer (an empty control reply, false, a
// ProviderError, a tool failure text, a default hook decision). The one exception is
// TurnAbort, below.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent_runtime/wire/hook_records.h"
#include "agent_runtime/wire/host_records.h"
#include "agent_runtime/wire/provider_records.h"
#include "agent_runtime/wire/stream_records.h"
#include "agent_runtime/wire/transcript.h"
#include "common/expected.h"
#include "common/json/json.h"

namespace orvanti::agent {

// Thrown from any method called on the turn's thread when the host demands that the turn
// stop at once (an interrupt such as Ctrl-C raised inside a callable, or an internal fault).
// The engine must let it propagate: never catch it (no catch (...) that swallows), and hold
// everything through destructors so that unwinding releases it. run_turn reports the cause
// to its caller after the turn's runtime has shut down.
class TurnAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "turn aborted by the host"; }
};

// Receives every event of the turn. Never fails: a listener that fails is ignored.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(EngineEvent event) = 0;
  // The same event with its payload already written as json::write_compact writes it, for
  // the events of every streamed chunk. A sink that hands payloads on as text takes it as it
  // is; this default reads it back for emit(). REQUIRES: `payload` is one JSON object.
  virtual void emit_written(std::string_view kind, std::string_view payload) {
    emit(EngineEvent{std::string(kind), json::parse(payload).value()});
  }
};

// Asks the host for steering texts, cancel and interrupt. A failed poll is the empty result.
class ControlPoll {
 public:
  virtual ~ControlPoll() = default;
  virtual ControlPollResult poll(bool drain) = 0;
};

// Hands the host the transcript whenever it changes. The host's answer is ignored.
class HistorySync {
 public:
  virtual ~HistorySync() = default;
  virtual void sync(const std::vector<ChatMessage>& transcript) = 0;
};

// Hands the host the loop counters with the round index. The host's answer is ignored.
class ContextSync {
 public:
  virtual ~ContextSync() = default;
  virtual void sync(const LoopSnapshot& snapshot, std::uint32_t round_index) = 0;
};

// One completion request; every member is borrowed for the duration of ProviderClient::start.
struct CompletionRequest {
  const std::vector<ChatMessage>& transcript;
  const std::vector<json::Value>& tools;  // only whether it is empty reaches the host
  const std::optional<std::string>& tool_choice;
};

// One item of a provider stream: a chunk, or the stream's one error (after which the
// next call of next() reports the end).
using StreamItem = std::variant<StreamChunk, ProviderError>;

// A started completion, owned by the engine. Dropping it abandons the stream; the host
// is not told.
class ProviderStream {
 public:
  virtual ~ProviderStream() = default;
  // The next item, or nullopt at the end of the stream. Blocks while the host produces
  // the frame. REQUIRES: the stream has not reported its end yet.
  virtual std::optional<StreamItem> next() = 0;
};

using ProviderStart = std::variant<std::unique_ptr<ProviderStream>, ProviderError>;

class ProviderClient {
 public:
  virtual ~ProviderClient() = default;
  // run_turn's texts, unchanged (empty ones included). The name prefixes the error texts
  // that the client composes itself; the model is reported in the engine's first event.
  virtual const std::string& provider_name() const = 0;
  virtual const std::string& provider_model() const = 0;
  // Starts one completion: a stream, or the classified failure of the request.
  virtual ProviderStart start(const CompletionRequest& request) = 0;
};

// Wakes the turn's thread when a job it waits for has finished. Shared (shared_ptr)
// between the turn and its jobs, because an abandoned job may finish after the turn
// stopped waiting for it.
class Wakeup {
 public:
  // Any thread.
  void notify() {
    {
      std::lock_guard lock(mutex_);
      signalled_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until notify() has been called since the last wait returned true, or until
  // `deadline`. Returns true when notified. Check the jobs after every return: one
  // notification may stand for several finished jobs.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [this] { return signalled_; })) return false;
    signalled_ = false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;  // guarded by mutex_
};

// The outcome of running one tool call: its result, or a failure text.
using ToolExecOutcome = Expected<ToolResult>;

// One tool call running on a worker thread.
class ToolJob {
 public:
  // Dropping a job that has not finished detaches it. A job already running on its worker
  // runs to its end and its answer is discarded (run_turn still waits for it before
  // returning); a job that no worker has started yet never starts, so the host's call
  // cannot act after the engine has given it up.
  virtual ~ToolJob() = default;
  // Has the worker finished? Never blocks.
  virtual bool finished() const = 0;
  // The outcome. REQUIRES: finished(); called at most once.
  virtual ToolExecOutcome take_outcome() = 0;
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // Starts `call` on a worker thread and returns at once; `wakeup` is notified (from the
  // worker) when the job finishes. Never fails: a job that cannot run finishes with a
  // failure text.
  virtual std::unique_ptr<ToolJob> execute(const ToolCall& call, std::shared_ptr<Wakeup> wakeup) = 0;
  // May this call share a parallel batch? A failed question answers false.
  virtual bool concurrency_safe(const ToolCall& call) = 0;
  // Is this call exempt from duplicate detection? A failed question answers false.
  virtual bool dedup_exempt(const ToolCall& call) = 0;
};

class TurnHooks {
 public:
  virtual ~TurnHooks() = default;
  // Start of each round: go on (with the reply) or a refusal text.
  virtual PreStepOutcome pre_step(const std::vector<ChatMessage>& transcript) = 0;
  // After a failed completion request: retry (maybe after a delay, maybe with a new
  // transcript) or give up.
  virtual RequestErrorDecision on_request_error(const ProviderError& error,
                                                const std::vector<ChatMessage>& transcript,
                                                std::uint32_t round_index) = 0;
  // Before a final answer is accepted: accept, retry or narrate.
  virtual CompletionDecision before_completion(const BeforeCompletionRequest& request) = 0;
  // After a tool produced its result: the result to keep (the given one when the hook
  // fails or answers nothing usable).
  virtual ToolResult post_tool_result(ToolResult result, const ToolCall& call) = 0;
  // During wrap-up: may tools be withdrawn? A failed question answers true.
  virtual bool wrap_up_may_drop_tools() = 0;
};

}  // namespace orvanti::agent
