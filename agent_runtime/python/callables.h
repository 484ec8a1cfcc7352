// The one rule by which the module calls a Python callable: the lock is taken for the call
// alone, and every failure becomes an ordinary answer. Exceptions that must stop the turn
// (KeyboardInterrupt, SystemExit, the module's InternalFault) are the exception to the rule
// on the turn's thread: they are kept in the turn's AbortSlot and TurnAbort is thrown.
// Thread contract: any thread, without the interpreter lock.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/python/gil.h"

namespace orvanti::agent::py {

// Holds the exception that stopped the turn until run_turn can raise it. Written on the
// turn's thread only; read by run_turn after the turn's runtime has shut down.
class AbortSlot {
 public:
  // REQUIRES: gil_held_here(). The first exception kept wins.
  void keep(PyRef type, PyRef value, PyRef traceback);
  bool holds() const { return static_cast<bool>(type_); }
  // Sets the kept exception as the current Python exception. REQUIRES: gil_held_here(), holds().
  void restore();

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

// Thrown on a worker thread when a callable raised InternalFault: it fails that job only.
class JobFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a call is made: the turn's thread (with its AbortSlot) or a worker (no slot).
struct CallSite {
  AbortSlot* abort_slot;  // borrowed; null on worker threads
};

// A str kept for a text that the module passes again and again, and the one-element
// argument tuple that holds it.
struct CachedText {
  std::string text;
  PyRef str;
  PyRef arguments;  // (str,)
};
using CachedTexts = std::vector<CachedText>;

struct JsonReply {
  std::string text;     // the reply, or the spaced failure object when the call raised
  bool raised = false;  // the callable raised (or could not be called)
};

// Calls `callable` with `request` as one str. A str answer is the reply; any other answer
// is the empty text; an exception gives {"ok": false, "error": "<qualname>: <str>"}.
// Takes the lock itself. May throw TurnAbort (turn thread) or JobFault (worker).
JsonReply call_json_callable(PyObject* callable /* borrowed */, const std::string& request, CallSite site);

// The same with a request text that repeats (a stream id, a poll request): the arguments
// made for it are kept in `cached` (touched only with the lock held) and passed again while
// the text stays the same, instead of a new str per call. The reply goes to `reply`, whose
// storage is kept from call to call.
void call_json_callable(PyObject* callable /* borrowed */, const std::string& request, CallSite site,
                        CachedText& cached, JsonReply& reply);

// Calls a yes/no callable with `argument` as one str, or with no argument at all. Only a
// bool, or a NumPy bool scalar whose __bool__ gives a bool, counts; anything else and any
// exception give nullopt (the caller's failure answer). May throw TurnAbort or JobFault.
std::optional<bool> call_truth_callable(PyObject* callable /* borrowed */, const std::optional<std::string>& argument,
                                        CallSite site);

// Calls emit(kind, payload); whatever happens the turn goes on (TurnAbort aside). The str
// of each kind seen is kept in `kinds` (touched only with the lock held) for later events.
void call_event_callable(PyObject* callable /* borrowed */, std::string_view kind, std::string_view payload,
                         CallSite site, CachedTexts& kinds);

// Replaces every surrogate code point, which the encoder passed through as a three-byte
// sequence, with U+FFFD, leaving the rest unchanged.
std::string replace_encoded_surrogates(std::string_view text);

}  // namespace orvanti::agent::py
