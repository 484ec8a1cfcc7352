#include "agent_runtime/runtime/blocking_pool.h"

#include <system_error>
#include <utility>

namespace orvanti::agent {

BlockingPool::BlockingPool(std::size_t max_threads, WorkerHooks hooks)
    : max_threads_(max_threads == 0 ? 1 : max_threads), hooks_(std::move(hooks)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    if (job.on_dropped) job.on_dropped("the blocking pool has shut down");
    return;
  }
  queue_.push_back(std::move(job));
  // Counting idle workers against the queue keeps two quick submissions from both
  // being promised to the same idle worker.
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    wake_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { worker_loop(); });
  } catch (const std::system_error& e) {
    if (!threads_.empty()) return;  // a running worker will take the job later
    Job dropped = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    if (dropped.on_dropped) dropped.on_dropped(std::string("cannot start a worker thread: ") + e.what());
  }
}

void BlockingPool::worker_loop() {
  if (hooks_.on_start) hooks_.on_start();
  struct ExitHook {
    const WorkerHooks& hooks;
    ~ExitHook() {
      if (hooks.on_exit) hooks.on_exit();
    }
  } exit_hook{hooks_};
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;  // queued jobs are dropped by shutdown(); the exit hook runs unlocked
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job.run();
    } catch (...) {
      // Jobs report their own failures; nothing may unwind out of a worker thread.
    }
    job = Job{};  // release what the job holds before taking the lock again
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::vector<std::thread> threads;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (Job& job : dropped) {
    if (job.on_dropped) job.on_dropped("the blocking pool shut down before the job started");
  }
  for (std::thread& thread : threads) thread.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::idle_thread_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace orvanti::agent
