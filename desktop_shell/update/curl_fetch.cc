// The libcurl fetcher: one easy handle per transfer.
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "desktop_shell/update/http_fetch.h"

namespace orvanti::desktop::update {
namespace {

constexpr long kMaxRedirects = 5;

struct Transfer {
  CURL* curl = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  const ChunkSink* sink = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  std::chrono::milliseconds stall_timeout{0};
  curl_off_t last_received = 0;
  std::chrono::steady_clock::time_point last_arrival = std::chrono::steady_clock::now();
  std::optional<std::string> error;  // our own reason for stopping, preferred over curl's
};

long response_code(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::string status_text(long code) { return "the server answered with HTTP status " + std::to_string(code); }

// A C callback: nothing may throw out of it.
size_t on_write(char* data, size_t size, size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  try {
    if (const long code = response_code(transfer->curl); code != 200) {
      transfer->error = status_text(code);
      return 0;
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::optional<std::uint64_t> total;
    if (announced >= 0) total = static_cast<std::uint64_t>(announced);
    if ((total && *total > transfer->max_bytes) || length > transfer->max_bytes - transfer->received) {
      transfer->error = "the answer is larger than " + std::to_string(transfer->max_bytes) + " bytes";
      return 0;
    }
    transfer->received += length;
    if (auto stop = (*transfer->sink)(std::string_view(data, length), total)) {
      transfer->error = std::move(*stop);
      return 0;
    }
    return length;
  } catch (const std::exception& error) {
    transfer->error = error.what();
  } catch (...) {
    transfer->error = "unknown failure while receiving";
  }
  return 0;
}

// libcurl calls this often while data flows and about once a second while it does not. Its own
// low-speed check averages over several seconds; this one cuts a transfer that has received
// nothing (not even the answer's head) for the stall time.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->cancel != nullptr && transfer->cancel->load()) {
    transfer->error = "the transfer was cancelled because the application is ending";
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (received != transfer->last_received) {
    transfer->last_received = received;
    transfer->last_arrival = now;
  } else if (now - transfer->last_arrival >= transfer->stall_timeout) {
    try {
      transfer->error = "no data arrived for " + std::to_string(transfer->stall_timeout.count()) + " ms";
    } catch (...) {
      transfer->error.reset();  // curl's own text then reports the abort
    }
    return 1;
  }
  return 0;
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

class CurlFetcher final : public HttpFetcher {
 public:
  explicit CurlFetcher(FetchOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  VoidResult get(const std::string& url, std::uint64_t max_bytes, const ChunkSink& sink) override {
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return Unexpected{"the HTTP client could not be set up"};
    CURL* curl = handle.get();
    Transfer transfer;
    transfer.curl = curl;
    transfer.max_bytes = max_bytes;
    transfer.sink = &sink;
    transfer.cancel = options_.cancel.get();
    transfer.stall_timeout = options_.stall_timeout;
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(curl);
    if (transfer.error) return Unexpected{*transfer.error};
    if (result != CURLE_OK) {
      return Unexpected{std::string("request failed: ") +
                        (error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result))};
    }
    // An answer without a body never reached on_write.
    if (const long code = response_code(curl); code != 200) return Unexpected{status_text(code)};
    return ok();
  }

 private:
  FetchOptions options_;
};

}  // namespace

std::shared_ptr<HttpFetcher> make_curl_fetcher(FetchOptions options) {
  return std::make_shared<CurlFetcher>(std::move(options));
}

}  // namespace orvanti::desktop::update
