// The application's command bodies, each handed to the module that owns it.
#include "desktop_app/app_services.h"

#include "desktop_shell/commands/host_commands.h"
#include "desktop_shell/commands/main_thread_clipboard.h"
#include "desktop_shell/gtk/gtk_clipboard.h"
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
