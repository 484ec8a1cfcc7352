// The record file when a line cannot be written whole: the process's file size limit stands in
// for a full disk, failing the writes past a chosen byte as ENOSPC would (EFBIG, with SIGXFSZ
// ignored), after a short write up to it.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cstddef>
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
    {
      FileSizeLimit limit(first.size() + row.room);
      ASSERT_TRUE(limit.ok());
      record_request(path.string(), cut);
    }
    EXPECT_TRUE(holds(path, first));
    record_request(path.string(), after);
    EXPECT_TRUE(holds(path, whole));
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace orvanti::egress
