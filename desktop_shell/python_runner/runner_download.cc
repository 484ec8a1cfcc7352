#include "desktop_shell/python_runner/runner_download.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "common/text/utf8.h"
#include "desktop_shell/host/channel.h"
#include "desktop_shell/host/job_child.h"
#include "desktop_shell/python_runner/child_watch.h"
#include "desktop_shell/python_runner/installer_progress.h"
#include "desktop_shell/python_runner/path_text.h"
#include "desktop_shell/python_runner/runner_files.h"

namespace orvanti::desktop::python_runner {

namespace {

// The installer's standard error is kept up to this size; the rest is read and dropped, so that a
// chatty installer neither stalls on a full pipe nor fills the memory. The message shows far less.
constexpr std::size_t kMaxStderrBytes = 1 << 20;

void write_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void report_stream_fault(std::string_view what) {
  write_stderr("[python-runner] progress stream failed: " + std::string(what) + "\n");
}

void set_error(App& app, std::string message) {
  set_runner_status(app, "error", std::nullopt, std::nullopt, std::nullopt, std::move(message));
}

// The kept part of standard error, without a sequence that the size limit cut in two.
std::string_view kept_text(const std::string& text, bool capped) {
  std::string_view view(text);
  if (!capped) return view;
  std::size_t start = view.size();
  for (std::size_t back = 0; back < 4 && start > 0; ++back) {
    --start;
    if ((static_cast<unsigned char>(view[start]) & 0xC0) != 0x80) break;
  }
  std::size_t pos = start;
  if (start < view.size() && !utf8::decode_next(view, pos)) view = view.substr(0, start);
  return view;
}

// How the wait on the installer ended.
struct InstallerEnd {
  std::optional<InstallerExit> exit;     // absent: cancelled, or waiting failed
  std::optional<std::string> wait_error;  // waiting for the installer failed
  bool abandoned = false;                 // the application's loop has ended
};

// The installer's pipes as the download reads them.
class InstallerOutput {
 public:
  InstallerOutput(host::UniqueFd out, host::UniqueFd err) : out_(std::move(out)), err_(std::move(err)) {
    if (out_) set_non_blocking(out_.get());
    if (err_) set_non_blocking(err_.get());
  }

  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  LineSplitter& lines() { return lines_; }

  void read_stdout() {
    auto got = read_some(out_.get());
    if (!got) {
      // The descriptor is broken; closing it lets the installer fail its writes instead of blocking.
      report_stream_fault(got.error());
      out_.reset();
      return;
    }
    if (!*got) return;
    if ((*got)->empty()) {
      lines_.finish();
      out_.reset();
      return;
    }
    lines_.push(**got);
  }

  void read_stderr() {
    auto got = read_some(err_.get());
    if (!got) {  // keeps what was read before the failure
      err_.reset();
      return;
    }
    if (!*got) return;
    if ((*got)->empty()) {
      err_.reset();
      return;
    }
    const std::size_t room = kMaxStderrBytes - std::min(kMaxStderrBytes, errors_.size());
    if ((*got)->size() > room) capped_ = true;
    errors_.append(**got, 0, room);
  }

  // Reads standard error to its end, or until `grace` has passed.
  void drain_stderr(std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (err_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd fd{err_.get(), POLLIN, 0};
      const int rc = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (rc < 0 && errno != EINTR) return;
      if (rc > 0) read_stderr();
    }
  }

  std::string_view errors() const { return kept_text(errors_, capped_); }

