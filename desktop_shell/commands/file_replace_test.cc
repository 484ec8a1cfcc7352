#include "desktop_shell/commands/file_replace.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

namespace orvanti::desktop {
namespace {

namespace fs = std::filesystem;

class FileReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/file-replace-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(dir_, ignored);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Everything in the folder: no new file may be left behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

TEST_F(FileReplace, WritesExactBytesOverALongerFileKeepingItsMode) {
  const fs::path file = dir_ / "notes.md";
  write(file, std::string(5000, 'x'));
  ::chmod(file.c_str(), 0640);
  const std::string content = "\xe4\xb8\xad\xe6\x96\x87\r\nline two\r\n";  // no BOM added, CRLF kept
  ASSERT_TRUE(replace_file_contents(file, content));
  EXPECT_EQ(read(file), content);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_TRUE(replace_file_contents(dir_ / "empty.txt", ""));
  EXPECT_TRUE(fs::exists(dir_ / "empty.txt"));
  EXPECT_EQ(fs::file_size(dir_ / "empty.txt"), 0u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"empty.txt", "notes.md"}));
}

TEST_F(FileReplace, AFolderOrAMissingFolderIsTheSystemsError) {
  fs::create_directory(dir_ / "taken");
  auto folder = replace_file_contents(dir_ / "taken", "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));

  auto missing = replace_file_contents(dir_ / "no" / "such.txt", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

// Runs `body` in a forked child and returns the text it answers (its outcome in words).
std::string in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(pipe_fds[0]);
    const std::string answer = body();
    (void)!::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

// Permission bits bind no root: as root, the checks run in a child that has become nobody.
TEST_F(FileReplace, PermissionsAreThoseOfWritingInPlace) {
  const fs::path locked = dir_ / "locked.txt";
  const fs::path open_file = dir_ / "open.txt";
  write(locked, "keep");
  write(open_file, "old content");
  ::chmod(locked.c_str(), 0444);
  ::chmod(open_file.c_str(), 0666);
  const std::string outcome = in_child([&] {
    if (::geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      if (::chown(dir_.c_str(), kNobody, kNobody) != 0 || ::chown(locked.c_str(), kNobody, kNobody) != 0 ||
          ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        return std::string("could not become nobody");
      }
    }
    std::string seen;
    auto refused = replace_file_contents(locked, "new");
    seen += "locked: " + (refused ? std::string("written") : refused.error()) + ", " + read(locked) + "\n";
    // A writable file in a folder that takes no new files is still written, in place.
    ::chmod(dir_.c_str(), 0555);
    auto in_place = replace_file_contents(open_file, "new");
    seen += "in place: " + (in_place ? std::string("written") : in_place.error()) + ", " + read(open_file) + "\n";
    auto fresh = replace_file_contents(dir_ / "fresh.txt", "x");
    seen += "fresh: " + (fresh ? std::string("written") : fresh.error()) + "\n";
    return seen;
  });
  EXPECT_EQ(outcome,
            "locked: Permission denied (os error 13), keep\n"
            "in place: written, new\n"
            "fresh: Permission denied (os error 13)\n");
}

TEST_F(FileReplace, ALinkKeepsPointingAtTheReplacedFile) {
  fs::create_directory(dir_ / "real");
  write(dir_ / "real" / "target.txt", "old");
  fs::create_symlink("real/target.txt", dir_ / "link.txt");
  ASSERT_TRUE(replace_file_contents(dir_ / "link.txt", "through the link"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
  EXPECT_EQ(read(dir_ / "real" / "target.txt"), "through the link");
  EXPECT_EQ(entries(), (std::vector<std::string>{"link.txt", "real"}));
}

// Gives `path` an owner or group other than the writer's: as root another user, otherwise another
// of the writer's groups. False where the writer has no such group.
bool give_another_owner(const fs::path& path) {
  if (::geteuid() == 0) return ::chown(path.c_str(), 65534, 65534) == 0;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  for (const gid_t group : groups) {
    if (group != ::getegid()) return ::chown(path.c_str(), static_cast<uid_t>(-1), group) == 0;
  }
  return false;
}

// A new file that takes the old one's name keeps neither its other names nor an owner it could
// not take: such a file is written where it is, and stays the same file. An ordinary file is
// still replaced through a new one, also on a mount that refuses every chown, where the new file
// already has the owner and group of the writer's own file.
TEST_F(FileReplace, AFileWithOtherNamesOrAnOwnerItCannotKeepIsWrittenInPlace) {
  struct Row {
    std::string name;
    bool second_name;
    bool another_owner;
    bool chown_refused;
    bool same_file;
  };
  const std::vector<Row> rows = {
      {"two hard links", true, false, false, true},
      {"an owner the new file cannot take", false, true, true, true},
      {"the writer's own file where chown is refused", false, false, true, false},
      {"an ordinary file", false, false, false, false},
  };
  std::string not_run;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path file = dir_ / "shared.txt";
    const fs::path other = dir_ / "other-name.txt";
    write(file, "old text that is longer than the new");
    if (row.second_name) fs::create_hard_link(file, other);
    if (row.another_owner && !give_another_owner(file)) {
      fs::remove(file);
      not_run = row.name + " needs root or a second group of the writer's";
      continue;
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    FileReplaceCalls calls;
    if (row.chown_refused) {
      calls.fchown = [](int, uid_t, gid_t) {
        errno = EPERM;
        return -1;
      };
    }
    ASSERT_TRUE(replace_file_contents(file, "new text", calls));
    EXPECT_EQ(read(file), "new text");
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, row.same_file);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (row.second_name) {
      EXPECT_EQ(read(other), "new text");
      EXPECT_EQ(entries(), (std::vector<std::string>{"other-name.txt", "shared.txt"}));
    } else {
      EXPECT_EQ(entries(), std::vector<std::string>{"shared.txt"});
    }
    fs::remove(file);
    fs::remove(other);
  }
  if (!not_run.empty()) GTEST_SKIP() << not_run;
}

// The system's own refusal: nobody saves over root's file that anyone may write, in a folder that
// anyone may write to. Needs root to set up; the case above covers the decision without it.
TEST_F(FileReplace, AnotherUsersFileKeepsItsOwnerWhenSavedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the saving to another user";
  const fs::path file = dir_ / "shared.txt";
  write(file, "root's text");
  ::chmod(file.c_str(), 0666);
  ::chmod(dir_.c_str(), 0777);
  const std::string outcome = in_child([&] {
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return std::string("could not become nobody");
    auto written = replace_file_contents(file, "nobody's text");
    return written ? std::string("written") : written.error();
  });
  EXPECT_EQ(outcome, "written");
  EXPECT_EQ(read(file), "nobody's text");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_gid, 0u);
  EXPECT_EQ(entries(), std::vector<std::string>{"shared.txt"});
}

// The disk fills up part-way: a child process may write no file beyond 4 KiB (RLIMIT_FSIZE, with
// SIGXFSZ ignored so the write fails with EFBIG instead of killing it).
TEST_F(FileReplace, AWriteThatFailsPartWayLeavesTheEarlierFileAndNothingElse) {
  const fs::path file = dir_ / "report.txt";
  const std::string earlier = "the user's earlier file\n";
  write(file, earlier);
  const std::string answer = in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = replace_file_contents(file, std::string(64 * 1024, 'n'));
    return written ? std::string("written") : written.error();
  });
  EXPECT_EQ(answer, "File too large (os error 27)");
  EXPECT_EQ(read(file), earlier);
  EXPECT_EQ(entries(), std::vector<std::string>{"report.txt"});
}

}  // namespace
}  // namespace orvanti::desktop
