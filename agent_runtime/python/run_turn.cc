#include "agent_runtime/python/run_turn.h"

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent_runtime/engine/turn_context.h"
#include "agent_runtime/engine/turn_loop.h"
#include "agent_runtime/python/adapters.h"
#include "agent_runtime/python/callables.h"
#include "agent_runtime/python/gil.h"
#include "agent_runtime/python/interpreter.h"
#include "agent_runtime/python/internal_fault.h"
#include "agent_runtime/runtime/blocking_pool.h"
#include "agent_runtime/wire/transcript.h"
#include "agent_runtime/wire/turn_config.h"
#include "agent_runtime/wire/turn_result.h"
#include "common/json/json.h"

namespace orvanti::agent::py {

const char kRunTurnDoc[] =
    "run_turn($module, config_json, messages_json, tools_json, provider_name, provider_model, emit, "
    "stream_llm, next_stream_chunk, exec_tool, tool_concurrency_safe, tool_dedup_exempt, sync_history, "
    "sync_context, before_completion, post_tool_result, poll_control, pre_step, on_request_error, "
    "wrap_up_may_drop_tools)\n--\n\n";

namespace {

constexpr std::size_t kParameterCount = 19;
constexpr std::size_t kTextCount = 5;  // the first five parameters are str
constexpr std::array<const char*, kParameterCount> kParameterNames = {
    "config_json",       "messages_json",         "tools_json",        "provider_name",
    "provider_model",    "emit",                  "stream_llm",        "next_stream_chunk",
    "exec_tool",         "tool_concurrency_safe", "tool_dedup_exempt", "sync_history",
    "sync_context",      "before_completion",     "post_tool_result",  "poll_control",
    "pre_step",          "on_request_error",      "wrap_up_may_drop_tools",
};

enum Parameter : std::size_t {
  kConfigJson,
  kMessagesJson,
  kToolsJson,
  kProviderName,
  kProviderModel,
  kEmit,
  kStreamLlm,
  kNextStreamChunk,
  kExecTool,
  kToolConcurrencySafe,
  kToolDedupExempt,
  kSyncHistory,
  kSyncContext,
  kBeforeCompletion,
  kPostToolResult,
  kPollControl,
  kPreStep,
  kOnRequestError,
  kWrapUpMayDropTools,
};

using BoundArguments = std::array<PyObject* /* borrowed */, kParameterCount>;

// True while this thread runs a turn: a callable that calls run_turn again on the same
// thread would nest a second runtime inside the first.
thread_local bool tls_turn_running = false;

class TurnRunningMark {
 public:
  TurnRunningMark() { tls_turn_running = true; }
  ~TurnRunningMark() { tls_turn_running = false; }
  TurnRunningMark(const TurnRunningMark&) = delete;
  TurnRunningMark& operator=(const TurnRunningMark&) = delete;
};

std::string missing_arguments_text(const std::vector<const char*>& missing) {
  std::string text = "run_turn() missing " + std::to_string(missing.size()) + " required positional argument";
  if (missing.size() > 1) text += "s";
  text += ": ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() > 2) text += ",";
      text += i + 1 == missing.size() ? " and " : " ";
    }
    text += "'";
    text += missing[i];
    text += "'";
  }
  return text;
}

