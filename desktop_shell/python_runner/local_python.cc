/*
 * Lets the user pick an installed Python as the runner. use_local_python first requires an
 * absolute path to an existing regular file. It then runs the interpreter with a one-line version
 * script through run_version_probe and checks the printed major.minor with probe_output_passes.
 * Only then does it read the held runtime, write config.json and update the shared status.
 * run_version_probe starts the child in a kill-on-close job and polls both pipes and an exit watch
 * until the process has ended and both pipes are closed, or kills the job at the deadline. Each
 * failure becomes phase "error" in the status and the returned snapshot.
 */
#include "desktop_shell/python_runner/local_python.h"

#include <poll.h>

#include <cerrno>
#include <optional>

#include "common/text/utf8.h"
#include "desktop_shell/host/job_child.h"
#include "desktop_shell/python_runner/child_watch.h"
#include "desktop_shell/python_runner/installer_progress.h"
#include "desktop_shell/python_runner/path_text.h"
#include "desktop_shell/python_runner/runner_files.h"

namespace orvanti::desktop::python_runner {

namespace {

// The probe prints a few bytes; more than this is kept no further (and fails the version test).
constexpr std::size_t kMaxProbeOutputBytes = 64 * 1024;

// An unsigned decimal number from 0 to 255 with an optional leading "+".
std::optional<unsigned> version_piece(std::string_view piece) {
  // Only one "+" is stripped, so "++3" fails the digit test below.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  // Checking after each digit keeps the value at most 2559 before the test, so it cannot overflow.
  // "003" reads as 3, and "256" fails at its third digit.
  unsigned value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return value;
}

// The text with every sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_text(std::string_view bytes) {
  std::string out;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (auto c = utf8::decode_next(bytes, pos)) {
      utf8::append(out, *c);
    } else {
      utf8::append(out, 0xFFFD);
      ++pos;
    }
  }
  return out;
}

// Every failure path reports through here with phase "error" and then returns the snapshot.
void set_error(App& app, std::string message) {
  set_runner_status(app, "error", std::nullopt, std::nullopt, std::nullopt, std::move(message));
}

}  // namespace

bool probe_output_passes(std::string_view output) {
  // For "+3.+10", the first dot splits off major "+3" = 3, and minor "+10" = 10 passes. For
  // "3.10.2", the minor stops at the second dot. "3." gives an empty minor, and "3 .9" has a major
  // of "3 ", so both fail.
  const std::string_view text = trim_white_space(output);
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view rest = text.substr(dot + 1);
  auto major = version_piece(text.substr(0, dot));
  auto minor = version_piece(rest.substr(0, rest.find('.')));
  if (!major || !minor) return false;
  // Any major above 3 passes whatever its minor, so "4.0" passes while "3.8" does not.
  return *major > 3 || (*major == 3 && *minor >= 9);
}

std::string probe_time_out_text(std::chrono::milliseconds limit) {
  // Seconds are truncated, so 30000 ms reads "30 seconds" and 1500 ms reads "1 seconds". Under one
  // second the limit is given in ms, for example "300 ms".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return "Selected Python did not answer within " +
         (seconds > 0 ? std::to_string(seconds) + " seconds" : std::to_string(limit.count()) + " ms");
}

