// The application's command bodies and exit work: one object that hands each command to the module
// that owns it (the host and window, the clipboard and dialogs, the Python runner, the updates).
// A command whose module is not part of this build still rejects with unavailable_text.
#pragma once

#include "desktop_shell/commands.h"

namespace orvanti::desktop {

class AppServices final : public UnavailableServices {
 public:
  AppServices();
  ~AppServices() override;

  void register_managed_state(ManagedState& state) override;

  // ---- host, menu, zoom and window ----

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
