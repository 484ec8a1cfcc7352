// The update state, its snapshot and event, the message cut and the progress rule.
#include "desktop_shell/update/update_state.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/text/utf8.h"

namespace orvanti::desktop::update {

// Keys are written only for fields that hold a value, so an absent percent or message leaves its
// key out rather than sending null; the percent is widened so the JSON carries a number rather
// than a one-byte character.
json::Value snapshot_json(const UpdateSnapshot& snapshot) {
  json::Value out = json::Object();
  out["version"] = snapshot.version;
  out["enabled"] = snapshot.enabled;
  out["phase"] = snapshot.phase;
  if (snapshot.available_version) out["availableVersion"] = *snapshot.available_version;
  if (snapshot.percent) out["percent"] = static_cast<std::uint64_t>(*snapshot.percent);
  if (snapshot.message) out["message"] = *snapshot.message;
  return out;
}

// The returned emitter keeps a reference to `app`, so it must not be called after `app` is gone;
// it only posts and never waits for the main thread.
StatusEmitter app_emitter(App& app) {
  return [&app](const json::Value& snapshot) {
    App* target = &app;
    // A loop that has ended drops the event, as a failed emission is dropped.
    (void)app.post_to_main([target, snapshot] { target->emit_all(kUpdateEvent, snapshot); });
  };
}

UpdateState::UpdateState(SemVer package_version, UpdaterFactory obtain_updater,
                         std::chrono::milliseconds loop_interval)
    : package_version_(std::move(package_version)),
      obtain_updater_(std::move(obtain_updater)),
      loop_interval_(loop_interval) {}

UpdateState::~UpdateState() { stop_loop(); }

UpdateStatus UpdateState::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void UpdateState::replace_status(UpdateStatus status) {
  std::lock_guard lock(status_mutex_);
  status_ = std::move(status);
}

// Lock order is emit_mutex_ first, then status_mutex_ inside the snapshot; taking them the other
// way round elsewhere could deadlock.
void UpdateState::emit_snapshot(const StatusEmitter& emit) const {
  // Held across building and posting so that events leave in the order their snapshots were
  // taken, whichever threads set them. The emitter never waits.
  std::lock_guard lock(emit_mutex_);
  emit(snapshot_json(app_release_snapshot(*this)));
}

bool UpdateState::has_pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.has_value();
}

std::optional<PendingUpdate> UpdateState::take_pending() {
  std::lock_guard lock(pending_mutex_);
  // Moving out of the optional leaves it engaged with a moved-from value, so the reset below is
  // what actually empties the slot.
  std::optional<PendingUpdate> taken = std::move(pending_);
  pending_.reset();
  return taken;
}

void UpdateState::take_pending_holding_lock(const std::function<void(PendingUpdate&)>& use) {
  std::lock_guard lock(pending_mutex_);
  std::optional<PendingUpdate> taken = std::move(pending_);
  pending_.reset();
  // `use` runs with pending_mutex_ held, so it must not call has_pending, take_pending or
  // put_pending: the mutex is not recursive and would deadlock.
  if (taken) use(*taken);
}

void UpdateState::put_pending(PendingUpdate update) {
  std::lock_guard lock(pending_mutex_);
  pending_ = std::move(update);
}

bool UpdateState::start_loop(App& app, std::function<void(const StatusEmitter&)> pass) {
  std::lock_guard lock(loop_mutex_);
  // A second start, or any start after stop_loop, is refused here, so at most one loop thread ever
  // exists.
  if (loop_started_ || loop_stopping_) return false;
  loop_started_ = true;
  loop_app_ = &app;
  loop_thread_ = std::thread([this, pass = std::move(pass)] {
    // Emissions go through loop_emit, which checks loop_app_, so a pass still running after
    // stop_loop sends nothing.
    const StatusEmitter emit = [this](const json::Value& snapshot) { loop_emit(snapshot); };
    // The first pass runs at once; the lock is dropped around each pass so stop_loop can set the
    // flag meanwhile, and the predicate makes the wait end early when stopping.
    std::unique_lock guard(loop_mutex_);
    while (!loop_stopping_) {
      guard.unlock();
      pass(emit);
      guard.lock();
      loop_wake_.wait_for(guard, loop_interval_, [this] { return loop_stopping_; });
    }
  });
  return true;
}

void UpdateState::loop_emit(const json::Value& snapshot) {
  std::lock_guard lock(loop_mutex_);
  if (loop_app_ == nullptr) return;
  App* app = loop_app_;
  (void)app->post_to_main([app, snapshot] { app->emit_all(kUpdateEvent, snapshot); });
}

// cancel_ is the flag handed to every updater through obtain_updater, so storing true reaches
// transfers started by any pass; nothing here sets it back to false.
void UpdateState::stop_loop() {
  {
    std::lock_guard lock(loop_mutex_);
    loop_stopping_ = true;
    loop_app_ = nullptr;
  }
  cancel_->store(true);
  loop_wake_.notify_all();
  // When called from the loop's own thread the join is skipped, since joining oneself would fail.
  if (loop_thread_.joinable() && loop_thread_.get_id() != std::this_thread::get_id()) loop_thread_.join();
}

bool updates_disabled() {
  const char* value = std::getenv("VELMORA_APP_UPDATE");
  // Only the exact text "0" disables; unset, empty or "00" leave updates enabled.
  return value != nullptr && std::strcmp(value, "0") == 0;
}

UpdateSnapshot app_release_snapshot(const UpdateState& state) {
  UpdateSnapshot snapshot;
  // When disabled, the stored status is not read and phase, version fields, percent and message
  // come out as "disabled" plus nothing else.
  snapshot.enabled = !updates_disabled();
  if (snapshot.enabled) {
    UpdateStatus status = state.status();
    snapshot.phase = std::move(status.phase);
    snapshot.available_version = std::move(status.available_version);
    snapshot.percent = status.percent;
    snapshot.message = std::move(status.message);
  } else {
    snapshot.phase = "disabled";
  }
  snapshot.version = to_string(state.package_version());
  return snapshot;
}

void set_update_status(UpdateState& state, const StatusEmitter& emit, UpdateStatus status) {
  state.replace_status(std::move(status));
  state.emit_snapshot(emit);
}

bool has_pending_update(const UpdateState& state) { return state.has_pending(); }

std::string truncate_update_message(std::string text) {
  constexpr std::size_t kKept = 180;
  return utf8::truncate_with_ellipsis(text, kKept);
}

std::optional<std::uint8_t> ProgressSteps::on_chunk(std::uint64_t length, std::optional<std::uint64_t> total) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Additions saturate at the largest value instead of wrapping.
  downloaded_ = length > kMax - downloaded_ ? kMax : downloaded_ + length;
  if (!total || *total == 0) return std::nullopt;
  // For example total 1000: chunks bringing downloaded_ to 30 give 3 percent, below 0+5, so
  // nothing; at 60 it gives 6, reported, and the next report needs 11 or more. 100 is reported
  // once even if closer than five points, and never repeated.
  const std::uint64_t scaled = downloaded_ > kMax / 100 ? kMax : downloaded_ * 100;
  const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / *total, 100));
  const unsigned next_step = std::min(unsigned{last_} + 5, 255u);
  if (percent == last_ || (percent != 100 && percent < next_step)) return std::nullopt;
  last_ = percent;
  return percent;
}

}  // namespace orvanti::desktop::update
