// What a packaged install lays out in its resource directory, as the names stand in the files
// and programs of the packaged host (which other programs create, with Windows names). Also the
// platform key that selects the runner lock's target. Pure; any thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvanti::desktop::host {

inline constexpr std::string_view kPlatformKey = "win32-x64";

inline constexpr std::string_view kNodeHostDir = "node-host";
inline constexpr std::string_view kAppRootDir = "app-dist";
inline constexpr std::string_view kProductsDir = "products";
inline constexpr std::string_view kServerScript = "server.js";
inline constexpr std::string_view kWebDistDir = "web-dist";
inline constexpr std::string_view kEngineDir = "engine";
inline constexpr std::string_view kPackagedNode = "engine/node.exe";
inline constexpr std::string_view kSidecarRuntimeDir = "python-runtime";
// Under the sidecar runtime directory, in the order they are tried.
inline constexpr std::array<std::string_view, 4> kSidecarPythonCandidates = {
    "python/python.exe", "python/bin/python.exe", "python.exe", "bin/python.exe"};
inline constexpr std::string_view kEgressProxy = "orvanti-egress-proxy.exe";
inline constexpr std::string_view kSpawnHelper = "win-spawn-helper/win-spawn-helper.exe";
inline constexpr std::string_view kHostTempDir = "sidecar/tmp";
// Under the engine directory (the runner resource directory).
inline constexpr std::string_view kRunnerLockFile = "python-runner-lock.json";
inline constexpr std::string_view kBundledRunnerDir = "python-runner";
// In the product directory.
inline constexpr std::string_view kProductFile = "product.json";

// Every path of the packaged host, derived from the resource directory and the product's flavor.
struct HostPaths {
  std::filesystem::path resource_dir;
  std::filesystem::path host_dir;     // resource / node-host
  std::filesystem::path app_root;     // host / app-dist (the host's working directory)
  std::filesystem::path product_dir;  // app root / products / flavor (holds product.json)
  std::filesystem::path server_script;
  std::filesystem::path web_dist;     // host / web-dist
  std::filesystem::path engine_dir;   // resource / engine (also the runner resource directory)
  std::filesystem::path packaged_node;
  std::filesystem::path sidecar_runtime_dir;  // resource / python-runtime / win32-x64
  std::filesystem::path egress_proxy;
  std::filesystem::path spawn_helper;
};

HostPaths host_paths(const std::filesystem::path& resource_dir, std::string_view flavor);

// The first of kSidecarPythonCandidates under the sidecar runtime directory that is an existing
// regular file. Touches the disk.
std::optional<std::filesystem::path> find_sidecar_python(const std::filesystem::path& sidecar_runtime_dir);

// A Windows verbatim prefix removed: "\\?\UNC\server\share" becomes "\\server\share", "\\?\C:\x"
// becomes "C:\x"; any other text is kept.
std::string strip_verbatim_prefix(std::string_view path);

}  // namespace orvanti::desktop::host
