// The runner's files and places: the strict readers of product.json, python-runner-lock.json and
// python-runner/config.json, the writer of config.json, the runner directories, the default
// download address, and the hand-over of what the host launch resolved to the runner state.
// Any thread; writes of config.json are serialised inside the process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/expected.h"
#include "desktop_shell/app.h"
#include "desktop_shell/python_runner/runner_records.h"
#include "desktop_shell/python_runner/runner_state.h"

namespace orvanti::desktop::python_runner {

// Where each release tag's archives are published; a setting of the build, ending with a slash.
extern const std::string_view RUNNER_DOWNLOAD_BASE;

// The readers of the three files' texts. Errors are the JSON reader's texts, ending with
// " at line L column C"; type errors name "struct ProductRuntime", "struct PythonRunnerLock",
// "struct PythonRunnerTarget" or "struct RunnerConfig".
Expected<ProductRuntime> parse_product_runtime(std::string_view text);
Expected<PythonRunnerLock> parse_runner_lock(std::string_view text);
Expected<RunnerConfig> parse_runner_config(std::string_view text);

// The readers of the files. A failed read is the operating system's text; neither is prefixed.
Expected<ProductRuntime> read_product_runtime(const std::filesystem::path& path);
Expected<PythonRunnerLock> read_runner_lock(const std::filesystem::path& path);
// user data directory / python-runner/config.json; absent when missing, unreadable or invalid.
std::optional<RunnerConfig> read_runner_config(const std::filesystem::path& user_data_dir);

// The text of config.json: two-space indentation, keys source, url, path, runner (url and path
// left out when absent), no line break at the end. Fails when a path is not UTF-8.
Expected<std::string> runner_config_json(const RunnerConfig& config);

// Writes config.json atomically: the text goes to config.json.tmp beside it, is flushed to disk,
// then renamed over config.json, so a reader sees the old or the new file, never a part. Writers in
// this process take turns, so two never share the temporary file. Errors are the system's texts.
Expected<std::monostate> write_runner_config(const std::filesystem::path& user_data_dir, const RunnerConfig& config);

// RUNNER_DOWNLOAD_BASE, the release, "/", "cpython-{python}+{release}-{triple}-install_only_stripped.tar.gz".
std::string default_runner_url(const RunnerRuntime& runtime);
// user data directory / python-runner / lock version / platform key.
std::filesystem::path default_runner_dir(const RunnerRuntime& runtime);
// user data directory / python-runner / "custom-" and the first 12 lower-case hexadecimal digits of
// the SHA-256 of the URL text's bytes, exactly as given.
std::filesystem::path custom_runner_dir(const RunnerRuntime& runtime, std::string_view url);

// The default runner of the lock's version when it is an existing regular file.
std::optional<std::filesystem::path> installed_default_runner(const std::filesystem::path& user_data_dir,
                                                              std::string_view lock_version,
                                                              std::string_view platform_key,
                                                              const PythonRunnerTarget& target);
// The runner config.json names when it is an absolute path to an existing regular file, whatever
// its source.
std::optional<std::filesystem::path> installed_configured_runner(const std::filesystem::path& user_data_dir);

// What the host launch hands to the runner state, once per run.
struct RunnerLaunch {
  std::filesystem::path user_data_dir;
  std::filesystem::path node_executable;
  std::string platform_key;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<PythonRunnerLock> lock;
  std::optional<std::filesystem::path> active_runner;
  bool download_supported = false;
};

// Stores the runtime (when the resource directory and a lock holding the platform's target are
// given) and the runner fields of the status from `config` (used only when its runner is an
// absolute path to an existing regular file). Sends no event; a broken part is skipped.
void apply_runner_launch(PythonRunnerState& state, const RunnerLaunch& launch, const std::optional<RunnerConfig>& config);

// Reads config.json and applies the launch to the application's registered state (nothing when
// none is registered).
void install_runner_runtime(App& app, const RunnerLaunch& launch);

}  // namespace orvanti::desktop::python_runner
