#include "agent_runtime/engine/clock.h"

#include <chrono>

#include <gtest/gtest.h>

namespace orvanti::agent {
namespace {

TEST(SteadyMonotonicClock, CoarseReadingSharesTheOriginAndNeverLeads) {
  MonotonicClock& clock = steady_monotonic_clock();
  for (int i = 0; i < 1000; ++i) {
    const MonoTime before = clock.now();
    const MonoTime coarse = clock.coarse_now();
    const MonoTime after = clock.now();
    EXPECT_LE(coarse, after);
    // The kernel's timer tick is a few milliseconds at most; a second means another origin.
    EXPECT_LT(before - coarse, std::chrono::seconds(1));
  }
}

TEST(SeededRandom, EveryBitOfEachDrawIsAFairFlip) {
  // Over 64 draws' worth of flips in each of 32 positions: a flip stuck at one value, or a
  // draw whose bits are never refilled, leaves one side far below half.
  auto random = make_seeded_random();
  int heads[32] = {};
  constexpr int kRounds = 2048;
  for (int round = 0; round < kRounds; ++round) {
    for (int& count : heads) count += random->coin_flip() ? 1 : 0;
  }
  for (int position = 0; position < 32; ++position) {
    // Six standard deviations either side of half.
    EXPECT_GT(heads[position], kRounds / 2 - 140) << "flip " << position << " of each 32";
    EXPECT_LT(heads[position], kRounds / 2 + 140) << "flip " << position << " of each 32";
  }
}

}  // namespace
}  // namespace orvanti::agent
