// The update controller against a fake updater: every status a pass, an install and the exit hook
// set, the events and stderr lines they produce, the switch, and the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "desktop_shell/task_pool.h"
#include "desktop_shell/update/testing/recording_app.h"
#include "desktop_shell/update/update_controller.h"

namespace orvanti::desktop::update {
namespace {

using testing::RecordingApp;
using testing::UpdateSwitch;

// RecordingApp stores each event as its name, a space, then the compact JSON payload; this is that
// prefix for status events.
constexpr char kEvent[] = "app-update-state ";

// Plays one scripted check, download and install, counting the calls.
class FakeUpdater : public Updater {
 public:
  Expected<std::optional<UpdateRecord>> check() override {
    checks += 1;
    // The hook runs before the scripted result is returned. Tests use it to block a pass mid-check
    // or to flip the switch between check and download.
    if (on_check) on_check();
    return check_result;
  }
  Expected<Bytes> download(const UpdateRecord&, const DownloadProgress& progress) override {
    downloads += 1;
    if (on_download) on_download();
    // Each chunk is reported with the same `total`, as a transfer of known length would report its
    // progress.
    for (std::uint64_t chunk : chunks) progress(chunk, total);
    return download_result;
  }
  VoidResult install(const UpdateRecord& update, const Bytes& package) override {
    installs += 1;
    installed_version = update.version;
    installed_bytes = package;
    // The version and bytes are recorded before the throw, so a throwing install still counts as
    // one call.
    if (install_throws) throw std::runtime_error("the installer thread broke");
    return install_result;
  }

  // The default empty optional means "no newer release".
  Expected<std::optional<UpdateRecord>> check_result = std::optional<UpdateRecord>();
  Expected<Bytes> download_result = Bytes{1, 2, 3};
  VoidResult install_result = ok();
  bool install_throws = false;
  std::function<void()> on_check;
  std::function<void()> on_download;
  std::vector<std::uint64_t> chunks;
  std::optional<std::uint64_t> total;
  // Atomic because loop tests read it from the test thread while the loop's thread increments it.
  std::atomic<int> checks{0};
  int downloads = 0;
  int installs = 0;
  std::string installed_version;
  Bytes installed_bytes;
};

// Only the version varies between tests; the url and signature are fixed placeholders.
UpdateRecord found(std::string version) { return UpdateRecord{std::move(version), "https://u/p", "sig"}; }

class UpdateControllerTest : public ::testing::Test {
 public:
  void SetUp() override {
    fresh();
    // Registers the first state with the app, which start_update_loop looks up. The loop tests
    // never call fresh() afterwards.
    app.state().manage(state);
  }

  // A new state with a new fake updater.
  void fresh() {
    ::unsetenv("VELMORA_APP_UPDATE");
    updater = std::make_shared<FakeUpdater>();
    obtain_error.reset();
    app.take_events();
    // The factory records the cancel flag it is given and fails with `obtain_error` when that is
    // set. The 5 ms interval lets loop tests see several passes quickly.
    state = std::make_shared<UpdateState>(
        *parse_semver("0.2.43"),
        [this](std::shared_ptr<const std::atomic<bool>> cancel) -> Expected<std::shared_ptr<Updater>> {
          cancel_seen = cancel;
          if (obtain_error) return Unexpected{*obtain_error};
          return std::shared_ptr<Updater>(updater);
        },
        std::chrono::milliseconds(5));
  }

