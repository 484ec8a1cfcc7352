#include "agent_runtime/python/gil.h"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace orvanti::agent::py {

// This thread's books, in one thread-local object, which the module (built as position-
// independent code) reaches through one look-up per function rather than one per variable.
struct ThreadBooks {
  // How many scopes of this thread hold the lock on our books; 0 outside them.
  int gil_depth = 0;
  // The thread state with which this thread gave the lock up, while it holds no lock: set
  // inside AllowThreads and on a pool worker between jobs, null elsewhere and while a
  // GilGuard holds the lock with it.
  PyThreadState* released_state = nullptr;
  // On a pool worker (between its hooks): the first job makes the thread state that its
  // later jobs take the lock with, so that a worker takes the lock only for jobs, and a
  // worker that ran none never takes it at all.
  bool worker_keeps_state = false;
  PyThreadState* worker_state = nullptr;  // the worker's state once its first job made it
  PyGILState_STATE worker_gilstate = PyGILState_UNLOCKED;
};
static thread_local ThreadBooks tls_books;

namespace {

std::mutex& pending_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Leaked on purpose: references may be queued from threads that outlive static destruction.
std::vector<PyObject*>& pending_list() {
  static auto* list = new std::vector<PyObject*>();
  return *list;
}

// Set (under the mutex) whenever the list may be non-empty, so that taking the lock, which
// happens for every callable invocation, skips the mutex while nothing is queued. A reference
// queued just after the check waits for the next time the lock is taken, as it would anyway.
std::atomic<bool> pending_flag{false};

// Set by the atexit function, before the interpreter starts to end threads that ask for
// the lock. Never cleared: the interpreter does not come back.
std::atomic<bool> interpreter_exiting{false};

// The interpreter whose exit is watched, in which the module's threads make their states.
std::atomic<PyInterpreterState*> watched_interpreter{nullptr};

// Orders the making of thread states against the exit flag: a thread reads the flag and
// makes its state within one hold of this mutex, and the atexit function sets the flag
// within one too. The interpreter begins to finalize (and may free what a new state would
// be linked into) only after its atexit functions have returned, so every state made here
// exists before then, and no thread makes one after. A state made before is then like a
// daemon thread's: taking the lock with it later ends the thread, which is parked.
// Held only for calls that never wait for the interpreter lock, so the atexit function
// may take it while it holds that lock.
std::mutex& new_state_mutex() {
  static std::mutex mutex;
  return mutex;
}

PyObject* note_interpreter_exit(PyObject* /*self*/, PyObject* /*unused*/) {
  std::lock_guard lock(new_state_mutex());
  interpreter_exiting.store(true);
  Py_RETURN_NONE;
}

// A new thread state for the calling thread, which holds no interpreter lock, made and
// bound as PyGILState_Ensure would (its gilstate count is 1, so PyGILState_Release with
// PyGILState_UNLOCKED destroys it); null when the thread has a state already, which
// PyGILState_Ensure then takes the lock with. Parks the thread once the interpreter is
// exiting instead of asking it for a state.
PyThreadState* make_thread_state_or_park() noexcept {
  std::unique_lock lock(new_state_mutex());
  if (interpreter_exiting.load()) {
    lock.unlock();
    park_thread_for_good();
  }
  if (PyGILState_GetThisThreadState() != nullptr) return nullptr;
  PyInterpreterState* interpreter = watched_interpreter.load();
  if (interpreter == nullptr) return nullptr;  // no module initialised: nothing to guard
  PyThreadState* made = PyThreadState_New(interpreter);
  if (made == nullptr) Py_FatalError("cannot make a thread state for a thread of the agent runtime");
  return made;
}

PyMethodDef kNoteInterpreterExit = {"note_interpreter_exit", &note_interpreter_exit, METH_NOARGS, nullptr};

// Py_DECREF may run __del__, which may give the lock up and ask for it again.
ORVANTI_CATCHES_THREAD_EXIT void decref_or_park(PyObject* object) noexcept {
  try {
    Py_DECREF(object);
  } catch (const ThreadExitUnwind&) {
    park_thread_for_good();
  }
}

}  // namespace

bool gil_held_here() noexcept { return tls_books.gil_depth > 0; }

bool interpreter_is_exiting() noexcept { return interpreter_exiting.load(); }

void park_thread_for_good() noexcept {
  for (;;) pause();
}

bool watch_interpreter_exit() noexcept {
  static bool watching = false;  // guarded by the interpreter lock
  if (watching) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  PyRef note = PyRef::steal(PyCFunction_NewEx(&kNoteInterpreterExit, nullptr, nullptr));
  if (!atexit || !note) return false;
  PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.borrow(), "register", "O", note.borrow()));
  if (!registered) return false;
  watched_interpreter.store(PyInterpreterState_Get());
  watching = true;
  return true;
}

