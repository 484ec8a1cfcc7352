// The host interfaces over the 14 Python callables. Each adapter owns strong references
// to its callables (released with the turn's context, lock held) and calls them through
// callables.h. Thread contract: the turn's thread, except the executor's jobs, which run
// on the turn's BlockingPool.
#pragma once

#include <memory>
#include <string>

#include "agent_runtime/engine/host_interfaces.h"
#include "agent_runtime/python/callables.h"
#include "agent_runtime/python/gil.h"
#include "agent_runtime/runtime/blocking_pool.h"

namespace orvanti::agent::py {

std::unique_ptr<EventSink> make_event_sink(PyRef emit, AbortSlot& abort_slot);
std::unique_ptr<ControlPoll> make_control_poll(PyRef poll_control, AbortSlot& abort_slot);
std::unique_ptr<HistorySync> make_history_sync(PyRef sync_history, AbortSlot& abort_slot);
std::unique_ptr<ContextSync> make_context_sync(PyRef sync_context, AbortSlot& abort_slot);
std::unique_ptr<ProviderClient> make_provider_client(std::string provider_name, std::string provider_model,
                                                     PyRef stream_llm, PyRef next_stream_chunk,
                                                     AbortSlot& abort_slot);
// `pool` must outlive every job, so run_turn shuts it down before the context goes.
std::unique_ptr<ToolExecutor> make_tool_executor(PyRef exec_tool, PyRef tool_concurrency_safe,
                                                 PyRef tool_dedup_exempt, BlockingPool& pool, AbortSlot& abort_slot);
std::unique_ptr<TurnHooks> make_turn_hooks(PyRef before_completion, PyRef post_tool_result, PyRef pre_step,
                                           PyRef on_request_error, PyRef wrap_up_may_drop_tools,
                                           AbortSlot& abort_slot);

}  // namespace orvanti::agent::py
