// The single-instance guard: the first launch holds a lock file and listens on a local socket; a
// later launch finds the lock taken, hands its arguments and working directory over through the
// socket and ends. Needs no display. PrimaryInstance: owner's thread only.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  PrimaryInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path);
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  // Readable when a later launch is waiting to hand over.
  int listen_fd() const { return listen_fd_; }
  // Accepts one waiting launch, reads its request (waiting at most `wait`) and acknowledges it.
  // Nothing when no launch was waiting or its request was unreadable.
  std::optional<LaunchRequest> accept_one(std::chrono::milliseconds wait = std::chrono::milliseconds(500));

 private:
  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
};

struct HandedOver {};
using InstanceClaim = std::variant<std::unique_ptr<PrimaryInstance>, HandedOver>;

// Claims the instance named `name` in the private directory `dir`: the first claim becomes the
// primary; a later one hands `self` over to the primary and gets HandedOver once acknowledged.
// Fails when the directory is unusable or a primary holds the lock but does not answer in time.
Expected<InstanceClaim> claim_single_instance(const std::filesystem::path& dir, std::string_view name,
                                              const LaunchRequest& self,
                                              std::chrono::milliseconds patience = std::chrono::milliseconds(3000));

// The directory for the guard's lock and socket: $XDG_RUNTIME_DIR when it is an absolute path,
// else a folder of this user's own under the temporary directory, created with mode 0700 and
// refused when it is a symbolic link, belongs to another user or is open to others.
Expected<std::filesystem::path> single_instance_dir(std::string_view name);

// The handover's wire form: one JSON object line, {"args": [...], "cwd": "..."}.
std::string encode_launch_request(const LaunchRequest& request);
std::optional<LaunchRequest> decode_launch_request(std::string_view line);

}  // namespace orvanti::desktop
