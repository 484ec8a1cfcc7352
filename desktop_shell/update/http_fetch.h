// HTTPS GET behind an interface, so that the updater's logic is tested with a fake and the
// transfer itself against a loopback server. Any thread; one call per transfer, calls may overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_shell/app.h"

namespace orvanti::desktop::update {

// Receives each piece of the body as it arrives, with the length the server announced, if any.
// An error text stops the transfer and becomes its error.
using ChunkSink = std::function<std::optional<std::string>(std::string_view chunk, std::optional<std::uint64_t> total)>;

class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  // Fetches `url` and feeds a 200 answer's body to `sink`, refusing more than `max_bytes`. Fails
  // with a text for any other status, a transport error, a time-out or a cancellation.
  virtual VoidResult get(const std::string& url, std::uint64_t max_bytes, const ChunkSink& sink) = 0;
};

struct FetchOptions {
  // Until the TLS session is up.
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that receives nothing for this long is cut. Checked at least once a second, so a
  // stall is cut within a second after this time.
  std::chrono::milliseconds stall_timeout{60'000};
  // Trust only this CA file instead of the system's store (tests).
  std::optional<std::filesystem::path> ca_file;
  // When it turns true, running transfers stop with an error.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// libcurl: https only (redirects too), certificate and host name verification on.
std::shared_ptr<HttpFetcher> make_curl_fetcher(FetchOptions options);

}  // namespace orvanti::desktop::update
