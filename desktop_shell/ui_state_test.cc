/*
 * Tests the zoom state of the shell against a fake app. It starts with quantize_zoom's rounding,
 * the pure decision table of restore_zoom and the file text helpers, then covers the commands
 * through ZoomTest, which registers a UiState over a per-test folder chosen by
 * VELMORA_USER_DATA_DIR and gives it three fake menu items. Each ZoomTest case drives ui_set_zoom,
 * zoom_in, zoom_out or restore_zoom and checks the fake window's zoom, the saved file text, the
 * emitted events and payloads, the items' enabled state and what reaches stderr. The last tests
 * run with no UiState registered, and with neither a home nor the variable.
 */
#include "desktop_shell/ui_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "desktop_shell/testing/fake_app.h"

namespace orvanti::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::FakeMenuEntry;

// Each case traces the two roundings and the clamp: 1.25 gives 125 hundredths, then 12.5 tenths
// rounded away from zero to 13, so 1.3, and 0.75 rounds to 0.8 before the clamp. Huge or negative
// finite values clamp to the nearer bound, while NaN and either infinity fall back to 1.0 instead
// of clamping.
TEST(QuantizeZoom, RoundsTwiceThenClamps) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    double out;
  } cases[] = {
      {1.149, 1.2},  // 114.9 -> 115 -> 11.5 -> 12: both roundings matter
      {1.14, 1.1},   {1.05, 1.1}, {0.75, 0.8}, {2.05, 2.0}, {100, 2.0}, {-3, 0.8}, {1.0, 1.0},
      {1.25, 1.3},   {0.85, 0.9}, {1e300, 2.0}, {-1e300, 0.8}, {std::nan(""), 1.0}, {inf, 1.0}, {-inf, 1.0},
  };
  // EXPECT_EQ compares doubles exactly, so quantize_zoom must return the very double of the
  // literal, not a close one; the streamed input names a failing case.
  for (const auto& c : cases) EXPECT_EQ(quantize_zoom(c.in), c.out) << c.in;
}

