// Listeners, accept loops, connection handling and CONNECT tunnels. Main thread only (see proxy.h).
#include "egress_proxy/proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "egress_proxy/control.h"
#include "egress_proxy/forward_io.h"
#include "egress_proxy/head.h"
#include "egress_proxy/tunnel.h"

namespace orvanti::egress {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// After a refusal the client may still be sending its request; reading it away for this long (or
// this much) lets the refusal arrive before the close.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = 1 << 20;
// Accept failures that only mean "not now": the descriptor table or memory is full for a moment.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

void write_line(int fd, const std::string& line) {
  // A closed pipe or a full disk must not stop the proxy: what does not get written is dropped.
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

Expected<std::vector<tcp::endpoint>> blocking_resolve(const std::string& host,
                                                      std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (status != 0) {
    if (status == EAI_SYSTEM) return Unexpected{io_error_text({errno, std::system_category()})};
    return Unexpected{std::string("failed to look up address information: ") +
                      ::gai_strerror(status)};
  }
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* item = list; item != nullptr; item = item->ai_next) {
    if (item->ai_family != AF_INET && item->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), item->ai_addr, item->ai_addrlen);
    endpoint.port(port);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  if (endpoints.empty()) return Unexpected{"could not resolve to any address"};
  return endpoints;
}

asio::awaitable<void> run_connect(tcp::socket& client, const RequestLine& line,
                                  std::string early_bytes, ConnectionContext& context) {
  if (!line.connect_host) {
    co_await refuse(client, 400, "Bad Request");
    co_return;
  }
  const std::string& host = *line.connect_host;
  std::uint16_t port = *line.connect_port;
  if (!context.allow_list->allows(host, port)) {
    co_await refuse(client, 403,
                    "Forbidden; egress denied for " + host + ":" + std::to_string(port));
    co_return;
  }
  Dialled target = co_await dial(host, port, Clock::now() + context.connect_timeout,
                                 *context.blocking_pool);
  if (!target.socket) {
    co_await refuse(client, 502, "Bad Gateway");
    co_return;
  }
  // (Awaiting inside a condition miscompiles with g++ 12, so every await gets its own statement.)
  // A tunnel passes on whatever the client sends as it comes: no waiting to fill segments.
  std::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  target.socket->set_option(tcp::no_delay(true), ignored);
  std::error_code written = co_await write_status(client, 200, "Connection Established");
  if (written) co_return;
  start_tunnel(std::move(client), std::move(*target.socket), std::move(early_bytes));
}

asio::awaitable<void> handle_control(tcp::socket client, std::string token,
                                     SharedAllowList allow_list,
                                     std::chrono::nanoseconds head_timeout) {
  // A control request is a head and at most 4 KiB of body: the head's deadline covers both.
  Clock::time_point deadline = Clock::now() + head_timeout;
  HeadResult head = co_await read_head(client, deadline);
  if (head.kind == HeadResult::Kind::kReadError) co_return;
  if (head.kind == HeadResult::Kind::kTooLarge) {
    co_await refuse(client, 431, "Request Header Fields Too Large");
    co_return;
  }
  ControlHead request = judge_control_head(head.head, token);
  if (request.refusal) {
    co_await refuse(client, request.refusal->code, request.refusal->reason);
    co_return;
  }
  // The body's start may have come with the head.
  bool sent_more = head.rest.size() > request.body_length;
  std::string body = head.rest.substr(0, request.body_length);
  if (body.size() < request.body_length) {
    std::size_t had = body.size();
    body.resize(request.body_length);
    auto executor = co_await asio::this_coro::executor;
    Watchdog watchdog(executor, deadline, [&client] { close_quietly(client); });
    auto [read_error, read] = co_await asio::async_read(
        client, asio::buffer(body.data() + had, body.size() - had), use_tuple);
    if (read_error || read != body.size() - had) co_return;
  }
  Expected<std::string> host = control_body_host(body);
  if (!host) {
    co_await refuse(client, 400, "Bad Request");
    co_return;
  }
  Expected<AllowEntry> entry = allow_list->add(*host);
  if (!entry) {
    co_await refuse(client, 400, "Bad Request");
    co_return;
  }
  std::string answer = allow_answer(*entry);
  auto [write_error, written] = co_await asio::async_write(client, asio::buffer(answer), use_tuple);
  std::error_code unread_error;
  if (!write_error && written == answer.size() &&
      (sent_more || client.available(unread_error) > 0 || unread_error)) {
    co_await finish(client);
  }
}

asio::awaitable<void> control_accept_loop(tcp::acceptor listener, std::string token,
                                          SharedAllowList allow_list,
                                          std::chrono::nanoseconds head_timeout) {
  auto executor = co_await asio::this_coro::executor;
  // Made before it is needed: when descriptors run out, nothing new should have to be set up.
  asio::steady_timer pause(executor);
  for (;;) {
    auto [error, socket] = co_await listener.async_accept(use_tuple);
    if (error) {
      AcceptFailure failure = classify_accept_failure(error);
      if (failure == AcceptFailure::kThisConnection) continue;
      if (failure == AcceptFailure::kBroken) break;
      pause.expires_after(kAcceptBackoff);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(executor, handle_control(std::move(socket), token, allow_list, head_timeout),
                   asio::detached);
  }
  // Control connections are refused from now on; the proxy listener keeps serving.
  std::error_code ignored;
  listener.close(ignored);
}

// Binds a listener on the first resolved address that takes it.
asio::awaitable<Expected<tcp::acceptor>> bind_listener(const std::string& host,
                                                       std::uint16_t port,
                                                       asio::thread_pool& pool) {
  auto executor = co_await asio::this_coro::executor;
  Expected<std::vector<tcp::endpoint>> endpoints =
      co_await resolve(host, port, pool, Clock::time_point::max());
  if (!endpoints) co_return Unexpected{endpoints.error()};
  std::string last_error = "could not resolve to any address";
  for (const tcp::endpoint& endpoint : *endpoints) {
    tcp::acceptor acceptor(executor);
    std::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) co_return std::move(acceptor);
    last_error = io_error_text(error);
  }
  co_return Unexpected{last_error};
}

}  // namespace

