// The runtime side in process, on loopback: the head deadline with a time-out the tests shorten,
// and the accept loops under accept errors injected at the system call.
#include "egress_proxy/proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "egress_proxy/head.h"
#include "egress_proxy/testing/loopback.h"

namespace {

// What the next accept(2) of the process does instead of accepting: fail with `error`, and first
// take the waiting connection off the queue and close it when `consume` is set, as Linux does
// with a connection whose network error it reports.
struct InjectedAccept {
  std::atomic<int> error{0};
  std::atomic<bool> consume{false};
  std::atomic<int> accepted{0};
};
InjectedAccept injected;

}  // namespace

// Takes the place of the C library's accept(2) in this test program, which the proxy's listeners
// call through Asio; the tests' own servers use accept4(2) and are left alone.
extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  if (int error = injected.error.load(); error != 0) {
    if (injected.consume) {
      int taken = static_cast<int>(::syscall(SYS_accept4, fd, nullptr, nullptr, 0));
      if (taken < 0) return -1;  // nothing waiting yet: let the caller wait for it
      ::close(taken);
    }
    injected.error = 0;
    errno = error;
    return -1;
  }
  int taken = static_cast<int>(::syscall(SYS_accept4, fd, address, length, 0));
  if (taken >= 0) ++injected.accepted;
  return taken;
}

namespace orvanti::egress {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(10);  // the most any step may take
constexpr std::chrono::milliseconds kShortHeadTimeout{1000};

template <class Condition>
bool wait_for(Condition condition) {
  Clock::time_point until = Clock::now() + kWait;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::uint16_t port = testing::bind_loopback(fd, 0);
  ::close(fd);
  return port;
}

// A blocking loopback client.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    connected_ = testing::connect_loopback(fd_, port);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Reads what arrives within `limit`; stops early at `bytes` bytes. Sets `closed` when the peer
  // closed or reset the connection.
  std::string read(std::size_t bytes, std::chrono::milliseconds limit = kWait) {
    std::string got;
    Clock::time_point until = Clock::now() + limit;
    while (got.size() < bytes && !closed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, bytes - got.size()), 0);
      if (n <= 0) closed = true;
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  // Waits, up to the usual limit, for the peer to end the connection; what it sent on the way.
  std::string read_to_close() { return read(SIZE_MAX); }

  bool closed = false;

 private:
  int fd_;
  bool connected_ = false;
};

// Echoes one connection at a time on 127.0.0.1, as the target of tunnels.
class EchoTarget {
 public:
  EchoTarget() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    port_ = testing::bind_loopback(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(peer, buffer, sizeof buffer, 0)) > 0;) {
          ::send(peer, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        }
        ::close(peer);
      }
    });
  }
  ~EchoTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The proxy on its own runtime thread, on 127.0.0.1 and a free port.
