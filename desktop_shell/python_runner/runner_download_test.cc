/*
 * Runs download_runner against a real Node executable and an installer script copied into the
 * temporary engine directory. The script's behaviour comes from FAKE_INSTALLER_* environment
 * variables that InstallerEnv sets for one test; it can record its arguments and process ids in
 * record.json. Tests check the sequence of phase events, the returned snapshot, config.json and
 * the cancel slot. Downloads that must be cancelled, released or abandoned run on a worker thread,
 * while the test waits for the recorded events.
 */
#include "desktop_shell/python_runner/runner_download.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_shell/python_runner/path_text.h"
#include "desktop_shell/python_runner/runner_commands.h"
#include "desktop_shell/python_runner/runner_files.h"
#include "desktop_shell/python_runner/testing/runner_test_support.h"
#include "desktop_shell/testing/waiting.h"

namespace orvanti::desktop::python_runner {
namespace {

using namespace testing;
using desktop::testing::process_ended;
using desktop::testing::wait_until;

// Sets the fake installer's variables for one test and removes them afterwards.
class InstallerEnv {
 public:
  using Values = std::map<std::string, std::string>;
  // Builds the map first; a name given twice keeps its first value, as std::map ignores later
  // duplicates.
  InstallerEnv(std::initializer_list<std::pair<const std::string, std::string>> values) : InstallerEnv(Values(values)) {}
  explicit InstallerEnv(std::map<std::string, std::string> values) : values_(std::move(values)) {
    // Overwrites any value already in the environment.
    for (const auto& [name, value] : values_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Unsets every name rather than restoring earlier values.
  ~InstallerEnv() {
    for (const auto& [name, value] : values_) ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::string> values_;
};

class RunnerDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without Node none of these tests can run, so the fixture fails at once.
    ASSERT_STRNE(NODE_PROGRAM_PATH, "") << "the download tests need node";
    // plan_installer joins the runtime's resource directory with kInstallerScriptName; the
    // expected arguments below show that this is dir_/engine.
    write_file(dir_ / "engine" / std::string(kInstallerScriptName), read_text(FAKE_INSTALLER_SCRIPT));
    runtime_ = download_runtime(dir_.path(), NODE_PROGRAM_PATH);
    store_runtime(app_.runner(), runtime_);
  }

  // Passes settings_, so a test that changes it before the call changes the download.
  json::Value download(const std::optional<std::string>& url = std::nullopt) {
    return snapshot_json(download_runner(app_, url, settings_));
  }

  json::Value recorded_arguments() { return json::parse(read_text(record_))->at("argv"); }

  // The installer's record once it holds `key`: the installer starts after the download reports
  // "fetching", and the hanging mode records its child's pid last.
  json::Value wait_for_record(const char* key) {
    json::Value record;
    EXPECT_TRUE(wait_until([&] {
      std::error_code error;
      if (!std::filesystem::is_regular_file(record_, error)) return false;
      auto parsed = json::parse(read_text(record_));
      if (!parsed || !parsed->contains(key)) return false;
      record = std::move(*parsed);
      return true;
    })) << "the installer did not record " << key;
    return record;
  }

  // One "phase:percent" text per event, such as "downloading:5", with "<absent>" for a missing
  // percent.
  std::vector<std::string> phases_and_percents() {
    std::vector<std::string> out;
    for (const json::Value& event : app_.events()) out.push_back(field(event, "phase") + ":" + field(event, "percent"));
    return out;
  }

  // The slot is read inside update, the only access the state offers here.
  bool cancel_slot_empty() {
    bool empty = false;
    app_.runner().cancel_slot().update([&](std::optional<CancelSender>& slot) { empty = !slot.has_value(); });
    return empty;
  }

  TempDir dir_;
  RecordingApp app_;
  RunnerRuntime runtime_;
  DownloadSettings settings_;
  std::filesystem::path record_ = dir_ / "record.json";
  // The default runner path for this runtime's target, win32-x64, and its runner
  // "python/python.exe".
  std::filesystem::path default_runner_ = dir_ / "data/python-runner/3/win32-x64/python/python.exe";
};

// Of the progress lines at 3, 5, 9, 10 and 100 bytes of 100, only 5, 10 and both 100s give events.
// The "noise" line gives none, and the line ending in "\r" still counts.
TEST_F(RunnerDownload, InstallsTheDefaultBuildWithThrottledProgressAndRecordsIt) {
  InstallerEnv env{{"FAKE_INSTALLER_MODE", "success"},
                    {"FAKE_INSTALLER_RECORD", record_.string()},
                    {"FAKE_INSTALLER_STDOUT",
                     R"(["{\"type\":\"phase\",\"phase\":\"fetching\"}",)"
                     R"("{\"type\":\"progress\",\"downloaded\":3,\"total\":100}",)"
                     R"("{\"type\":\"progress\",\"downloaded\":5,\"total\":100}",)"
                     R"("{\"type\":\"progress\",\"downloaded\":9,\"total\":100}",)"
                     R"("noise",)"
                     R"("{\"type\":\"progress\",\"downloaded\":10,\"total\":100}\r",)"
                     R"("{\"type\":\"progress\",\"downloaded\":100,\"total\":100}",)"
                     R"("{\"type\":\"progress\",\"downloaded\":100,\"total\":100}"])"}};
  // The installer ends only once every line was handled: lines still unread when it has ended are
  // not looked at.
  const auto hold = dir_ / "hold";
  ::setenv("FAKE_INSTALLER_HOLD", hold.c_str(), 1);
  json::Value result;
  // Spaces, a tab and U+3000 trim to nothing, so the default build is used and --sha256 is passed.
  std::thread worker([&] { result = download(std::string(" \t\u3000")); });  // white space only: the default build
  // Six events mean every progress line has been handled. Only then is the installer released,
  // because lines still unread when it ends are never looked at.
  EXPECT_TRUE(app_.wait_for_events([](const std::vector<json::Value>& events) { return events.size() >= 6; }));
  // Creating the hold file lets the held installer exit.
  write_file(hold, "");
  worker.join();
  ::unsetenv("FAKE_INSTALLER_HOLD");

  EXPECT_EQ(phases_and_percents(),
            (std::vector<std::string>{"downloading:0", "fetching:<absent>", "downloading:5", "downloading:10",
                                      "downloading:100", "downloading:100", "ready:<absent>"}));
  // The first event comes from the download itself before the installer starts: 0 bytes, total
  // unknown.
  const json::Value first = app_.events().front();
  EXPECT_EQ(field(first, "downloadedBytes"), "0");
  EXPECT_EQ(field(first, "totalBytes"), "<absent>");
  // The returned snapshot is the last reported one, and the ready event carries the final byte
  // counts.
  EXPECT_EQ(result, app_.events().back());
  EXPECT_EQ(field(result, "message"), "安装完成，重启应用后即可使用 run_code。");
  EXPECT_EQ(field(result, "downloadedBytes"), "100");
  EXPECT_EQ(field(result, "totalBytes"), "100");
  EXPECT_EQ(field(result, "source"), "default");
  EXPECT_EQ(field(result, "configuredRunner"), default_runner_.string());
  EXPECT_EQ(field(result, "restartRequired"), "true");

  const std::filesystem::path install_dir = dir_ / "data/python-runner/3/win32-x64";
  // For the default build, the arguments end in --sha256 and the runtime's digest.
  EXPECT_EQ(recorded_arguments(),
            json::Value(json::Array{(dir_ / "engine/install-python-runner.mjs").string(), "--url",
                                    default_runner_url(runtime_), "--destination", install_dir.string(), "--runner",
                                    "python/python.exe", "--progress", "true", "--sha256", "abc123"}));
  // No "url" key for the default source.
  EXPECT_EQ(read_text(dir_ / "data/python-runner/config.json"),
            "{\n  \"source\": \"default\",\n  \"runner\": \"" + default_runner_.string() + "\"\n}");
  // The cancel sender is removed once the download ends.
  EXPECT_TRUE(cancel_slot_empty());
}

// The URL is trimmed before use and recorded as given after trimming.
TEST_F(RunnerDownload, InstallsFromATrimmedUserUrlWithoutTheDigest) {
  InstallerEnv env{{"FAKE_INSTALLER_MODE", "success"}, {"FAKE_INSTALLER_RECORD", record_.string()}};
  const std::string url = "http://127.0.0.1:9/cpython.tar.gz";
  const json::Value result = download("  " + url + "\n");

  // A user URL installs into its own directory, derived from the URL.
  const std::filesystem::path install_dir = custom_runner_dir(runtime_, url);
  const json::Value args = recorded_arguments();
  EXPECT_EQ(args.at(2), url);
  EXPECT_EQ(args.at(4), install_dir.string());
  // Nine arguments: everything but the digest pair.
  EXPECT_EQ(args.size(), 9u) << "no --sha256 for a user URL";
  EXPECT_EQ(field(result, "phase"), "ready");
  EXPECT_EQ(field(result, "source"), "url");
  EXPECT_EQ(field(result, "configuredUrl"), url);
  EXPECT_EQ(read_text(dir_ / "data/python-runner/config.json"),
            "{\n  \"source\": \"url\",\n  \"url\": \"" + url + "\",\n  \"runner\": \"" +
                (install_dir / "python/python.exe").string() + "\"\n}");
}

// The freshly installed runner is already the active one, so no restart is needed.
TEST_F(RunnerDownload, ReportsReadyWhenTheNewRunnerIsAlreadyActive) {
  app_.runner().status().update([&](RunnerStatus& status) { status.active_runner = default_runner_; });
  InstallerEnv env{{"FAKE_INSTALLER_MODE", "success"}};
  const json::Value result = download();
  EXPECT_EQ(field(result, "message"), "Python 运行器已就绪。");
  EXPECT_EQ(field(result, "restartRequired"), "false");
}

TEST_F(RunnerDownload, RefusesWithoutSupportOrWithABadSchemeBeforeRunningAnything) {
  InstallerEnv env{{"FAKE_INSTALLER_MODE", "success"}, {"FAKE_INSTALLER_RECORD", record_.string()}};
  struct Case {
    const char* name;
    bool supported;
    std::optional<std::string> url;
    const char* message;
  } cases[] = {
      {"downloads not supported", false, std::nullopt, "当前产品不支持下载 Python 运行器"},
      {"scheme in capitals", true, "HTTPS://127.0.0.1/x", "下载地址必须以 http:// 或 https:// 开头"},
      {"another scheme", true, "ftp://127.0.0.1/x", "下载地址必须以 http:// 或 https:// 开头"},
      {"no scheme", true, "127.0.0.1/x.tar.gz", "下载地址必须以 http:// 或 https:// 开头"},
  };
  for (const Case& c : cases) {
    // A fresh application per case keeps the event counts separate.
    RecordingApp app;
    RunnerRuntime runtime = runtime_;
    runtime.download_supported = c.supported;
    store_runtime(app.runner(), runtime);
    const json::Value result = snapshot_json(download_runner(app, c.url));
    ASSERT_EQ(app.events().size(), 1u) << c.name;
    EXPECT_EQ(field(app.events()[0], "phase"), "error") << c.name;
    EXPECT_EQ(field(result, "message"), c.message) << c.name;
  }
  // No runtime stored at all reads as unsupported.
  RecordingApp without_runtime;
  EXPECT_EQ(field(snapshot_json(download_runner(without_runtime, std::nullopt)), "message"),
            "当前产品不支持下载 Python 运行器");
  // After a throwing update, the runtime reads as absent, so this download too is refused as
  // unsupported.
  RecordingApp broken_runtime;
  store_runtime(broken_runtime.runner(), runtime_);
  EXPECT_THROW(broken_runtime.runner().runtime().update([](auto&) { throw std::runtime_error("broken"); }),
               std::runtime_error);
  EXPECT_EQ(field(snapshot_json(download_runner(broken_runtime, std::nullopt)), "message"),
            "当前产品不支持下载 Python 运行器");
  // No case got as far as the installer, since it would have written the record.
  EXPECT_FALSE(std::filesystem::exists(record_)) << "no installer may run";
}

// Standard error is the message, kept with its line end. Blank standard error falls back to the
// exit code. Exit 0 without the runner file is still a failure. A signal is named, and 200
// characters are cut to 180 plus an ellipsis.
TEST_F(RunnerDownload, ReportsEachFailureWithItsTextAndKeepsTheConfiguration) {
  const std::string long_text(200, 'e');
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {"stderr text with its line end", {{"FAKE_INSTALLER_MODE", "fail"}, {"FAKE_INSTALLER_STDERR", "HTTP 404\n"}},
       "HTTP 404\n"},
      {"no stderr: the exit code in words", {{"FAKE_INSTALLER_MODE", "fail"}, {"FAKE_INSTALLER_EXIT", "7"}},
       "Python runner installer exited with code 7"},
      {"white space only on stderr", {{"FAKE_INSTALLER_MODE", "fail"}, {"FAKE_INSTALLER_STDERR", " \n"}},
       "Python runner installer exited with code 1"},
      {"exit 0 without the runner", {{"FAKE_INSTALLER_MODE", "no_runner"}},
       "Python runner installer exited with code 0"},
      {"exit 0 without the runner, with stderr",
       {{"FAKE_INSTALLER_MODE", "no_runner"}, {"FAKE_INSTALLER_STDERR", "unpacked nothing"}}, "unpacked nothing"},
      {"ended by a signal", {{"FAKE_INSTALLER_MODE", "signal"}}, "Python runner installer exited with signal 9"},
      {"long stderr is cut", {{"FAKE_INSTALLER_MODE", "fail"}, {"FAKE_INSTALLER_STDERR", long_text}},
       std::string(180, 'e') + "…"},
  };
  // The failure path never writes the configuration, so this content must survive every case.
  write_file(dir_ / "data/python-runner/config.json", "kept");
  for (const Case& c : cases) {
    // Scoped to one iteration, so one case's variables do not leak into the next.
    InstallerEnv env(c.env);
    const json::Value result = download();
    EXPECT_EQ(field(result, "phase"), "error") << c.name;
    EXPECT_EQ(field(result, "message"), c.message) << c.name;
    EXPECT_EQ(field(result, "percent"), "<absent>") << c.name;
    // The source still comes from the status before the download.
    EXPECT_EQ(field(result, "source"), "default") << c.name;
  }
  EXPECT_EQ(read_text(dir_ / "data/python-runner/config.json"), "kept");
}

// A cancel slot whose update threw cannot hold the sender, so the download keeps the sender itself
// and still completes. A later cancel finds nothing to signal and returns the same snapshot.
TEST_F(RunnerDownload, CompletesWithABrokenCancelSlotThatNoCancelCanReach) {
  EXPECT_THROW(app_.runner().cancel_slot().update([](auto&) { throw std::runtime_error("broken"); }),
               std::runtime_error);
  InstallerEnv env{{"FAKE_INSTALLER_MODE", "success"}};
  const json::Value result = download();
  EXPECT_EQ(field(result, "phase"), "ready");
  EXPECT_EQ(snapshot_json(cancel_runner_download(app_)), result);
}

// The spawn fails after "downloading" was reported, so there are two events, the second carrying
// the OS text.
TEST_F(RunnerDownload, ReportsANodeThatCannotStartWithTheSystemsText) {
  RecordingApp app;
  RunnerRuntime runtime = runtime_;
  runtime.node_executable = dir_ / "no-such-node";
  store_runtime(app.runner(), runtime);
  const json::Value result = snapshot_json(download_runner(app, std::nullopt));
  EXPECT_EQ(field(result, "message"), "No such file or directory (os error 2)");
  ASSERT_EQ(app.events().size(), 2u);
  EXPECT_EQ(field(app.events()[0], "phase"), "downloading");
}

TEST_F(RunnerDownload, KeepsReadingAfterALineThatIsNotUtf8) {
  // The installer writes far more than a pipe holds after the bad line; it only ends if the
  // download reads on.
  InstallerEnv env{{"FAKE_INSTALLER_MODE", "bad_utf8"}};
  const json::Value result = download();
  EXPECT_EQ(field(result, "phase"), "ready");
  // The counts come from progress lines written after the bad line, which shows that reading went
  // on.
  EXPECT_EQ(field(result, "downloadedBytes"), "1");
  EXPECT_EQ(field(result, "totalBytes"), "1000");
}

// With SIGCHLD ignored, waiting fails with ECHILD. That gives a wait error, phase "error", not the
// "idle" of a cancel.
TEST_F(RunnerDownload, AFailedWaitIsAnErrorNotACancel) {
  // With SIGCHLD ignored the system reaps the installer itself, so waiting for it fails.
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &previous);
  InstallerEnv env{{"FAKE_INSTALLER_MODE", "fail"}};
  const json::Value result = download();
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(field(result, "phase"), "error");
  EXPECT_EQ(field(result, "message"), "No child processes (os error 10)");
}

// In "hang" mode the installer starts a child and records both ids. The cancel kills the whole
// process group, so both ids must end.
TEST_F(RunnerDownload, CancelEndsTheInstallersWholeProcessTree) {
  InstallerEnv env{{"FAKE_INSTALLER_MODE", "hang"}, {"FAKE_INSTALLER_RECORD", record_.string()}};
  write_file(dir_ / "data/python-runner/config.json", "kept");
  json::Value result;
  std::thread worker([&] { result = download(); });
  ASSERT_TRUE(app_.wait_for_event([](const json::Value& event) { return field(event, "phase") == "fetching"; }));
  const json::Value record = wait_for_record("childPid");

  // The cancel only fires the signal; its snapshot still shows "fetching".
  const json::Value cancelled = snapshot_json(cancel_runner_download(app_));
  EXPECT_EQ(field(cancelled, "phase"), "fetching") << "the download reports its own end";
  worker.join();
  EXPECT_EQ(field(result, "phase"), "idle");
  EXPECT_EQ(field(result, "message"), "下载已取消");
  EXPECT_EQ(app_.events().back(), result);

  for (const char* key : {"pid", "childPid"}) {
    const auto pid = record.at(key).get<pid_t>();
    EXPECT_TRUE(wait_until([&] { return process_ended(pid); })) << key << " " << pid << " still runs";
  }
  // The slot is cleared and the configuration is untouched by a cancelled download.
  EXPECT_TRUE(cancel_slot_empty());
  EXPECT_EQ(read_text(dir_ / "data/python-runner/config.json"), "kept");

  // A second cancel finds no download: nothing is sent, nothing changes.
  const std::size_t events = app_.events().size();
  // A second cancel finds no sender: the same snapshot and no new event.
  EXPECT_EQ(snapshot_json(cancel_runner_download(app_)), result);
  EXPECT_EQ(app_.events().size(), events);
}

// The second download waits on the operation lock, so the first cancel reaches the first download,
// whose sender is the one in the slot. The events show two full runs that do not interleave.
TEST_F(RunnerDownload, ASecondDownloadWaitsForTheFirstThenRunsInFull) {
  InstallerEnv env{{"FAKE_INSTALLER_MODE", "hang"}};
  // True when exactly `times` "fetching" events have been recorded.
  auto fetching = [](std::size_t times) {
    return [times](const std::vector<json::Value>& events) {
      std::size_t seen = 0;
      for (const json::Value& event : events) seen += field(event, "phase") == "fetching";
      return seen == times;
    };
  };
  std::thread first([&] { (void)download(); });
  ASSERT_TRUE(app_.wait_for_events(fetching(1)));
  std::thread second([&] { (void)download(); });
  (void)cancel_runner_download(app_);
  first.join();
  ASSERT_TRUE(app_.wait_for_events(fetching(2)));
  (void)cancel_runner_download(app_);
  second.join();
  EXPECT_EQ(phases_and_percents(), (std::vector<std::string>{"downloading:0", "fetching:<absent>", "idle:<absent>",
                                                             "downloading:0", "fetching:<absent>", "idle:<absent>"}));
}

// An application whose loop ends when the test says so.
TEST_F(RunnerDownload, IsAbandonedWhenTheApplicationEndsAndLeavesTheInstallerToItself) {
  InstallerEnv env{{"FAKE_INSTALLER_MODE", "hang"}, {"FAKE_INSTALLER_RECORD", record_.string()}};
  RecordingApp app;
  store_runtime(app.runner(), runtime_);
  // A short period makes the download notice the ended loop within about 20 ms.
  settings_.liveness_period = std::chrono::milliseconds(20);
  std::thread worker([&] { (void)download_runner(app, std::nullopt, settings_); });
  ASSERT_TRUE(app.wait_for_event([](const json::Value& event) { return field(event, "phase") == "fetching"; }));
  const auto pid = wait_for_record("childPid").at("pid").get<pid_t>();
  // From now on the application reports its loop as ended; the next liveness check abandons the
  // download.
  app.end_loop();
  worker.join();
  // Nothing after "fetching" is reported, and the cancel slot is still cleared.
  EXPECT_EQ(field(app.events().back(), "phase"), "fetching") << "nothing is reported once the application ends";
  bool empty = false;
  app.runner().cancel_slot().update([&](std::optional<CancelSender>& slot) { empty = !slot.has_value(); });
  EXPECT_TRUE(empty);

  // The abandoned installer keeps running; killing the negative pid ends its whole process group.
  EXPECT_FALSE(process_ended(pid)) << "the installer goes on";
  ::kill(-pid, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return process_ended(pid); }));

  // A download that comes after the end (one that waited for this one) starts nothing.
  std::filesystem::remove(record_);
  // post_to_main fails after the end, so this download returns before reporting or spawning
  // anything.
  const std::size_t events = app.events().size();
  (void)download_runner(app, std::nullopt, settings_);
  EXPECT_EQ(app.events().size(), events);
  EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
}  // namespace orvanti::desktop::python_runner
