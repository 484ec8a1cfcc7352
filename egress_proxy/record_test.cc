// The record file when a line cannot be written whole: the process's file size limit stands in
// for a full disk, failing the writes past a chosen byte as ENOSPC would (EFBIG, with SIGXFSZ
// ignored), after a short write up to it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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
    record_request(path.string(), before);
    const std::string first = read_file(path);
    ASSERT_EQ(first, line_of(before));
    StderrCapture stderr_text;
    ASSERT_TRUE(stderr_text.ok());
    {
      FileSizeLimit limit(first.size() + row.room);
      ASSERT_TRUE(limit.ok());
      record_request(path.string(), cut);
    }
    EXPECT_TRUE(holds(path, first));
    record_request(path.string(), after);
    EXPECT_TRUE(holds(path, whole));
    // One line for the record that was lost, none for the one written; nothing of the request.
    EXPECT_EQ(stderr_text.said(),
              "record not written to " + path.string() + ": " + std::strerror(EFBIG) + "\n");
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
  record_request(path.string(), RequestRecord{"POST", "/p", "body", 4});
  EXPECT_EQ(stderr_text.said(),
            "record not written to " + path.string() + ": " + std::strerror(ENOTDIR) + "\n");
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
  record_request(path.string(), mine);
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
    record_request(path.string(), cut, other_writer);
  }
  ASSERT_TRUE(appended);
  EXPECT_FALSE(lock_was_free) << "the record file was not locked while its line was written";
  // The other line stays whole; this one's partial line stays behind it, not being safely ours to
  // cut once the file has grown under it.
  EXPECT_TRUE(holds(path, first + their_line + line_of(cut).substr(0, room)));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace orvanti::egress
