/*
 * Tests TaskPool only through spawn() and shutdown(). A two-worker pool runs two tasks at once,
 * and spawn() returns false once the pool is shut down. Shutdown waits for the running task, drops
 * a queued one and destroys its captures. A task that throws has its message written to stderr,
 * and its worker keeps going.
 */
#include "desktop_shell/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace orvanti::desktop {
namespace {

TEST(TaskPool, RunsTasksConcurrentlyAndRefusesAfterShutdown) {
  TaskPool pool(2);
  // Two tasks that each wait for the other can only finish when they run at the same time.
  std::promise<void> first_started;
  std::promise<void> second_started;
  auto a = first_started.get_future().share();
  auto b = second_started.get_future().share();
  std::promise<void> first_done;
  std::promise<void> second_done;
  ASSERT_TRUE(pool.spawn([&] { first_started.set_value(); b.wait(); first_done.set_value(); }));
  ASSERT_TRUE(pool.spawn([&] { second_started.set_value(); a.wait(); second_done.set_value(); }));
  first_done.get_future().wait();
  second_done.get_future().wait();
  // Both tasks have finished, so shutdown() has nothing left to wait for; the spawn() after it
  // must report refusal by returning false.
  pool.shutdown();
  EXPECT_FALSE(pool.spawn([] {}));
}

TEST(TaskPool, ShutdownDropsQueuedTasksAndWaitsForTheRunningOne) {
  TaskPool pool(1);
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::atomic<bool> queued_ran{false};
  ASSERT_TRUE(pool.spawn([&] { started.set_value(); released.wait(); finished = true; }));
  // Destroying a dropped task's captures is how its invocation gets its rejection.
  auto dropped_marker = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped_marker;
  // The capture is the marker's only owner, so `watch` expires only once the pool destroys this
  // queued task.
  ASSERT_TRUE(pool.spawn([&, keep = std::move(dropped_marker)] { queued_ran = true; }));
  started.get_future().wait();
  // The release comes 20 ms later from another thread, so shutdown() starts while the first task
  // is still blocked and must wait for it.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
  });
  pool.shutdown();
  releaser.join();
  EXPECT_TRUE(finished.load());
  // The single worker was busy when shutdown began, so the second task was still queued and must
  // never run.
  EXPECT_FALSE(queued_ran.load());
  EXPECT_TRUE(watch.expired());
}

TEST(TaskPool, ATaskThatThrowsDoesNotStopItsWorker) {
  TaskPool pool(1);
  std::promise<void> ran;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(pool.spawn([] { throw std::runtime_error("boom"); }));
  // With a single worker, this task can only run if that worker survived the exception.
  ASSERT_TRUE(pool.spawn([&] { ran.set_value(); }));
  ran.get_future().wait();
  pool.shutdown();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("boom"), std::string::npos);
}

}  // namespace
}  // namespace orvanti::desktop
