/*
 * Builds the fixed set of paths of a packaged install from a resource directory and a product
 * flavor. It also finds the first Python executable present in the sidecar runtime and removes a
 * Windows verbatim prefix from path text. Only find_sidecar_python reads the disk; the other two
 * work on path text alone.
 */
#include "desktop_shell/host/packaged_layout.h"

#include "desktop_shell/python_runner/path_text.h"

namespace orvanti::desktop::host {

HostPaths host_paths(const std::filesystem::path& resource_dir, std::string_view flavor) {
  HostPaths paths;
  paths.resource_dir = resource_dir;
  paths.host_dir = resource_dir / kNodeHostDir;
  paths.app_root = paths.host_dir / kAppRootDir;
  paths.product_dir = paths.app_root / kProductsDir / flavor;
  paths.server_script = paths.product_dir / kServerScript;
  paths.web_dist = paths.host_dir / kWebDistDir;
  paths.engine_dir = resource_dir / kEngineDir;
  // kPackagedNode already begins with the engine directory's name, so node.exe lies under
  // engine_dir, next to the egress proxy and the spawn helper.
  paths.packaged_node = resource_dir / kPackagedNode;
  paths.sidecar_runtime_dir = resource_dir / kSidecarRuntimeDir / kPlatformKey;
  paths.egress_proxy = paths.engine_dir / kEgressProxy;
  paths.spawn_helper = paths.engine_dir / kSpawnHelper;
  return paths;
}

std::optional<std::filesystem::path> find_sidecar_python(const std::filesystem::path& sidecar_runtime_dir) {
  // Candidates are tried in array order and the first existing file wins, so python/python.exe is
  // chosen over a top-level python.exe when both exist.
  for (std::string_view candidate : kSidecarPythonCandidates) {
    std::filesystem::path path = sidecar_runtime_dir / candidate;
    if (python_runner::is_existing_file(path)) return path;
  }
  return std::nullopt;
}

std::string strip_verbatim_prefix(std::string_view path) {
  constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // The UNC form must be tested first because it also begins with the plain verbatim prefix;
  // "\\?\UNC\srv\share" loses its eight prefix characters and gets "\\" back, giving
  // "\\srv\share".
  if (path.starts_with(kVerbatimUnc)) return "\\\\" + std::string(path.substr(kVerbatimUnc.size()));
  if (path.starts_with(kVerbatim)) return std::string(path.substr(kVerbatim.size()));
  return std::string(path);
}

}  // namespace orvanti::desktop::host
