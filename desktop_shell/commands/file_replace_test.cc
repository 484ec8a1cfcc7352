#include "desktop_shell/commands/file_replace.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

constexpr uid_t kNobody = 65534;

// Drops root's groups too, which would otherwise still open root's group's files.
bool become_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }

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
      if (::chown(dir_.c_str(), kNobody, kNobody) != 0 || ::chown(locked.c_str(), kNobody, kNobody) != 0 ||
          !become_nobody()) {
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
  if (::geteuid() == 0) return ::chown(path.c_str(), kNobody, kNobody) == 0;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  groups.resize(static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  for (const gid_t group : groups) {
    if (group != ::getegid()) return ::chown(path.c_str(), static_cast<uid_t>(-1), group) == 0;
  }
  return false;
}

// One way a save meets shared.txt: what the file is like, what the system refuses, and whether
// the file must stay the same file (a new file could not stand in for it).
struct Case {
  std::string name;
  bool second_name = false;    // a hard link, other-name.txt
  bool another_owner = false;  // an owner or group other than the writer's
  bool chown_refused = false;
  bool no_fallocate = false;  // a file system without fallocate
  bool as_nobody = false;     // saved by nobody, who may write the file but not its folder (root only)
  bool hole = false;          // the file runs on as a hole (no blocks) past any new content
  bool same_file = false;
};

class FileReplaceCases : public FileReplace, public ::testing::WithParamInterface<Case> {
 protected:
  fs::path file() const { return dir_ / "shared.txt"; }
  fs::path other() const { return dir_ / "other-name.txt"; }
  // Writes `text` to the file as the case has it; false where no other owner can be given.
  bool prepare(const std::string& text) {
    write(file(), text);
    if (GetParam().second_name) fs::create_hard_link(file(), other());
    if (GetParam().as_nobody) ::chmod(file().c_str(), 0666);
    if (GetParam().hole) fs::resize_file(file(), 120000);
    return !GetParam().another_owner || give_another_owner(file());
  }
  // "written" or the error.
  std::string save(std::string_view content) const {
    FileReplaceCalls calls;
    if (GetParam().chown_refused) {
      calls.fchown = [](int, uid_t, gid_t) {
        errno = EPERM;
        return -1;
      };
    }
    if (GetParam().no_fallocate) {
      calls.fallocate = [](int, int, off_t, off_t) {
        errno = EOPNOTSUPP;
        return -1;
      };
    }
    auto save_now = [&] {
      auto written = replace_file_contents(file(), content, calls);
      return written ? std::string("written") : written.error();
    };
    if (!GetParam().as_nobody) return save_now();
    return in_child([&] { return become_nobody() ? save_now() : std::string("could not become nobody"); });
  }
  std::vector<std::string> expected_entries(std::vector<std::string> others = {}) const {
    others.push_back("shared.txt");
    if (GetParam().second_name) others.push_back("other-name.txt");
    std::sort(others.begin(), others.end());
    return others;
  }
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Lines up to `size` bytes, so that a part overwritten or cut off shows.
std::string numbered_lines(std::size_t size) {
  std::string text;
  for (int line = 1; text.size() < size; ++line) text += "line " + std::to_string(line) + "\n";
  text.resize(size);
  return text;
}

// A new file that takes the old one's name keeps neither its other names nor an owner it could
// not take: such a file is written where it is, and stays the same file, growing and shrinking.
// An ordinary file is still replaced through a new one, also on a mount that refuses every chown,
// where the new file already has the owner and group of the writer's own file.
using FileReplaceInPlace = FileReplaceCases;
TEST_P(FileReplaceInPlace, HoldsTheNewBytesAndStaysTheSameFileWhereANewOneCouldNotStandIn) {
  if (!prepare("old text")) GTEST_SKIP() << "needs root or a second group of the writer's";
  for (const std::string& content : {numbered_lines(9000), std::string("new\n")}) {
    SCOPED_TRACE(content.size());
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    ASSERT_EQ(save(content), "written");
    EXPECT_EQ(read(file()), content);
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino == before.st_ino, GetParam().same_file);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (GetParam().second_name) {
      EXPECT_EQ(read(other()), content);
    }
    EXPECT_EQ(entries(), expected_entries());
  }
}
INSTANTIATE_TEST_SUITE_P(
    Saves, FileReplaceInPlace,
    ::testing::Values(Case{.name = "TwoHardLinks", .second_name = true, .same_file = true},
                      Case{.name = "TwoHardLinksWithoutFallocate", .second_name = true, .no_fallocate = true,
                           .same_file = true},
                      Case{.name = "AnOwnerTheNewFileCannotTake", .another_owner = true, .chown_refused = true,
                           .same_file = true},
                      Case{.name = "TheWritersOwnFileWhereChownIsRefused", .chown_refused = true},
                      Case{.name = "AnOrdinaryFile"}),
    case_name);

// Each case on a small file system of its own (a 64 KiB tmpfs, which takes root to mount), so
// nearly full that writing the new bytes would run out of room part-way.
class FileReplaceOnAFullDisk : public FileReplaceCases {
 protected:
  void SetUp() override {
    FileReplace::SetUp();
    if (HasFatalFailure()) return;
    // 0755: root's folder, where nobody can make no new file.
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) {
      const int error = errno;
      if (error == EPERM || error == EACCES) {
        GTEST_SKIP() << "mounting a small tmpfs needs root: " << std::strerror(error);
      }
      FAIL() << "mount: " << std::strerror(error);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_ && ::umount(dir_.c_str()) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
    FileReplace::TearDown();
  }
  // Fills the file system, then frees two pages of it: a write of more than those stops part-way.
  void fill() {
    const fs::path filler = dir_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const int error = errno;
    struct stat st {};
    const bool freed = ::fstat(fd, &st) == 0 && ::ftruncate(fd, std::max<off_t>(st.st_size / 4096 - 2, 0) * 4096) == 0;
    ::close(fd);
    ASSERT_EQ(error, ENOSPC);
    ASSERT_TRUE(freed);
  }
  bool mounted_ = false;
};

// 100,000 new bytes: more than the file holds, or, where it runs on as a hole, fewer, which would
// all go where the hole has no blocks.
TEST_P(FileReplaceOnAFullDisk, AFailedSaveLeavesTheFileAndItsOtherNamesAsTheyWere) {
  ASSERT_TRUE(prepare(numbered_lines(2600)));
  ASSERT_NO_FATAL_FAILURE(fill());
  const std::string original = read(file());
  struct stat before {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  EXPECT_EQ(save(std::string(100000, 'n')), "No space left on device (os error 28)");
  EXPECT_EQ(read(file()), original);
  if (GetParam().second_name) {
    EXPECT_EQ(read(other()), original);
  }
  struct stat after {};
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, before.st_nlink);
  EXPECT_EQ(entries(), expected_entries({"filler"}));
}
INSTANTIATE_TEST_SUITE_P(
    Saves, FileReplaceOnAFullDisk,
    ::testing::Values(Case{.name = "AnOrdinaryFile"}, Case{.name = "TwoHardLinks", .second_name = true},
                      Case{.name = "TwoHardLinksWithoutFallocate", .second_name = true, .no_fallocate = true},
                      Case{.name = "TwoHardLinksAndAHole", .second_name = true, .hole = true},
                      Case{.name = "AnOwnerTheNewFileCannotTake", .another_owner = true, .chown_refused = true},
                      Case{.name = "AFolderThatTakesNoNewFiles", .as_nobody = true}),
    case_name);

// Devices and FIFOs are written where they are, never replaced by a file; a FIFO without a reader
// is refused at once rather than waited on.
TEST_F(FileReplace, DevicesAndFifosAreWrittenWhereTheyAre) {
  EXPECT_TRUE(replace_file_contents("/dev/null", "discarded"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto unread = replace_file_contents(fifo, "nobody reads this");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), os_error_text(ENXIO));
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(replace_file_contents(fifo, "through the pipe"));  // fits the pipe's buffer
  char buffer[64];
  const ssize_t got = ::read(reader, buffer, sizeof buffer);
  ::close(reader);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0))), "through the pipe");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(entries(), std::vector<std::string>{"pipe"});
}

