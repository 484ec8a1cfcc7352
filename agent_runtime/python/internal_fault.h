// The module's internal-fault exception type, derived from BaseException so that an
// `except Exception` in the caller does not swallow a broken invariant. Lock held.
#pragma once

#include <exception>
#include <string>

#include "agent_runtime/python/py_api.h"

namespace orvanti::agent::py {

// The type, created once per process on first use; null (with an exception set) only when
// its creation failed. Borrowed: the type lives as long as the process.
PyObject* internal_fault_type() noexcept;

// Sets the internal-fault exception with `message`. Returns null for `return` chaining.
PyObject* raise_internal_fault(const std::string& message) noexcept;

// Translates the C++ exception in flight into a Python exception. Call only from a catch
// block at a boundary into Python.
PyObject* raise_from_current_exception() noexcept;

}  // namespace orvanti::agent::py
