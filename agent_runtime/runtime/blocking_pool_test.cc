#include "agent_runtime/runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace orvanti::agent {
namespace {

// A gate that jobs wait on until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(BlockingPoolTest, BlockedJobsEachGetTheirOwnWorkerUpToTheLimit) {
  BlockingPool pool(4);
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 6; ++i) {
    pool.submit({[&] {
                   ++started;
                   gate.wait();
                   ++finished;
                 },
                 {}});
  }
  // Four run at once on four new threads; the other two wait in the queue.
  while (started.load() < 4) std::this_thread::yield();
  EXPECT_EQ(pool.thread_count(), 4u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(started.load(), 4);
  gate.open();
  while (finished.load() < 6) std::this_thread::yield();
  EXPECT_EQ(pool.thread_count(), 4u);
  pool.shutdown();
}

TEST(BlockingPoolTest, IdleWorkersAreReusedInsteadOfStartingNewOnes) {
  BlockingPool pool;
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    pool.submit({[&] { ++done; }, {}});
    // A worker is idle again only once it is back waiting, a little after its job ends.
    while (done.load() <= i || pool.idle_thread_count() == 0) std::this_thread::yield();
  }
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPoolTest, ShutdownWaitsForRunningJobsAndDropsQueuedOnes) {
  BlockingPool pool(1);
  Gate gate;
  std::atomic<bool> running{false};
  std::atomic<bool> first_finished{false};
  std::vector<std::string> dropped;
  std::mutex dropped_mutex;
  pool.submit({[&] {
                 running = true;
                 gate.wait();
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 first_finished = true;
               },
               {}});
  pool.submit({[] { ADD_FAILURE() << "a queued job ran after shutdown"; },
               [&](const std::string& reason) {
                 std::lock_guard lock(dropped_mutex);
                 dropped.push_back(reason);
               }});
  while (!running.load()) std::this_thread::yield();
  gate.open();
  pool.shutdown();
  // The running job, though nobody waits for its result, finished before shutdown returned.
  EXPECT_TRUE(first_finished.load());
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0], "the blocking pool shut down before the job started");
}

TEST(BlockingPoolTest, SubmitAfterShutdownDropsTheJob) {
  BlockingPool pool;
  pool.shutdown();
  std::string reason;
  pool.submit({[] { ADD_FAILURE() << "ran after shutdown"; }, [&](const std::string& r) { reason = r; }});
  EXPECT_EQ(reason, "the blocking pool has shut down");
  pool.shutdown();  // a second shutdown is harmless
}

TEST(BlockingPoolTest, AThrowingJobDoesNotTakeItsWorkerDown) {
  BlockingPool pool(1);
  std::atomic<bool> second_ran{false};
  pool.submit({[] { throw std::runtime_error("job bug"); }, {}});
  pool.submit({[&] { second_ran = true; }, {}});
  while (!second_ran.load()) std::this_thread::yield();
  EXPECT_EQ(pool.thread_count(), 1u);
}

}  // namespace
}  // namespace orvanti::agent
