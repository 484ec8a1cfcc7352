/*
 * Tests the runner commands and the start-up prompt against a recording application whose events
 * are compared, as snapshot JSON, with what each command returns. ScriptedDialogs answers from
 * fields the test sets beforehand and records every question. DialogApp puts those dialogs into
 * the application. The fixtures store a download runtime rooted in a temporary directory before
 * each test. The prompt fixture also clears CI and the runner setting, because the start-up check
 * reads the environment, and it restores CI afterwards.
 */
#include "desktop_shell/python_runner/runner_commands.h"

#include <gtest/gtest.h>

#include "desktop_shell/python_runner/local_python.h"
#include "desktop_shell/python_runner/runner_download.h"
#include "desktop_shell/python_runner/startup_prompt.h"
#include "desktop_shell/python_runner/testing/runner_test_support.h"

namespace orvanti::desktop::python_runner {
namespace {

using namespace testing;

// Dialogs that answer as the test says and remember what they were asked. Any thread.
class ScriptedDialogs : public Dialogs {
 public:
  // Locked because the start-up check may ask from a dialog thread of its own. notify_all wakes
  // wait_for_dialog, which waits on `asked` under this same mutex. The answer is `answer`,
  // whatever the dialog says.
  MessageAnswer message(const MessageDialog& dialog) override {
    std::lock_guard lock(mutex);
    messages.push_back(dialog);
    asked.notify_all();
    return answer;
  }
  // Only message and pick_file are scripted; folder and save dialogs answer nothing.
  std::optional<DialogChoice> pick_folder(const FileDialog&) override { return std::nullopt; }
  std::optional<std::filesystem::path> pick_file(const FileDialog& dialog) override {
    file_titles.push_back(dialog.title.value_or("<none>"));
    return chosen;
  }
  std::optional<DialogChoice> save_file(const FileDialog&) override { return std::nullopt; }

  // Guards `messages`, and is the mutex that `asked` waits with.
  std::mutex mutex;
  std::condition_variable asked;
  std::vector<MessageDialog> messages;  // guarded by mutex
  // Defaults to cancel, so a prompt the test did not script is declined.
  MessageAnswer answer = MessageAnswer::cancel;
  // nullopt stands for a cancelled dialog.
  std::optional<std::filesystem::path> chosen;
  std::vector<std::string> file_titles;
};

// Only the dialogs differ from RecordingApp; events, runner state and restart flag come from it.
class DialogApp : public RecordingApp {
 public:
  Dialogs& dialogs() override { return dialogs_; }
  ScriptedDialogs dialogs_;
};

// Three calls: no choice gives JSON null; a path with a space and non-Latin text comes back
// unchanged; the invalid byte 0xFF is replaced by U+FFFD. Each call asks with the same title, so
// file_titles holds three copies of it.
TEST(RunnerCommands, PickLocalReturnsThePathAsTextOrNull) {
  DialogApp app;
  EXPECT_EQ(pick_local_python(app), nullptr);
  app.dialogs_.chosen = std::filesystem::path("/opt/my python/中文/python3");
  EXPECT_EQ(pick_local_python(app), "/opt/my python/中文/python3");
  app.dialogs_.chosen = std::filesystem::path("/opt/bad\xff/python3");
  EXPECT_EQ(pick_local_python(app), "/opt/bad\uFFFD/python3");
  EXPECT_EQ(app.dialogs_.file_titles, std::vector<std::string>(3, "选择 Python 可执行文件"));
  // Picking a file reports no status change.
  EXPECT_TRUE(app.events().empty());
}

TEST(RunnerCommands, RestartAsksTheApplication) {
  RecordingApp app;
  restart_for_runner(app);
  EXPECT_TRUE(app.restart_requested);
}

// With no download running, the cancel slot is empty, so nothing is sent and no event is recorded.
TEST(RunnerCommands, CancelWithoutADownloadOnlyReturnsTheSnapshot) {
  RecordingApp app;
  EXPECT_EQ(snapshot_json(cancel_runner_download(app)), snapshot_json(python_runner_snapshot(app)));
  EXPECT_TRUE(app.events().empty());
}

class UseDefault : public ::testing::Test {
 protected:
  // The runtime's Node is just "node"; none of these tests runs it, as use_default_runner only
  // looks for the installed file and writes config.json.
  void SetUp() override { store_runtime(app_.runner(), download_runtime(dir_.path(), "node")); }

