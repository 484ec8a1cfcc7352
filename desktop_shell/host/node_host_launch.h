// Starting the Node host: the packaged paths, the runner, the spawn inside a job, the wait for the
// readiness line and the files left for the host. Runs once per run, on the start-up thread,
// before any window exists; it starts the two output reader threads and meets them only through
// their channels and the shared tail.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "desktop_shell/access_control.h"
#include "desktop_shell/app.h"
#include "desktop_shell/host/job_child.h"
#include "desktop_shell/product_identity.h"

namespace orvanti::desktop::host {

inline constexpr std::chrono::milliseconds READY_POLL_INTERVAL{100};
inline constexpr std::chrono::seconds HOST_READY_TIMEOUT{30};
inline constexpr std::chrono::milliseconds STDERR_DRAIN_WAIT{500};
// The failure of a launch given up because the application ended while the host was starting.
inline constexpr std::string_view kApplicationEndedText = "the application has ended";

// A host that is ready.
struct NodeHostLaunch {
  // The running host, inside a kill-on-close job; its output pipes belong to the reader threads.
  JobChild process;
  // "http://{host}:{port}/" from the readiness record; the record was accepted only when its host
  // and port parse back unchanged, so `origin` is exactly the record's host and port over http.
  std::string url;
  UrlOrigin origin;
};

// The launch's waits. The shipped values are the constants above; tests shorten them.
struct HostLaunchSettings {
  // Whole seconds since the readers started after which a host that is not ready is killed.
  std::chrono::seconds ready_timeout = HOST_READY_TIMEOUT;
  std::chrono::milliseconds poll_interval = READY_POLL_INTERVAL;
  std::chrono::milliseconds stderr_drain_wait = STDERR_DRAIN_WAIT;
};

// launch_node_host, then, when it failed while the application runs and VELMORA_USER_DATA_DIR is
// set, the error text alone in host-error.txt in that directory (created if need be; failures
// ignored). The result is the launch's, unchanged.
Expected<NodeHostLaunch> start_node_host(App& app, const ProductIdentity& identity,
                                         const HostLaunchSettings& settings = {});

// The launch itself. Every failure is one text for the user; after the spawn, a failure first
// destroys the job, so the host and every process it started have ended when it returns. The wait
// for readiness gives up with kApplicationEndedText within a poll interval of the application's
// end.
Expected<NodeHostLaunch> launch_node_host(App& app, const ProductIdentity& identity,
                                          const HostLaunchSettings& settings = {});

// The bytes of host-runtime.json: webDist always; sidecarPython, python and, with an engine
// directory, egressProxyBin and winSpawnHelper when each names an existing regular file at this
// moment. Two-space indentation, keys sorted; "{}" when a path cannot be written as UTF-8.
std::string host_runtime_json(const std::filesystem::path& web_dist, const std::filesystem::path& sidecar_python,
                              const std::optional<std::filesystem::path>& active_runner,
                              const std::optional<std::filesystem::path>& engine_dir);

// Creates or truncates `user_data_dir`/`name` with `bytes`; failures are ignored.
void write_user_data_file(const std::filesystem::path& user_data_dir, std::string_view name, std::string_view bytes);

}  // namespace orvanti::desktop::host
