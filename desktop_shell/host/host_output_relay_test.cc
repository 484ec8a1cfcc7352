/*
 * Drives the output relay with scripted byte sources and with real child processes, and checks
 * what reaches host-node.log, the console file, the shared tail and the ready or done channel.
 * FakeSource replays a fixed list of reads, so error handling and the joining of lines across
 * reads are deterministic. RelayTest gives each test a fresh directory that holds both the log and
 * a file standing in for the console. The live tests spawn a shell or Node through spawn_in_job
 * and run both readers on detached threads. They wait on the channels with timeouts, so a reader
 * that never ends fails the test instead of hanging it.
 */
#include "desktop_shell/host/host_output_relay.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_shell/host/job_child.h"

namespace orvanti::desktop::host {
namespace {

using namespace std::chrono_literals;

// Plays a script of reads: bytes, or an errno value; then the end of the stream, or the same
// error for ever when `error_forever` is set.
class FakeSource final : public ByteSource {
 public:
  // One scripted read: the bytes it returns, or, when error is nonzero, that errno, with the bytes
  // ignored.
  struct Step {
    std::string bytes;
    int error = 0;
  };
  explicit FakeSource(std::vector<Step> steps, int error_forever = 0)
      : steps_(std::move(steps)), error_forever_(error_forever) {}
  // Each call consumes one step. Once the steps run out, every call returns error_forever_; with 0
  // that is the end of the stream. A step longer than capacity is truncated, not carried over to
  // the next read, so each step must fit the reader's buffer.
  Chunk read(char* buffer, std::size_t capacity) override {
    if (next_ == steps_.size()) return Chunk{0, error_forever_};
    const Step& step = steps_[next_++];
    if (step.error != 0) return Chunk{0, step.error};
    const std::size_t size = std::min(capacity, step.bytes.size());
    step.bytes.copy(buffer, size);
    return Chunk{size, 0};
  }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  int error_forever_;
};

// Binary mode, so that any carriage return left in the output would be seen by the comparisons.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A fresh user data directory, and a file that stands in for the application's console.
class RelayTest : public ::testing::Test {
 protected:
  // The directory name carries the process id and the test name, so parallel test processes and
  // successive tests never share a log. Leftovers from an earlier run are removed first, and the
  // console file is truncated.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("host_relay_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    console_.reset(::open((dir_ / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(console_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each reader gets its own ConsoleWriter over the one console descriptor, which console_ keeps
  // owning. All readers share tail_.
  HostOutputReader reader(std::unique_ptr<ByteSource> source) {
    return HostOutputReader{std::move(source), dir_, tail_, std::make_shared<ConsoleWriter>(console_.get())};
  }
  std::string log() const { return read_file(dir_ / "host-node.log"); }
  std::string console() const { return read_file(dir_ / "console"); }

