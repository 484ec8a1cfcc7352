// The application's command bodies and exit work: one object that hands each command to the module
// that owns it (the host and window, the clipboard and dialogs, the Python runner, the updates).
// A command whose module is not part of this build still rejects with unavailable_text.
#pragma once

#include <memory>

#include "desktop_shell/app_context.h"
#include "desktop_shell/clipboard/clipboard.h"
#include "desktop_shell/commands.h"
#include "desktop_shell/gtk/gtk_clipboard.h"
#include "desktop_shell/host/host_boot.h"
#include "desktop_shell/menu.h"

namespace orvanti::desktop::update {
class UpdateState;
}

namespace orvanti::desktop {

class AppServices final : public UnavailableServices {
 public:
  // Takes what the modules need of the built-in context (the package version and the updater's
  // settings) before the context moves into the shell.
  explicit AppServices(const AppContext& context);
  ~AppServices() override;

  void register_managed_state(ManagedState& state) override;

  // ---- host, menu, zoom and window ----
  void end_clipboard_reads(App& app) override;
  void stop_node_host(App& app) override;
  CommandResult ui_get_zoom(App& app) override;
  CommandResult ui_set_zoom(App& app, double scale) override;
  CommandResult ui_set_locale(App& app, const std::string& locale) override;
  // What the setup hook hands on: the start-up thread's body and the Edit menu's clipboard read.
  ShellSetup shell_setup();
  // The start-up thread's steps, each from the module that owns it.
  host::BootSteps boot_steps();

  // ---- clipboard, dialogs and screenshot ----
  void host_read_clipboard(App& app, CommandReply reply) override;
  void host_read_clipboard_text(App& app, CommandReply reply) override;
  CommandResult host_select_directory(App& app, const SelectDirectoryOptions& options) override;
  CommandResult host_save_text_file(App& app, const SaveTextFileOptions& options) override;
  CommandResult host_capture_screenshot(App& app, const ScreenshotImage& image) override;

  // ---- Python runner ----
  CommandResult python_runner_snapshot(App& app) override;
  CommandResult python_runner_cancel(App& app) override;
  CommandResult python_runner_restart(App& app) override;
  CommandResult python_runner_pick_local(App& app) override;
  CommandResult python_runner_use_default(App& app) override;
  CommandResult python_runner_download(App& app, const std::optional<std::string>& url) override;
  CommandResult python_runner_use_local(App& app, const std::string& path) override;

  // ---- application updates ----
  void install_pending_update_on_exit(App& app) override;
  CommandResult app_release_snapshot(App& app) override;
  CommandResult app_release_check(App& app) override;
  CommandResult app_release_install(App& app) override;

 private:
  // ---- module state: host, menu, zoom and window ----

  // ---- module state: clipboard, dialogs and screenshot ----
  // The system clipboard (main thread) for the page's reads; its menu reader is registered as
  // managed state for the menu's paste.
  std::shared_ptr<GtkSystemClipboard> clipboard_;

  // ---- module state: Python runner ----

  // ---- module state: application updates ----
  std::shared_ptr<update::UpdateState> update_state_;
};

}  // namespace orvanti::desktop
