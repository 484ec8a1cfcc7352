// The application's command bodies and exit work: one object that hands each command to the module
// that owns it (the host and window, the clipboard and dialogs, the Python runner, the updates).
// A command whose module is not part of this build still rejects with unavailable_text.
#pragma once

#include "desktop_shell/commands.h"
#include "desktop_shell/host/host_boot.h"
#include "desktop_shell/menu.h"

namespace orvanti::desktop {

class AppServices final : public UnavailableServices {
 public:
  AppServices();
  ~AppServices() override;

  void register_managed_state(ManagedState& state) override;

  // ---- host, menu, zoom and window ----
  void stop_node_host(App& app) override;
  CommandResult ui_get_zoom(App& app) override;
  CommandResult ui_set_zoom(App& app, double scale) override;
  CommandResult ui_set_locale(App& app, const std::string& locale) override;
  // What the setup hook hands on: the start-up thread's body and the Edit menu's clipboard read.
  ShellSetup shell_setup();
  // The start-up thread's steps, each from the module that owns it.
  host::BootSteps boot_steps();

  // ---- clipboard, dialogs and screenshot ----

  // ---- Python runner ----

  // ---- application updates ----

 private:
  // ---- module state: host, menu, zoom and window ----

  // ---- module state: clipboard, dialogs and screenshot ----

  // ---- module state: Python runner ----

  // ---- module state: application updates ----
};

}  // namespace orvanti::desktop
