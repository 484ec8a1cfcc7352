// The start-up thread, the navigation guard and the host's state until exit.
#include "desktop_shell/host/host_boot.h"

#include <cstdio>

#include "desktop_shell/shell_run.h"

namespace orvanti::desktop::host {
namespace {

std::uint32_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

bool names_store_already_owned(const std::string& error) {
  return error.find("StoreAlreadyOwnedError") != std::string::npos ||
         error.find("store already owned") != std::string::npos;
}

}  // namespace

NodeHostState::~NodeHostState() { stop_node_host(*this); }

bool NodeHostState::adopt(JobChild process) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_ && !process_) {
      process_.emplace(std::move(process));
      return true;
    }
  }
  // Refused: closing the kill-on-close job ends the host and everything it started.
  (void)kill_job(process);
  (void)wait_job(process);
  return false;
}

void stop_node_host(NodeHostState& state) {
  std::lock_guard lock(state.mutex_);
  state.stopped_ = true;
  if (!state.process_) return;
  JobChild process = std::move(*state.process_);
  state.process_.reset();
  (void)kill_job(process);
  (void)wait_job(process);
  // Leaving this scope closes the job and its handles, under the lock, so that a caller that
  // finds the state empty knows the host has ended.
}

std::string ascii_origin(const UrlOrigin& origin) {
  std::string out = origin.scheme + "://" + origin.host;
  if (origin.port != default_port(origin.scheme)) out += ":" + std::to_string(origin.port);
  return out;
}

std::string ascii_origin(std::string_view url) {
  // A blob URL's origin is that of the URL it wraps, when that is an http or https URL.
  if (url.size() > 5 && (url.substr(0, 5) == "blob:" || url.substr(0, 5) == "BLOB:")) {
    auto inner = url_origin(url.substr(5));
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return ascii_origin(*inner);
    return "null";
  }
  auto origin = url_origin(url);
  // Only the special schemes with a host have a tuple origin; file: is opaque here as well.
  if (!origin || origin->scheme == "file" || default_port(origin->scheme) == 0) return "null";
  return ascii_origin(*origin);
}

bool allow_navigation(std::string_view host_origin, std::string_view target_url) {
  // An opaque origin equals no other, not even another one that serializes as "null".
  const std::string target = ascii_origin(target_url);
  return target != "null" && target == host_origin;
}

MessageDialog start_failure_dialog(const std::string& display_name, const std::string& error) {
  MessageDialog dialog;
  dialog.buttons = MessageButtons::ok;
  if (names_store_already_owned(error)) {
    dialog.title = display_name + " 无法再开一个";
    dialog.kind = MessageKind::warning;
    dialog.text = "再打开一次" + display_name +
                  "时，会回到已经打开的窗口。\n\n这次没有回到那个窗口，是因为本地数据库正被另一个进程占用。"
                  "如果终端里还在跑 pnpm dev:bs，先在那个终端按 Ctrl+C 停掉，再重新打开" +
                  display_name + "。\n\n重新启动后的开发服务会使用单独的数据目录，之后可以和桌面版同时开。";
  } else {
    dialog.title = display_name + " 无法启动";
    dialog.kind = MessageKind::error;
    dialog.text = error;
  }
  return dialog;
}

MessageDialog window_failure_dialog(const std::string& display_name, const std::string& error) {
  MessageDialog dialog;
  dialog.title = display_name + " 无法启动";
  dialog.kind = MessageKind::error;
  dialog.buttons = MessageButtons::ok;
  dialog.text = error;
  return dialog;
}

void exit_after_fatal_dialog(App& app, MessageDialog dialog) {
  // After the loop's end nobody would see the dialog, and the exit code is settled.
  if (app.has_ended()) return;
  auto show_then_exit = [&app, dialog = std::move(dialog)] {
    (void)app.dialogs().message(dialog);  // however it was closed; at once after the loop's end
    app.request_exit(1);
  };
  if (!app.spawn_detached("fatal-dialog", show_then_exit)) {
    // Without a thread of its own the dialog still has to be shown before the exit.
    show_then_exit();
  }
}

namespace {

// Builds "main" on `url`, kept on `host_origin`, then runs the start-up steps that follow it.
void open_main(App& app, const ProductIdentity& identity, const std::string& url, const std::string& host_origin,
               const BootSteps& steps) {
  WindowOptions options;
  options.label = "main";
  options.url = url;
  options.title = identity.display_name;
  options.inner_width = kMainInnerWidth;
  options.inner_height = kMainInnerHeight;
  options.min_width = kMainMinWidth;
  options.min_height = kMainMinHeight;
  options.navigation_guard = [host_origin](std::string_view target) {
    return allow_navigation(host_origin, target);
  };
  auto window = app.create_window(std::move(options));
  if (!window) {
    // A registered host stays registered; the exit work stops it.
    exit_after_fatal_dialog(app, window_failure_dialog(identity.display_name, window.error()));
    return;
  }

  if (steps.restore_zoom) steps.restore_zoom(app);
  if (REVEAL_PENDING.exchange(false)) reveal_main_window(app);
  if (steps.check_python_runner_at_startup) steps.check_python_runner_at_startup(app);
  if (steps.start_update_loop) steps.start_update_loop(app);
}

}  // namespace

void host_boot_thread(App& app, const ProductIdentity& identity, const BootSteps& steps) {
  auto launch = steps.start_node_host(app, identity);
  if (!launch) {
    exit_after_fatal_dialog(app, start_failure_dialog(identity.display_name, launch.error()));
    return;
  }

  auto state = app.state().try_get<NodeHostState>();
  if (!state) {
    (void)app.state().manage(std::make_shared<NodeHostState>());
    state = app.state().try_get<NodeHostState>();
  }
  // Refused when the application is exiting already (the host is stopped then) or, which a single
  // start-up thread never does, when a host is registered already.
  if (!state->adopt(std::move(launch->process))) return;
  open_main(app, identity, launch->url, ascii_origin(launch->origin), steps);
}

}  // namespace orvanti::desktop::host
