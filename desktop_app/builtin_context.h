// The built-in application context: product settings, the updater's endpoint and public key, the
// package description, the embedded start page and icon, and the access control for the web UI's
// commands. Built once, on the context thread, from constants; pure.
#pragma once

#include <string_view>

#include "desktop_app/embedded_assets.h"
#include "desktop_shell/app_context.h"

namespace orvanti::desktop {

// The updater's release-description URL template; the updater fills in the placeholders.
inline constexpr std::string_view kUpdaterEndpoint =
    "https://updates.velmora.example/nuvari/latest/velmora/{{target}}-{{arch}}.json";

// The public key that update packages must be signed with, a setting of the build
// (VELMORA_UPDATER_PUBKEY): the Base64 text of a two-line minisign public-key file.
std::string_view updater_public_key();

// Builds the whole built-in context around `assets`. Throws when a built-in text does not parse,
// which the context thread reports as a failed creation.
AppContext build_app_context(EmbeddedAssetTable assets);

}  // namespace orvanti::desktop