  TempDir dir_;
  RecordingApp app_;
  // Where this runtime's default build puts its runner; a test creates it, as an empty file, to
  // make the default count as installed.
  std::filesystem::path runner_ = dir_ / "data/python-runner/3/win32-x64/python/python.exe";
  std::filesystem::path config_ = dir_ / "data/python-runner/config.json";
};

// Starting from a local choice, the whole config.json is rewritten with source "default" and the
// default runner path; the old "path" and "url" keys go. The active runner is still the local one,
// so restartRequired is true. Exactly one event is recorded, and it equals the returned snapshot.
TEST_F(UseDefault, RecordsTheInstalledDefaultAfterALocalChoice) {
  write_file(runner_, "");
  const auto local = dir_ / "local/python3";
  write_file(config_, R"({"source":"local","path":"x","runner":"x"})");
  app_.runner().status().update([&](RunnerStatus& status) {
    status.source = "local";
    status.active_runner = local;
    status.configured_runner = local;
    status.configured_url = "https://127.0.0.1/x";
  });
  const json::Value result = snapshot_json(use_default_runner(app_));
  EXPECT_EQ(read_text(config_), "{\n  \"source\": \"default\",\n  \"runner\": \"" + runner_.string() + "\"\n}");
  EXPECT_EQ(field(result, "source"), "default");
  EXPECT_EQ(field(result, "phase"), "ready");
  EXPECT_EQ(field(result, "message"), "配置已保存，重启应用后即可使用 run_code。");
  EXPECT_EQ(field(result, "configuredUrl"), "<absent>");
  EXPECT_EQ(field(result, "restartRequired"), "true");
  EXPECT_EQ(app_.events(), std::vector<json::Value>{result});
}

// The active runner is already the default path, so only the message changes and restartRequired
// stays false. The percent set earlier is not reset by this command.
TEST_F(UseDefault, SaysSoWhenTheDefaultRunsAlready) {
  write_file(runner_, "");
  app_.runner().status().update([&](RunnerStatus& status) {
    status.active_runner = runner_;
    status.percent = 30;
  });
  const json::Value result = snapshot_json(use_default_runner(app_));
  EXPECT_EQ(field(result, "message"), "当前会话已在使用默认 Python 运行器。");
  EXPECT_EQ(field(result, "restartRequired"), "false");
  EXPECT_EQ(field(result, "percent"), "30") << "percent and byte counts keep their values";
}

// A directory where the executable should be does not count as installed: the state is unchanged,
// but one event repeating it is still recorded, and no config.json is written.
TEST_F(UseDefault, ChangesNothingWithoutAnInstalledDefaultOrARuntime) {
  std::filesystem::create_directories(runner_.parent_path());  // the directory, not the executable
  const json::Value before = snapshot_json(python_runner_snapshot(app_));
  EXPECT_EQ(snapshot_json(use_default_runner(app_)), before);
  EXPECT_EQ(app_.events(), std::vector<json::Value>{before});
  EXPECT_FALSE(std::filesystem::exists(config_));

  // An application without a stored runtime gets neither an event nor a file.
  RecordingApp without_runtime;
  (void)use_default_runner(without_runtime);
  EXPECT_TRUE(without_runtime.events().empty());
}

// The config path is a directory, so the write fails with the OS text. configuredRunner stays
// absent: a failed write records nothing in the status.
TEST_F(UseDefault, ReportsAFailedWrite) {
  write_file(runner_, "");
  std::filesystem::create_directories(config_);  // a directory where the file should go
  const json::Value result = snapshot_json(use_default_runner(app_));
  EXPECT_EQ(field(result, "phase"), "error");
  EXPECT_EQ(field(result, "message"), "Is a directory (os error 21)");
  EXPECT_EQ(field(result, "configuredRunner"), "<absent>");
}

// The offer needs a supported snapshot, no configured runner, an unset CI (even an empty CI
// suppresses it) and a setting other than exactly "skip". Case and a leading blank both matter.
TEST(StartupPrompt, OffersOnlyWhenSupportedUnconfiguredAndNotSuppressed) {
  PythonRunnerSnapshot offer;
  offer.supported = true;
  PythonRunnerSnapshot configured = offer;
  configured.configured_runner = "/data/python.exe";
  PythonRunnerSnapshot unsupported;
  struct Case {
    const char* name;
    const PythonRunnerSnapshot& snapshot;
    const char* ci;
    const char* setting;
    bool offered;
  } cases[] = {
      {"download mode without a runner", offer, nullptr, nullptr, true},
      {"a runner is configured", configured, nullptr, nullptr, false},
      {"downloads not supported", unsupported, nullptr, nullptr, false},
      {"CI empty", offer, "", nullptr, false},
      {"CI set", offer, "true", nullptr, false},
      {"skip", offer, nullptr, "skip", false},
      {"SKIP in capitals", offer, nullptr, "SKIP", true},
      {"skip with a blank", offer, nullptr, " skip", true},
      {"another value", offer, nullptr, "download", true},
  };
  // The case name tells which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(should_offer_runner_download(c.snapshot, c.ci, c.setting), c.offered) << c.name;
  }
}

// Node points at a file that does not exist, so an accepted offer starts a download that fails to
// spawn. That gives a known two-event outcome.
class StartupPromptApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("CI");
    ::unsetenv("VELMORA_PYTHON_RUNNER");
    RunnerRuntime runtime = download_runtime(dir_.path(), dir_ / "no-such-node");
    store_runtime(app_.runner(), runtime);
  }
  // Puts CI back only if it was set before SetUp cleared it; the runner setting is not restored.
  void TearDown() override {
    if (saved_ci_) ::setenv("CI", saved_ci_->c_str(), 1);
  }

  // Waits until the dialog has been asked.
  bool wait_for_dialog() {
    std::unique_lock lock(app_.dialogs_.mutex);
    // The predicate covers a question asked before the wait began and spurious wake-ups; false
    // after 30 seconds.
    return app_.dialogs_.asked.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return !app_.dialogs_.messages.empty(); });
  }

  // Member initialisers run before SetUp, so this captures CI before it is unset.
  std::optional<std::string> saved_ci_ = std::getenv("CI") ? std::optional<std::string>(std::getenv("CI")) : std::nullopt;
  TempDir dir_;
  DialogApp app_;
};

