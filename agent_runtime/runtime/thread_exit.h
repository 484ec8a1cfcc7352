// The unwind by which a thread is ended from the inside (pthread_exit). CPython 3.10 to
// 3.13 end a thread that asks for the interpreter lock while the interpreter finalizes
// this way. Code that catches every exception must let this one pass (or never return
// from its handler): a handler that ends without rethrowing it aborts the process, and so
// does a noexcept frame that it reaches.
#pragma once

#include <cxxabi.h>

namespace orvanti::agent {

using ThreadExitUnwind = abi::__forced_unwind;

}  // namespace orvanti::agent

// For a function that catches ThreadExitUnwind where it can arrive: the unwind carries no
// C++ object, so the handler's reference is bound to null, which is how the runtime hands
// it over and not a fault of ours; the null-reference check would report it all the same.
#define ORVANTI_CATCHES_THREAD_EXIT __attribute__((no_sanitize("null")))
