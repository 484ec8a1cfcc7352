/*
 * Lazily creates the module's internal-fault exception type and sets it as the Python error,
 * either from a message or from the C++ exception being handled; both raising functions always
 * return null.
 */
#include "agent_runtime/python/internal_fault.h"

#include <new>

namespace orvanti::agent::py {

PyObject* internal_fault_type() noexcept {
  // Guarded by the interpreter lock, which every caller holds.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewException("orvanti_agent_runtime_native.InternalFault", PyExc_BaseException, nullptr);
  }
  return type;
}

PyObject* raise_internal_fault(const std::string& message) noexcept {
  PyObject* type = internal_fault_type();
  // If creating the type failed, the exception that its creation set is left in place.
  if (type == nullptr) return nullptr;
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) return nullptr;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* raise_from_current_exception() noexcept {
  try {
    // Rethrows the exception in flight so that the handlers below can sort it by type.
    throw;
  } catch (const std::bad_alloc&) {
    return raise_internal_fault("out of memory");
  } catch (const std::exception& e) {
    return raise_internal_fault(e.what());
  } catch (...) {
    return raise_internal_fault("unknown internal fault");
  }
}

}  // namespace orvanti::agent::py
