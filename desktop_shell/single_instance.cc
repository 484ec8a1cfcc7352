// The single-instance guard on a lock file (flock) and a Unix-domain stream socket.
#include "desktop_shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <thread>
#include <vector>

#include "common/json/json.h"

namespace orvanti::desktop {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxRequestBytes = 64 * 1024;

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

bool make_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads up to the first newline before `deadline`; nothing on timeout, error or an over-long line.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string line;
  char buffer[4096];
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return std::nullopt;
    line.append(buffer, static_cast<size_t>(got));
    const size_t newline = line.find('\n');
    if (newline != std::string::npos) return line.substr(0, newline);
    if (line.size() > kMaxRequestBytes) return std::nullopt;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
         peer.uid == ::getuid();
}

enum class HandOver { done, no_primary, no_answer, foreign_peer };

// One attempt to pass `self` to the primary listening on `socket_path`.
HandOver try_hand_over(const sockaddr_un& address, const LaunchRequest& self, Clock::time_point deadline) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return HandOver::no_primary;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return HandOver::no_primary;
  }
  // The arguments and working directory go only to a primary of this user.
  if (!peer_is_this_user(fd)) {
    ::close(fd);
    return HandOver::foreign_peer;
  }
  const bool sent = write_all(fd, encode_launch_request(self) + "\n");
  auto ack = sent ? read_line(fd, deadline) : std::nullopt;
  ::close(fd);
  return ack && *ack == "ok" ? HandOver::done : HandOver::no_answer;
}

Expected<InstanceClaim> become_primary(int lock_fd, const sockaddr_un& address,
                                       const std::filesystem::path& socket_path) {
  // A socket left by a primary that crashed is stale: the lock proves no one serves it.
  ::unlink(socket_path.c_str());
  const int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd < 0) {
    ::close(lock_fd);
    return Unexpected{errno_text("socket")};
  }
  if (::bind(listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd, 64) != 0) {
    auto error = errno_text("cannot listen on " + socket_path.string());
    ::close(listen_fd);
    ::close(lock_fd);
    return Unexpected{error};
  }
  return InstanceClaim{std::make_unique<PrimaryInstance>(lock_fd, listen_fd, socket_path)};
}

}  // namespace

std::string encode_launch_request(const LaunchRequest& request) {
  json::Value value = json::Value::object();
  value["args"] = json::Value::array();
  for (const std::string& arg : request.args) value["args"].push_back(arg);
  value["cwd"] = request.cwd;
  return json::write_compact(value);
}

std::optional<LaunchRequest> decode_launch_request(std::string_view line) {
  auto value = json::parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* args = json::find(*value, "args");
  const json::Value* cwd = json::find(*value, "cwd");
  if (args == nullptr || !args->is_array() || cwd == nullptr || !cwd->is_string()) return std::nullopt;
  LaunchRequest request;
  for (const json::Value& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    request.args.push_back(arg.get<std::string>());
  }
  request.cwd = cwd->get<std::string>();
  return request;
}

PrimaryInstance::PrimaryInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