Watchdog::Watchdog(const asio::any_io_executor& executor, Clock::time_point deadline,
                   std::function<void()> on_expiry)
    : state_(std::make_shared<State>(executor, std::move(on_expiry))) {
  state_->timer.expires_at(deadline);
  state_->timer.async_wait([state = state_](const std::error_code& error) {
    if (!error && state->on_expiry) {
      state->fired = true;
      state->on_expiry();
    }
  });
}

Watchdog::~Watchdog() {
  state_->on_expiry = nullptr;
  state_->timer.cancel();
}

HeadDeadlines::Watch::Watch(HeadDeadlines& owner, Clock::time_point deadline, tcp::socket& socket)
    : owner_(owner), deadline_(deadline), socket_(socket) {
  owner_.add(*this);
}

HeadDeadlines::Watch::~Watch() { owner_.remove(*this); }

void HeadDeadlines::add(Watch& watch) {
  // From the back: deadlines of one length arrive in order, so this takes one step.
  Watch* before = last_;
  while (before != nullptr && before->deadline_ > watch.deadline_) before = before->previous_;
  watch.previous_ = before;
  watch.next_ = before != nullptr ? before->next_ : first_;
  (watch.next_ != nullptr ? watch.next_->previous_ : last_) = &watch;
  (before != nullptr ? before->next_ : first_) = &watch;
  watch.queued_ = true;
  // The timer stays set for the earliest deadline, or earlier (a watch that has gone).
  if (!armed_at_ || watch.deadline_ < *armed_at_) arm(watch.deadline_);
}

void HeadDeadlines::remove(Watch& watch) {
  if (!watch.queued_) return;
  (watch.previous_ != nullptr ? watch.previous_->next_ : first_) = watch.next_;
  (watch.next_ != nullptr ? watch.next_->previous_ : last_) = watch.previous_;
  watch.queued_ = false;
  // The timer is left as it is: it may ring once for nothing, which costs less than setting it
  // again for every connection.
}

void HeadDeadlines::arm(Clock::time_point when) {
  armed_at_ = when;
  timer_.expires_at(when);
  timer_.async_wait([self = shared_from_this()](const std::error_code& error) {
    if (!error) self->expire();
  });
}

