// The built-in application context: product settings, the embedded start page and the access
// control for the web UI's commands. Built once, on the context thread; pure.
#pragma once

#include "desktop_shell/app_context.h"

namespace orvanti::desktop {

// The program's own web content: the placeholder start page "/index.html".
EmbeddedAssetTable make_embedded_assets();

// Builds the whole built-in context around `assets`.
AppContext build_app_context(EmbeddedAssetTable assets);

}  // namespace orvanti::desktop
