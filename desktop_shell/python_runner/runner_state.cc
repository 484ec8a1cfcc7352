/*
 * Builds the web UI's view of the Python runner from the shared state and sends it as an event.
 * python_runner_snapshot copies the runtime and the status, taking one lock and then the other,
 * and make_snapshot merges the two copies into a PythonRunnerSnapshot. snapshot_json turns that
 * snapshot into the event payload. set_runner_status writes progress into the registered status
 * and always ends by emitting the current snapshot. If a lock is broken, or no state is
 * registered, the snapshot falls back to fixed values instead of failing.
 */
#include "desktop_shell/python_runner/runner_state.h"

#include "common/text/utf8.h"
#include "desktop_shell/python_runner/path_text.h"
#include "desktop_shell/python_runner/runner_files.h"

namespace orvanti::desktop::python_runner {

std::shared_ptr<PythonRunnerState> new_python_runner_state() { return std::make_shared<PythonRunnerState>(); }

PythonRunnerSnapshot make_snapshot(const std::optional<RunnerRuntime>& runtime,
                                   const std::optional<RunnerStatus>& status) {
  PythonRunnerSnapshot out;
  // Downloads count as supported only when a runtime exists and allows them, so a broken runtime
  // lock, which arrives here as no runtime, reports false.
  out.supported = runtime && runtime->download_supported;
  // The default URL depends only on the runtime. A bundled runtime without download support still
  // sends it, and a broken status does not hide it.
  if (runtime) out.default_url = default_runner_url(*runtime);
  // A broken status lock produces this fallback. The runner paths are then unknown, so
  // restart_required stays false.
  if (!status) {
    out.source = "default";
    out.phase = "error";
    out.message = std::string(kStateUnavailableText);
    return out;
  }
  out.source = status->source;
  out.phase = status->phase;
  out.percent = status->percent;
  out.downloaded_bytes = status->downloaded_bytes;
  out.total_bytes = status->total_bytes;
  out.message = status->message;
  out.configured_url = status->configured_url;
  if (status->active_runner) out.active_runner = path_text(*status->active_runner);
  if (status->configured_runner) out.configured_runner = path_text(*status->configured_runner);
  // Both runners are known, so same_path compares them lexically: "/a//python" equals "/a/python",
  // but "/a/../python" does not equal "/python".
  if (status->active_runner && status->configured_runner) {
    out.restart_required = !same_path(*status->active_runner, *status->configured_runner);
  } else {
    // With only one side known, a restart is required. With neither known, nothing changes at the
    // next start, so it is not required.
    out.restart_required = status->active_runner.has_value() != status->configured_runner.has_value();
  }
  return out;
}

json::Value snapshot_json(const PythonRunnerSnapshot& snapshot) {
  // The keys are inserted in the order the web UI expects, and the tests check the whole text.
  // Moving a line changes the output.
  json::Value out = json::Object();
  out["supported"] = snapshot.supported;
  out["source"] = snapshot.source;
  out["phase"] = snapshot.phase;
  // percent is a std::uint8_t and is widened before it is stored; the tests expect it to appear as
  // a plain number such as 100.
  if (snapshot.percent) out["percent"] = static_cast<std::uint64_t>(*snapshot.percent);
  if (snapshot.downloaded_bytes) out["downloadedBytes"] = *snapshot.downloaded_bytes;
  if (snapshot.total_bytes) out["totalBytes"] = *snapshot.total_bytes;
  if (snapshot.message) out["message"] = *snapshot.message;
  if (snapshot.default_url) out["defaultUrl"] = *snapshot.default_url;
  if (snapshot.configured_url) out["configuredUrl"] = *snapshot.configured_url;
  if (snapshot.active_runner) out["activeRunner"] = *snapshot.active_runner;
  if (snapshot.configured_runner) out["configuredRunner"] = *snapshot.configured_runner;
  out["restartRequired"] = snapshot.restart_required;
  return out;
}

PythonRunnerSnapshot python_runner_snapshot(const PythonRunnerState& state) {
  // One lock after the other, never both: the runtime first, then the status.
  std::optional<RunnerRuntime> runtime;
  // read() gives nothing for a broken lock and otherwise gives the stored optional, so a runtime
  // that was never installed and a broken one both end up absent.
  if (auto held = state.runtime().read()) runtime = std::move(*held);
  const std::optional<RunnerStatus> status = state.status().read();
  return make_snapshot(runtime, status);
}

PythonRunnerSnapshot python_runner_snapshot(App& app) {
  // Without a registered state, a default-constructed one yields the fresh "default"/"idle"
  // snapshot, so callers always get an answer.
  if (auto state = app.state().try_get<PythonRunnerState>()) return python_runner_snapshot(*state);
  return python_runner_snapshot(PythonRunnerState());
}

void emit_runner_state(App& app) {
  app.emit_all(std::string(kRunnerStateEvent), snapshot_json(python_runner_snapshot(app)));
}

void set_runner_status(App& app, std::string phase, std::optional<std::uint8_t> percent,
                       std::optional<std::uint64_t> downloaded, std::optional<std::uint64_t> total,
                       std::optional<std::string> message) {
  // The event is still sent when the status lock is broken or no state is registered. The UI then
  // receives the fallback or the fresh snapshot, not the values passed in.
  if (auto state = app.state().try_get<PythonRunnerState>()) {
    // Only these five fields are replaced. source, configured_url and both runner paths keep their
    // values.
    state->status().update([&](RunnerStatus& status) {
      status.phase = std::move(phase);
      status.percent = percent;
      status.downloaded_bytes = downloaded;
      status.total_bytes = total;
      status.message = std::move(message);
    });
  }
  emit_runner_state(app);
}

std::string truncate_runner_message(std::string_view text) {
  return utf8::truncate_with_ellipsis(text, STATUS_MESSAGE_MAX_CHARS);
}

}  // namespace orvanti::desktop::python_runner