  // Runs a check command and returns its answer as JSON text.
  std::string check() { return json::write_compact(snapshot_json(app_release_check(app, *state))); }
  std::string install() { return json::write_compact(snapshot_json(app_release_install(app, *state))); }
  std::string snapshot() { return json::write_compact(snapshot_json(app_release_snapshot(*state))); }

  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  std::optional<std::string> obtain_error;
  std::shared_ptr<const std::atomic<bool>> cancel_seen;
  RecordingApp app;
  std::shared_ptr<UpdateState> state;
};

// With the switch on, every status event carries the same version and "enabled" fields ahead of
// the status fields.
std::string event(const std::string& snapshot_fields) {
  return kEvent + std::string(R"({"version":"0.2.43","enabled":true,)") + snapshot_fields + "}";
}

TEST_F(UpdateControllerTest, FreshStateIsIdleAndTheSwitchMasksEverySnapshot) {
  EXPECT_EQ(snapshot(), R"({"version":"0.2.43","enabled":true,"phase":"idle"})");
  state->replace_status(UpdateStatus{"ready", "0.3.0", 7, "m"});
  // Only the exact text "0" turns updates off. These near misses ("00", " 0", empty, "1", "0 ")
  // all keep the stored status visible.
  for (const char* value : {"00", " 0", "", "1", "0 "}) {
    UpdateSwitch on(value);
    EXPECT_EQ(snapshot(), R"({"version":"0.2.43","enabled":true,"phase":"ready","availableVersion":"0.3.0",)"
                          R"("percent":7,"message":"m"})")
        << "value '" << value << "'";
  }
  UpdateSwitch off("0");
  // With the switch off, the snapshot shows "disabled" without changing the stored "ready" status.
  EXPECT_EQ(snapshot(), R"({"version":"0.2.43","enabled":false,"phase":"disabled"})");
}

TEST_F(UpdateControllerTest, FoundUpdateIsDownloadedWithProgressAndKeptPending) {
  updater->check_result = std::optional<UpdateRecord>(found("0.3.0"));
  // The cumulative counts are 500, 700, 710 and 1000 of 1000. The expected events show 50, 70 and
  // 100 percent with no step for 710 bytes.
  updater->chunks = {500, 200, 10, 290};
  updater->total = 1000;
  EXPECT_EQ(check(), R"({"version":"0.2.43","enabled":true,"phase":"ready","availableVersion":"0.3.0"})");
  EXPECT_EQ(app.take_events(), (std::vector<std::string>{
                                   event(R"("phase":"checking")"),
                                   event(R"("phase":"downloading","availableVersion":"0.3.0","percent":0)"),
                                   event(R"("phase":"downloading","availableVersion":"0.3.0","percent":50)"),
                                   event(R"("phase":"downloading","availableVersion":"0.3.0","percent":70)"),
                                   event(R"("phase":"downloading","availableVersion":"0.3.0","percent":100)"),
                                   event(R"("phase":"ready","availableVersion":"0.3.0")"),
                               }));
  EXPECT_TRUE(has_pending_update(*state));
  // The updater is obtained with the state's cancel flag, which is off while the application runs.
  ASSERT_TRUE(cancel_seen);
  EXPECT_FALSE(cancel_seen->load());

  // A pass while an update is pending touches neither the server nor the status.
  EXPECT_EQ(check(), R"({"version":"0.2.43","enabled":true,"phase":"ready","availableVersion":"0.3.0"})");
  // The second pass returned on finding an update pending, before any status change. The checks
  // stay at 1 and no event is sent.
  EXPECT_EQ(updater->checks, 1);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(UpdateControllerTest, EachFailureOfAPassHasItsLineAndStatus) {
  const std::string long_error = std::string(200, 'e');
  // Both expected messages are cut to 180 characters plus "…". In the download row, the
  // 31-character "signature verification failed: " prefix plus 149 'e' makes the 180. The stderr
  // lines keep the full text.
  const std::string cut = std::string(180, 'e') + "…";
  struct Row {
    const char* name;
    std::function<void(UpdateControllerTest&)> arrange;
    std::string line;  // expected stderr, "" for none
    std::string last_event;
  };
  const Row rows[] = {
      {"updater cannot be obtained", [&](UpdateControllerTest& t) { t.obtain_error = long_error; },
       "[updater] initialization failed: " + long_error + "\n",
       event(R"("phase":"error","message":")" + cut + "\"")},
      {"check fails", [&](UpdateControllerTest& t) { t.updater->check_result = Unexpected{"no route"}; },
       "[updater] check failed: no route\n", event(R"("phase":"error","message":"no route")")},
      {"no newer release", [](UpdateControllerTest&) {}, "", event(R"("phase":"idle","message":"已是最新")")},
      {"download fails",
       [&](UpdateControllerTest& t) {
         t.updater->check_result = std::optional<UpdateRecord>(found("0.3.0"));
         t.updater->download_result = Unexpected{"signature verification failed: " + long_error};
       },
       "[updater] download failed: signature verification failed: " + long_error + "\n",
       event(R"("phase":"error","availableVersion":"0.3.0","message":"signature verification failed: )" +
             std::string(149, 'e') + "…\"")},
  };
  for (const Row& row : rows) {
    // Each row starts from a new state and updater, so counts, status and pending update start
    // empty.
    fresh();
    row.arrange(*this);
    ::testing::internal::CaptureStderr();
    check();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.line) << row.name;
    const auto events = app.take_events();
    ASSERT_FALSE(events.empty()) << row.name;
    EXPECT_EQ(events.front(), event(R"("phase":"checking")")) << row.name;
    EXPECT_EQ(events.back(), row.last_event) << row.name;
    // No failing pass leaves an update pending.
    EXPECT_FALSE(has_pending_update(*state)) << row.name;
  }

