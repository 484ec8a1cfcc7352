// The start-up thread that launches the Node host and opens the window "main" on it, the
// navigation guard that keeps "main" on the host's origin, and the host's state until exit.
// host_boot_thread: its own detached thread. stop_node_host: any thread (the state's mutex).
// allow_navigation and the dialog texts: pure.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "desktop_shell/access_control.h"
#include "desktop_shell/app.h"
#include "desktop_shell/host/job_child.h"
#include "desktop_shell/host/node_host_launch.h"
#include "desktop_shell/product_identity.h"

namespace orvanti::desktop::host {

inline constexpr int kMainInnerWidth = 1200;
inline constexpr int kMainInnerHeight = 800;
inline constexpr int kMainMinWidth = 900;
inline constexpr int kMainMinHeight = 650;

// The running host, from the moment the start-up thread hands it over until stop_node_host takes
// it out. Destroying the state stops a host it still holds.
//
// The state may be registered before the host is ready (the application's exit work needs to find
// it): a host handed over after stop_node_host has run, because the user quit while it was
// starting, is refused and stopped at once instead of outliving the exit.
class NodeHostState {
 public:
  NodeHostState() = default;
  explicit NodeHostState(JobChild process) : process_(std::move(process)) {}
  ~NodeHostState();
  NodeHostState(const NodeHostState&) = delete;
  NodeHostState& operator=(const NodeHostState&) = delete;

  // Keeps `process` unless the state holds a host already or has been stopped; false then, and
  // `process` is stopped (its job closed) before this returns.
  bool adopt(JobChild process);

  friend void stop_node_host(NodeHostState& state);

 private:
  std::mutex mutex_;  // held across the kill and the wait
  std::optional<JobChild> process_;
  bool stopped_ = false;
};

// Kills the host's job, waits for the host and closes every handle; a second call does nothing.
void stop_node_host(NodeHostState& state);

// The ASCII serialization of a URL's origin ("http://127.0.0.1:5173", the port left out when it is
// the scheme's default); "null" for an opaque origin (about:, data:, file:, a malformed text). A
// blob: URL has the origin of the http or https URL it wraps.
std::string ascii_origin(std::string_view url);
std::string ascii_origin(const UrlOrigin& origin);

// True exactly when the target's origin serializes to `host_origin`, byte for byte.
bool allow_navigation(std::string_view host_origin, std::string_view target_url);

// The fatal dialog for a host that failed to start with `error`: the warning about the local
// store held by another process, or the error itself.
MessageDialog start_failure_dialog(const std::string& display_name, const std::string& error);
// The fatal dialog for a window "main" that could not be built.
MessageDialog window_failure_dialog(const std::string& display_name, const std::string& error);

// Shows `dialog` on a thread of its own (App::spawn_detached); when it is closed, however that
// happens, asks the application to end with code 1. Does nothing once the loop has ended.
void exit_after_fatal_dialog(App& app, MessageDialog dialog);

// The start-up steps of the modules that follow the window. An empty step is not part of this build.
struct BootSteps {
  std::function<Expected<NodeHostLaunch>(App& app, const ProductIdentity& identity)> start_node_host;
  std::function<void(App& app)> restore_zoom;
  std::function<void(App& app)> check_python_runner_at_startup;
  std::function<void(App& app)> start_update_loop;
};

// The start-up thread's body: launch the host, register it, build "main" on its URL with the
// navigation guard, then restore the zoom, honour a pending reveal and run the later start-up
// steps. A failed launch or window ends the application with code 1 once its dialog is closed.
void host_boot_thread(App& app, const ProductIdentity& identity, const BootSteps& steps);

}  // namespace orvanti::desktop::host
