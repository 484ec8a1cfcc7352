// Main-thread posting on the default GLib main context.
#include "desktop_shell/gtk/glib_main_queue.h"

#include <glib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

namespace orvanti::desktop {
namespace {
std::atomic<std::thread::id> main_thread_id{};
}

void mark_main_thread() { main_thread_id = std::this_thread::get_id(); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void require_main_thread(const char* what) {
  if (on_main_thread()) return;
  std::fprintf(stderr, "fatal: %s called off the main thread\n", what);
  std::abort();
}

MainQueue::~MainQueue() { close(); }

bool MainQueue::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  tasks_.push_back(std::move(task));
  if (!scheduled_) {
    scheduled_ = true;
    // g_idle_add is safe from any thread on the default context.
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainQueue::dispatch), this, nullptr);
  }
  return true;
}

int MainQueue::dispatch(void* self) {
  static_cast<MainQueue*>(self)->run_pending();
  return G_SOURCE_REMOVE;
}

void MainQueue::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    scheduled_ = false;
    source_ = 0;
  }
  for (auto& task : batch) {
    // No exception may unwind into GLib's dispatch.
    try {
      task();
    } catch (const std::exception& error) {
      std::fprintf(stderr, "[app] main-thread task failed: %s\n", error.what());
    } catch (...) {
      std::fprintf(stderr, "[app] main-thread task failed\n");
    }
  }
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
    if (source_ != 0) g_source_remove(source_);
    source_ = 0;
    scheduled_ = false;
  }
  // Destroyed outside the lock: a task's captures may post again (refused) or wake a waiter.
  dropped.clear();
}

}  // namespace orvanti::desktop