  // After a failed download the next pass checks again.
  const int before = updater->checks;
  ::testing::internal::CaptureStderr();
  check();
  ::testing::internal::GetCapturedStderr();
  // The last row's download failed and left nothing pending, so this pass goes back to the server.
  EXPECT_EQ(updater->checks, before + 1);
}

TEST_F(UpdateControllerTest, SwitchOffStopsPassesAndInstalls) {
  {
    UpdateSwitch off("0");
    EXPECT_EQ(check(), R"({"version":"0.2.43","enabled":false,"phase":"disabled"})");
    EXPECT_EQ(updater->checks, 0);
    // Switched off, the pass stores "disabled" itself, not only the snapshot's mask, and never
    // calls check.
    EXPECT_EQ(state->status().phase, "disabled");
  }
  app.take_events();

  // Turned off between the check and the download: nothing is downloaded.
  updater->check_result = std::optional<UpdateRecord>(found("0.3.0"));
  // The switch flips during the check. The pass's second switch test, made after the check, then
  // ends it idle with the found version and kDevBuildNoInstall.
  updater->on_check = [] { ::setenv("VELMORA_APP_UPDATE", "0", 1); };
  check();
  ::unsetenv("VELMORA_APP_UPDATE");
  EXPECT_EQ(updater->downloads, 0);
  EXPECT_EQ(snapshot(),
            R"({"version":"0.2.43","enabled":true,"phase":"idle","availableVersion":"0.3.0",)"
            R"("message":"开发构建不安装更新"})");

  // Install requested while off: an error status without version, masked as "disabled".
  state->put_pending(PendingUpdate{found("0.3.0"), {9}, updater});
  UpdateSwitch off("0");
  // The switch is tested before the pending update is taken, so the update stays pending and
  // nothing is installed.
  EXPECT_EQ(install(), R"({"version":"0.2.43","enabled":false,"phase":"disabled"})");
  EXPECT_EQ(state->status().phase, "error");
  EXPECT_EQ(state->status().message, kDevBuildNoInstall);
  EXPECT_FALSE(state->status().available_version);
  EXPECT_TRUE(has_pending_update(*state));
  EXPECT_EQ(updater->installs, 0);
}

// Regression: a check command that found another one in the lock answered without the event
// that every check sends while updates are off.
TEST_F(UpdateControllerTest, WithUpdatesOffACheckBesideAnotherStillReportsWithItsEvent) {
  UpdateSwitch off("0");
  // Holding the check lock on the test thread stands in for another running pass. With updates off
  // the command never tries that lock, so it still sends its one event.
  std::lock_guard other_check(state->check_lock());
  app.take_events();
  EXPECT_EQ(check(), R"({"version":"0.2.43","enabled":false,"phase":"disabled"})");
  EXPECT_EQ(app.events().size(), 1u);
}

TEST_F(UpdateControllerTest, DuringADownloadThePassHoldsTheCheckLockAndInstallFindsNothing) {
  updater->check_result = std::optional<UpdateRecord>(found("0.3.0"));
  std::atomic<bool> downloading{false};
  std::atomic<bool> release{false};
  // The download spins until released, keeping the pass inside the check lock mid-transfer.
  updater->on_download = [&] {
    downloading = true;
    while (!release.load()) std::this_thread::yield();
  };
  std::string first_answer;
  std::thread first([&] { first_answer = check(); });
  while (!downloading.load()) std::this_thread::yield();

  const bool free = state->check_lock().try_lock();
  if (free) state->check_lock().unlock();
  EXPECT_FALSE(free) << "a pass holds the check lock across its waits";
  const auto events_before = app.events().size();
  // Nothing is pending until the download ends, so install only returns the current "downloading"
  // snapshot at 0 percent and sends no event.
  EXPECT_EQ(install(), R"({"version":"0.2.43","enabled":true,"phase":"downloading","availableVersion":"0.3.0",)"
                       R"("percent":0})");
  EXPECT_EQ(app.events().size(), events_before) << "no event from an install that found nothing";

  release = true;
  first.join();
  EXPECT_EQ(first_answer, R"({"version":"0.2.43","enabled":true,"phase":"ready","availableVersion":"0.3.0"})");
  // The next check command finds the update pending and ends without checking again.
  EXPECT_EQ(check(), first_answer);
  EXPECT_EQ(updater->checks, 1);
}

