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

// How long one transfer may take in all, on top of the connect and stall time-outs: it is cut
// once its time since the start exceeds `base` plus one second for every `floor_rate` bytes
// received so far. Without a floor rate `base` is a fixed total deadline; with one, a transfer
// that keeps at least the floor rate on average is never cut, however large, while a trickle is
// cut soon after `base`. Either way a transfer of at most N bytes ends within base + N / floor_rate.
// Built only from both values: a default of zero would cut every transfer at its first byte.
struct TransferDeadline {
  constexpr TransferDeadline(std::chrono::milliseconds base_time, std::uint64_t floor_bytes_per_second)
      : base(base_time), floor_rate(floor_bytes_per_second) {}
  std::chrono::milliseconds base;
  std::uint64_t floor_rate;  // bytes per second; 0: none
};

// The time `deadline` allows a transfer that has received `received` bytes (saturating). Pure.
std::chrono::milliseconds transfer_time_allowed(const TransferDeadline& deadline, std::uint64_t received);

class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  // Fetches `url` and feeds a 200 answer's body to `sink`, refusing more than `max_bytes` and
  // cutting the transfer at `deadline`. Fails with a text for any other status, a transport
  // error, a time-out, a setting the HTTP client refused, or a cancellation.
  virtual VoidResult get(const std::string& url, std::uint64_t max_bytes, const TransferDeadline& deadline,
                         const ChunkSink& sink) = 0;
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
  // Tests: an option whose name this returns true for reads as refused by libcurl, so that the
  // refusal path can be shown for each option (libcurl itself refuses only when it lacks one).
  std::function<bool(std::string_view option)> refuse_option;
};

// libcurl: https only (redirects too), certificate and host name verification on. Every option is
// checked: a transfer whose options libcurl did not all accept is refused before it starts.
std::shared_ptr<HttpFetcher> make_curl_fetcher(FetchOptions options);

}  // namespace orvanti::desktop::update
