// A fake application for the update tests: tasks posted to the main thread run at once on the
// poster's thread, and every event is recorded with its payload. Any thread.
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_shell/testing/fake_app.h"

namespace orvanti::desktop::update::testing {

class RecordingApp : public desktop::testing::FakeApp {
 public:
  bool post_to_main(std::function<void()> task) override {
    task();
    return true;
  }
  void emit_all(const std::string& event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event + " " + json::write_compact(payload));
  }
  void request_restart() override {
    std::lock_guard lock(mutex_);
    restarts_ += 1;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  int restarts_ = 0;
};

// Sets VELMORA_APP_UPDATE for the life of the object and restores its absence afterwards.
class UpdateSwitch {
 public:
  explicit UpdateSwitch(const char* value) { ::setenv("VELMORA_APP_UPDATE", value, 1); }
  ~UpdateSwitch() { ::unsetenv("VELMORA_APP_UPDATE"); }
};

}  // namespace orvanti::desktop::update::testing
