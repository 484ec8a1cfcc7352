/*
 * Tests the shell's menu against a fake app: the locale-to-label mapping, the accelerator grammar,
 * and setup_shell, which builds a bar of three submenus, registers a UiState, installs the
 * activation handler and starts a boot thread. SetupTest points VELMORA_USER_DATA_DIR at a
 * per-test temporary directory so the state's files land there. It also records what the boot body
 * receives through a shared promise. The later tests drive the installed handler and ui_set_locale
 * directly, then read back the fake facility's recorded items, texts, emitted events and exit
 * requests.
 */
#include "desktop_shell/menu.h"

#include <gtest/gtest.h>

#include <future>

#include "desktop_shell/testing/fake_app.h"
#include "desktop_shell/ui_state.h"

namespace orvanti::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::FakeMenuEntry;

TEST(MenuLabels, ChineseForZhAndItsRegionsWhateverTheirSpelling) {
  const MenuLabels chinese = menu_labels_for_locale("zh");
  const MenuLabels english = menu_labels_for_locale("en");
  EXPECT_EQ(chinese.file, "文件");
  EXPECT_EQ(chinese.new_chat, "新建对话");
  EXPECT_EQ(chinese.actual_size, "实际大小");
  EXPECT_EQ(english.open_terminal, "Open terminal");
  // Each of these counts as Chinese: any letter case, surrounding ASCII or Unicode white space, an
  // underscore or hyphen separator, or a bare trailing separator, as long as "zh" stands as a
  // whole leading subtag.
  for (const char* locale : {"ZH_cn", " zh-Hant ", "zh_", "\u3000zh\u00a0", "\tZh-TW\n", "zh-"}) {
    EXPECT_EQ(menu_labels_for_locale(locale), chinese) << locale;
  }
  // Everything else falls back to English, including an empty string, "zh" followed by more
  // letters, an inner space, a trailing zero-width space and a leading invalid UTF-8 byte.
  for (const char* locale : {"zhx", "cn", "en-US", "", "z h", "zh\u200b", "\xffzh"}) {
    EXPECT_EQ(menu_labels_for_locale(locale), english) << locale;
  }
}

