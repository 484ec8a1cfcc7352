// The single-instance guard: the first launch holds a lock file and listens on a local socket; a
// later launch finds the lock taken, hands its arguments and working directory over through the
// socket and ends. Needs no display. PrimaryInstance: owner's thread only; its hand-overs are read
// on a thread of its own, so that slow or silent local clients never hold the owner's thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "common/expected.h"

namespace orvanti::desktop {

struct LaunchRequest {
  std::vector<std::string> args;
  std::string cwd;
};

class PrimaryInstance {
 public:
  using RequestHandler = std::function<void(LaunchRequest)>;

  PrimaryInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  // Starts reading later launches on the serving thread. Each connection of this user gets
  // `request_wait` to send its request; a request read whole is acknowledged and handed to
  // `on_request`, on the serving thread. Connections of other users are closed unread. Launches
  // that arrive while the primary is not serving wait in the socket's queue.
  void serve(RequestHandler on_request, std::chrono::milliseconds request_wait = std::chrono::seconds(2));
  // Ends the serving thread (joined); unanswered connections are closed. Idempotent.
  void stop();

 private:
  void serve_loop(RequestHandler on_request, std::chrono::milliseconds request_wait);

  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
  int wake_read_ = -1;   // the serving thread ends when this becomes readable
  int wake_write_ = -1;
  std::thread server_;
};

struct HandedOver {};
using InstanceClaim = std::variant<std::unique_ptr<PrimaryInstance>, HandedOver>;

// Claims the instance named `name` in the private directory `dir`: the first claim becomes the
// primary; a later one hands `self` over to the primary and gets HandedOver once acknowledged.
// Fails when the directory is unusable, when a primary holds the lock but does not answer in time,
// or when the socket is served by a process of another user (nothing is sent to it).
Expected<InstanceClaim> claim_single_instance(const std::filesystem::path& dir, std::string_view name,
                                              const LaunchRequest& self,
                                              std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

// The directory for the guard's lock and socket: $XDG_RUNTIME_DIR when it is an absolute path to a
// directory of this user's that no one else may write to (not a symbolic link), else a folder of
// this user's own under the temporary directory, created with mode 0700 and refused when it is a
// symbolic link, belongs to another user or is open to others.
Expected<std::filesystem::path> single_instance_dir(std::string_view name);

// The handover's wire form: one JSON object line, {"args": [...], "cwd": "..."}.
std::string encode_launch_request(const LaunchRequest& request);
std::optional<LaunchRequest> decode_launch_request(std::string_view line);

}  // namespace orvanti::desktop
