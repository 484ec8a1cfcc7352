// The update controller's state: the visible status with its snapshot and event, the pending
// update, the check lock and the background loop's thread. Any thread: every member takes its own
// short-held lock; only a check pass holds the check lock long, and only the exit install holds
// the pending lock long.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json/json.h"
#include "desktop_shell/app.h"
#include "desktop_shell/update/semver.h"
#include "desktop_shell/update/updater.h"

namespace orvanti::desktop::update {

inline constexpr std::uint64_t UPDATE_CHECK_INTERVAL_SECS = 14'400;
inline constexpr char kUpdateEvent[] = "app-update-state";
inline constexpr char kUpToDate[] = "已是最新";
inline constexpr char kDevBuildNoInstall[] = "开发构建不安装更新";

struct UpdateStatus {
  std::string phase = "idle";
  std::optional<std::string> available_version;
  std::optional<std::uint8_t> percent;
  std::optional<std::string> message;
};

struct PendingUpdate {
  UpdateRecord update;
  Bytes bytes;  // verified by `updater`
  std::shared_ptr<Updater> updater;  // the one that found and downloaded it, which installs it
};

struct UpdateSnapshot {
  std::string version;
  bool enabled = true;
  std::string phase;
  std::optional<std::string> available_version;
  std::optional<std::uint8_t> percent;
  std::optional<std::string> message;
};

// {"version", "enabled", "phase", then "availableVersion", "percent", "message" when present}.
json::Value snapshot_json(const UpdateSnapshot& snapshot);

// Sends a snapshot to the web UI. Must not wait for the main thread: the exit work joins the loop's
// thread on it.
using StatusEmitter = std::function<void(const json::Value& snapshot)>;
// Posts the event to the main thread, which sends it to every window.
StatusEmitter app_emitter(App& app);

class UpdateState {
 public:
  UpdateState(SemVer package_version, UpdaterFactory obtain_updater,
              std::chrono::milliseconds loop_interval = std::chrono::seconds(UPDATE_CHECK_INTERVAL_SECS));
  // Stops the loop (if it was started) and joins its thread.
  ~UpdateState();
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  const SemVer& package_version() const { return package_version_; }
  Expected<std::shared_ptr<Updater>> obtain_updater() const { return obtain_updater_(cancel_); }

  UpdateStatus status() const;
  void replace_status(UpdateStatus status);
  // Builds the snapshot and emits it, in the order of the calls across threads.
  void emit_snapshot(const StatusEmitter& emit) const;

  bool has_pending() const;
  std::optional<PendingUpdate> take_pending();
  void put_pending(PendingUpdate update);
  // Takes the pending update, if any, and hands it to `use` while still holding the slot's lock
  // (the exit install, so that no install command can find the slot in between).
  void take_pending_holding_lock(const std::function<void(PendingUpdate&)>& use);

  std::mutex& check_lock() { return check_mutex_; }

  // The background loop on a thread of its own: started at most once, never after stop_loop();
  // `pass` runs one pass with the loop's emitter, which reaches the application until stop_loop()
  // detaches it. False when nothing was started.
  bool start_loop(App& app, std::function<void(const StatusEmitter&)> pass);
  // Detaches the loop from the application, cancels running transfers, wakes the loop and waits
  // for its thread. Never waits for the main thread, so it may run on it.
  void stop_loop();

 private:
  void loop_emit(const json::Value& snapshot);

  const SemVer package_version_;
  const UpdaterFactory obtain_updater_;
  const std::chrono::milliseconds loop_interval_;
  const std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex status_mutex_;
  UpdateStatus status_;  // guarded by status_mutex_
  mutable std::mutex emit_mutex_;

  mutable std::mutex pending_mutex_;
  std::optional<PendingUpdate> pending_;  // guarded by pending_mutex_

  std::mutex check_mutex_;

  std::mutex loop_mutex_;
  std::condition_variable loop_wake_;
  App* loop_app_ = nullptr;  // guarded by loop_mutex_; null once detached
  bool loop_started_ = false;   // guarded by loop_mutex_
  bool loop_stopping_ = false;  // guarded by loop_mutex_
  std::thread loop_thread_;
};

// True when VELMORA_APP_UPDATE is exactly "0"; read afresh at every call.
bool updates_disabled();

UpdateSnapshot app_release_snapshot(const UpdateState& state);
// Replaces the whole status (absent fields cleared), then emits a fresh snapshot.
void set_update_status(UpdateState& state, const StatusEmitter& emit, UpdateStatus status);
bool has_pending_update(const UpdateState& state);
// The first 180 Unicode scalar values, followed by "…" when more followed. Ill-formed UTF-8 is
// replaced by U+FFFD first, so the message is always valid text.
std::string truncate_update_message(std::string text);

// The download's progress rule: percent of the announced total, reported in steps of at least
// five points and once at 100. Pure.
class ProgressSteps {
 public:
  // The percent to report for this chunk, if any.
  std::optional<std::uint8_t> on_chunk(std::uint64_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t downloaded_ = 0;
  std::uint8_t last_ = 0;
};

}  // namespace orvanti::desktop::update
