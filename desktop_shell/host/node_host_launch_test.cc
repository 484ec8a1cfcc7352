// The launch end to end: the real `node` runs a fake host (testing/dump_host.js) from a resource
// directory laid out as a packaged install, and the tests read what the host was given and what the
// launch left behind.
#include "desktop_shell/host/node_host_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "desktop_shell/host/packaged_layout.h"
#include "desktop_shell/python_runner/runner_files.h"
#include "desktop_shell/python_runner/runner_state.h"
#include "desktop_shell/testing/fake_app.h"
#include "desktop_shell/testing/temp_dir.h"
#include "desktop_shell/testing/waiting.h"

namespace orvanti::desktop::host {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Path = std::filesystem::path;

// Sets variables for one test and puts the previous values back afterwards.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    if (saved_.count(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class LaunchApp : public testing::FakeApp {
 public:
  explicit LaunchApp(Path resources) : resources_(std::move(resources)) {}
  std::filesystem::path resource_dir() const override { return resources_; }
  std::filesystem::path home_dir() const override { return home; }
  Dialogs& dialogs() override { return recorder; }

  Path home;
  testing::FakeDialogs recorder;

 private:
  Path resources_;
};

// True once `pid` has ended (a zombie that nobody reaps counts as ended), waiting up to 10 s.
bool ends_within_10s(pid_t pid) {
  return desktop::testing::wait_until([pid] { return desktop::testing::process_ended(pid); }, 10s);
}

const ProductIdentity kIdentity{"nuvari", "Nuvari", ".nuvari", "/repo"};

class NodeHostLaunchTest : public ::testing::Test {
 protected:
  NodeHostLaunchTest() : app_(dir_ / "resources") {
    // The packaged install: the host, its web UI, the engine and the sidecar runtime.
    write_file(paths_.server_script, read_file(DUMP_HOST_SCRIPT));
    write_file(paths_.web_dist / "index.html", "<!doctype html>");
    write_file(paths_.product_dir / "product.json", R"({"pythonRunner":"sidecar"})");
    write_file(paths_.egress_proxy, "");
    write_file(paths_.spawn_helper, "");
    write_file(sidecar_, "");
    app_.home = dir_ / "home";
    app_.state().manage(python_runner::new_python_runner_state());

    env_.set("VELMORA_TAURI_NODE", NODE_PROGRAM_PATH);
    env_.set("VELMORA_USER_DATA_DIR", data_.string());
    env_.set("DUMP_HOST_OUT", (dir_ / "dump.json").string());
    env_.set("DUMP_HOST_MODE", "ready");
    env_.set("INHERITED_BY_THE_HOST", "kept as it is");
    for (const char* name : {"ORVANTI_PYTHON", "DUMP_HOST_EXIT_CODE", "DUMP_HOST_STDERR", "DUMP_HOST_CHATTER", "DUMP_HOST_GRANDCHILD",
                             "DUMP_HOST_READY_HOST", "ORVANTI_EGRESS_PROXY_BIN"}) {
      env_.unset(name);
    }
  }

  void SetUp() override { ASSERT_NE(std::string(NODE_PROGRAM_PATH), "") << "the launch tests need `node`"; }

  // What the host wrote about itself.
  json::Value dump() {
    auto parsed = json::parse(read_file(dir_ / "dump.json"));
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : json::Value();
  }

  static HostLaunchSettings quick() {
    HostLaunchSettings settings;
    settings.ready_timeout = 1s;
    return settings;
  }

  // For hosts whose own answer (an exit, a record) ends the launch: a bound that a slow start of
  // `node` on a loaded machine never reaches, so only that answer can decide the outcome.
  static HostLaunchSettings patient() {
    HostLaunchSettings settings;
    settings.ready_timeout = 60s;
    return settings;
  }

  // The host and the child it started have both ended.
  void expect_no_host_left(const json::Value& dumped) {
    ASSERT_TRUE(dumped.contains("pid"));
    EXPECT_TRUE(ends_within_10s(dumped["pid"].get<pid_t>())) << "the host still runs";
    if (dumped["grandchildPid"].is_number()) {
      EXPECT_TRUE(ends_within_10s(dumped["grandchildPid"].get<pid_t>())) << "the host's child still runs";
    }
  }

