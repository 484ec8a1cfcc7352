#include "agent_runtime/runtime/blocking_pool.h"
#include "agent_runtime/runtime/start_claim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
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
  std::counting_semaphore<6> permits(0);  // one per job allowed to finish
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  for (int i = 0; i < 6; ++i) {
    pool.submit({[&] {
                   const int now = ++running;
                   int most = most_running.load();
                   while (now > most && !most_running.compare_exchange_weak(most, now)) {
                   }
                   ++started;
                   permits.acquire();
                   --running;
                   ++finished;
                 },
                 {}});
  }
  // Four run at once on four new threads; the other two wait in the queue.
  EXPECT_EQ(pool.thread_count(), 4u);
  while (started.load() < 4) std::this_thread::yield();
  // One job may finish: its worker, not a new thread, takes the first queued job.
  permits.release();
  while (finished.load() < 1 || started.load() < 5) std::this_thread::yield();
  EXPECT_EQ(pool.thread_count(), 4u);
  EXPECT_EQ(pool.idle_thread_count(), 0u);
  permits.release(5);
  while (finished.load() < 6) std::this_thread::yield();
  EXPECT_EQ(most_running.load(), 4);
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
  pool.submit({[&] {
                 running = true;
                 gate.wait();
                 // Still busy when shutdown starts joining: shutdown must wait for it.
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 first_finished = true;
               },
               {}});
  // The running job goes on only once shutdown has dropped the queued one, so the worker
  // can never pick the queued job up first, however the threads are scheduled.
  pool.submit({[] { ADD_FAILURE() << "a queued job ran after shutdown"; },
               [&](const std::string& reason) {
                 dropped.push_back(reason);
                 gate.open();
               }});
  while (!running.load()) std::this_thread::yield();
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

TEST(BlockingPoolTest, EachWorkerRunsItsHooksOnItselfAroundItsJobs) {
  std::mutex mutex;
  std::vector<std::thread::id> started;
  std::vector<std::thread::id> exited;
  std::vector<std::thread::id> ran_on;
  BlockingPool::WorkerHooks hooks;
  hooks.on_start = [&] {
    std::lock_guard lock(mutex);
    started.push_back(std::this_thread::get_id());
  };
  hooks.on_exit = [&] {
    std::lock_guard lock(mutex);
    exited.push_back(std::this_thread::get_id());
  };
  BlockingPool pool(2, hooks);
  Gate gate;
  std::atomic<int> running{0};
  for (int i = 0; i < 2; ++i) {
    pool.submit({[&] {
                   {
                     std::lock_guard lock(mutex);
                     // The hook ran on this very thread before its first job.
                     EXPECT_NE(std::find(started.begin(), started.end(), std::this_thread::get_id()), started.end());
                     EXPECT_TRUE(exited.empty());
                     ran_on.push_back(std::this_thread::get_id());
                   }
                   ++running;
                   gate.wait();
                 },
                 {}});
  }
  while (running.load() < 2) std::this_thread::yield();
  gate.open();
  pool.shutdown();
  std::sort(started.begin(), started.end());
  std::sort(exited.begin(), exited.end());
  std::sort(ran_on.begin(), ran_on.end());
  EXPECT_EQ(started.size(), 2u);
  EXPECT_EQ(started, exited);
  EXPECT_EQ(started, ran_on);
}

std::size_t threads_in_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Runs `width` jobs at once on a fresh pool, each held until all have started.
void run_pool_of(int width) {
  BlockingPool pool;
  Gate gate;
  std::atomic<int> started{0};
  for (int i = 0; i < width; ++i) {
    pool.submit({[&] {
                   if (++started == width) gate.open();
                   gate.wait();
                 },
                 {}});
  }
  while (started.load() < width) std::this_thread::yield();
  EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(width));
  pool.shutdown();
}

TEST(BlockingPoolTest, PoolsOneAfterAnotherReuseTheSameThreads) {
  run_pool_of(4);
  const std::size_t before = threads_in_process();
  for (int i = 0; i < 10; ++i) run_pool_of(4);
  EXPECT_LE(threads_in_process(), before);
}

// A job whose waiter gave up before a worker took it is skipped; one already running when
// its waiter gives up runs to its end.
TEST(BlockingPoolTest, AJobAbandonedBeforeItStartsIsSkipped) {
  BlockingPool pool(1);
  Gate hold_worker;
  Gate second_running;
  std::atomic<bool> worker_busy{false};
  std::atomic<bool> queued_body_ran{false};
  std::atomic<bool> running_body_finished{false};
  pool.submit({[&] {
                 worker_busy = true;
                 hold_worker.wait();
               },
               {}});
  while (!worker_busy.load()) std::this_thread::yield();

  auto queued = std::make_shared<StartClaim>();
  pool.submit({[&, queued] {
                 if (queued->try_start()) queued_body_ran = true;
               },
               {}});
  EXPECT_TRUE(queued->abandon());  // still queued behind the busy worker

  auto running = std::make_shared<StartClaim>();
  pool.submit({[&, running] {
                 if (!running->try_start()) return;
                 second_running.open();
                 hold_worker.wait();
                 running_body_finished = true;
               },
               {}});
  hold_worker.open();
  second_running.wait();  // one worker, first in first out: the abandoned job was taken before
  EXPECT_FALSE(running->abandon());
  pool.shutdown();
  EXPECT_FALSE(queued_body_ran.load());
  EXPECT_TRUE(running_body_finished.load());
}

// A host under which no job may run any more (its interpreter exiting) closes the pool:
// however many jobs come, it starts no thread for them, and the running one still ends.
TEST(BlockingPoolTest, AClosedPoolStartsNoThreadForNewJobs) {
  std::atomic<bool> closed{false};
  BlockingPool pool(BlockingPool::kDefaultMaxThreads, {}, [&closed] { return closed.load(); });
  Gate gate;
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  pool.submit({[&] {
                 running = true;
                 gate.wait();
                 finished = true;
               },
               {}});
  while (!running.load()) std::this_thread::yield();
  closed = true;
  std::vector<std::string> dropped;  // on_dropped runs on the submitting thread here
  for (int i = 0; i < 8; ++i) {
    pool.submit({[] { ADD_FAILURE() << "a job ran after the pool was closed"; },
                 [&](const std::string& reason) { dropped.push_back(reason); }});
  }
  EXPECT_EQ(pool.thread_count(), 1u);
  EXPECT_EQ(dropped, std::vector<std::string>(8, "the blocking pool was closed before the job started"));
  gate.open();
  pool.shutdown();
  EXPECT_TRUE(finished.load());
}

// Jobs queued before the pool was closed are dropped by the worker that would have taken
// them, without waiting for a shutdown that the owner may never reach.
TEST(BlockingPoolTest, AClosedPoolDropsTheJobsQueuedBeforeIt) {
  std::atomic<bool> closed{false};
  BlockingPool pool(1, {}, [&closed] { return closed.load(); });
  Gate gate;
  std::atomic<bool> running{false};
  pool.submit({[&] {
                 running = true;
                 gate.wait();
               },
               {}});
  while (!running.load()) std::this_thread::yield();
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
  for (int i = 0; i < 3; ++i) pool.submit({[&] { ++ran; }, [&](const std::string&) { ++dropped; }});
  closed = true;
  gate.open();
  while (ran.load() + dropped.load() < 3) std::this_thread::yield();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(dropped.load(), 3);
  EXPECT_EQ(pool.thread_count(), 1u);
  pool.shutdown();
}

}  // namespace
}  // namespace orvanti::agent