PrimaryInstance::~PrimaryInstance() {
  stop();
  ::close(listen_fd_);
  // Unlink while still holding the lock, so a later primary never loses its fresh socket to us.
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

void PrimaryInstance::serve(RequestHandler on_request, std::chrono::milliseconds request_wait) {
  stop();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  server_ = std::thread([this, on_request = std::move(on_request), request_wait]() mutable {
    serve_loop(std::move(on_request), request_wait);
  });
}

void PrimaryInstance::stop() {
  if (!server_.joinable()) return;
  const char byte = 0;
  while (::write(wake_write_, &byte, 1) < 0 && errno == EINTR) {
  }
  server_.join();
  ::close(wake_read_);
  ::close(wake_write_);
  wake_read_ = wake_write_ = -1;
}

namespace {

// A later launch being read: its bytes so far and the time it has left.
struct PendingLaunch {
  int fd;
  std::string received;
  Clock::time_point deadline;
};

// Connections read at once; a new one beyond these ends the oldest.
constexpr size_t kMaxPendingLaunches = 32;

}  // namespace

void PrimaryInstance::serve_loop(RequestHandler on_request, std::chrono::milliseconds request_wait) {
  std::vector<PendingLaunch> pending;
  auto finish = [&](size_t index) {
    ::close(pending[index].fd);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
  };
  for (;;) {
    std::vector<pollfd> watched;
    watched.push_back({wake_read_, POLLIN, 0});
    watched.push_back({listen_fd_, POLLIN, 0});
    Clock::time_point next_deadline = Clock::time_point::max();
    for (const PendingLaunch& launch : pending) {
      watched.push_back({launch.fd, POLLIN, 0});
      next_deadline = std::min(next_deadline, launch.deadline);
    }
    const int timeout = pending.empty() ? -1 : remaining_ms(next_deadline) + 1;
    const int ready = ::poll(watched.data(), watched.size(), timeout);
    if (ready < 0 && errno != EINTR) return;
    if (watched[0].revents != 0) return;

    // Reads first: the indices of `watched` follow `pending` until something is removed.
    for (size_t i = pending.size(); i-- > 0;) {
      if (ready <= 0 || watched[i + 2].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(pending[i].fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        finish(i);
        continue;
      }
      pending[i].received.append(buffer, static_cast<size_t>(got));
      const size_t newline = pending[i].received.find('\n');
      if (newline == std::string::npos) {
        if (pending[i].received.size() > kMaxRequestBytes) finish(i);
        continue;
      }
      auto request = decode_launch_request(std::string_view(pending[i].received).substr(0, newline));
      if (request) (void)write_all(pending[i].fd, "ok\n");
      finish(i);
      if (request && on_request) on_request(std::move(*request));
    }
    const auto now = Clock::now();
    for (size_t i = pending.size(); i-- > 0;) {
      if (pending[i].deadline <= now) finish(i);
    }
    if (ready > 0 && watched[1].revents != 0) {
      for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        // Only this user can reach the socket (its folder is private); still, a peer of another
        // user is refused.
        if (!peer_is_this_user(fd)) {
          ::close(fd);
          continue;
        }
        // A full table gives up its oldest connection: a launch sends its request at once, so
        // the oldest is the one most likely silent, and a real launch is never left queued.
        if (pending.size() >= kMaxPendingLaunches) finish(0);
        pending.push_back(PendingLaunch{fd, {}, now + request_wait});
      }
    }
  }
}

Expected<InstanceClaim> claim_single_instance(const std::filesystem::path& dir, std::string_view name,
                                              const LaunchRequest& self, std::chrono::milliseconds patience) {
  const std::filesystem::path lock_path = dir / (std::string(name) + "-sim.lock");
  const std::filesystem::path socket_path = dir / (std::string(name) + "-siw.sock");
  sockaddr_un address;
  if (!make_address(socket_path, address)) return Unexpected{"single-instance socket path too long"};
  const auto deadline = Clock::now() + patience;
  // Until the deadline: take the lock and become the primary, or reach the primary that holds it.
  // Retrying both covers a primary that has taken the lock but not yet bound its socket, and one
  // that is just ending and lets the lock go.
  bool answered_badly = false;
  for (;;) {
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return Unexpected{errno_text("cannot open " + lock_path.string())};
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) return become_primary(lock_fd, address, socket_path);
    const int error = errno;
    ::close(lock_fd);
    if (error != EWOULDBLOCK) {
      errno = error;
      return Unexpected{errno_text("cannot lock " + lock_path.string())};
    }
    const HandOver outcome = try_hand_over(address, self, deadline);
    if (outcome == HandOver::done) return InstanceClaim{HandedOver{}};
    if (outcome == HandOver::foreign_peer) {
      return Unexpected{"the single-instance socket " + socket_path.string() + " is served by another user"};
    }
    answered_badly = answered_badly || outcome == HandOver::no_answer;
    if (Clock::now() >= deadline) {
      return Unexpected{answered_badly ? "the running instance did not acknowledge the launch"
                                       : "the running instance cannot be reached"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// Why `dir` cannot hold the guard's lock and socket: it must be a real directory of this user's
// that no one else may write to. Empty when it can.
std::string private_folder_problem(const std::filesystem::path& dir) {
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return errno_text("cannot inspect " + dir.string());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0022) != 0) {
    return dir.string() + " is not a private folder of this user";
  }
  return {};
}

}  // namespace

Expected<std::filesystem::path> single_instance_dir(std::string_view name) {
  // A runtime folder that another user owns or may write to (a shared one, or another user's after
  // `su`) could capture launches; such a folder, or a missing one, is passed over.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && private_folder_problem(runtime).empty()) {
    return std::filesystem::path(runtime);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  const std::filesystem::path dir = base / (std::string(name) + "-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Unexpected{errno_text("cannot create " + dir.string())};
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return Unexpected{errno_text("cannot inspect " + dir.string())};
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
    return Unexpected{dir.string() + " is not a private folder of this user"};
  }
  return dir;
}

}  // namespace orvanti::desktop
