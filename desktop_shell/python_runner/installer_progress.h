// What the runner installer says and how it is turned into runner status changes: its progress
// lines, the throttling of progress events, the splitting of its output into bounded lines, and the
// texts of its failures. Pure; any thread (each object is used by one thread at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace orvanti::desktop::python_runner {

// A progress change is emitted every PROGRESS_EMIT_STEP percentage points, and at 100 every time.
inline constexpr std::uint8_t PROGRESS_EMIT_STEP = 5;
// Longest installer output line kept; a longer one is skipped whole (the reading goes on after it).
inline constexpr std::size_t kMaxInstallerLineBytes = 64 * 1024;

// One line of the installer's standard output that means something.
struct RunnerProgressLine {
  enum class Type { phase, progress };
  Type type = Type::phase;
  std::string phase;                      // Type::phase: the named phase, "downloading" when unnamed
  std::optional<std::uint64_t> downloaded;  // Type::progress: each absent when not a usable count
  std::optional<std::uint64_t> total;

  bool operator==(const RunnerProgressLine&) const = default;
};

// Reads one line (line feed and carriage return already removed). Absent for a line to ignore: not
// one JSON value, not an object, "type" missing, not a string or not "phase"/"progress".
// REQUIRES: `line` is valid UTF-8.
std::optional<RunnerProgressLine> read_progress_line(std::string_view line);

// One set_runner_status call that a line asks for (the message is always absent).
struct ProgressChange {
  std::string phase;
  std::optional<std::uint8_t> percent;
  std::optional<std::uint64_t> downloaded;
  std::optional<std::uint64_t> total;

  bool operator==(const ProgressChange&) const = default;
};

// The progress of one download: the counts the installer reported and the last percent emitted.
class DownloadProgress {
 public:
  // The change to emit for `line`, or nothing when it is throttled or its total is zero.
  std::optional<ProgressChange> apply(const RunnerProgressLine& line);

  std::uint64_t downloaded() const { return downloaded_; }
  // Once present it stays present; its value may change.
  std::optional<std::uint64_t> known_total() const { return known_total_; }

 private:
  std::uint64_t downloaded_ = 0;
  std::optional<std::uint64_t> known_total_;
  std::uint8_t last_emitted_percent_ = 0;
};

// Splits a byte stream into lines at line feeds, dropping one carriage return before each. A line
// longer than `max_bytes` is not kept: it comes out once, empty and marked too long.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_bytes = kMaxInstallerLineBytes) : max_bytes_(max_bytes) {}

  struct Line {
    std::string text;
    bool too_long = false;
  };

  // Any number of lines may be queued, but the unfinished line holds at most max_bytes + 1 bytes
  // (the one more may be a carriage return that a line feed will drop).
  void push(std::string_view bytes);
  // The end of the stream: an unfinished last line becomes a line.
  void finish();
  std::optional<Line> next();
  bool has_line() const { return !ready_.empty(); }
  std::size_t buffered_bytes() const { return partial_.size(); }

 private:
  void complete_line();

  std::size_t max_bytes_;
  std::string partial_;
  bool discarding_ = false;  // the current line has grown past max_bytes_
  std::deque<Line> ready_;
};

// What one line of the installer's standard output comes to, lines taken in order: a line too
// long or not UTF-8 is a fault, reported and skipped while the reading goes on; any other line may
// ask for a change.
struct TakenLine {
  enum class Fault { none, too_long, not_utf8 };
  Fault fault = Fault::none;
  std::optional<ProgressChange> change;
};
TakenLine take_installer_line(const LineSplitter::Line& line, DownloadProgress& progress);

// How the installer ended: its exit code, or the signal that ended it.
struct InstallerExit {
  bool signaled = false;
  int value = 0;

  bool operator==(const InstallerExit&) const = default;
};

// "Python runner installer exited with code N" or "... with signal S".
std::string installer_exit_text(const InstallerExit& exit);

// The message of a failed installation: the installer's standard error as it stands when it is
// valid UTF-8 and not only white space, else installer_exit_text. Not yet truncated.
std::string installer_failure_message(std::string_view stderr_bytes, const InstallerExit& exit);

// `text` without Unicode white space at either end. REQUIRES: `text` is valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace orvanti::desktop::python_runner
