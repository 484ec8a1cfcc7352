/*
 * Tests run_shell, on_run_event and on_second_instance against fakes instead of a real framework.
 * FakeBuilder keeps the handlers the shell registers and hands its FakeRunnable to run_shell at
 * build time. FakeRunnable then runs the setup hook, sends the ready event and a scripted list of
 * events to the shell's handler, and stops at the first exit request. RecordingExitServices notes
 * which exit work ran and leaves a marker in the managed state. The second-instance tests share
 * the global REVEAL_PENDING, so each one clears it before it starts.
 */
#include "desktop_shell/shell_run.h"

#include <gtest/gtest.h>

#include <future>

#include "desktop_shell/testing/fake_app.h"
#include "desktop_shell/testing/waiting.h"

namespace orvanti::desktop {
namespace {

AppContext context_named(std::string name) {
  AppContext context;
  context.product_name = std::move(name);
  return context;
}

// The Marker it registers lets a test see two things: that registration happened before the build,
// and that the state still exists after the loop. Only stop_node_host and
// install_pending_update_on_exit are overridden, so calls never lists end_clipboard_reads.
class RecordingExitServices : public UnavailableServices {
 public:
  struct Marker {};
  void register_managed_state(ManagedState& state) override { state.manage(std::make_shared<Marker>()); }
  void stop_node_host(App&) override { calls.push_back("stop_node_host"); }
  void install_pending_update_on_exit(App&) override { calls.push_back("install_pending_update_on_exit"); }
  std::vector<std::string> calls;
};

// A framework stand-in: build fails on request; run calls the setup hook, then delivers the ready
// event and the scripted events, and ends with the first exit request's code. The loop has ended
// when run returns.
class FakeRunnable : public testing::BasicFakeApp<RunnableApp> {
 public:
  // end_loop is called only after run_loop has returned, on the setup-failure path as well as the
  // normal one.
  RunOutcome run(RunEventHandler handler) override {
    RunOutcome outcome = run_loop(handler);
    this->end_loop();
    return outcome;
  }
  // The order matters. on_destroy first releases any detached work waiting on it, then
  // join_detached waits for that work, and only then are exit_requests copied. This way a request
  // the work makes after the loop still appears in exit_log.
  ~FakeRunnable() override {
    if (on_destroy) on_destroy();
    this->join_detached();
    if (exit_log != nullptr) *exit_log = this->exit_requests;
  }
  SetupHook setup_;
  std::vector<RunEvent> script;
  // run_shell destroys the application before it returns: the exit requests are copied here.
  std::vector<int>* exit_log = nullptr;
  std::function<void()> on_destroy;  // first thing in the destruction

