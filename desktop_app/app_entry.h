// The process entry of velmora_agent and its parts that run without a display. Main thread.
#pragma once

#include <functional>
#include <string>

#include "common/expected.h"
#include "desktop_shell/app_context.h"

namespace orvanti::desktop {

inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

// Runs `build` with `assets` on a thread of its own with an 8 MiB stack and waits for it. Fails
// with "unable to create thread with 8MiB stack: ..." when the thread cannot start, and with the
// thread's own failure text when `build` ends abnormally (that text is already on stderr).
Expected<AppContext> create_context_on_thread(EmbeddedAssetTable assets,
                                              std::function<AppContext(EmbeddedAssetTable)> build);

using ContextBuilder = std::function<AppContext(EmbeddedAssetTable)>;

// The whole program: identity, context (built by `build`), single-instance guard, shell run.
// Returns the exit status.
int app_main(int argc, char** argv, const ContextBuilder& build);

}  // namespace orvanti::desktop
