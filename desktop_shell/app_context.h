// The built-in application context: configuration and access-control data built once at start on
// the context thread, then moved into the shell and only read. Plain data; no thread rules of its own.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "desktop_shell/access_control.h"

namespace orvanti::desktop {

// The program's own web content, served to windows under the local-content scheme.
struct EmbeddedAssetTable {
  // Path ("/index.html") to the bytes as served.
  std::map<std::string, std::string> assets;
};

// The updater's built-in settings: the release-manifest URL templates and the public key that
// every update package must be signed with.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppContext {
  std::string product_name;
  std::string version;
  // Reverse-domain identifier; also names the single-instance guard's lock and socket.
  std::string identifier;
  EmbeddedAssetTable assets;
  AccessControl access;
  UpdaterSettings updater;
};

}  // namespace orvanti::desktop
