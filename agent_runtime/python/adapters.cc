/*
 * Adapts the engine's host interfaces to Python callables: events, control polls, history and
 * context syncs, provider streaming, tool execution and turn hooks. Each adapter owns its
 * callables as PyRef and holds a reference to the turn's AbortSlot. Every call goes through
 * callables.h with a CallSite carrying that slot, so an exception that must stop the turn is kept
 * there and TurnAbort is thrown. A provider start calls stream_llm for a stream id, and the
 * returned stream then calls next_chunk with that id until it reads an end or an error. Tool jobs
 * run on a BlockingPool and share a ToolJobState with the handle the turn waits on.
 */
#include "agent_runtime/python/adapters.h"

#include <utility>

#include "agent_runtime/runtime/start_claim.h"
#include "agent_runtime/runtime/thread_exit.h"
#include "agent_runtime/wire/hook_records.h"
#include "agent_runtime/wire/host_records.h"
#include "agent_runtime/wire/provider_records.h"

namespace orvanti::agent::py {
namespace {

class PythonEventSink final : public EventSink {
 public:
  PythonEventSink(PyRef emit, AbortSlot& slot) : emit_(std::move(emit)), slot_(slot) {}
  void emit(EngineEvent event) override {
    // The event's payload is written compactly here. emit_written passes text that is already
    // written, so it skips this step. A failed emit is absorbed by call_event_callable unless the
    // exception stops the turn.
    call_event_callable(emit_.borrow(), event.kind, json::write_compact(event.payload), CallSite{&slot_}, kinds_);
  }
  void emit_written(std::string_view kind, std::string_view payload) override {
    call_event_callable(emit_.borrow(), kind, payload, CallSite{&slot_}, kinds_);
  }

 private:
  PyRef emit_;
  CachedTexts kinds_;  // a str per event kind
  AbortSlot& slot_;
};

class PythonControlPoll final : public ControlPoll {
 public:
  PythonControlPoll(PyRef poll, AbortSlot& slot) : poll_(std::move(poll)), slot_(slot) {}
  ControlPollResult poll(bool drain) override {
    // The request depends only on drain, so each of the two cached tuples keeps matching its own
    // text and is reused. A single cache would be rebuilt every time the caller switched between
    // drain and no drain. If poll raised, reply_.text holds the failure object, and
    // read_control_poll_reply reads that.
    call_json_callable(poll_.borrow(), control_poll_request(drain), CallSite{&slot_}, requests_[drain ? 1 : 0], reply_);
    return read_control_poll_reply(reply_.text);
  }

 private:
  PyRef poll_;
  CachedText requests_[2];  // the arguments of each of the two requests
  JsonReply reply_;         // the last reply, its storage kept
  AbortSlot& slot_;
};

class PythonHistorySync final : public HistorySync {
 public:
  PythonHistorySync(PyRef sync, AbortSlot& slot) : sync_(std::move(sync)), slot_(slot) {}
  void sync(const std::vector<ChatMessage>& transcript) override {
    // The reply is dropped, so a sync that raised has no effect beyond the abort path.
    call_json_callable(sync_.borrow(), write_messages_compact(transcript), CallSite{&slot_});
  }

 private:
  PyRef sync_;
  AbortSlot& slot_;
};

class PythonContextSync final : public ContextSync {
 public:
  PythonContextSync(PyRef sync, AbortSlot& slot) : sync_(std::move(sync)), slot_(slot) {}
  void sync(const LoopSnapshot& snapshot, std::uint32_t round_index) override {
    call_json_callable(sync_.borrow(), context_sync_request(snapshot, round_index), CallSite{&slot_});
  }

 private:
  PyRef sync_;
  AbortSlot& slot_;
};

class PythonProviderStream final : public ProviderStream {
 public:
  PythonProviderStream(std::string stream_id, std::string provider_name, PyRef next_chunk, AbortSlot& slot)
      : stream_id_(std::move(stream_id)),
        provider_name_(std::move(provider_name)),
        next_chunk_(std::move(next_chunk)),
        slot_(slot) {}

