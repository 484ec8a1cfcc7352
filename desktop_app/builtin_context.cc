// The built-in application context.
#include "desktop_app/builtin_context.h"

#include <stdexcept>

#include "desktop_app/permissions.h"

#ifndef VELMORA_UPDATER_PUBKEY
#error "the build must define VELMORA_UPDATER_PUBKEY"
#endif

namespace orvanti::desktop {

// The #error guard above stops the build when the macro is missing. The view points at a string
// literal, which has static storage, so it never dangles.
std::string_view updater_public_key() { return VELMORA_UPDATER_PUBKEY; }

AppContext build_app_context(EmbeddedAssetTable assets) {
  AppContext context;
  // Settings. No window is declared: the shell opens "main" itself once its host is ready.
  context.product_name = "Nuvari";
  context.version = "0.2.43";
  context.identifier = "com.velmora.nuvari";
  // The bundle and build settings are copied in as plain values; nothing in this function reads
  // them back.
  context.build.frontend_dist = "assets";
  context.bundle.active = true;
  context.bundle.targets = "all";
  context.bundle.icons = {"../resources/velmora-icons/icon.ico"};
  context.bundle.webview_install_mode = "downloadBootstrapper";
  context.bundle.webview_install_silent = true;
  context.updater.endpoints = {std::string(kUpdaterEndpoint)};
  context.updater.pubkey = std::string(updater_public_key());

  // The provider refers to the table passed in rather than copying its data, as the asset test
  // checks by comparing data pointers.
  context.assets = make_asset_provider(assets);

  // The text set a few lines above is parsed, so "0.2.43" becomes major 0, minor 2, patch 43 with
  // empty pre-release and build. A text that fails to parse throws, and the context thread reports
  // that as a failed creation.
  auto version = parse_semantic_version(context.version);
  if (!version) throw std::runtime_error("the package version does not parse: " + version.error());
  context.package = PackageDescription{context.product_name, std::move(*version), "Velmora team",
                                       "Desktop host of the Nuvari agent", "nuvari-desktop"};

  context.access.catalogue = build_permission_catalogue();
  context.access.grants = build_command_grant_table();
  // Enforcement is switched on so that only commands in the grant table are admitted.
  context.access.app_permissions_enforced = true;

  // The context points at the constant icon's pixels rather than a copy of them.
  context.default_window_icon = DEFAULT_WINDOW_ICON;
  return context;
}

}  // namespace orvanti::desktop
