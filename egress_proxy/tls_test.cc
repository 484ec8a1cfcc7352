// The forwarder's upstream TLS sessions in process: two proxies on one runtime share one TLS client,
// as the rules of a process would, against a loopback TLS upstream that notes which handshakes
// resumed. The certificate is made here, in memory.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "egress_proxy/forward_io.h"
#include "egress_proxy/proxy.h"
#include "egress_proxy/testing/loopback.h"

namespace orvanti::egress {
namespace {

const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A self-signed certificate for localhost and 127.0.0.1 with its P-256 key.
struct Certificate {
  Certificate() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tls test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, extension, -1);
      X509_EXTENSION_free(extension);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(out, &data);
    pem.assign(data, static_cast<std::size_t>(size));
    BIO_free(out);
  }
  ~Certificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem;
};

// A TLS upstream on 127.0.0.1 that answers every request with kAnswer and notes, per completed
// handshake, whether it resumed a session. Its tickets stay valid for its whole life.
class TlsUpstream {
 public:
  explicit TlsUpstream(const Certificate& certificate)
      : context_(SSL_CTX_new(TLS_server_method())), fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    SSL_CTX_use_certificate(context_, certificate.cert);
    SSL_CTX_use_PrivateKey(context_, certificate.key);
    port_ = testing::bind_loopback(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(context_);
  }

  std::uint16_t port() const { return port_; }
  std::vector<bool> resumed() {
    std::lock_guard<std::mutex> hold(lock_);
    return resumed_;
  }

 private:
  void serve() {
    for (;;) {
      int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      SSL* ssl = SSL_new(context_);
      SSL_set_fd(ssl, peer);
      if (SSL_accept(ssl) == 1) {
        {
          std::lock_guard<std::mutex> hold(lock_);
          resumed_.push_back(SSL_session_reused(ssl) == 1);
        }
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          head.append(buffer, static_cast<std::size_t>(n));
        }
        SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(peer);
    }
  }

  SSL_CTX* context_;
  int fd_;
  std::uint16_t port_ = 0;
  std::mutex lock_;
  std::vector<bool> resumed_;
  std::thread thread_;
};

// Sends one request to the proxy on `port` and returns all it answers.
std::string ask(std::uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  if (testing::connect_loopback(fd, port) &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

TEST(UpstreamTlsSessions, ResumedPerHostAndPortOnly) {
  Certificate certificate;
  TlsUpstream upstream(certificate);
  Expected<std::shared_ptr<TlsClient>> tls = TlsClient::create();
  ASSERT_TRUE(tls);
  (*tls)->context().add_certificate_authority(asio::buffer(certificate.pem));

  // Two rules for the same upstream under its two names, one TLS client between them.
  asio::thread_pool pool(1);
  std::vector<std::unique_ptr<EgressProxy>> proxies;  // outlive the runtime holding their coroutines
  asio::io_context io(1);
  std::vector<std::uint16_t> ports;
  for (const char* host : {"localhost", "127.0.0.1"}) {
    ConnectionContext context;
    context.allow_list = std::make_shared<AllowList>(*AllowList::create({"unused.test"}));
    context.inject = InjectRule{host, "Bearer s3cret", "Authorization", "https", upstream.port()};
    context.connect_timeout = std::chrono::seconds(10);
    context.blocking_pool = &pool;
    context.tls = *tls;
    proxies.push_back(std::make_unique<EgressProxy>("127.0.0.1", 0, std::nullopt, 0, context));
  }
  std::promise<void> bound;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (auto& proxy : proxies) {
      Expected<std::uint16_t> port = co_await proxy->bind();
      ports.push_back(port ? *port : 0);
    }
    bound.set_value();
    for (auto& proxy : proxies) asio::co_spawn(io, proxy->serve(), asio::detached);
  }, asio::detached);
  std::thread runtime([&] { io.run(); });
  bound.get_future().wait();

  const std::string by_name = "GET http://localhost/ HTTP/1.1\r\n\r\n";
  const std::string by_address = "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n";
  EXPECT_EQ(ask(ports[0], by_name), kAnswer);     // full: nothing kept yet
  EXPECT_EQ(ask(ports[0], by_name), kAnswer);     // resumes localhost's session
  EXPECT_EQ(ask(ports[1], by_address), kAnswer);  // full: another host, though the same server
  EXPECT_EQ(ask(ports[1], by_address), kAnswer);  // resumes its own
  EXPECT_EQ(ask(ports[0], by_name), kAnswer);     // localhost's is still there
  EXPECT_EQ(upstream.resumed(), (std::vector<bool>{false, true, false, true, true}));

  io.stop();
  runtime.join();
}

}  // namespace
}  // namespace orvanti::egress