  std::optional<StreamItem> next() override {
    // finished_ is set only after an error item has been returned, so the call after a
    // ProviderError ends the stream. A null next_chunk_ marks an earlier StreamEnd, and every
    // later call then returns nullopt.
    if (finished_ || !next_chunk_) {
      next_chunk_ = PyRef();  // the stream has ended: let the callable go
      return std::nullopt;
    }
    // The stream id goes over as plain text, not as JSON.
    call_json_callable(next_chunk_.borrow(), stream_id_, CallSite{&slot_}, stream_id_arguments_, reply_);
    // Each frame is one of three things: StreamEnd, ProviderError or StreamChunk. A raised
    // callable's failure object is read here like any other reply text.
    StreamFrameReading frame = read_stream_frame(provider_name_, reply_.text);
    if (std::holds_alternative<StreamEnd>(frame)) {
      next_chunk_ = PyRef();
      return std::nullopt;
    }
    if (auto* error = std::get_if<ProviderError>(&frame)) {
      finished_ = true;
      return StreamItem{std::move(*error)};
    }
    // Builds the optional and its StreamItem in place, moving the chunk out of the frame.
    return std::optional<StreamItem>(std::in_place, std::in_place_type<StreamChunk>,
                                     std::move(std::get<StreamChunk>(frame)));
  }

 private:
  std::string stream_id_;
  std::string provider_name_;
  PyRef next_chunk_;  // own reference: the stream does not depend on the client
  CachedText stream_id_arguments_;
  JsonReply reply_;  // the last frame, its storage kept from chunk to chunk
  AbortSlot& slot_;
  bool finished_ = false;
};

class PythonProviderClient final : public ProviderClient {
 public:
  PythonProviderClient(std::string name, std::string model, PyRef stream_llm, PyRef next_chunk, AbortSlot& slot)
      : name_(std::move(name)),
        model_(std::move(model)),
        stream_llm_(std::move(stream_llm)),
        next_chunk_(std::move(next_chunk)),
        slot_(slot) {}

  const std::string& provider_name() const override { return name_; }
  const std::string& provider_model() const override { return model_; }

  ProviderStart start(const CompletionRequest& request) override {
    // Only whether any tools exist is passed to the request builder, not the tool list itself.
    const std::string text = completion_request_json(request.transcript, !request.tools.empty(), request.tool_choice);
    // read_start_reply gives either a ProviderError or the new stream's id. A callable that raised
    // reaches it as the failure object text.
    auto reply = read_start_reply(name_, call_json_callable(stream_llm_.borrow(), text, CallSite{&slot_}).text);
    if (auto* error = std::get_if<ProviderError>(&reply)) return std::move(*error);
    // Taking a new reference changes a refcount, so it is done with the interpreter lock held. The
    // stream then holds its own reference to next_chunk.
    PyRef next_chunk = with_gil([this] { return PyRef::new_ref(next_chunk_.borrow()); });
    return std::unique_ptr<ProviderStream>(
        new PythonProviderStream(std::move(std::get<std::string>(reply)), name_, std::move(next_chunk), slot_));
  }

 private:
  std::string name_;
  std::string model_;
  PyRef stream_llm_;
  PyRef next_chunk_;
  AbortSlot& slot_;
};

// What a tool job and its waiter share; the waiter may drop its side at any time.
struct ToolJobState {
  StartClaim claim;  // a job dropped by its waiter before a worker took it never calls exec_tool
  std::mutex mutex;
  bool finished = false;              // guarded by mutex
  std::optional<std::string> reply;   // guarded by mutex: exec_tool's reply text
  std::string failure;                // guarded by mutex: why the job produced no reply
  std::shared_ptr<Wakeup> wakeup;

  // Stores the outcome under the mutex, then notifies after the lock is released, so a woken
  // waiter can read it straight away. A nullopt text means `why` holds the reason there is no
  // reply.
  void finish(std::optional<std::string> text, std::string why) {
    {
      std::lock_guard lock(mutex);
      reply = std::move(text);
      failure = std::move(why);
      finished = true;
    }
    // No notification is sent when the executor was given no wakeup.
    if (wakeup) wakeup->notify();
  }
};

class PythonToolJob final : public ToolJob {
 public:
  explicit PythonToolJob(std::shared_ptr<ToolJobState> state) : state_(std::move(state)) {}
  // If no worker has claimed the job yet, abandoning makes the worker's try_start fail, so
  // exec_tool is never called. The shared state stays alive through the job's own copy of the
  // shared_ptr.
  ~PythonToolJob() override { state_->claim.abandon(); }
  PythonToolJob(const PythonToolJob&) = delete;
  PythonToolJob& operator=(const PythonToolJob&) = delete;
  bool finished() const override {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }
  // Before finish has run, reply is empty and failure is empty, so this returns an Unexpected with
  // empty text.
  ToolExecOutcome take_outcome() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->reply) return Unexpected{state_->failure};
    return read_exec_tool_reply(*state_->reply);
  }

