// The proxy's runtime side: listeners, accept loops, connection handling and CONNECT tunnels.
// Main thread only: everything runs on one single-threaded io_context; only name resolution leaves
// it, for the blocking pool, and comes back through the io_context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "common/expected.h"
#include "egress_proxy/allow.h"
#include "egress_proxy/args.h"

namespace orvanti::egress {

// The one allow-list of the process. Lookups and additions run on the main thread without a
// suspension point between reading and changing the list, so they never interleave; that is the
// whole of the lock that guards it, and no one holds it across a dial, a read or a write.
using SharedAllowList = std::shared_ptr<AllowList>;

// The text of an I/O error: the system's message, then " (os error N)" for system errors.
std::string io_error_text(const std::error_code& error);

// Resolves host and port to addresses: a literal address directly, a name with the system's
// resolver on `pool`. Gives up at `deadline` without waiting for a stuck lookup.
asio::awaitable<Expected<std::vector<asio::ip::tcp::endpoint>>> resolve(
    std::string host, std::uint16_t port, asio::thread_pool& pool,
    std::chrono::steady_clock::time_point deadline);

// Runs `on_expiry` once at `deadline` unless destroyed first. A timer that fired just before the
// destruction has its callback dropped, never run late.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline,
           std::function<void()> on_expiry);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  bool fired() const { return state_->fired; }

 private:
  struct State {
    State(const asio::any_io_executor& executor, std::function<void()> callback)
        : timer(executor), on_expiry(std::move(callback)) {}
    asio::steady_timer timer;
    std::function<void()> on_expiry;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

void close_quietly(asio::ip::tcp::socket& socket);

// Hands a connected TCP descriptor to `executor`'s reactor as a socket, taking its ownership even
// on failure. `non_blocking` says that the descriptor already is (SOCK_NONBLOCK), which then
// needs no further system call. The proxy never duplicates descriptors, so closing the socket
// also takes it off the reactor without a call of its own.
asio::ip::tcp::socket adopt_socket(const asio::any_io_executor& executor,
                                   const asio::ip::tcp& protocol, int fd, bool non_blocking,
                                   std::error_code& error);

// I/O on a socket in non-blocking mode (socket.non_blocking(true)): the call is tried at once, and
// the coroutine waits for readiness only when it would block. That spares the scheduler a round
// per operation on the common path, where data or buffer space is already there.
asio::awaitable<std::pair<std::error_code, std::size_t>> read_some_now(
    asio::ip::tcp::socket& socket, asio::mutable_buffer buffer);
asio::awaitable<std::error_code> write_all_now(asio::ip::tcp::socket& socket,
                                               asio::const_buffer buffer);

// A connected socket, or why there is none.
struct Dialled {
  std::optional<asio::ip::tcp::socket> socket;
  std::string error;
  // The connection was started but may still be under way (see dial's `settled`): the first
  // write on the socket waits for it, and reports its failure.
  bool connecting = false;
};

// Resolves and connects by name before `deadline`, trying each address in turn. Unless `settled`
// is asked for, the last address's connection is handed over as soon as it is started: a caller
// that writes first learns its outcome from that write, which spares the readiness round and the
// status query (a local upstream has accepted before connect(2) returns). Such a caller must
// still bound its first wait for writability by `deadline`.
asio::awaitable<Dialled> dial(const std::string& host, std::uint16_t port,
                              std::chrono::steady_clock::time_point deadline,
                              asio::thread_pool& pool, bool settled = true);

class TlsClient;
class RecordWriter;

// The head deadlines of one proxy's connections behind one timer: arming a timer of its own per
// connection would cost a system call and allocations per request, and the deadlines all have the
// same length, so they fall due in the order they were set. Main thread only.
class HeadDeadlines : public std::enable_shared_from_this<HeadDeadlines> {
 public:
  explicit HeadDeadlines(const asio::any_io_executor& executor) : timer_(executor) {}
  HeadDeadlines(const HeadDeadlines&) = delete;
  HeadDeadlines& operator=(const HeadDeadlines&) = delete;

  // Closes `socket` at `deadline` unless destroyed first. The HeadDeadlines must outlive it.
  class Watch {
   public:
    Watch(HeadDeadlines& owner, std::chrono::steady_clock::time_point deadline,
          asio::ip::tcp::socket& socket);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    friend class HeadDeadlines;
    HeadDeadlines& owner_;
    std::chrono::steady_clock::time_point deadline_;
    asio::ip::tcp::socket& socket_;
    Watch* previous_ = nullptr;
    Watch* next_ = nullptr;
    bool queued_ = false;
  };

 private:
  void add(Watch& watch);
  void remove(Watch& watch);
  void arm(std::chrono::steady_clock::time_point when);
  void expire();

  asio::steady_timer timer_;
  // Ordered by deadline, the earliest first.
  Watch* first_ = nullptr;
  Watch* last_ = nullptr;
  std::optional<std::chrono::steady_clock::time_point> armed_at_;
};

// How long a client may take to send its whole request head; then its connection is closed, so
// that silent or trickling clients cannot hold descriptors for ever. Established tunnels and
// forwarded exchanges have no such limit.
inline constexpr std::chrono::seconds kHeadTimeout{60};

// What every connection task needs besides its socket. Copied per task except the allow-list.
struct ConnectionContext {
  SharedAllowList allow_list;
  std::optional<InjectRule> inject;
  // Writes the record file; null when requests are not recorded.
  std::shared_ptr<RecordWriter> records;
  std::chrono::nanoseconds connect_timeout{};
  asio::thread_pool* blocking_pool = nullptr;
  // The upstream TLS client, made once when the rule's scheme asks for TLS; null when it could
  // not be made, which fails every forwarded request with 502.
  std::shared_ptr<TlsClient> tls;
  // Counted from the accept; tests shorten it.
  std::chrono::nanoseconds head_timeout = kHeadTimeout;
  // Watches the head deadlines; EgressProxy::serve sets it for its connections. Without it each
  // connection arms a timer of its own.
  std::shared_ptr<HeadDeadlines> head_deadlines;
};

asio::awaitable<void> handle_connection(asio::ip::tcp::socket client, ConnectionContext context);

// Writes a status line; after a refusal, use refuse() instead so the client can read it.
asio::awaitable<std::error_code> write_status(asio::ip::tcp::socket& socket, std::uint16_t code,
                                              std::string_view reason);

// Writes a refusal, ends the sending side and reads what the client still sends for a short, bounded
// while, so that closing does not turn the answer into a reset.
asio::awaitable<void> refuse(asio::ip::tcp::socket& socket, std::uint16_t code,
                             std::string_view reason);

// Ends a connection gracefully: shuts down the sending side and reads away what the client still
// sends, for a short, bounded while.
asio::awaitable<void> finish(asio::ip::tcp::socket& socket);

struct HeadResult {
  enum class Kind { kHead, kTooLarge, kReadError } kind = Kind::kHead;
  std::string head;
  // Bytes that arrived behind the head in the same read (tunnel data, the start of a body): they
  // belong to the connection as if still unread.
  std::string rest;
};

// Reads a request head. Bytes past its CR LF CR LF that came with it are handed back in `rest`;
// reading no further than the head would take a second system call per read. At `deadline` the
// socket is closed and the result is a read error.
asio::awaitable<HeadResult> read_head(asio::ip::tcp::socket& socket,
                                      std::chrono::steady_clock::time_point deadline,
                                      HeadDeadlines* deadlines = nullptr);

// What an accept error means for the accept loop.
enum class AcceptFailure {
  // The new connection failed before it was accepted (Linux reports its pending network error
  // from accept, and a connection reset while queued): take the next one.
  kThisConnection,
  // Descriptors or memory run short for a moment: pause, then go on.
  kShortage,
  // The listener itself cannot accept any more.
  kBroken,
};
AcceptFailure classify_accept_failure(const std::error_code& error);

class EgressProxy {
 public:
  EgressProxy(std::string host, std::uint16_t port, std::optional<std::string> control_token,
              std::uint16_t control_port, ConnectionContext context);

  // Binds the proxy listener, replacing one bound before; the bound port or the error text.
  asio::awaitable<Expected<std::uint16_t>> bind();

  // The listener's local port, or the configured port when none is bound.
  std::uint16_t port() const;

  // Opens the control side when a token is configured, then accepts proxy connections until an
  // accept fails for a reason other than a momentary shortage. Returns only that error's text.
  asio::awaitable<std::string> serve();

 private:
  std::string host_;
  std::uint16_t port_;
  std::optional<std::string> control_token_;
  std::uint16_t control_port_;
  ConnectionContext context_;
  std::optional<asio::ip::tcp::acceptor> listener_;
  std::optional<asio::ip::tcp::acceptor> control_listener_;
};

// The whole program after the runtime exists: configuration, start-up, serving. Returns the exit
// status when the proxy must stop.
asio::awaitable<int> run_proxy(std::vector<std::string> args, EnvLookup env,
                               asio::thread_pool& blocking_pool);

}  // namespace orvanti::egress
