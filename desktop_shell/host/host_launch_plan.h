// The decisions of the host launch, apart from its processes and files: the host's command line,
// working directory and environment, the texts of the files it leaves, the error texts, and the
// check of the readiness record's address. Pure; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"
#include "desktop_shell/access_control.h"
#include "desktop_shell/host/job_child.h"
#include "desktop_shell/host/packaged_layout.h"
#include "desktop_shell/host/ready_record.h"

namespace orvanti::desktop::host {

inline constexpr std::string_view kHostSpawnFile = "host-spawn.txt";
inline constexpr std::string_view kHostReadyFile = "host-ready.json";
inline constexpr std::string_view kHostRuntimeFile = "host-runtime.json";
inline constexpr std::string_view kHostErrorFile = "host-error.txt";
inline constexpr std::string_view kUnknownPathText = "unknown path";
inline constexpr std::string_view kHostExitedText = "Node host exited before reporting readiness";

// "exit code: N", N in decimal, or "0x" and lower-case hexadecimal when the code's top bit is set.
std::string exit_code_text(std::uint32_t code);
// kHostExitedText, ": " and exit_code_text.
std::string host_exited_text(std::uint32_t code);
// "Node host did not become ready within N seconds".
std::string host_timeout_text(std::chrono::seconds timeout);

// The text of host-spawn.txt.
std::string host_spawn_text(const std::filesystem::path& node, const HostPaths& paths);

struct HostEnvironmentInputs {
  std::string flavor;
  std::filesystem::path web_dist;
  std::filesystem::path user_data_dir;
  std::filesystem::path host_temp_dir;
  pid_t parent_pid = 0;
  std::filesystem::path sidecar_python;
  std::optional<std::filesystem::path> active_runner;
  std::optional<std::filesystem::path> egress_proxy;  // present when the file exists
  std::optional<std::filesystem::path> spawn_helper;  // present when the file exists
};

// The variables set on top of the inherited environment, in a fixed order.
std::vector<std::pair<std::string, std::string>> host_environment(const HostEnvironmentInputs& inputs);

// The host's command: the Node executable with the server script as its one argument, run in the
// app root, standard input from the null device and both outputs piped.
ChildCommand host_command(const std::filesystem::path& node, const HostPaths& paths,
                          std::vector<std::pair<std::string, std::string>> environment);

// What host-runtime.json names; each optional path is present only when it is an existing file.
struct HostRuntimeFiles {
  std::filesystem::path web_dist;
  std::optional<std::filesystem::path> sidecar_python;
  std::optional<std::filesystem::path> python;
  std::optional<std::filesystem::path> egress_proxy;
  std::optional<std::filesystem::path> spawn_helper;
};

// Two-space indentation, keys sorted (egressProxyBin, python, sidecarPython, webDist,
// winSpawnHelper), no line break at the end; "{}" when a path is not UTF-8.
std::string host_runtime_text(const HostRuntimeFiles& files);

// "http://{host}:{port}/" and its origin. The record is accepted only when its host and port parse
// back unchanged, so a host text such as "evil.com#" cannot move the origin the window trusts.
Expected<std::pair<std::string, UrlOrigin>> host_url(const ReadyRecord& record);

}  // namespace orvanti::desktop::host
