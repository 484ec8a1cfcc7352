// run_turn: binds the 19 arguments, reads the three JSON texts, runs one turn with the
// interpreter lock released and returns the TurnResult text. Called by Python with the
// lock held; any thread; calls on different threads are independent.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "agent_runtime/engine/host_interfaces.h"
#include "agent_runtime/engine/turn_context.h"
#include "agent_runtime/python/py_api.h"
#include "agent_runtime/runtime/blocking_pool.h"
#include "agent_runtime/wire/transcript.h"

namespace orvanti::agent::py {

// The text signature that is run_turn's whole documentation.
extern const char kRunTurnDoc[];

// METH_FASTCALL | METH_KEYWORDS entry. Lets no C++ exception escape but the unwind of a
// thread that is being ended (ThreadExitUnwind).
PyObject* run_turn(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The seam where a turn loop plugs in: the module passes run_turn_loop; test-only modules
// pass loops of their own to drive the adapters through the same binding and runtime,
// and may make the tool pool smaller to fill it on purpose. Lets no C++ exception escape
// but ThreadExitUnwind.
using TurnLoop = std::function<void(TurnContext&, EventSink&, std::vector<ChatMessage>)>;
PyObject* run_turn_with_loop(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames /* borrowed */,
                             const TurnLoop& loop,
                             std::size_t pool_threads = BlockingPool::kDefaultMaxThreads);

}  // namespace orvanti::agent::py
