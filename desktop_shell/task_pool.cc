// Worker threads for the commands' async tasks.
#include "desktop_shell/task_pool.h"

#include <cstdio>
#include <exception>

namespace orvanti::desktop {

TaskPool::TaskPool(unsigned workers) {
  // Zero is raised to one, so queued tasks always have a thread to run them.
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  // Notified after the lock is released, so the woken worker does not block on it at once.
  wake_.notify_one();
  return true;
}

void TaskPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Swapping out the queue makes every worker find it empty and return after its current task.
    dropped.swap(queue_);
  }
  wake_.notify_all();
  // Dropped tasks are destroyed here, outside the lock: their captures may answer invocations.
  dropped.clear();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // This is reached empty only once stopping_ is set, because the wait wakes only on stopping_
      // or a non-empty queue.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Exceptions are caught here, because one escaping a std::thread would terminate the process.
    try {
      task();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "[tasks] task failed: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "[tasks] task failed\n");
    }
  }
}

}  // namespace orvanti::desktop
