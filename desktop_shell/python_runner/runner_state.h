// The application's one record of the Python runner: what the launch resolved, what the user
// configured, what a download is doing and how to cancel it, and the snapshot and event the web UI
// gets. Any thread: every part has its own short-held lock, never two held at a time, and no file
// or process work is done under one; the operation lock alone is held across long waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json/json.h"
#include "desktop_shell/app.h"
#include "desktop_shell/host/channel.h"
#include "desktop_shell/python_runner/breakable.h"
#include "desktop_shell/python_runner/runner_records.h"

namespace orvanti::desktop::python_runner {

inline constexpr std::string_view kRunnerStateEvent = "python-runner-state";
inline constexpr std::size_t STATUS_MESSAGE_MAX_CHARS = 180;
inline constexpr std::string_view kStateUnavailableText = "Python runner state is unavailable";

struct RunnerStatus {
  std::string source = "default";  // "default", "url" or "local"
  // "idle", "downloading", "ready", "error", or a phase the installer script reports.
  std::string phase = "idle";
  std::optional<std::uint8_t> percent;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> message;
  std::optional<std::string> configured_url;
  // The Python this run's host was launched with; never changes after the launch.
  std::optional<std::filesystem::path> active_runner;
  // The runner the next start will use: the one config.json names, else the active runner.
  std::optional<std::filesystem::path> configured_runner;

  bool operator==(const RunnerStatus&) const = default;
};

// The one-shot cancel signal of a running download: the download holds the receiver, the slot the
// sender.
using CancelSender = host::Sender<std::monostate>;
using CancelReceiver = host::Receiver<std::monostate>;

class PythonRunnerState {
 public:
  Breakable<RunnerStatus>& status() { return status_; }
  const Breakable<RunnerStatus>& status() const { return status_; }
  // Absent until install_runner_runtime stores one; never changes afterwards.
  Breakable<std::optional<RunnerRuntime>>& runtime() { return runtime_; }
  const Breakable<std::optional<RunnerRuntime>>& runtime() const { return runtime_; }
  // Holds a sender only while a download runs.
  Breakable<std::optional<CancelSender>>& cancel_slot() { return cancel_slot_; }
  // Serialises the long runner operations (downloads, local selection); may be held across waits.
  // Never taken by a snapshot or by set_runner_status.
  std::mutex& operation_lock() { return operation_lock_; }

 private:
  Breakable<RunnerStatus> status_;
  Breakable<std::optional<RunnerRuntime>> runtime_;
  Breakable<std::optional<CancelSender>> cancel_slot_;
  std::mutex operation_lock_;
};

// The initial state: status "default"/"idle", no runtime, no download, a free operation lock.
std::shared_ptr<PythonRunnerState> new_python_runner_state();

// What the web UI sees of the state.
struct PythonRunnerSnapshot {
  bool supported = false;
  std::string source;
  std::string phase;
  std::optional<std::uint8_t> percent;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::string> message;
  std::optional<std::string> default_url;
  std::optional<std::string> configured_url;
  std::optional<std::string> active_runner;
  std::optional<std::string> configured_runner;
  bool restart_required = false;

  bool operator==(const PythonRunnerSnapshot&) const = default;
};

// The snapshot of a runtime (absent also when its lock is broken) and a status (absent when its
// lock is broken: the fallback phase "error" with kStateUnavailableText). Pure.
PythonRunnerSnapshot make_snapshot(const std::optional<RunnerRuntime>& runtime,
                                   const std::optional<RunnerStatus>& status);

// The snapshot as the web UI receives it: keys in a fixed order, absent optional values left out.
json::Value snapshot_json(const PythonRunnerSnapshot& snapshot);

// The state's snapshot, taking the runtime lock, then the status lock. Never fails.
PythonRunnerSnapshot python_runner_snapshot(const PythonRunnerState& state);
// The application's registered state's snapshot; a fresh state's when none is registered.
PythonRunnerSnapshot python_runner_snapshot(App& app);

// Sends "python-runner-state" with the current snapshot to every window; failures are ignored.
void emit_runner_state(App& app);

// Replaces phase, percent, byte counts and message (an absent argument clears its field; a broken
// status is left alone), then sends the event, also when the status is broken.
void set_runner_status(App& app, std::string phase, std::optional<std::uint8_t> percent,
                       std::optional<std::uint64_t> downloaded, std::optional<std::uint64_t> total,
                       std::optional<std::string> message);

// The first STATUS_MESSAGE_MAX_CHARS characters (Unicode scalar values) of `text`, and "…" when
// there were more. Bytes that are not UTF-8 count as one character each and become U+FFFD.
std::string truncate_runner_message(std::string_view text);

}  // namespace orvanti::desktop::python_runner
