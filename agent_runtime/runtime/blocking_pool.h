// The turn's blocking pool: worker threads for calls that may block for long (tool
// executions), taken on demand up to a limit from the process's parked threads
// (thread_cache.h) and handed back there at shutdown, once each has finished.
// Thread contract: submit() from any thread until shutdown(); shutdown() once, from the
// owner's thread, and never from a worker. No job runs after shutdown() has returned, nor
// starts once the host has closed the pool (see Closed).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace orvanti::agent {

class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;

  // A unit of work. It runs on a worker, or, when it cannot run at all, `on_dropped` is
  // called instead (on the submitting or the shutting-down thread) with the reason.
  struct Job {
    std::function<void()> run;
    std::function<void(const std::string& reason)> on_dropped;
  };

  // Run by each worker thread on itself: once before its first job, once after its last.
  // They let a host keep per-thread state warm across jobs instead of building it per job.
  struct WorkerHooks {
    std::function<void()> on_start;
    std::function<void()> on_exit;
  };

  // Asked, with the pool's mutex held, before a job is queued and before a worker takes
  // one: once it answers true the pool starts no worker and hands out no job, and drops
  // each instead (on_dropped), the queued ones included. For a host under which no job may
  // run any more, whose owner may never get to shutdown(). It must answer at once without
  // taking a lock, and never go back to false.
  using Closed = std::function<bool()>;

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads, WorkerHooks hooks = {}, Closed closed = {});
  ~BlockingPool();  // shuts down if the owner has not
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Hands `job` to an idle worker, or to a new worker while there are fewer than the
  // limit, or queues it for the next free worker; drops it once the pool is closed. Exceptions thrown by `job.run` are the
  // job's own business: a run that throws is treated as a bug in the job and swallowed.
  void submit(Job job);

  // Waits for every running job (abandoned ones too), drops the jobs still queued
  // (calling their on_dropped) and waits until every worker has run its exit hook and
  // left the pool.
  void shutdown();

  std::size_t thread_count() const;       // workers serving this pool
  std::size_t idle_thread_count() const;  // ...of which waiting for a job

 private:
  struct Shared;  // the queue and counts, shared with the workers, which may outlive *this
  static void worker_loop(const std::shared_ptr<Shared>& shared);

  const std::size_t max_threads_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace orvanti::agent
