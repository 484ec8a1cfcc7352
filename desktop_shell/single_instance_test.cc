/*
 * Drives the single-instance guard through its public functions in a fresh temporary folder for
 * each test: becoming primary, handing a launch over, silent clients, a peer of another user,
 * stale and released sockets, the choice of folder and the wire form. TempDir owns the folder.
 * Received gathers the requests that the serving thread hands over and lets the test thread wait
 * for them. The tests that build locks or sockets by hand rely on the guard's file names
 * `<name>-sim.lock` and `<name>-siw.sock` inside the folder.
 */
#include "desktop_shell/single_instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace orvanti::desktop {
namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/single-instance-test-XXXXXX";
    // mkdtemp replaces the six Xs in place, so the pattern must be a writable array; the result is
    // copied into `path_` before the array goes out of scope.
    path_ = ::mkdtemp(pattern);
  }
  // Removes the lock, the socket and any folders a test made inside.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Requests handed to a serving primary, collected for the test thread.
class Received {
 public:
  PrimaryInstance::RequestHandler handler() {
    return [this](LaunchRequest request) {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      changed_.notify_all();
    };
  }
  std::vector<LaunchRequest> wait_for(size_t count) {
    std::unique_lock lock(mutex_);
    // Gives up after ten seconds and returns what has arrived, so a missing request fails the size
    // assertion instead of hanging the test.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= count; });
    // A copy taken under the lock, because the serving thread may still append.
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LaunchRequest> requests_;
};

// Uses EXPECT rather than ASSERT, because ASSERT's early return works only in functions returning
// void.
PrimaryInstance& primary_of(Expected<InstanceClaim>& claim) {
  EXPECT_TRUE(claim) << claim.error();
  auto* primary = std::get_if<std::unique_ptr<PrimaryInstance>>(&*claim);
  EXPECT_TRUE(primary != nullptr);
  return **primary;
}

TEST(SingleInstance, TheSecondClaimHandsItsRequestToTheFirst) {
  TempDir dir;
  auto first = claim_single_instance(dir.path(), "com.example.app", {});
  ASSERT_TRUE(first) << first.error();
  Received received;
  primary_of(first).serve(received.handler());
  // The non-ASCII argument checks that the JSON round trip keeps its UTF-8 bytes.
  auto second = claim_single_instance(dir.path(), "com.example.app", {{"velmora_agent", "--x", "中文"}, "/work"});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  // The primary sends "ok" before it calls the handler, so the claim can return first; the test
  // therefore waits.
  const auto requests = received.wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].args, (std::vector<std::string>{"velmora_agent", "--x", "中文"}));
  EXPECT_EQ(requests[0].cwd, "/work");
}

// Local clients that connect and say nothing (or too slowly) are read beside each other: they
// neither hold up a real launch nor the primary's owner.
TEST(SingleInstance, SilentClientsDoNotHoldUpALaterLaunch) {
  TempDir dir;
  auto first = claim_single_instance(dir.path(), "n", {});
  ASSERT_TRUE(first) << first.error();
  Received received;
  // A 30-second wait keeps the silent clients from timing out, so only the eviction of the oldest
  // can make room for the real launch.
  primary_of(first).serve(received.handler(), std::chrono::seconds(30));
  std::vector<int> silent;
  // 40 connections exceed the primary's table of 32. Connecting succeeds because the listen queue
  // of 64 holds them even before they are accepted.
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir.path() / "n-siw.sock").c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    silent.push_back(fd);
  }
  auto second = claim_single_instance(dir.path(), "n", {{"late"}, "/"});
  // The silent sockets stay open for the whole hand-over and are closed only afterwards.
  for (int fd : silent) ::close(fd);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  const auto requests = received.wait_for(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].args, std::vector<std::string>{"late"});
}

// A socket served by a process of another user gets nothing: not the arguments, not the folder.
TEST(SingleInstance, ALaunchSendsNothingToAPrimaryOfAnotherUser) {
  // Only root can switch the child to another user.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to serve the socket as another user";
  TempDir dir;
  // The test holds the lock itself, so the claim cannot become primary and must try the socket.
  const int lock_fd = ::open((dir.path() / "n-sim.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t impostor = ::fork();
  ASSERT_GE(impostor, 0);
  if (impostor == 0) {
    // Binds as this user, listens as another: the peer's credentials are taken at listen().
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir.path() / "n-siw.sock").c_str());
    // The group is dropped before the user, because after setuid the process can no longer change
    // its group.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0 || ::listen(fd, 8) != 0) {
      ::_exit(2);
    }
    const char ready = 1;
    // Tells the parent the socket is listening, so the claim cannot run before the bind.
    if (::write(report[1], &ready, 1) != 1) ::_exit(2);
    // Counts what the launch sends, answering "ok" to anything, until the test closes the pipe.
    const int client = ::accept(fd, nullptr, nullptr);
    char buffer[256];
    ssize_t total = 0;
    ssize_t got;
    // The loop ends when the launch closes its end; a total of zero, and so exit code 0, means
    // nothing was sent.
    while ((got = ::read(client, buffer, sizeof buffer)) > 0) {
      total += got;
      if (::write(client, "ok\n", 3) != 3) break;
    }
    ::_exit(total == 0 ? 0 : 1);
  }
  ::close(report[1]);
  char ready = 0;
  ASSERT_EQ(::read(report[0], &ready, 1), 1);
  auto claim = claim_single_instance(dir.path(), "n", {{"secret-argument"}, "/private"});
  // A foreign peer fails the claim at once instead of retrying until the patience runs out.
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().find("is served by another user"), std::string::npos) << claim.error();
  int status = 0;
  // The claim closes its connection after the peer check, so the child's read sees end of file and
  // the child exits.
  ASSERT_EQ(::waitpid(impostor, &status, 0), impostor);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the impostor received the request";
  ::close(report[0]);
  ::close(lock_fd);
}

