#include "agent_runtime/engine/clock.h"

#include <time.h>

#include <limits>
#include <random>

namespace orvanti::agent {
namespace {

class SteadyClock final : public MonotonicClock {
 public:
  MonoTime now() override { return std::chrono::steady_clock::now(); }
  MonoTime coarse_now() override {
    // steady_clock counts CLOCK_MONOTONIC from its own origin, which the coarse reading shares.
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return now();
    return MonoTime(std::chrono::duration_cast<MonoTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                   std::chrono::nanoseconds(ts.tv_nsec)));
  }
  void sleep_until(MonoTime deadline) override {
    // Sleeping through a Wakeup nobody notifies keeps the one waiting primitive in use.
    Wakeup never;
    wait_for_wakeup(never, deadline);
  }
  bool wait_for_wakeup(Wakeup& wakeup, MonoTime deadline) override {
    // Waits in slices so a far deadline never reaches the platform's timed wait.
    for (;;) {
      const MonoTime slice_end = add_ms_saturating(now(), kLongestSliceMs);
      if (deadline <= slice_end) return wakeup.wait_until(deadline);
      if (wakeup.wait_until(slice_end)) return true;
    }
  }

 private:
  static constexpr std::uint64_t kLongestSliceMs = 3'600'000;
};

class SeededRandom final : public RandomSource {
 public:
  SeededRandom() : engine_(std::random_device{}()) {}
  // Every bit of a draw is a fair flip: one draw serves 32 of them.
  bool coin_flip() override {
    if (bits_left_ == 0) {
      bits_ = engine_();
      bits_left_ = 32;
    }
    const bool heads = (bits_ & 1u) != 0;
    bits_ >>= 1;
    --bits_left_;
    return heads;
  }

 private:
  std::mt19937 engine_;
  std::uint_fast32_t bits_ = 0;
  int bits_left_ = 0;
};

}  // namespace

MonotonicClock& steady_monotonic_clock() {
  static SteadyClock clock;
  return clock;
}

std::unique_ptr<RandomSource> make_seeded_random() { return std::make_unique<SeededRandom>(); }

std::uint64_t elapsed_ms(MonoTime from, MonoTime to) {
  if (to <= from) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

MonoTime add_ms_saturating(MonoTime at, std::uint64_t ms) {
  using Duration = MonoTime::duration;
  const MonoTime last = MonoTime::max();
  // Room left before the clock's last instant, in whole milliseconds.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(last - at).count();
  if (room < 0 || ms >= static_cast<std::uint64_t>(room)) return last;
  return at + std::chrono::duration_cast<Duration>(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
}

}  // namespace orvanti::agent
