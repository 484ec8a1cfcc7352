#include "desktop_shell/python_runner/startup_prompt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop_shell/python_runner/runner_download.h"

namespace orvanti::desktop::python_runner {

bool should_offer_runner_download(const PythonRunnerSnapshot& snapshot, const char* ci, const char* runner_setting) {
  if (!snapshot.supported || snapshot.configured_runner) return false;
  if (ci != nullptr) return false;
  return runner_setting == nullptr || std::strcmp(runner_setting, "skip") != 0;
}

MessageDialog runner_install_prompt() {
  MessageDialog dialog;
  dialog.title = std::string(kRunnerPromptTitle);
  dialog.text = std::string(kRunnerPromptText);
  dialog.kind = MessageKind::info;
  dialog.buttons = MessageButtons::ok_cancel;
  dialog.labels = {std::string(kRunnerPromptAccept), std::string(kRunnerPromptDecline)};
  return dialog;
}

void check_python_runner_at_startup(App& app) {
  if (!should_offer_runner_download(python_runner_snapshot(app), std::getenv("CI"),
                                    std::getenv("VELMORA_PYTHON_RUNNER"))) {
    return;
  }
  // The answer may come much later; the start-up thread goes on. The application waits for the
  // offer before it goes: the dialog ends at once when the loop ends, and a download it started
  // gives up within DownloadSettings::liveness_period.
  auto spawned = app.spawn_detached("runner-offer", [&app] { run_runner_install_prompt(app); });
  if (!spawned) {
    std::fprintf(stderr, "[python-runner] cannot offer the runner download: %s\n", spawned.error().c_str());
  }
}

void run_runner_install_prompt(App& app) {
  const MessageAnswer answer = app.dialogs().message(runner_install_prompt());
  on_runner_install_prompt_answer(app, answer == MessageAnswer::ok);
}

void on_runner_install_prompt_answer(App& app, bool accepted) {
  if (accepted) background_runner_download(app);
}

void background_runner_download(App& app) { (void)download_runner(app, std::nullopt); }

}  // namespace orvanti::desktop::python_runner