void HeadDeadlines::expire() {
  armed_at_.reset();
  Clock::time_point now = Clock::now();
  while (first_ != nullptr && first_->deadline_ <= now) {
    Watch& due = *first_;
    remove(due);
    close_quietly(due.socket_);
  }
  if (first_ != nullptr) arm(first_->deadline_);
}

void close_quietly(tcp::socket& socket) {
  std::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<std::pair<std::error_code, std::size_t>> read_some_now(
    tcp::socket& socket, asio::mutable_buffer buffer) {
  assert(socket.non_blocking());
  for (;;) {
    std::error_code error;
    std::size_t count = socket.read_some(buffer, error);
    if (error != asio::error::would_block && error != asio::error::try_again) {
      co_return std::pair{error, count};
    }
    // Nothing there now: wait for the next arrival (tried first, so no readiness is missed).
    auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (wait_error) co_return std::pair{wait_error, std::size_t{0}};
  }
}

asio::awaitable<std::error_code> write_all_now(tcp::socket& socket, asio::const_buffer buffer) {
  assert(socket.non_blocking());
  while (buffer.size() > 0) {
    std::error_code error;
    std::size_t count = socket.write_some(buffer, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
      if (wait_error) co_return wait_error;
      continue;
    }
    if (error) co_return error;
    if (count == 0) co_return asio::error::broken_pipe;
    buffer += count;
  }
  co_return std::error_code{};
}

asio::awaitable<Dialled> dial(const std::string& host, std::uint16_t port,
                              Clock::time_point deadline, asio::thread_pool& pool, bool settled) {
  auto executor = co_await asio::this_coro::executor;
  Expected<std::vector<tcp::endpoint>> endpoints = co_await resolve(host, port, pool, deadline);
  if (!endpoints) co_return Dialled{std::nullopt, endpoints.error()};
  std::string last_error = "could not resolve to any address";
  for (std::size_t index = 0; index < endpoints->size(); ++index) {
    const tcp::endpoint& endpoint = (*endpoints)[index];
    // A non-blocking connect, started before the reactor knows the socket, then a wait for the
    // socket to become writable: Asio's own connect takes two more system calls.
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                      endpoint.protocol().protocol());
    if (fd < 0) {
      last_error = io_error_text({errno, std::system_category()});
      continue;
    }
    int connected = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    if (connected != 0 && errno != EINPROGRESS) {
      last_error = io_error_text({errno, std::system_category()});
      ::close(fd);
      continue;
    }
    std::error_code error;
    tcp::socket socket = adopt_socket(executor, endpoint.protocol(), fd, true, error);
    if (error) {
      last_error = io_error_text(error);
      continue;
    }
    if (connected == 0) co_return Dialled{std::move(socket), {}};
    if (!settled && index + 1 == endpoints->size()) {
      co_return Dialled{std::move(socket), {}, /*connecting=*/true};
    }
    Watchdog watchdog(executor, deadline, [&socket] { close_quietly(socket); });
    auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
    if (watchdog.fired()) co_return Dialled{std::nullopt, "connection timed out"};
    int connect_status = 0;
    socklen_t status_size = sizeof connect_status;
    if (!wait_error && ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &connect_status,
                                    &status_size) != 0) {
      connect_status = errno;
    }
    if (!wait_error && connect_status == 0) co_return Dialled{std::move(socket), {}};
    last_error = io_error_text(wait_error ? wait_error
                                          : std::error_code(connect_status, std::system_category()));
  }
  co_return Dialled{std::nullopt, last_error};
}

namespace asio_adoption {
// Workaround: Asio 1.22 cannot be told that a descriptor it takes over is non-blocking already,
// nor that it has no duplicates; it would spend an ioctl(2) on the first and an epoll_ctl(2) at
// every close on the second, two of the few system calls a forwarded request makes. The state
// bits live in the socket's implementation, which a derived class may reach. Drop this once Asio
// offers either (or the proxy moves to a reactor of its own).
class AdoptingSocket : public tcp::socket {
 public:
  AdoptingSocket(const asio::any_io_executor& executor, const tcp& protocol, int fd,
                 bool non_blocking, std::error_code& error)
      : tcp::socket(executor) {
    assign(protocol, fd, error);
    if (error) {
      ::close(fd);
      return;
    }
    namespace ops = asio::detail::socket_ops;
    impl_.get_implementation().state_ =
        ops::stream_oriented | (non_blocking ? ops::non_blocking : 0);
  }
};
}  // namespace asio_adoption

