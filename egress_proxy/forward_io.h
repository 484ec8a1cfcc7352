// The forwarder's sockets: the upstream connection (plain or TLS), the body stream, the record file
// and the relay of the answer. Main thread only, like the rest of the runtime side, except the
// record file: it is written on the RecordWriter's own thread, under one process-wide lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/ssl.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/thread_pool.hpp>

#include "common/expected.h"
#include "egress_proxy/forward.h"
#include "egress_proxy/proxy.h"

namespace orvanti::egress {

// The upstream TLS client: the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR respected),
// peer verification, TLS 1.2 or newer. Made once per process; main thread only.
//
// It keeps the latest session each upstream host and port gave it, so that the next connection
// there resumes it instead of making a full handshake. Only sessions of handshakes whose
// certificate was verified for that very host are kept, and a resumed session carries that
// verification with it; a handshake that fails drops the session it offered.
class TlsClient {
 public:
  static Expected<std::shared_ptr<TlsClient>> create();
  asio::ssl::context& context() { return context_; }

  // Where a connection's sessions belong. It must outlive the connection's SSL object.
  struct Upstream {
    TlsClient* client;
    std::string host;
    std::uint16_t port;
  };
  // Ties `ssl` to `upstream` and offers the session kept for it, if any.
  void offer_session(SSL* ssl, Upstream& upstream);
  // After a failed handshake: the session kept for `upstream` is not offered again.
  void forget_session(const Upstream& upstream);

 private:
  struct SessionFree {
    void operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
  };
  using Session = std::unique_ptr<SSL_SESSION, SessionFree>;

  TlsClient() : context_(asio::ssl::context::tls_client) {}
  static int on_new_session(SSL* ssl, SSL_SESSION* session);

  asio::ssl::context context_;
  std::map<std::pair<std::string, std::uint16_t>, Session> sessions_;
};

// Forwards one plain-HTTP request for the rule's host: refuses it, or sends the rewritten head and
// the declared body upstream, records it when asked, and relays the answer unchanged. The body
// starts with `early_body`, the bytes that came with the head. True when the client had sent more
// than its request, which the caller then drains.
asio::awaitable<bool> forward_request(asio::ip::tcp::socket& client, const std::string& head,
                                      std::string_view early_body,
                                      const ConnectionContext& context);

// How long a record may wait for its turn at the file, from the moment its request hands it over:
// for the file lock, which another proxy (or any program) may hold, and for the records queued
// before it. The request's answer waits no longer for a line that has not begun by then.
inline constexpr std::chrono::seconds kRecordWait{5};

// Appends one record line, the body escaped piece by piece straight into the file; a line that
// cannot be written whole is cut off again, leaving the file as it was (a file that cannot seek,
// such as a FIFO, keeps what was written; so does a file that another writer, one that takes no
// file lock, has appended to meanwhile). A record that cannot be written, whose file cannot be
// opened, or whose file lock (flock, which keeps lines whole) is still held elsewhere at
// `lock_deadline` is reported on stderr, and never reaches the proxy otherwise; the lock is tried
// until then, and at least once, and a line is never written without it. Any thread: blocks on
// the process-wide lock, on opening the file and on writing it.
// `before_writing`, when set, runs once the line's start is noted, under both locks: the writer
// tells the waiting request that the line is under way, and tests use it as a seam.
void record_request(const std::string& path, const RequestRecord& record,
                    std::chrono::steady_clock::time_point lock_deadline,
                    const std::function<void()>& before_writing = {});

// What the record writer may hold at once, counting the record its thread is on. A request's answer
// does not wait for its record past kRecordWait, so a writer held up by its file (a FIFO without a
// reader, a hung disk) would otherwise gather a record per request without end. The bytes are the
// kept bodies' (four of the largest fit); the count bounds the rest, each record's method and path
// (a head's worth at most) and its place in the queue.
inline constexpr std::size_t kMaxQueuedRecordBytes = 4 * kMaxRecordedBodyBytes;
inline constexpr std::size_t kMaxQueuedRecords = 1024;

struct RecordQueueBound {
  std::size_t bytes = kMaxQueuedRecordBytes;
  std::size_t records = kMaxQueuedRecords;
};

// Writes the record file on a thread of its own, one record after the other, so that escaping a
// large body and waiting for the disk hold up only the request being recorded, never the main
// thread's other connections. Made once per process when recording is asked for; `wait` is
// kRecordWait and `bound` the constants above but in tests.
class RecordWriter {
 public:
  explicit RecordWriter(std::string path, std::chrono::steady_clock::duration wait = kRecordWait,
                        RecordQueueBound bound = {})
      : path_(std::move(path)), wait_(wait), bound_(bound) {}
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Main thread: hands the record over and resumes once its line is written or reported as not
  // written, or once `wait` has passed without the line having begun (the file's lock held
  // elsewhere, or the writer held up before it): the record then keeps its place in the queue,
  // and the answer goes on without it. A line under way is waited for to its end. A record that
  // would take the queue past its bound waits for room until then as well, and is otherwise
  // reported (ENOBUFS) and never queued.
  asio::awaitable<void> write(RequestRecord record);

  // What the queue holds now, by the bound's measure. Any thread.
  struct Queued {
    std::size_t bytes = 0;
    std::size_t records = 0;
  };
  Queued queued() const;

 private:
  // Takes room for a record of `bytes` if the bound leaves it; false when it does not.
  bool take_room(std::size_t bytes);
  // On the writer's thread, once it is done with a record of `bytes`.
  void give_back_room(std::size_t bytes);

  std::string path_;
  std::chrono::steady_clock::duration wait_;
  RecordQueueBound bound_;
  // Room is taken on the main thread and given back on the writer's.
  mutable std::mutex queue_lock_;
  Queued queued_;  // guarded by queue_lock_
  // Main thread: the records waiting for room, by ticket, first come first.
  std::deque<std::uint64_t> room_waiters_;
  std::uint64_t next_room_ticket_ = 0;
  asio::thread_pool thread_{1};  // last: its thread ends before the members above
};

}  // namespace orvanti::egress
