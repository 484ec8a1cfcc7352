/*
 * Tests the runner snapshot, its JSON text, the status updates with their events, message
 * truncation and the cancel slot. Most tests build a PythonRunnerState directly and compare the
 * compact JSON text, so key order and the presence of each key matter. RecordingApp captures what
 * set_runner_status emits. Two tests break a lock by throwing inside update and check that the
 * snapshot falls back instead of failing.
 */
#include "desktop_shell/python_runner/runner_state.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_shell/python_runner/path_text.h"
#include "desktop_shell/python_runner/runner_files.h"
#include "desktop_shell/testing/fake_app.h"

namespace orvanti::desktop::python_runner {
namespace {

// Records every event with its payload.
class RecordingApp : public testing::FakeApp {
 public:
  // Stores the payload as compact text, so each event compares as one exact string, keys and order
  // included.
  void emit_all(const std::string& event, const json::Value& payload) override {
    events.emplace_back(event, json::write_compact(payload));
  }
  std::vector<std::pair<std::string, std::string>> events;
};

// These release, Python version and triple values are the ones kDefaultUrl is built from. Changing
// one here means changing kDefaultUrl too.
RunnerRuntime runtime_with(bool download_supported) {
  RunnerRuntime runtime;
  runtime.user_data_dir = "/data";
  runtime.lock_version = "3";
  runtime.python_version = "3.12.8";
  runtime.standalone_release = "20250115";
  runtime.platform_key = "win32-x64";
  runtime.triple = "x86_64-pc-windows-msvc";
  runtime.runner = "python/python.exe";
  runtime.download_supported = download_supported;
  return runtime;
}

std::string snapshot_text(const PythonRunnerState& state) {
  return json::write_compact(snapshot_json(python_runner_snapshot(state)));
}

// The URL the tests expect default_runner_url to give for runtime_with's release, Python version
// and triple.
const std::string kDefaultUrl = std::string(RUNNER_DOWNLOAD_BASE) +
                                "20250115/cpython-3.12.8+20250115-x86_64-pc-windows-msvc-install_only_stripped.tar.gz";

// A fresh state has no runtime and no runner paths, so every optional key is left out.
TEST(RunnerSnapshot, AFreshStateHasFourKeys) {
  EXPECT_EQ(snapshot_text(*new_python_runner_state()),
            R"({"supported":false,"source":"default","phase":"idle","restartRequired":false})");
}

TEST(RunnerSnapshot, FollowsTheLaunchInEachMode) {
  PythonRunnerState download;  // mode "download", nothing installed, no config
  apply_runner_launch(download,
                      RunnerLaunch{"/data", "node", "win32-x64", std::filesystem::path("/engine"),
                                   PythonRunnerLock{"3", "3.12.8", "20250115", {{"win32-x64", {"x86_64-pc-windows-msvc", "python/python.exe", "s"}}}},
                                   std::nullopt, true},
                      std::nullopt);
  // Download mode with nothing installed has a default URL but no activeRunner or configuredRunner
  // key.
  EXPECT_EQ(snapshot_text(download), R"({"supported":true,"source":"default","phase":"idle","defaultUrl":")" +
                                         kDefaultUrl + R"(","restartRequired":false})");

  PythonRunnerState bundled;
  // The runtime is set directly rather than through the launch. Download support is off, so
  // supported is false, yet defaultUrl still appears.
  bundled.runtime().update([](auto& held) { held = runtime_with(false); });
  bundled.status().update([](RunnerStatus& status) {
    status.active_runner = "/engine/python-runner/python/python.exe";
    status.configured_runner = "/engine/python-runner/python/python.exe";
  });
  EXPECT_EQ(snapshot_text(bundled), R"({"supported":false,"source":"default","phase":"idle","defaultUrl":")" + kDefaultUrl +
                                        R"(","activeRunner":"/engine/python-runner/python/python.exe",)"
                                        R"("configuredRunner":"/engine/python-runner/python/python.exe","restartRequired":false})");
}

