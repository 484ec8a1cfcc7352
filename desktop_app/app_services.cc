// The application's command bodies, each handed to the module that owns it.
#include "desktop_app/app_services.h"

#include "desktop_shell/python_runner/runner_state.h"

namespace orvanti::desktop {

AppServices::AppServices() = default;
AppServices::~AppServices() = default;

void AppServices::register_managed_state(ManagedState& state) {
  // ---- managed state: host, menu, zoom and window ----

  // ---- managed state: Python runner ----
  state.manage(python_runner::new_python_runner_state());

  // ---- managed state: application updates ----
}

// ---- host, menu, zoom and window ----

// ---- clipboard, dialogs and screenshot ----

// ---- Python runner ----

// ---- application updates ----

}  // namespace orvanti::desktop
