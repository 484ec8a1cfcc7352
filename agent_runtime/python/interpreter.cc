/*
 * Records the first interpreter that calls in, then reports whether each later caller is that same
 * one.
 */
#include "agent_runtime/python/interpreter.h"

#include "agent_runtime/python/py_api.h"

namespace orvanti::agent::py {

bool claim_current_interpreter() noexcept {
  static PyInterpreterState* owner = nullptr;  // guarded by the interpreter lock
  PyInterpreterState* current = PyInterpreterState_Get();
  if (owner == nullptr) owner = current;
  return owner == current;
}

}  // namespace orvanti::agent::py
