// The application's command bodies, each handed to the module that owns it.
#include "desktop_app/app_services.h"

#include "desktop_shell/python_runner/runner_state.h"
#include "desktop_shell/update/update_controller.h"

namespace orvanti::desktop {

AppServices::AppServices(const AppContext& context)
    : update_state_(update::new_update_state(context.version, context.updater)) {}
AppServices::~AppServices() = default;

void AppServices::register_managed_state(ManagedState& state) {
  // ---- managed state: host, menu, zoom and window ----

  // ---- managed state: Python runner ----
  state.manage(python_runner::new_python_runner_state());

  // ---- managed state: application updates ----
  state.manage(update_state_);
}

// ---- host, menu, zoom and window ----

// ---- clipboard, dialogs and screenshot ----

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
