// The application on GTK 3 and WebKitGTK 4.1: the builder the shell registers with, the running
// application (managed state, main loop, windows, dialogs, exit and restart) and the watch that
// receives second launches. The loop and every GTK/WebKit call run on the main thread (asserted);
// App methods marked "any thread" marshal through the main queue.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop_shell/app_context.h"
#include "desktop_shell/gtk/glib_main_queue.h"
#include "desktop_shell/shell_run.h"
#include "desktop_shell/single_instance.h"

namespace orvanti::desktop {

class GtkApp;

class GtkAppBuilder : public AppBuilder {
 public:
  // `instance` is the single-instance guard claimed before any display was opened; it is watched
  // for later launches once the loop runs. May be null (no guard).
  explicit GtkAppBuilder(std::unique_ptr<PrimaryInstance> instance);
  ~GtkAppBuilder() override;

  ManagedState& state() override { return *state_; }
  void on_second_instance(SecondInstanceHandler handler) override { second_instance_ = std::move(handler); }
  void invoke_handler(InvokeHandler handler) override { invoke_ = std::move(handler); }
  void setup(SetupHook hook) override { setup_ = std::move(hook); }
  // Opens the display; fails with the toolkit's reason when it cannot.
  Expected<std::unique_ptr<RunnableApp>> build(AppContext context) override;

 private:
  std::unique_ptr<PrimaryInstance> instance_;
  std::unique_ptr<ManagedState> state_;
  SecondInstanceHandler second_instance_;
  InvokeHandler invoke_;
  SetupHook setup_;
};

// The running program's file, read once at start-up: an update that replaces the file later
// leaves the running image unlinked, and the kernel's name for it then no longer leads to the
// file that stands at the path. Empty when it cannot be read.
std::filesystem::path current_program_path();

// Replaces the process image with a fresh start of `program` (as current_program_path gave it at
// start-up) with `argv`. The web view's helper processes of this image are ended and reaped first:
// they are children of this process id, which the new image keeps, and nothing there knows them.
// Falls back to the running image when `program` cannot be executed. Returns only when both
// fail, with the reason. Main thread, after the loop has ended and the application is destroyed.
std::string restart_current_process(const std::filesystem::path& program, const std::vector<std::string>& argv);

}  // namespace orvanti::desktop
