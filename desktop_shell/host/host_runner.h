// Which Python runner this run's host gets: from ORVANTI_PYTHON, the product's runner mode and the
// runner lock. Runs once per run on the start-up thread, before the host is spawned; its one lasting
// effect besides the outcome is the hand-over to the runner state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "desktop_shell/app.h"
#include "desktop_shell/python_runner/runner_files.h"
#include "desktop_shell/python_runner/runner_records.h"

namespace orvanti::desktop::host {

inline constexpr std::string_view kRunnerDialogTitle = "Python 运行器";

struct HostRunnerInputs {
  // The value of ORVANTI_PYTHON when it is set (also when empty).
  std::optional<std::string> orvanti_python;
  std::filesystem::path product_dir;  // holds product.json
  std::filesystem::path engine_dir;   // the runner resource directory: the lock, the bundled runner
  std::filesystem::path user_data_dir;
  std::filesystem::path node_executable;
  std::filesystem::path sidecar_python;
};

// What was decided, before anything is reported or handed over.
struct RunnerDecision {
  // The active runner (may be absent), or the failure text.
  Expected<std::optional<std::filesystem::path>> outcome = std::optional<std::filesystem::path>();
  // The hand-over to the runner state, absent when none is due (no mode, or a failure).
  std::optional<python_runner::RunnerLaunch> launch;
};

// The decision, reading product.json, the lock, config.json and the candidate files.
RunnerDecision decide_host_runner(const HostRunnerInputs& inputs);

// The target stored under exactly kPlatformKey, or null.
const python_runner::PythonRunnerTarget* runner_target_for_platform(const python_runner::PythonRunnerLock& lock);

// Decides, hands the decision to the runner state once, and reports a failure before returning it.
// The value is the active runner or none; the error is a failure text that has been reported.
Expected<std::optional<std::filesystem::path>> resolve_host_runner(App& app, const HostRunnerInputs& inputs);

// "[python-runner] {text}; run_code will be unavailable" on the standard error stream, and an error
// dialog on a thread of its own (App::spawn_detached), which the launch does not wait for.
void report_runner_failure(App& app, std::string_view failure);

// The dialog's text for a failure.
std::string runner_failure_dialog_text(std::string_view failure);

}  // namespace orvanti::desktop::host