TEST(Accelerator, ReadsModifiersAndOneKey) {
  const struct {
    const char* text;
    Accelerator expected;
  } accepted[] = {
      {"CmdOrCtrl+N", {true, false, false, false, "n"}},
      {"CmdOrCtrl+Shift+=", {true, true, false, false, "="}},
      {"ctrl+-", {true, false, false, false, "-"}},
      {"CommandOrControl+0", {true, false, false, false, "0"}},
      {"Alt+Plus", {false, false, true, false, "+"}},
      {"Super+F11", {false, false, false, true, "F11"}},
      {"F1", {false, false, false, false, "F1"}},
  };
  for (const auto& c : accepted) {
    auto parsed = parse_accelerator(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
  // Refusals cover an empty text, a dangling or leading '+', an unknown or repeated modifier, a
  // multi-character key, function keys out of range or with a leading zero, and a non-ASCII key;
  // each error quotes the text exactly as given.
  for (const char* text : {"", "CmdOrCtrl+", "+N", "Hyper+N", "Ctrl+Ctrl+N", "CmdOrCtrl+NN", "F0", "F25", "F01",
                           "Ctrl+\u00e9"}) {
    auto parsed = parse_accelerator(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), std::string("invalid accelerator \"") + text + "\"");
  }
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory named after the test, cleared first so that leftovers of an
    // earlier run cannot change the results.
    dir_ = fs::path(::testing::TempDir()) /
           ("menu-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    ::setenv("VELMORA_USER_DATA_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELMORA_USER_DATA_DIR");
    fs::remove_all(dir_);
  }
  // Runs the hook with a boot body that reports the identity it was given.
  Expected<std::monostate> setup(ClipboardReader read_clipboard = {}) {
    ShellSetup hooks;
    // The thread is detached: it reports through a promise that it owns a share of.
    hooks.boot = [booted = booted_](App& app, ProductIdentity moved) {
      // Records the App address and the display name so the test can check that the boot body got
      // this app and the identity passed to setup_shell.
      booted->set_value({&app, moved.display_name});
    };
    hooks.read_clipboard = std::move(read_clipboard);
    return setup_shell(identity_, app_, hooks);
  }
  // at() throws for an id the facility never built, so a missing item fails the test instead of
  // handing back a null entry.
  std::shared_ptr<FakeMenuEntry> item(const std::string& id) { return app_.menu_facility.items.at(id); }
  // Turns submenu elements into comparable strings: own items as "id text accelerator", standard
  // items by name, and separators as "-".
  static std::vector<std::string> describe(const std::vector<MenuElement>& elements) {
    // Indexed by the StandardMenuItem value, so these names must stay in the enum's declaration
    // order.
    static const char* const kStandard[] = {"close_window", "undo", "redo", "cut", "copy", "select_all",
                                            "toggle_full_screen"};
    std::vector<std::string> out;
    for (const MenuElement& element : elements) {
      if (auto* entry = std::get_if<std::shared_ptr<MenuEntry>>(&element)) {
        // The cast relies on every own item built by a FakeApp's facility being a FakeMenuEntry.
        auto* fake = static_cast<FakeMenuEntry*>(entry->get());
        out.push_back(fake->id + " " + fake->text + " " + fake->accelerator);
      } else if (auto* standard = std::get_if<StandardMenuItem>(&element)) {
        out.push_back(kStandard[static_cast<int>(*standard)]);
      } else {
        out.push_back("-");
      }
    }
    return out;
  }

  fs::path dir_;
  FakeApp app_;
  ProductIdentity identity_{"nuvari", "Nuvari", ".nuvari", "/repo"};
  std::shared_ptr<std::promise<std::pair<App*, std::string>>> booted_ =
      std::make_shared<std::promise<std::pair<App*, std::string>>>();
};

TEST_F(SetupTest, BuildsTheChineseMenuRegistersTheStateAndStartsTheBootThread) {
  ASSERT_TRUE(setup());
  auto& facility = app_.menu_facility;
  ASSERT_EQ(facility.menu.size(), 3u);
  std::vector<std::string> bar;
  for (const auto& entry : facility.menu) bar.push_back(static_cast<FakeMenuEntry*>(entry.get())->text);
  EXPECT_EQ(bar, (std::vector<std::string>{"文件", "编辑", "视图"}));
  EXPECT_EQ(describe(facility.submenus[0]->elements),
            (std::vector<std::string>{"new-chat 新建对话 CmdOrCtrl+N", "-", "close_window", "-",
                                      "app-quit 退出 CmdOrCtrl+Q"}));
  EXPECT_EQ(describe(facility.submenus[1]->elements),
            (std::vector<std::string>{"undo", "redo", "-", "cut", "copy", "edit-paste 粘贴 CmdOrCtrl+V",
                                      "select_all"}));
  EXPECT_EQ(describe(facility.submenus[2]->elements),
            (std::vector<std::string>{"view-zoom-in 放大 CmdOrCtrl+=", "view-zoom-in-plus 放大 CmdOrCtrl+Shift+=",
                                      "view-zoom-out 缩小 CmdOrCtrl+-", "view-zoom-reset 实际大小 CmdOrCtrl+0", "-",
                                      "open-terminal 打开终端 CmdOrCtrl+T", "-", "toggle_full_screen"}));

  auto state = app_.state().try_get<UiState>();
  ASSERT_NE(state, nullptr);
  // The state file lies in the overridden directory, which shows that VELMORA_USER_DATA_DIR was
  // honoured.
  EXPECT_EQ(state->window_state_path, dir_ / "window-state.json");
  EXPECT_EQ(state->zoom(), 1.0);
  EXPECT_TRUE(facility.handler);

  auto booted = booted_->get_future();
  // The boot body runs on another thread, so the test waits for it; a ten-second bound turns a
  // hang into a failure.
  ASSERT_EQ(booted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [app, name] = booted.get();
  EXPECT_EQ(app, &app_);
  EXPECT_EQ(name, "Nuvari");
}

TEST_F(SetupTest, AFailedStepEndsTheHookBeforeTheBootThread) {
  // A failing set_menu must stop the setup before the boot thread starts; the zero-wait check
  // below shows the promise was never fulfilled.
  app_.menu_facility.fail_set_menu = true;
  auto failed = setup();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the menu cannot be set");
  EXPECT_EQ(booted_->get_future().wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  FakeApp homeless;
  // With no home directory and no override, no data directory can be derived, and setup fails
  // before any menu is set.
  homeless.home = "";
  ::unsetenv("VELMORA_USER_DATA_DIR");
  auto no_home = setup_shell(identity_, homeless, ShellSetup{});
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error(), "unknown path");
  EXPECT_TRUE(homeless.menu_facility.menu.empty());
}

TEST_F(SetupTest, LocaleRelabelsTheElevenEntriesAndSkipsOneThatFails) {
  ui_set_locale(app_, "en");  // before the state exists: nothing to relabel
  ASSERT_TRUE(setup());
  // The quit item refuses changes, so its label stays Chinese while the other ten of the eleven
  // entries switch: one failure does not stop the relabelling.
  item("app-quit")->fail_changes = true;
  ui_set_locale(app_, "en-GB");
  auto& facility = app_.menu_facility;
  EXPECT_EQ(facility.submenus[0]->current_text(), "File");
  EXPECT_EQ(facility.submenus[1]->current_text(), "Edit");
  EXPECT_EQ(facility.submenus[2]->current_text(), "View");
  EXPECT_EQ(item("app-quit")->current_text(), "退出");
  for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
           {"new-chat", "New chat"},           {"edit-paste", "Paste"},      {"view-zoom-in", "Zoom in"},
           {"view-zoom-in-plus", "Zoom in"},   {"view-zoom-out", "Zoom out"}, {"view-zoom-reset", "Actual size"},
           {"open-terminal", "Open terminal"}}) {
    EXPECT_EQ(item(id)->current_text(), text) << id;
  }
  // A messy spelling still maps back to Chinese, and the submenu titles follow along with the
  // items.
  ui_set_locale(app_, " ZH_cn ");
  EXPECT_EQ(item("new-chat")->current_text(), "新建对话");
  EXPECT_EQ(facility.submenus[2]->current_text(), "视图");
}