 private:
  std::shared_ptr<ToolJobState> state_;
};

class PythonToolExecutor final : public ToolExecutor {
 public:
  PythonToolExecutor(PyRef exec_tool, PyRef concurrency_safe, PyRef dedup_exempt, BlockingPool& pool,
                     AbortSlot& slot)
      : exec_tool_(std::make_shared<const PyRef>(std::move(exec_tool))),
        concurrency_safe_(std::move(concurrency_safe)),
        dedup_exempt_(std::move(dedup_exempt)),
        pool_(pool),
        slot_(slot) {}

  std::unique_ptr<ToolJob> execute(const ToolCall& call, std::shared_ptr<Wakeup> wakeup) override {
    auto state = std::make_shared<ToolJobState>();
    state->wakeup = std::move(wakeup);
    // The request is serialized on the turn's thread before submission. The worker only needs the
    // text.
    auto request = std::make_shared<std::string>(json::write_compact(tool_call_to_json(call)));
    // Each job shares the callable's reference, so it can outlive this executor's wait for
    // it, and starting a job needs no interpreter lock on the turn's thread.
    std::shared_ptr<const PyRef> callable = exec_tool_;
    BlockingPool::Job job;
    // mutable lets the job reset its copy of the callable's shared reference.
    job.run = [state, request, callable]() mutable {
      if (!state->claim.try_start()) {
        callable.reset();  // the last owner queues the reference: this thread lacks the lock
        state->finish(std::nullopt, "tool job abandoned before it started");
        return;
      }
      try {
        // With no slot, KeyboardInterrupt and SystemExit come back as failure replies.
        // InternalFault throws JobFault, which the std::exception branch below records as a
        // failure.
        std::string reply = call_json_callable(callable->borrow(), *request, CallSite{nullptr}).text;
        callable.reset();  // let go now, not when the pool drops the job
        state->finish(std::move(reply), {});
      } catch (const ThreadExitUnwind&) {
        throw;
      } catch (const std::exception& e) {
        state->finish(std::nullopt, std::string("tool job failed: ") + e.what());
      } catch (...) {
        state->finish(std::nullopt, "tool job failed");
      }
    };
    // When the pool drops a job without running it, this still finishes the state, so the waiter
    // is woken with the pool's reason.
    job.on_dropped = [state](const std::string& reason) { state->finish(std::nullopt, "tool job failed: " + reason); };
    pool_.submit(std::move(job));
    // Destroying the returned handle abandons the job if it has not started.
    return std::make_unique<PythonToolJob>(std::move(state));
  }

  bool concurrency_safe(const ToolCall& call) override { return ask(concurrency_safe_, call); }
  bool dedup_exempt(const ToolCall& call) override { return ask(dedup_exempt_, call); }

 private:
  // A callable that raised or answered something other than a bool gives false. Such a tool is
  // then treated as not concurrency-safe and not exempt from dedup.
  bool ask(const PyRef& callable, const ToolCall& call) {
    return call_truth_callable(callable.borrow(), json::write_compact(tool_call_to_json(call)), CallSite{&slot_})
        .value_or(false);
  }

  std::shared_ptr<const PyRef> exec_tool_;  // shared with running jobs
  PyRef concurrency_safe_;
  PyRef dedup_exempt_;
  BlockingPool& pool_;
  AbortSlot& slot_;
};

class PythonTurnHooks final : public TurnHooks {
 public:
  PythonTurnHooks(PyRef before_completion, PyRef post_tool_result, PyRef pre_step, PyRef on_request_error,
                  PyRef wrap_up_may_drop_tools, AbortSlot& slot)
      : before_completion_(std::move(before_completion)),
        post_tool_result_(std::move(post_tool_result)),
        pre_step_(std::move(pre_step)),
        on_request_error_(std::move(on_request_error)),
        wrap_up_may_drop_tools_(std::move(wrap_up_may_drop_tools)),
        slot_(slot) {}

