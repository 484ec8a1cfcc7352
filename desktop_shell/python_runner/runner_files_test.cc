/*
 * Checks the runner file readers, the config writer, the runner locations and the launch hand-over
 * against exact texts and paths. Most tests are tables: each case holds an input and either the
 * expected record or the exact error string, and the loop names the case on failure. File-system
 * tests run inside a TempDir, writing inputs with write_file and comparing output with read_file.
 * The state tests either build a PythonRunnerState directly or register one on a FakeApp, then
 * inspect the runtime and status it holds.
 */
#include "desktop_shell/python_runner/runner_files.h"

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_shell/python_runner/path_text.h"
#include "desktop_shell/testing/fake_app.h"
#include "desktop_shell/testing/temp_dir.h"

namespace orvanti::desktop::python_runner {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A verdict for every text: the record read, or the exact error text.
struct ProductCase {
  const char* name;
  std::string text;
  std::optional<std::string> mode;  // when accepted
  // An empty error marks a case that must parse; mode is then the expected pythonRunner, with
  // nullopt meaning absent or null.
  std::string error;                // when refused
};

TEST(ProductRuntimeReader, AcceptsOrRefusesEachText) {
  // Error columns point at the offending spot: "{} x" fails at column 4, where x sits, and the
  // repeated key fails at column 22, the first character of the second "pythonRunner". The
  // byte-order mark is refused as unexpected input at column 1.
  const ProductCase cases[] = {
      {"empty object: no mode", "{}", std::nullopt, ""},
      {"null mode", R"({"pythonRunner": null})", std::nullopt, ""},
      {"a mode, other keys ignored", " \t\r\n{\"name\": 1, \"pythonRunner\": \"download\"}\n", "download", ""},
      {"an unknown mode is read as it stands", R"({"pythonRunner":"Sidecar"})", "Sidecar", ""},
      {"text after the object", "{} x", std::nullopt, "trailing characters at line 1 column 4"},
      {"a byte-order mark", "\xEF\xBB\xBF{}", std::nullopt, "expected value at line 1 column 1"},
      {"not an object", "[\"sidecar\"]", std::nullopt,
       "invalid type: sequence, expected struct ProductRuntime at line 1 column 1"},
      {"a mode of the wrong type", "{\n  \"pythonRunner\": 3\n}", std::nullopt,
       "invalid type: integer `3`, expected a string at line 2 column 19"},
      {"the key twice", R"({"pythonRunner":null,"pythonRunner":"bundled"})", std::nullopt,
       "duplicate field `pythonRunner` at line 1 column 22"},
      {"empty file", "", std::nullopt, "unexpected end of input at line 1 column 1"},
  };
  // ASSERT stops at the first wrong verdict, with the case name streamed into the message.
  for (const ProductCase& c : cases) {
    auto read = parse_product_runtime(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(read->pythonRunner, c.mode) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
}

// The darwin-arm64 target's "size" and the top-level "comment" are extra keys the reader must
// skip.
constexpr std::string_view kLockText = R"({
  "version": "3",
  "pythonVersion": "3.12.8",
  "pythonBuildStandaloneRelease": "20250115",
  "targets": {
    "win32-x64": {"triple": "x86_64-pc-windows-msvc", "runner": "python/python.exe", "sha256": "ab12"},
    "darwin-arm64": {"triple": "aarch64-apple-darwin", "runner": "python/bin/python3", "sha256": "cd34", "size": 9}
  },
  "comment": "ignored"
})";

TEST(RunnerLockReader, ReadsEveryFieldAndEveryTarget) {
  auto lock = parse_runner_lock(kLockText);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(lock->version, "3");
  EXPECT_EQ(lock->pythonVersion, "3.12.8");
  EXPECT_EQ(lock->pythonBuildStandaloneRelease, "20250115");
  // Two entries show that the extra size member did not stop the second target from being read.
  ASSERT_EQ(lock->targets.size(), 2u);
  EXPECT_EQ(lock->targets.at("win32-x64"),
            (PythonRunnerTarget{"x86_64-pc-windows-msvc", "python/python.exe", "ab12"}));
  EXPECT_EQ(lock->targets.at("darwin-arm64").runner, "python/bin/python3");
}

TEST(RunnerLockReader, RefusesEachFault) {
  // Missing fields point at the closing brace of the object lacking them (70 for the outer object,
  // 112 for the inner target). Type errors point at the value (12, 81, 86), and duplicates at the
  // start of the repeated key (16, 126).
  const std::pair<std::string, std::string> cases[] = {
      {R"({"version":"1","pythonVersion":"3","pythonBuildStandaloneRelease":"r"})",
       "missing field `targets` at line 1 column 70"},
      {R"({"version":1,"pythonVersion":"3","pythonBuildStandaloneRelease":"r","targets":{}})",
       "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"({"version":"1","version":"2","pythonVersion":"3","pythonBuildStandaloneRelease":"r","targets":{}})",
       "duplicate field `version` at line 1 column 16"},
      {R"({"version":"1","pythonVersion":"3","pythonBuildStandaloneRelease":"r","targets":[]})",
       "invalid type: sequence, expected a map at line 1 column 81"},
      {R"({"version":"1","pythonVersion":"3","pythonBuildStandaloneRelease":"r","targets":{"k":"x"}})",
       "invalid type: string \"x\", expected struct PythonRunnerTarget at line 1 column 86"},
      {R"({"version":"1","pythonVersion":"3","pythonBuildStandaloneRelease":"r","targets":{"k":{"triple":"t","runner":"p"}}})",
       "missing field `sha256` at line 1 column 112"},
      {R"({"version":"1","pythonVersion":"3","pythonBuildStandaloneRelease":"r","targets":{"k":{"triple":"t","runner":"p","sha256":"s","runner":"q"}}})",
       "duplicate field `runner` at line 1 column 126"},
      {"null", "invalid type: null, expected struct PythonRunnerLock at line 1 column 1"},
  };
  // Every case must fail, and with exactly the listed text.
  for (const auto& [text, error] : cases) {
    auto lock = parse_runner_lock(text);
    ASSERT_FALSE(lock) << text;
    EXPECT_EQ(lock.error(), error) << text;
  }
}

TEST(RunnerLockReader, AnEmptyTargetsObjectIsAValidLock) {
  // An empty map still satisfies the targets requirement, so a lock may list no platforms at all.
  auto lock = parse_runner_lock(R"({"version":"1","pythonVersion":"3","pythonBuildStandaloneRelease":"r","targets":{}})");
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_TRUE(lock->targets.empty());
}

TEST(RunnerConfigReader, AcceptsOrRefusesEachText) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<RunnerConfig> config;
    std::string error;
  };
  // "no source" and "no runner" fail at columns 15 and 20, their closing braces. The unknown key
  // "x":[1] is skipped without its type being checked.
  const Case cases[] = {
      {"all keys", R"({"source":"url","url":"https://x/y.tar.gz","path":"/p","runner":"/r/python"})",
       RunnerConfig{"url", "https://x/y.tar.gz", std::filesystem::path("/p"), "/r/python"}, ""},
      {"null url and path, extra key", R"({"source":"local","url":null,"path":null,"runner":"/r","x":[1]})",
       RunnerConfig{"local", std::nullopt, std::nullopt, "/r"}, ""},
      {"no source", R"({"runner":"/r"})", std::nullopt, "missing field `source` at line 1 column 15"},
      {"no runner", R"({"source":"default"})", std::nullopt, "missing field `runner` at line 1 column 20"},
      {"url of the wrong type", R"({"source":"url","url":7,"runner":"/r"})", std::nullopt,
       "invalid type: integer `7`, expected a string at line 1 column 23"},
      {"not an object", "\"x\"", std::nullopt,
       "invalid type: string \"x\", expected struct RunnerConfig at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto read = parse_runner_config(c.text);
    if (c.config) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(*read, *c.config) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
}

TEST(RunnerFileReaders, ReadFailuresAreTheSystemsTexts) {
  TempDir dir;
  auto missing = read_product_runtime(dir / "product.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // The temporary directory itself is read as the lock: open succeeds and read fails. The numbers
  // in parentheses are the errno values appended by os_error_text.
  auto directory = read_runner_lock(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Is a directory (os error 21)");
  // The 0xFF byte makes the file invalid UTF-8, so the read fails before parsing, with no position
  // in the text.
  write_file(dir / "product.json", "{\"pythonRunner\":\"\xff\"}");
  auto not_utf8 = read_product_runtime(dir / "product.json");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "stream did not contain valid UTF-8");
}

TEST(RunnerConfigFile, AMissingUnreadableOrInvalidFileReadsAsAbsent) {
  TempDir dir;
  EXPECT_FALSE(read_runner_config(dir.path()));
  // This text lacks runner, so parsing fails and the read yields nothing.
  write_file(dir / "python-runner/config.json", R"({"source":"default"})");
  EXPECT_FALSE(read_runner_config(dir.path()));
  write_file(dir / "python-runner/config.json", R"({"source":"default","runner":"/r"})");
  // Accepted although /r does not exist: read_runner_config does not check the runner path.
  EXPECT_EQ(read_runner_config(dir.path()), (RunnerConfig{"default", std::nullopt, std::nullopt, "/r"}));
}

TEST(RunnerConfigFile, WritesTheExactTextAndReadsItBack) {
  TempDir dir;
  // The non-ASCII characters and the space in the path must come out raw, not escaped. The missing
  // parents nested/data/python-runner are created by the writer.
  const RunnerConfig local{"local", std::nullopt, std::filesystem::path("/home/u/我的 python/bin/python3"),
                           "/home/u/我的 python/bin/python3"};
  ASSERT_TRUE(write_runner_config(dir / "nested/data", local));
  EXPECT_EQ(read_file(dir / "nested/data/python-runner/config.json"),
            "{\n"
            "  \"source\": \"local\",\n"
            "  \"path\": \"/home/u/我的 python/bin/python3\",\n"
            "  \"runner\": \"/home/u/我的 python/bin/python3\"\n"
            "}");
  EXPECT_EQ(read_runner_config(dir / "nested/data"), local);

  const RunnerConfig by_url{"url", "https://h/a\"b\\c\td", std::nullopt, "/r/python"};
  ASSERT_TRUE(write_runner_config(dir.path(), by_url));
  EXPECT_EQ(read_file(dir / "python-runner/config.json"),
            "{\n  \"source\": \"url\",\n  \"url\": \"https://h/a\\\"b\\\\c\\td\",\n  \"runner\": \"/r/python\"\n}");

  ASSERT_TRUE(write_runner_config(dir.path(), RunnerConfig{"default", std::nullopt, std::nullopt, "/d/python"}));
  EXPECT_EQ(read_file(dir / "python-runner/config.json"),
            "{\n  \"source\": \"default\",\n  \"runner\": \"/d/python\"\n}");
  // After three successful writes no temporary file remains, because each rename moves it away.
  EXPECT_FALSE(std::filesystem::exists(dir / "python-runner/config.json.tmp"));
}

TEST(RunnerConfigFile, RefusesAPathThatIsNotUtf8AndKeepsTheOldFile) {
  TempDir dir;
  ASSERT_TRUE(write_runner_config(dir.path(), RunnerConfig{"default", std::nullopt, std::nullopt, "/old"}));
  // This write fails on the path check before any file is opened, so the earlier file still names
  // /old.
  auto written = write_runner_config(dir.path(), RunnerConfig{"local", std::nullopt, "/p\xff", "/p\xff"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_runner_config(dir.path())->runner, "/old");
}

TEST(RunnerConfigFile, ADirectoryThatCannotBeCreatedIsTheSystemsText) {
  TempDir dir;
  write_file(dir / "file", "x");
  // The user data directory is a regular file, so creating python-runner beneath it fails with the
  // not-a-directory text.
  auto written = write_runner_config(dir / "file", RunnerConfig{"default", std::nullopt, std::nullopt, "/r"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Not a directory (os error 20)");
}

// Regression: writers that shared one temporary name without a lock could rename a half-written
// file into place or fail on a vanished temporary file.
TEST(RunnerConfigFile, ConcurrentWritersEachLeaveAWholeFile) {
  TempDir dir;
  std::vector<RunnerConfig> configs;
  // There are eight configs of about 8000 characters each, large enough that a half-written file
  // would not parse. Each thread writes and reads its own config ten times.
  for (int i = 0; i < 8; ++i) {
    configs.push_back(RunnerConfig{"local", std::nullopt, "/p/" + std::string(4000, char('a' + i)),
                                   "/r/" + std::string(4000, char('a' + i))});
  }
  std::vector<std::thread> writers;
  // Each thread counts only into its own slot, so the counters need no lock.
  std::vector<int> failures(configs.size(), 0);
  for (std::size_t i = 0; i < configs.size(); ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 10; ++round) {
        if (!write_runner_config(dir.path(), configs[i])) ++failures[i];
        if (!read_runner_config(dir.path())) ++failures[i];  // never a partial file
      }
    });
  }
  for (auto& writer : writers) writer.join();
  for (std::size_t i = 0; i < configs.size(); ++i) EXPECT_EQ(failures[i], 0) << "writer " << i;
  const auto last = read_runner_config(dir.path());
  ASSERT_TRUE(last);
  // The final file must be exactly one of the eight configs, not a mix of two.
  EXPECT_NE(std::find(configs.begin(), configs.end(), *last), configs.end());
  EXPECT_FALSE(std::filesystem::exists(dir / "python-runner/config.json.tmp"));
}

RunnerRuntime sample_runtime(const std::filesystem::path& user_data_dir) {
  // The fields match kLockText's win32-x64 target. sha256 and resource_dir stay default because
  // the location functions do not read them.
  RunnerRuntime runtime;
  runtime.user_data_dir = user_data_dir;
  runtime.lock_version = "3";
  runtime.python_version = "3.12.8";
  runtime.standalone_release = "20250115";
  runtime.platform_key = "win32-x64";
  runtime.triple = "x86_64-pc-windows-msvc";
  runtime.runner = "python/python.exe";
  return runtime;
}

TEST(RunnerLocations, DownloadAddressAndDirectories) {
  const RunnerRuntime runtime = sample_runtime("/data");
  EXPECT_EQ(default_runner_url(runtime),
            std::string(RUNNER_DOWNLOAD_BASE) +
                "20250115/cpython-3.12.8+20250115-x86_64-pc-windows-msvc-install_only_stripped.tar.gz");
  // default_runner_url appends the release right after the base, so the base must end in a slash.
  EXPECT_TRUE(RUNNER_DOWNLOAD_BASE.ends_with("/"));
  EXPECT_EQ(default_runner_dir(runtime), "/data/python-runner/3/win32-x64");
  // SHA-256("abc") begins with ba7816bf8f01.
  EXPECT_EQ(custom_runner_dir(runtime, "abc"), "/data/python-runner/custom-ba7816bf8f01");
  // The same URL gives the same directory, while changing the host's case or adding a trailing
  // slash changes the hash.
  EXPECT_EQ(custom_runner_dir(runtime, "https://h/x"), custom_runner_dir(runtime, "https://h/x"));
  EXPECT_NE(custom_runner_dir(runtime, "https://h/x"), custom_runner_dir(runtime, "https://H/x"));
  EXPECT_NE(custom_runner_dir(runtime, "https://h/x"), custom_runner_dir(runtime, "https://h/x/"));
}

TEST(RunnerLocations, InstalledRunnersMustBeExistingFiles) {
  TempDir dir;
  const PythonRunnerTarget target{"t", "python/python.exe", "s"};
  EXPECT_FALSE(installed_default_runner(dir.path(), "3", "win32-x64", target));
  // A directory at the runner's path is refused. The empty regular file written after it is
  // accepted, so content and size are not checked.
  std::filesystem::create_directories(dir / "python-runner/3/win32-x64/python/python.exe");  // a directory
  EXPECT_FALSE(installed_default_runner(dir.path(), "3", "win32-x64", target));
  std::filesystem::remove(dir / "python-runner/3/win32-x64/python/python.exe");
  write_file(dir / "python-runner/3/win32-x64/python/python.exe", "");
  EXPECT_EQ(installed_default_runner(dir.path(), "3", "win32-x64", target),
            dir / "python-runner/3/win32-x64/python/python.exe");

  const std::filesystem::path local = dir / "local/python3";
  // The configs use a relative runner, a directory, a missing path and an existing absolute file;
  // only the last is usable.
  const std::pair<std::string, bool> configs[] = {
      {R"({"source":"local","runner":"relative/python3"})", false},
      {R"({"source":"local","runner":")" + (dir / "local").string() + R"("})", false},  // a directory
      {R"({"source":"local","runner":")" + (dir / "gone").string() + R"("})", false},
      {R"({"source":"local","runner":")" + local.string() + R"("})", true},
  };
  // The file is created after the table is built but before the loop, so the fourth case sees an
  // existing runner.
  write_file(local, "");
  for (const auto& [text, usable] : configs) {
    write_file(dir / "python-runner/config.json", text);
    EXPECT_EQ(installed_configured_runner(dir.path()).has_value(), usable) << text;
  }
}

// The launch's hand-over: which runtime is stored and which runner fields the status gets.
TEST(ApplyRunnerLaunch, StoresTheRuntimeOnlyWithTheResourceDirectoryAndThePlatformsTarget) {
  auto lock = parse_runner_lock(kLockText);
  ASSERT_TRUE(lock);
  PythonRunnerLock without_key = *lock;
  without_key.targets.erase("win32-x64");

  // The aggregate order is user data directory, node executable, platform key, resource directory,
  // lock, active runner, download supported.
  RunnerLaunch launch{"/data", "/engine/node.exe", "win32-x64", std::filesystem::path("/engine"), *lock, std::nullopt, true};
  PythonRunnerState stored;
  apply_runner_launch(stored, launch, std::nullopt);
  const auto runtime = stored.runtime().read();
  ASSERT_TRUE(runtime && *runtime);
  EXPECT_EQ((*runtime)->resource_dir, "/engine");
  EXPECT_EQ((*runtime)->node_executable, "/engine/node.exe");
  EXPECT_EQ((*runtime)->lock_version, "3");
  // Both targets are kept in the runtime even though only win32-x64 was selected.
  EXPECT_EQ((*runtime)->targets.size(), 2u);
  EXPECT_EQ((*runtime)->triple, "x86_64-pc-windows-msvc");
  EXPECT_EQ((*runtime)->sha256, "ab12");
  EXPECT_EQ((*runtime)->runner, "python/python.exe");
  EXPECT_TRUE((*runtime)->download_supported);

  RunnerLaunch no_target = launch;
  no_target.lock = without_key;
  RunnerLaunch no_lock = launch;
  no_lock.lock.reset();
  RunnerLaunch no_resource_dir = launch;
  no_resource_dir.resource_dir.reset();
  const std::pair<const char*, RunnerLaunch> cases[] = {
      {"lock without the platform's target", no_target}, {"no lock", no_lock}, {"no resource dir", no_resource_dir}};
  // Each variant gets a fresh state, so an empty runtime shows that none was stored, not that an
  // earlier one survived.
  for (const auto& [name, variant] : cases) {
    PythonRunnerState state;
    apply_runner_launch(state, variant, std::nullopt);
    const auto held = state.runtime().read();
    ASSERT_TRUE(held) << name;
    EXPECT_FALSE(held->has_value()) << name;
    EXPECT_EQ(state.status().read()->source, "default") << name;  // the status is updated all the same
  }
}

TEST(ApplyRunnerLaunch, TheStatusFollowsAUsableConfigElseTheActiveRunner) {
  TempDir dir;
  const std::filesystem::path configured = dir / "custom/python3";
  write_file(configured, "");
  // With no resource directory and no lock, only the status is exercised.
  const RunnerLaunch launch{dir.path(), "node", "win32-x64", std::nullopt, std::nullopt,
                            std::filesystem::path("/sidecar/python.exe"), false};

  PythonRunnerState without;
  apply_runner_launch(without, launch, std::nullopt);
  // This comparison needs a default RunnerStatus to already hold source "default" and no
  // configured URL, the values apply_runner_launch writes when there is no config.
  RunnerStatus expected;
  expected.active_runner = "/sidecar/python.exe";
  expected.configured_runner = "/sidecar/python.exe";
  EXPECT_EQ(without.status().read(), expected);

  PythonRunnerState with;
  // configured exists and is absolute, so this config is usable, and its source, URL and runner
  // replace the defaults.
  apply_runner_launch(with, launch, RunnerConfig{"url", "https://h/x", std::nullopt, configured});
  expected.source = "url";
  expected.configured_url = "https://h/x";
  expected.configured_runner = configured;
  EXPECT_EQ(with.status().read(), expected);

  PythonRunnerState unusable;  // a config naming a deleted file counts as absent
  apply_runner_launch(unusable, launch, RunnerConfig{"url", "https://h/x", std::nullopt, dir / "gone"});
  EXPECT_EQ(unusable.status().read()->source, "default");
  EXPECT_EQ(unusable.status().read()->configured_url, std::nullopt);
  EXPECT_EQ(unusable.status().read()->configured_runner, launch.active_runner);
}

TEST(InstallRunnerRuntime, ReadsConfigJsonAndFillsTheRegisteredState) {
  TempDir dir;
  const std::filesystem::path configured = dir / "python-runner/3/win32-x64/python/python.exe";
  write_file(configured, "");
  // The config's source is "default", but it points at an existing absolute file, so it counts as
  // usable. The launch has no lock, so only the status changes.
  ASSERT_TRUE(write_runner_config(dir.path(), RunnerConfig{"default", std::nullopt, std::nullopt, configured}));
  testing::FakeApp app;
  auto state = new_python_runner_state();
  // Registration is needed because install_runner_runtime does nothing when try_get finds no
  // state.
  ASSERT_TRUE(app.state().manage(state));
  install_runner_runtime(app, RunnerLaunch{dir.path(), "node", "win32-x64", std::nullopt, std::nullopt, std::nullopt, false});
  EXPECT_EQ(state->status().read()->configured_runner, configured);
  EXPECT_EQ(state->status().read()->active_runner, std::nullopt);
  EXPECT_TRUE(app.emitted.empty());  // the launch sends no event
}

}  // namespace
}  // namespace orvanti::desktop::python_runner
