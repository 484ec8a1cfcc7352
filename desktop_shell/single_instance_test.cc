#include "desktop_shell/single_instance.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace orvanti::desktop {
namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/single-instance-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(SingleInstance, TheSecondClaimHandsItsRequestToTheFirst) {
  TempDir dir;
  auto first = claim_single_instance(dir.path(), "com.example.app", {});
  ASSERT_TRUE(first) << first.error();
  auto* primary = std::get_if<std::unique_ptr<PrimaryInstance>>(&*first);
  ASSERT_TRUE(primary);
  EXPECT_FALSE((*primary)->accept_one()) << "no one is waiting yet";

  std::optional<LaunchRequest> received;
  std::thread serve([&] {
    for (int i = 0; i < 200 && !received; ++i) {
      received = (*primary)->accept_one();
      if (!received) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto second = claim_single_instance(dir.path(), "com.example.app", {{"velmora_agent", "--x", "中文"}, "/work"});
  serve.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  ASSERT_TRUE(received);
  EXPECT_EQ(received->args, (std::vector<std::string>{"velmora_agent", "--x", "中文"}));
  EXPECT_EQ(received->cwd, "/work");
}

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
  // The primary never accepts: the connection is queued but no acknowledgement comes.
  auto second = claim_single_instance(dir.path(), "n", {}, std::chrono::milliseconds(200));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "the running instance did not acknowledge the launch");
}

TEST(LaunchRequestWire, RoundTripsAndRefusesOtherShapes) {
  const LaunchRequest request{{"a", "b c", "\"q\""}, "/d"};
  auto back = decode_launch_request(encode_launch_request(request));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, request.args);
  EXPECT_EQ(back->cwd, request.cwd);
  for (const char* bad : {"", "{}", R"({"args":[1],"cwd":""})", R"({"args":[],"cwd":3})", "[]"}) {
    EXPECT_FALSE(decode_launch_request(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvanti::desktop
