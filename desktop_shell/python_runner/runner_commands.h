// The runner commands that download nothing: the snapshot, the cancel of a running download, the
// restart, the choice of a Python file and the return to the default runner. Main thread (they are
// sync commands); none fails.
#pragma once

#include <string_view>

#include "common/json/json.h"
#include "desktop_shell/app.h"
#include "desktop_shell/python_runner/runner_state.h"

namespace orvanti::desktop::python_runner {

inline constexpr std::string_view kPickPythonTitle = "选择 Python 可执行文件";
inline constexpr std::string_view kDefaultInUseText = "当前会话已在使用默认 Python 运行器。";

// Fires the running download's cancel signal, if there is one, and returns the snapshot right
// after; the download reports its own end.
PythonRunnerSnapshot cancel_runner_download(App& app);

// Asks the application to restart; a newly configured runner is used from the next start on.
void restart_for_runner(App& app);

// The open-file dialog "选择 Python 可执行文件": the chosen file's path as text, or null when the
// user cancelled. Nothing is checked about the file.
json::Value pick_local_python(App& app);

// Records the installed default runner in config.json and returns the snapshot. Without a runtime,
// the snapshot unchanged and no event; with no default runner installed, the unchanged state and
// an event; a failed write is phase "error" with its text.
PythonRunnerSnapshot use_default_runner(App& app);

}  // namespace orvanti::desktop::python_runner