  std::filesystem::path dir_;
  UniqueFd console_;
  std::shared_ptr<HostOutputTail> tail_ = std::make_shared<HostOutputTail>();
};

// Collects messages until the channel closes or five seconds pass with none. `closed` tells those
// two apart, so a test can assert that the reader dropped its sender at the end.
std::vector<ReadyMessage> drain(Receiver<ReadyMessage>& receiver, bool& closed) {
  std::vector<ReadyMessage> out;
  for (;;) {
    Received<ReadyMessage> got = receiver.receive_for(5s);
    if (got.closed) {
      closed = true;
      return out;
    }
    if (!got.value) return out;  // timed out: the sender was never dropped
    out.push_back(std::move(*got.value));
  }
}

// The first readiness line is split across two reads, which shows that lines are joined before
// parsing. CR LF endings are stripped, a lower-case marker is ordinary output, and the
// unterminated "last words" still arrives through finish. The second readiness line lacks a port,
// so its parse error is sent instead of a record.
TEST_F(RelayTest, StdoutRelaysLinesAndReportsReadiness) {
  auto [sender, receiver] = make_channel<ReadyMessage>();
  read_host_stdout(reader(std::make_unique<FakeSource>(std::vector<FakeSource::Step>{
                       {"starting\r\nORVANTI_HOST_READY {\"host\":\"127.0.0.1\",", 0},
                       {"\"port\":5173}\r\n", 0},
                       {"ORVANTI_HOST_READY {\"host\":\"h\"}\norvanti_host_ready {}\n", 0},
                       {"last words", 0}})),
                   std::move(sender));
  bool closed = false;
  auto messages = drain(receiver, closed);
  EXPECT_TRUE(closed);
  // Only two messages, because the lower-case line is not a readiness line and sends nothing.
  ASSERT_EQ(messages.size(), 2u);
  ASSERT_TRUE(messages[0]) << messages[0].error();
  EXPECT_EQ(*messages[0], (ReadyRecord{"127.0.0.1", 5173}));
  ASSERT_FALSE(messages[1]);
  EXPECT_EQ(messages[1].error(), "missing field `port` at line 1 column 12");

  const std::string lines =
      "starting\nORVANTI_HOST_READY {\"host\":\"127.0.0.1\",\"port\":5173}\n"
      "ORVANTI_HOST_READY {\"host\":\"h\"}\norvanti_host_ready {}\nlast words\n";
  // Readiness lines are relayed to the log, console and tail like any other line.
  EXPECT_EQ(log(), lines);
  EXPECT_EQ(console(),
            "[node-host] starting\n[node-host] ORVANTI_HOST_READY {\"host\":\"127.0.0.1\",\"port\":5173}\n"
            "[node-host] ORVANTI_HOST_READY {\"host\":\"h\"}\n[node-host] orvanti_host_ready {}\n"
            "[node-host] last words\n");
  EXPECT_EQ(tail_->lines().back(), "last words");
}

// Regression: a line that is not UTF-8, or a failed read, used to end the relay, leaving the host
// to block on a full pipe or die on its next write. It is reported, and reading goes on.
TEST_F(RelayTest, StdoutKeepsReadingAfterInvalidUtf8AndAReadError) {
  // The line that is not UTF-8 is replaced in the log by its error text and is not echoed. The EIO
  // read is followed by a good read, which clears the repeat check, so reading goes on. The errors
  // are sent in stream order, ahead of the later record.
  auto [sender, receiver] = make_channel<ReadyMessage>();
  read_host_stdout(reader(std::make_unique<FakeSource>(std::vector<FakeSource::Step>{
                       {"before\n\xff\xfe broken\n", 0},
                       {"", EIO},
                       {"after\nORVANTI_HOST_READY [\"h\",1]\n", 0}})),
                   std::move(sender));
  bool closed = false;
  auto messages = drain(receiver, closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(messages[1].error(), "Input/output error (os error 5)");
  EXPECT_EQ(*messages[2], (ReadyRecord{"h", 1}));
  EXPECT_EQ(log(),
            "before\nstdout error: stream did not contain valid UTF-8\n"
            "stdout error: Input/output error (os error 5)\nafter\nORVANTI_HOST_READY [\"h\",1]\n");
  // Failures reach the log only, never the console.
  EXPECT_EQ(console(), "[node-host] before\n[node-host] after\n[node-host] ORVANTI_HOST_READY [\"h\",1]\n");
}

// The receiver is dropped before the reader runs, so every send goes nowhere. The log still shows
// the error for the invalid line and the line after it, so the relay kept going.
TEST_F(RelayTest, ALaunchThatStoppedListeningDoesNotStopTheRelay) {
  auto [sender, receiver] = make_channel<ReadyMessage>();
  { Receiver<ReadyMessage> gone = std::move(receiver); }
  read_host_stdout(reader(std::make_unique<FakeSource>(std::vector<FakeSource::Step>{
                       {"ORVANTI_HOST_READY {\"host\":\"h\",\"port\":2}\n\xff\nlater\n", 0}})),
                   std::move(sender));
  EXPECT_EQ(log(),
            "ORVANTI_HOST_READY {\"host\":\"h\",\"port\":2}\nstdout error: stream did not contain valid UTF-8\n"
            "later\n");
}

TEST_F(RelayTest, AReadErrorThatRepeatsEndsTheReader) {
  // A descriptor that fails on every read would otherwise keep the reader spinning for ever.
  auto [sender, receiver] = make_channel<ReadyMessage>();
  // After the one good step, every read returns EBADF. The first EBADF is logged and sent. The
  // second is the same errno straight after, so it ends the loop, and exactly one error message
  // arrives.
  read_host_stdout(reader(std::make_unique<FakeSource>(std::vector<FakeSource::Step>{{"x\n", 0}}, EBADF)),
                   std::move(sender));
  bool closed = false;
  auto messages = drain(receiver, closed);
  EXPECT_TRUE(closed);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].error(), "Bad file descriptor (os error 9)");
  EXPECT_EQ(log(), "x\nstdout error: Bad file descriptor (os error 9)\n");
}

// On stderr, the invalid line and the read error leave no trace in the log, the console or the
// tail, and the final unterminated line is still delivered. The done channel yields exactly one
// message and then reports closed.
TEST_F(RelayTest, StderrRelaysSkipsInvalidLinesSilentlyAndSignalsTheEnd) {
  auto [sender, receiver] = make_channel<StderrDone>();
  read_host_stderr(reader(std::make_unique<FakeSource>(std::vector<FakeSource::Step>{
                       {"warn: a\r\n\xc3(\n", 0}, {"", EIO}, {"warn: b", 0}})),
                   std::move(sender));
  Received<StderrDone> first = receiver.receive_for(5s);
  EXPECT_TRUE(first.value.has_value());
  EXPECT_TRUE(receiver.receive_for(5s).closed);
  EXPECT_EQ(log(), "warn: a\nwarn: b\n");
  EXPECT_EQ(console(), "[node-host] warn: a\n[node-host] warn: b\n");
  EXPECT_EQ(tail_->lines(), (std::vector<std::string>{"warn: a", "warn: b"}));
}

// The log is opened in append mode for each line, so an earlier run's content survives and an
// empty line still adds its line feed. For a missing directory, open fails without creating
// anything.
TEST_F(RelayTest, TheLogIsAppendedToAcrossRuns) {
  { std::ofstream(dir_ / "host-node.log") << "from an earlier run\n"; }
  append_host_log(dir_, "one");
  append_host_log(dir_, "");
  append_host_log(dir_, "two");
  EXPECT_EQ(log(), "from an earlier run\none\n\ntwo\n");
  // A directory that does not exist is not an error.
  append_host_log(dir_ / "missing", "lost");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

// Both readers on their own threads over a real child's pipes, as the launch runs them.
struct LiveRelay {
  Receiver<ReadyMessage> ready;
  Receiver<StderrDone> done;
};

// The threads are detached, so their end is visible only through the channels. The child's pipe
// read ends move into the readers through take_stdout and take_stderr.
LiveRelay start_readers(JobChild& child, const std::filesystem::path& dir,
                        const std::shared_ptr<HostOutputTail>& tail, int console) {
  auto [ready_sender, ready] = make_channel<ReadyMessage>();
  auto [done_sender, done] = make_channel<StderrDone>();
  std::thread(read_host_stdout,
              HostOutputReader{std::make_unique<FdByteSource>(child.take_stdout()), dir, tail,
                               std::make_shared<ConsoleWriter>(console)},
              std::move(ready_sender))
      .detach();
  std::thread(read_host_stderr,
              HostOutputReader{std::make_unique<FdByteSource>(child.take_stderr()), dir, tail,
                               std::make_shared<ConsoleWriter>(console)},
              std::move(done_sender))
      .detach();
  return LiveRelay{std::move(ready), std::move(done)};
}

TEST_F(RelayTest, ShellChildOutputReachesLogTailAndReadyChannel) {
  ChildCommand command;
  command.program = "/bin/sh";
  // The shell writes to both streams, and printf ends the readiness line with CR LF. The order
  // between the two streams is not fixed, so the checks below compare positions only within each
  // stream.
  command.args = {"-c",
                  "echo out1; echo err1 >&2; printf 'ORVANTI_HOST_READY {\"host\":\"127.0.0.1\",\"port\":8080}\\r\\n';"
                  "echo 'Error: web build not found' >&2; echo out2"};
  command.stdin_mode = Stdio::kNull;
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  auto child = spawn_in_job(command, true);
  ASSERT_TRUE(child) << child.error();
  LiveRelay relay = start_readers(*child, dir_, tail_, console_.get());

  Received<ReadyMessage> got = relay.ready.receive_for(10s);
  ASSERT_TRUE(got.value.has_value());
  ASSERT_TRUE(*got.value) << got.value->error();
  EXPECT_EQ(**got.value, (ReadyRecord{"127.0.0.1", 8080}));
  EXPECT_TRUE(relay.ready.receive_for(10s).closed);
  EXPECT_TRUE(relay.done.receive_for(10s).value.has_value());
  EXPECT_EQ(*wait_job(*child), 0u);

  // Each stream keeps its own order; the two interleave in arrival order.
  const std::string text = log();
  auto position = [&](const char* line) { return text.find(std::string(line) + "\n"); };
  for (const char* line : {"out1", "err1", "ORVANTI_HOST_READY {\"host\":\"127.0.0.1\",\"port\":8080}",
                           "Error: web build not found", "out2"}) {
    EXPECT_NE(position(line), std::string::npos) << line << " in " << text;
  }
  EXPECT_LT(position("out1"), position("out2"));
  EXPECT_LT(position("err1"), position("Error: web build not found"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Five lines from both streams share the one tail. The enrichment then finds the stderr line
  // that holds the "web build not found" marker.
  EXPECT_EQ(tail_->lines().size(), 5u);
  EXPECT_EQ(enrich_host_error("Node host exited before reporting readiness", *tail_),
            "Node host exited before reporting readiness: Error: web build not found");
}

// Sanitizers' shadow memory and freed-memory quarantine grow the resident size with the bytes
// moved, so under them the figure is printed but not judged.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif
#else
constexpr bool kJudgeMemory = true;
#endif

// ru_maxrss is the process's peak resident size, in KiB on Linux, and never falls. A difference
// therefore shows only growth beyond the earlier peak.
long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(RelayTest, AHostWritingWithoutLineFeedsAndAHundredMebibytesKeepsTheRelaysMemoryBounded) {
  // 100 MiB on stdout without a single line feed, and 16 MiB of 1 KiB lines on stderr.
  constexpr std::uint64_t kEndless = 100ull << 20;
  constexpr std::uint64_t kLines = 16384;
  ChildCommand command;
  command.program = "/bin/sh";
  // The first pipeline runs in the background, so 100 MiB of x reach stdout while stderr gets
  // 16384 lines of 1023 y and a line feed, 1024 bytes each. The wait keeps the shell alive until
  // the background pipeline is done.
  command.args = {"-c", "head -c " + std::to_string(kEndless) + " /dev/zero | tr '\\0' x &"
                        "yes \"$(head -c 1023 /dev/zero | tr '\\0' y)\" | head -n " + std::to_string(kLines) +
                        " >&2; wait"};
  command.stdin_mode = Stdio::kNull;
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  const long rss_before = peak_rss_kib();
  auto child = spawn_in_job(command, true);
  ASSERT_TRUE(child) << child.error();
  LiveRelay relay = start_readers(*child, dir_, tail_, console_.get());
  EXPECT_TRUE(relay.ready.receive_for(120s).closed);
  EXPECT_TRUE(relay.done.receive_for(120s).value.has_value());
  EXPECT_EQ(*wait_job(*child), 0u);
  const long growth_kib = peak_rss_kib() - rss_before;
  std::printf("relay of %llu MiB: peak resident memory grew by %ld KiB\n",
              static_cast<unsigned long long>((kEndless + kLines * 1024) >> 20), growth_kib);
  // The cut pieces are 64 KiB and the tail keeps 40 lines; a relay that kept the whole line would
  // grow by 100 MiB or more.
  if (kJudgeMemory) {
    EXPECT_LT(growth_kib, 16 * 1024);
  }

  // Nothing lost: the endless line arrives in pieces of the line limit, every byte in the log and on
  // the console, each line with its prefix there.
  const std::uint64_t pieces = kEndless / kHostLineMaxBytes;
  // 100 MiB / 64 KiB = 1600 pieces, each given a line feed in the log. The division is exact, so
  // the last piece is exactly at the limit and comes from finish. The console adds the 12-byte
  // prefix to each of the 1600 + 16384 lines.
  const std::uint64_t logged = kEndless + pieces + kLines * 1024;
  EXPECT_EQ(std::filesystem::file_size(dir_ / "host-node.log"), logged);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "console"), logged + (pieces + kLines) * kHostOutputPrefix.size());
}

TEST_F(RelayTest, NodeHostReadinessWithCrlf) {
  // An empty build-time path skips the test. Node adds a pid field, which the record comparison
  // shows is accepted. setInterval keeps the process alive, so the streams end only when the job
  // is killed.
  const std::string node = NODE_PROGRAM_PATH;
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  ChildCommand command;
  command.program = node;
  command.args = {"-e",
                  "process.stderr.write('booting\\r\\n');"
                  "process.stdout.write('ORVANTI_HOST_READY ' + JSON.stringify({host: '127.0.0.1', port: 5173, pid: "
                  "process.pid}) + '\\r\\n');"
                  "setInterval(() => {}, 1000);"};
  command.stdin_mode = Stdio::kNull;
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  auto child = spawn_in_job(command, true);
  ASSERT_TRUE(child) << child.error();
  LiveRelay relay = start_readers(*child, dir_, tail_, console_.get());

  Received<ReadyMessage> got = relay.ready.receive_for(20s);
  ASSERT_TRUE(got.value.has_value());
  ASSERT_TRUE(*got.value) << got.value->error();
  EXPECT_EQ(**got.value, (ReadyRecord{"127.0.0.1", 5173}));

  // Killing the job ends both streams, which ends both readers.
  ASSERT_TRUE(kill_job(*child));
  // The killed job is expected to report exit code 1, and both readers must then finish within ten
  // seconds.
  EXPECT_EQ(*wait_job(*child), 1u);
  EXPECT_TRUE(relay.ready.receive_for(10s).closed);
  EXPECT_TRUE(relay.done.receive_for(10s).value.has_value());
  EXPECT_NE(log().find("booting\n"), std::string::npos);
}

}  // namespace
}  // namespace orvanti::desktop::host