  PreStepOutcome pre_step(const std::vector<ChatMessage>& transcript) override {
    // A hook that raised passes its failure object text to read_pre_step_reply.
    return read_pre_step_reply(call(pre_step_, pre_step_request(transcript)).text);
  }
  RequestErrorDecision on_request_error(const ProviderError& error, const std::vector<ChatMessage>& transcript,
                                        std::uint32_t round_index) override {
    // The original error also goes to the reader along with the hook's reply.
    return read_request_error_reply(call(on_request_error_, request_error_request(error, transcript, round_index)).text,
                                    error);
  }
  CompletionDecision before_completion(const BeforeCompletionRequest& request) override {
    return read_before_completion_reply(call(before_completion_, before_completion_request(request)).text);
  }
  ToolResult post_tool_result(ToolResult result, const ToolCall& call_record) override {
    JsonReply reply = call(post_tool_result_, post_tool_result_request(result, call_record));
    // A hook that raised says nothing about the tool, which did run: keep its result.
    if (reply.raised) return result;
    return read_post_tool_result_reply(reply.text, std::move(result));
  }
  bool wrap_up_may_drop_tools() override {
    // Unlike ask, a failed or non-bool answer here defaults to true.
    return call_truth_callable(wrap_up_may_drop_tools_.borrow(), std::nullopt, CallSite{&slot_}).value_or(true);
  }

 private:
  JsonReply call(const PyRef& callable, const std::string& request) {
    // Every hook call runs on the turn's thread with the slot, so an aborting exception stops the
    // turn here.
    return call_json_callable(callable.borrow(), request, CallSite{&slot_});
  }

  PyRef before_completion_;
  PyRef post_tool_result_;
  PyRef pre_step_;
  PyRef on_request_error_;
  PyRef wrap_up_may_drop_tools_;
  AbortSlot& slot_;
};

}  // namespace

// Every adapter keeps a reference to abort_slot, so the slot must outlive each adapter made here.
std::unique_ptr<EventSink> make_event_sink(PyRef emit, AbortSlot& abort_slot) {
  return std::make_unique<PythonEventSink>(std::move(emit), abort_slot);
}
std::unique_ptr<ControlPoll> make_control_poll(PyRef poll_control, AbortSlot& abort_slot) {
  return std::make_unique<PythonControlPoll>(std::move(poll_control), abort_slot);
}
std::unique_ptr<HistorySync> make_history_sync(PyRef sync_history, AbortSlot& abort_slot) {
  return std::make_unique<PythonHistorySync>(std::move(sync_history), abort_slot);
}
std::unique_ptr<ContextSync> make_context_sync(PyRef sync_context, AbortSlot& abort_slot) {
  return std::make_unique<PythonContextSync>(std::move(sync_context), abort_slot);
}
std::unique_ptr<ProviderClient> make_provider_client(std::string provider_name, std::string provider_model,
                                                     PyRef stream_llm, PyRef next_stream_chunk,
                                                     AbortSlot& abort_slot) {
  return std::make_unique<PythonProviderClient>(std::move(provider_name), std::move(provider_model),
                                                std::move(stream_llm), std::move(next_stream_chunk), abort_slot);
}
// The executor keeps references to both pool and abort_slot and does not own either.
std::unique_ptr<ToolExecutor> make_tool_executor(PyRef exec_tool, PyRef tool_concurrency_safe,
                                                 PyRef tool_dedup_exempt, BlockingPool& pool, AbortSlot& abort_slot) {
  return std::make_unique<PythonToolExecutor>(std::move(exec_tool), std::move(tool_concurrency_safe),
                                              std::move(tool_dedup_exempt), pool, abort_slot);
}
std::unique_ptr<TurnHooks> make_turn_hooks(PyRef before_completion, PyRef post_tool_result, PyRef pre_step,
                                           PyRef on_request_error, PyRef wrap_up_may_drop_tools,
                                           AbortSlot& abort_slot) {
  return std::make_unique<PythonTurnHooks>(std::move(before_completion), std::move(post_tool_result),
                                           std::move(pre_step), std::move(on_request_error),
                                           std::move(wrap_up_may_drop_tools), abort_slot);
}

}  // namespace orvanti::agent::py