tcp::socket adopt_socket(const asio::any_io_executor& executor, const tcp& protocol, int fd,
                         bool non_blocking, std::error_code& error) {
  return asio_adoption::AdoptingSocket(executor, protocol, fd, non_blocking, error);
}

AcceptFailure classify_accept_failure(const std::error_code& error) {
  if (error.category() != asio::error::get_system_category()) return AcceptFailure::kBroken;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kShortage;
    // The network errors that accept(2) passes on from a connection that failed while queued, a
    // firewall's refusal of it, and a signal's interruption: the listener is fine.
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ETIMEDOUT:
    case ECONNRESET:
    case EPERM:
      return AcceptFailure::kThisConnection;
    default:
      return AcceptFailure::kBroken;
  }
}

std::string io_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() ||
      error.category() == asio::error::get_system_category()) {
    return std::string(std::strerror(error.value())) + " (os error " +
           std::to_string(error.value()) + ")";
  }
  return error.message();
}

asio::awaitable<Expected<std::vector<tcp::endpoint>>> resolve(std::string host, std::uint16_t port,
                                                              asio::thread_pool& pool,
                                                              Clock::time_point deadline) {
  std::error_code literal_error;
  asio::ip::address literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  // The lookup runs on the pool and reports back through the main thread; the wait below ends at
  // whichever comes first, the answer or the deadline. A late answer lands in the shared state
  // and is dropped with it.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor) : wake(executor) {}
    asio::steady_timer wake;
    std::optional<Expected<std::vector<tcp::endpoint>>> answer;
  };
  auto executor = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(executor);
  lookup->wake.expires_at(deadline);
  asio::post(pool, [lookup, host, port] {
    Expected<std::vector<tcp::endpoint>> answer = blocking_resolve(host, port);
    asio::post(lookup->wake.get_executor(), [lookup, answer = std::move(answer)]() mutable {
      lookup->answer.emplace(std::move(answer));
      lookup->wake.cancel();
    });
  });
  co_await lookup->wake.async_wait(use_tuple);
  if (lookup->answer) co_return std::move(*lookup->answer);
  co_return Unexpected{"connection timed out"};
}

asio::awaitable<std::error_code> write_status(tcp::socket& socket, std::uint16_t code,
                                              std::string_view reason) {
  std::string line = status_line(code, reason);
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(line), use_tuple);
  if (!error && written != line.size()) co_return asio::error::broken_pipe;
  co_return error;
}

asio::awaitable<void> refuse(tcp::socket& socket, std::uint16_t code, std::string_view reason) {
  std::error_code written = co_await write_status(socket, code, reason);
  if (written) co_return;
  co_await finish(socket);
}

asio::awaitable<void> finish(tcp::socket& socket) {
  if (!socket.is_open()) co_return;
  std::error_code error;
  socket.shutdown(tcp::socket::shutdown_send, error);
  if (error) co_return;
  auto executor = co_await asio::this_coro::executor;
  Watchdog watchdog(executor, Clock::now() + kDrainTime, [&socket] { close_quietly(socket); });
  std::array<char, 16384> sink;
  std::size_t drained = 0;
  while (drained < kDrainBytes) {
    auto [read_error, count] = co_await socket.async_read_some(asio::buffer(sink), use_tuple);
    if (read_error) break;
    drained += count;
  }
}

