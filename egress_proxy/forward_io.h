// The forwarder's sockets: the upstream connection (plain or TLS), the body stream, the record file
// and the relay of the answer. Main thread only, like the rest of the runtime side; the record file
// is appended under one process-wide lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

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

// Appends one record line; failures leave the file alone or partly written, never the proxy.
void record_request(const std::string& path, const UpstreamRequest& request,
                    std::string_view body, std::uint64_t body_bytes);

}  // namespace orvanti::egress
