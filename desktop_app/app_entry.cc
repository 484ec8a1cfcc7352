// The process entry: identity, the built-in context on its own thread, the single-instance guard
// (before any display is opened) and the shell run on the GTK layer with the setup hook.
#include "desktop_app/app_entry.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "desktop_app/app_services.h"
#include "desktop_app/builtin_context.h"
#include "desktop_shell/gtk/gtk_app.h"
#include "desktop_shell/host/job_child.h"
#include "desktop_shell/menu.h"
#include "desktop_shell/product_identity.h"
#include "desktop_shell/shell_run.h"
#include "desktop_shell/single_instance.h"

#ifndef VELMORA_PROJECT_DIR
#error "the build must define VELMORA_PROJECT_DIR"
#endif

namespace orvanti::desktop {
namespace {

constexpr int kFailureStatus = 101;

struct ContextJob {
  EmbeddedAssetTable assets;
  std::function<AppContext(EmbeddedAssetTable)> build;
  std::optional<AppContext> context;
  std::string failure;
};

void* context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  // No exception may leave a thread started through the C API.
  try {
    job->context = job->build(std::move(job->assets));
  } catch (const std::exception& error) {
    job->failure = error.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  if (!job->context) std::fprintf(stderr, "thread 'app-context' failed: %s\n", job->failure.c_str());
  return nullptr;
}

// The setup hook: the menu, the UI state and the start-up thread, with the services' steps.
SetupHook make_setup(AppServices& services, ProductIdentity identity) {
  return [identity = std::move(identity), setup = services.shell_setup()](App& app) {
    return setup_shell(identity, app, setup);
  };
}

}  // namespace

Expected<AppContext> create_context_on_thread(EmbeddedAssetTable assets,
                                              std::function<AppContext(EmbeddedAssetTable)> build) {
  ContextJob job{std::move(assets), std::move(build), std::nullopt, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextThreadStack);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, &context_thread, &job);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    return Unexpected{std::string("unable to create thread with 8MiB stack: ") + std::strerror(error)};
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) return Unexpected{job.failure};
  return std::move(*job.context);
}

int app_main(int argc, char** argv, const ContextBuilder& build) {
  // Before any thread starts and before the first message: a console or pipe whose reader has gone
  // fails a write with EPIPE instead of ending the application.
  host::ignore_sigpipe();
  // Before anything can replace the file: an update installed during the run replaces it, and the
  // restart that follows must start the file that then stands at this path.
  const std::filesystem::path program = current_program_path();
  auto identity = make_product_identity(VELMORA_PROJECT_DIR);
  if (!identity) {
    std::fprintf(stderr, "%s\n", identity.error().c_str());
    return kFailureStatus;
  }
  auto context = create_context_on_thread(make_embedded_assets(), build);
  if (!context) {
    if (context.error().starts_with("unable to create thread")) {
      std::fprintf(stderr, "%s\n", context.error().c_str());
    } else {
      std::fprintf(stderr, "the application context failed during its creation\n");
    }
    return kFailureStatus;
  }

  std::vector<std::string> args(argv, argv + argc);
  std::unique_ptr<PrimaryInstance> primary;
  auto dir = single_instance_dir(context->identifier);
  if (!dir) {
    std::fprintf(stderr, "[single-instance] %s; running without the guard\n", dir.error().c_str());
  } else {
    std::error_code cwd_error;
    const std::string cwd = std::filesystem::current_path(cwd_error).string();
    auto claim = claim_single_instance(*dir, context->identifier, LaunchRequest{args, cwd});
    if (!claim) {
      std::fprintf(stderr, "[single-instance] %s\n", claim.error().c_str());
      return 1;
    }
    if (std::holds_alternative<HandedOver>(*claim)) return 0;
    primary = std::move(std::get<std::unique_ptr<PrimaryInstance>>(*claim));
  }

  GtkAppBuilder builder(std::move(primary));
  AppServices services(*context);
  const ShellExit exit =
      run_shell(builder, services, std::move(*context), std::move(*identity),
                [&services](ProductIdentity moved) { return make_setup(services, std::move(moved)); });
  if (exit.restart) {
    std::fprintf(stderr, "%s\n", restart_current_process(program, args).c_str());
    return 1;
  }
  return exit.code;
}

}  // namespace orvanti::desktop