// The socket file stays behind after close but refuses connections. The lock is free, so the claim
// becomes primary, and become_primary must unlink the old file before its bind can succeed.
TEST(SingleInstance, AStaleSocketOfAVanishedPrimaryIsReplaced) {
  TempDir dir;
  // A socket file bound by no one, as a crashed primary leaves it.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir.path() / "com.example.app-siw.sock").string();
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto claim = claim_single_instance(dir.path(), "com.example.app", {});
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<PrimaryInstance>>(*claim));
}

TEST(SingleInstance, AReleasedPrimaryLetsTheNextLaunchBecomePrimary) {
  TempDir dir;
  { auto first = claim_single_instance(dir.path(), "n", {}); ASSERT_TRUE(first); }
  auto next = claim_single_instance(dir.path(), "n", {});
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<PrimaryInstance>>(*next));
}

// With the lock held and no socket, each hand-over finds no primary. The claim retries every 50 ms
// until the thread frees the lock after 200 ms, well within the default 3000 ms patience.
TEST(SingleInstance, ALaunchDuringThePrimarysExitBecomesThePrimaryOnceTheLockIsFree) {
  TempDir dir;
  // An ending primary: it still holds the lock, its socket is already gone.
  const int lock_fd = ::open((dir.path() / "n-sim.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  std::thread ending([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(lock_fd);
  });
  auto claim = claim_single_instance(dir.path(), "n", {});
  ending.join();
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<PrimaryInstance>>(*claim));
}

TEST(SingleInstance, APrimaryThatNeverAnswersIsAnErrorNotAHandover) {
  TempDir dir;
  auto first = claim_single_instance(dir.path(), "n", {});
  ASSERT_TRUE(first);
  // The primary never serves: the connection is queued but no acknowledgement comes.
  auto second = claim_single_instance(dir.path(), "n", {}, std::chrono::milliseconds(200));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the running instance did not acknowledge the launch");
}

TEST(SingleInstanceDir, TheRuntimeFolderServesOnlyWhenItIsPrivateToThisUser) {
  TempDir temp;
  // The fallback is `$TMPDIR/<name>-<uid>`, with TMPDIR pointed into the test folder below.
  const auto fallback = temp.path() / "tmp" / ("com.example.app-" + std::to_string(::getuid()));
  std::filesystem::create_directory(temp.path() / "tmp");
  struct Row {
    std::string name;
    std::function<std::filesystem::path()> make;  // the value of XDG_RUNTIME_DIR
    bool used;
  };
  // chmod sets the exact mode, since create_directory's mode is reduced by the umask.
  auto folder = [&](const std::string& name, mode_t mode) {
    const auto path = temp.path() / name;
    std::filesystem::create_directory(path);
    ::chmod(path.c_str(), mode);
    return path;
  };
  // 0755 is accepted because only the group and other write bits (0022) are refused. The symbolic
  // link is refused because lstat sees the link, not its target. Only root can give a folder away,
  // so for other users that row's folder is still their own and is used.
  const std::vector<Row> rows = {
      {"private", [&] { return folder("private", 0700); }, true},
      {"readable by others", [&] { return folder("readable", 0755); }, true},
      {"missing", [&] { return temp.path() / "missing"; }, false},
      {"writable by others", [&] { return folder("shared", 0777); }, false},
      {"writable by the group", [&] { return folder("group", 0770); }, false},
      {"a symbolic link", [&] {
         const auto link = temp.path() / "link";
         std::filesystem::create_directory_symlink(folder("target", 0700), link);
         return link;
       }, false},
      {"another user's", [&] {
         const auto path = folder("other", 0700);
         if (::getuid() == 0 && ::chown(path.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
         return path;
       }, ::getuid() != 0},
      {"a file", [&] {
         const auto path = temp.path() / "file";
         std::ofstream(path) << "x";
         return path;
       }, false},
  };
  // An unset variable is saved as empty and restored as unset.
  const std::string saved_runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
  const std::string saved_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", (temp.path() / "tmp").c_str(), 1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto runtime = row.make();
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    auto dir = single_instance_dir("com.example.app");
    // The first refused row creates the fallback folder; later rows reuse it, since mkdir's EEXIST
    // is accepted.
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, row.used ? runtime : fallback);
  }
  auto restore = [](const char* name, const std::string& value) {
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  };
  restore("XDG_RUNTIME_DIR", saved_runtime);
  restore("TMPDIR", saved_tmp);
}

TEST(LaunchRequestWire, RoundTripsAndRefusesOtherShapes) {
  // The space and the quotes check that JSON escaping survives the round trip.
  const LaunchRequest request{{"a", "b c", "\"q\""}, "/d"};
  auto back = decode_launch_request(encode_launch_request(request));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, request.args);
  EXPECT_EQ(back->cwd, request.cwd);
  // The inputs, in order: not JSON, missing fields, a non-string argument, a non-string cwd, and
  // an array instead of an object.
  for (const char* bad : {"", "{}", R"({"args":[1],"cwd":""})", R"({"args":[],"cwd":3})", "[]"}) {
    EXPECT_FALSE(decode_launch_request(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvanti::desktop