void release_ref(PyObject* object) noexcept {
  if (object == nullptr) return;
  // Once the interpreter is finalizing, a thread cannot tell from our books whether it
  // still holds the lock: queued references are only ever leaked then, never freed twice.
  if (gil_held_here() && !interpreter_exiting.load()) {
    decref_or_park(object);
    return;
  }
  std::lock_guard lock(pending_mutex());
  try {
    pending_list().push_back(object);
    pending_flag.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory: leaking one reference is the only safe choice without the lock.
  }
}

void drain_pending_releases() noexcept {
  // Swap the list out first: a release can run arbitrary Python code (__del__), which may
  // queue further references or take our mutex.
  for (;;) {
    if (!pending_flag.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
      std::lock_guard lock(pending_mutex());
      pending_flag.store(false, std::memory_order_relaxed);
      if (pending_list().empty()) return;
      batch.swap(pending_list());
    }
    for (PyObject* object : batch) decref_or_park(object);
  }
}

std::size_t pending_release_count() noexcept {
  std::lock_guard lock(pending_mutex());
  return pending_list().size();
}

void attach_worker_thread() noexcept { tls_books.worker_keeps_state = true; }

ORVANTI_CATCHES_THREAD_EXIT void detach_worker_thread() noexcept {
  ThreadBooks& books = tls_books;
  books.worker_keeps_state = false;
  if (books.worker_state == nullptr) return;
  books.released_state = nullptr;
  try {
    PyEval_RestoreThread(std::exchange(books.worker_state, nullptr));
  } catch (const ThreadExitUnwind&) {
    park_thread_for_good();
  }
  ++books.gil_depth;
  drain_pending_releases();
  --books.gil_depth;
  PyGILState_Release(books.worker_gilstate);  // destroys the state and lets the lock go
}

EnteredFromPython::EnteredFromPython() noexcept : saved_depth_(tls_books.gil_depth) { tls_books.gil_depth = saved_depth_ + 1; }
EnteredFromPython::~EnteredFromPython() { tls_books.gil_depth = saved_depth_; }

ORVANTI_CATCHES_THREAD_EXIT GilGuard::GilGuard() : books_(tls_books) {
  try {
    if (books_.gil_depth == 0 && books_.released_state != nullptr) {
      // The thread's own state, known to hold no lock: no PyGILState bookkeeping needed.
      restored_ = std::exchange(books_.released_state, nullptr);
      PyEval_RestoreThread(restored_);
    } else if (books_.gil_depth > 0) {
      state_ = PyGILState_Ensure();  // the thread holds the lock, so it has its state
    } else {
      if (PyThreadState* made = make_thread_state_or_park(); made != nullptr) {
        PyEval_RestoreThread(made);
        state_ = PyGILState_UNLOCKED;
      } else {
        state_ = PyGILState_Ensure();
      }
      // A worker's first job: the state just made is kept for the worker's later jobs.
      keeps_state_ = books_.worker_keeps_state && books_.worker_state == nullptr;
    }
  } catch (const ThreadExitUnwind&) {
    park_thread_for_good();
  }
  ++books_.gil_depth;
  drain_pending_releases();
}
GilGuard::~GilGuard() {
  --books_.gil_depth;
  if (restored_ != nullptr) {
    PyEval_SaveThread();
    books_.released_state = restored_;
  } else if (keeps_state_) {
    books_.worker_gilstate = state_;
    books_.worker_state = PyEval_SaveThread();
    books_.released_state = books_.worker_state;
  } else {
    PyGILState_Release(state_);
  }
}

AllowThreads::AllowThreads() noexcept : outer_released_(tls_books.released_state), saved_depth_(tls_books.gil_depth) {
  tls_books.gil_depth = 0;
  saved_ = PyEval_SaveThread();
  tls_books.released_state = saved_;
}
ORVANTI_CATCHES_THREAD_EXIT void call_with_gil(void (*body)(void* context), void* context) {
  GilGuard gil;
  try {
    body(context);
  } catch (const ThreadExitUnwind&) {
    park_thread_for_good();
  }
}

ORVANTI_CATCHES_THREAD_EXIT AllowThreads::~AllowThreads() {
  tls_books.released_state = outer_released_;
  try {
    PyEval_RestoreThread(saved_);
  } catch (const ThreadExitUnwind&) {
    park_thread_for_good();
  }
  tls_books.gil_depth = saved_depth_;
  drain_pending_releases();
}

}  // namespace orvanti::agent::py
