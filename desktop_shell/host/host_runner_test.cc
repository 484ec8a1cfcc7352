/*
 * Drives the runner decision over every mode and failure in a temporary directory, then checks
 * resolve_host_runner's reporting and hand-over on an app whose dialogs are recorded. The fixture
 * lays out product, engine and user data directories. Each table case first removes the files left
 * by earlier cases, then writes only what it needs and compares the outcome and the launch fields.
 * The expected error texts are those of the product, lock and config readers, which the decision
 * passes through unchanged.
 */
#include "desktop_shell/host/host_runner.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "desktop_shell/python_runner/runner_state.h"
#include "desktop_shell/testing/fake_app.h"
#include "desktop_shell/testing/temp_dir.h"

namespace orvanti::desktop::host {
namespace {

using python_runner::RunnerConfig;
using testing::TempDir;
using testing::write_file;
using Path = std::filesystem::path;

// Carries a target for "win32-x64", the platform key the launch is expected to report, with
// version "3" for the default install path.
constexpr std::string_view kLock = R"({"version":"3","pythonVersion":"3.12.8","pythonBuildStandaloneRelease":"20250115",
  "targets":{"win32-x64":{"triple":"x86_64-pc-windows-msvc","runner":"python/python.exe","sha256":"ab"}}})";
// Its only target is another platform, so target lookup fails.
constexpr std::string_view kLockWithoutTarget = R"({"version":"3","pythonVersion":"3.12.8",
  "pythonBuildStandaloneRelease":"20250115","targets":{"linux-x64":{"triple":"t","runner":"bin/python3","sha256":"ab"}}})";

// A packaged product directory, engine directory and user data directory.
class RunnerFixture : public ::testing::Test {
 protected:
  RunnerFixture() {
    inputs_.product_dir = dir_ / "product";
    inputs_.engine_dir = dir_ / "engine";
    inputs_.user_data_dir = dir_ / "data";
    inputs_.node_executable = "/usr/bin/node";
    inputs_.sidecar_python = dir_ / "sidecar/python.exe";
    // The sidecar file exists in every case, so sidecar mode only depends on the product file.
    write_file(inputs_.sidecar_python, "");
    std::filesystem::create_directories(inputs_.product_dir);
    std::filesystem::create_directories(inputs_.user_data_dir);
  }
  void product(std::string_view text) { write_file(inputs_.product_dir / "product.json", text); }
  void lock(std::string_view text) { write_file(inputs_.engine_dir / "python-runner-lock.json", text); }
  Path installed_default() {
    // The default install sits under version "3", the platform key and the target's runner path
    // from kLock.
    const Path runner = inputs_.user_data_dir / "python-runner/3/win32-x64/python/python.exe";
    write_file(runner, "");
    return runner;
  }

  TempDir dir_;
  HostRunnerInputs inputs_;
};