TEST_F(UpdateControllerTest, InstallOnRequestRunsTheUpdaterThenRestarts) {
  EXPECT_EQ(install(), R"({"version":"0.2.43","enabled":true,"phase":"idle"})");
  EXPECT_TRUE(app.events().empty()) << "nothing pending: no event";

  state->put_pending(PendingUpdate{found("0.3.0"), {4, 5}, updater});
  // A successful install only requests a restart and leaves the "installing" status in place,
  // which is the answer.
  EXPECT_EQ(install(), R"({"version":"0.2.43","enabled":true,"phase":"installing","availableVersion":"0.3.0"})");
  EXPECT_EQ(app.take_events(), std::vector<std::string>{event(R"("phase":"installing","availableVersion":"0.3.0")")});
  EXPECT_EQ(updater->installed_bytes, (Bytes{4, 5}));
  EXPECT_EQ(app.restarts(), 1);
  EXPECT_FALSE(has_pending_update(*state));

  // The restart passes through the exit hook, which finds nothing.
  ::testing::internal::CaptureStderr();
  install_pending_update_on_exit(*state);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(updater->installs, 1);
}

TEST_F(UpdateControllerTest, FailedInstallIsReportedAndTheUpdateIsGone) {
  struct Row {
    const char* name;
    bool throws;
    std::string line;
    std::string message;
  };
  const Row rows[] = {
      {"installer reports an error", false, "[updater] install failed: the installer ended with status 3\n",
       "the installer ended with status 3"},
      {"install task ends without a result", true, "", "the installer thread broke"},
  };
  for (const Row& row : rows) {
    fresh();
    // Set in both rows; in the throwing row the throw comes first, so this result is never
    // returned.
    updater->install_result = Unexpected{"the installer ended with status 3"};
    updater->install_throws = row.throws;
    state->put_pending(PendingUpdate{found("0.3.0"), {1}, updater});
    ::testing::internal::CaptureStderr();
    const std::string answer = install();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.line) << row.name;
    const std::string expected = R"({"version":"0.2.43","enabled":true,"phase":"error","availableVersion":"0.3.0",)"
                                 R"("message":")" + row.message + "\"}";
    EXPECT_EQ(answer, expected) << row.name;
    EXPECT_EQ(app.restarts(), 0) << row.name;
    app.take_events();
    // A second request finds nothing: same answer, no event, no second install.
    EXPECT_EQ(install(), expected) << row.name;
    EXPECT_TRUE(app.events().empty()) << row.name;
    // The update was taken out before the install ran, so a failed install drops it and the second
    // request finds nothing.
    EXPECT_EQ(updater->installs, 1) << row.name;
  }
}

TEST_F(UpdateControllerTest, ExitInstallsWhatIsPendingWithoutTouchingTheStatus) {
  ::testing::internal::CaptureStderr();
  install_pending_update_on_exit(*state);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(updater->installs, 0);

  state->put_pending(PendingUpdate{found("0.3.0"), {7}, updater});
  state->replace_status(UpdateStatus{"ready", "0.3.0", std::nullopt, std::nullopt});
  updater->install_result = Unexpected{"disk full"};
  // The exit hook installs regardless of the switch. It leaves the status at "ready", sends no
  // event and requests no restart.
  UpdateSwitch off("0");  // the hook does not read the switch
  ::testing::internal::CaptureStderr();
  install_pending_update_on_exit(*state);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[updater] install failed: disk full\n");
  EXPECT_EQ(updater->installs, 1);
  EXPECT_EQ(state->status().phase, "ready");
  EXPECT_TRUE(app.events().empty());
  EXPECT_FALSE(has_pending_update(*state));
  EXPECT_EQ(app.restarts(), 0);
}