  TempDir dir_;
  HostPaths paths_ = host_paths(dir_ / "resources", "nuvari");
  Path sidecar_ = paths_.sidecar_runtime_dir / "python/python.exe";
  Path data_ = dir_ / "data";
  LaunchApp app_;
  ScopedEnv env_;
};

TEST_F(NodeHostLaunchTest, AReadyHostGetsItsCommandAndEnvironmentAndLeavesItsFiles) {
  auto launch = start_node_host(app_, kIdentity);
  ASSERT_TRUE(launch) << launch.error();
  const json::Value dumped = dump();

  // The command line and the working directory.
  EXPECT_EQ(dumped["argv"], json::Value::array({paths_.server_script.string()}));
  EXPECT_EQ(dumped["cwd"], paths_.app_root.string());

  // The environment: the table on top of everything inherited.
  const json::Value& env = dumped["env"];
  const std::map<std::string, std::string> expected = {
      {"APP_FLAVOR", "nuvari"},
      {"VITE_APP_FLAVOR", "nuvari"},
      {"VELMORA_BS_HOST", "127.0.0.1"},
      {"VELMORA_BS_PORT", "0"},
      {"VELMORA_WEB_DIST", paths_.web_dist.string()},
      {"VELMORA_USER_DATA_DIR", data_.string()},
      {"TMPDIR", (data_ / "sidecar/tmp").string()},
      {"TMP", (data_ / "sidecar/tmp").string()},
      {"TEMP", (data_ / "sidecar/tmp").string()},
      {"ORVANTI_HOST_PARENT_PID", std::to_string(::getpid())},
      {"ORVANTI_SIDECAR_PYTHON", sidecar_.string()},
      {"ORVANTI_EGRESS_PROXY_BIN", paths_.egress_proxy.string()},
      {"VELMORA_WIN_SPAWN_HELPER", paths_.spawn_helper.string()},
      {"ORVANTI_PYTHON", sidecar_.string()},
      {"INHERITED_BY_THE_HOST", "kept as it is"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(env.value(name, "<unset>"), value) << name;
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "sidecar/tmp"));

  // The result and the files.
  const std::uint16_t port = launch->origin.port;
  EXPECT_NE(port, 0);
  EXPECT_EQ(launch->url, "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(launch->origin, (UrlOrigin{"http", "127.0.0.1", port}));
  EXPECT_EQ(launch->process.pid(), dumped["pid"].get<pid_t>());
  EXPECT_EQ(read_file(data_ / "host-spawn.txt"), "node=" NODE_PROGRAM_PATH "\nserver=" + paths_.server_script.string() +
                                                     "\napp_root=" + paths_.app_root.string() +
                                                     "\nweb_dist=" + paths_.web_dist.string() + "\n");
  EXPECT_EQ(read_file(data_ / "host-ready.json"), R"({"host":"127.0.0.1","port":)" + std::to_string(port) + "}");
  EXPECT_EQ(read_file(data_ / "host-runtime.json"),
            "{\n  \"egressProxyBin\": \"" + paths_.egress_proxy.string() + "\",\n  \"python\": \"" + sidecar_.string() +
                "\",\n  \"sidecarPython\": \"" + sidecar_.string() + "\",\n  \"webDist\": \"" +
                paths_.web_dist.string() + "\",\n  \"winSpawnHelper\": \"" + paths_.spawn_helper.string() + "\"\n}");
  EXPECT_FALSE(std::filesystem::exists(data_ / "host-error.txt"));
  EXPECT_NE(read_file(data_ / "host-node.log").find("ORVANTI_HOST_READY {\"host\":\"127.0.0.1\""), std::string::npos);

  // The runner state got the sidecar as the active runner.
  const auto snapshot = python_runner::python_runner_snapshot(app_);
  EXPECT_EQ(snapshot.active_runner, sidecar_.string());
  EXPECT_FALSE(snapshot.supported);

  const pid_t pid = launch->process.pid();
  launch = Unexpected{"closed"};  // closing the job kills the host
  EXPECT_TRUE(ends_within_10s(pid));
}

// Regression: each host line went to the application's console with a blocking write before it was
// logged, so a console nobody reads (`velmora_agent | less` before the pager reads, a terminal
// stopped with Ctrl+S) stalled the relay, then the host on its full pipe: no readiness, and the log
// stopped where the console did.
TEST_F(NodeHostLaunchTest, AConsoleNobodyReadsHoldsUpNeitherTheReadinessNorTheLog) {
  // 400 KiB on each stream: more than the console pipe and the console's queue hold together.
  constexpr int kChatter = 400;
  env_.set("DUMP_HOST_CHATTER", std::to_string(kChatter));
  ignore_sigpipe();  // as the application does; closing the console below fails the writes pending on it
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd console_read(ends[0]);
  UniqueFd console_write(ends[1]);
  UniqueFd saved_out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
  UniqueFd saved_err(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(saved_out && saved_err);
  std::fflush(stdout);
  std::fflush(stderr);
  // Both console streams become the pipe, whose read end stays open and is never read. Nothing may
  // report a failure until they are back.
  ::dup2(console_write.get(), STDOUT_FILENO);
  ::dup2(console_write.get(), STDERR_FILENO);
  HostLaunchSettings settings;
  settings.ready_timeout = 10s;
  auto launch = start_node_host(app_, kIdentity, settings);
  ::dup2(saved_out.get(), STDOUT_FILENO);
  ::dup2(saved_err.get(), STDERR_FILENO);
  ASSERT_TRUE(launch) << launch.error();

  // Every line is in the log; the standard error reader may still be on its last lines.
  const auto chatter_lines = [&] {
    const std::string log = read_file(data_ / "host-node.log");
    int count = 0;
    for (std::size_t at = log.find("chatter "); at != std::string::npos; at = log.find("chatter ", at + 1)) ++count;
    return count;
  };
  EXPECT_TRUE(desktop::testing::wait_until([&] { return chatter_lines() == 2 * kChatter; }, 10s))
      << chatter_lines() << " chatter lines logged";
  EXPECT_NE(read_file(data_ / "host-node.log").find("ORVANTI_HOST_READY {\"host\":\"127.0.0.1\""), std::string::npos);
  const pid_t pid = launch->process.pid();
  launch = Unexpected{"closed"};
  EXPECT_TRUE(ends_within_10s(pid));
}

TEST_F(NodeHostLaunchTest, WithoutRunnerModeOrOptionalFilesTheHostGetsNeither) {
  write_file(paths_.product_dir / "product.json", "{}");
  std::filesystem::remove(paths_.egress_proxy);
  std::filesystem::remove_all(paths_.engine_dir / "win-spawn-helper");
  env_.unset("VELMORA_USER_DATA_DIR");  // the data directory comes from the home directory
  auto launch = start_node_host(app_, kIdentity);
  ASSERT_TRUE(launch) << launch.error();
  const json::Value env = dump()["env"];
  for (const char* name : {"ORVANTI_PYTHON", "ORVANTI_EGRESS_PROXY_BIN", "VELMORA_WIN_SPAWN_HELPER"}) {
    EXPECT_FALSE(env.contains(name)) << name;
  }
  const Path home_data = dir_ / "home/.nuvari";
  EXPECT_EQ(env.value("VELMORA_USER_DATA_DIR", ""), home_data.string());
  EXPECT_EQ(read_file(home_data / "host-runtime.json"),
            "{\n  \"sidecarPython\": \"" + sidecar_.string() + "\",\n  \"webDist\": \"" + paths_.web_dist.string() +
                "\"\n}");
}

TEST_F(NodeHostLaunchTest, ARunnerThatCannotBeResolvedIsReportedAndTheHostStartsWithoutIt) {
  env_.set("ORVANTI_PYTHON", "python3");  // relative: refused
  ::testing::internal::CaptureStderr();
  auto launch = start_node_host(app_, kIdentity);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_NE(err.find("[python-runner] ORVANTI_PYTHON must name an existing absolute file; run_code will be unavailable\n"),
            std::string::npos)
      << err;
  const auto shown = app_.recorder.wait_for_messages(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, "Python 运行器安装失败，run_code 本次不可用。\n\nORVANTI_PYTHON must name an existing absolute file");
  // The host inherits the user's own value; nothing was added on top.
  EXPECT_EQ(dump()["env"].value("ORVANTI_PYTHON", ""), "python3");
  EXPECT_EQ(read_file(data_ / "host-runtime.json").find("\"python\""), std::string::npos);
}

TEST_F(NodeHostLaunchTest, DownloadModeHandsTheConfiguredRunnerToTheHost) {
  write_file(paths_.product_dir / "product.json", R"({"pythonRunner":"download"})");
  write_file(paths_.engine_dir / "python-runner-lock.json",
             R"({"version":"3","pythonVersion":"3.12.8","pythonBuildStandaloneRelease":"20250115",)"
             R"("targets":{"win32-x64":{"triple":"x86_64-pc-windows-msvc","runner":"python/python.exe","sha256":"ab"}}})");
  const Path configured = dir_ / "local/python3";
  write_file(configured, "");
  ASSERT_TRUE(python_runner::write_runner_config(
      data_, python_runner::RunnerConfig{"local", std::nullopt, configured, configured}));
  auto launch = start_node_host(app_, kIdentity);
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ(dump()["env"].value("ORVANTI_PYTHON", ""), configured.string());
  EXPECT_NE(read_file(data_ / "host-runtime.json").find("\"python\": \"" + configured.string() + "\""),
            std::string::npos);
  const auto snapshot = python_runner::python_runner_snapshot(app_);
  EXPECT_TRUE(snapshot.supported);
  EXPECT_EQ(snapshot.source, "local");
  EXPECT_FALSE(snapshot.restart_required);
  EXPECT_EQ(app_.recorder.messages().size(), 0u);
}

// Regression: a host that exits at once closes its output first, and the error lacked the exit code.
TEST_F(NodeHostLaunchTest, AHostThatExitsAtOnceReportsItsExitCodeAndLeavesNothingRunning) {
  env_.set("DUMP_HOST_MODE", "exit");
  env_.set("DUMP_HOST_EXIT_CODE", "3");
  env_.set("DUMP_HOST_STDERR", "storage failed to start: locked");
  env_.set("DUMP_HOST_GRANDCHILD", "1");
  auto launch = start_node_host(app_, kIdentity);
  ASSERT_FALSE(launch);
  const std::string expected =
      "Node host exited before reporting readiness: exit code: 3: storage failed to start: locked";
  EXPECT_EQ(launch.error(), expected);
  EXPECT_EQ(read_file(data_ / "host-error.txt"), expected);
  EXPECT_FALSE(std::filesystem::exists(data_ / "host-ready.json"));
  expect_no_host_left(dump());
}

TEST_F(NodeHostLaunchTest, AHostThatNeverGetsReadyIsKilledAfterTheTimeOut) {
  env_.set("DUMP_HOST_MODE", "never");
  env_.set("DUMP_HOST_GRANDCHILD", "1");
  auto launch = start_node_host(app_, kIdentity, quick());
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error(), "Node host did not become ready within 1 seconds");
  EXPECT_EQ(read_file(data_ / "host-error.txt"), launch.error());
  expect_no_host_left(dump());
}

// A quit while the host starts: the launch gives up at once instead of holding the application's
// end for the whole readiness wait, leaves no host and no error file behind.
TEST_F(NodeHostLaunchTest, TheReadinessWaitEndsWithTheLoopAndLeavesNoHost) {
  env_.set("DUMP_HOST_MODE", "never");
  env_.set("DUMP_HOST_GRANDCHILD", "1");
  const Path dumped = dir_ / "dump.json";
  ASSERT_TRUE(app_.spawn_detached("quit", [&] {
    (void)desktop::testing::wait_until([&] { return std::filesystem::exists(dumped); }, 10s);
    app_.end_loop();
  }));
  auto launch = start_node_host(app_, kIdentity);  // the shipped 30 s readiness wait
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error(), "the application has ended");
  EXPECT_FALSE(std::filesystem::exists(data_ / "host-error.txt"));
  expect_no_host_left(dump());
}

