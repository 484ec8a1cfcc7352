// The records that decide a run's Python runner: the product's mode, the pinned standalone build,
// the user's choice, and what the host launch resolved. Plain data; no thread rules of their own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvanti::desktop::python_runner {

// product.json.
struct ProductRuntime {
  // The runner mode ("sidecar", "bundled", "download", or a text the launch refuses); absent when
  // the key is absent or null.
  std::optional<std::string> pythonRunner;
};

// One platform's entry of python-runner-lock.json.
struct PythonRunnerTarget {
  std::string triple;
  std::string runner;  // relative to the unpacked runner directory
  std::string sha256;

  bool operator==(const PythonRunnerTarget&) const = default;
};

// python-runner-lock.json.
struct PythonRunnerLock {
  std::string version;
  std::string pythonVersion;
  std::string pythonBuildStandaloneRelease;
  std::map<std::string, PythonRunnerTarget> targets;  // platform key -> target, looked up exactly

  bool operator==(const PythonRunnerLock&) const = default;
};

// python-runner/config.json in the user data directory.
struct RunnerConfig {
  std::string source;  // "default", "url" or "local"
  std::optional<std::string> url;
  std::optional<std::filesystem::path> path;
  std::filesystem::path runner;

  bool operator==(const RunnerConfig&) const = default;
};

// What the host launch resolved, kept for the runner commands until the application exits.
struct RunnerRuntime {
  std::filesystem::path user_data_dir;
  std::filesystem::path node_executable;  // runs the installer script
  std::filesystem::path resource_dir;     // holds python-runner-lock.json and the installer script
  std::string lock_version;
  std::string python_version;
  std::string standalone_release;
  std::map<std::string, PythonRunnerTarget> targets;
  std::string platform_key;
  std::string triple;
  std::string sha256;
  std::string runner;  // relative path of the executable inside a runner directory
  bool download_supported = false;

  bool operator==(const RunnerRuntime&) const = default;
};

inline constexpr std::size_t RUNNER_DIR_HASH_CHARS = 12;
inline constexpr std::string_view kRunnerConfigDir = "python-runner";
inline constexpr std::string_view kRunnerConfigFile = "config.json";
inline constexpr std::string_view kRunnerConfigTempFile = "config.json.tmp";

}  // namespace orvanti::desktop::python_runner
