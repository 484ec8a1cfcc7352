#include "desktop_shell/gtk/glib_main_queue.h"

#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "desktop_shell/gtk/gtk_app.h"

namespace orvanti::desktop {
namespace {

// Runs the default main context until `done` or two seconds have passed.
void spin_until(const std::function<bool()>& done) {
  const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
}

TEST(MainQueue, TasksFromOtherThreadsRunOnTheMainThreadInOrder) {
  mark_main_thread();
  MainQueue queue;
  std::vector<int> ran;
  bool all_on_main = true;
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(queue.post([&, i] {
        all_on_main = all_on_main && on_main_thread();
        ran.push_back(i);
      }));
    }
  });
  poster.join();
  spin_until([&] { return ran.size() == 50; });
  ASSERT_EQ(ran.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[i], i);
  EXPECT_TRUE(all_on_main);
}

// A task that runs a nested loop (as a modal dialog does) must not hold up the tasks queued
// behind it: those may be what ends the nested loop.
TEST(MainQueue, TasksQueuedBehindANestedLoopRunInsideIt) {
  mark_main_thread();
  MainQueue queue;
  GMainLoop* nested = g_main_loop_new(nullptr, FALSE);
  bool gave_up = false;
  std::vector<std::string> ran;
  ASSERT_TRUE(queue.post([&] {
    ran.push_back("dialog opens");
    // The test's bound: a nested loop still running after ten seconds is ended here.
    struct Bound {
      GMainLoop* loop;
      bool* gave_up;
    } bound{nested, &gave_up};
    const guint timer = g_timeout_add_seconds(10, [](gpointer data) -> gboolean {
      auto* b = static_cast<Bound*>(data);
      *b->gave_up = true;
      g_main_loop_quit(b->loop);
      return G_SOURCE_REMOVE;
    }, &bound);
    g_main_loop_run(nested);
    if (!gave_up) g_source_remove(timer);
    ran.push_back("dialog closed");
  }));
  ASSERT_TRUE(queue.post([&] {
    ran.push_back("answer");
    g_main_loop_quit(nested);
  }));
  spin_until([&] { return ran.size() == 3; });
  g_main_loop_unref(nested);
  EXPECT_FALSE(gave_up) << "the task behind the nested loop waited for it";
  EXPECT_EQ(ran, (std::vector<std::string>{"dialog opens", "answer", "dialog closed"}));
}

TEST(MainQueue, CallFromAWorkerWaitsForTheMainThreadAndCloseReleasesWaiters) {
  mark_main_thread();
  MainQueue queue;
  Expected<int> answered = Unexpected{"not yet"};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    answered = queue.call<int>([]() -> Expected<int> { return on_main_thread() ? 42 : -1; });
    finished = true;
  });
  spin_until([&] { return finished.load(); });
  worker.join();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, 42);

  // A waiter whose task never runs because the loop ended is released with an error.
  std::atomic<bool> posted{false};
  Expected<int> released = 0;
  std::thread waiter([&] {
    posted = true;
    released = queue.call<int>([]() -> Expected<int> { return 7; });
  });
  while (!posted) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.close();
  waiter.join();
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error(), "the application has ended");
  EXPECT_FALSE(queue.post([] {}));
}

TEST(MainThreadCheckDeathTest, AToolkitCallOffTheMainThreadAborts) {
  mark_main_thread();
  EXPECT_DEATH(
      {
        std::thread other([] { require_main_thread("webkit_web_view_load_uri"); });
        other.join();
      },
      "fatal: webkit_web_view_load_uri called off the main thread");
}

TEST(RestartCurrentProcess, StartsTheSameProgramAnewWithTheGivenArguments) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // This test program, started anew, lists this very test and exits with 0.
    const std::string error = restart_current_process(
        current_program_path(), {"restarted", "--gtest_list_tests", "--gtest_filter=RestartCurrentProcess.*"});
    std::fprintf(stderr, "%s\n", error.c_str());
    ::_exit(42);
  }
  ::close(out[1]);
  std::string listed;
  char buffer[512];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) listed.append(buffer, static_cast<size_t>(got));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(listed.find("StartsTheSameProgramAnewWithTheGivenArguments"), std::string::npos) << listed;
}

}  // namespace
}  // namespace orvanti::desktop
