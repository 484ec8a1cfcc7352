// The framework commands ("plugin:{group}|{command}") that the shell serves itself once the access
// check has admitted them: the event group through the windows' events, and the app group's name,
// version and identifier from the built-in context. Every other admitted framework command is
// answered as not available in this build. Main thread (the bridge's routing).
#pragma once

#include "desktop_shell/app.h"
#include "desktop_shell/app_context.h"
#include "desktop_shell/dispatcher.h"

namespace orvanti::desktop {

// Answers `invocation` exactly once.
void serve_framework_command(App& app, const AppContext& context, Invocation invocation);

}  // namespace orvanti::desktop
