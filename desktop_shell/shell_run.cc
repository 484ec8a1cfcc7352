// The shell run, its run-event handler and the second-instance reveal.
#include "desktop_shell/shell_run.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "desktop_shell/task_pool.h"

namespace orvanti::desktop {

std::atomic<bool> REVEAL_PENDING{false};

namespace {
constexpr int kFailureStatus = 101;
}

ShellExit run_shell(AppBuilder& builder, ShellServices& services, AppContext context, ProductIdentity identity,
                    std::function<SetupHook(ProductIdentity)> make_setup) {
  const std::string display_name = identity.display_name;
  services.register_managed_state(builder.state());
  builder.on_second_instance(on_second_instance);
  // Async commands run here; the pool outlives every invocation the loop delivers and is shut down
  // (queued tasks rejected, running ones joined) before the application goes away.
  TaskPool tasks(std::max(4u, std::thread::hardware_concurrency()));
  builder.invoke_handler([&services, &tasks](App& app, Invocation invocation) {
    return invoke_command(app, services, tasks, std::move(invocation));
  });
  builder.setup(make_setup(std::move(identity)));
  auto app = builder.build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "failed to build %s desktop host: %s\n", display_name.c_str(), app.error().c_str());
    return {kFailureStatus, false};
  }
  RunOutcome outcome =
      (*app)->run([&services](App& running, const RunEvent& event) { on_run_event(running, services, event); });
  tasks.shutdown();
  if (outcome.setup_error) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 outcome.setup_error->c_str());
    return {kFailureStatus, false};
  }
  return {outcome.code, outcome.restart};
}

void on_run_event(App& app, ShellServices& services, const RunEvent& event) {
  if (const auto* destroyed = std::get_if<WindowDestroyedEvent>(&event)) {
    if (destroyed->label == "main") app.request_exit(0);
    return;
  }
  if (std::holds_alternative<ExitRequestedEvent>(event)) {
    services.end_clipboard_reads(app);
    services.stop_node_host(app);
    services.install_pending_update_on_exit(app);
  }
}

void reveal_main_window(App& app) {
  auto window = app.get_window("main");
  if (!window) return;
  // Each request may fail on its own; none stops the next.
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void on_second_instance(App& app, const std::vector<std::string>&, const std::string&) {
  if (!app.get_window("main")) {
    REVEAL_PENDING.exchange(true);
    // The start-up thread may have created "main" and consumed the flag between the look-up and
    // the exchange; the request would then be lost. Whoever takes the flag back reveals.
    if (app.get_window("main") && REVEAL_PENDING.exchange(false)) reveal_main_window(app);
    return;
  }
  reveal_main_window(app);
  App* handle = &app;
  (void)app.post_to_main([handle] { reveal_main_window(*handle); });
}

}  // namespace orvanti::desktop