 private:
  host::UniqueFd out_;
  host::UniqueFd err_;
  LineSplitter lines_;
  std::string errors_;
  bool capped_ = false;
};

void handle_line(App& app, const LineSplitter::Line& line, DownloadProgress& progress) {
  TakenLine taken = take_installer_line(line, progress);
  switch (taken.fault) {
    case TakenLine::Fault::too_long:
      report_stream_fault("progress line longer than " + std::to_string(kMaxInstallerLineBytes) + " bytes");
      return;
    case TakenLine::Fault::not_utf8:
      report_stream_fault("stream did not contain valid UTF-8");
      return;
    case TakenLine::Fault::none:
      break;
  }
  if (auto& change = taken.change) {
    set_runner_status(app, std::move(change->phase), change->percent, change->downloaded, change->total, std::nullopt);
  }
}

// Waits on the cancel signal, the next output line and the installer's end, each wait starting
// its look at a random one of the three so that none is favoured, until the installer has ended or
// was cancelled.
InstallerEnd watch_installer(App& app, host::JobChild& job, InstallerOutput& output, int cancel_fd,
                             DownloadProgress& progress, const DownloadSettings& settings) {
  ExitWatch exit_watch(job.pid());
  // Fairness needs no strong randomness; the clock seeds it without a way to fail.
  std::minstd_rand rotation(static_cast<std::uint_fast32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^ static_cast<long long>(job.pid())));
  auto next_liveness_check = std::chrono::steady_clock::now() + settings.liveness_period;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_liveness_check) {
      if (app.has_ended()) return InstallerEnd{std::nullopt, std::nullopt, true};
      next_liveness_check = now + settings.liveness_period;
    }
    pollfd fds[4];
    nfds_t count = 0;
    auto add = [&](int fd) -> int {
      if (fd < 0) return -1;
      fds[count] = pollfd{fd, POLLIN, 0};
      return static_cast<int>(count++);
    };
    const int cancel_at = add(cancel_fd);
    const int exit_at = add(exit_watch.fd());
    // Standard output is read only once the lines read before are handled, so a fast installer
    // waits on its pipe instead of filling the memory.
    const int out_at = output.lines().has_line() ? -1 : add(output.stdout_fd());
    const int err_at = add(output.stderr_fd());
    int timeout = static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(next_liveness_check - std::chrono::steady_clock::now()).count());
    timeout = std::max(timeout, 0);
    if (exit_watch.fd() < 0) timeout = std::min(timeout, ExitWatch::kFallbackPollMs);
    if (output.lines().has_line()) timeout = 0;
    if (::poll(fds, count, timeout) < 0) {
      if (errno == EINTR) continue;
      return InstallerEnd{std::nullopt, host::os_error_text(errno)};
    }
    auto fired = [&](int at) { return at >= 0 && (fds[at].revents & (POLLIN | POLLHUP | POLLERR)) != 0; };
    if (fired(out_at)) output.read_stdout();
    if (fired(err_at)) output.read_stderr();

    std::optional<Expected<std::optional<InstallerExit>>> peeked;
    if (exit_at < 0 || fired(exit_at)) peeked = exit_watch.peek();
    const bool ready[3] = {
        fired(cancel_at),
        output.lines().has_line(),
        peeked && (!*peeked || (*peeked)->has_value()),
    };
    const unsigned start = rotation() % 3;
    for (unsigned step = 0; step < 3; ++step) {
      const unsigned source = (start + step) % 3;
      if (!ready[source]) continue;
      if (source == 0) {
        // The whole group goes, so a download the installer left to a child process stops too.
        (void)host::kill_job(job);
        (void)host::wait_job(job);
        return InstallerEnd{};
      }
      if (source == 1) {
        handle_line(app, *output.lines().next(), progress);
        break;
      }
      if (!*peeked) return InstallerEnd{std::nullopt, peeked->error()};
      return InstallerEnd{**peeked, std::nullopt};
    }
  }
}

void record_success(App& app, PythonRunnerState& state, const RunnerRuntime& runtime, const InstallerPlan& plan,
                    const DownloadProgress& progress) {
  RunnerConfig config{plan.custom_url ? "url" : "default", plan.custom_url, std::nullopt, plan.runner_path};
  auto written = write_runner_config(runtime.user_data_dir, config);
  if (!written) {
    set_error(app, truncate_runner_message(written.error()));
    return;
  }
  std::string message(kInstalledRestartText);
  state.status().update([&](RunnerStatus& status) {
    const bool already_active = status.active_runner && same_path(*status.active_runner, plan.runner_path);
    status.source = config.source;
    status.configured_url = config.url;
    status.configured_runner = plan.runner_path;
    if (already_active) message = std::string(kRunnerReadyText);
  });
  set_runner_status(app, "ready", std::nullopt, progress.downloaded(), progress.known_total(), std::move(message));
}

