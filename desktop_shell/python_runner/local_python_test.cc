/*
 * Tests choosing a local interpreter, using shell scripts written into a temporary directory at
 * the chosen path. The checks cover version parsing, the recorded config.json and snapshot, the
 * in-use message, every failure wording with the config left untouched, the order of the runtime
 * check, and the killing of a probe that never ends.
 */
#include "desktop_shell/python_runner/local_python.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "desktop_shell/python_runner/testing/runner_test_support.h"
#include "desktop_shell/testing/waiting.h"

namespace orvanti::desktop::python_runner {
namespace {

using namespace testing;
using desktop::testing::process_ended;
using desktop::testing::wait_until;

// Leading zeros and one "+" per piece are allowed, and a third piece is ignored. Signs other than
// one "+", letters, inner blanks and pieces over 255 fail.
TEST(ProbeOutput, AcceptsThreeNineAndNewerOnly) {
  struct Case {
    const char* output;
    bool passes;
  } cases[] = {
      {"3.9\n", true},     {"3.12", true},      {" 4.0 \r\n", true}, {"+3.+10", true},  {"3.10.2", true},
      {"003.009", true},   {"2.7", false},      {"3.8", false},      {"", false},       {"3", false},
      {"3.", false},       {"3.x", false},      {"-3.9", false},     {"3.256", false},  {"256.0", false},
      {"3 .9", false},     {"v3.9", false},     {"3.9a", false},     {"++3.9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(probe_output_passes(c.output), c.passes) << '"' << c.output << '"';
}

class LocalPython : public ::testing::Test {
 protected:
  // Each test starts with a downloaded runtime in the runner state, so a passing probe can reach
  // the config write.
  void SetUp() override { store_runtime(app_.runner(), download_runtime(dir_.path(), "node")); }

  json::Value use(const std::string& path) { return snapshot_json(use_local_python(app_, path, settings_)); }

  // The script is written under the temporary directory's bin, so the returned path is absolute.
  std::filesystem::path fake_python(const std::string& name, const std::string& body) {
    const auto path = dir_ / "bin" / name;
    write_script(path, body);
    return path;
  }

  TempDir dir_;
  RecordingApp app_;
  ProbeSettings settings_;
  // The file that use_local_python writes under the runtime's user data directory.
  std::filesystem::path config_ = dir_ / "data/python-runner/config.json";
};

// The script exits 5 unless it gets exactly "-c" and the probe script. The space and the Chinese
// characters in its name show the path passing through intact.
TEST_F(LocalPython, RecordsAPassingInterpreter) {
  // The probe gets exactly the two arguments.
  const auto python = fake_python("python 3 中文", "[ \"$1\" = -c ] && [ \"$2\" = \"" + std::string(kPythonProbeScript) +
                                                    "\" ] && [ $# = 2 ] || exit 5\necho 3.12\n");
  const json::Value result = use(python.string());
  EXPECT_EQ(field(result, "phase"), "ready");
  EXPECT_EQ(field(result, "message"), "配置已保存，重启应用后即可使用 run_code。");
  EXPECT_EQ(field(result, "source"), "local");
  EXPECT_EQ(field(result, "configuredRunner"), python.string());
  EXPECT_EQ(field(result, "restartRequired"), "true");
  // The config holds the source, and both path and runner set to the interpreter, with no URL key.
  EXPECT_EQ(read_text(config_), "{\n  \"source\": \"local\",\n  \"path\": \"" + python.string() +
                                    "\",\n  \"runner\": \"" + python.string() + "\"\n}");
  // The last emitted event equals the returned snapshot.
  EXPECT_EQ(app_.events().back(), result);
}

TEST_F(LocalPython, SaysSoWhenTheInterpreterIsAlreadyInUse) {
  const auto python = fake_python("python3", "echo 3.9\n");
  app_.runner().status().update([&](RunnerStatus& status) {
    // "bin//./python3" matches the chosen path component by component.
    status.active_runner = dir_ / "bin//./python3";
    status.configured_url = "https://127.0.0.1/old";
    status.percent = 40;
  });
  const json::Value result = use(python.string());
  EXPECT_EQ(field(result, "message"), "当前会话已在使用这个 Python 运行器。");
  // The URL is reset and the earlier percent of 40 is gone after the command.
  EXPECT_EQ(field(result, "restartRequired"), "false");
  EXPECT_EQ(field(result, "configuredUrl"), "<absent>");
  EXPECT_EQ(field(result, "percent"), "<absent>");
}

// Each failure must keep the existing "kept" config and leave the source at "default".
TEST_F(LocalPython, ReportsEveryFailureAndKeepsTheConfiguration) {
  write_file(config_, "kept");
  write_file(dir_ / "not-a-program", "just text");
  struct Case {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"relative path", "bin/python3", "Python path must be an existing absolute file"},
      {"a directory", dir_.path().string(), "Python path must be an existing absolute file"},
      {"missing file", (dir_ / "missing").string(), "Python path must be an existing absolute file"},
      {"not a program", (dir_ / "not-a-program").string(), "Permission denied (os error 13)"},
      {"exits with 1", fake_python("fails", "echo 3.12\nexit 1\n").string(), "Selected Python could not be started"},
      {"too old", fake_python("py27", "echo 2.7\n").string(), "Python 3.9 or newer is required; found 2.7"},
      {"3.8", fake_python("py38", "echo ' 3.8 ' >&1; echo noise >&2\n").string(),
       "Python 3.9 or newer is required; found 3.8"},
      {"prints nothing", fake_python("silent", "true\n").string(), "Python 3.9 or newer is required; found "},
      {"not UTF-8", fake_python("bytes", "printf '3\\377'\n").string(),
       "Python 3.9 or newer is required; found 3\uFFFD"},
  };
  for (const Case& c : cases) {
    const json::Value result = use(c.path);
    EXPECT_EQ(field(result, "phase"), "error") << c.name;
    EXPECT_EQ(field(result, "message"), c.message) << c.name;
    EXPECT_EQ(field(result, "source"), "default") << c.name;
  }
  // None of the cases wrote the config.
  EXPECT_EQ(read_text(config_), "kept");
}

// The runtime is missing, but the error appears only after the probe has passed, and no config
// file is created.
TEST_F(LocalPython, NeedsARuntimeOnlyAfterThePassingProbe) {
  RecordingApp without_runtime;
  const auto python = fake_python("python3", "echo 3.11\n");
  const json::Value result = snapshot_json(use_local_python(without_runtime, python.string()));
  EXPECT_EQ(field(result, "phase"), "error");
  EXPECT_EQ(field(result, "message"), "Python 运行器不可用");
  EXPECT_FALSE(std::filesystem::exists(config_));
}

// The backgrounded sleep inherits standard output, so the pipe never closes. Only the 300 ms limit
// ends the probe.
TEST_F(LocalPython, AProbeThatNeverEndsIsKilledWithItsChildrenAndReported) {
  const auto pids = dir_ / "pids";
  // The interpreter starts a child that holds the output open, then waits forever itself.
  const auto python = fake_python("hangs", "sleep 1000 &\necho $$ $! > '" + pids.string() + "'\nwait\n");
  settings_.time_limit = std::chrono::milliseconds(300);
  const json::Value result = use(python.string());
  EXPECT_EQ(field(result, "phase"), "error");
  EXPECT_EQ(field(result, "message"), "Selected Python did not answer within 300 ms");
  std::istringstream in(read_text(pids));
  pid_t shell = 0, child = 0;
  in >> shell >> child;
  ASSERT_GT(child, 0);
  // The probe's job is closed before the command returns: the group was killed and the shell reaped.
  EXPECT_NE(::kill(shell, 0), 0);
  // The sleep was in the killed group, so it ends too.
  EXPECT_TRUE(wait_until([&] { return process_ended(child); })) << "the probe's child still runs";
  // A limit of a whole number of seconds is worded in seconds.
  EXPECT_EQ(probe_time_out_text(std::chrono::seconds(30)), "Selected Python did not answer within 30 seconds");
}

}  // namespace
}  // namespace orvanti::desktop::python_runner
