// Check passes, the loop, and installation on request or at exit.
#include "desktop_shell/update/update_controller.h"

#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <string_view>

namespace orvanti::desktop::update {
namespace {

// The whole line in one write, so that lines of different threads never interleave.
void log_failure(std::string_view what, const std::string& error) {
  std::string line = "[updater] ";
  line.append(what).append(" failed: ").append(error).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

UpdateStatus phase_only(std::string phase) { return UpdateStatus{std::move(phase), {}, {}, {}}; }

UpdateStatus error_status(std::optional<std::string> version, std::string error) {
  return UpdateStatus{"error", std::move(version), std::nullopt, truncate_update_message(std::move(error))};
}

// REQUIRES: the check lock is held.
void run_pass(UpdateState& state, const StatusEmitter& emit) {
  if (updates_disabled()) {
    set_update_status(state, emit, phase_only("disabled"));
    return;
  }
  if (has_pending_update(state)) return;
  set_update_status(state, emit, phase_only("checking"));

  auto updater = state.obtain_updater();
  if (!updater) {
    log_failure("initialization", updater.error());
    set_update_status(state, emit, error_status(std::nullopt, updater.error()));
    return;
  }
  auto found = (*updater)->check();
  if (!found) {
    log_failure("check", found.error());
    set_update_status(state, emit, error_status(std::nullopt, found.error()));
    return;
  }
  if (!*found) {
    set_update_status(state, emit, UpdateStatus{"idle", std::nullopt, std::nullopt, kUpToDate});
    return;
  }
  UpdateRecord update = std::move(**found);
  const std::string version = update.version;
  if (updates_disabled()) {
    set_update_status(state, emit, UpdateStatus{"idle", version, std::nullopt, kDevBuildNoInstall});
    return;
  }
  set_update_status(state, emit, UpdateStatus{"downloading", version, 0, std::nullopt});

  ProgressSteps steps;
  auto package = (*updater)->download(update, [&](std::uint64_t length, std::optional<std::uint64_t> total) {
    if (auto percent = steps.on_chunk(length, total)) {
      set_update_status(state, emit, UpdateStatus{"downloading", version, *percent, std::nullopt});
    }
  });
  if (!package) {
    log_failure("download", package.error());
    set_update_status(state, emit, error_status(version, package.error()));
    return;
  }
  state.put_pending(PendingUpdate{std::move(update), std::move(*package), *updater});
  set_update_status(state, emit, UpdateStatus{"ready", version, std::nullopt, std::nullopt});
}

}  // namespace

void check_and_download_update(UpdateState& state, const StatusEmitter& emit) {
  std::lock_guard check(state.check_lock());
  run_pass(state, emit);
}

void start_update_loop(App& app) {
  if (updates_disabled()) return;
  auto state = app.state().try_get<UpdateState>();
  if (!state) return;
  UpdateState* raw = state.get();  // the state joins the loop's thread before it goes away
  state->start_loop(app, [raw](const StatusEmitter& emit) {
    // Nothing may escape the loop's thread; a pass that broke is retried at the next interval.
    try {
      check_and_download_update(*raw, emit);
    } catch (const std::exception& failure) {
      log_failure("check", failure.what());
    }
  });
}

UpdateSnapshot app_release_check(App& app, UpdateState& state) {
  // Waiting for a running pass would hold a worker of the fixed pool for as long as that pass's
  // transfers take, and enough waiting commands would stop every other async command. The
  // running pass's status is the answer instead; its outcome reaches the page as events.
  const StatusEmitter emit = app_emitter(app);
  if (updates_disabled()) {
    // With updates off a pass only reports so, which touches nothing the check lock guards: every
    // command reports it, with its event, however many arrive together.
    set_update_status(state, emit, phase_only("disabled"));
  } else {
    std::unique_lock check(state.check_lock(), std::try_to_lock);
    if (check.owns_lock()) run_pass(state, emit);
  }
  return app_release_snapshot(state);
}

UpdateSnapshot app_release_install(App& app, UpdateState& state) {
  const StatusEmitter emit = app_emitter(app);
  if (updates_disabled()) {
    set_update_status(state, emit, UpdateStatus{"error", std::nullopt, std::nullopt, kDevBuildNoInstall});
    return app_release_snapshot(state);
  }
  std::optional<PendingUpdate> pending = state.take_pending();
  if (!pending) return app_release_snapshot(state);
  const std::string version = pending->update.version;
  set_update_status(state, emit, UpdateStatus{"installing", version, std::nullopt, std::nullopt});

  try {
    // The installer runs on a thread of its own; this worker only waits for its outcome.
    auto outcome = std::async(std::launch::async,
                              [&pending] { return pending->updater->install(pending->update, pending->bytes); });
    VoidResult installed = outcome.get();
    if (installed) {
      app.request_restart();
    } else {
      log_failure("install", installed.error());
      set_update_status(state, emit, error_status(version, installed.error()));
    }
  } catch (const std::exception& failure) {
    set_update_status(state, emit, error_status(version, failure.what()));
  } catch (...) {
    set_update_status(state, emit, error_status(version, "the installation ended without a result"));
  }
  return app_release_snapshot(state);
}

void install_pending_update_on_exit(UpdateState& state) {
  state.stop_loop();
  state.take_pending_holding_lock([](PendingUpdate& pending) {
    VoidResult installed = ok();
    try {
      installed = pending.updater->install(pending.update, pending.bytes);
    } catch (const std::exception& failure) {
      installed = Unexpected{failure.what()};
    }
    if (!installed) log_failure("install", installed.error());
  });
}

}  // namespace orvanti::desktop::update

namespace orvanti::desktop::update {

std::shared_ptr<UpdateState> new_update_state(const std::string& package_version, const UpdaterSettings& settings) {
  auto version = parse_semver(package_version);
  UpdaterConfig config;
  config.endpoints = settings.endpoints;
  config.pubkey = settings.pubkey;
  if (version) config.current_version = *version;
  std::optional<std::string> version_error;
  if (!version) version_error = "the package " + version.error();
  UpdaterFactory factory = [config, version_error](std::shared_ptr<const std::atomic<bool>> cancel)
      -> Expected<std::shared_ptr<Updater>> {
    if (version_error) return Unexpected{*version_error};
    FetchOptions options;
    options.cancel = std::move(cancel);
    return make_https_updater(config, make_curl_fetcher(std::move(options)));
  };
  return std::make_shared<UpdateState>(version ? *version : SemVer{}, std::move(factory));
}

}  // namespace orvanti::desktop::update
