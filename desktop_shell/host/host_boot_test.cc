#include "desktop_shell/host/host_boot.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "desktop_shell/shell_run.h"
#include "desktop_shell/testing/fake_app.h"
#include "desktop_shell/testing/waiting.h"

namespace orvanti::desktop::host {
namespace {

using desktop::testing::FakeApp;
using desktop::testing::wait_until;

TEST(AllowNavigation, KeepsMainOnTheHostsOriginOnly) {
  const std::string origin = "http://127.0.0.1:5173";
  const struct {
    const char* target;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:5173/", true},
      {"http://127.0.0.1:5173/chat/42?x=1#top", true},
      {"HTTP://127.0.0.1:5173/upper", true},
      {"http://user@127.0.0.1:5173/", true},
      {"blob:http://127.0.0.1:5173/4f1c", true},
      {"http://2130706433:5173/", true},  // the same address, as browsers read it
      {"http://127.0.0.1:5174/", false},
      {"http://127.0.0.1/", false},
      {"https://127.0.0.1:5173/", false},
      {"ws://127.0.0.1:5173/", false},
      {"http://localhost:5173/", false},
      {"http://127.0.0.1.evil.example:5173/", false},
      {"http://127.0.0.1:5173@evil.example/", false},
      {"about:blank", false},
      {"data:text/html,hi", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"blob:null/4f1c", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allow_navigation(origin, c.target), c.allowed) << c.target;

  // On port 80 the origin carries no port, and an explicit :80 is the same origin.
  const std::string on_80 = ascii_origin(UrlOrigin{"http", "127.0.0.1", 80});
  EXPECT_EQ(on_80, "http://127.0.0.1");
  EXPECT_TRUE(allow_navigation(on_80, "http://127.0.0.1:80/x"));
  EXPECT_TRUE(allow_navigation(on_80, "http://127.0.0.1/x"));
  EXPECT_FALSE(allow_navigation(on_80, "http://127.0.0.1:8080/x"));
  EXPECT_EQ(ascii_origin(std::string_view("about:blank")), "null");
  EXPECT_FALSE(allow_navigation("null", "about:blank"));
}

TEST(StartFailureDialog, AStoreHeldElsewhereGetsItsOwnWarning) {
  const MessageDialog plain = start_failure_dialog("Nuvari", "Node host exited before reporting readiness: exit code: 3");
  EXPECT_EQ(plain.title, "Nuvari 无法启动");
  EXPECT_EQ(plain.kind, MessageKind::error);
  EXPECT_EQ(plain.text, "Node host exited before reporting readiness: exit code: 3");

  for (const char* error : {"Node host exited before reporting readiness: StoreAlreadyOwnedError: x",
                            "failed to start: store already owned by pid 7"}) {
    const MessageDialog owned = start_failure_dialog("Nuvari", error);
    EXPECT_EQ(owned.title, "Nuvari 无法再开一个") << error;
    EXPECT_EQ(owned.kind, MessageKind::warning);
    EXPECT_TRUE(owned.text.starts_with("再打开一次Nuvari时，会回到已经打开的窗口。\n\n"));
    EXPECT_NE(owned.text.find("再重新打开Nuvari。\n\n"), std::string::npos);
    EXPECT_EQ(owned.text.find("store already owned"), std::string::npos);
  }
  // The test is case-sensitive.
  EXPECT_EQ(start_failure_dialog("Nuvari", "Store Already Owned").kind, MessageKind::error);
  EXPECT_EQ(window_failure_dialog("Nuvari", "no display").title, "Nuvari 无法启动");
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// A stand-in host: a process that runs until it is killed, inside a kill-on-close job.
Expected<NodeHostLaunch> sleeping_host() {
  ChildCommand command;
  command.program = "/bin/sleep";
  command.args = {"600"};
  auto child = spawn_in_job(command, true);
  if (!child) return Unexpected{child.error()};
  return NodeHostLaunch{std::move(*child), "http://127.0.0.1:5173/", UrlOrigin{"http", "127.0.0.1", 5173}};
}

class BootTest : public ::testing::Test {
 protected:
  void TearDown() override { REVEAL_PENDING.store(false); }

  BootSteps steps() {
    BootSteps boot;
    boot.start_node_host = [this](App&, const ProductIdentity&) -> Expected<NodeHostLaunch> {
      auto launch = sleeping_host();
      if (launch) host_pid_ = launch->process.pid();
      return launch;
    };
    boot.restore_zoom = [this](App&) { log_.push_back("restore_zoom"); };
    boot.check_python_runner_at_startup = [this](App&) { log_.push_back("runner prompt"); };
    boot.start_update_loop = [this](App&) { log_.push_back("update loop"); };
    return boot;
  }

  FakeApp app_;
  ProductIdentity identity_{"nuvari", "Nuvari", ".nuvari", "/repo"};
  pid_t host_pid_ = -1;
  std::vector<std::string> log_;
};

TEST_F(BootTest, OpensMainOnTheHostThenRunsTheStartUpStepsAndStopsTheHostOnce) {
  REVEAL_PENDING.store(true);  // a second launch asked while the host was starting
  host_boot_thread(app_, identity_, steps());

  ASSERT_TRUE(app_.windows.count("main"));
  const WindowOptions& options = app_.window_options.at("main");
  EXPECT_EQ(options.url, "http://127.0.0.1:5173/");
  EXPECT_EQ(options.title, "Nuvari");
  EXPECT_EQ(options.inner_width, 1200);
  EXPECT_EQ(options.inner_height, 800);
  EXPECT_EQ(options.min_width, 900);
  EXPECT_EQ(options.min_height, 650);
  ASSERT_TRUE(options.navigation_guard);
  EXPECT_TRUE(options.navigation_guard("http://127.0.0.1:5173/other"));
  EXPECT_FALSE(options.navigation_guard("http://127.0.0.1:5174/"));
  EXPECT_EQ(log_, (std::vector<std::string>{"restore_zoom", "runner prompt", "update loop"}));
  EXPECT_EQ(app_.windows.at("main")->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_FALSE(REVEAL_PENDING.load());
  EXPECT_TRUE(app_.exits().empty());

  auto state = app_.state().try_get<NodeHostState>();
  ASSERT_NE(state, nullptr);
  ASSERT_TRUE(process_exists(host_pid_));
  stop_node_host(*state);
  EXPECT_FALSE(process_exists(host_pid_));
  stop_node_host(*state);  // nothing left to stop
}

TEST_F(BootTest, AFailedLaunchShowsItsDialogThenExitsWithOne) {
  BootSteps boot = steps();
  boot.start_node_host = [](App&, const ProductIdentity&) -> Expected<NodeHostLaunch> {
    return Unexpected{"Node host exited before reporting readiness: exit code: 3"};
  };
  host_boot_thread(app_, identity_, boot);
  ASSERT_TRUE(wait_until([&] { return !app_.exits().empty(); }));
  EXPECT_EQ(app_.exits(), std::vector<int>{1});
  const auto shown = app_.fake_dialogs().messages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Nuvari 无法启动");
  EXPECT_EQ(shown[0].text, "Node host exited before reporting readiness: exit code: 3");
  EXPECT_TRUE(app_.windows.empty());
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(app_.state().try_get<NodeHostState>(), nullptr);
}

TEST_F(BootTest, AWindowThatCannotBeBuiltExitsWithOneAndLeavesTheHostToTheExitWork) {
  WindowOptions taken;
  taken.label = "main";
  (void)app_.create_window(std::move(taken));  // the label is taken: the build fails
  host_boot_thread(app_, identity_, steps());
  ASSERT_TRUE(wait_until([&] { return !app_.exits().empty(); }));
  EXPECT_EQ(app_.exits(), std::vector<int>{1});
  EXPECT_EQ(app_.fake_dialogs().messages().at(0).title, "Nuvari 无法启动");
  EXPECT_TRUE(log_.empty());
  auto state = app_.state().try_get<NodeHostState>();
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(process_exists(host_pid_));
  stop_node_host(*state);
  EXPECT_FALSE(process_exists(host_pid_));
}

TEST_F(BootTest, AHostReadyAfterTheExitWorkRanIsStoppedAndNoWindowOpens) {
  auto state = std::make_shared<NodeHostState>();
  ASSERT_TRUE(app_.state().manage(state));
  stop_node_host(*state);  // the user quit while the host was starting
  host_boot_thread(app_, identity_, steps());
  ASSERT_GT(host_pid_, 0);
  EXPECT_FALSE(process_exists(host_pid_));
  EXPECT_TRUE(app_.windows.empty());
  EXPECT_TRUE(log_.empty());
}

TEST(NodeHostStateLifetime, DestroyingTheStateStopsItsHost) {
  auto launch = sleeping_host();
  ASSERT_TRUE(launch);
  const pid_t pid = launch->process.pid();
  {
    NodeHostState state(std::move(launch->process));
    EXPECT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));
}

}  // namespace
}  // namespace orvanti::desktop::host
