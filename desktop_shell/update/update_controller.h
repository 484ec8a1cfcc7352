// The update controller's operations: one check-and-download pass, the background loop, the three
// commands and the exit install. The commands run on task-pool workers (the snapshot on the main
// thread), the loop on a thread of its own, the exit install on the main thread.
#pragma once

#include <memory>

#include "desktop_shell/app.h"
#include "desktop_shell/app_context.h"
#include "desktop_shell/update/update_state.h"

namespace orvanti::desktop::update {

// One pass: check lock, switch, pending test, check, download, pending update. Status changes
// reach `emit`; failures are written to stderr as "[updater] ... failed: " lines.
void check_and_download_update(UpdateState& state, const StatusEmitter& emit);

// Called once the window "main" exists. Returns at once: unless VELMORA_APP_UPDATE reads "0", it
// starts the loop (a pass at once, then one every UPDATE_CHECK_INTERVAL_SECS) on a thread of its
// own. Later calls, and calls without a registered UpdateState, do nothing.
void start_update_loop(App& app);

// The command bodies; `state` is the registered one. A check command that finds a pass running
// (the loop's or another command's) runs none and answers at once with the current snapshot.
UpdateSnapshot app_release_check(App& app, UpdateState& state);
UpdateSnapshot app_release_install(App& app, UpdateState& state);

// Exit work on the main thread: stops the loop and any transfer, then installs a pending update.
// Changes no status and sends no event.
void install_pending_update_on_exit(UpdateState& state);

}  // namespace orvanti::desktop::update

namespace orvanti::desktop::update {

// The shipped program's state: its package version and the updater of the built-in settings,
// which fetches with the system's certificate store. A version that is not a semantic version
// makes every pass fail at obtaining the updater.
std::shared_ptr<UpdateState> new_update_state(const std::string& package_version, const UpdaterSettings& settings);

}  // namespace orvanti::desktop::update
