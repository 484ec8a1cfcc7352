// The process's parked threads, shared by every BlockingPool so that turns, each with a
// pool of its own, do not pay for creating threads: a task runs on a parked thread when
// one is free, else on a new one; a thread parks after its task and ends after some idle
// seconds. Thread contract: any thread. The cache is never destroyed (threads may still be
// parked at exit), and a child made by fork() starts with an empty one.
#pragma once

#include <functional>
#include <string>

namespace orvanti::agent {

// Runs `task` on a parked or a new thread, then `then` once the thread already counts as
// parked again (so whoever `then` tells that the task is over finds the thread free), and
// returns true; returns false with the reason in `error` when no thread could be made
// (neither runs then).
bool run_on_cached_thread(std::function<void()> task, std::function<void()> then, std::string& error);

}  // namespace orvanti::agent
