#include "desktop_shell/host/console_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_shell/host/job_child.h"
#include "desktop_shell/host/unique_fd.h"
#include "desktop_shell/testing/temp_dir.h"
#include "desktop_shell/testing/waiting.h"

namespace orvanti::desktop::host {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Reads `fd` until `size` bytes have come or the stream ends; gives up after 10 s without a byte.
std::string read_up_to(int fd, std::size_t size) {
  std::string got;
  char buffer[4096];
  while (got.size() < size) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 10000) != 1) break;
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, size - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string numbered_line(int i) {
  std::string line = "line " + std::to_string(i) + " ";
  line.resize(999, '.');
  return line + "\n";
}

// A pipe whose reader does not read: the writes return at once, whatever did not fit is dropped in
// whole texts, what was taken arrives in order once the reader reads, and a text written then gets
// through again.
TEST(ConsoleWriterTest, AConsoleNobodyReadsNeverHoldsUpTheWriterAndDropsWholeTexts) {
  ignore_sigpipe();  // as the application does: the clean-up on failure closes the read end
  Pipe console = make_pipe();
  constexpr std::size_t kCapacity = 8 * 1000;
  auto writer = std::make_unique<ConsoleWriter>(console.write.get(), kCapacity);
  console.write.reset();  // the writer keeps a descriptor of its own

  // 200 KB: three times what the pipe and the queue hold together.
  constexpr int kLines = 200;
  std::vector<bool> taken(kLines, false);
  std::atomic<int> returned{0};
  std::thread producer([&] {
    for (int i = 0; i < kLines; ++i) {
      taken[i] = writer->write(numbered_line(i));
      returned.store(i + 1);
    }
  });
  const bool all_returned = testing::wait_until([&] { return returned.load() == kLines; }, 10s);
  if (!all_returned) console.read.reset();  // a blocked write fails with EPIPE, so the thread can end
  producer.join();
  ASSERT_TRUE(all_returned) << "write() blocked after " << returned.load() << " texts";

  std::string expected;
  int dropped = 0;
  for (int i = 0; i < kLines; ++i) {
    if (taken[i]) {
      expected += numbered_line(i);
    } else {
      ++dropped;
    }
  }
  EXPECT_GT(dropped, 0);
  EXPECT_GE(expected.size(), kCapacity);  // at least the queue's worth was kept
  EXPECT_EQ(read_up_to(console.read.get(), expected.size()), expected);

  ASSERT_TRUE(writer->write("after the reader caught up\n"));
  EXPECT_EQ(read_up_to(console.read.get(), 27), "after the reader caught up\n");

  // The handle's end lets the thread finish and close its descriptor: the reader sees the end.
  ASSERT_TRUE(writer->write("last\n"));
  writer.reset();
  EXPECT_EQ(read_up_to(console.read.get(), 1 << 20), "last\n");
}

TEST(ConsoleWriterTest, ARegularFileIsWrittenDirectlyAndCompletely) {
  testing::TempDir dir;
  const auto path = dir.path() / "console";
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  ConsoleWriter writer(file.get(), /*capacity=*/100);
  file.reset();
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(writer.write(numbered_line(i)));
    expected += numbered_line(i);
  }
  EXPECT_EQ(testing::read_file(path), expected);
}

TEST(ConsoleWriterTest, AClosedDescriptorDropsEverything) {
  ConsoleWriter writer(-1);
  EXPECT_FALSE(writer.write("nowhere\n"));
}

}  // namespace
}  // namespace orvanti::desktop::host
