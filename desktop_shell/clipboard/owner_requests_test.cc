#include "desktop_shell/clipboard/owner_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvanti::desktop {
namespace {

TEST(OwnerRequestQueue, AtMostTheLimitWaitOnTheOwnerAndTheRestStartInOrder) {
  auto queue = OwnerRequestQueue::create(2);
  std::vector<int> started;
  std::vector<OwnerRequestQueue::Finished> finish;
  for (int i = 0; i < 5; ++i) {
    queue->submit([&, i](OwnerRequestQueue::Finished finished) {
      started.push_back(i);
      finish.push_back(std::move(finished));
    });
  }
  EXPECT_EQ(started, (std::vector<int>{0, 1}));
  EXPECT_EQ(queue->waiting(), 3u);

  finish[1]();
  finish[1]();  // a second call (the time-out after the answer) frees no second place
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(queue->in_flight(), 2u);
  OwnerRequestQueue::Finished copy = finish[0];
  copy();
  finish[0]();  // the same request finished through another copy
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(queue->waiting(), 1u);

  for (std::size_t i = 2; i < finish.size(); ++i) finish[i]();
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4}));
  finish.back()();
  EXPECT_EQ(queue->in_flight(), 0u);
  EXPECT_EQ(queue->waiting(), 0u);
}

// Answers at hand (this program owns the clipboard) finish while they start; a long queue of them
// behind a held request drains in a loop once that one finishes, without deepening the stack.
TEST(OwnerRequestQueue, RequestsFinishedAtOnceDrainALongQueue) {
  auto queue = OwnerRequestQueue::create(1);
  OwnerRequestQueue::Finished held;
  queue->submit([&](OwnerRequestQueue::Finished finished) { held = std::move(finished); });
  constexpr int kQueued = 200000;
  int ran = 0;
  for (int i = 0; i < kQueued; ++i) {
    queue->submit([&](OwnerRequestQueue::Finished finished) {
      ++ran;
      finished();
    });
  }
  EXPECT_EQ(ran, 0);
  held();
  EXPECT_EQ(ran, kQueued);
  EXPECT_EQ(queue->in_flight(), 0u);
}

// The exit drops what waits and what comes later; what is in flight may still finish.
TEST(OwnerRequestQueue, TheExitDropsWaitingAndLaterRequestsUnstarted) {
  auto queue = OwnerRequestQueue::create(1);
  OwnerRequestQueue::Finished held;
  queue->submit([&](OwnerRequestQueue::Finished finished) { held = std::move(finished); });
  auto waiting_holds = std::make_shared<int>(0);
  int started = 0;
  queue->submit([&, waiting_holds](OwnerRequestQueue::Finished) { ++started; });
  EXPECT_EQ(waiting_holds.use_count(), 2);
  queue->end();
  EXPECT_EQ(waiting_holds.use_count(), 1);  // released at once
  queue->submit([&](OwnerRequestQueue::Finished) { ++started; });
  held();
  EXPECT_EQ(started, 0);
  EXPECT_EQ(queue->in_flight(), 0u);
  EXPECT_EQ(queue->waiting(), 0u);
}

}  // namespace
}  // namespace orvanti::desktop