 private:
  // A failed setup returns code 0 with its message and sends no ready event. For example, with the
  // script {"other","main"}: "other" asks for nothing, "main" asks for 0, so ExitRequestedEvent{0}
  // is sent and the outcome's code is 0. A script with no exit request ends with a default
  // outcome.
  RunOutcome run_loop(const RunEventHandler& handler) {
    if (setup_) {
      auto done = setup_(*this);
      if (!done) return RunOutcome{0, false, done.error()};
    }
    handler(*this, ReadyEvent{});
    for (const RunEvent& event : script) {
      handler(*this, event);
      if (!this->exit_requests.empty()) {
        handler(*this, ExitRequestedEvent{this->exit_requests.front()});
        return RunOutcome{this->exit_requests.front(), this->restart_requested, std::nullopt};
      }
    }
    return RunOutcome{};
  }
};

// state() and setup() reach into `app`, and a successful build moves `app` out, so both must be
// called before build. A failed build leaves `app` with the builder.
class FakeBuilder : public AppBuilder {
 public:
  ManagedState& state() override { return app->state(); }
  void on_second_instance(SecondInstanceHandler handler) override { second_instance = std::move(handler); }
  void invoke_handler(InvokeHandler handler) override { invoke = std::move(handler); }
  void setup(SetupHook hook) override { app->setup_ = std::move(hook); }
  Expected<std::unique_ptr<RunnableApp>> build(AppContext context) override {
    built_with = context.product_name;
    state_seen_at_build = app->state().try_get<RecordingExitServices::Marker>() != nullptr;
    if (build_error) return Unexpected{*build_error};
    return std::unique_ptr<RunnableApp>(std::move(app));
  }
  std::unique_ptr<FakeRunnable> app = std::make_unique<FakeRunnable>();
  std::optional<std::string> build_error;
  SecondInstanceHandler second_instance;
  InvokeHandler invoke;
  std::string built_with;
  bool state_seen_at_build = false;
};

ProductIdentity identity() { return *make_product_identity("/repo/desktop_app"); }

SetupHook succeed(ProductIdentity) {
  return [](App&) { return ok(); };
}

// The name in the message is the identity's display_name, not the context's product name; the two
// are both "Nuvari" here.
TEST(RunShell, ABuildFailureStopsWithTheBuildMessageAnd101) {
  FakeBuilder builder;
  builder.build_error = "cannot open the display";
  RecordingExitServices services;
  ::testing::internal::CaptureStderr();
  const ShellExit exit = run_shell(builder, services, context_named("Nuvari"), identity(), succeed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "failed to build Nuvari desktop host: cannot open the display\n");
  EXPECT_EQ(exit.code, 101);
  EXPECT_TRUE(builder.state_seen_at_build) << "managed state is registered before the build";
}

// The hook's error comes back as RunOutcome::setup_error, which run_shell turns into the message
// and status 101.
TEST(RunShell, ASetupFailureStopsWithTheSetupMessageAnd101) {
  FakeBuilder builder;
  RecordingExitServices services;
  ::testing::internal::CaptureStderr();
  const ShellExit exit = run_shell(builder, services, AppContext{}, identity(), [](ProductIdentity) -> SetupHook {
    return [](App&) -> VoidResult { return Unexpected{"menu could not be built"}; };
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to setup app: error encountered during setup hook: menu could not be built\n");
  EXPECT_EQ(exit.code, 101);
}

// Destroying "other" asks for nothing, while destroying "main" asks for code 0. That request then
// runs the exit work in order, and make_setup receives the moved identity.
TEST(RunShell, ClosingMainEndsWithCodeZeroAfterTheExitWork) {
  FakeBuilder builder;
  builder.app->script = {WindowDestroyedEvent{"other"}, WindowDestroyedEvent{"main"}};
  std::vector<int> exit_requests;
  builder.app->exit_log = &exit_requests;
  RecordingExitServices services;
  std::string setup_saw;
  const ShellExit exit = run_shell(builder, services, context_named("Nuvari"), identity(),
                                   [&](ProductIdentity moved) -> SetupHook {
                                     setup_saw = moved.display_name;
                                     return [](App&) { return ok(); };
                                   });
  EXPECT_EQ(exit.code, 0);
  EXPECT_FALSE(exit.restart);
  EXPECT_EQ(setup_saw, "Nuvari");
  EXPECT_EQ(builder.built_with, "Nuvari");
  EXPECT_EQ(services.calls, (std::vector<std::string>{"stop_node_host", "install_pending_update_on_exit"}));
  EXPECT_EQ(exit_requests, std::vector<int>{0}) << "only the destruction of main asks to exit";
  ASSERT_TRUE(builder.second_instance);
  ASSERT_TRUE(builder.invoke);
}

// A start-up thread may still be at work when the loop ends (a quit while the host starts): the
// application it holds must stay whole until it returns, and every call it makes then fails at once.
TEST(RunShell, DetachedWorkThatOutlivesTheLoopStillFindsTheApplicationWhole) {
  FakeBuilder builder;
  builder.app->script = {WindowDestroyedEvent{"main"}};
  std::promise<void> destruction_began;
  builder.app->on_destroy = [&] { destruction_began.set_value(); };
  RecordingExitServices services;
  // posted starts true and answer starts closed, so the expected false and ok values can only come
  // from the calls the work actually makes.
  struct Seen {
    bool ended = false;
    bool posted = true;
    bool state_found = false;
    MessageAnswer answer = MessageAnswer::closed;
    bool returned = false;
  } seen;
  const ShellExit exit =
      run_shell(builder, services, AppContext{}, identity(), [&](ProductIdentity) -> SetupHook {
        return [&](App& app) -> VoidResult {
          // The future is shared and captured by value, so the detached work waits on its own
          // copy.
          return app.spawn_detached("start-up", [&app, &seen, began = destruction_began.get_future().share()] {
            seen.ended = testing::wait_until([&app] { return app.has_ended(); });
            // This wait is released by on_destroy, so every call below runs after the loop has
            // ended but before the application is torn down.
            began.wait();  // run_shell is destroying the application now
            seen.posted = app.post_to_main([] {});
            seen.state_found = app.state().try_get<RecordingExitServices::Marker>() != nullptr;
            seen.answer = app.dialogs().message(MessageDialog{"late", "shown after the end", {}, {}, {}});
            app.request_exit(1);
            seen.returned = true;
          });
        };
      });
  // The outcome was fixed when "main" was destroyed; the later request_exit(1) reaches only the
  // fake's own list.
  EXPECT_EQ(exit.code, 0) << "an exit asked for after the loop's end changes nothing";
  // No wait here: the application's destruction, inside run_shell, waited for the work.
  EXPECT_TRUE(seen.returned);
  EXPECT_TRUE(seen.ended);
  EXPECT_FALSE(seen.posted) << "nothing is posted to a loop that has ended";
  EXPECT_TRUE(seen.state_found) << "the managed state lives until the work has returned";
  EXPECT_EQ(seen.answer, MessageAnswer::ok);
}

// Neither the ready event nor a non-main destruction has any effect. An exit request with code 1
// runs the same exit work as one with code 0.
TEST(OnRunEvent, OnlyMainsDestructionRequestsExitAndEveryExitRequestRunsTheExitWorkInOrder) {
  testing::FakeApp app;
  RecordingExitServices services;
  on_run_event(app, services, ReadyEvent{});
  on_run_event(app, services, WindowDestroyedEvent{"settings"});
  EXPECT_TRUE(app.exit_requests.empty());
  EXPECT_TRUE(services.calls.empty());
  on_run_event(app, services, WindowDestroyedEvent{"main"});
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});
  on_run_event(app, services, ExitRequestedEvent{1});
  EXPECT_EQ(services.calls, (std::vector<std::string>{"stop_node_host", "install_pending_update_on_exit"}));
}

// FakeApp has no "main", so both lookups fail: the flag is left set and nothing is posted. It is
// cleared afterwards so later tests start clean.
TEST(SecondInstance, BeforeMainExistsOnlyTheRevealIsLeftPending) {
  REVEAL_PENDING = false;
  testing::FakeApp app;
  on_second_instance(app, {"--flag"}, "/tmp");
  EXPECT_TRUE(REVEAL_PENDING.load());
  EXPECT_EQ(app.run_posted(), 0u);
  REVEAL_PENDING = false;
}

// The start-up thread creates "main" and takes the flag just after the second launch looked for it.
class RacingStartUp : public testing::FakeApp {
 public:
  // The first lookup returns "none" but first plays the start-up thread: it creates "main" and
  // takes the flag, which is still false at that moment, so it reveals nothing. on_second_instance
  // then sets the flag, finds "main" on its second lookup, takes the flag back and reveals exactly
  // once.
  std::shared_ptr<Window> get_window(const std::string& label) override {
    if (++lookups == 1) {
      auto none = testing::FakeApp::get_window(label);
      WindowOptions options;
      options.label = "main";
      (void)create_window(std::move(options));
      if (REVEAL_PENDING.exchange(false)) reveal_main_window(*this);
      return none;
    }
    return testing::FakeApp::get_window(label);
  }
  int lookups = 0;
};

TEST(SecondInstance, ARevealAskedJustAsMainAppearsIsNotLost) {
  REVEAL_PENDING = false;
  RacingStartUp app;
  on_second_instance(app, {}, "");
  ASSERT_TRUE(app.windows.count("main"));
  EXPECT_EQ(app.windows["main"]->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_FALSE(REVEAL_PENDING.load());
}

// The failing unminimize does not stop show and focus. The posted reveal runs only when run_posted
// drains it, which is why the three calls appear a second time.
TEST(SecondInstance, WithMainPresentItIsRevealedNowAndOnceMoreFromTheMainThread) {
  REVEAL_PENDING = false;
  testing::FakeApp app;
  ASSERT_TRUE(app.create_window(WindowOptions{"main", "", "", 1, 1, 0, 0, {}}));
  auto main = app.windows["main"];
  main->failing = {"unminimize"};
  on_second_instance(app, {}, "");
  EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_EQ(app.run_posted(), 1u);
  EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimize", "show", "focus", "unminimize", "show", "focus"}));
  EXPECT_FALSE(REVEAL_PENDING.load());
}

}  // namespace
}  // namespace orvanti::desktop
