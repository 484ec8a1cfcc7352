#include "agent_runtime/runtime/thread_cache.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "agent_runtime/runtime/thread_exit.h"

namespace orvanti::agent {
namespace {

constexpr auto kParkedFor = std::chrono::seconds(10);

struct Task {
  std::function<void()> run;
  std::function<void()> then;
};

struct Cache {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Task> tasks;  // guarded by mutex
  std::size_t parked = 0;                   // guarded by mutex: threads waiting for a task
};

std::atomic<Cache*> current_cache{nullptr};

// After fork() only the forking thread exists: the old cache (its mutex perhaps held) is
// left behind and the child starts afresh.
void reset_in_child() { current_cache.store(new Cache(), std::memory_order_release); }

Cache& cache() {
  static const bool registered = [] {
    current_cache.store(new Cache(), std::memory_order_release);
    pthread_atfork(nullptr, nullptr, &reset_in_child);
    return true;
  }();
  (void)registered;
  return *current_cache.load(std::memory_order_acquire);
}

// Not noexcept: a thread ended from the inside unwinds through here.
void run_quietly(std::function<void()>& task) {
  try {
    if (task) task();
  } catch (const ThreadExitUnwind&) {
    throw;
  } catch (...) {
    // Tasks report their own failures; nothing may unwind out of a thread.
  }
  task = nullptr;  // release what the task holds before parking
}

void thread_main(Cache* cache, Task task) {
  for (;;) {
    run_quietly(task.run);
    std::unique_lock lock(cache->mutex);
    ++cache->parked;
    lock.unlock();
    run_quietly(task.then);
    lock.lock();
    const bool got = cache->wake.wait_for(lock, kParkedFor, [cache] { return !cache->tasks.empty(); });
    --cache->parked;
    if (!got) return;
    task = std::move(cache->tasks.front());
    cache->tasks.pop_front();
  }
}

}  // namespace

bool run_on_cached_thread(std::function<void()> run, std::function<void()> then, std::string& error) {
  Task task{std::move(run), std::move(then)};
  Cache& c = cache();
  {
    std::lock_guard lock(c.mutex);
    // Counting parked threads against the queue keeps two quick calls from both being
    // promised to the same parked thread.
    if (c.parked > c.tasks.size()) {
      c.tasks.push_back(std::move(task));
      c.wake.notify_one();
      return true;
    }
  }
  try {
    std::thread(thread_main, &c, std::move(task)).detach();
    return true;
  } catch (const std::system_error& e) {
    error = e.what();
    return false;
  }
}

}  // namespace orvanti::agent
