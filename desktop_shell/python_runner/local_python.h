// Choosing a Python already installed on the machine as the runner: the path test, the version
// probe (bounded in time, its whole process group ended when it overruns) and the recorded choice.
// Any thread but the main thread: use_local_python blocks while the probe runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "desktop_shell/app.h"
#include "desktop_shell/python_runner/runner_state.h"

namespace orvanti::desktop::python_runner {

inline constexpr std::string_view kPythonProbeScript =
    "import sys; print(f'{sys.version_info.major}.{sys.version_info.minor}')";
inline constexpr std::string_view kBadPythonPathText = "Python path must be an existing absolute file";
inline constexpr std::string_view kPythonNotStartedText = "Selected Python could not be started";
inline constexpr std::string_view kPythonTooOldText = "Python 3.9 or newer is required; found ";
inline constexpr std::string_view kRunnerUnavailableText = "Python 运行器不可用";
inline constexpr std::string_view kLocalInUseText = "当前会话已在使用这个 Python 运行器。";
inline constexpr std::string_view kSavedRestartText = "配置已保存，重启应用后即可使用 run_code。";

// True when the probe's output, trimmed, starts with a major and a minor version (each 0 to 255,
// a leading "+" allowed) of 3.9 or newer. Pure.
bool probe_output_passes(std::string_view output);

struct ProbeSettings {
  // An interpreter that neither answers nor ends within this time is killed with its children.
  std::chrono::milliseconds time_limit{std::chrono::seconds(30)};
};

// The error text of a probe that overran `limit`.
std::string probe_time_out_text(std::chrono::milliseconds limit);

// What the probe of `python` printed, once it has ended and both of its outputs are closed.
// Errors are the system's texts, kPythonNotStartedText for an exit status other than 0, and
// probe_time_out_text after the time limit.
Expected<std::string> run_version_probe(const std::filesystem::path& python, const ProbeSettings& settings = {});

// The command python_runner_use_local: checks and probes `path`, records it in config.json with
// source "local" and returns the snapshot. Never fails: a failure is phase "error" with a message.
PythonRunnerSnapshot use_local_python(App& app, const std::string& path, const ProbeSettings& settings = {});

}  // namespace orvanti::desktop::python_runner
