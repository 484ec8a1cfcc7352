// The application's command bodies, each handed to the module that owns it.
#include "desktop_app/app_services.h"

#include "desktop_shell/commands/host_commands.h"
#include "desktop_shell/commands/main_thread_clipboard.h"
#include "desktop_shell/gtk/gtk_clipboard.h"
#include "desktop_shell/python_runner/local_python.h"
#include "desktop_shell/python_runner/runner_commands.h"
#include "desktop_shell/python_runner/runner_download.h"
#include "desktop_shell/python_runner/runner_state.h"
#include "desktop_shell/update/update_controller.h"

namespace orvanti::desktop {

AppServices::AppServices(const AppContext& context)
    : clipboard_(std::make_shared<GtkSystemClipboard>()),
      update_state_(update::new_update_state(context.version, context.updater)) {}
AppServices::~AppServices() = default;

void AppServices::register_managed_state(ManagedState& state) {
  // ---- managed state: host, menu, zoom and window ----

  // ---- managed state: clipboard, dialogs and screenshot ----
  state.manage<NativeClipboard>(clipboard_);

  // ---- managed state: Python runner ----
  state.manage(python_runner::new_python_runner_state());

  // ---- managed state: application updates ----
  state.manage(update_state_);
}

// ---- host, menu, zoom and window ----

// ---- clipboard, dialogs and screenshot ----

// The two reads are sync commands: they run on the main thread, where the clipboard is read.
CommandResult AppServices::host_read_clipboard(App&) { return to_json(read_clipboard_content(*clipboard_)); }

CommandResult AppServices::host_read_clipboard_text(App&) { return json::Value(read_clipboard_text(*clipboard_)); }

CommandResult AppServices::host_select_directory(App& app, const SelectDirectoryOptions& options) {
  return select_directory(app.dialogs(), options);
}

CommandResult AppServices::host_save_text_file(App& app, const SaveTextFileOptions& options) {
  return save_text_file(app.dialogs(), options);
}

CommandResult AppServices::host_capture_screenshot(App& app, const ScreenshotImage& image) {
  MainThreadClipboard clipboard(app, *clipboard_);  // this body runs on a worker
  return capture_screenshot(clipboard, image);
}

// ---- Python runner ----
// None of these rejects: a failure is the snapshot's phase "error" with its message.

CommandResult AppServices::python_runner_snapshot(App& app) {
  return python_runner::snapshot_json(python_runner::python_runner_snapshot(app));
}

CommandResult AppServices::python_runner_cancel(App& app) {
  return python_runner::snapshot_json(python_runner::cancel_runner_download(app));
}

CommandResult AppServices::python_runner_restart(App& app) {
  // The page goes away with the process; the null it may still receive means nothing.
  python_runner::restart_for_runner(app);
  return json::Value(nullptr);
}

CommandResult AppServices::python_runner_pick_local(App& app) { return python_runner::pick_local_python(app); }

CommandResult AppServices::python_runner_use_default(App& app) {
  return python_runner::snapshot_json(python_runner::use_default_runner(app));
}

CommandResult AppServices::python_runner_download(App& app, const std::optional<std::string>& url) {
  return python_runner::snapshot_json(python_runner::download_runner(app, url));
}

CommandResult AppServices::python_runner_use_local(App& app, const std::string& path) {
  return python_runner::snapshot_json(python_runner::use_local_python(app, path));
}

// ---- application updates ----

void AppServices::install_pending_update_on_exit(App&) { update::install_pending_update_on_exit(*update_state_); }

CommandResult AppServices::app_release_snapshot(App&) {
  return update::snapshot_json(update::app_release_snapshot(*update_state_));
}

CommandResult AppServices::app_release_check(App& app) {
  return update::snapshot_json(update::app_release_check(app, *update_state_));
}

CommandResult AppServices::app_release_install(App& app) {
  return update::snapshot_json(update::app_release_install(app, *update_state_));
}

}  // namespace orvanti::desktop
