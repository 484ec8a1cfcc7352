// The libcurl fetcher: one easy handle per transfer.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <limits>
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
  const TransferDeadline* deadline = nullptr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  curl_off_t last_received = 0;
  std::chrono::steady_clock::time_point last_arrival = start;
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

std::string deadline_text(const TransferDeadline& deadline) {
  const std::string base = std::to_string(deadline.base.count()) + " ms";
  if (deadline.floor_rate == 0) return "the transfer did not finish within " + base;
  return "the transfer fell below " + std::to_string(deadline.floor_rate) +
         " bytes per second on average after its first " + base;
}

// libcurl calls this often while data flows and about once a second while it does not. Its own
// low-speed check averages over several seconds; this one cuts a transfer that has received
// nothing (not even the answer's head) for the stall time, and one that outlives its deadline
// however steadily it trickles.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->cancel != nullptr && transfer->cancel->load()) {
    transfer->error = "the transfer was cancelled because the application is ending";
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  try {
    if (received != transfer->last_received) {
      transfer->last_received = received;
      transfer->last_arrival = now;
    } else if (now - transfer->last_arrival >= transfer->stall_timeout) {
      transfer->error = "no data arrived for " + std::to_string(transfer->stall_timeout.count()) + " ms";
      return 1;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->start);
    const auto bytes = static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0));
    if (elapsed > transfer_time_allowed(*transfer->deadline, bytes)) {
      transfer->error = deadline_text(*transfer->deadline);
      return 1;
    }
  } catch (...) {
    transfer->error.reset();  // curl's own text then reports the abort
    return 1;
  }
  return 0;
}

// Sets one option after another and keeps the first refusal; after one, it sets nothing more.
struct OptionSetter {
  CURL* curl;
  const std::function<bool(std::string_view)>* refuse_for_test;
  std::optional<std::string> refused;

  template <class Value>
  void operator()(CURLoption option, const char* name, Value value) {
    if (refused) return;
    CURLcode code = curl_easy_setopt(curl, option, value);
    if (code == CURLE_OK && *refuse_for_test && (*refuse_for_test)(name)) code = CURLE_UNKNOWN_OPTION;
    if (code != CURLE_OK) {
      refused = std::string("the HTTP client refused the option ") + name + " (" + curl_easy_strerror(code) +
                "), so nothing was fetched";
    }
  }
};

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

class CurlFetcher final : public HttpFetcher {
 public:
  explicit CurlFetcher(FetchOptions options) : options_(std::move(options)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  VoidResult get(const std::string& url, std::uint64_t max_bytes, const TransferDeadline& deadline,
                 const ChunkSink& sink) override {
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle) return Unexpected{"the HTTP client could not be set up"};
    CURL* curl = handle.get();
    Transfer transfer;
    transfer.curl = curl;
    transfer.max_bytes = max_bytes;
    transfer.sink = &sink;
    transfer.cancel = options_.cancel.get();
    transfer.stall_timeout = options_.stall_timeout;
    transfer.deadline = &deadline;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // Each rule of a transfer (https only, verification, the redirect bound, the time-outs, the
    // size limit and cancellation in the callbacks) rests on one of these options, so a transfer
    // runs only when libcurl accepted every one of them.
    OptionSetter set{curl, &options_.refuse_option, std::nullopt};
    set(CURLOPT_URL, "CURLOPT_URL", url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR", "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR", "https");
    set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 1L);
    set(CURLOPT_MAXREDIRS, "CURLOPT_MAXREDIRS", kMaxRedirects);
    set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
    set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
    if (options_.ca_file) set(CURLOPT_CAINFO, "CURLOPT_CAINFO", options_.ca_file->c_str());
    set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", static_cast<long>(options_.connect_timeout.count()));
    set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", error_buffer);
    set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", &on_write);
    set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &transfer);
    set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
    set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", &on_progress);
    set(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", &transfer);
    if (set.refused) return Unexpected{*set.refused};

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

std::chrono::milliseconds transfer_time_allowed(const TransferDeadline& deadline, std::uint64_t received) {
  if (deadline.floor_rate == 0) return deadline.base;
  using Rep = std::chrono::milliseconds::rep;
  // In floating point, so that no product overflows; a millisecond more or less does not matter.
  const double allowed = static_cast<double>(deadline.base.count()) +
                         static_cast<double>(received) * 1000.0 / static_cast<double>(deadline.floor_rate);
  constexpr auto kMax = std::numeric_limits<Rep>::max();
  if (allowed >= static_cast<double>(kMax)) return std::chrono::milliseconds(kMax);
  return std::chrono::milliseconds(static_cast<Rep>(allowed));
}

std::shared_ptr<HttpFetcher> make_curl_fetcher(FetchOptions options) {
  return std::make_shared<CurlFetcher>(std::move(options));
}

}  // namespace orvanti::desktop::update
