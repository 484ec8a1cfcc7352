// run_turn: binds the 19 arguments, reads the three JSON texts, runs one turn with the
// interpreter lock released and returns the TurnResult text. Called by Python with the
// lock held; any thread; calls on different threads are independent.
#pragma once

#include "agent_runtime/python/py_api.h"

namespace orvanti::agent::py {

// The text signature that is run_turn's whole documentation.
extern const char kRunTurnDoc[];

// METH_FASTCALL | METH_KEYWORDS entry. Never lets a C++ exception escape.
PyObject* run_turn(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace orvanti::agent::py
