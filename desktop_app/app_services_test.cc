// The application's services built from the shipped context: the updates' snapshot, and the
// built-in updater settings that the updater reads (a key it can parse, an endpoint it can use).
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop_app/app_services.h"
#include "desktop_app/builtin_context.h"
#include "desktop_shell/python_runner/runner_state.h"
#include "desktop_shell/testing/fake_app.h"
#include "desktop_shell/update/minisign.h"
#include "desktop_shell/update/release.h"
#include "desktop_shell/update/updater.h"

namespace orvanti::desktop {
namespace {

TEST(AppServicesPythonRunner, RegistersAFreshRunnerState) {
  // An empty asset table is enough here: the services take only the version and the updater
  // settings from the context.
  AppServices services(build_app_context(EmbeddedAssetTable{}));
  testing::FakeApp app;
  services.register_managed_state(app.state());
  // try_get yields null for a type that was never registered, so a non-null result shows
  // register_managed_state added the runner state.
  auto runner = app.state().try_get<python_runner::PythonRunnerState>();
  ASSERT_NE(runner, nullptr);
  // The status must equal a default-constructed RunnerStatus, so no earlier test or command has
  // touched it.
  EXPECT_EQ(runner->status().read(), python_runner::RunnerStatus{});
}

TEST(AppServicesPythonRunner, EveryRunnerCommandResolvesAndFoldsFailuresIntoTheSnapshot) {
  AppServices services(build_app_context(EmbeddedAssetTable{}));
  testing::FakeApp app;
  services.register_managed_state(app.state());
  // The snapshot of an untouched runner in this build: unsupported, default source, idle phase, no
  // restart needed.
  const std::string fresh = R"({"supported":false,"source":"default","phase":"idle","restartRequired":false})";
  // A rejection is turned into text with a "rejected: " prefix, so a command that rejects fails
  // the comparison with its reason shown.
  auto text = [](const CommandResult& result) { return result ? json::write_compact(*result) : "rejected: " + result.error(); };
  EXPECT_EQ(text(services.python_runner_snapshot(app)), fresh);
  EXPECT_EQ(text(services.python_runner_cancel(app)), fresh);
  EXPECT_EQ(text(services.python_runner_use_default(app)), fresh);
  // Picking a local interpreter resolves with null here, not with a snapshot.
  EXPECT_EQ(text(services.python_runner_pick_local(app)), "null");
  // A download with no URL still resolves. The failure appears as phase "error" with the product's
  // fixed message inside the snapshot.
  EXPECT_EQ(text(services.python_runner_download(app, std::nullopt)),
            R"({"supported":false,"source":"default","phase":"error","message":"当前产品不支持下载 Python 运行器","restartRequired":false})");
  // "python3" is a bare name, not an absolute path, so it fails the path check and lands in the
  // snapshot as an error.
  EXPECT_EQ(text(services.python_runner_use_local(app, "python3")),
            R"({"supported":false,"source":"default","phase":"error","message":"Python path must be an existing absolute file","restartRequired":false})");
  // The restart request is read before and after, so the flag is known to be set by
  // python_runner_restart alone.
  EXPECT_FALSE(app.restart_requested);
  EXPECT_EQ(text(services.python_runner_restart(app)), "null");
  EXPECT_TRUE(app.restart_requested);
}

TEST(AppServicesUpdates, SnapshotReportsThePackageVersionAndTheSwitch) {
  ::unsetenv("VELMORA_APP_UPDATE");
  const AppContext context = build_app_context(EmbeddedAssetTable{});
  AppServices services(context);
  testing::FakeApp app;
  services.register_managed_state(app.state());
  auto snapshot = services.app_release_snapshot(app);
  ASSERT_TRUE(snapshot);
  // With the switch variable unset, updates are enabled and the phase starts idle.
  EXPECT_EQ(json::write_compact(*snapshot), R"({"version":"0.2.43","enabled":true,"phase":"idle"})");
  ::setenv("VELMORA_APP_UPDATE", "0", 1);
  // The same services object answers differently once the variable is "0". The switch is therefore
  // read when the snapshot is taken, not when the services are built.
  snapshot = services.app_release_snapshot(app);
  ::unsetenv("VELMORA_APP_UPDATE");
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(json::write_compact(*snapshot), R"({"version":"0.2.43","enabled":false,"phase":"disabled"})");
  // Nothing pending: the exit work installs nothing and says nothing.
  ::testing::internal::CaptureStderr();
  services.install_pending_update_on_exit(app);
  // An empty stderr shows the exit work wrote nothing when no update is pending.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(AppServicesUpdates, BuiltInKeyAndEndpointAreUsableByTheUpdater) {
  const AppContext context = build_app_context(EmbeddedAssetTable{});
  // The built-in key must parse as a minisign public key; the parse error is printed on failure.
  auto key = update::parse_public_key_base64(context.updater.pubkey);
  EXPECT_TRUE(key) << key.error();
  ASSERT_EQ(context.updater.endpoints.size(), 1u);
  const update::UpdateTarget platform = update::running_update_target();
  const std::string url =
      update::resolve_endpoint(context.updater.endpoints[0], *update::parse_semver("0.2.43"), platform);
  EXPECT_TRUE(url.starts_with("https://")) << url;
  // The target placeholder becomes "linux" and the arch placeholder becomes the running platform's
  // arch.
  EXPECT_TRUE(url.ends_with("/linux-" + platform.arch + ".json")) << url;
  // No "{{" left means every placeholder in the template was filled.
  EXPECT_EQ(url.find("{{"), std::string::npos) << url;
}

}  // namespace
}  // namespace orvanti::desktop
