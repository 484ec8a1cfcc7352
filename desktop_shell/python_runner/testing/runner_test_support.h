// Test support for the runner commands: an application that records every runner event with its
// payload and lets a test wait for one, and a runtime laid out in a private folder.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "desktop_shell/python_runner/runner_records.h"
#include "desktop_shell/python_runner/runner_state.h"
#include "desktop_shell/testing/fake_app.h"
#include "desktop_shell/testing/temp_dir.h"

namespace orvanti::desktop::python_runner::testing {

using desktop::testing::TempDir;
using desktop::testing::write_file;

// Any thread: events are recorded under a lock.
class RecordingApp : public desktop::testing::FakeApp {
 public:
  RecordingApp() { state().manage(new_python_runner_state()); }

  void emit_all(const std::string& event, const json::Value& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event == kRunnerStateEvent ? payload : json::Value(event));
    }
    changed_.notify_all();
  }

  std::vector<json::Value> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Waits until an event satisfies `match`; false after `limit`.
  bool wait_for_event(const std::function<bool(const json::Value&)>& match,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const json::Value& event : events_) {
        if (match(event)) return true;
      }
      return false;
    });
  }

  // Waits until the events sent so far satisfy `condition`; false after `limit`.
  bool wait_for_events(const std::function<bool(const std::vector<json::Value>&)>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return condition(events_); });
  }

  PythonRunnerState& runner() { return *state().try_get<PythonRunnerState>(); }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json::Value> events_;
};

// The keys that matter of a snapshot's JSON, as "phase|message" and the like.
inline std::string field(const json::Value& snapshot, const char* key) {
  const json::Value* value = json::find(snapshot, key);
  if (value == nullptr) return "<absent>";
  return value->is_string() ? value->get<std::string>() : json::write_compact(*value);
}

// A runtime for a product that downloads its runner and has none yet.
inline RunnerRuntime download_runtime(const std::filesystem::path& resource_dir,
                                      const std::filesystem::path& user_data_dir, const std::filesystem::path& node) {
  RunnerRuntime runtime;
  runtime.user_data_dir = user_data_dir;
  runtime.node_executable = node;
  runtime.resource_dir = resource_dir;
  runtime.lock_version = "3";
  runtime.python_version = "3.12.8";
  runtime.standalone_release = "20250115";
  runtime.targets = {{"win32-x64", {"x86_64-pc-windows-msvc", "python/python.exe", "abc123"}}};
  runtime.platform_key = "win32-x64";
  runtime.triple = "x86_64-pc-windows-msvc";
  runtime.sha256 = "abc123";
  runtime.runner = "python/python.exe";
  runtime.download_supported = true;
  return runtime;
}

// The same, its resources under `dir`/engine and its user data under `dir`/data.
inline RunnerRuntime download_runtime(const std::filesystem::path& dir, const std::filesystem::path& node) {
  return download_runtime(dir / "engine", dir / "data", node);
}

inline void store_runtime(PythonRunnerState& state, RunnerRuntime runtime) {
  state.runtime().update([&](std::optional<RunnerRuntime>& held) { held = std::move(runtime); });
}

// Writes an executable shell script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace orvanti::desktop::python_runner::testing
