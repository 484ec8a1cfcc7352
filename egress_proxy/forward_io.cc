// Upstream connection, body stream, record file and relay. Main thread only, the record writer's
// thread aside.
#include "egress_proxy/forward_io.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace orvanti::egress {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kBodyChunkBytes = 65536;
constexpr std::size_t kRelayChunkBytes = 8192;
// The longest pause between two tries of a record file's lock: how late a lock that comes free is
// noticed at worst.
constexpr auto kLockRetryMaxPause = std::chrono::milliseconds(50);
// How often a record waiting for room in the writer's queue looks again.
constexpr auto kRoomRetryPause = std::chrono::milliseconds(20);

std::mutex record_lock;

// Writes all of `bytes` to `fd`, counting them into `written`; 0, or the errno of the first
// failed write.
int write_all(int fd, std::string_view bytes, off_t& written) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno;
    // A regular file or a FIFO takes at least a byte or fails with a reason; no progress is an
    // I/O error all the same.
    if (wrote == 0) return EIO;
    written += wrote;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return 0;
}

// One line per record that did not reach the file, for whoever watches the proxy: the file and
// the reason, nothing of the request.
void report_unrecorded(const std::string& path, int error) {
  std::fprintf(stderr, "record not written to %s: %s\n", path.c_str(), std::strerror(error));
}

// Takes the file lock of `fd`, trying until `deadline` and at least once; flock(2) itself has no
// time-out, and a timer signal would reach any of the proxy's threads. True once it is held, and
// also when the file system has no locks (the line is written all the same); false when another
// holds it all that time.
bool lock_file_until(int fd, Clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return true;
    Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, kLockRetryMaxPause);
  }
}

tcp::socket& upstream_socket(tcp::socket& socket) { return socket; }
tcp::socket& upstream_socket(asio::ssl::stream<tcp::socket>& stream) { return stream.next_layer(); }

// The plain-socket forms come from proxy.h; these give a TLS stream the same two calls.
using egress::read_some_now;
using egress::write_all_now;

asio::awaitable<std::pair<std::error_code, std::size_t>> read_some_now(
    asio::ssl::stream<tcp::socket>& stream, asio::mutable_buffer buffer) {
  auto [error, count] = co_await stream.async_read_some(buffer, use_tuple);
  co_return std::pair{error, count};
}

asio::awaitable<std::error_code> write_all_now(asio::ssl::stream<tcp::socket>& stream,
                                               asio::const_buffer buffer) {
  auto [error, written] = co_await asio::async_write(stream, buffer, use_tuple);
  if (!error && written != buffer.size()) co_return asio::error::broken_pipe;
  co_return error;
}

// Writes the head on a plain connection that may still be under way (see dial): the first wait
// for writability is the end of the connect, and bounded by its deadline.
asio::awaitable<std::error_code> write_head(tcp::socket& socket, asio::const_buffer head,
                                            bool connecting, Clock::time_point deadline) {
  if (connecting) {
    std::error_code error;
    std::size_t count = socket.write_some(head, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      auto executor = co_await asio::this_coro::executor;
      Watchdog watchdog(executor, deadline, [&socket] { close_quietly(socket); });
      auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
      if (watchdog.fired()) co_return asio::error::timed_out;
      if (wait_error) co_return wait_error;
    } else if (error) {
      co_return error;
    } else {
      head += count;
    }
  }
  co_return co_await write_all_now(socket, head);
}

// Over TLS the handshake has settled the connection already.
asio::awaitable<std::error_code> write_head(asio::ssl::stream<tcp::socket>& stream,
                                            asio::const_buffer head, bool, Clock::time_point) {
  co_return co_await write_all_now(stream, head);
}

