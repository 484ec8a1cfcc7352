#include "agent_runtime/runtime/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "agent_runtime/runtime/thread_cache.h"
#include "agent_runtime/runtime/thread_exit.h"

namespace orvanti::agent {

struct BlockingPool::Shared {
  Shared(WorkerHooks worker_hooks, Closed closed_by_host)
      : hooks(std::move(worker_hooks)), closed(std::move(closed_by_host)) {}
  const WorkerHooks hooks;
  const Closed closed;
  std::mutex mutex;
  std::condition_variable wake;      // a job was queued, or the pool is stopping
  std::condition_variable all_left;  // the last worker left
  std::deque<Job> queue;             // guarded by mutex
  std::size_t workers = 0;           // guarded by mutex: serving the pool, hooks included
  std::size_t idle = 0;              // guarded by mutex: workers waiting for a job
  bool stopping = false;             // guarded by mutex

  bool host_closed() const { return closed && closed(); }
};

namespace {

void drop_all(std::deque<BlockingPool::Job>& jobs, const std::string& reason) {
  for (BlockingPool::Job& job : jobs) {
    if (job.on_dropped) job.on_dropped(reason);
  }
}

constexpr const char* kClosedReason = "the blocking pool was closed before the job started";

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, WorkerHooks hooks, Closed closed)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      shared_(std::make_shared<Shared>(std::move(hooks), std::move(closed))) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
  Shared& s = *shared_;
  std::unique_lock lock(s.mutex);
  if (s.stopping) {
    lock.unlock();
    if (job.on_dropped) job.on_dropped("the blocking pool has shut down");
    return;
  }
  if (s.host_closed()) {
    lock.unlock();
    if (job.on_dropped) job.on_dropped(kClosedReason);
    return;
  }
  s.queue.push_back(std::move(job));
  // Counting idle workers against the queue keeps two quick submissions from both being
  // promised to the same idle worker.
  if (s.idle >= s.queue.size() || s.workers >= max_threads_) {
    s.wake.notify_one();
    return;
  }
  ++s.workers;
  lock.unlock();
  std::string error;
  auto leave = [shared = shared_] {
    std::lock_guard guard(shared->mutex);
    if (--shared->workers == 0) shared->all_left.notify_all();
  };
  if (run_on_cached_thread([shared = shared_] { worker_loop(shared); }, std::move(leave), error)) return;
  lock.lock();
  --s.workers;
  if (s.workers > 0) return;  // a running worker will take the queued jobs later
  // No worker at all: nothing would ever run what is queued (shutdown, if it has begun,
  // already took its jobs and waits for the count to reach zero).
  std::deque<Job> dropped;
  dropped.swap(s.queue);
  s.all_left.notify_all();
  lock.unlock();
  drop_all(dropped, "cannot start a worker thread: " + error);
}

void BlockingPool::worker_loop(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  if (s.hooks.on_start) s.hooks.on_start();
  {
    std::unique_lock lock(s.mutex);
    for (;;) {
      ++s.idle;
      s.wake.wait(lock, [&s] { return s.stopping || !s.queue.empty(); });
      --s.idle;
      if (s.stopping) break;  // queued jobs are dropped by shutdown()
      if (s.host_closed()) {
        // Stay in the pool for shutdown(), which the owner may never reach, and run nothing:
        // submit() queues nothing more.
        std::deque<Job> dropped;
        dropped.swap(s.queue);
        lock.unlock();
        drop_all(dropped, kClosedReason);
        dropped.clear();  // release what the jobs hold before taking the lock again
        lock.lock();
        continue;
      }
      Job job = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      try {
        job.run();
      } catch (const ThreadExitUnwind&) {
        throw;
      } catch (...) {
        // Jobs report their own failures; nothing may unwind out of a worker thread.
      }
      job = Job{};  // release what the job holds before taking the lock again
      lock.lock();
    }
  }
  if (s.hooks.on_exit) s.hooks.on_exit();
  // The worker leaves the count once its thread is parked again (the cache runs `leave`).
}

void BlockingPool::shutdown() {
  Shared& s = *shared_;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    dropped.swap(s.queue);
  }
  s.wake.notify_all();
  drop_all(dropped, "the blocking pool shut down before the job started");
  std::unique_lock lock(s.mutex);
  s.all_left.wait(lock, [&s] { return s.workers == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->workers;
}

std::size_t BlockingPool::idle_thread_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle;
}

}  // namespace orvanti::agent
