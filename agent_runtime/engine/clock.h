// The engine's sense of time and chance: a monotonic clock that can also sleep and wait for
// a tool job, and a source of fair coin flips. Real ones for run_turn, scripted ones for
// tests, so a test can step time and force every ordering. Used on the turn's thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "agent_runtime/engine/host_interfaces.h"

namespace orvanti::agent {

using MonoTime = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonoTime now() = 0;
  // The same clock as of the system's last timer tick: up to a few milliseconds behind
  // now(), and much cheaper to read. For intervals where that lag does not matter.
  virtual MonoTime coarse_now() { return now(); }
  // Returns at `deadline` (at once when it has passed).
  virtual void sleep_until(MonoTime deadline) = 0;
  // Returns true as soon as `wakeup` is notified, false once `deadline` has passed.
  virtual bool wait_for_wakeup(Wakeup& wakeup, MonoTime deadline) = 0;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // True and false with equal odds.
  virtual bool coin_flip() = 0;
};

// What a turn runs on besides its context: borrowed for the whole turn.
struct TurnEnvironment {
  MonotonicClock& clock;
  RandomSource& random;
};

// std::chrono::steady_clock (CLOCK_MONOTONIC), real sleeps and real waits; coarse_now() reads
// CLOCK_MONOTONIC_COARSE. Stateless; any thread.
MonotonicClock& steady_monotonic_clock();
// A fresh generator seeded from the system's entropy; one per turn.
std::unique_ptr<RandomSource> make_seeded_random();

// Whole milliseconds from `from` to `to`, truncated; 0 when `to` is not later.
std::uint64_t elapsed_ms(MonoTime from, MonoTime to);
// `at` plus `ms` milliseconds; the clock's last instant when that cannot be represented.
MonoTime add_ms_saturating(MonoTime at, std::uint64_t ms);

}  // namespace orvanti::agent