asio::awaitable<HeadResult> read_head(tcp::socket& socket, Clock::time_point deadline,
                                      HeadDeadlines* deadlines) {
  HeadReader reader;
  std::optional<HeadDeadlines::Watch> watch;
  std::optional<Watchdog> watchdog;
  if (deadlines != nullptr) {
    watch.emplace(*deadlines, deadline, socket);
  } else {
    watchdog.emplace(co_await asio::this_coro::executor, deadline,
                     [&socket] { close_quietly(socket); });
  }
  std::array<char, 4096> window;
  // The reads below must never block the thread, whoever accepted the socket.
  std::error_code mode_error;
  if (!socket.non_blocking()) socket.non_blocking(true, mode_error);
  if (mode_error) co_return HeadResult{HeadResult::Kind::kReadError, {}, {}};
  std::string rest;
  while (!reader.done()) {
    std::error_code error;
    std::size_t count = socket.read_some(asio::buffer(window), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
      if (wait_error) co_return HeadResult{HeadResult::Kind::kReadError, {}, {}};
      continue;
    }
    if (error == asio::error::eof) {
      reader.finish();
      break;
    }
    if (error) co_return HeadResult{HeadResult::Kind::kReadError, {}, {}};
    std::size_t taken = reader.feed(std::string_view(window.data(), count));
    if (reader.state() == HeadReader::State::kComplete) rest.assign(window.data() + taken, count - taken);
  }
  if (reader.state() == HeadReader::State::kTooLarge) {
    co_return HeadResult{HeadResult::Kind::kTooLarge, {}, {}};
  }
  co_return HeadResult{HeadResult::Kind::kHead, reader.take_head(), std::move(rest)};
}

asio::awaitable<void> handle_connection(tcp::socket client, ConnectionContext context) {
  HeadResult head = co_await read_head(client, Clock::now() + context.head_timeout,
                                       context.head_deadlines.get());
  if (head.kind == HeadResult::Kind::kReadError) co_return;
  if (head.kind == HeadResult::Kind::kTooLarge) {
    co_await refuse(client, 431, "Request Header Fields Too Large");
    co_return;
  }
  std::optional<RequestLine> line = parse_request_line(head.head);
  if (!line) {
    co_await refuse(client, 400, "Bad Request");
    co_return;
  }
  if (line->method == "CONNECT") {
    co_await run_connect(client, *line, std::move(head.rest), context);
    co_return;
  }
  if (!context.inject) {
    co_await refuse(client, 405, "Method Not Allowed");
    co_return;
  }
  bool sent_more = co_await forward_request(client, head.head, head.rest, context);
  // The client has sent its whole request; only a client that sent more than that needs the
  // drain, and a plain close spares everyone else a round of wake-ups.
  std::error_code unread_error;
  if (client.is_open() && (sent_more || client.available(unread_error) > 0 || unread_error)) {
    co_await finish(client);
  }
}

EgressProxy::EgressProxy(std::string host, std::uint16_t port,
                         std::optional<std::string> control_token, std::uint16_t control_port,
                         ConnectionContext context)
    : host_(std::move(host)),
      port_(port),
      control_token_(std::move(control_token)),
      control_port_(control_port),
      context_(std::move(context)) {}

asio::awaitable<Expected<std::uint16_t>> EgressProxy::bind() {
  listener_.reset();
  Expected<tcp::acceptor> listener = co_await bind_listener(host_, port_, *context_.blocking_pool);
  if (!listener) co_return Unexpected{listener.error()};
  listener_.emplace(std::move(*listener));
  co_return port();
}

std::uint16_t EgressProxy::port() const {
  if (!listener_) return port_;
  std::error_code error;
  tcp::endpoint local = listener_->local_endpoint(error);
  return error ? port_ : local.port();
}