// Sends the head and the declared body upstream, records, and relays the answer. When the upstream
// cannot take the request, the client gets 502 as for a failed connection, since no byte of an
// answer has reached it yet; when the client breaks off its body, it gets nothing.
template <class Upstream>
asio::awaitable<bool> exchange(tcp::socket& client, Upstream& upstream,
                               const UpstreamRequest& request, std::string_view early_body,
                               const std::shared_ptr<RecordWriter>& records, bool connecting,
                               Clock::time_point deadline) {
  std::error_code head_error =
      co_await write_head(upstream, asio::buffer(request.head), connecting, deadline);
  if (head_error) {
    co_await refuse(client, 502, "Bad Gateway");
    co_return false;
  }

  // Bytes past the declared body are never sent on; the caller drains them.
  bool sent_more = early_body.size() > request.content_length;
  std::string kept;
  // Reserved, not touched: the pages arrive with the body, and growing never copies it.
  if (records) kept.reserve(std::min<std::uint64_t>(request.content_length, kMaxRecordedBodyBytes));
  std::uint64_t remaining = request.content_length;
  if (remaining > 0) {
    // Body chunks follow the head as they arrive; none may wait for an acknowledgement first.
    std::error_code ignored;
    upstream_socket(upstream).set_option(tcp::no_delay(true), ignored);
    std::unique_ptr<char[]> chunk;
    while (remaining > 0) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kBodyChunkBytes));
      const char* data;
      std::size_t count;
      if (!early_body.empty()) {
        // What came with the head first.
        data = early_body.data();
        count = std::min(want, early_body.size());
        early_body.remove_prefix(count);
      } else {
        if (!chunk) chunk.reset(new char[kBodyChunkBytes]);
        auto [read_error, read] = co_await read_some_now(client, asio::buffer(chunk.get(), want));
        if (read_error || read == 0) co_return false;
        data = chunk.get();
        count = read;
      }
      std::error_code write_error = co_await write_all_now(upstream, asio::buffer(data, count));
      if (write_error) {
        co_await refuse(client, 502, "Bad Gateway");
        co_return false;
      }
      if (records && kept.size() < kMaxRecordedBodyBytes) {
        kept.append(data, std::min(count, kMaxRecordedBodyBytes - kept.size()));
      }
      remaining -= count;
    }
  }
  if (records) {
    // (A braced temporary as a coroutine's argument is destroyed twice by g++ 12: name it.)
    RequestRecord record{request.method, request.path, std::move(kept), request.content_length};
    co_await records->write(std::move(record));
  }

  std::array<char, kRelayChunkBytes> piece;
  for (int pieces = 0;; ++pieces) {
    auto [read_error, count] = co_await read_some_now(upstream, asio::buffer(piece));
    if (read_error || count == 0) break;
    if (pieces == 1) {
      // The first piece leaves at once anyway; later ones must not wait for its acknowledgement.
      std::error_code ignored;
      client.set_option(tcp::no_delay(true), ignored);
    }
    std::error_code write_error = co_await write_all_now(client, asio::buffer(piece.data(), count));
    if (write_error) break;
  }
  co_return sent_more;
}

// The slot of an SSL object that names the upstream it connects to, for the session callback.
int upstream_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool is_ip_literal(const std::string& host) {
  std::error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

}  // namespace

Expected<std::shared_ptr<TlsClient>> TlsClient::create() {
  try {
    std::shared_ptr<TlsClient> client(new TlsClient());
    asio::ssl::context& context = client->context_;
    context.set_default_verify_paths();
    context.set_verify_mode(asio::ssl::verify_peer);
    if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
      return Unexpected{"cannot require TLS 1.2"};
    }
    // Sessions are kept by upstream in `sessions_`, not in OpenSSL's own cache, which knows
    // nothing of the host and port they belong to.
    SSL_CTX_set_session_cache_mode(context.native_handle(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context.native_handle(), &TlsClient::on_new_session);
    if (upstream_index() < 0) return Unexpected{"cannot tie TLS connections to their upstream"};
    return client;
  } catch (const std::exception& error) {
    return Unexpected{error.what()};
  }
}

void TlsClient::offer_session(SSL* ssl, Upstream& upstream) {
  SSL_set_ex_data(ssl, upstream_index(), &upstream);
  auto kept = sessions_.find({upstream.host, upstream.port});
  if (kept == sessions_.end()) return;
  // The connection gets a copy, which OpenSSL may mark as it ends (see on_new_session); the kept
  // session stays as it is for the connections after it.
  Session offered(SSL_SESSION_dup(kept->second.get()));
  if (offered) SSL_set_session(ssl, offered.get());
}

void TlsClient::forget_session(const Upstream& upstream) {
  sessions_.erase({upstream.host, upstream.port});
}