void run_download(App& app, PythonRunnerState& state, const std::optional<std::string>& url,
                  const DownloadSettings& settings) {
  // A download that waited for another one while the application ended starts nothing.
  if (!app.post_to_main([] {})) return;
  std::optional<RunnerRuntime> runtime;
  if (auto held = state.runtime().read()) runtime = std::move(*held);
  if (!runtime || !runtime->download_supported) {
    set_error(app, std::string(kDownloadUnsupportedText));
    return;
  }
  auto plan = plan_installer(*runtime, url);
  if (!plan) {
    set_error(app, plan.error());
    return;
  }
  set_runner_status(app, "downloading", 0, 0, std::nullopt, std::nullopt);

  // The cancel signal arrives on a channel; a small thread turns it into a readable descriptor so
  // that one poll waits on everything. It ends when the signal comes or the sender is dropped.
  host::UniqueFd cancel_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel_fd) {
    set_error(app, truncate_runner_message(host::os_error_text(errno)));
    return;
  }
  // Named references rather than a structured binding: clang before 16 cannot capture bindings.
  auto channel = host::make_channel<std::monostate>();
  auto& sender = channel.first;
  auto& receiver = channel.second;
  std::thread forwarder;
  try {
    forwarder = std::thread([&receiver = receiver, fd = cancel_fd.get()] {
      for (;;) {
        auto got = receiver.receive_for(std::chrono::hours(1));
        if (got.value || got.closed) break;
      }
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    });
  } catch (const std::system_error& error) {
    set_error(app, truncate_runner_message(error.what()));
    return;
  }
  std::optional<CancelSender> kept_sender;
  auto finish = [&] {
    state.cancel_slot().update([](std::optional<CancelSender>& slot) { slot.reset(); });
    kept_sender.reset();
    sender.close();
    forwarder.join();
  };

  host::ChildCommand command;
  command.program = runtime->node_executable.string();
  command.args = plan->arguments;
  command.stdout_mode = host::Stdio::kPipe;
  command.stderr_mode = host::Stdio::kPipe;
  auto job = host::spawn_in_job(command, /*kill_on_close=*/false);
  if (!job) {
    finish();
    set_error(app, truncate_runner_message(job.error()));
    return;
  }
  InstallerOutput output(job->take_stdout(), job->take_stderr());
  const bool placed = state.cancel_slot().update([&](std::optional<CancelSender>& slot) { slot = std::move(sender); });
  if (!placed) kept_sender.emplace(std::move(sender));

  DownloadProgress progress;
  const InstallerEnd end = watch_installer(app, *job, output, cancel_fd.get(), progress, settings);
  if (end.abandoned) {
    finish();
    return;
  }
  const bool failed = end.exit && !(!end.exit->signaled && end.exit->value == 0 && is_existing_file(plan->runner_path));
  if (failed) output.drain_stderr(settings.stderr_grace);
  finish();

  if (end.wait_error) {
    set_error(app, truncate_runner_message(*end.wait_error));
  } else if (!end.exit) {
    set_runner_status(app, "idle", std::nullopt, std::nullopt, std::nullopt, std::string(kDownloadCancelledText));
  } else if (failed) {
    set_error(app, truncate_runner_message(installer_failure_message(output.errors(), *end.exit)));
  } else {
    record_success(app, state, *runtime, *plan, progress);
  }
}

}  // namespace

Expected<InstallerPlan> plan_installer(const RunnerRuntime& runtime, const std::optional<std::string>& url) {
  InstallerPlan plan;
  if (url) {
    // Invalid UTF-8 cannot be trimmed as text; it is kept whole and fails the scheme test below
    // unless it begins with one.
    const std::string_view trimmed = utf8::is_valid(*url) ? trim_white_space(*url) : std::string_view(*url);
    if (!trimmed.empty()) plan.custom_url = std::string(trimmed);
  }
  plan.effective_url = plan.custom_url ? *plan.custom_url : default_runner_url(runtime);
  if (!plan.effective_url.starts_with("https://") && !plan.effective_url.starts_with("http://")) {
    return Unexpected{std::string(kBadSchemeText)};
  }
  plan.install_dir = plan.custom_url ? custom_runner_dir(runtime, *plan.custom_url) : default_runner_dir(runtime);
  plan.runner_path = plan.install_dir / runtime.runner;
  plan.arguments = {(runtime.resource_dir / kInstallerScriptName).string(),
                    "--url",
                    plan.effective_url,
                    "--destination",
                    plan.install_dir.string(),
                    "--runner",
                    runtime.runner,
                    "--progress",
                    "true"};
  if (!plan.custom_url) {
    plan.arguments.push_back("--sha256");
    plan.arguments.push_back(runtime.sha256);
  }
  return plan;
}

PythonRunnerSnapshot download_runner(App& app, const std::optional<std::string>& url, const DownloadSettings& settings) {
  auto state = app.state().try_get<PythonRunnerState>();
  if (!state) {
    set_error(app, std::string(kDownloadUnsupportedText));
    return python_runner_snapshot(app);
  }
  std::lock_guard operation(state->operation_lock());
  run_download(app, *state, url, settings);
  return python_runner_snapshot(*state);
}

}  // namespace orvanti::desktop::python_runner
