// Interpreter-lock bookkeeping and owned Python references.
//
// Rules of use:
// - A PyObject* parameter or member is borrowed unless its comment says "steals" or it is
//   a PyRef. A PyRef owns exactly one strong reference.
// - Take references (new_ref, steal of a fresh result) only while holding the interpreter
//   lock. Dropping a PyRef is allowed anywhere: without the lock, the reference waits on a
//   process-wide pending list and is released the next time this module takes the lock.
// - The lock is never taken while a mutex of ours is held.
// - Take it with with_gil (or AllowThreads' end), never with PyGILState_Ensure directly:
//   while the interpreter finalizes, CPython 3.10 to 3.13 end a thread that asks for the
//   lock by unwinding it (ThreadExitUnwind), also from inside a Python call that gave the
//   lock up for a while. Every place that asks parks such a thread for good instead, before
//   the unwind reaches a frame that would release the lock it no longer holds.
// Thread contract: any thread; the pending list is guarded by its own mutex.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "agent_runtime/python/py_api.h"
#include "agent_runtime/runtime/thread_exit.h"

namespace orvanti::agent::py {

// True when this thread holds the interpreter lock on our books: inside an entry point
// called by Python, or inside a GilGuard, and not inside an AllowThreads.
bool gil_held_here() noexcept;

// Releases one reference now (lock held here) or later (queued on the pending list).
void release_ref(PyObject* object /* steals */) noexcept;

// Releases every queued reference. REQUIRES: gil_held_here().
void drain_pending_releases() noexcept;

// Number of queued references, for tests.
std::size_t pending_release_count() noexcept;

// Registers, once per process, an atexit function that notes that the interpreter is about
// to finalize; from then on references are queued instead of released, even on a thread
// whose books say it holds the lock (it may have lost it on the way to an unwind). Returns
// false with an exception set on failure. REQUIRES: gil_held_here().
bool watch_interpreter_exit() noexcept;

// True once the atexit function of watch_interpreter_exit has run: from then on no new
// Python call may start (a thread that would make its first state is parked). Any thread;
// takes no lock, so it may be asked under a mutex of ours (BlockingPool::Closed).
bool interpreter_is_exiting() noexcept;

// Blocks the calling thread until the process ends. For a thread that the interpreter is
// ending: it holds no lock of ours and no interpreter lock, and must run no further code.
[[noreturn]] void park_thread_for_good() noexcept;

// Pool worker hooks (BlockingPool::WorkerHooks): give the worker thread one Python thread
// state for its whole life, so that each job's GilGuard only takes the lock instead of
// creating and destroying a thread state every time. The lock is not held in between.
// attach runs first on the worker and takes no lock: the worker's first GilGuard makes the
// state. detach runs last, and takes the lock briefly to drop the state if one was made.
// REQUIRES: the interpreter outlives the worker (run_turn joins its pool first).
void attach_worker_thread() noexcept;
void detach_worker_thread() noexcept;

// Marks an entry point called by Python (which holds the lock) for the scope's duration.
class EnteredFromPython {
 public:
  EnteredFromPython() noexcept;
  ~EnteredFromPython();
  EnteredFromPython(const EnteredFromPython&) = delete;
  EnteredFromPython& operator=(const EnteredFromPython&) = delete;

 private:
  int saved_depth_;
};

// This thread's lock bookkeeping (gil.cc).
struct ThreadBooks;

// Takes the lock for the scope and first releases pending references. A thread that gave
// the lock up through AllowThreads, or a pool worker between jobs, takes it back with its own
// thread state (PyEval_RestoreThread); a thread that holds it already, with PyGILState_Ensure;
// any other thread, and a worker's first job, with a new state, which it may make only until
// the interpreter starts to exit: from then on it is parked instead. Use it through with_gil
// only, which keeps its destructor from running for a thread that the interpreter ends.
class GilGuard {
 public:
  GilGuard();
  ~GilGuard();
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  ThreadBooks& books_;                 // this thread's, looked up once for the whole scope
  PyThreadState* restored_ = nullptr;  // the thread state taken back, or null: a PyGILState scope
  PyGILState_STATE state_ = PyGILState_UNLOCKED;
  bool keeps_state_ = false;  // a pool worker's first scope: its state outlives the scope
};

// Calls body(context) with the lock taken (GilGuard) for the call. Exceptions of `body`
// pass through with the lock given back; a thread the interpreter ends is parked.
void call_with_gil(void (*body)(void* context), void* context);

// Runs `body` with the lock taken for its duration and returns its result, as call_with_gil.
template <typename Body>
decltype(auto) with_gil(Body&& body) {
  using Result = decltype(body());
  if constexpr (std::is_void_v<Result>) {
    call_with_gil([](void* context) { (*static_cast<std::remove_reference_t<Body>*>(context))(); }, &body);
  } else {
    std::optional<Result> result;
    auto fill = [&body, &result] { result.emplace(body()); };
    call_with_gil([](void* context) { (*static_cast<decltype(fill)*>(context))(); }, &fill);
    return Result(std::move(*result));
  }
}

// Lets the lock go for the scope (PyEval_SaveThread); on leaving, re-takes it and releases
// pending references. REQUIRES: gil_held_here().
class AllowThreads {
 public:
  AllowThreads() noexcept;
  ~AllowThreads();
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* saved_;
  PyThreadState* outer_released_;  // the released state of an enclosing scope, if any
  int saved_depth_;
};

// One owned strong reference (or none).
class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a reference the caller owns, such as a fresh result of the C API.
  static PyRef steal(PyObject* object /* steals; may be null */) noexcept { return PyRef(object); }
  // Takes a new reference to a borrowed object. REQUIRES: gil_held_here().
  static PyRef new_ref(PyObject* object /* borrowed */) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(nullptr); }

  PyObject* borrow() const noexcept { return object_; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  void reset(PyObject* object /* steals */) noexcept {
    PyObject* old = std::exchange(object_, object);
    if (old != nullptr) release_ref(old);
  }

  PyObject* object_ = nullptr;
};

}  // namespace orvanti::agent::py