Expected<std::string> run_version_probe(const std::filesystem::path& python, const ProbeSettings& settings) {
  host::ChildCommand command;
  // A path with a slash is never looked up in PATH.
  command.program = python.string();
  command.args = {"-c", std::string(kPythonProbeScript)};
  command.stdout_mode = host::Stdio::kPipe;
  command.stderr_mode = host::Stdio::kPipe;
  // Kill-on-close: whatever the probe leaves behind ends with it.
  auto job = host::spawn_in_job(command, /*kill_on_close=*/true);
  if (!job) return Unexpected{job.error()};

  // Both pipes are non-blocking, so reading each one after every poll never stalls on the other.
  host::UniqueFd streams[2] = {job->take_stdout(), job->take_stderr()};
  for (auto& stream : streams) set_non_blocking(stream.get());
  // When the watch has no descriptor, the poll timeout is capped at kFallbackPollMs below and the
  // exit is found by peeking.
  ExitWatch exit_watch(job->pid());
  std::string output;
  std::optional<InstallerExit> ended;
  const auto deadline = std::chrono::steady_clock::now() + settings.time_limit;
  // The loop continues until the exit is known and both pipes have reached end of file. A
  // grandchild holding a pipe open keeps it going until the deadline.
  while (!ended || streams[0] || streams[1]) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The job is killed and reaped before returning, so no part of the probe outlives the call.
    if (left.count() <= 0) {
      (void)host::kill_job(*job);
      (void)host::wait_job(*job);
      return Unexpected{probe_time_out_text(settings.time_limit)};
    }
    pollfd fds[3];
    nfds_t count = 0;
    for (auto& stream : streams) {
      // At most three entries: the two open pipes plus the exit watch.
      if (stream) fds[count++] = pollfd{stream.get(), POLLIN, 0};
    }
    const bool exit_polled = !ended && exit_watch.fd() >= 0;
    if (exit_polled) fds[count++] = pollfd{exit_watch.fd(), POLLIN, 0};
    int timeout = static_cast<int>(left.count());
    if (!ended && exit_watch.fd() < 0) timeout = std::min(timeout, ExitWatch::kFallbackPollMs);
    // On EINTR, the loop retries with the remaining time recomputed at its top.
    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      return Unexpected{host::os_error_text(errno)};
    }
    // Each open pipe is read after every wake-up. "No data now" skips, and an empty chunk means
    // end of file, which closes the pipe.
    for (int which = 0; which < 2; ++which) {
      if (!streams[which]) continue;
      auto got = read_some(streams[which].get());
      if (!got) return Unexpected{got.error()};
      if (!*got) continue;
      if ((*got)->empty()) {
        streams[which].reset();
      } else if (which == 0 && output.size() < kMaxProbeOutputBytes) {
        output.append(**got);
      }
    }
    if (!ended) {
      // The peek does not wait, so `ended` stays empty until the exit status is known.
      auto peeked = exit_watch.peek();
      if (!peeked) return Unexpected{peeked.error()};
      ended = *peeked;
    }
  }
  // A nonzero exit or a signal counts as not started, even if a version was printed.
  if (ended->signaled || ended->value != 0) return Unexpected{std::string(kPythonNotStartedText)};
  // Invalid bytes are replaced, so the too-old message built from this text is UTF-8.
  return lossy_text(output);
}

PythonRunnerSnapshot use_local_python(App& app, const std::string& path_argument, const ProbeSettings& settings) {
  const std::filesystem::path path(path_argument);
  // A relative path, a directory or a missing file is refused before anything runs.
  if (!path.is_absolute() || !is_existing_file(path)) {
    set_error(app, std::string(kBadPythonPathText));
    return python_runner_snapshot(app);
  }
  auto probed = run_version_probe(path, settings);
  if (!probed) {
    set_error(app, truncate_runner_message(probed.error()));
    return python_runner_snapshot(app);
  }
  if (!probe_output_passes(*probed)) {
    // The trimmed output follows "found ", and the whole message is truncated for the status.
    set_error(app, truncate_runner_message(std::string(kPythonTooOldText) + std::string(trim_white_space(*probed))));
    return python_runner_snapshot(app);
  }

  // The runtime is consulted only after the probe has passed. Without one, no config is written.
  auto state = app.state().try_get<PythonRunnerState>();
  std::optional<RunnerRuntime> runtime;
  if (state) {
    if (auto held = state->runtime().read()) runtime = std::move(*held);
  }
  if (!runtime) {
    set_error(app, std::string(kRunnerUnavailableText));
    return python_runner_snapshot(app);
  }
  // The interpreter path is recorded both as the path and as the runner.
  auto written = write_runner_config(runtime->user_data_dir, RunnerConfig{"local", std::nullopt, path, path});
  if (!written) {
    set_error(app, truncate_runner_message(written.error()));
    return python_runner_snapshot(app);
  }
  std::string message(kSavedRestartText);
  // The message defaults to the restart text. It changes to "in use" when the active runner has
  // the same components as this path, so "bin//./python3" matches.
  state->status().update([&](RunnerStatus& status) {
    const bool already_active = status.active_runner && same_path(*status.active_runner, path);
    status.source = "local";
    status.configured_url.reset();
    status.configured_runner = path;
    if (already_active) message = std::string(kLocalInUseText);
  });
  set_runner_status(app, "ready", std::nullopt, std::nullopt, std::nullopt, std::move(message));
  return python_runner_snapshot(app);
}

}  // namespace orvanti::desktop::python_runner
