// Decides, exactly once, between a queued job starting on its worker and its waiter giving
// it up first: a job whose waiter has gone before it started must not start at all (its
// effects would come after the caller was told it was cancelled).
// Thread contract: any thread; shared between the waiter and the job (shared_ptr).
#pragma once

#include <atomic>

namespace orvanti::agent {

class StartClaim {
 public:
  // Worker, before running the job's body: true when the body may run, false when the
  // waiter abandoned the job first (the body is then skipped).
  bool try_start() noexcept { return claim(kStarted); }
  // Waiter, when it stops waiting: true when the job had not started and now never will,
  // false when it is already running (or was already abandoned).
  bool abandon() noexcept { return claim(kAbandoned); }

 private:
  enum State : int { kQueued, kStarted, kAbandoned };
  bool claim(State to) noexcept {
    int expected = kQueued;
    return state_.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
  }
  std::atomic<int> state_{kQueued};
};

}  // namespace orvanti::agent
