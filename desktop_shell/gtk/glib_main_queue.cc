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
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    // This source is being dispatched and ends with this call.
    source_ = 0;
    scheduled_ = false;
    count = tasks_.size();
    if (count == 0) return;
    // A task may run a nested main loop (a modal dialog). The tasks queued behind it must be able
    // to run from there, and the source being dispatched cannot run again inside its own
    // dispatch: so a fresh source is pending while this one works through the queue.
    scheduled_ = true;
    source_ = g_idle_add_full(G_PRIORITY_DEFAULT, reinterpret_cast<GSourceFunc>(&MainQueue::dispatch), this, nullptr);
  }
  // Only the tasks queued when this pass began: later ones wait for the next pass, so a steady
  // stream of posts never keeps the loop from its other sources.
  for (; count > 0; --count) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;  // a nested loop ran them
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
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
