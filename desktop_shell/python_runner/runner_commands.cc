/*
 * Runs the runner commands from the UI: cancelling a download, asking for a restart, picking an
 * interpreter file and switching back to the default runner. The commands except restart and pick
 * return the current status snapshot.
 */
#include "desktop_shell/python_runner/runner_commands.h"

#include <optional>
#include <string>

#include "desktop_shell/python_runner/local_python.h"
#include "desktop_shell/python_runner/path_text.h"
#include "desktop_shell/python_runner/runner_files.h"

namespace orvanti::desktop::python_runner {

PythonRunnerSnapshot cancel_runner_download(App& app) {
  if (auto state = app.state().try_get<PythonRunnerState>()) {
    std::optional<CancelSender> sender;
    // Swapping takes the sender out of the slot, so a second cancel finds it empty and sends
    // nothing.
    state->cancel_slot().update([&](std::optional<CancelSender>& slot) { sender.swap(slot); });
    // A download that has just ended has dropped its receiver; that is no error.
    if (sender) (void)sender->send(std::monostate{});
  }
  return python_runner_snapshot(app);
}

void restart_for_runner(App& app) { app.request_restart(); }

json::Value pick_local_python(App& app) {
  FileDialog dialog;
  dialog.title = std::string(kPickPythonTitle);
  auto chosen = app.dialogs().pick_file(dialog);
  // A cancelled dialog gives JSON null.
  if (!chosen) return nullptr;
  return path_text(*chosen);
}

PythonRunnerSnapshot use_default_runner(App& app) {
  auto state = app.state().try_get<PythonRunnerState>();
  std::optional<RunnerRuntime> runtime;
  if (state) {
    if (auto held = state->runtime().read()) runtime = std::move(*held);
  }
  // Without a runtime, nothing changes.
  if (!runtime) return python_runner_snapshot(app);

  const std::filesystem::path runner = default_runner_dir(*runtime) / runtime->runner;
  // If the default runner file is missing, the state is emitted unchanged and no config is
  // written.
  if (!is_existing_file(runner)) {
    emit_runner_state(app);
    return python_runner_snapshot(app);
  }
  // The default source records no path, only the runner.
  auto written = write_runner_config(runtime->user_data_dir, RunnerConfig{"default", std::nullopt, std::nullopt, runner});
  if (!written) {
    // As the download and the local choice do: the status says what went wrong.
    set_runner_status(app, "error", std::nullopt, std::nullopt, std::nullopt, truncate_runner_message(written.error()));
    return python_runner_snapshot(app);
  }
  state->status().update([&](RunnerStatus& status) {
    // A restart is needed unless the active runner has the same components as the default runner.
    const bool restart = !status.active_runner || !same_path(*status.active_runner, runner);
    status.source = "default";
    status.configured_url.reset();
    status.configured_runner = runner;
    status.phase = "ready";
    status.message = std::string(restart ? kSavedRestartText : kDefaultInUseText);
  });
  // The new status is emitted and then returned as the snapshot.
  emit_runner_state(app);
  return python_runner_snapshot(app);
}

}  // namespace orvanti::desktop::python_runner
