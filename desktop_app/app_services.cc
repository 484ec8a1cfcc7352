// The application's command bodies, each handed to the module that owns it.
#include "desktop_app/app_services.h"

#include "desktop_shell/commands/host_commands.h"
#include "desktop_shell/commands/main_thread_clipboard.h"
#include "desktop_shell/gtk/gtk_clipboard.h"
#include "desktop_shell/host/node_host_launch.h"
#include "desktop_shell/python_runner/local_python.h"
#include "desktop_shell/python_runner/runner_commands.h"
#include "desktop_shell/python_runner/runner_download.h"
#include "desktop_shell/python_runner/runner_state.h"
#include "desktop_shell/python_runner/startup_prompt.h"
#include "desktop_shell/ui_state.h"
#include "desktop_shell/update/update_controller.h"

namespace orvanti::desktop {

AppServices::AppServices(const AppContext& context)
    : clipboard_(std::make_shared<GtkSystemClipboard>()),
      update_state_(update::new_update_state(context.version, context.updater)) {}
AppServices::~AppServices() = default;

void AppServices::register_managed_state(ManagedState& state) {
  // ---- managed state: host, menu, zoom and window ----
  // Present from the start, so that the exit work can refuse a host that becomes ready after it.
  state.manage(std::make_shared<host::NodeHostState>());

  // ---- managed state: clipboard, dialogs and screenshot ----
  // Read by the Edit menu's paste, which never waits behind the page's reads.
  state.manage<NativeClipboard>(clipboard_->menu_reader());

  // ---- managed state: Python runner ----
  state.manage(python_runner::new_python_runner_state());

  // ---- managed state: application updates ----
  state.manage(update_state_);
}

// ---- host, menu, zoom and window ----

void AppServices::end_clipboard_reads(App&) { clipboard_->end_reads(); }

void AppServices::stop_node_host(App& app) {
  if (auto state = app.state().try_get<host::NodeHostState>()) host::stop_node_host(*state);
}

CommandResult AppServices::ui_get_zoom(App& app) { return json::Value(desktop::ui_get_zoom(app)); }

CommandResult AppServices::ui_set_zoom(App& app, double scale) { return json::Value(desktop::ui_set_zoom(app, scale)); }

CommandResult AppServices::ui_set_locale(App& app, const std::string& locale) {
  desktop::ui_set_locale(app, locale);
  return json::Value(nullptr);
}

ShellSetup AppServices::shell_setup() {
  ShellSetup setup;
  setup.boot = [steps = boot_steps()](App& app, ProductIdentity identity) {
    host::host_boot_thread(app, identity, steps);
  };
  // Main thread, like the menu handler that calls it.
  setup.read_clipboard = [](App& app, std::function<void(json::Value)> done) {
    read_paste_payload(app.state(), std::move(done));
  };
  return setup;
}

host::BootSteps AppServices::boot_steps() {
  host::BootSteps steps;
  steps.start_node_host = [](App& app, const ProductIdentity& identity) { return host::start_node_host(app, identity); };
  steps.restore_zoom = desktop::restore_zoom;
  steps.check_python_runner_at_startup = python_runner::check_python_runner_at_startup;
  steps.start_update_loop = update::start_update_loop;
  return steps;
}

// ---- clipboard, dialogs and screenshot ----

// The two reads are sync commands: they start on the main thread, where the clipboard is read, and
// answer from the main loop once the clipboard's owner has. A page that has too many of them
// waiting already has the next refused at once.
void AppServices::host_read_clipboard(App&, CommandReply reply) {
  if (!clipboard_->accepts_page_read()) return reply(Unexpected{std::string(kClipboardReadsRefused)});
  read_clipboard_content(*clipboard_, [reply = std::move(reply)](ClipboardContent content) { reply(to_json(content)); });
}

void AppServices::host_read_clipboard_text(App&, CommandReply reply) {
  if (!clipboard_->accepts_page_read()) return reply(Unexpected{std::string(kClipboardReadsRefused)});
  read_clipboard_text(*clipboard_, [reply = std::move(reply)](std::string text) { reply(json::Value(std::move(text))); });
}

CommandResult AppServices::host_select_directory(App& app, const SelectDirectoryOptions& options) {
  return select_directory(app.dialogs(), options);
}

CommandResult AppServices::host_save_text_file(App& app, const SaveTextFileOptions& options) {
  return save_text_file(app.dialogs(), options);
}

CommandResult AppServices::host_capture_screenshot(App& app, const ScreenshotImage& image) {
  MainThreadClipboard clipboard(app, clipboard_);  // this body runs on a worker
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
