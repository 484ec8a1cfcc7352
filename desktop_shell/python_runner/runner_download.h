// The download and installation of a standalone Python runner through the installer script, with
// its progress events, its cancellation and the recorded configuration. Any thread but the main
// thread: download_runner blocks until the installer has ended; downloads take turns.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "desktop_shell/app.h"
#include "desktop_shell/python_runner/runner_records.h"
#include "desktop_shell/python_runner/runner_state.h"

namespace orvanti::desktop::python_runner {

inline constexpr std::string_view kInstallerScriptName = "install-python-runner.mjs";

inline constexpr std::string_view kDownloadUnsupportedText = "当前产品不支持下载 Python 运行器";
inline constexpr std::string_view kBadSchemeText = "下载地址必须以 http:// 或 https:// 开头";
inline constexpr std::string_view kDownloadCancelledText = "下载已取消";
inline constexpr std::string_view kRunnerReadyText = "Python 运行器已就绪。";
inline constexpr std::string_view kInstalledRestartText = "安装完成，重启应用后即可使用 run_code。";

// What one download runs. Pure.
struct InstallerPlan {
  std::optional<std::string> custom_url;  // the trimmed URL argument, when not empty
  std::string effective_url;              // the custom URL, else the default build's address
  std::filesystem::path install_dir;
  std::filesystem::path runner_path;  // install_dir joined with the target's runner
  std::vector<std::string> arguments;  // after the Node executable
};

// The plan for `url` (absent, empty or white space: the default build), or kBadSchemeText when the
// effective URL does not begin with "https://" or "http://" (case-sensitive).
Expected<InstallerPlan> plan_installer(const RunnerRuntime& runtime, const std::optional<std::string>& url);

struct DownloadSettings {
  // How long the installer's standard error may stay open after the installer has ended (a process
  // it left behind may hold it); what came until then is the error text.
  std::chrono::milliseconds stderr_grace{1000};
  // How often a running download asks whether the application's loop still runs. Once it has
  // ended, the download is abandoned: the installer is left to finish on its own and nothing more
  // is reported, so that leaving or restarting the application does not wait for the installer.
  std::chrono::milliseconds liveness_period{250};
};

// Runs the installer for `url` and reports everything as runner status changes; returns the
// snapshot after the last one. Never fails: every failure ends in phase "error" with a message, a
// cancel in "idle". Holds the state's operation lock throughout, so a second call waits for the
// first. A cancel (python_runner_cancel) kills the installer's whole process group. The snapshot of
// an abandoned download is the state as it was left.
PythonRunnerSnapshot download_runner(App& app, const std::optional<std::string>& url,
                                     const DownloadSettings& settings = {});

}  // namespace orvanti::desktop::python_runner
