// The decisions of the host output relay: splitting a byte stream into lines, spotting the
// readiness line, and the shared tail of recent lines with the error enrichment that searches it.
// LineSplitter: one thread. HostOutputTail: any thread (its own mutex).
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanti::desktop::host {

inline constexpr std::string_view kHostOutputPrefix = "[node-host] ";
inline constexpr std::string_view kReadyMarker = "ORVANTI_HOST_READY";
inline constexpr std::size_t HOST_OUTPUT_TAIL_LINES = 40;
// Lines naming a known start failure of the host; enrich_host_error appends the newest of them.
inline constexpr std::array<std::string_view, 4> kHostFailureMarkers = {
    "failed to start", "StoreAlreadyOwnedError", "storage upgrade blocked", "web build not found"};

// The longest line relayed whole. A host that writes more without a line feed (a runaway
// progress bar, a binary blob) would otherwise grow the reader's buffer without limit; the limit
// also bounds the shared tail, which holds HOST_OUTPUT_TAIL_LINES lines, to 2.5 MiB.
inline constexpr std::size_t kHostLineMaxBytes = std::size_t{64} << 10;

// Cuts a byte stream into lines. A line ends at a line feed, which is removed together with one
// carriage return right before it; the last line of the stream may lack the line feed. A line
// longer than `max_line` bytes is cut into pieces of at most that length, each delivered as a
// line of its own, so nothing is lost and at most `max_line` bytes (and a carriage return) wait
// for a line feed (so the stream's unterminated last line may hold that carriage return past the
// limit); a cut falls before a UTF-8 sequence rather than inside it. The pieces depend only on the
// bytes, not on how they are split into reads.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kHostLineMaxBytes) : max_line_(max_line < 4 ? 4 : max_line) {}

  // Returns the lines that `bytes` completes, oldest first.
  std::vector<std::string> feed(std::string_view bytes);
  // End of the stream: the unterminated last line, if there is one.
  std::optional<std::string> finish();

 private:
  void cut_long_line(std::vector<std::string>& lines);

  std::size_t max_line_;
  std::string pending_;
};

// The JSON text of a readiness line ("ORVANTI_HOST_READY", one blank, the record), or nothing
// when `line` is an ordinary output line. The marker is case-sensitive.
std::optional<std::string_view> readiness_payload(std::string_view line);

// The newest HOST_OUTPUT_TAIL_LINES lines of both host streams, oldest first. A failure while
// its lock is held marks it broken; a broken tail is neither written nor searched.
class HostOutputTail {
 public:
  std::vector<std::string> lines() const;

  friend void push_output_line(HostOutputTail& tail, std::string_view line);
  friend std::string enrich_host_error(std::string_view message, const HostOutputTail& tail);

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;  // guarded by mutex_
  bool broken_ = false;            // guarded by mutex_
};

// Appends a copy of `line`, dropping the oldest line when the tail is full.
void push_output_line(HostOutputTail& tail, std::string_view line);

// "{message}: {line}" with the newest tail line that contains one of kHostFailureMarkers, or the
// message unchanged when there is none.
std::string enrich_host_error(std::string_view message, const HostOutputTail& tail);

}  // namespace orvanti::desktop::host
