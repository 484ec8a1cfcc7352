// The record file when a line cannot be written whole: the process's file size limit stands in
// for a full disk, failing the writes past a chosen byte as ENOSPC would (EFBIG, with SIGXFSZ
// ignored), after a short write up to it. And when the file's lock is held by another process, or
// the file blocks its writer: the wait for it is bounded, for the record and for its answer, and
// so is what a writer held up keeps queued.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include "egress_proxy/forward.h"
#include "egress_proxy/forward_io.h"

namespace orvanti::egress {
namespace {

// Limits the size to which this process may grow any file, for the scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ok_ = ::getrlimit(RLIMIT_FSIZE, &old_limit_) == 0;
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_limit_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool ok_ = false;
};

// Takes what is written to stderr for the scope into a pipe: unlike a file, which gtest's capture
// uses, a pipe is not held back by the file size limit.
class StderrCapture {
 public:
  StderrCapture() {
    ok_ = ::pipe2(pipe_, O_CLOEXEC) == 0 && (saved_ = ::dup(STDERR_FILENO)) >= 0 &&
          ::dup2(pipe_[1], STDERR_FILENO) >= 0;
  }
  ~StderrCapture() {
    restore();
    if (pipe_[0] >= 0) ::close(pipe_[0]);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  bool ok() const { return ok_; }

  // Ends the capture; what was written (up to a pipe's worth).
  std::string said() {
    restore();
    std::string text;
    char buffer[4096];
    ssize_t count;
    while (pipe_[0] >= 0 && (count = ::read(pipe_[0], buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
  }

 private:
  // Puts stderr back and closes the pipe's writing end, so that reading it ends.
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    if (pipe_[1] >= 0) ::close(pipe_[1]);
    pipe_[1] = -1;
  }

  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  bool ok_ = false;
};

using Clock = std::chrono::steady_clock;

// Another process that holds the file lock of `path` (creating the file) until released or
// destroyed; held() once it does.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& path) {
    int ready[2];
    int hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    const std::string name = path.string();
    child_ = ::fork();
    if (child_ == 0) {
      // Async-signal-safe calls only: the test process has threads. A proxy that waited for the
      // lock without end fails the test once the alarm ends the holder, rather than hanging it.
      ::alarm(60);
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char byte = 'h';
      if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
      // Held until the test closes its end (or ends).
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char byte;
    ssize_t got;
    while ((got = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    held_ = child_ > 0 && got == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }

  // Ends the holder; the lock is free once this returns.
  void release() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    child_ = -1;
    held_ = false;
  }

 private:
  pid_t child_ = -1;
  int hold_ = -1;
  bool held_ = false;
};

// Records as the proxy does when nothing holds it up: the proxy's own bound on the wait.
void record_now(const std::filesystem::path& path, const RequestRecord& record,
                const std::function<void()>& before_writing = {}) {
  record_request(path.string(), record, Clock::now() + kRecordWait, before_writing);
}

// A folder of this test's own, empty, removed again at the end of the scope.
class TestFolder {
 public:
  explicit TestFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Requests that hand their records to one writer, each as the forwarder does before its answer,
// on a runtime of the test's own.
class Requests {
 public:
  Requests(const std::filesystem::path& path, Clock::duration wait, RecordQueueBound bound = {})
      : wait_(wait), writer_(std::make_unique<RecordWriter>(path.string(), wait, bound)) {}
  ~Requests() { finish(); }
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // Hands `records` over all at once and runs until each request may answer, for at most
  // `limit`; the requests that may, as places in `records`, in the order their answers could go.
  std::vector<std::size_t> answer(const std::vector<RequestRecord>& records,
                                  Clock::duration limit) {
    answered_.clear();
    for (std::size_t i = 0; i < records.size(); ++i) {
      asio::co_spawn(io_, writer_->write(records[i]),
                     [this, i](std::exception_ptr) { answered_.push_back(i); });
    }
    // Returns once the last request has its answer: nothing else keeps the runtime busy.
    io_.run_for(limit);
    io_.restart();
    return answered_;
  }

  const RecordWriter& writer() const { return *writer_; }

  // Waits until the writer is done with every record handed to it, for 30 s at most; true once
  // it is. The writer tells nobody when it is done, so its count is polled (the pause only paces
  // the polling, and leaves the writer's thread the processor).
  bool drained() const {
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
    while (writer_->queued().records > 0) {
      if (Clock::now() >= give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Ends the writer (a record its thread has not come to yet is dropped) and takes in its last
  // reports. Requests still waiting (a test that failed) end first, by their wait at the latest,
  // so that none resumes into a writer that has gone.
  void finish() {
    io_.restart();
    io_.run_for(2 * wait_);
    writer_.reset();
    io_.restart();
    io_.poll();
  }

 private:
  Clock::duration wait_;
  asio::io_context io_{1};
  std::unique_ptr<RecordWriter> writer_;  // ends before the runtime its reports go to
  std::vector<std::size_t> answered_;
};

// A FIFO that nobody reads yet, which holds its writer up in open(2), and the requests that record
// into it. However the test ends, a reader comes before the writer is ended, so that the writer's
// open(2) returns and a failed test fails rather than hangs (the records of these tests fit the
// FIFO's buffer unread).
class HeldUpFifo {
 public:
  HeldUpFifo(const std::string& name, Clock::duration wait, RecordQueueBound bound = {})
      : folder_(name),
        path_(folder_.path() / "records.fifo"),
        made_(::mkfifo(path_.c_str(), 0600) == 0),
        requests_(path_, wait, bound) {}
  ~HeldUpFifo() {
    open_reader();
    requests_.finish();
    if (reader_ >= 0) ::close(reader_);
  }
  HeldUpFifo(const HeldUpFifo&) = delete;
  HeldUpFifo& operator=(const HeldUpFifo&) = delete;

  bool made() const { return made_; }
  const std::filesystem::path& path() const { return path_; }
  Requests& requests() { return requests_; }

  // Lets the writer's open(2) return, now and for every record after; true once a reader is open.
  bool open_reader() {
    if (reader_ < 0) reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return reader_ >= 0;
  }

  // What the FIFO gives until it has given `bytes`, or for 30 s at most.
  std::string read(std::size_t bytes) {
    std::string got;
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(30);
    while (reader_ >= 0 && got.size() < bytes && Clock::now() < give_up) {
      pollfd readable{reader_, POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      char buffer[4096];
      ssize_t count = ::read(reader_, buffer, sizeof buffer);
      if (count > 0) got.append(buffer, static_cast<std::size_t>(count));
    }
    return got;
  }

 private:
  TestFolder folder_;
  std::filesystem::path path_;
  bool made_;
  int reader_ = -1;
  Requests requests_;
};

// What a record not written to `path` for `error` reports; nothing of the request.
std::string report(const std::filesystem::path& path, int error) {
  return "record not written to " + path.string() + ": " + std::strerror(error) + "\n";
}

std::string line_of(const RequestRecord& record) {
  std::string line;
  write_record(record, [&line](std::string_view piece) { line.append(piece); });
  return line;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Compares a file with what it should hold; a difference is shown by sizes and ends, the lines
// being too long to print.
::testing::AssertionResult holds(const std::filesystem::path& path, const std::string& expected) {
  const std::string actual = read_file(path);
  if (actual == expected) return ::testing::AssertionSuccess();
  auto end = [](const std::string& text) {
    return text.substr(text.size() - std::min<std::size_t>(text.size(), 60));
  };
  return ::testing::AssertionFailure()
         << "the file holds " << actual.size() << " bytes ending \"" << end(actual) << "\", not "
         << expected.size() << " ending \"" << end(expected) << "\"";
}

TEST(RecordFile, ALineCutShortIsTakenBackAndTheNextLineStandsOnItsOwn) {
  const RequestRecord before{"POST", "/before", "{\"a\":1}", 7};
  // Several pieces of body, with a quote and a control byte to escape in each.
  std::string body;
  while (body.size() < 3 * kRecordPieceBytes) body += "text \"quoted\"\x01 ";
  const RequestRecord cut{"PUT", "/cut", body, body.size()};
  const RequestRecord after{"POST", "/after", "{\"b\":2}", 7};
  const std::string cut_line = line_of(cut);
  const std::string whole = line_of(before) + line_of(after);

  struct Row {
    const char* name;
    std::size_t room;  // bytes of the cut record that fit before the writes fail
  };
  const Row rows[] = {
      {"no room at all", 0},
      {"inside the opening", 3},
      {"inside the body, pieces in", kRecordPieceBytes + 1000},
      {"all but the line feed", cut_line.size() - 1},
  };
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                        ("orvanti_record_test_" + std::to_string(::getpid()));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(folder);
    const std::filesystem::path path = folder / "records.jsonl";
    record_now(path, before);
    const std::string first = read_file(path);
    ASSERT_EQ(first, line_of(before));
    StderrCapture stderr_text;
    ASSERT_TRUE(stderr_text.ok());
    {
      FileSizeLimit limit(first.size() + row.room);
      ASSERT_TRUE(limit.ok());
      record_now(path, cut);
    }
    EXPECT_TRUE(holds(path, first));
    record_now(path, after);
    EXPECT_TRUE(holds(path, whole));
    // One line for the record that was lost, none for the one written; nothing of the request.
    EXPECT_EQ(stderr_text.said(), report(path, EFBIG));
  }
  std::filesystem::remove_all(folder);
}

TEST(RecordFile, AFileThatCannotBeOpenedIsReported) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                        ("orvanti_record_open_" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // A plain file where the record file's folder should be.
  std::ofstream(folder / "plain") << "x";
  const std::filesystem::path path = folder / "plain" / "records.jsonl";
  StderrCapture stderr_text;
  ASSERT_TRUE(stderr_text.ok());
  record_now(path, RequestRecord{"POST", "/p", "body", 4});
  EXPECT_EQ(stderr_text.said(), report(path, ENOTDIR));
  std::filesystem::remove_all(folder);
}

TEST(RecordFile, ARecordAnotherWriterAppendedIsNotCutAwayWithALineThatFailed) {
  // Another proxy recording into the same file appends a whole line after this one's start was
  // noted; then this line fails part-way. Cutting back to the start would take the other line.
  const RequestRecord mine{"POST", "/mine", "{\"a\":1}", 7};
  const RequestRecord theirs{"POST", "/theirs", "{\"c\":3}", 7};
  std::string body(3 * kRecordPieceBytes, 'z');
  const RequestRecord cut{"PUT", "/cut", body, body.size()};
  const std::string their_line = line_of(theirs);
  const std::size_t room = kRecordPieceBytes + 1000;
  const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                        ("orvanti_record_other_" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  const std::filesystem::path path = folder / "records.jsonl";
  record_now(path, mine);
  const std::string first = read_file(path);

  bool lock_was_free = false;
  bool appended = false;
  auto other_writer = [&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    // A proxy that takes the file lock would wait here until this line is done.
    lock_was_free = ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    // One that takes none (or an older one) appends all the same.
    appended = ::write(fd, their_line.data(), their_line.size()) ==
               static_cast<ssize_t>(their_line.size());
    ::close(fd);
  };
  {
    StderrCapture quiet;
    FileSizeLimit limit(first.size() + their_line.size() + room);
    ASSERT_TRUE(limit.ok());
    record_now(path, cut, other_writer);
  }
  ASSERT_TRUE(appended);
  EXPECT_FALSE(lock_was_free) << "the record file was not locked while its line was written";
  // The other line stays whole; this one's partial line stays behind it, not being safely ours to
  // cut once the file has grown under it.
  EXPECT_TRUE(holds(path, first + their_line + line_of(cut).substr(0, room)));
  std::filesystem::remove_all(folder);
}

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

TEST(RecordFile, ALockHeldByAnotherProcessIsWaitedForUntilTheDeadlineThenTheRecordIsReported) {
  const RequestRecord before{"POST", "/before", "{\"a\":1}", 7};
  const RequestRecord locked_out{"POST", "/locked-out", "{\"b\":2}", 7};
  const RequestRecord late{"POST", "/late", "{\"c\":3}", 7};
  TestFolder folder("orvanti_record_locked");
  const std::filesystem::path path = folder.path() / "records.jsonl";
  record_now(path, before);

  LockHolder holder(path);
  ASSERT_TRUE(holder.held());
  StderrCapture stderr_text;
  ASSERT_TRUE(stderr_text.ok());
  const auto wait = std::chrono::milliseconds(300);
  const Clock::time_point started = Clock::now();
  record_request(path.string(), locked_out, started + wait);
  // Tried for the whole time, not given up at the first refusal.
  EXPECT_GE(Clock::now() - started, wait);
  EXPECT_TRUE(holds(path, line_of(before)));

  // A record that comes to the file past its deadline (queued behind others) still gets one try:
  // with the lock free, it is written.
  holder.release();
  record_request(path.string(), late, Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(holds(path, line_of(before) + line_of(late)));
  EXPECT_EQ(stderr_text.said(), report(path, EWOULDBLOCK));
}

TEST(RecordWriter, AnswersWaitForALockHeldElsewhereNoLongerThanTheWaitTogether) {
  // Records queued behind one that waited out the lock must not each wait as long again: with
  // ten of them, one after the other would take ten times the wait.
  constexpr int kRequests = 10;
  const auto wait = std::chrono::seconds(1);
  TestFolder folder("orvanti_record_queue");
  const std::filesystem::path path = folder.path() / "records.jsonl";
  std::vector<RequestRecord> records;
  for (int i = 0; i < kRequests; ++i) {
    records.push_back(RequestRecord{"POST", "/" + std::to_string(i), "{}", 2});
  }
  const RequestRecord after{"POST", "/after", "{}", 2};

  LockHolder holder(path);
  ASSERT_TRUE(holder.held());
  StderrCapture stderr_text;
  ASSERT_TRUE(stderr_text.ok());
  Requests requests(path, wait);
  const Clock::time_point started = Clock::now();
  EXPECT_EQ(requests.answer(records, kRequests * wait).size(), std::size_t{kRequests});
  const Clock::duration took = Clock::now() - started;
  EXPECT_GE(took, wait);
  EXPECT_LT(took, kRequests / 2 * wait);
  EXPECT_TRUE(holds(path, ""));
  // The answers went at the deadline, when the writer gives up on the first record: the others
  // have their one try each before the lock comes free.
  ASSERT_TRUE(requests.drained());

  // The lock free again, the next record is written as ever.
  holder.release();
  EXPECT_EQ(requests.answer({after}, 30 * wait).size(), 1U);
  requests.finish();
  EXPECT_TRUE(holds(path, line_of(after)));
  // One report for each record lost.
  EXPECT_EQ(stderr_text.said(), repeated(report(path, EWOULDBLOCK), kRequests));
}

TEST(RecordWriter, AWriterHeldUpByItsFileHoldsNoAnswerPastTheWaitAndLosesNoRecord) {
  // A FIFO without a reader blocks the writer in open(2): the first record's answer and the one
  // queued behind it go on at their deadlines, and once the FIFO has a reader, both records
  // follow, in their order.
  const auto wait = std::chrono::milliseconds(300);
  HeldUpFifo fifo("orvanti_record_held_up", wait);
  ASSERT_TRUE(fifo.made());
  const std::vector<RequestRecord> records = {RequestRecord{"POST", "/first", "{}", 2},
                                              RequestRecord{"POST", "/second", "{}", 2}};
  const std::string expected = line_of(records[0]) + line_of(records[1]);
  StderrCapture stderr_text;
  ASSERT_TRUE(stderr_text.ok());
  EXPECT_EQ(fifo.requests().answer(records, 30 * wait).size(), 2U);
  ASSERT_TRUE(fifo.open_reader());
  EXPECT_EQ(fifo.read(expected.size()), expected);
  fifo.requests().finish();
  EXPECT_EQ(stderr_text.said(), "");
}

TEST(RecordWriter, AWriterHeldUpQueuesNoMoreThanItsBoundAndReportsTheRestAfterTheWait) {
  // Room for two bodies of 1 KiB and a small one, and for three records. With the writer held up
  // by its FIFO, the third large record would pass the bytes and the second small one the count:
  // both wait for room in vain, are reported, and answered.
  const RecordQueueBound bound{.bytes = 2 * 1024 + 100, .records = 3};
  const std::string large(1024, 'x');
  auto record = [](const char* path, const std::string& body) {
    return RequestRecord{"POST", path, body, body.size()};
  };
  const std::vector<RequestRecord> first = {record("/a", large), record("/b", large),
                                            record("/c", large), record("/d", "{}"),
                                            record("/e", "{}")};
  const std::vector<RequestRecord> later = {record("/f", large), record("/g", large)};
  const auto wait = std::chrono::milliseconds(500);
  HeldUpFifo fifo("orvanti_record_bound", wait, bound);
  ASSERT_TRUE(fifo.made());
  StderrCapture stderr_text;
  ASSERT_TRUE(stderr_text.ok());

  ASSERT_EQ(fifo.requests().answer(first, 60 * wait).size(), first.size());
  RecordWriter::Queued queued = fifo.requests().writer().queued();
  EXPECT_EQ(queued.records, bound.records);
  EXPECT_LE(queued.bytes, bound.bytes);

  // With a reader, the queued records follow in their order, and the queue takes records again.
  ASSERT_TRUE(fifo.open_reader());
  const std::string kept = line_of(first[0]) + line_of(first[1]) + line_of(first[3]);
  EXPECT_EQ(fifo.read(kept.size()), kept);
  EXPECT_EQ(fifo.requests().answer(later, 60 * wait).size(), later.size());
  const std::string written_later = line_of(later[0]) + line_of(later[1]);
  EXPECT_EQ(fifo.read(written_later.size()), written_later);
  // Records written give their room back.
  ASSERT_TRUE(fifo.requests().drained());
  EXPECT_EQ(fifo.requests().writer().queued().bytes, 0U);
  fifo.requests().finish();
  EXPECT_EQ(stderr_text.said(), repeated(report(fifo.path(), ENOBUFS), 2));
}

// Records that come together beyond the bound wait for room, in turn, while the writer keeps up:
// none is lost, and they are written in the order they came.
TEST(RecordWriter, RecordsBeyondTheBoundWaitForRoomAndNoneIsLostWhileTheWriterKeepsUp) {
  TestFolder folder("orvanti_record_burst");
  const std::filesystem::path path = folder.path() / "records.jsonl";
  StderrCapture stderr_text;
  ASSERT_TRUE(stderr_text.ok());
  Requests requests(path, std::chrono::seconds(30), RecordQueueBound{.bytes = 3 * 1024, .records = 2});
  std::vector<RequestRecord> burst;
  std::vector<std::string> lines;
  for (int i = 0; i < 8; ++i) {
    const std::string body(1024, static_cast<char>('a' + i));
    burst.push_back(RequestRecord{"POST", "/" + std::to_string(i), body, body.size()});
    lines.push_back(line_of(burst.back()));
  }
  EXPECT_EQ(requests.answer(burst, std::chrono::seconds(60)).size(), burst.size());
  ASSERT_TRUE(requests.drained());
  requests.finish();
  // Those that waited for room took it in turn.
  std::string all;
  for (const std::string& line : lines) all += line;
  EXPECT_TRUE(holds(path, all));
  EXPECT_EQ(stderr_text.said(), "");
}

}  // namespace
}  // namespace orvanti::egress