// Fills `bound` from the positional and keyword arguments, or sets TypeError. The checks
// run in a fixed order: the positional count, each keyword in the order given, then the
// missing parameters.
bool bind_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames /* borrowed, may be null */,
                    BoundArguments& bound) {
  bound.fill(nullptr);
  if (nargs > static_cast<Py_ssize_t>(kParameterCount)) {
    PyErr_Format(PyExc_TypeError, "run_turn() takes 19 positional arguments but %zd were given", nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[static_cast<std::size_t>(i)] = args[i];
  const Py_ssize_t keyword_count = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keyword_count; ++k) {
    PyObject* name = PyTuple_GetItem(kwnames, k);  // borrowed
    if (name == nullptr) return false;
    std::size_t slot = kParameterCount;
    for (std::size_t p = 0; p < kParameterCount; ++p) {
      if (PyUnicode_CompareWithASCIIString(name, kParameterNames[p]) == 0) {
        slot = p;
        break;
      }
    }
    if (slot == kParameterCount) {
      PyErr_Format(PyExc_TypeError, "run_turn() got an unexpected keyword argument '%U'", name);
      return false;
    }
    if (bound[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "run_turn() got multiple values for argument '%s'", kParameterNames[slot]);
      return false;
    }
    bound[slot] = args[nargs + k];
  }
  std::vector<const char*> missing;
  for (std::size_t p = 0; p < kParameterCount; ++p) {
    if (bound[p] == nullptr) missing.push_back(kParameterNames[p]);
  }
  if (!missing.empty()) {
    PyErr_SetString(PyExc_TypeError, missing_arguments_text(missing).c_str());
    return false;
  }
  return true;
}

// Copies one str argument as UTF-8, or sets TypeError (not a str) or the codec's
// UnicodeEncodeError (lone surrogates).
bool read_text(PyObject* value /* borrowed */, const char* name, std::string& out) {
  if (!PyUnicode_Check(value)) {
    PyRef qualname = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
    if (!qualname || !PyUnicode_Check(qualname.borrow())) {
      PyErr_Clear();
      qualname = PyRef::steal(PyUnicode_FromString("object"));
      if (!qualname) return false;
    }
    PyErr_Format(PyExc_TypeError, "argument '%s': '%U' object cannot be converted to 'PyString'", name,
                 qualname.borrow());
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

PyObject* raise_runtime_error(const std::string& text) {
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(PyExc_RuntimeError, message.borrow());
  return nullptr;
}

struct ParsedInputs {
  TurnConfig config;
  std::vector<ChatMessage> transcript;
  std::vector<json::Value> tools;
};

// Reads the three texts; on failure sets RuntimeError and returns false.
bool read_inputs(const std::array<std::string, kTextCount>& texts, ParsedInputs& out) {
  std::array<json::Value, 3> values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto parsed = json::parse(texts[i]);
    if (!parsed) {
      raise_runtime_error(parsed.error());
      return false;
    }
    values[i] = std::move(parsed).value();
  }
  out.config = parse_turn_config(values[0]);
  if (!values[1].is_array()) {
    raise_runtime_error("messages must be an array");
    return false;
  }
  auto messages = parse_messages(values[1]);
  if (!messages) {
    raise_runtime_error(messages.error());
    return false;
  }
  out.transcript = std::move(messages).value();
  if (values[2].is_array()) {
    for (json::Value& tool : values[2]) out.tools.push_back(std::move(tool));
  }
  return true;
}

PyObject* run_turn_checked(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const TurnLoop& loop,
                           std::size_t pool_threads) {
  // Some CPython versions hand a copy of the module to a later interpreter without
  // initialising it again; its turns would take the lock on the wrong interpreter's behalf.
  if (!claim_current_interpreter()) {
    PyErr_SetString(PyExc_RuntimeError, "run_turn() called from an interpreter that does not own the module");
    return nullptr;
  }
  BoundArguments bound;
  if (!bind_arguments(args, nargs, kwnames, bound)) return nullptr;
  std::array<std::string, kTextCount> texts;
  for (std::size_t i = 0; i < kTextCount; ++i) {
    if (!read_text(bound[i], kParameterNames[i], texts[i])) return nullptr;
  }
  ParsedInputs inputs;
  if (!read_inputs(texts, inputs)) return nullptr;
  if (tls_turn_running) {
    return raise_internal_fault("run_turn cannot start a turn inside a callable of a turn running on this thread");
  }

  // Declared before the context: the executor's jobs refer to the pool, and the pool is
  // shut down (all jobs joined) before the context and its references go. Once the
  // interpreter exits, every job would only park its worker: the pool starts none.
  BlockingPool pool(pool_threads, BlockingPool::WorkerHooks{&attach_worker_thread, &detach_worker_thread},
                    &interpreter_is_exiting);
  AbortSlot abort_slot;
  auto take = [&bound](Parameter p) { return PyRef::new_ref(bound[p]); };
  TurnContext context;
  context.config = std::move(inputs.config);
  context.tools = std::move(inputs.tools);
  context.provider = make_provider_client(texts[kProviderName], texts[kProviderModel], take(kStreamLlm),
                                          take(kNextStreamChunk), abort_slot);
  context.executor = make_tool_executor(take(kExecTool), take(kToolConcurrencySafe), take(kToolDedupExempt), pool,
                                        abort_slot);
  context.hooks = make_turn_hooks(take(kBeforeCompletion), take(kPostToolResult), take(kPreStep),
                                  take(kOnRequestError), take(kWrapUpMayDropTools), abort_slot);
  context.control_poll = make_control_poll(take(kPollControl), abort_slot);
  context.history_sync = make_history_sync(take(kSyncHistory), abort_slot);
  context.context_sync = make_context_sync(take(kSyncContext), abort_slot);
  std::unique_ptr<EventSink> sink = make_event_sink(take(kEmit), abort_slot);

  std::string result_text;
  bool aborted = false;
  {
    AllowThreads unlocked;
    // Jobs still running on the pool need the lock to finish, so the pool must be joined
    // before `unlocked` re-takes it, however this scope is left.
    struct ShutDownOnExit {
      BlockingPool& pool;
      ~ShutDownOnExit() { pool.shutdown(); }
    } shut_down_on_exit{pool};
    TurnRunningMark running;
    try {
      loop(context, *sink, std::move(inputs.transcript));
      result_text = write_turn_result(TurnResult{std::move(context.history), std::move(context.usage)});
    } catch (const TurnAbort&) {
      aborted = true;
    }
  }
  if (aborted) {
    if (!abort_slot.holds()) return raise_internal_fault("the turn was aborted without a cause");
    abort_slot.restore();
    return nullptr;
  }
  return PyUnicode_DecodeUTF8(result_text.data(), static_cast<Py_ssize_t>(result_text.size()), "strict");
}

}  // namespace

PyObject* run_turn_with_loop(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const TurnLoop& loop,
                             std::size_t pool_threads) {
  EnteredFromPython entered;
  try {
    return run_turn_checked(args, nargs, kwnames, loop, pool_threads);
  } catch (const ThreadExitUnwind&) {
    throw;  // the thread is being ended: let it go
  } catch (...) {
    return raise_from_current_exception();
  }
}

PyObject* run_turn(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const TurnLoop engine_loop = [](TurnContext& context, EventSink& emit, std::vector<ChatMessage> transcript) {
    agent::run_turn_loop(context, emit, std::move(transcript));
  };
  return run_turn_with_loop(args, nargs, kwnames, engine_loop);
}

}  // namespace orvanti::agent::py
