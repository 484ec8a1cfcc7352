// CONNECT tunnels: copying through pooled buffers, then splicing through kernel pipes for bulk
// data. Thread of the sockets' io_context only (see tunnel.h).
//
// A tunnel is a small object driven by readiness callbacks rather than a pair of coroutines: an
// idle tunnel then holds its two sockets and one pending wait per direction, and nothing else (no
// coroutine frames, no buffer). Thousands of quiet tunnels are the normal load of an egress proxy.
#include "egress_proxy/tunnel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/post.hpp>

namespace orvanti::egress {
namespace {

using asio::ip::tcp;

constexpr std::size_t kCopyBytes = 65536;
// A direction that fills the whole copy buffer in one read is carrying bulk data and moves on to
// splice(2) through a pipe of this size (when the system grants it; 64 KiB otherwise). A large
// pipe lets each splice move what the socket holds instead of 64 KiB at a time, which saves
// system calls and wake-ups per megabyte; the pages in it are the socket's own, not copies.
constexpr int kSplicePipeBytes = 1 << 20;
constexpr std::size_t kDefaultPipeBytes = 65536;
// Rounds of reading and writing one direction may take before it lets the other connections of
// the thread have a turn.
constexpr int kRoundsPerTurn = 16;
// Copy buffers kept for reuse; more than this many free ones go back to the system.
constexpr std::size_t kPooledBuffers = 64;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Copy buffers, lent to a direction only while it has bytes in hand: a tunnel waiting for data
// holds none. Mapped straight from the kernel, so that a burst of busy tunnels leaves no grown
// heap behind once the pool has given back what it does not keep. One pool per thread: the
// buffers are lent and returned on the thread that runs the tunnels.
class BufferPool {
 public:
  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool() {
    for (char* buffer : free_) ::munmap(buffer, kCopyBytes);
  }

  // A buffer of kCopyBytes, or null when memory is short.
  char* take() {
    if (!free_.empty()) {
      char* buffer = free_.back();
      free_.pop_back();
      return buffer;
    }
    void* pages = ::mmap(nullptr, kCopyBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
    return pages == MAP_FAILED ? nullptr : static_cast<char*>(pages);
  }

  void give(char* buffer) {
    if (buffer == nullptr) return;
    if (free_.size() < kPooledBuffers) {
      free_.push_back(buffer);
      return;
    }
    ::munmap(buffer, kCopyBytes);
  }

 private:
  std::vector<char*> free_;
};

BufferPool& buffers() {
  thread_local BufferPool pool;
  return pool;
}

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  Tunnel(tcp::socket client, tcp::socket target)
      : sockets_{std::move(client), std::move(target)} {}
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  ~Tunnel() {
    for (Direction& direction : directions_) {
      buffers().give(direction.buffer);
      close_pipe(direction);
    }
  }

  void start(std::string_view early_bytes) {
    if (!early_bytes.empty()) {
      Direction& upward = directions_[0];
      upward.buffer = buffers().take();
      if (upward.buffer == nullptr) return fail();
      // At most one head read's worth, far below the buffer's size.
      upward.size = std::min(early_bytes.size(), kCopyBytes);
      std::memcpy(upward.buffer, early_bytes.data(), upward.size);
    }
    // More bytes may be waiting already: try first, since readiness that arrived before the
    // wait is not reported again.
    pump(directions_[0]);
    pump(directions_[1]);
  }

 private:
  struct Direction {
    int from;
    int to;
    // Copying: the lent buffer and the bytes of it not yet written.
    char* buffer = nullptr;
    std::size_t offset = 0;
    std::size_t size = 0;
    bool full_read = false;
    bool may_splice = true;
    // Splicing: the pipe, what it holds and whether the source has ended.
    int pipe_read = -1;
    int pipe_write = -1;
    std::size_t pipe_capacity = 0;
    std::size_t in_pipe = 0;
    bool spliced_any = false;
    bool source_ended = false;
    bool done = false;
  };

  int fd(int socket) { return sockets_[socket].native_handle(); }

  void pump(Direction& direction) {
    if (closed_ || direction.done) return;
    if (direction.pipe_read >= 0) {
      splice(direction);
    } else {
      copy(direction);
    }
  }

