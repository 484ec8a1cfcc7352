// Threads that their starter never joins but whose owner must outlive them: the application object
// starts them for work that holds a reference to it, and its destruction waits for every one.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop_shell/app.h"

namespace orvanti::desktop {

class DetachedTasks {
 public:
  DetachedTasks() = default;
  DetachedTasks(const DetachedTasks&) = delete;
  DetachedTasks& operator=(const DetachedTasks&) = delete;
  ~DetachedTasks() { wait_all(); }

  // Any thread. Runs `work` on a detached thread named `name` (cut to the system's 15 bytes);
  // fails with the system's text, running nothing, when no thread can be started.
  VoidResult spawn(const std::string& name, std::function<void()> work) {
    {
      std::lock_guard lock(count_->mutex);
      ++count_->running;
    }
    try {
      std::thread([count = count_, name = name.substr(0, 15), work = std::move(work)]() mutable {
        (void)pthread_setname_np(pthread_self(), name.c_str());
        work();
        // What the work captured goes before the owner may go.
        work = nullptr;
        // The count outlives this object through the thread's own reference, so the notification
        // never touches what a released waiter destroys.
        std::lock_guard lock(count->mutex);
        if (--count->running == 0) count->idle.notify_all();
      }).detach();
    } catch (const std::system_error& error) {
      std::lock_guard lock(count_->mutex);
      if (--count_->running == 0) count_->idle.notify_all();
      return Unexpected{std::string(error.what())};
    }
    return ok();
  }

  // Blocks until every thread started so far, and every one they start meanwhile, has returned.
  // Never on one of those threads.
  void wait_all() {
    std::unique_lock lock(count_->mutex);
    count_->idle.wait(lock, [this] { return count_->running == 0; });
  }

 private:
  struct Count {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;  // guarded by mutex
  };
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

}  // namespace orvanti::desktop
