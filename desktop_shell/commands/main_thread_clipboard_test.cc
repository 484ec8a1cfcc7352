#include "desktop_shell/commands/main_thread_clipboard.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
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
  std::thread::id reader;
  void read_uri_list(ClipboardReadDone<std::string> done) override { done(Unexpected{"none"}); }
  void read_text(ClipboardReadDone<std::string> done) override {
    reader = std::this_thread::get_id();
    done(std::string("text"));
  }
  void read_image(ClipboardReadDone<ClipboardImage> done) override { done(Unexpected{"none"}); }
  ClipboardVoid write_image(const ClipboardImage&) override {
    writer = std::this_thread::get_id();
    return std::monostate{};
  }
};

TEST(MainThreadClipboard, RunsEachCallOnTheMainThreadAndFailsOnceTheLoopIsGone) {
  testing::FakeApp app;
  auto shared = std::make_shared<ThreadRecordingClipboard>();
  ThreadRecordingClipboard& clipboard = *shared;
  MainThreadClipboard marshalled(app, shared);
  ClipboardVoid written = Unexpected{"not run"};
  std::thread worker([&] { written = marshalled.write_image(ClipboardImage{1, 1, {0, 0, 0, 0}}); });
  // This thread plays the main loop: it runs what the worker posted.
  while (app.run_posted() == 0) std::this_thread::yield();
  const std::thread::id worker_id = worker.get_id();
  worker.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(clipboard.preparer, worker_id);  // the encoding stays off the main thread
  EXPECT_EQ(clipboard.writer, std::this_thread::get_id());

  // A read waits for nothing: it answers once the main thread has run it, also when the object it
  // was made through (here on the worker's stack) has gone by then.
  std::optional<Expected<std::string>> text;
  std::thread([&] {
    MainThreadClipboard(app, shared).read_text([&](Expected<std::string> got) { text = std::move(got); });
  }).join();
  EXPECT_FALSE(text);
  EXPECT_EQ(app.run_posted(), 1u);
  ASSERT_TRUE(text && *text);
  EXPECT_EQ(**text, "text");
  EXPECT_EQ(clipboard.reader, std::this_thread::get_id());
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
  auto clipboard = std::make_shared<ThreadRecordingClipboard>();
  for (bool accepts : {false, true}) {
    EndedApp app;
    app.accepts = accepts;
    std::optional<Expected<std::string>> text;
    MainThreadClipboard(app, clipboard).read_text([&](Expected<std::string> got) { text = std::move(got); });
    ASSERT_TRUE(text);
    ASSERT_FALSE(*text);
    EXPECT_EQ(text->error(), "the application has ended");
  }
}

}  // namespace
}  // namespace orvanti::desktop
