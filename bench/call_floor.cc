// orvanti_bench_call_floor: the cheapest way the runtime's threading rules allow to make a
// series of Python calls from C. The lock is given up for the whole series, and each call
// takes it back for its own duration only, as each callable invocation of run_turn does.
// Built for the benchmarks only, against the same stable ABI as the runtime module; never
// installed. Called by CPython with the lock held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <vector>

namespace {

// call_each_released(rounds, calls) -> None
// `calls` is a list of (callable, args tuple) pairs; each round calls them in order, each
// inside its own re-take and release of the lock. Results are dropped; the first exception
// ends the series and is raised.
PyObject* call_each_released(PyObject* /*module*/, PyObject* args) {
  Py_ssize_t rounds = 0;
  PyObject* calls = nullptr;  // borrowed
  if (!PyArg_ParseTuple(args, "nO!:call_each_released", &rounds, &PyList_Type, &calls)) return nullptr;
  // Own references to what is called, since a callable may change the list.
  std::vector<PyObject*> callables;
  std::vector<PyObject*> arguments;
  try {
    for (Py_ssize_t i = 0; i < PyList_Size(calls); ++i) {
      PyObject* pair = PyList_GetItem(calls, i);  // borrowed
      if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2 || !PyTuple_Check(PyTuple_GetItem(pair, 1))) {
        PyErr_SetString(PyExc_TypeError, "calls must be (callable, tuple) pairs");
        break;
      }
      callables.push_back(PyTuple_GetItem(pair, 0));
      arguments.push_back(PyTuple_GetItem(pair, 1));
      Py_INCREF(callables.back());
      Py_INCREF(arguments.back());
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
  bool failed = PyErr_Occurred() != nullptr;
  if (!failed) {
    PyThreadState* state = PyEval_SaveThread();
    for (Py_ssize_t r = 0; r < rounds && !failed; ++r) {
      for (std::size_t i = 0; i < callables.size(); ++i) {
        PyEval_RestoreThread(state);
        PyObject* result = PyObject_Call(callables[i], arguments[i], nullptr);
        if (result == nullptr) {
          failed = true;
          break;
        }
        Py_DECREF(result);
        state = PyEval_SaveThread();
      }
    }
    if (!failed) PyEval_RestoreThread(state);
  }
  for (std::size_t i = 0; i < callables.size(); ++i) {
    Py_DECREF(callables[i]);
    Py_DECREF(arguments[i]);
  }
  if (failed) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"call_each_released", &call_each_released, METH_VARARGS,
     "call_each_released(rounds, calls): each (callable, args) pair of calls, rounds times, each call "
     "inside its own re-take and release of the interpreter lock."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "orvanti_bench_call_floor", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_orvanti_bench_call_floor() { return PyModule_Create(&module_def); }
