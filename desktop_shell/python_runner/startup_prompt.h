// The offer, once per start, to fetch the default runner in the background when a product that
// downloads its runner starts without one. check_python_runner_at_startup is called by the
// start-up thread; the dialog and the download it may start run on a thread of their own.
#pragma once

#include <string_view>

#include "desktop_shell/app.h"
#include "desktop_shell/python_runner/runner_state.h"

namespace orvanti::desktop::python_runner {

inline constexpr std::string_view kRunnerPromptTitle = "安装 Python 代码运行器";
inline constexpr std::string_view kRunnerPromptText =
    "Nuvari 可以在后台下载独立的 Python 运行器来启用 run_code。\n\n"
    "下载期间不影响聊天和其他功能，安装完成后重启应用即可使用。";
inline constexpr std::string_view kRunnerPromptAccept = "后台下载";
inline constexpr std::string_view kRunnerPromptDecline = "稍后";

// True when the offer is to be made: downloads are supported, no runner is configured, `ci` (the
// value of CI) is absent and `runner_setting` (the value of VELMORA_PYTHON_RUNNER) is not exactly
// "skip". Pure.
bool should_offer_runner_download(const PythonRunnerSnapshot& snapshot, const char* ci, const char* runner_setting);

// The dialog of the offer: "后台下载" confirms, "稍后" declines.
MessageDialog runner_install_prompt();

// Start-up thread, once per run, after the main window exists. Returns at once: when the offer is
// to be made, a thread of its own (App::spawn_detached, which the application's end waits for)
// runs run_runner_install_prompt. Reads CI and VELMORA_PYTHON_RUNNER.
void check_python_runner_at_startup(App& app);

// Shows the dialog and hands its answer to on_runner_install_prompt_answer; returns once the
// answer has been handled (after the download it may start). Any thread but the main thread.
void run_runner_install_prompt(App& app);

// The dialog's answer (any thread but the main thread): when accepted, the default runner is
// downloaded in the background; its progress reaches the web UI as events only.
void on_runner_install_prompt_answer(App& app, bool accepted);

// Downloads the default runner and drops the snapshot. Blocks until the download has ended.
void background_runner_download(App& app);

}  // namespace orvanti::desktop::python_runner
