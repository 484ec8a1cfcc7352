// Runs under a virtual display (registered with xvfb-run): the GTK application's own contract.
#include "desktop_shell/gtk/gtk_app.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace orvanti::desktop {
namespace {

struct Recorded {
  std::vector<std::string> events;
  void operator()(App&, const RunEvent& event) {
    if (std::holds_alternative<ReadyEvent>(event)) events.push_back("ready");
    if (auto* destroyed = std::get_if<WindowDestroyedEvent>(&event)) events.push_back("destroyed " + destroyed->label);
    if (auto* exit = std::get_if<ExitRequestedEvent>(&event)) events.push_back("exit " + std::to_string(exit->code));
  }
};

std::unique_ptr<RunnableApp> build(SetupHook setup) {
  GtkAppBuilder builder(nullptr);
  builder.setup(std::move(setup));
  auto app = builder.build(AppContext{});
  EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
  return app ? std::move(*app) : nullptr;
}

TEST(GtkApp, TheFirstExitRequestWinsAndIsDeliveredBeforeTheLoopEnds) {
  Recorded recorded;
  auto app = build([](App& running) {
    running.request_exit(3);
    running.request_exit(5);
    running.request_restart();
    return ok();
  });
  ASSERT_TRUE(app);
  const RunOutcome outcome = app->run(std::ref(recorded));
  EXPECT_EQ(outcome.code, 3);
  EXPECT_FALSE(outcome.restart);
  EXPECT_FALSE(outcome.setup_error);
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"ready", "exit 3"}));
}

TEST(GtkApp, ARestartEndsTheLoopAsAnExitWithZero) {
  Recorded recorded;
  auto app = build([](App& running) {
    running.request_restart();
    return ok();
  });
  ASSERT_TRUE(app);
  const RunOutcome outcome = app->run(std::ref(recorded));
  EXPECT_EQ(outcome.code, 0);
  EXPECT_TRUE(outcome.restart);
}

TEST(GtkApp, ASetupErrorEndsTheLoopWithoutTheReadyEvent) {
  Recorded recorded;
  auto app = build([](App&) -> VoidResult { return Unexpected{"no menu"}; });
  ASSERT_TRUE(app);
  const RunOutcome outcome = app->run(std::ref(recorded));
  ASSERT_TRUE(outcome.setup_error);
  EXPECT_EQ(*outcome.setup_error, "no menu");
  EXPECT_TRUE(recorded.events.empty());
}

TEST(GtkApp, WindowsAreCreatedFromAnyThreadFoundByLabelAndReportTheirDestruction) {
  Recorded recorded;
  std::thread worker;
  std::string worker_error;
  auto app = build([&](App& running) {
    // The start-up work of the shell creates windows from another thread.
    worker = std::thread([&running, &worker_error] {
      auto window = running.create_window(WindowOptions{"main", "app://localhost/index.html", "T", 300, 200, 0, 0, {}});
      if (!window) {
        worker_error = window.error();
        running.request_exit(9);
        return;
      }
      auto again = running.create_window(WindowOptions{"main", "about:blank", "T", 300, 200, 0, 0, {}});
      if (again) worker_error = "a second window labelled main was built";
      if (running.get_window("main") != *window) worker_error = "get_window did not find main";
      if (!(*window)->set_title("Renamed") || !(*window)->set_zoom(1.5)) worker_error = "window calls failed";
      (void)(*window)->close();
    });
    return ok();
  });
  ASSERT_TRUE(app);
  Recorded* sink = &recorded;
  const RunOutcome outcome = app->run([sink](App& running, const RunEvent& event) {
    (*sink)(running, event);
    if (auto* destroyed = std::get_if<WindowDestroyedEvent>(&event)) {
      if (running.get_window(destroyed->label)) sink->events.push_back("still registered");
      running.request_exit(0);
    }
  });
  worker.join();
  EXPECT_EQ(worker_error, "");
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(recorded.events, (std::vector<std::string>{"ready", "destroyed main", "exit 0"}));
}

int visible_dialogs() {
  int count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) ++count;
  }
  g_list_free(toplevels);
  return count;
}

// The test's own bound: dialogs still open this long after the start are answered here and the
// application is asked to end, so that the test fails instead of hanging.
struct Bound {
  App* app = nullptr;
  bool left_open = false;
};

gboolean dismiss_left_dialogs(gpointer data) {
  auto* bound = static_cast<Bound*>(data);
  bound->left_open = true;
  bound->app->request_exit(99);
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (GTK_IS_DIALOG(item->data)) gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_CANCEL);
  }
  g_list_free(toplevels);
  return G_SOURCE_CONTINUE;
}

