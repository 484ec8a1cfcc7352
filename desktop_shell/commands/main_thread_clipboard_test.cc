#include "desktop_shell/commands/main_thread_clipboard.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop_shell/testing/fake_app.h"

namespace orvanti::desktop {
namespace {

// Remembers which thread wrote.
class ThreadRecordingClipboard : public NativeClipboard {
 public:
  std::thread::id preparer, writer;
  WriteStep prepare_write_image(const ClipboardImage& image) override {
    preparer = std::this_thread::get_id();
    return NativeClipboard::prepare_write_image(image);
  }
  Expected<std::string> read_uri_list() override { return Unexpected{"none"}; }
  Expected<std::string> read_text() override { return std::string("text"); }
  Expected<ClipboardImage> read_image() override { return Unexpected{"none"}; }
  ClipboardVoid write_image(const ClipboardImage&) override {
    writer = std::this_thread::get_id();
    return std::monostate{};
  }
};

TEST(MainThreadClipboard, RunsEachCallOnTheMainThreadAndFailsOnceTheLoopIsGone) {
  testing::FakeApp app;
  ThreadRecordingClipboard clipboard;
  MainThreadClipboard marshalled(app, clipboard);
  ClipboardVoid written = Unexpected{"not run"};
  std::thread worker([&] { written = marshalled.write_image(ClipboardImage{1, 1, {0, 0, 0, 0}}); });
  // This thread plays the main loop: it runs what the worker posted.
  while (app.run_posted() == 0) std::this_thread::yield();
  const std::thread::id worker_id = worker.get_id();
  worker.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(clipboard.preparer, worker_id);  // the encoding stays off the main thread
  EXPECT_EQ(clipboard.writer, std::this_thread::get_id());

}

// The loop ended: it refuses new tasks, or drops the ones it accepted unrun.
class EndedApp : public testing::FakeApp {
 public:
  bool accepts = false;
  bool post_to_main(std::function<void()> task) override {
    task = nullptr;
    return accepts;
  }
};

TEST(MainThreadClipboard, FailsInsteadOfWaitingOnceTheLoopIsGone) {
  ThreadRecordingClipboard clipboard;
  for (bool accepts : {false, true}) {
    EndedApp app;
    app.accepts = accepts;
    auto text = MainThreadClipboard(app, clipboard).read_text();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "the application has ended");
  }
}

}  // namespace
}  // namespace orvanti::desktop