  void copy(Direction& d) {
    for (int round = 0; round < kRoundsPerTurn; ++round) {
      if (d.size == 0) {
        if (d.buffer == nullptr) d.buffer = buffers().take();
        if (d.buffer == nullptr) return fail();
        ssize_t count = ::recv(fd(d.from), d.buffer, kCopyBytes, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && would_block()) {
          buffers().give(std::exchange(d.buffer, nullptr));
          return wait(d, d.from, tcp::socket::wait_read);
        }
        if (count < 0) return fail();
        if (count == 0) return end_of_stream(d);
        d.offset = 0;
        d.size = static_cast<std::size_t>(count);
        d.full_read = d.size == kCopyBytes;
      }
      ssize_t written = ::send(fd(d.to), d.buffer + d.offset, d.size, MSG_NOSIGNAL);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && would_block()) return wait(d, d.to, tcp::socket::wait_write);
      if (written <= 0) return fail();
      d.offset += static_cast<std::size_t>(written);
      d.size -= static_cast<std::size_t>(written);
      if (d.size == 0 && d.full_read && d.may_splice) {
        // Bulk data: from now on the bytes stay in the kernel. Without a pipe, keep copying.
        d.may_splice = false;
        if (open_pipe(d)) {
          buffers().give(std::exchange(d.buffer, nullptr));
          return splice(d);
        }
      }
    }
    yield(d);
  }

  void splice(Direction& d) {
    for (int round = 0; round < kRoundsPerTurn; ++round) {
      bool source_dry = false;
      if (!d.source_ended && d.in_pipe < d.pipe_capacity) {
        ssize_t filled = ::splice(fd(d.from), nullptr, d.pipe_write, nullptr,
                                  d.pipe_capacity - d.in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (filled > 0) {
          d.in_pipe += static_cast<std::size_t>(filled);
          d.spliced_any = true;
        } else if (filled == 0) {
          d.source_ended = true;
        } else if (errno == EINTR) {
          continue;
        } else if (would_block()) {
          // With the pipe empty only the socket can be short of data; with bytes in the pipe
          // its slots may be full, which draining it below resolves.
          source_dry = true;
        } else if (!d.spliced_any && (errno == EINVAL || errno == ENOSYS)) {
          // This pair of descriptors cannot splice: go on copying.
          close_pipe(d);
          return copy(d);
        } else {
          return fail();
        }
      }
      if (d.in_pipe > 0) {
        ssize_t drained = ::splice(d.pipe_read, nullptr, fd(d.to), nullptr, d.in_pipe,
                                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (drained > 0) {
          d.in_pipe -= static_cast<std::size_t>(drained);
        } else if (drained < 0 && errno == EINTR) {
          continue;
        } else if (drained < 0 && would_block()) {
          return wait(d, d.to, tcp::socket::wait_write);
        } else {
          return fail();
        }
      }
      if (d.in_pipe == 0) {
        if (d.source_ended) return end_of_stream(d);
        if (source_dry) return wait(d, d.from, tcp::socket::wait_read);
      }
    }
    yield(d);
  }

  bool open_pipe(Direction& d) {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    d.pipe_read = fds[0];
    d.pipe_write = fds[1];
    int granted = ::fcntl(d.pipe_write, F_SETPIPE_SZ, kSplicePipeBytes);
    d.pipe_capacity = granted > 0 ? static_cast<std::size_t>(granted) : kDefaultPipeBytes;
    d.in_pipe = 0;
    return true;
  }

  static void close_pipe(Direction& d) {
    if (d.pipe_read >= 0) ::close(d.pipe_read);
    if (d.pipe_write >= 0) ::close(d.pipe_write);
    d.pipe_read = d.pipe_write = -1;
  }

  // The source ended its sending: pass that on and let the other direction go on.
  void end_of_stream(Direction& d) {
    d.done = true;
    buffers().give(std::exchange(d.buffer, nullptr));
    close_pipe(d);
    std::error_code error;
    sockets_[d.to].shutdown(tcp::socket::shutdown_send, error);
    if (error && error != asio::error::not_connected) fail();
    // Once both directions are done no wait holds the tunnel, and its end closes both sockets.
  }

  void fail() {
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    sockets_[0].close(ignored);
    sockets_[1].close(ignored);
  }

  void wait(Direction& d, int socket, tcp::socket::wait_type type) {
    sockets_[socket].async_wait(type, [self = shared_from_this(), &d](const std::error_code& error) {
      if (error) return self->fail();
      self->pump(d);
    });
  }

  // Lets the thread's other work run before this direction goes on.
  void yield(Direction& d) {
    asio::post(sockets_[0].get_executor(), [self = shared_from_this(), &d] { self->pump(d); });
  }

  tcp::socket sockets_[2];
  Direction directions_[2] = {{.from = 0, .to = 1}, {.from = 1, .to = 0}};
  bool closed_ = false;
};

}  // namespace

void start_tunnel(tcp::socket client, tcp::socket target, std::string_view early_bytes) {
  std::make_shared<Tunnel>(std::move(client), std::move(target))->start(early_bytes);
}

}  // namespace orvanti::egress