TEST(RunnerSnapshot, EveryKeyInItsOrder) {
  // Every optional is set so that the full key order can be checked. The largest std::uint64_t and
  // a zero total both appear, because whether a field is present decides what is written, not its
  // value.
  PythonRunnerSnapshot snapshot;
  snapshot.supported = true;
  snapshot.source = "url";
  snapshot.phase = "downloading";
  snapshot.percent = 100;
  snapshot.downloaded_bytes = 18446744073709551615u;
  snapshot.total_bytes = 0;
  snapshot.message = "m";
  snapshot.default_url = "d";
  snapshot.configured_url = "c";
  snapshot.active_runner = "a";
  snapshot.configured_runner = "b";
  snapshot.restart_required = true;
  EXPECT_EQ(json::write_compact(snapshot_json(snapshot)),
            R"({"supported":true,"source":"url","phase":"downloading","percent":100,)"
            R"("downloadedBytes":18446744073709551615,"totalBytes":0,"message":"m","defaultUrl":"d",)"
            R"("configuredUrl":"c","activeRunner":"a","configuredRunner":"b","restartRequired":true})");
}

TEST(RunnerSnapshot, RestartIsRequiredWhenTheRunnersDiffer) {
  using P = std::optional<std::filesystem::path>;
  // Covers the lexical rules of same_path: repeated separators, a trailing separator and "." are
  // ignored; ".." and a leading "./" are kept, so those pairs differ. A single absent side
  // requires a restart.
  const struct {
    P active;
    P configured;
    bool restart;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"/a/python", std::nullopt, true},
      {std::nullopt, "/a/python", true},
      {"/a/python", "/a/python", false},
      {"/a/python", "/b/python", true},
      {"/a/python", "/a//python", false},
      {"/a/bin/", "/a/bin", false},
      {"/a/./python", "/a/python", false},
      {"/a/../python", "/python", true},  // no lookup on disk: ".." is a component
      {"./python", "python", true},
  };
  for (const auto& c : cases) {
    RunnerStatus status;
    status.active_runner = c.active;
    status.configured_runner = c.configured;
    // The failure message prints "-" for an absent path so that each case can be identified.
    EXPECT_EQ(make_snapshot(std::nullopt, status).restart_required, c.restart)
        << (c.active ? c.active->string() : "-") << " vs " << (c.configured ? c.configured->string() : "-");
  }
}

TEST(RunnerSnapshot, PathsThatAreNotUtf8AreSentWithReplacementCharacters) {
  RunnerStatus status;
  // Each of the two invalid bytes becomes its own U+FFFD in the text sent. The comparison still
  // treats the two equal paths as the same.
  status.active_runner = "/opt/py\xff\xfe/python3";
  status.configured_runner = status.active_runner;
  const PythonRunnerSnapshot snapshot = make_snapshot(std::nullopt, status);
  EXPECT_EQ(snapshot.active_runner, "/opt/py\uFFFD\uFFFD/python3");
  EXPECT_FALSE(snapshot.restart_required);
}

TEST(RunnerSnapshot, ABrokenStatusLockReportsTheFallbackWhileTheRuntimeStillCounts) {
  RecordingApp app;
  auto state = new_python_runner_state();
  ASSERT_TRUE(app.state().manage(state));
  state->runtime().update([](auto& held) { held = runtime_with(true); });
  state->status().update([](RunnerStatus& status) { status.active_runner = "/a"; });
  // Throwing inside update breaks the status lock. From then on its read gives nothing.
  EXPECT_THROW(state->status().update([](RunnerStatus&) { throw std::runtime_error("failed while holding"); }),
               std::runtime_error);

  const std::string fallback = R"({"supported":true,"source":"default","phase":"error",)"
                               R"("message":"Python runner state is unavailable","defaultUrl":")" +
                               kDefaultUrl + R"(","restartRequired":false})";
  // The fallback keeps supported and defaultUrl from the runtime but loses activeRunner "/a",
  // which was stored in the broken status.
  EXPECT_EQ(snapshot_text(*state), fallback);
  set_runner_status(app, "ready", 5, 1, 2, "skipped");  // the write is skipped, the event still sent
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0], std::make_pair(std::string("python-runner-state"), fallback));
}

