// orvanti_agent_runtime_probe: a test-only module, never installed. Its one function,
// run_script(script_json, <run_turn's 19 arguments>), runs run_turn's own binding, adapters
// and runtime with a scripted loop in place of the turn engine (script_loop.h).
#include <string>

#include "agent_runtime/python/callables.h"
#include "agent_runtime/python/gil.h"
#include "agent_runtime/python/internal_fault.h"
#include "agent_runtime/python/py_api.h"
#include "agent_runtime/python/run_turn.h"
#include "agent_runtime/python/testing/script_loop.h"

namespace orvanti::agent::py {
namespace {

PyObject* run_script(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  EnteredFromPython entered;
  try {
    if (nargs < 1 || !PyUnicode_Check(args[0])) {
      PyErr_SetString(PyExc_TypeError, "run_script() takes the script text first");
      return nullptr;
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(args[0], &size);
    if (data == nullptr) return nullptr;
    // The script: an array of steps, or {"pool_threads": n, "steps": [...]} to run the
    // turn's tool pool with at most n workers.
    auto script = json::parse(std::string_view(data, static_cast<std::size_t>(size)));
    std::size_t pool_threads = BlockingPool::kDefaultMaxThreads;
    json::Value steps;
    if (script && script->is_object()) {
      const json::Value* limit = json::find(*script, "pool_threads");
      const json::Value* listed = json::find(*script, "steps");
      if (limit != nullptr && limit->is_number_unsigned()) pool_threads = limit->get<std::size_t>();
      if (listed != nullptr) steps = *listed;
    } else if (script) {
      steps = std::move(script).value();
    }
    if (!steps.is_array()) {
      PyErr_SetString(PyExc_ValueError, "the script must be a JSON array");
      return nullptr;
    }
    return run_turn_with_loop(
        args + 1, nargs - 1, kwnames,
        [&steps](TurnContext& context, EventSink& emit, std::vector<ChatMessage> transcript) {
          testing::run_script(steps, context, emit, std::move(transcript));
        },
        pool_threads);
  } catch (const ThreadExitUnwind&) {
    throw;  // the thread is being ended: let it go
  } catch (...) {
    return raise_from_current_exception();
  }
}

// call_json(callable, text) -> (reply, raised): the JSON-callable rule, as a worker makes it.
PyObject* call_json(PyObject* /*module*/, PyObject* args) {
  EnteredFromPython entered;
  try {
    PyObject* callable = nullptr;  // borrowed
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "Os", &callable, &text)) return nullptr;
    JsonReply reply;
    {
      AllowThreads unlocked;
      reply = call_json_callable(callable, text, CallSite{nullptr});
    }
    return Py_BuildValue("(s#O)", reply.text.data(), static_cast<Py_ssize_t>(reply.text.size()),
                         reply.raised ? Py_True : Py_False);
  } catch (const ThreadExitUnwind&) {
    throw;  // the thread is being ended: let it go
  } catch (...) {
    return raise_from_current_exception();
  }
}

PyObject* pending_releases(PyObject* /*module*/, PyObject* /*unused*/) noexcept {
  return PyLong_FromSize_t(pending_release_count());
}

PyMethodDef kMethods[] = {
    {"run_script", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run_script)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"pending_releases", &pending_releases, METH_NOARGS, nullptr},
    {"call_json", &call_json, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModuleDef = {PyModuleDef_HEAD_INIT, "orvanti_agent_runtime_probe", nullptr, -1, kMethods,
                          nullptr,               nullptr,                       nullptr, nullptr};

}  // namespace
}  // namespace orvanti::agent::py

PyMODINIT_FUNC PyInit_orvanti_agent_runtime_probe() {
  using namespace orvanti::agent::py;
  EnteredFromPython entered;
  try {
    if (!watch_interpreter_exit()) return nullptr;
    PyObject* module = PyModule_Create2(&kModuleDef, PYTHON_ABI_VERSION);
    if (module == nullptr) return nullptr;
    // The internal-fault type, so tests can raise it from a callable.
    PyObject* fault = internal_fault_type();  // borrowed
    if (fault == nullptr || PyModule_AddObjectRef(module, "InternalFault", fault) < 0) {
      Py_DECREF(module);
      return nullptr;
    }
    return module;
  } catch (const orvanti::agent::ThreadExitUnwind&) {
    throw;  // the thread is being ended: let it go
  } catch (...) {
    return raise_from_current_exception();
  }
}
