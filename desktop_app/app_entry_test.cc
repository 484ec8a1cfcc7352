#include "desktop_app/app_entry.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "desktop_app/builtin_context.h"
#include "desktop_shell/commands.h"

namespace orvanti::desktop {
namespace {

TEST(BuiltinContext, GrantsTheFifteenCommandsToMainForLocalAndLoopbackHttpContentOnly) {
  const AppContext context = build_app_context(make_embedded_assets());
  EXPECT_EQ(context.access.own_commands.size(), kCommands.size());
  int granted = 0;
  for (const CommandInfo& info : kCommands) {
    SCOPED_TRACE(std::string(info.name));
    const bool ui_command = std::string_view(info.name).starts_with("ui_");
    granted += ui_command ? 0 : 1;
    EXPECT_EQ(context.access.allows(info.name, "main", "http://127.0.0.1:43117/index.html"), !ui_command);
    EXPECT_EQ(context.access.allows(info.name, "main", "app://localhost/index.html"), !ui_command);
    EXPECT_FALSE(context.access.allows(info.name, "other", "http://127.0.0.1:43117/"));
    EXPECT_FALSE(context.access.allows(info.name, "main", "http://localhost:43117/"));
    EXPECT_FALSE(context.access.allows(info.name, "main", "https://127.0.0.1:43117/"));
    EXPECT_FALSE(context.access.allows(info.name, "main", "about:blank"));
  }
  EXPECT_EQ(granted, 15);
  EXPECT_EQ(context.assets.assets.count("/index.html"), 1u);
}

TEST(ContextThread, RunsTheBuildOnAThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  auto context = create_context_on_thread(make_embedded_assets(), [&](EmbeddedAssetTable assets) {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return build_app_context(std::move(assets));
  });
  ASSERT_TRUE(context) << context.error();
  EXPECT_GE(stack, kContextThreadStack);
  EXPECT_EQ(context->product_name, "Nuvari");
}

TEST(AppMain, AContextBuildThatFailsEndsWith101AfterTheThreadsAndTheFixedLine) {
  char name[] = "velmora_agent";
  char* argv[] = {name, nullptr};
  ::testing::internal::CaptureStderr();
  const int status = app_main(1, argv, [](EmbeddedAssetTable) -> AppContext {
    throw std::runtime_error("permission catalogue is corrupt");
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 101);
  EXPECT_EQ(err,
            "thread 'app-context' failed: permission catalogue is corrupt\n"
            "the application context failed during its creation\n");
}

}  // namespace
}  // namespace orvanti::desktop