TEST(RunnerSnapshot, ABrokenRuntimeLockCountsAsNoRuntime) {
  PythonRunnerState state;
  state.runtime().update([](auto& held) { held = runtime_with(true); });
  // Once broken, the runtime counts as none: supported is false and defaultUrl is gone, while the
  // healthy status still reads "idle".
  EXPECT_THROW(state.runtime().update([](auto&) { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(snapshot_text(state), R"({"supported":false,"source":"default","phase":"idle","restartRequired":false})");
}

TEST(SetRunnerStatus, ReplacesTheFiveFieldsAndSendsTheSnapshot) {
  RecordingApp app;
  auto state = new_python_runner_state();
  ASSERT_TRUE(app.state().manage(state));
  set_runner_status(app, "downloading", 40, 400, 1000, std::nullopt);
  // The absent percent and byte counts clear the values from the first call, so only phase and
  // message remain in the second event.
  set_runner_status(app, "error", std::nullopt, std::nullopt, std::nullopt, "boom");
  ASSERT_EQ(app.events.size(), 2u);
  EXPECT_EQ(app.events[0].second, R"({"supported":false,"source":"default","phase":"downloading","percent":40,)"
                                  R"("downloadedBytes":400,"totalBytes":1000,"restartRequired":false})");
  EXPECT_EQ(app.events[1].second,
            R"({"supported":false,"source":"default","phase":"error","message":"boom","restartRequired":false})");
}

TEST(SetRunnerStatus, WithoutARegisteredStateTheFreshSnapshotIsSent) {
  RecordingApp app;
  // Nothing is registered, so "ready" is stored nowhere and the event carries the fresh "idle"
  // snapshot.
  set_runner_status(app, "ready", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_EQ(app.events[0].second, R"({"supported":false,"source":"default","phase":"idle","restartRequired":false})");
}

TEST(TruncateRunnerMessage, CutsAt180Characters) {
  std::string chinese;
  // Each "字" is three bytes in UTF-8. The cut counts characters, so 180 of them survive, not 180
  // bytes.
  for (int i = 0; i < 200; ++i) chinese += "字";
  std::string chinese_180;
  for (int i = 0; i < 180; ++i) chinese_180 += "字";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", ""},
      {std::string(180, 'a'), std::string(180, 'a')},
      {std::string(181, 'a'), std::string(180, 'a') + "…"},
      {chinese, chinese_180 + "…"},
      {std::string(179, 'a') + "\xff", std::string(179, 'a') + "\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_runner_message(c.text), c.expected) << c.text.size();
}

TEST(RunnerCancelSlot, TakingTheSenderOutFiresTheSignalOnce) {
  PythonRunnerState state;
  auto [sender, receiver] = host::make_channel<std::monostate>();
  state.cancel_slot().update([&](std::optional<CancelSender>& slot) { slot.emplace(std::move(sender)); });
  int fired = 0;
  // Two cancellers each send through the slot and then empty it. The second finds the slot empty,
  // so the signal fires exactly once.
  for (int i = 0; i < 2; ++i) {
    state.cancel_slot().update([&](std::optional<CancelSender>& slot) {
      if (slot && slot->send(std::monostate{})) ++fired;
      slot.reset();
    });
  }
  EXPECT_EQ(fired, 1);
  // A zero wait is enough because the value was sent before this call.
  EXPECT_TRUE(receiver.receive_for(std::chrono::milliseconds(0)).value.has_value());
}

}  // namespace
}  // namespace orvanti::desktop::python_runner