// Another writer appends to a file while it is saved over in place (here as the new length is
// reserved). A save that succeeds leaves exactly its content; one that fails cuts nothing of the
// other writer's.
const char* appended_to = nullptr;
bool reservation_fails = false;
constexpr std::size_t kAppended = 100;
int append_then_reserve(int fd, int mode, off_t offset, off_t length) {
  std::ofstream(appended_to, std::ios::binary | std::ios::app) << std::string(kAppended, 'o');
  if (reservation_fails) {
    errno = ENOSPC;
    return -1;
  }
  return ::fallocate(fd, mode, offset, length);
}

TEST_F(FileReplace, BytesAnotherWriterAppendsDuringAnInPlaceSaveAreCutOnlyBySuccess) {
  const fs::path file = dir_ / "shared.txt";
  const std::string path = file.string();
  appended_to = path.c_str();
  FileReplaceCalls calls;
  calls.fallocate = append_then_reserve;
  const std::string old_text = "old text\n", new_text = "new text, longer than the old\n";
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failed save" : "save");
    write(file, old_text);
    fs::create_hard_link(file, dir_ / "other-name.txt");
    reservation_fails = fails;
    auto written = replace_file_contents(file, new_text, calls);
    EXPECT_EQ(written.has_value(), !fails);
    EXPECT_EQ(read(file), fails ? old_text + std::string(kAppended, 'o') : new_text);
    fs::remove(dir_ / "other-name.txt");
  }
  appended_to = nullptr;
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
    if (!become_nobody()) return std::string("could not become nobody");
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

// A write past the file-size limit would end the process with SIGXFSZ (left at its default here):
// the save answers with the error instead, before anything changes, whether the file would be
// replaced or overwritten in place.
TEST_F(FileReplace, ContentBeyondTheFileSizeLimitIsRefusedAndTheProcessLives) {
  const fs::path file = dir_ / "report.txt";
  const std::string earlier = "the user's earlier file\n";
  write(file, earlier);
  fs::create_hard_link(dir_ / "report.txt", dir_ / "linked.txt");
  write(dir_ / "single.txt", earlier);
  const std::string answer = in_child([&] {
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no limit");
    std::string seen;
    for (const char* name : {"fresh.txt", "single.txt", "linked.txt"}) {
      auto written = replace_file_contents(dir_ / name, std::string(64 * 1024, 'n'));
      seen += std::string(name) + ": " + (written ? std::string("written") : written.error()) + "\n";
    }
    return seen;
  });
  EXPECT_EQ(answer,
            "fresh.txt: File too large (os error 27)\n"
            "single.txt: File too large (os error 27)\n"
            "linked.txt: File too large (os error 27)\n");
  EXPECT_EQ(read(file), earlier);
  EXPECT_EQ(read(dir_ / "single.txt"), earlier);
  EXPECT_EQ(entries(), (std::vector<std::string>{"linked.txt", "report.txt", "single.txt"}));
}

}  // namespace
}  // namespace orvanti::desktop
