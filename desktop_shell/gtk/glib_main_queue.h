// Work posted to the GLib main loop from any thread, and the main-thread check that every GTK and
// WebKit call goes through. post(): any thread. close(): main thread, once the loop has ended.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "common/expected.h"

namespace orvanti::desktop {

// Records the calling thread as the main thread. Called once, before any GTK call.
void mark_main_thread();
bool on_main_thread();
// Aborts with `what` in the message when called off the main thread. A WebKit call from another
// thread does not fail visibly, so every such call is guarded by this check, in every build.
void require_main_thread(const char* what);

class MainQueue {
 public:
  MainQueue() = default;
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Runs `task` on the main thread later, in posting order. False once closed.
  bool post(std::function<void()> task);
  // Refuses further tasks and destroys the pending ones unrun (their waiters are released).
  void close();

  // Runs `fn` on the main thread and waits for its result: at once when already there. Fails when
  // the loop has ended before `fn` could run.
  template <class T>
  Expected<T> call(std::function<Expected<T>()> fn) {
    if (on_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<Expected<T>>>();
    auto result = promise->get_future();
    // The task owns the only reference to the promise: a task dropped unrun breaks it, which
    // releases the waiter below.
    if (!post([promise = std::move(promise), fn = std::move(fn)] { promise->set_value(fn()); })) {
      return Unexpected{"the application has ended"};
    }
    try {
      return result.get();
    } catch (const std::future_error&) {
      return Unexpected{"the application has ended"};
    }
  }

 private:
  static int dispatch(void* self);
  void run_pending();

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  bool scheduled_ = false;                   // guarded by mutex_
  bool closed_ = false;                      // guarded by mutex_
  unsigned source_ = 0;                      // guarded by mutex_
};

}  // namespace orvanti::desktop
