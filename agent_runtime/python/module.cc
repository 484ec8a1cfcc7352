// The module object orvanti_agent_runtime_native: run_turn, __version__ and
// CORELOOP_API_VERSION, listed in __all__, and the InternalFault type. Single-phase initialisation; the module belongs
// to the first interpreter that initialises it. Called by CPython with the lock held.
#include "agent_runtime/python/gil.h"
#include "agent_runtime/python/interpreter.h"
#include "agent_runtime/python/internal_fault.h"
#include "agent_runtime/python/py_api.h"
#include "agent_runtime/python/run_turn.h"

namespace orvanti::agent::py {
namespace {

PyMethodDef kMethods[] = {
    {"run_turn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run_turn)),
     METH_FASTCALL | METH_KEYWORDS, kRunTurnDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "orvanti_agent_runtime_native",
    "",
    -1,
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Guarded by the interpreter lock. The first module created is kept for the process.
PyObject* first_module = nullptr;

// Adds `value` (steals) under `name` and appends the name to __all__ (borrowed list).
bool add_exported(PyObject* module, PyObject* all, const char* name, PyObject* value /* steals */) {
  PyRef owned = PyRef::steal(value);
  if (!owned || PyModule_AddObjectRef(module, name, owned.borrow()) < 0) return false;
  PyRef name_text = PyRef::steal(PyUnicode_FromString(name));
  return name_text && PyList_Append(all, name_text.borrow()) == 0;
}

PyObject* create_module() {
  if (internal_fault_type() == nullptr || !watch_interpreter_exit()) return nullptr;
  PyRef module = PyRef::steal(PyModule_Create2(&kModuleDef, PYTHON_ABI_VERSION));
  if (!module) return nullptr;
  PyRef all = PyRef::steal(PyList_New(0));
  if (!all || PyModule_AddObjectRef(module.borrow(), "__all__", all.borrow()) < 0) return nullptr;
  PyRef name_text = PyRef::steal(PyUnicode_FromString("run_turn"));
  if (!name_text || PyList_Append(all.borrow(), name_text.borrow()) < 0) return nullptr;
  if (!add_exported(module.borrow(), all.borrow(), "__version__", PyUnicode_FromString("1.0.7"))) return nullptr;
  if (!add_exported(module.borrow(), all.borrow(), "CORELOOP_API_VERSION", PyLong_FromLong(1))) return nullptr;
  // Named so that callers can catch it, but not part of __all__, which lists the API proper.
  if (PyModule_AddObjectRef(module.borrow(), "InternalFault", internal_fault_type()) < 0) return nullptr;
  return module.release();
}

PyObject* init_module() {
  if (!claim_current_interpreter()) {
    PyErr_SetString(PyExc_ImportError,
                    "orvanti_agent_runtime_native can be initialised by one interpreter per process only");
    return nullptr;
  }
  if (first_module != nullptr) {
    Py_INCREF(first_module);
    return first_module;
  }
  PyObject* module = create_module();
  if (module == nullptr) return nullptr;
  Py_INCREF(module);
  first_module = module;  // kept for the process
  return module;
}

}  // namespace
}  // namespace orvanti::agent::py

PyMODINIT_FUNC PyInit_orvanti_agent_runtime_native() {
  using namespace orvanti::agent::py;
  EnteredFromPython entered;
  try {
    return init_module();
  } catch (const orvanti::agent::ThreadExitUnwind&) {
    throw;  // the thread is being ended: let it go
  } catch (...) {
    return raise_from_current_exception();
  }
}
