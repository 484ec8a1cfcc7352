// The command dispatcher.
#include "desktop_shell/dispatcher.h"

#include <exception>

#include "desktop_shell/command_args.h"

namespace orvanti::desktop {

// The destructor rejects an invocation that was never answered. answer() checks the flag again, so
// a late race between the two still yields one answer.
Responder::~Responder() {
  if (!answered_.load()) answer(Unexpected{"command ended without an answer"});
}

void Responder::answer(CommandResult outcome) {
  // exchange lets exactly one caller through across threads; a null sink still marks the
  // invocation as answered.
  if (answered_.exchange(true)) return;
  if (sink_) sink_(std::move(outcome));
}

// For example, "foo" gives "Command foo not found".
std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

namespace {

// If reading the argument failed, its error text becomes the rejection and the body never runs.
template <class T, class Body>
CommandResult with_arg(Expected<T> arg, Body body) {
  if (!arg) return Unexpected{arg.error()};
  return body(*arg);
}

// Names are compared in order and the first match runs. A name that matches none of them falls
// through to the not-found rejection.
CommandResult route(App& app, ShellServices& s, std::string_view name, const json::Value& args,
                    const json::RepeatedKeys& repeated) {
  if (name == "ui_get_zoom") return s.ui_get_zoom(app);
  if (name == "ui_set_zoom")
    return with_arg(read_number_arg(args, name, "scale"), [&](double scale) { return s.ui_set_zoom(app, scale); });
  if (name == "ui_set_locale")
    return with_arg(read_text_arg(args, name, "locale"),
                    [&](const std::string& locale) { return s.ui_set_locale(app, locale); });
  if (name == "host_select_directory")
    return with_arg(read_select_directory_options(args, repeated, name, "options"),
                    [&](const SelectDirectoryOptions& o) { return s.host_select_directory(app, o); });
  if (name == "host_save_text_file")
    return with_arg(read_save_text_file_options(args, repeated, name, "options"),
                    [&](const SaveTextFileOptions& o) { return s.host_save_text_file(app, o); });
  if (name == "host_capture_screenshot")
    return with_arg(read_screenshot_image(args, repeated, name, "image"),
                    [&](const ScreenshotImage& image) { return s.host_capture_screenshot(app, image); });
  if (name == "python_runner_snapshot") return s.python_runner_snapshot(app);
  if (name == "python_runner_cancel") return s.python_runner_cancel(app);
  if (name == "python_runner_restart") return s.python_runner_restart(app);
  if (name == "python_runner_pick_local") return s.python_runner_pick_local(app);
  if (name == "python_runner_use_default") return s.python_runner_use_default(app);
  if (name == "python_runner_download")
    return with_arg(read_optional_text_arg(args, name, "url"),
                    [&](const std::optional<std::string>& url) { return s.python_runner_download(app, url); });
  if (name == "python_runner_use_local")
    return with_arg(read_text_arg(args, name, "path"),
                    [&](const std::string& path) { return s.python_runner_use_local(app, path); });
  if (name == "app_release_snapshot") return s.app_release_snapshot(app);
  if (name == "app_release_check") return s.app_release_check(app);
  if (name == "app_release_install") return s.app_release_install(app);
  return Unexpected{not_found_text(name)};
}

// The bodies that answer through a reply; false for every other name.
bool start_replying(App& app, ShellServices& s, std::string_view name, const std::shared_ptr<Responder>& responder) {
  // Each reply holds a reference to the responder, which keeps it alive until the clipboard read
  // answers. If the reply is dropped unanswered, the last reference's release makes the destructor
  // reject.
  auto reply = [responder](CommandResult outcome) { responder->answer(std::move(outcome)); };
  if (name == "host_read_clipboard") {
    s.host_read_clipboard(app, reply);
  } else if (name == "host_read_clipboard_text") {
    s.host_read_clipboard_text(app, reply);
  } else {
    return false;
  }
  return true;
}

// Runs the body of `command` and answers through `responder`, now or (for a replying body) later.
void run_command(App& app, ShellServices& services, std::string_view command, const json::Value& args,
                 const json::RepeatedKeys& repeated_keys, const std::shared_ptr<Responder>& responder) {
  // A body's exception must not unwind into the toolkit's callbacks or a worker: it rejects instead.
  try {
    // Replying commands are tried first. When one starts, nothing is answered here, because the
    // reply answers later.
    if (!start_replying(app, services, command, responder))
      responder->answer(route(app, services, command, args, repeated_keys));
  } catch (const std::exception& error) {
    // Only std::exception is caught. If a replying body had already answered before it threw, this
    // second answer is ignored.
    responder->answer(Unexpected{std::string(error.what())});
  }
}

}  // namespace

bool invoke_command(App& app, ShellServices& services, TaskRunner& tasks, Invocation invocation) {
  const CommandInfo* info = find_command(invocation.command);
  // An unknown name returns false and leaves the responder untouched, so the caller decides how to
  // answer.
  if (info == nullptr) return false;
  if (info->kind == CommandKind::sync) {
    // Sync commands run inline, on the thread that called invoke_command.
    run_command(app, services, info->name, invocation.args, invocation.repeated_keys, invocation.responder);
    return true;
  }
  // A separate copy is kept because the failure path below needs the responder after the lambda
  // has taken its own. app and services are captured by reference, so they must outlive the task.
  auto responder = invocation.responder;
  const bool spawned = tasks.spawn(
      [&app, &services, name = info->name, args = std::move(invocation.args),
       repeated = std::move(invocation.repeated_keys), responder]() {
        run_command(app, services, name, args, repeated, responder);
      });
  // If no task could start, the body never runs, so the invocation is rejected here. The function
  // still returns true because the name was found.
  if (!spawned) responder->answer(Unexpected{"the application is shutting down"});
  return true;
}

}  // namespace orvanti::desktop