class InProcessProxy {
 public:
  InProcessProxy(ConnectionContext context, std::optional<std::string> control_token = std::nullopt,
                 std::uint16_t control_port = 0) {
    context.blocking_pool = &pool_;
    proxy_ = std::make_unique<EgressProxy>("127.0.0.1", 0, std::move(control_token), control_port,
                                           std::move(context));
    std::promise<std::uint16_t> bound;
    std::future<std::uint16_t> port = bound.get_future();
    asio::co_spawn(io_, run(&bound), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    port_ = port.get();
  }
  ~InProcessProxy() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  // The text serve() returned with, once it has.
  std::future<std::string>& stopped() { return stopped_; }

 private:
  asio::awaitable<void> run(std::promise<std::uint16_t>* bound) {
    Expected<std::uint16_t> port = co_await proxy_->bind();
    bound->set_value(port ? *port : 0);
    std::string failure = co_await proxy_->serve();
    stopped_promise_.set_value(failure);
  }

  asio::thread_pool pool_{1};
  std::unique_ptr<EgressProxy> proxy_;  // outlives the runtime that holds its coroutines
  std::promise<std::string> stopped_promise_;
  std::future<std::string> stopped_ = stopped_promise_.get_future();
  asio::io_context io_{1};
  std::thread thread_;
  std::uint16_t port_ = 0;
};

ConnectionContext allowing(std::uint16_t port, std::chrono::nanoseconds head_timeout = kHeadTimeout) {
  ConnectionContext context;
  context.allow_list = std::make_shared<AllowList>(*AllowList::create({"127.0.0.1:" + std::to_string(port)}));
  context.connect_timeout = std::chrono::seconds(5);
  context.head_timeout = head_timeout;
  return context;
}

const std::string kEstablished = status_line(200, "Connection Established");

TEST(HeadDeadline, SilentAndTricklingClientsAreClosedOnBothListeners) {
  std::uint16_t control_port = free_port();
  InProcessProxy proxy(allowing(1, kShortHeadTimeout), "t0ken", control_port);
  for (std::uint16_t port : {proxy.port(), control_port}) {
    SCOPED_TRACE(port == control_port ? "control listener" : "proxy listener");
    Client silent(port);
    Client trickling(port);
    ASSERT_TRUE(silent.connected() && trickling.connected());
    // A byte at a time, each well inside the deadline: the deadline is the head's, not an idle one.
    std::string head = "GET / HTTP/1.1\r\nX: ";
    std::string answer;
    Clock::time_point give_up = Clock::now() + kWait;
    while (!trickling.closed && Clock::now() < give_up) {
      if (!trickling.send(head.substr(0, 1))) {
        answer += trickling.read_to_close();
        break;
      }
      head = head.size() > 1 ? head.substr(1) : "a";
      answer += trickling.read(1, kShortHeadTimeout / 4);
    }
    EXPECT_TRUE(trickling.closed);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(silent.read_to_close(), "");
    EXPECT_TRUE(silent.closed);
  }
  // A head that arrives in time is answered as ever.
  Client prompt(proxy.port());
  ASSERT_TRUE(prompt.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(prompt.read_to_close(), status_line(405, "Method Not Allowed"));
}

TEST(HeadDeadline, EstablishedTunnelKeepsNoIdleLimit) {
  EchoTarget target;
  InProcessProxy proxy(allowing(target.port(), kShortHeadTimeout));
  Client tunnel(proxy.port());
  ASSERT_TRUE(tunnel.send("CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(tunnel.read(kEstablished.size()), kEstablished);
  // A silent client that came later has been closed by its deadline, so the tunnel's own head
  // deadline has passed too: the idle tunnel must still carry bytes.
  Client witness(proxy.port());
  witness.read_to_close();
  ASSERT_TRUE(witness.closed);
  ASSERT_TRUE(tunnel.send("still here"));
  EXPECT_EQ(tunnel.read(10), "still here");
  EXPECT_FALSE(tunnel.closed);
}

// Linux reports a queued connection's network error from accept(2), after taking the connection
// off the queue. Such an error says nothing about the listener: the loop must take the next
// connection at once, and must not wait inside accept for one while others need serving.
TEST(AcceptLoop, ErrorsOfTheNewConnectionAreSkippedWithoutAStall) {
  std::uint16_t control_port = free_port();
  InProcessProxy proxy(allowing(1), "t0ken", control_port);
  const int errors[] = {ECONNABORTED, EPROTO,      ENETDOWN, ENETUNREACH, EHOSTUNREACH,
                        EHOSTDOWN,    ENOPROTOOPT, ENONET,   EOPNOTSUPP,  EPERM};
  for (int error : errors) {
    SCOPED_TRACE(std::strerror(error));
    // A connection the loop has taken, whose head comes only after the failed accept.
    int accepted = injected.accepted;
    Client waiting(proxy.port());
    ASSERT_TRUE(wait_for([&] { return injected.accepted > accepted; }));
    injected.consume = true;
    injected.error = error;
    Client failing(proxy.port());
    ASSERT_TRUE(wait_for([] { return injected.error == 0; }));
    ASSERT_TRUE(waiting.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(waiting.read_to_close(), status_line(405, "Method Not Allowed"));
    // And the next connection is taken as ever, on both listeners.
    Client next(proxy.port());
    ASSERT_TRUE(next.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(next.read_to_close(), status_line(405, "Method Not Allowed"));
    injected.error = error;
    Client failing_control(control_port);
    ASSERT_TRUE(wait_for([] { return injected.error == 0; }));
    Client control(control_port);
    ASSERT_TRUE(control.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(control.read_to_close(), status_line(401, "Unauthorized"));
  }
  EXPECT_EQ(proxy.stopped().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST(AcceptLoop, BrokenListenerEndsServingWithItsError) {
  InProcessProxy proxy(allowing(1));
  injected.consume = false;
  injected.error = EINVAL;
  Client refused(proxy.port());
  ASSERT_EQ(proxy.stopped().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(proxy.stopped().get(), "Invalid argument (os error 22)");
}

}  // namespace
}  // namespace orvanti::egress
