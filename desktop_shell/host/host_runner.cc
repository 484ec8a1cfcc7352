/*
 * Picks the Python runner for the host and passes that choice to the runner state.
 * decide_host_runner goes from the ORVANTI_PYTHON override to the product's pythonRunner mode and
 * then to the runner lock, and returns either a failure text or an optional active path together
 * with an optional RunnerLaunch. resolve_host_runner hands over only a decision that carries a
 * launch, and sends any failure to stderr and to an error dialog on a detached thread.
 */
#include "desktop_shell/host/host_runner.h"

#include <unistd.h>

#include <cerrno>

#include "desktop_shell/host/packaged_layout.h"
#include "desktop_shell/python_runner/path_text.h"

namespace orvanti::desktop::host {
namespace {

using python_runner::RunnerLaunch;
using Path = std::filesystem::path;

constexpr std::string_view kBadOverrideText = "ORVANTI_PYTHON must name an existing absolute file";

// A failure never carries a launch, so nothing reaches the runner state.
RunnerDecision failure(std::string text) { return RunnerDecision{Unexpected{std::move(text)}, std::nullopt}; }

// The lock and download_supported vary by mode; the platform key and the directories are always
// taken from the inputs.
RunnerLaunch launch_of(const HostRunnerInputs& inputs, std::optional<python_runner::PythonRunnerLock> lock,
                       std::optional<Path> active, bool download_supported) {
  return RunnerLaunch{inputs.user_data_dir,  inputs.node_executable, std::string(kPlatformKey), inputs.engine_dir,
                      std::move(lock),       std::move(active),      download_supported};
}

// Loops because a single write may take only part of the text; EINTR retries, and any other error
// or zero-byte write gives up quietly.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a console that cannot take the line never stops the launch
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

// Exact key match; the returned pointer points into lock and is valid only while lock lives
// unchanged.
const python_runner::PythonRunnerTarget* runner_target_for_platform(const python_runner::PythonRunnerLock& lock) {
  const auto found = lock.targets.find(std::string(kPlatformKey));
  return found == lock.targets.end() ? nullptr : &found->second;
}

RunnerDecision decide_host_runner(const HostRunnerInputs& inputs) {
  // A set override wins before product.json is read. An empty value is not an absolute path, so it
  // fails with the same text as a relative path or a directory.
  if (inputs.orvanti_python) {
    const Path chosen(*inputs.orvanti_python);
    if (!chosen.is_absolute() || !python_runner::is_existing_file(chosen)) {
      return failure(std::string(kBadOverrideText));
    }
    // An override hands over no lock and no download support.
    return RunnerDecision{std::optional<Path>(chosen), launch_of(inputs, std::nullopt, chosen, false)};
  }

  auto product = python_runner::read_product_runtime(inputs.product_dir / kProductFile);
  if (!product) return failure(product.error());
  // An absent or null mode gives an empty outcome and no launch, so resolve_host_runner does
  // nothing further.
  if (!product->pythonRunner) return RunnerDecision{};
  const std::string& mode = *product->pythonRunner;
  // Sidecar returns before the lock is read, so a missing or broken lock cannot fail it.
  if (mode == "sidecar") {
    return RunnerDecision{std::optional<Path>(inputs.sidecar_python),
                          launch_of(inputs, std::nullopt, inputs.sidecar_python, false)};
  }

  // The lock is read before the mode is looked at further: an unknown mode with a broken lock
  // reports the lock.
  auto lock = python_runner::read_runner_lock(inputs.engine_dir / kRunnerLockFile);
  if (!lock) return failure(lock.error());
  const python_runner::PythonRunnerTarget* target = runner_target_for_platform(*lock);
  if (target == nullptr) return failure("Python runner does not support " + std::string(kPlatformKey));

  std::optional<Path> active;
  if (mode == "bundled") {
    Path bundled = inputs.engine_dir / kBundledRunnerDir / target->runner;
    if (!python_runner::is_existing_file(bundled)) return failure("bundled Python runner is missing");
    active = std::move(bundled);
  } else if (mode == "download") {
    // A configured runner in the user data wins; only without one is the default install for the
    // lock's version looked up. Both may be absent on a fresh install, which still hands over a
    // launch.
    active = python_runner::installed_configured_runner(inputs.user_data_dir);
    if (!active) {
      active = python_runner::installed_default_runner(inputs.user_data_dir, lock->version, kPlatformKey, *target);
    }
  } else {
    return failure("unsupported pythonRunner mode " + mode);
  }
  const bool download_supported = mode == "download";
  // target points into *lock, so the lock may only be moved here, after target's last use.
  return RunnerDecision{active, launch_of(inputs, std::move(*lock), active, download_supported)};
}

Expected<std::optional<Path>> resolve_host_runner(App& app, const HostRunnerInputs& inputs) {
  RunnerDecision decision = decide_host_runner(inputs);
  if (!decision.outcome) {
    report_runner_failure(app, decision.outcome.error());
    return decision.outcome;
  }
  // A successful decision without a launch (no mode) leaves the runner state untouched.
  if (decision.launch) python_runner::install_runner_runtime(app, *decision.launch);
  return decision.outcome;
}

std::string runner_failure_dialog_text(std::string_view failure) {
  return "Python 运行器安装失败，run_code 本次不可用。\n\n" + std::string(failure);
}

void report_runner_failure(App& app, std::string_view failure) {
  // Written before the dialog is started, so the report exists even when no dialog thread can be
  // spawned.
  write_stderr("[python-runner] " + std::string(failure) + "; run_code will be unavailable\n");
  MessageDialog dialog;
  dialog.title = std::string(kRunnerDialogTitle);
  dialog.text = runner_failure_dialog_text(failure);
  dialog.kind = MessageKind::error;
  dialog.buttons = MessageButtons::ok;
  // The launch goes on while the dialog is open; the application waits for the thread before it
  // goes, and the dialog ends at once when the loop has ended. Without a thread for the dialog,
  // the line on stderr is the report.
  (void)app.spawn_detached("runner-failure", [&app, dialog = std::move(dialog)] {
    (void)app.dialogs().message(dialog);
  });
}

}  // namespace orvanti::desktop::host