// Runs the application, calling `tick` every 10 ms once it is ready, under the test's own bound;
// says whether the bound had to answer dialogs left open.
struct TickedRun {
  RunOutcome outcome;
  bool left_open = false;
};

TickedRun run_ticking(RunnableApp& app, std::function<void(App&)> tick) {
  struct Ticker {
    std::function<void(App&)> tick;
    App* app = nullptr;
  } ticker{std::move(tick)};
  Bound bound_state;
  guint poll = 0;
  guint bound = 0;
  TickedRun run;
  run.outcome = app.run([&](App& running, const RunEvent& event) {
    if (!std::holds_alternative<ReadyEvent>(event)) return;
    ticker.app = &running;
    poll = g_timeout_add(10, [](gpointer data) -> gboolean {
      auto* t = static_cast<Ticker*>(data);
      t->tick(*t->app);
      return G_SOURCE_CONTINUE;
    }, &ticker);
    bound_state.app = &running;
    bound = g_timeout_add_seconds(30, &dismiss_left_dialogs, &bound_state);
  });
  if (poll != 0) g_source_remove(poll);
  if (bound != 0) g_source_remove(bound);
  run.left_open = bound_state.left_open;
  return run;
}

TEST(GtkApp, AnExitEndsOpenDialogsAsDismissed) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "exit request");
    std::thread worker;
    std::optional<DialogChoice> folder = DialogChoice{std::filesystem::path("not answered")};
    MessageAnswer message = MessageAnswer::ok;
    bool exit_sent = false;
    auto app = build([&](App& running) {
      // A dialog for a worker (an async command) and one nested on the main thread (a sync one).
      worker = std::thread(
          [&] { folder = running.dialogs().pick_folder(FileDialog{std::string("Exit test folder"), std::nullopt}); });
      (void)running.post_to_main([&] {
        message = running.dialogs().message(
            MessageDialog{"Exit test", "Open", MessageKind::info, MessageButtons::ok, {}});
      });
      return ok();
    });
    ASSERT_TRUE(app);
    // Once both dialogs are shown, the application is asked to end.
    const TickedRun run = run_ticking(*app, [&](App& running) {
      if (exit_sent || visible_dialogs() < 2) return;
      exit_sent = true;
      if (by_signal) {
        std::raise(SIGTERM);
      } else {
        running.request_exit(4);
      }
    });
    worker.join();
    EXPECT_TRUE(exit_sent);
    EXPECT_FALSE(run.left_open) << "the dialogs were not both shown, or the exit waited for them";
    EXPECT_EQ(run.outcome.code, by_signal ? 0 : 4);
    EXPECT_EQ(folder, std::nullopt);
    EXPECT_EQ(message, MessageAnswer::closed);
  }
}

// The question before a file is replaced is one of the open dialogs that an exit ends: the save
// dialog then answers as dismissed, the file is kept, and the exit is not held up.
TEST(GtkApp, AnExitEndsTheQuestionBeforeReplacingAFile) {
  char folder[] = "/tmp/gtk-app-save-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  // An existing file, so that the dialog asks before answering with it.
  const std::filesystem::path existing = std::filesystem::path(folder) / "existing.txt";
  std::ofstream(existing) << "kept";
  std::thread worker;
  std::optional<DialogChoice> saved = DialogChoice{std::filesystem::path("not answered")};
  auto app = build([&](App& running) {
    worker = std::thread(
        [&] { saved = running.dialogs().save_file(FileDialog{std::string("Exit test save"), existing.string()}); });
    return ok();
  });
  ASSERT_TRUE(app);
  // The save dialog answers with the existing file it proposes; once it asks, the application is
  // asked to end.
  bool accepted = false;
  bool exit_sent = false;
  const TickedRun run = run_ticking(*app, [&](App& running) {
    const int shown = visible_dialogs();
    if (!accepted && shown == 1) {
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (GTK_IS_FILE_CHOOSER(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
          gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_ACCEPT);
          accepted = true;
        }
      }
      g_list_free(toplevels);
    } else if (accepted && !exit_sent && shown >= 2) {
      exit_sent = true;
      running.request_exit(4);
    }
  });
  worker.join();
  EXPECT_TRUE(exit_sent) << "the save dialog never asked before replacing";
  EXPECT_FALSE(run.left_open) << "the exit waited for the question";
  EXPECT_EQ(run.outcome.code, 4);
  EXPECT_EQ(saved, std::nullopt);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace orvanti::desktop