TEST_F(SetupTest, MenuActivationsBecomeEventsZoomStepsOrTheExit) {
  // The clipboard answers when the test says so, like an owner answering through the loop.
  std::function<void(json::Value)> paste_read;
  // The reader only stores its callback, so the paste event is emitted when the test calls it, not
  // when the item is activated.
  ASSERT_TRUE(setup([&](App&, std::function<void(json::Value)> done) { paste_read = std::move(done); }));
  auto& handler = app_.menu_facility.handler;
  handler(app_, "new-chat");
  handler(app_, "open-terminal");
  handler(app_, "edit-paste");
  handler(app_, "no-such-item");
  // Paste has not emitted yet because it waits for the clipboard, and the unknown id emitted
  // nothing.
  ASSERT_EQ(app_.emitted, (std::vector<std::string>{"menu:new-chat", "menu:open-terminal"}));
  ASSERT_TRUE(paste_read);
  paste_read(json::Value::object({{"text", "copied"}, {"files", json::Value::array()}}));
  ASSERT_EQ(app_.emitted, (std::vector<std::string>{"menu:new-chat", "menu:open-terminal", "menu:paste"}));
  EXPECT_TRUE(app_.payloads[0].is_null());
  EXPECT_TRUE(app_.payloads[1].is_null());
  EXPECT_EQ(app_.payloads[2]["text"], "copied");

  // Two zoom-ins from 1.0 reach 1.2, so each step is 0.1; zoom-out brings it back to 1.1, reset
  // returns it to 1.0, and the last payload carries the new scale.
  handler(app_, "view-zoom-in");
  handler(app_, "view-zoom-in-plus");
  EXPECT_EQ(ui_get_zoom(app_), 1.2);
  handler(app_, "view-zoom-out");
  EXPECT_EQ(ui_get_zoom(app_), 1.1);
  handler(app_, "view-zoom-reset");
  EXPECT_EQ(ui_get_zoom(app_), 1.0);
  EXPECT_EQ(app_.payloads.back(), json::Value::object({{"scale", 1.0}}));
  EXPECT_TRUE(app_.exit_requests.empty());

  // Quit asks the app to exit with code 0, and no earlier item made any exit request.
  handler(app_, "app-quit");
  EXPECT_EQ(app_.exit_requests, std::vector<int>{0});
}

}  // namespace
}  // namespace orvanti::desktop
