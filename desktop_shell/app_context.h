// The built-in application context: configuration and access-control data built once at start on
// the context thread, then moved into the shell and only read. Plain data; no thread rules of its
// own (the asset provider's operations are const and may be called from any thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "desktop_shell/access_control.h"

namespace orvanti::desktop {

// --- Embedded assets --------------------------------------------------------------------------

// A content-security-policy hash of a script or a style, with its source text.
struct CspHash {
  enum class Kind { script, style };
  Kind kind = Kind::script;
  std::string_view source;
};

struct EmbeddedAsset {
  std::string_view path;               // "/index.html"
  std::span<const std::uint8_t> data;  // as stored (compressed)
};

struct PageCspHashes {
  std::string_view page;
  std::span<const CspHash> hashes;
};

// The program's own web content. Every text, list and byte array is constant data of the program:
// the table refers to it and owns nothing.
struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const CspHash> global_hashes;
  std::span<const PageCspHashes> page_hashes;
};

// The asset table with its operations, through which the shell reaches the program's own content.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The decoded bytes of the asset at exactly `path` ("/index.html"), or nothing.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  // Every asset in table order, with its stored bytes.
  virtual std::span<const EmbeddedAsset> iterate() const = 0;
  // The hashes that apply to the page at `path`.
  virtual std::vector<CspHash> hashes(std::string_view path) const = 0;
};

// A window icon: `width` × `height` pixels, four bytes each (red, green, blue, alpha, not
// premultiplied), rows from the top. The pixels are constant data of the program.
struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// --- Settings -----------------------------------------------------------------------------------

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  bool operator==(const SemanticVersion&) const = default;
  std::string to_string() const;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with no leading zeros in numbers.
Expected<SemanticVersion> parse_semantic_version(std::string_view text);

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool keep_served_csp_unchanged = false;
  bool freeze_prototype = false;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  std::vector<std::string> capabilities;
};

struct AppSection {
  // Windows opened by the framework itself; the shell opens its own.
  std::vector<std::string> windows;
  SecuritySettings security;
  bool tray_icon = false;
  bool macos_private_api = false;
  bool global_api_object = false;
  bool gtk_app_id = false;
};

struct BuildSection {
  std::string frontend_dist;
  std::optional<std::string> dev_url;
};

struct BundleSection {
  bool active = false;
  std::string targets;
  std::vector<std::string> icons;
  bool allow_downgrades = true;
  // How an installer gets the web-view runtime: the download bootstrapper, run silently (never a
  // runtime fixed inside the bundle).
  std::string webview_install_mode;
  bool webview_install_silent = false;
};

// The updater's built-in settings: the release-manifest URL templates and the public key that
// every update package must be signed with (the Base64 text of a two-line minisign key file).
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct PackageDescription {
  std::string name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct AppContext {
  // Settings.
  std::string product_name;
  std::string version;
  // Reverse-domain identifier; also names the single-instance guard's lock and socket.
  std::string identifier;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  UpdaterSettings updater;

  PackageDescription package;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<WindowIcon> default_window_icon;
  AccessControl access;
  // The program's own content; none in contexts that serve none.
  std::shared_ptr<const AssetProvider> assets;
  std::optional<std::vector<std::string>> global_scripts;
};

}  // namespace orvanti::desktop