int TlsClient::on_new_session(SSL* ssl, SSL_SESSION* session) {
  // Called by OpenSSL on the main thread, inside a handshake or a read on `ssl`; no exception
  // may leave it.
  auto* upstream = static_cast<Upstream*>(SSL_get_ex_data(ssl, upstream_index()));
  if (upstream == nullptr || SSL_get_verify_result(ssl) != X509_V_OK ||
      SSL_SESSION_is_resumable(session) != 1) {
    return 0;
  }
  // A copy is kept: OpenSSL marks the connection's own session as not resumable when the
  // connection ends without a close_notify of ours, which is how forwarded exchanges end (the
  // upstream closes). TLS 1.1 and later allow resuming such sessions; the marking is a leftover
  // of older versions, and skipping the close_notify spares a write per request.
  Session copy(SSL_SESSION_dup(session));
  if (!copy) return 0;
  try {
    // The newest session replaces the one before: TLS 1.3 servers send fresh tickets on every
    // connection, resumed or not.
    upstream->client->sessions_[{upstream->host, upstream->port}] = std::move(copy);
  } catch (...) {
  }
  return 0;  // the connection's own reference stays with it
}

void record_request(const std::string& path, const RequestRecord& record,
                    Clock::time_point lock_deadline, const std::function<void()>& before_writing) {
  std::lock_guard<std::mutex> hold(record_lock);
  std::error_code ignored;
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    report_unrecorded(path, errno);
    return;
  }
  // The file lock keeps out other proxies that record into the same file, until it is closed; the
  // mutex only guards this process. A file system without locks still gets the record, and the
  // check before the cut below. A lock held elsewhere past the deadline costs the record, rather
  // than a line written into another's or every answer behind it being held up.
  if (!lock_file_until(fd, lock_deadline)) {
    ::close(fd);
    report_unrecorded(path, EWOULDBLOCK);
    return;
  }
  // Where the line begins. Unknown (-1) for a file that cannot seek, such as a FIFO.
  const off_t start = ::lseek(fd, 0, SEEK_END);
  if (before_writing) before_writing();
  int failure = 0;
  off_t written = 0;
  write_record(record, [fd, &failure, &written](std::string_view piece) {
    // After a failed write the rest of the line is not worth escaping.
    if (failure == 0) failure = write_all(fd, piece, written);
  });
  // A partial line would swallow the next record into one unreadable line: cut it off again,
  // so that the file holds whole lines only (a disk that is full still lets a file shrink). Only
  // while the file ends where this line's own bytes end: a writer that takes no lock may have
  // appended meanwhile, and its bytes are not ours to cut.
  struct stat now {};
  if (failure != 0 && start >= 0 && ::fstat(fd, &now) == 0 && now.st_size == start + written) {
    while (::ftruncate(fd, start) != 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  if (failure != 0) report_unrecorded(path, failure);
}

asio::awaitable<void> RecordWriter::write(RequestRecord record) {
  // The writer thread reports back through the main thread, which alone touches `done` and the
  // timer, so the wait below cannot miss the wake-up; the writer hands its reference on with the
  // report, so the timer also ends on the main thread.
  struct Job {
    explicit Job(const asio::any_io_executor& executor) : wake(executor) {}
    asio::steady_timer wake;
    bool done = false;
    std::atomic<bool> under_way{false};  // set by the writer once the line has begun
  };
  // Answers do not wait for records held up, so the queue, not the connections, bounds what
  // records hold. A record that does not fit waits for room, in turn with the others waiting, as
  // its answer would wait for its line (large bodies arriving together, while the writer keeps up,
  // all get written in the order they came), but no longer than the record may wait: then it is
  // lost and reported, and the records queued keep their order.
  auto executor = co_await asio::this_coro::executor;
  const Clock::time_point deadline = Clock::now() + wait_;
  const std::size_t bytes = record.body.size();
  if (!(room_waiters_.empty() && take_room(bytes))) {
    if (bytes > bound_.bytes) {  // would never fit
      report_unrecorded(path_, ENOBUFS);
      co_return;
    }
    // Its turn among the waiting, given up with the frame however it ends.
    struct Turn {
      std::deque<std::uint64_t>& waiters;
      std::uint64_t ticket;
      ~Turn() { std::erase(waiters, ticket); }
    } turn{room_waiters_, next_room_ticket_++};
    room_waiters_.push_back(turn.ticket);
    asio::steady_timer retry(executor);
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        report_unrecorded(path_, ENOBUFS);
        co_return;
      }
      retry.expires_after(std::min<Clock::duration>(kRoomRetryPause, deadline - now));
      co_await retry.async_wait(use_tuple);
      if (room_waiters_.front() == turn.ticket && take_room(bytes)) break;
    }
  }
  std::shared_ptr<Job> job;
  try {
    job = std::make_shared<Job>(executor);
    job->wake.expires_at(deadline);
    asio::post(thread_, [this, job, record = std::move(record), deadline, executor,
                         bytes]() mutable {
      record_request(path_, record, deadline, [&job] { job->under_way = true; });
      // Its bytes go before its room is given back.
      record = RequestRecord{};
      give_back_room(bytes);
      asio::post(executor, [job = std::move(job)] {
        job->done = true;
        job->wake.cancel();
      });
    });
  } catch (...) {
    // Never queued: its room is free again.
    give_back_room(bytes);
    throw;
  }
  while (!job->done) {
    co_await job->wake.async_wait(use_tuple);
    if (job->done || Clock::now() < deadline) continue;
    // Not begun by its deadline: the answer goes on. The record is written once the writer comes
    // to it and has the lock, or reported then (at about this moment when the lock was held
    // elsewhere all the while).
    if (!job->under_way) co_return;
    // Its line is under way: the answer follows it, however long the file takes.
    job->wake.expires_at(asio::steady_timer::time_point::max());
  }
}