// Every mode's outcome, and whether and how the runner state was handed the launch.
TEST_F(RunnerFixture, DecidesEachModeAndFailure) {
  struct Case {
    const char* name;
    std::optional<std::string> product;
    std::optional<std::string> lock;
    std::optional<std::string> orvanti_python;
    bool install_default = false;
    bool bundled = false;
    bool configured = false;
    // The expected outcome: a path relative to the fixture ("" for none), or an error.
    std::optional<std::string> active;
    std::string error;
    bool handed_over = false;
    bool download_supported = false;
  };
  // Lacks pythonVersion, so reading it fails with the parser's column-15 message, unless the mode
  // skips the lock.
  const std::string bad_lock = "{\"version\":\"3\"}";
  // "download, fresh install" expects no active runner yet a launch with download support, because
  // the lock is good and nothing is installed.
  const Case cases[] = {
      {"no mode", "{}", std::nullopt, std::nullopt, false, false, false, "", "", false, false},
      {"null mode", R"({"pythonRunner":null})", std::nullopt, std::nullopt, false, false, false, "", "", false, false},
      {"sidecar needs no lock", R"({"pythonRunner":"sidecar"})", bad_lock, std::nullopt, false, false, false,
       "sidecar/python.exe", "", true, false},
      {"bundled", R"({"pythonRunner":"bundled"})", std::string(kLock), std::nullopt, false, true, false,
       "engine/python-runner/python/python.exe", "", true, false},
      {"bundled but missing", R"({"pythonRunner":"bundled"})", std::string(kLock), std::nullopt, false, false, false,
       std::nullopt, "bundled Python runner is missing", false, false},
      {"download, fresh install", R"({"pythonRunner":"download"})", std::string(kLock), std::nullopt, false, false,
       false, "", "", true, true},
      {"download, default installed", R"({"pythonRunner":"download"})", std::string(kLock), std::nullopt, true, false,
       false, "data/python-runner/3/win32-x64/python/python.exe", "", true, true},
      {"download, configured wins", R"({"pythonRunner":"download"})", std::string(kLock), std::nullopt, true, false,
       true, "configured/python3", "", true, true},
      {"unknown mode after a good lock", R"({"pythonRunner":"Sidecar"})", std::string(kLock), std::nullopt, false,
       false, false, std::nullopt, "unsupported pythonRunner mode Sidecar", false, false},
      {"unknown mode with a broken lock reports the lock", R"({"pythonRunner":"Sidecar"})", bad_lock, std::nullopt,
       false, false, false, std::nullopt, "missing field `pythonVersion` at line 1 column 15", false, false},
      {"no target for the platform", R"({"pythonRunner":"download"})", std::string(kLockWithoutTarget), std::nullopt,
       false, false, false, std::nullopt, "Python runner does not support win32-x64", false, false},
      {"no lock file", R"({"pythonRunner":"download"})", std::nullopt, std::nullopt, false, false, false, std::nullopt,
       "No such file or directory (os error 2)", false, false},
      {"no product file", std::nullopt, std::nullopt, std::nullopt, false, false, false, std::nullopt,
       "No such file or directory (os error 2)", false, false},
      {"product text after the object", "{} {}", std::nullopt, std::nullopt, false, false, false, std::nullopt,
       "trailing characters at line 1 column 4", false, false},
      {"ORVANTI_PYTHON overrides every mode", std::nullopt, std::nullopt, "override/python3", false, false, false,
       "override/python3", "", true, false},
      {"ORVANTI_PYTHON relative", R"({"pythonRunner":"sidecar"})", std::nullopt, "python3", false, false, false,
       std::nullopt, "ORVANTI_PYTHON must name an existing absolute file", false, false},
      {"ORVANTI_PYTHON empty", R"({"pythonRunner":"sidecar"})", std::nullopt, "", false, false, false, std::nullopt,
       "ORVANTI_PYTHON must name an existing absolute file", false, false},
      {"ORVANTI_PYTHON a directory", R"({"pythonRunner":"sidecar"})", std::nullopt, "override", false, false, false,
       std::nullopt, "ORVANTI_PYTHON must name an existing absolute file", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all cases, so files from the previous case are removed before each
    // one.
    std::filesystem::remove_all(dir_ / "product/product.json");
    std::filesystem::remove_all(dir_ / "engine");
    std::filesystem::remove_all(dir_ / "data/python-runner");
    if (c.product) product(*c.product);
    if (c.lock) lock(*c.lock);
    if (c.install_default) installed_default();
    if (c.bundled) write_file(inputs_.engine_dir / "python-runner/python/python.exe", "");
    // Both candidate files always exist; only c.configured decides whether config.json points at
    // one.
    write_file(dir_ / "override/python3", "");
    write_file(dir_ / "configured/python3", "");
    if (c.configured) {
      ASSERT_TRUE(python_runner::write_runner_config(inputs_.user_data_dir,
                                                     RunnerConfig{"local", std::nullopt, dir_ / "configured/python3",
                                                                  dir_ / "configured/python3"}));
    }
    HostRunnerInputs inputs = inputs_;
    // Values starting with "override" become absolute under the fixture; others go in as written.
    // Bare "override" resolves to the directory that holds override/python3, which is an existing
    // path but not a file.
    if (c.orvanti_python) {
      inputs.orvanti_python = c.orvanti_python->empty() || !c.orvanti_python->starts_with("override")
                                  ? *c.orvanti_python
                                  : (dir_ / *c.orvanti_python).string();
    }

    const RunnerDecision decision = decide_host_runner(inputs);
    // A case without an expected active runner expects an error and no launch.
    if (!c.active) {
      ASSERT_FALSE(decision.outcome);
      EXPECT_EQ(decision.outcome.error(), c.error);
      EXPECT_FALSE(decision.launch);
      continue;
    }
    ASSERT_TRUE(decision.outcome) << decision.outcome.error();
    // An empty expected path means success with no active runner.
    const std::optional<Path> expected = c.active->empty() ? std::nullopt : std::optional<Path>(dir_ / *c.active);
    EXPECT_EQ(*decision.outcome, expected);
    ASSERT_EQ(decision.launch.has_value(), c.handed_over);
    if (!decision.launch) continue;
    EXPECT_EQ(decision.launch->active_runner, expected);
    EXPECT_EQ(decision.launch->download_supported, c.download_supported);
    EXPECT_EQ(decision.launch->platform_key, "win32-x64");
    EXPECT_EQ(decision.launch->resource_dir, inputs_.engine_dir);
    // Only bundled and download decisions carry the lock, told apart by the case name prefix.
    EXPECT_EQ(decision.launch->lock.has_value(), std::string_view(c.name).starts_with("bundled") ||
                                                     std::string_view(c.name).starts_with("download"));
  }
}

// Dialog messages go to a recorder the test can wait on.
class DialogApp : public testing::FakeApp {
 public:
  Dialogs& dialogs() override { return recorder; }
  testing::FakeDialogs recorder;
};

TEST_F(RunnerFixture, AFailureIsReportedOnStderrAndInADialogAndLeavesTheStateUntouched) {
  DialogApp app;
  auto state = python_runner::new_python_runner_state();
  ASSERT_TRUE(app.state().manage(state));
  product(R"({"pythonRunner":"bundled"})");
  lock(kLock);
  ::testing::internal::CaptureStderr();
  const auto outcome = resolve_host_runner(app, inputs_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "bundled Python runner is missing");
  EXPECT_EQ(err, "[python-runner] bundled Python runner is missing; run_code will be unavailable\n");
  // The dialog runs on a detached thread, so the test waits for the message instead of reading it
  // at once.
  const auto shown = app.recorder.wait_for_messages(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Python 运行器");
  EXPECT_EQ(shown[0].text, "Python 运行器安装失败，run_code 本次不可用。\n\nbundled Python runner is missing");
  EXPECT_EQ(shown[0].kind, MessageKind::error);
  EXPECT_EQ(shown[0].buttons, MessageButtons::ok);
  // A default status shows that a failure hands nothing to the runner state.
  EXPECT_EQ(state->status().read(), python_runner::RunnerStatus{});
}

TEST_F(RunnerFixture, NoModeMeansNoRunnerNoMessageAndNoHandOver) {
  DialogApp app;
  auto state = python_runner::new_python_runner_state();
  ASSERT_TRUE(app.state().manage(state));
  product("{}");
  ::testing::internal::CaptureStderr();
  const auto outcome = resolve_host_runner(app, inputs_);
  // With no mode nothing is reported, not even on stderr.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::nullopt);
  EXPECT_EQ(state->status().read(), python_runner::RunnerStatus{});
}

// A download mode with nothing installed still hands over a launch, so the snapshot shows
// downloads supported with a default URL, and no active runner and no restart required.
TEST_F(RunnerFixture, DownloadModeOnAFreshInstallSupportsDownloads) {
  DialogApp app;
  auto state = python_runner::new_python_runner_state();
  ASSERT_TRUE(app.state().manage(state));
  product(R"({"pythonRunner":"download"})");
  lock(kLock);
  const auto outcome = resolve_host_runner(app, inputs_);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, std::nullopt);
  const auto snapshot = python_runner::python_runner_snapshot(*state);
  EXPECT_TRUE(snapshot.supported);
  EXPECT_TRUE(snapshot.default_url);
  EXPECT_FALSE(snapshot.active_runner);
  EXPECT_FALSE(snapshot.restart_required);
}

}  // namespace
}  // namespace orvanti::desktop::host
