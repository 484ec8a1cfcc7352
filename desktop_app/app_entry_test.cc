/*
 * Tests the program's entry on three paths, with the context builder passed in as a callback. The
 * first checks that the builder runs on a thread whose stack is at least kContextThreadStack. The
 * second checks that a builder that throws makes app_main return 101 after writing two fixed
 * stderr lines. The third checks that the same failure still ends with status 101, and not by a
 * signal, when stderr is a pipe with no reader.
 */
#include "desktop_app/app_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "desktop_app/builtin_context.h"

namespace orvanti::desktop {
namespace {

TEST(ContextThread, RunsTheBuildOnAThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  auto context = create_context_on_thread(make_embedded_assets(), [&](EmbeddedAssetTable assets) {
    pthread_attr_t attributes;
    // The attributes are read inside the callback, so the size measured is that of the thread
    // create_context_on_thread started, not the test's own thread.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return build_app_context(std::move(assets));
  });
  // context holds either the built AppContext or an error; error() is printed only when the
  // assertion fails.
  ASSERT_TRUE(context) << context.error();
  // The check is at-least, not equal, so a platform that rounds the requested size up still
  // passes.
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
  // 101 is the status app_main returns when the context thread fails.
  EXPECT_EQ(status, 101);
  // The first line carries the failing thread's name and the exception's what() text. The second
  // line is the same whatever the failure.
  EXPECT_EQ(err,
            "thread 'app-context' failed: permission catalogue is corrupt\n"
            "the application context failed during its creation\n");
}

// Regression: the entry left SIGPIPE at its default, so a message on a standard error whose reader
// had gone (`velmora_agent 2>&1 | head -1`) ended the process before any toolkit library happened to
// ignore the signal.
TEST(AppMain, AStandardErrorWithoutReaderDoesNotKillTheProcess) {
  int ends[2];
  // The read end is closed at once, so any write to the write end raises SIGPIPE, or fails with
  // EPIPE when the signal is ignored.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Only the child resets SIGPIPE to its default and points stderr at the reader-less pipe. A
  // death by signal therefore ends the child alone and shows up in waitpid.
  if (child == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(ends[1], STDERR_FILENO);
    char name[] = "velmora_agent";
    char* argv[] = {name, nullptr};
    // The builder throws, so app_main must write its failure lines to the broken stderr before it
    // returns.
    const int status = app_main(1, argv, [](EmbeddedAssetTable) -> AppContext {
      throw std::runtime_error("permission catalogue is corrupt");  // app_main writes to stderr
    });
    ::_exit(status);
  }
  ::close(ends[1]);
  // The write end is closed in the parent before waiting, so the pipe has no reader and no writer
  // but the child.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by SIGPIPE would report WIFSIGNALED here rather than an exit.
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  // The status must still be 101 even though the message could not be written.
  EXPECT_EQ(WEXITSTATUS(status), 101);
}

}  // namespace
}  // namespace orvanti::desktop
