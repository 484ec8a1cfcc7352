// The async runtime of the commands: a fixed set of worker threads running posted tasks.
// Any thread: spawn(). The destructor (owner's thread) drops queued tasks and joins the workers,
// so a task must not wait for something only the destroying thread can give.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvanti::desktop {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Runs `task` later on another thread; false when no more tasks are accepted.
  virtual bool spawn(std::function<void()> task) = 0;
};

class TaskPool : public TaskRunner {
 public:
  explicit TaskPool(unsigned workers);
  ~TaskPool() override;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  bool spawn(std::function<void()> task) override;
  // Stops accepting tasks, drops the queued ones and waits for the running ones.
  void shutdown();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace orvanti::desktop
