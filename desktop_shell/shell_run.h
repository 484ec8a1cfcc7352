// The shell run: turns the built-in context and the product identity into a running application,
// reacts to run events and to a second launch. run_shell, on_run_event, on_second_instance and
// reveal_main_window run on the main thread; REVEAL_PENDING is shared with the start-up thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "desktop_shell/app.h"
#include "desktop_shell/app_context.h"
#include "desktop_shell/commands.h"
#include "desktop_shell/dispatcher.h"
#include "desktop_shell/product_identity.h"

namespace orvanti::desktop {

// True when a second launch asked to see the window before "main" existed. The writer exchanges in
// true; the start-up thread exchanges in false after creating "main" and reveals on the old value.
extern std::atomic<bool> REVEAL_PENDING;

// How the event loop ended.
struct RunOutcome {
  int code = 0;
  bool restart = false;
  // Set when the setup hook failed; the loop then ends at once.
  std::optional<std::string> setup_error;
};

using SetupHook = std::function<VoidResult(App&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;
using SecondInstanceHandler = std::function<void(App&, const std::vector<std::string>& args, const std::string& cwd)>;
// Called for an own command that the access control admitted; false when the name is unknown.
using InvokeHandler = std::function<bool(App&, Invocation)>;

// A built application that can run its event loop (main thread only).
class RunnableApp : public App {
 public:
  // Runs the setup hook once the loop has started, then delivers the ready event and every later
  // run event to `handler`; returns when the loop ends.
  virtual RunOutcome run(RunEventHandler handler) = 0;
};

// What the shell registers before building. Main thread only.
class AppBuilder {
 public:
  virtual ~AppBuilder() = default;
  virtual ManagedState& state() = 0;
  virtual void on_second_instance(SecondInstanceHandler handler) = 0;
  virtual void invoke_handler(InvokeHandler handler) = 0;
  virtual void setup(SetupHook hook) = 0;
  // Fails with the framework's text.
  virtual Expected<std::unique_ptr<RunnableApp>> build(AppContext context) = 0;
};

// How the process should end after run_shell.
struct ShellExit {
  int code = 0;
  bool restart = false;
};

// Registers the services' state, the second-instance callback, the dispatcher and `setup`, builds
// the application and runs it. Build and setup failures are written to stderr and end with 101.
// `make_setup` receives the identity (moved) and returns the setup hook.
ShellExit run_shell(AppBuilder& builder, ShellServices& services, AppContext context, ProductIdentity identity,
                    std::function<SetupHook(ProductIdentity)> make_setup);

void on_run_event(App& app, ShellServices& services, const RunEvent& event);
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);
void reveal_main_window(App& app);

}  // namespace orvanti::desktop