TEST_F(NodeHostLaunchTest, AHostThatClosesItsOutputButRunsOnIsKilled) {
  env_.set("DUMP_HOST_MODE", "close-stdout");
  env_.set("DUMP_HOST_GRANDCHILD", "1");
  auto launch = start_node_host(app_, kIdentity, patient());
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error(), "Node host exited before reporting readiness");
  expect_no_host_left(dump());
}

TEST_F(NodeHostLaunchTest, AMalformedRecordFailsWithTheReadersText) {
  env_.set("DUMP_HOST_MODE", "bad-record");
  auto launch = start_node_host(app_, kIdentity, patient());
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error(), "missing field `port` at line 1 column 20");
  expect_no_host_left(dump());
}

TEST_F(NodeHostLaunchTest, ARecordWhoseHostWouldMoveTheOriginIsRefused) {
  env_.set("DUMP_HOST_READY_HOST", "evil.com#");
  auto launch = start_node_host(app_, kIdentity, patient());
  ASSERT_FALSE(launch);
  EXPECT_TRUE(launch.error().starts_with("invalid host URL: the readiness record's host \"evil.com#\" and port "))
      << launch.error();
  EXPECT_TRUE(launch.error().ends_with(" do not form an http URL")) << launch.error();
  EXPECT_FALSE(std::filesystem::exists(data_ / "host-ready.json"));
  expect_no_host_left(dump());
}