bool RecordWriter::take_room(std::size_t bytes) {
  std::lock_guard<std::mutex> hold(queue_lock_);
  if (queued_.records >= bound_.records || bytes > bound_.bytes ||
      queued_.bytes > bound_.bytes - bytes) {
    return false;
  }
  queued_.bytes += bytes;
  ++queued_.records;
  return true;
}

void RecordWriter::give_back_room(std::size_t bytes) {
  std::lock_guard<std::mutex> hold(queue_lock_);
  queued_.bytes -= bytes;
  --queued_.records;
}

RecordWriter::Queued RecordWriter::queued() const {
  std::lock_guard<std::mutex> hold(queue_lock_);
  return queued_;
}

asio::awaitable<bool> forward_request(tcp::socket& client, const std::string& head,
                                      std::string_view early_body,
                                      const ConnectionContext& context) {
  const InjectRule& rule = *context.inject;
  std::variant<UpstreamRequest, std::uint16_t> built = build_upstream_request(head, rule);
  if (auto* code = std::get_if<std::uint16_t>(&built)) {
    co_await refuse(client, *code, *code == 403 ? "Forbidden" : "Bad Request");
    co_return false;
  }
  const UpstreamRequest& request = std::get<UpstreamRequest>(built);
  if (request.chunked) {
    co_await refuse(client, 501, "Not Implemented");
    co_return false;
  }

  // Resolution, connection and the TLS handshake share one deadline, so a silent upstream cannot
  // hold the client for longer than the connect time-out.
  Clock::time_point deadline = Clock::now() + context.connect_timeout;
  bool tls = rule.scheme != "http";
  std::uint16_t port = rule.port ? *rule.port : tls ? 443 : 80;
  Dialled dialled =
      co_await dial(rule.host, port, deadline, *context.blocking_pool, /*settled=*/false);
  if (!dialled.socket) {
    co_await refuse(client, 502, "Bad Gateway");
    co_return false;
  }
  if (!tls) {
    co_return co_await exchange(client, *dialled.socket, request, early_body, context.records,
                                dialled.connecting, deadline);
  }
  if (!context.tls) {
    co_await refuse(client, 502, "Bad Gateway");
    co_return false;
  }
  // The handshake and the head are separate writes; the head must not wait for an acknowledgement.
  std::error_code ignored;
  dialled.socket->set_option(tcp::no_delay(true), ignored);
  // Declared before the stream, so that it outlives the SSL object that points at it.
  TlsClient::Upstream session_owner{context.tls.get(), rule.host, port};
  asio::ssl::stream<tcp::socket> upstream(std::move(*dialled.socket), context.tls->context());
  SSL* ssl = upstream.native_handle();
  bool verifiable;
  if (is_ip_literal(rule.host)) {
    verifiable = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), rule.host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    verifiable = SSL_set_tlsext_host_name(ssl, rule.host.c_str()) == 1 &&
                 SSL_set1_host(ssl, rule.host.c_str()) == 1;
  }
  if (!verifiable) {
    co_await refuse(client, 502, "Bad Gateway");
    co_return false;
  }
  context.tls->offer_session(ssl, session_owner);
  auto executor = co_await asio::this_coro::executor;
  bool handshaken = false;
  {
    Watchdog watchdog(executor, deadline, [&upstream] { close_quietly(upstream.next_layer()); });
    auto [handshake_error] =
        co_await upstream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    handshaken = !handshake_error && !watchdog.fired();
  }
  if (!handshaken) {
    context.tls->forget_session(session_owner);
    co_await refuse(client, 502, "Bad Gateway");
    co_return false;
  }
  co_return co_await exchange(client, upstream, request, early_body, context.records, false,
                              deadline);
}

}  // namespace orvanti::egress
