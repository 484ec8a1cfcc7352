// The launch of the Node host, step by step; the decisions it makes are the pure helpers of
// host_launch_plan.h, so that this file only performs them.
#include "desktop_shell/host/node_host_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "desktop_shell/host/channel.h"
#include "desktop_shell/host/console_writer.h"
#include "desktop_shell/host/host_launch_plan.h"
#include "desktop_shell/host/host_output.h"
#include "desktop_shell/host/host_output_relay.h"
#include "desktop_shell/host/host_runner.h"
#include "desktop_shell/host/packaged_layout.h"
#include "desktop_shell/python_runner/path_text.h"

namespace orvanti::desktop::host {
namespace {

using Clock = std::chrono::steady_clock;
using python_runner::path_text;

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The reader threads, or the text of why one could not start. They are never joined: each runs
// until its pipe ends, which the job's kill guarantees once the launch gives up.
Expected<std::monostate> start_readers(HostOutputReader out, Sender<ReadyMessage> ready, HostOutputReader err,
                                       Sender<StderrDone> done) {
  try {
    std::thread(read_host_stdout, std::move(out), std::move(ready)).detach();
  } catch (const std::system_error& error) {
    return Unexpected{"failed to start the host's output reader: " + std::string(error.what())};
  }
  try {
    std::thread(read_host_stderr, std::move(err), std::move(done)).detach();
  } catch (const std::system_error& error) {
    return Unexpected{"failed to start the host's output reader: " + std::string(error.what())};
  }
  return std::monostate{};
}

// Waits at most `limit` for the host to end, polling: the job layer's only timed look at a child.
Expected<std::optional<std::uint32_t>> wait_exit_for(JobChild& child, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto status = try_wait_job(child);
    if (!status || *status || Clock::now() >= deadline) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Steps 11 on: waits for the readiness record, or until the application has ended (nobody is left
// to open the window, and the application's end waits for this thread). On failure the caller
// destroys the job.
Expected<ReadyRecord> await_ready(const App& app, JobChild& child, Receiver<ReadyMessage>& ready,
                                  Receiver<StderrDone>& stderr_done, const HostOutputTail& tail,
                                  const HostLaunchSettings& settings) {
  const auto started = Clock::now();
  for (;;) {
    Received<ReadyMessage> got = ready.receive_for(settings.poll_interval);
    if (got.value) {
      if (!*got.value) return Unexpected{got.value->error()};
      return std::move(**got.value);
    }
    if (got.closed) {
      // A host that exits at once closes its output first; a short wait for its exit lets the error
      // carry the exit code.
      (void)stderr_done.receive_for(settings.stderr_drain_wait);
      auto status = wait_exit_for(child, settings.stderr_drain_wait);
      if (status && *status) return Unexpected{enrich_host_error(host_exited_text(**status), tail)};
      (void)kill_job(child);
      return Unexpected{enrich_host_error(kHostExitedText, tail)};
    }
    if (app.has_ended()) {
      (void)kill_job(child);
      return Unexpected{std::string(kApplicationEndedText)};
    }
    auto status = try_wait_job(child);
    if (!status) return Unexpected{status.error()};
    if (*status) {
      (void)stderr_done.receive_for(settings.stderr_drain_wait);
      return Unexpected{enrich_host_error(host_exited_text(**status), tail)};
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
    if (elapsed >= settings.ready_timeout) {
      (void)kill_job(child);
      return Unexpected{enrich_host_error(host_timeout_text(settings.ready_timeout), tail)};
    }
  }
}

Expected<std::monostate> create_dirs(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return Unexpected{os_error_text(error.value())};
  return std::monostate{};
}

}  // namespace

void write_user_data_file(const std::filesystem::path& user_data_dir, std::string_view name, std::string_view bytes) {
  const std::filesystem::path path = user_data_dir / name;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string host_runtime_json(const std::filesystem::path& web_dist, const std::filesystem::path& sidecar_python,
                              const std::optional<std::filesystem::path>& active_runner,
                              const std::optional<std::filesystem::path>& engine_dir) {
  HostRuntimeFiles files;
  files.web_dist = web_dist;
  const auto existing = [](const std::filesystem::path& path) -> std::optional<std::filesystem::path> {
    if (python_runner::is_existing_file(path)) return path;
    return std::nullopt;
  };
  files.sidecar_python = existing(sidecar_python);
  if (active_runner) files.python = existing(*active_runner);
  if (engine_dir) {
    files.egress_proxy = existing(*engine_dir / kEgressProxy);
    files.spawn_helper = existing(*engine_dir / kSpawnHelper);
  }
  return host_runtime_text(files);
}

Expected<NodeHostLaunch> launch_node_host(App& app, const ProductIdentity& identity,
                                          const HostLaunchSettings& settings) {
  // 1-3: the packaged paths.
  const std::filesystem::path framework_resource_dir = app.resource_dir();
  if (framework_resource_dir.empty()) return Unexpected{std::string(kUnknownPathText)};
  const HostPaths paths = host_paths(strip_verbatim_prefix(framework_resource_dir.native()), identity.flavor);
  const std::optional<std::filesystem::path> sidecar_python = find_sidecar_python(paths.sidecar_runtime_dir);
  if (!sidecar_python) {
    return Unexpected{"packaged Python sidecar runtime is missing under " + path_text(paths.sidecar_runtime_dir)};
  }
  const std::optional<std::string> node_override = env_value("VELMORA_TAURI_NODE");
  const std::filesystem::path node = node_override ? std::filesystem::path(*node_override) : paths.packaged_node;

  // 4: the user data directory and the host's temporary directory.
  const std::optional<std::string> data_override = env_value("VELMORA_USER_DATA_DIR");
  const std::filesystem::path home = app.home_dir();
  if ((!data_override || data_override->empty()) && home.empty()) return Unexpected{std::string(kUnknownPathText)};
  const std::filesystem::path user_data = user_data_dir(identity, data_override, home);
  if (auto made = create_dirs(user_data); !made) return Unexpected{made.error()};
  const std::filesystem::path host_temp = user_data / kHostTempDir;
  if (auto made = create_dirs(host_temp); !made) return Unexpected{made.error()};

  // 5: the runner; a failure has been reported and the host starts without one.
  const auto runner = resolve_host_runner(
      app, HostRunnerInputs{env_value("ORVANTI_PYTHON"), paths.product_dir, paths.engine_dir, user_data, node,
                            *sidecar_python});
  const std::optional<std::filesystem::path> active_runner = runner ? *runner : std::nullopt;

  // 6-8: the spawn.
  write_user_data_file(user_data, kHostSpawnFile, host_spawn_text(node, paths));
  HostEnvironmentInputs env_inputs;
  env_inputs.flavor = identity.flavor;
  env_inputs.web_dist = paths.web_dist;
  env_inputs.user_data_dir = user_data;
  env_inputs.host_temp_dir = host_temp;
  env_inputs.parent_pid = ::getpid();
  env_inputs.sidecar_python = *sidecar_python;
  env_inputs.active_runner = active_runner;
  // The variables name these two only when they exist (any kind of file, unlike host-runtime.json).
  std::error_code ignored;
  if (std::filesystem::exists(paths.egress_proxy, ignored)) env_inputs.egress_proxy = paths.egress_proxy;
  if (std::filesystem::exists(paths.spawn_helper, ignored)) env_inputs.spawn_helper = paths.spawn_helper;
  const ChildCommand command = host_command(node, paths, host_environment(env_inputs));
  auto spawned = spawn_in_job(command, /*kill_on_close=*/true);
  if (!spawned) return Unexpected{"failed to start Node host with " + path_text(node) + ": " + spawned.error()};
  JobChild child = std::move(*spawned);

  // 9-10: the output pipes go to the reader threads.
  UniqueFd out = child.take_stdout();
  if (!out) return Unexpected{"Node host stdout was not piped"};
  UniqueFd err = child.take_stderr();
  if (!err) return Unexpected{"Node host stderr was not piped"};
  auto [ready_sender, ready] = make_channel<ReadyMessage>();
  auto [done_sender, stderr_done] = make_channel<StderrDone>();
  auto tail = std::make_shared<HostOutputTail>();
  HostOutputReader out_reader{std::make_unique<FdByteSource>(std::move(out)), user_data, tail,
                              std::make_shared<ConsoleWriter>(STDOUT_FILENO)};
  HostOutputReader err_reader{std::make_unique<FdByteSource>(std::move(err)), user_data, tail,
                              std::make_shared<ConsoleWriter>(STDERR_FILENO)};
  auto started =
      start_readers(std::move(out_reader), std::move(ready_sender), std::move(err_reader), std::move(done_sender));
  if (!started) return Unexpected{started.error()};

  // 11: readiness.
  auto record = await_ready(app, child, ready, stderr_done, *tail, settings);
  if (!record) return Unexpected{record.error()};

  // 12-13: the files for the host, and the address the window opens.
  auto url = host_url(*record);
  if (!url) return Unexpected{url.error()};
  write_user_data_file(user_data, kHostReadyFile, ready_record_json(*record));
  write_user_data_file(user_data, kHostRuntimeFile,
                       host_runtime_json(paths.web_dist, *sidecar_python, active_runner, paths.engine_dir));
  return NodeHostLaunch{std::move(child), std::move(url->first), std::move(url->second)};
}

Expected<NodeHostLaunch> start_node_host(App& app, const ProductIdentity& identity,
                                         const HostLaunchSettings& settings) {
  auto launch = launch_node_host(app, identity, settings);
  // A launch given up because the application ended is no failure to leave behind.
  if (!launch && !app.has_ended()) {
    // An empty value names no folder (the launch used the home directory's); writing there would
    // put the file in whatever the working directory is.
    if (const auto dir = env_value("VELMORA_USER_DATA_DIR"); dir && !dir->empty()) {
      std::error_code ignored;
      std::filesystem::create_directories(*dir, ignored);
      write_user_data_file(*dir, kHostErrorFile, launch.error());
    }
  }
  return launch;
}

}  // namespace orvanti::desktop::host