// The events are read right after the call without waiting, so when the prompt runs on the calling
// thread and is accepted, the download has ended before run_runner_install_prompt returns.
TEST_F(StartupPromptApp, ShowsTheDialogAndDownloadsWhenAccepted) {
  app_.dialogs_.answer = MessageAnswer::ok;
  run_runner_install_prompt(app_);
  {
    std::lock_guard lock(app_.dialogs_.mutex);
    ASSERT_EQ(app_.dialogs_.messages.size(), 1u);
    const MessageDialog& dialog = app_.dialogs_.messages.at(0);
    EXPECT_EQ(dialog.title, "安装 Python 代码运行器");
    EXPECT_EQ(dialog.text,
              "Nuvari 可以在后台下载独立的 Python 运行器来启用 run_code。\n\n"
              "下载期间不影响聊天和其他功能，安装完成后重启应用即可使用。");
    // OK/cancel buttons carrying the two custom labels, in that order.
    EXPECT_EQ(dialog.buttons, MessageButtons::ok_cancel);
    EXPECT_EQ(dialog.labels, (std::vector<std::string>{"后台下载", "稍后"}));
  }
  // The background download's first change is "downloading" at 0; here it then fails to start, as
  // its Node is missing.
  const auto events = app_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(field(events[0], "phase"), "downloading");
  EXPECT_EQ(field(events[0], "percent"), "0");
  EXPECT_EQ(field(events[1], "phase"), "error");
}

// Both a cancel and a closed dialog count as declining.
TEST_F(StartupPromptApp, ReturnsAtOnceAndDecliningStartsNothing) {
  for (MessageAnswer answer : {MessageAnswer::cancel, MessageAnswer::closed}) {
    app_.dialogs_.answer = answer;
    run_runner_install_prompt(app_);
  }
  EXPECT_TRUE(app_.events().empty());

  // From the start-up thread the dialog runs on a thread of its own. A declined offer touches
  // nothing after the answer, so the application may go away once the dialog was asked.
  {
    std::lock_guard lock(app_.dialogs_.mutex);
    // Cleared so that wait_for_dialog sees only the question asked from the start-up check.
    app_.dialogs_.messages.clear();
  }
  // Returns without waiting for the answer; the question arrives from another thread, hence the
  // wait.
  check_python_runner_at_startup(app_);
  ASSERT_TRUE(wait_for_dialog());
}

// Each variable is set alone and unset again, so each iteration tests one suppression.
TEST_F(StartupPromptApp, IsSuppressedByTheEnvironment) {
  for (auto [name, value] : {std::pair{"CI", ""}, std::pair{"VELMORA_PYTHON_RUNNER", "skip"}}) {
    ::setenv(name, value, 1);
    check_python_runner_at_startup(app_);
    ::unsetenv(name);
  }
  // The check decides before it returns: nothing can have been handed to a dialog thread.
  std::lock_guard lock(app_.dialogs_.mutex);
  // No lock-free read: the mutex is held in case a dialog thread was started after all.
  EXPECT_TRUE(app_.dialogs_.messages.empty());
}

}  // namespace
}  // namespace orvanti::desktop::python_runner