// A missing file or one without a "zoom" key gives 1.0 with nothing to report. A read failure or a
// file that is not an object is reported but never marked for saving, so restore leaves it as it
// is. A "zoom" that is not a number or lies outside the range is reported, replaced by 1.0 and
// marked for saving. A zoom off the 0.1 grid is quantised, 1.25 to 1.3, and saved without a
// message, while one on the grid, integer or not, is kept unsaved.
TEST(RestoredZoom, FollowsTheDecisionTable) {
  using Kind = WindowStateRead::Kind;
  const struct {
    const char* name;
    WindowStateRead file;
    RestoredZoom expected;
  } cases[] = {
      {"missing", {Kind::missing, ""}, {1.0, false, std::nullopt}},
      {"unreadable",
       {Kind::unreadable, "Permission denied (os error 13)"},
       {1.0, false, "could not read window-state.json: Permission denied (os error 13)"}},
      {"not UTF-8",
       {Kind::not_text, "stream did not contain valid UTF-8"},
       {1.0, false, "could not read window-state.json: stream did not contain valid UTF-8"}},
      {"array", {Kind::text, "[1]"}, {1.0, false, "window-state.json is not an object"}},
      {"no zoom", {Kind::text, R"({"width": 3})"}, {1.0, false, std::nullopt}},
      {"text zoom", {Kind::text, R"({"zoom": "1.5"})"}, {1.0, true, R"(zoom is not a number ("1.5"))"}},
      {"null zoom", {Kind::text, R"({"zoom": null})"}, {1.0, true, "zoom is not a number (null)"}},
      {"integer out of range", {Kind::text, R"({"zoom": 3})"}, {1.0, true, "zoom 3 is outside 0.8..=2.0"}},
      {"fraction out of range", {Kind::text, R"({"zoom": 0.5})"}, {1.0, true, "zoom 0.5 is outside 0.8..=2.0"}},
      {"on the grid", {Kind::text, R"({"zoom": 1.2})"}, {1.2, false, std::nullopt}},
      {"integer on the grid", {Kind::text, R"({"zoom": 2})"}, {2.0, false, std::nullopt}},
      {"off the grid", {Kind::text, R"({"zoom": 1.25})"}, {1.3, true, std::nullopt}},
      {"lower bound", {Kind::text, R"({"zoom": 0.8})"}, {0.8, false, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_restored_zoom(c.file), c.expected) << c.name;

  // Text that is not JSON is checked apart from the table because its message ends with the
  // parser's own error text, so only the fixed prefix is compared.
  const RestoredZoom not_json = decide_restored_zoom({Kind::text, "{zoom"});
  EXPECT_EQ(not_json.zoom, 1.0);
  EXPECT_FALSE(not_json.persist);
  ASSERT_TRUE(not_json.message);
  EXPECT_TRUE(not_json.message->starts_with("window-state.json is not JSON: ")) << *not_json.message;
}

TEST(WindowStateFile, KeepsOtherKeysSortedAndRefusesToOverwriteAFileItCouldNotRead) {
  using Kind = WindowStateRead::Kind;
  // One key gives two-space indentation, the double 1.2 written as 1.2, and a closing line feed.
  EXPECT_EQ(window_state_text(json::Value::object({{"zoom", 1.2}})), "{\n  \"zoom\": 1.2\n}\n");
  // Missing, not JSON, not an object and not UTF-8 all start from an empty object. The last case
  // keeps "width" and the nested "a", replaces the old 1.5, and sorts keys at every depth ("a",
  // "width", "zoom"; "x", "y"). It writes the double 1.0 as 1.0 but the integer 3 as 3.
  const struct {
    const char* name;
    WindowStateRead file;
    std::string expected;
  } cases[] = {
      {"missing", {Kind::missing, ""}, "{\n  \"zoom\": 1.0\n}\n"},
      {"not JSON", {Kind::text, "{"}, "{\n  \"zoom\": 1.0\n}\n"},
      {"not an object", {Kind::text, "[1, 2]"}, "{\n  \"zoom\": 1.0\n}\n"},
      {"not UTF-8", {Kind::not_text, "stream did not contain valid UTF-8"}, "{\n  \"zoom\": 1.0\n}\n"},
      {"other keys",
       {Kind::text, R"({"zoom": 1.5, "width": 3, "a": {"y": 1, "x": [true]}})"},
       "{\n  \"a\": {\n    \"x\": [\n      true\n    ],\n    \"y\": 1\n  },\n  \"width\": 3,\n  \"zoom\": 1.0\n}\n"},
  };
  for (const auto& c : cases) {
    auto text = updated_window_state(c.file, 1.0);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.expected) << c.name;
  }
  // Only an unreadable file is refused, since writing over it could drop keys that were never
  // seen.
  EXPECT_FALSE(updated_window_state({Kind::unreadable, "Input/output error (os error 5)"}, 1.0));
}

TEST(WindowStateFile, ReadsMissingTextAndUnreadableFiles) {
  const fs::path dir = fs::path(::testing::TempDir()) / "window-state-read";
  // Clears whatever an earlier run left, so each kind below comes only from what this test writes.
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  EXPECT_EQ(read_window_state(dir / "absent.json").kind, WindowStateRead::Kind::missing);
  // A directory exists but cannot be read as a file, so it counts as unreadable, not as missing.
  EXPECT_EQ(read_window_state(dir / "folder").kind, WindowStateRead::Kind::unreadable);
  // The lone high byte is not valid UTF-8, so the read gives not_text even though the file opens.
  std::ofstream(dir / "latin1.json") << "{\"zoom\": \"\xe9\"}";
  EXPECT_EQ(read_window_state(dir / "latin1.json").kind, WindowStateRead::Kind::not_text);
  std::ofstream(dir / "ok.json") << "{}";
  const WindowStateRead ok = read_window_state(dir / "ok.json");
  EXPECT_EQ(ok.kind, WindowStateRead::Kind::text);
  EXPECT_EQ(ok.content, "{}");
  fs::remove_all(dir);
}

// A registered UiState over a private folder, its menu entries from the fake facility.
class ZoomTest : public ::testing::Test {
 protected:
  // Each test gets a folder named after itself, and VELMORA_USER_DATA_DIR points init_ui_state at
  // it instead of home, so ".unused" is never joined to a path. Removing the folder first means
  // every test starts without window-state.json.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("zoom-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    ::setenv("VELMORA_USER_DATA_DIR", dir_.c_str(), 1);
    // The three items are created in the fake menu facility under the ids that enabled() later
    // looks up in menu_facility.items.
    auto& menus = app_.menus();
    LocalizedMenu menu;
    menu.zoom_in = *menus.item("view-zoom-in", "放大", "CmdOrCtrl+=");
    menu.zoom_in_plus = *menus.item("view-zoom-in-plus", "放大", "CmdOrCtrl+Shift+=");
    menu.zoom_out = *menus.item("view-zoom-out", "缩小", "CmdOrCtrl+-");
    // An ASSERT in SetUp ends the test before its body runs when registration fails.
    ASSERT_TRUE(init_ui_state(app_, ".unused", menu));
  }
  // Unsetting the variable keeps it from steering init_ui_state in tests outside this fixture.
  void TearDown() override {
    ::unsetenv("VELMORA_USER_DATA_DIR");
    fs::remove_all(dir_);
  }
  fs::path file() const { return dir_ / "window-state.json"; }
  // Reads the whole file; when the file is missing nothing is extracted and the text is empty.
  std::string file_text() const {
    std::ifstream in(file());
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void write_file(const std::string& text) const { std::ofstream(file()) << text; }
  // at() throws for an id that SetUp did not create, which fails the test instead of reading a
  // missing item.
  bool enabled(const std::string& id) { return app_.menu_facility.items.at(id)->is_enabled(); }
  // Creates the window labelled "main", the one whose zoom apply_zoom sets, and returns the fake
  // so a test can read its zoom or make its calls fail. The window is looked up by label rather
  // than through create_window's result.
  std::shared_ptr<testing::FakeWindow> open_main() {
    WindowOptions options;
    options.label = "main";
    (void)app_.create_window(std::move(options));
    return app_.windows.at("main");
  }

  fs::path dir_;
  FakeApp app_;
};

// 1.149 goes through 114.9, 115 and 11.5 to 1.2, which then shows in the window, the command's
// answer, the saved file and the one "ui:zoom-changed" payload. Since 1.2 lies inside both bounds,
// all three items stay enabled.
TEST_F(ZoomTest, SetZoomQuantisesAppliesSavesAnnouncesAndGuardsTheBounds) {
  auto window = open_main();
  EXPECT_EQ(ui_set_zoom(app_, 1.149), 1.2);
  EXPECT_EQ(window->zoom, 1.2);
  EXPECT_EQ(ui_get_zoom(app_), 1.2);
  EXPECT_EQ(file_text(), "{\n  \"zoom\": 1.2\n}\n");
  ASSERT_EQ(app_.emitted, std::vector<std::string>{"ui:zoom-changed"});
  EXPECT_EQ(app_.payloads[0], json::Value::object({{"scale", 1.2}}));
  EXPECT_TRUE(enabled("view-zoom-in") && enabled("view-zoom-in-plus") && enabled("view-zoom-out"));

  // 5 clamps to 2.0; at the upper bound both zoom-in items are disabled while zoom-out stays
  // enabled.
  EXPECT_EQ(ui_set_zoom(app_, 5), 2.0);
  EXPECT_FALSE(enabled("view-zoom-in"));
  EXPECT_FALSE(enabled("view-zoom-in-plus"));
  EXPECT_TRUE(enabled("view-zoom-out"));
  // At the bound a step keeps the zoom, and still saves and announces it.
  zoom_in(app_);
  EXPECT_EQ(ui_get_zoom(app_), 2.0);
  // Three events so far: the set to 1.2, the set to 2.0 and the step that kept 2.0.
  EXPECT_EQ(app_.emitted.size(), 3u);

  // 0.1 clamps to the lower bound 0.8, which turns the items the other way and is saved and
  // announced like any other change.
  EXPECT_EQ(ui_set_zoom(app_, 0.1), 0.8);
  EXPECT_TRUE(enabled("view-zoom-in"));
  EXPECT_FALSE(enabled("view-zoom-out"));
  EXPECT_EQ(app_.payloads.back(), json::Value::object({{"scale", 0.8}}));
  EXPECT_EQ(file_text(), "{\n  \"zoom\": 0.8\n}\n");
}

// No window is opened here. Two steps from the default 1.0 give exactly 1.2 and one back gives
// exactly 1.1, so the stored value shows no drift from adding and subtracting 0.1.
TEST_F(ZoomTest, StepsMoveOneTenthFromTheGrid) {
  zoom_in(app_);
  zoom_in(app_);
  EXPECT_EQ(ui_get_zoom(app_), 1.2);
  zoom_out(app_);
  EXPECT_EQ(ui_get_zoom(app_), 1.1);
  EXPECT_EQ(app_.payloads.back(), json::Value::object({{"scale", 1.1}}));
  // Before "main" exists a change is stored, saved and announced; it reaches no web view.
  EXPECT_EQ(file_text(), "{\n  \"zoom\": 1.1\n}\n");
}

// Setting the fake's failing list to "zoom" makes its zoom call fail. ui_set_zoom then answers the
// zoom still in force, 1.5, and writes "[zoom] " and the failure text to stderr. The saved file
// and the event count stay as the first set left them.
TEST_F(ZoomTest, ARefusedWebViewZoomChangesNothing) {
  auto window = open_main();
  ASSERT_EQ(ui_set_zoom(app_, 1.5), 1.5);
  const std::string saved = file_text();
  window->failing = {"zoom"};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ui_set_zoom(app_, 1.8), 1.5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[zoom] set_zoom failed: zoom failed\n");
  EXPECT_EQ(file_text(), saved);
  EXPECT_EQ(app_.emitted.size(), 1u);
  EXPECT_TRUE(enabled("view-zoom-in"));
}

// The window is opened first, as restore runs after "main" exists. 1.25 is off the grid, so
// restore applies 1.3 without a message or an event and rewrites the file with "alpha" kept and
// the keys sorted.
TEST_F(ZoomTest, RestoreAppliesTheSavedZoomWithoutAnEventAndKeepsOtherKeys) {
  auto window = open_main();
  write_file(R"({"zoom": 1.25, "alpha": "kept"})");
  ::testing::internal::CaptureStderr();
  restore_zoom(app_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(window->zoom, 1.3);
  EXPECT_EQ(ui_get_zoom(app_), 1.3);
  EXPECT_TRUE(app_.emitted.empty());
  EXPECT_EQ(file_text(), "{\n  \"alpha\": \"kept\",\n  \"zoom\": 1.3\n}\n");
}

TEST_F(ZoomTest, RestoreOfAnOutOfRangeZoomSays100PercentAndSavesIt) {
  write_file(R"({"zoom": 3, "width": 900})");
  ::testing::internal::CaptureStderr();
  restore_zoom(app_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[zoom] zoom 3 is outside 0.8..=2.0; using 100%\n");
  EXPECT_EQ(ui_get_zoom(app_), 1.0);
  EXPECT_EQ(file_text(), "{\n  \"width\": 900,\n  \"zoom\": 1.0\n}\n");
}

TEST_F(ZoomTest, RestoreLeavesAMissingFileMissingAndAForeignFileUntilTheNextChange) {
  // A missing file is not marked for saving, so restore creates none.
  restore_zoom(app_);
  EXPECT_FALSE(fs::exists(file()));

  // An array is reported but left as written. Only the next change, a step from 1.0 to 1.1,
  // replaces it, starting from an empty object.
  write_file("[1, 2]");
  ::testing::internal::CaptureStderr();
  restore_zoom(app_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[zoom] window-state.json is not an object; using 100%\n");
  EXPECT_EQ(file_text(), "[1, 2]");
  zoom_in(app_);
  EXPECT_EQ(file_text(), "{\n  \"zoom\": 1.1\n}\n");
}

// A folder at the file's path makes the save fail. The failure goes to stderr, yet the command
// still answers 1.4 and the event is still sent once.
TEST_F(ZoomTest, AFailedSaveIsReportedAndTheZoomStaysApplied) {
  fs::create_directories(file());  // a folder where the file belongs
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ui_set_zoom(app_, 1.4), 1.4);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("[zoom] failed to write window-state.json: ")) << err;
  EXPECT_EQ(app_.emitted.size(), 1u);
}

// No UiState is registered on this app, so both commands answer the default 1.0 and a set has no
// effect. NaN is reported as non-numeric instead of being quantised, and a step and a restore emit
// nothing.
TEST(ZoomWithoutUiState, CommandsAnswerTheDefault) {
  FakeApp app;
  EXPECT_EQ(ui_get_zoom(app), 1.0);
  EXPECT_EQ(ui_set_zoom(app, 1.5), 1.0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ui_set_zoom(app, std::nan("")), 1.0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[zoom] ignoring non-numeric zoom\n");
  zoom_in(app);
  restore_zoom(app);
  EXPECT_TRUE(app.emitted.empty());
}

// With the variable unset, the folder comes from home joined with the given name, and an empty
// home gives "unknown path".
TEST(InitUiState, NeedsAHomeOrTheDataDirectoryVariable) {
  ::unsetenv("VELMORA_USER_DATA_DIR");
  FakeApp app;
  app.home = "";
  auto failed = init_ui_state(app, ".nuvari", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unknown path");

  // With a home, init_ui_state creates home/.nuvari and registers its window-state.json path, but
  // does not create the file itself.
  const fs::path home = fs::path(::testing::TempDir()) / "ui-state-home";
  fs::remove_all(home);
  app.home = home;
  ASSERT_TRUE(init_ui_state(app, ".nuvari", {}));
  EXPECT_TRUE(fs::is_directory(home / ".nuvari"));
  EXPECT_EQ(app.state().try_get<UiState>()->window_state_path, home / ".nuvari" / "window-state.json");
  EXPECT_FALSE(fs::exists(home / ".nuvari" / "window-state.json"));
  fs::remove_all(home);
}

}  // namespace
}  // namespace orvanti::desktop