TEST_F(NodeHostLaunchTest, AMissingNodeExecutableFailsAfterWritingTheSpawnFile) {
  env_.set("VELMORA_TAURI_NODE", (dir_ / "missing/node").string());
  auto launch = start_node_host(app_, kIdentity);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error(),
            "failed to start Node host with " + (dir_ / "missing/node").string() + ": No such file or directory (os error 2)");
  EXPECT_TRUE(read_file(data_ / "host-spawn.txt").starts_with("node=" + (dir_ / "missing/node").string() + "\n"));
  EXPECT_EQ(read_file(data_ / "host-error.txt"), launch.error());
}

TEST_F(NodeHostLaunchTest, WithoutASidecarPythonNothingIsCreatedOrStarted) {
  std::filesystem::remove_all(dir_ / "resources/python-runtime");
  auto launch = launch_node_host(app_, kIdentity);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error(), "packaged Python sidecar runtime is missing under " + paths_.sidecar_runtime_dir.string());
  EXPECT_FALSE(std::filesystem::exists(data_));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dump.json"));

  // start_node_host leaves the text for diagnosis, but only with VELMORA_USER_DATA_DIR set.
  auto started = start_node_host(app_, kIdentity);
  ASSERT_FALSE(started);
  EXPECT_EQ(read_file(data_ / "host-error.txt"), started.error());
  std::filesystem::remove_all(data_);
  env_.unset("VELMORA_USER_DATA_DIR");
  ASSERT_FALSE(start_node_host(app_, kIdentity));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home"));

  // An empty value names no folder: the text must not land in the working directory.
  const Path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  env_.set("VELMORA_USER_DATA_DIR", "");
  const auto empty = start_node_host(app_, kIdentity);
  std::filesystem::current_path(cwd);
  ASSERT_FALSE(empty);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "host-error.txt"));
}

TEST_F(NodeHostLaunchTest, AUserDataDirectoryThatCannotBeCreatedIsTheSystemsText) {
  write_file(dir_ / "blocker", "");
  env_.set("VELMORA_USER_DATA_DIR", (dir_ / "blocker/data").string());
  auto launch = start_node_host(app_, kIdentity);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error(), "Not a directory (os error 20)");
}

TEST_F(NodeHostLaunchTest, NoHomeAndNoDataDirectoryIsAnUnknownPath) {
  env_.unset("VELMORA_USER_DATA_DIR");
  app_.home.clear();
  auto launch = start_node_host(app_, kIdentity);
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error(), "unknown path");
}

}  // namespace
}  // namespace orvanti::desktop::host
