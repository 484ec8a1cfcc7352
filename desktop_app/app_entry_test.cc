#include "desktop_app/app_entry.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>

#include "desktop_app/builtin_context.h"

namespace orvanti::desktop {
namespace {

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