asio::awaitable<std::string> EgressProxy::serve() {
  auto executor = co_await asio::this_coro::executor;
  if (!listener_) {
    Expected<std::uint16_t> bound = co_await bind();
    if (!bound) co_return bound.error();
  }
  if (control_token_ && !control_listener_) {
    Expected<tcp::acceptor> control =
        co_await bind_listener("127.0.0.1", control_port_, *context_.blocking_pool);
    if (!control) co_return control.error();
    std::error_code error;
    tcp::endpoint local = control->local_endpoint(error);
    if (error) co_return io_error_text(error);
    control_listener_.emplace(std::move(*control));
    write_line(STDOUT_FILENO, "EGRESS_CONTROL_PORT=" + std::to_string(local.port()));
  }
  if (control_listener_ && control_token_) {
    tcp::acceptor control = std::move(*control_listener_);
    control_listener_.reset();
    asio::co_spawn(executor,
                   control_accept_loop(std::move(control), *control_token_, context_.allow_list,
                                       context_.head_timeout),
                   asio::detached);
  }
  // Held by this loop and its connections only (not by the proxy object), so that its timer ends
  // with the runtime that runs them.
  ConnectionContext context = context_;
  if (!context.head_deadlines) context.head_deadlines = std::make_shared<HeadDeadlines>(executor);
  tcp::acceptor listener = std::move(*listener_);
  listener_.reset();
  // Non-blocking, so that accept(2) never waits inside the call for a connection (after an
  // aborted one, say) while others need serving.
  std::error_code mode_error;
  listener.non_blocking(true, mode_error);
  tcp protocol = tcp::v4();
  if (!mode_error) protocol = listener.local_endpoint(mode_error).protocol();
  if (mode_error) co_return io_error_text(mode_error);
  // Made before it is needed: when descriptors run out, nothing new should have to be set up.
  asio::steady_timer pause(executor);
  for (;;) {
    // accept(2) itself rather than Asio's, so that the socket is adopted without duplicates (see
    // adopt_socket); accept4(2) would spare the mode change below, but the in-process tests
    // replace accept(2) to inject its errors.
    int fd = ::accept(listener.native_handle(), nullptr, nullptr);
    std::error_code error;
    if (fd < 0) error = std::error_code(errno, asio::error::get_system_category());
    if (error == asio::error::would_block || error == asio::error::try_again) {
      auto [wait_error] = co_await listener.async_wait(tcp::acceptor::wait_read, use_tuple);
      if (wait_error) co_return io_error_text(wait_error);
      continue;
    }
    if (error) {
      AcceptFailure failure = classify_accept_failure(error);
      if (failure == AcceptFailure::kThisConnection) continue;
      if (failure == AcceptFailure::kBroken) co_return io_error_text(error);
      // Out of descriptors or memory for a moment: keep the queue waiting rather than stop.
      pause.expires_after(kAcceptBackoff);
      co_await pause.async_wait(use_tuple);
      continue;
    }
    std::error_code mode;
    tcp::socket socket = adopt_socket(executor, protocol, fd, false, mode);
    if (!mode) socket.non_blocking(true, mode);
    if (mode) continue;  // this connection only; dropping it closes it
    asio::co_spawn(executor, handle_connection(std::move(socket), context), asio::detached);
  }
}

asio::awaitable<int> run_proxy(std::vector<std::string> args, EnvLookup env,
                               asio::thread_pool& blocking_pool) {
  std::variant<ProxyConfig, ArgsExit> parsed = parse_args(args, env);
  if (auto* refusal = std::get_if<ArgsExit>(&parsed)) {
    if (refusal->message) write_line(STDERR_FILENO, *refusal->message);
    co_return refusal->status;
  }
  ProxyConfig config = std::move(std::get<ProxyConfig>(parsed));
  Expected<BindAddress> bind = parse_bind(config.bind_text);
  if (!bind) {
    write_line(STDERR_FILENO, "error: " + bind.error());
    co_return 2;
  }
  Expected<AllowList> allow_list = AllowList::create(config.allow_texts);
  if (!allow_list) {
    write_line(STDERR_FILENO, "error: " + allow_list.error());
    co_return 2;
  }
  Expected<std::chrono::nanoseconds> timeout =
      connect_timeout_duration(config.connect_timeout_seconds);
  if (!timeout) {
    write_line(STDERR_FILENO, "error: " + timeout.error());
    co_return 2;
  }
  ConnectionContext context;
  context.allow_list = std::make_shared<AllowList>(std::move(*allow_list));
  context.inject = std::move(config.inject);
  if (config.record_path) context.records = std::make_shared<RecordWriter>(*config.record_path);
  context.connect_timeout = *timeout;
  context.blocking_pool = &blocking_pool;
  if (context.inject && context.inject->scheme != "http") {
    Expected<std::shared_ptr<TlsClient>> tls = TlsClient::create();
    if (tls) context.tls = std::move(*tls);
  }
  EgressProxy proxy(bind->host, bind->port, std::move(config.control_token), config.control_port,
                    std::move(context));
  Expected<std::uint16_t> bound = co_await proxy.bind();
  if (!bound) {
    write_line(STDERR_FILENO, "error: " + bound.error());
    co_return 1;
  }
  write_line(STDERR_FILENO, "egress proxy on " + config.bind_text + ":" +
                                std::to_string(proxy.port()) + " (compiled)");
  std::string failure = co_await proxy.serve();
  write_line(STDERR_FILENO, "error: " + failure);
  co_return 1;
}

}  // namespace orvanti::egress
