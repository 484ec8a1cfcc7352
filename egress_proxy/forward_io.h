// The forwarder's sockets: the upstream connection (plain or TLS), the body stream, the record file
// and the relay of the answer. Main thread only, like the rest of the runtime side, except the
// record file: it is written on the RecordWriter's own thread, under one process-wide lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/thread_pool.hpp>

#include "common/expected.h"
#include "egress_proxy/forward.h"
#include "egress_proxy/proxy.h"

namespace orvanti::egress {

// The upstream TLS client: the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR respected),
// peer verification, TLS 1.2 or newer. Made once per process.
class TlsClient {
 public:
  static Expected<std::shared_ptr<TlsClient>> create();
  asio::ssl::context& context() { return context_; }

 private:
  TlsClient() : context_(asio::ssl::context::tls_client) {}
  asio::ssl::context context_;
};

// Forwards one plain-HTTP request for the rule's host: refuses it, or sends the rewritten head and
// the declared body upstream, records it when asked, and relays the answer unchanged.
asio::awaitable<void> forward_request(asio::ip::tcp::socket& client, const std::string& head,
                                      const ConnectionContext& context);

// Appends one record line, the body escaped piece by piece straight into the file; failures leave
// the file alone or partly written, never the proxy. Any thread: blocks on the file and on the
// process-wide lock that keeps lines whole.
void record_request(const std::string& path, const RequestRecord& record);

// Writes the record file on a thread of its own, one record after the other, so that escaping a
// large body and waiting for the disk hold up only the request being recorded, never the main
// thread's other connections. Made once per process when recording is asked for.
class RecordWriter {
 public:
  explicit RecordWriter(std::string path) : path_(std::move(path)) {}
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Main thread: hands the record over and resumes once its line is written (or given up).
  asio::awaitable<void> write(RequestRecord record);

 private:
  std::string path_;
  asio::thread_pool thread_{1};
};

}  // namespace orvanti::egress