// Spins with yields for up to 20 seconds. It returns false on timeout, so an ASSERT fails instead
// of hanging the run.
template <class Predicate>
bool wait_for(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(UpdateControllerTest, LoopStartsOnlyWithTheSwitchOnAndRepeatsUntilExit) {
  {
    UpdateSwitch off("0");
    // The switched-off call returns before starting the loop, so the next call is the one that
    // starts it.
    start_update_loop(app);
  }
  // Had the switched-off call started the loop, this second call would start nothing.
  start_update_loop(app);
  // Three checks mean at least two repeats at the 5 ms interval.
  ASSERT_TRUE(wait_for([&] { return updater->checks >= 3; })) << "the loop repeats after its interval";
  start_update_loop(app);  // at most one loop

  // The exit hook sets the cancel flag that the factory handed to the updater, then joins the
  // loop's thread.
  install_pending_update_on_exit(*state);  // stops and joins the loop
  EXPECT_EQ(state->status().message, kUpToDate) << "the last pass ran to its end";
  const int after_exit = updater->checks;
  ASSERT_TRUE(cancel_seen);
  EXPECT_TRUE(cancel_seen->load()) << "transfers are cancelled at exit";
  app.take_events();
  // After exit a direct pass still runs exactly one check.
  check();  // a pass still works, but the loop runs no more
  EXPECT_EQ(updater->checks, after_exit + 1);
}

TEST_F(UpdateControllerTest, ExitStopsALoopWhosePassIsStillRunning) {
  std::atomic<bool> in_check{false};
  updater->on_check = [&] {
    in_check = true;
    // A transfer that ends only when the application cancels it.
    while (!cancel_seen->load()) std::this_thread::yield();
  };
  updater->check_result = Unexpected{"cancelled"};
  start_update_loop(app);
  ASSERT_TRUE(wait_for([&] { return in_check.load(); }));
  ::testing::internal::CaptureStderr();
  install_pending_update_on_exit(*state);
  ::testing::internal::GetCapturedStderr();
  // Events of the stopped pass no longer reach the application.
  for (const std::string& sent : app.events()) EXPECT_EQ(sent.find("cancelled"), std::string::npos) << sent;
  // The loop ran no further pass after the stop.
  EXPECT_EQ(updater->checks, 1);
}

TEST_F(UpdateControllerTest, CheckCommandsDuringAHeldPassAnswerAtOnceAndLeaveThePoolFree) {
  // A pass whose check hangs, as a trickling release server would hold it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> in_check{false};
  updater->on_check = [&] {
    in_check = true;
    released.wait();
  };
  std::thread pass([&] { check_and_download_update(*state, app_emitter(app)); });
  ASSERT_TRUE(wait_for([&] { return in_check.load(); }));

  // Far more check commands than the pool has workers, then other work behind them.
  constexpr int kChecks = 16;
  // Two workers against sixteen commands. If the commands waited for the check lock, both workers
  // would block and the extra task and later commands would not run within the 20 seconds.
  TaskPool pool(2);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> answers;
  bool other_ran = false;
  for (int i = 0; i < kChecks; ++i) {
    ASSERT_TRUE(pool.spawn([&] {
      std::string answer = check();
      std::lock_guard lock(mutex);
      answers.push_back(std::move(answer));
      changed.notify_all();
    }));
  }
  ASSERT_TRUE(pool.spawn([&] {
    std::lock_guard lock(mutex);
    other_ran = true;
    changed.notify_all();
  }));
  bool all_done = false;
  {
    std::unique_lock lock(mutex);
    all_done = changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return other_ran && answers.size() == static_cast<std::size_t>(kChecks); });
  }
  // Released before the assertions, so the pass thread can always be joined, even when the
  // commands did block.
  release.set_value();
  pass.join();
  pool.shutdown();
  ASSERT_TRUE(all_done) << "the check commands waited for the pass on the pool's workers";
  for (const std::string& answer : answers) {
    // Each command found the lock taken and answered with the held pass's "checking" status.
    EXPECT_EQ(answer, R"({"version":"0.2.43","enabled":true,"phase":"checking"})");
  }
  EXPECT_EQ(updater->checks, 1) << "a command that found a pass running ran none of its own";
  EXPECT_EQ(state->status().message, kUpToDate) << "the held pass still ran to its end";
}

}  // namespace
}  // namespace orvanti::desktop::update
