// The updater over real HTTPS: a loopback server with a throwaway CA (testing/release_server.py),
// packages signed with a test key, a fixture installer, and time-outs cut short by the tests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop_shell/host/job_child.h"
#include "desktop_shell/update/testing/recording_app.h"
#include "desktop_shell/update/testing/test_signer.h"
#include "desktop_shell/update/update_controller.h"

namespace orvanti::desktop::update {
namespace {

namespace fs = std::filesystem;
using testing::RecordingApp;

// Nothing checks for a missing file. A file that cannot be opened yields an empty string, which
// then fails the comparison that uses it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The directory check comes first because fs::is_empty throws on a path that does not exist. With
// it first, a missing folder just gives false.
bool is_empty_dir(const fs::path& path) { return fs::is_directory(path) && fs::is_empty(path); }

// One server for the whole suite; it is killed with its job when the suite ends.
class LoopbackServer {
 public:
  // mkdtemp replaces the XXXXXX with a unique name. The server prints one line, "PORT n", on its
  // stdout. Reading one byte at a time stops exactly at the newline. If the server exits first,
  // read returns 0, the line lacks the prefix, and the constructor throws.
  LoopbackServer() {
    char pattern[] = "/tmp/velmora-update-test-XXXXXX";
    root = ::mkdtemp(pattern);
    host::ChildCommand command;
    command.program = "python3";
    command.args = {RELEASE_SERVER_SCRIPT, root.string()};
    command.stdin_mode = host::Stdio::kNull;
    command.stdout_mode = host::Stdio::kPipe;
    // With kill_on_close, destroying the job ends the python process.
    auto child = host::spawn_in_job(command, /*kill_on_close=*/true);
    if (!child) throw std::runtime_error("cannot start the release server: " + child.error());
    job_.emplace(std::move(*child));
    host::UniqueFd out = job_->take_stdout();
    std::string line;
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') line += c;
    if (!line.starts_with("PORT ")) throw std::runtime_error("the release server did not start: " + line);
    // The port follows the five characters of "PORT ".
    port = std::stoi(line.substr(5));
  }
  // The job is reset first, so the server is ended before its folder is deleted. The error_code
  // overload keeps the destructor from throwing.
  ~LoopbackServer() {
    job_.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  // Files written here are served under a leading path part such as /files/, /nolength/, /stall/
  // or /trickle/. That first part selects how the server answers.
  fs::path www() const { return root / "www"; }

  fs::path root;
  int port = 0;

 private:
  std::optional<host::JobChild> job_;
};

class UpdateLoopbackTest : public ::testing::Test {
 public:
  // The server is created with new and deleted in TearDownTestSuite, so one process serves every
  // test in the suite.
  static void SetUpTestSuite() { server = new LoopbackServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  // Each test gets a work folder and a release-record name derived from its own name, so tests
  // never read one another's files. The temp root inside the work folder lets the tests check that
  // nothing is left behind.
  void SetUp() override {
    ::unsetenv("VELMORA_APP_UPDATE");
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    work = server->root / ("work-" + name);
    fs::create_directories(work / "tmp");
    config.endpoints = {server->url("/files/{{target}}-{{arch}}-" + name + ".json")};
    config.pubkey = signer.public_key_base64();
    config.current_version = *parse_semver("0.2.43");
    config.temp_root = work / "tmp";
    options.ca_file = server->root / "ca.pem";
  }

  // The factory receives the cancel flag and builds an updater whose fetcher carries it. A copy of
  // `options` is used, so the fixture's options stay without a flag. The lambda captures `this`,
  // so the state must not outlive the test.
  std::shared_ptr<UpdateState> make_state() {
    return std::make_shared<UpdateState>(
        config.current_version,
        [this](std::shared_ptr<const std::atomic<bool>> cancel) -> Expected<std::shared_ptr<Updater>> {
          FetchOptions with_cancel = options;
          with_cancel.cancel = std::move(cancel);
          return make_https_updater(config, make_curl_fetcher(with_cancel));
        });
  }

  // Publishes `package` under `name` and a release of `version` that points at it through `kind`.
  void publish(const std::string& version, const std::string& package, const std::string& signature_file,
               const std::string& kind = "files") {
    // The record is written as "target-arch-test.json", the name the endpoint template from SetUp
    // resolves to on this machine. `kind` sets only the package URL's prefix, while the record
    // itself is always fetched through /files/. The signature field holds the whole signature file
    // in Base64.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    write_file(server->www() / (test + ".pkg"), package);
    const UpdateTarget platform = running_update_target();
    const std::string key = platform.target + "-" + platform.arch;
    const std::string release = R"({"version":")" + version + R"(","platforms":{")" + key + R"(":{"url":")" +
                                server->url("/" + kind + "/" + test + ".pkg") + R"(","signature":")" +
                                testing::base64(signature_file) + R"("}}})";
    write_file(server->www() / (key + "-" + test + ".json"), release);
  }

  // A shell-script installer that records where it ran, with what argument, and the modes of its
  // file and folder; padded so that it arrives in many chunks.
  std::string installer_package() const {
    // The script writes its first argument and the octal modes of itself and its folder into the
    // marker file. The padding line is a shell comment, so it only makes the package large enough
    // to arrive in many chunks.
    const fs::path marker = work / "installed.txt";
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$1\" \"$(stat -c %a \"$0\")\" \"$(stat -c %a \"$(dirname "
                         "\"$0\")\")\" > '" +
                         marker.string() + "'\nexit 0\n";
    script += "#" + std::string(200'000, 'p') + "\n";
    return script;
  }

  static LoopbackServer* server;
  testing::TestSigner signer;
  UpdaterConfig config;
  FetchOptions options;
  fs::path work;
  RecordingApp app;
};

LoopbackServer* UpdateLoopbackTest::server = nullptr;

// The 10 skips the ten characters of "percent": and stoi stops at the following comma or brace.
std::vector<int> progress_of(const std::vector<std::string>& events) {
  std::vector<int> percents;
  for (const std::string& sent : events) {
    const auto at = sent.find("\"percent\":");
    if (at != std::string::npos) percents.push_back(std::stoi(sent.substr(at + 10)));
  }
  return percents;
}

// The check alone downloads, verifies and keeps the package as pending, reporting "ready".
// Installing is a separate request, which asks the app to restart once.
TEST_F(UpdateLoopbackTest, FoundUpdateIsDownloadedVerifiedPendingThenInstalledOnRequest) {
  const std::string package = installer_package();
  publish("0.3.0", package, signer.signature_file(package));
  auto state = make_state();
  const UpdateSnapshot ready = app_release_check(app, *state);
  EXPECT_EQ(ready.phase, "ready") << ready.message.value_or("");
  EXPECT_EQ(ready.available_version, "0.3.0");

  const auto events = app.take_events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_NE(events.front().find(R"("phase":"checking")"), std::string::npos);
  EXPECT_NE(events.back().find(R"("phase":"ready")"), std::string::npos);
  // 0 first, then rising steps of at least five points, 100 once at the end; at most twenty.
  const std::vector<int> percents = progress_of(events);
  ASSERT_GE(percents.size(), 2u);
  EXPECT_EQ(percents.front(), 0);
  EXPECT_EQ(percents.back(), 100);
  // After the initial 0, steps of at least five points allow at most twenty reports (5, 10 … 100).
  EXPECT_LE(percents.size() - 1, 20u);
  for (std::size_t i = 1; i < percents.size(); ++i) {
    // 100 is exempt because the final step may be smaller than five points.
    EXPECT_TRUE(percents[i] == 100 || percents[i] >= percents[i - 1] + 5) << percents[i - 1] << " -> " << percents[i];
  }
  ASSERT_TRUE(has_pending_update(*state));

  const UpdateSnapshot installing = app_release_install(app, *state);
  EXPECT_EQ(installing.phase, "installing") << installing.message.value_or("");
  EXPECT_EQ(app.restarts(), 1);
  // The installer ran with the program's path, from a private folder, as a private file.
  std::error_code error;
  // The installer's argument is the running program, which here is the test binary itself.
  const std::string self = fs::read_symlink("/proc/self/exe", error).string();
  EXPECT_EQ(read_file(work / "installed.txt"), self + "\n700\n700\n");
  EXPECT_TRUE(is_empty_dir(work / "tmp")) << "the installer's folder is removed afterwards";
}

// The nolength prefix sends no Content-Length. With no total to divide by, only the initial 0 is
// reported.
TEST_F(UpdateLoopbackTest, InstallAtExitRunsTheInstaller) {
  const std::string package = installer_package();
  // Without a Content-Length the download reports no progress beyond 0.
  publish("1.0.0", package, signer.signature_file(package, /*prehashed=*/false), "nolength");
  auto state = make_state();
  EXPECT_EQ(app_release_check(app, *state).phase, "ready");
  // take_events empties the recorded events, so the check at the end sees only what the install at
  // exit sent, which is nothing.
  EXPECT_EQ(progress_of(app.take_events()), std::vector<int>{0});
  install_pending_update_on_exit(*state);
  EXPECT_TRUE(fs::exists(work / "installed.txt"));
  EXPECT_TRUE(is_empty_dir(work / "tmp"));
  EXPECT_EQ(app.restarts(), 0);
  EXPECT_TRUE(app.events().empty());
}

TEST_F(UpdateLoopbackTest, PackagesThatDoNotVerifyAreRefusedAndNothingIsKept) {
  const std::string package = installer_package();
  const testing::TestSigner other;
  // "timestamp:1" is 11 characters and its replacement has the same length, so only the trusted
  // comment changes and the signature lines stay as signed.
  std::string comment_changed = signer.signature_file(package, true, "timestamp:1");
  comment_changed.replace(comment_changed.find("timestamp:1"), 11, "timestamp:2");
  struct Row {
    const char* name;
    std::string package;
    std::string signature;
    std::string reason;
  };
  const Row rows[] = {
      {"tampered package", package + " ", signer.signature_file(package), "does not match the package"},
      {"tampered trusted comment", package, comment_changed, "trusted comment"},
      {"signed by another key", package, other.signature_file(package), other.hex_id()},
  };
  // Each row overwrites the same published files and builds a fresh state. The available version
  // is still reported because the record was read before the download failed. The empty temp
  // folder and the absent marker show that a refused package is neither kept nor run.
  for (const Row& row : rows) {
    publish("0.3.0", row.package, row.signature);
    auto state = make_state();
    ::testing::internal::CaptureStderr();
    const UpdateSnapshot answer = app_release_check(app, *state);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.phase, "error") << row.name;
    EXPECT_EQ(answer.available_version, "0.3.0") << row.name;
    EXPECT_TRUE(err.starts_with("[updater] download failed: signature verification failed: ")) << row.name << err;
    EXPECT_NE(err.find(row.reason), std::string::npos) << row.name << err;
    EXPECT_FALSE(has_pending_update(*state)) << row.name;
    EXPECT_TRUE(is_empty_dir(work / "tmp")) << row.name;
    EXPECT_FALSE(fs::exists(work / "installed.txt")) << row.name;
  }
}

TEST_F(UpdateLoopbackTest, NoNewerReleaseIsUpToDate) {
  // The package and signature are never fetched, because the same version ends the check before
  // any download.
  publish("0.2.43", "unused", "unused");
  auto state = make_state();
  const UpdateSnapshot answer = app_release_check(app, *state);
  EXPECT_EQ(answer.phase, "idle");
  EXPECT_EQ(answer.message, "已是最新");
}

TEST_F(UpdateLoopbackTest, StallingServersAreCutByTheTimeOutsAndReported) {
  // On the stall route nothing arrives after the request, so the 300 ms stall time-out ends the
  // download. The version was already found, which is why the line says "download failed".
  options.stall_timeout = std::chrono::milliseconds(300);
  const std::string package = installer_package();
  publish("0.3.0", package, signer.signature_file(package), "stall");
  auto state = make_state();
  ::testing::internal::CaptureStderr();
  UpdateSnapshot answer = app_release_check(app, *state);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer.phase, "error");
  EXPECT_EQ(err, "[updater] download failed: no data arrived for 300 ms\n");

  // A server that accepts the connection but never speaks TLS: the connect time-out cuts it.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the kernel pick a free port, which getsockname then reads back. The kernel
  // completes the TCP handshake into the backlog without accept, so only the TLS handshake hangs.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  config.endpoints = {"https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/release.json"};
  options.connect_timeout = std::chrono::milliseconds(300);
  // The stall time-out is raised to 60 s, so only the 300 ms connect time-out can end this attempt
  // inside the test's run.
  options.stall_timeout = std::chrono::seconds(60);
  state = make_state();
  ::testing::internal::CaptureStderr();
  answer = app_release_check(app, *state);
  err = ::testing::internal::GetCapturedStderr();
  ::close(listener);
  EXPECT_EQ(answer.phase, "error");
  // The failure happens while fetching the record, so no available version is known.
  EXPECT_FALSE(answer.available_version);
  EXPECT_TRUE(err.starts_with("[updater] check failed: request failed: ")) << err;
}

TEST_F(UpdateLoopbackTest, TricklingServersAreCutAtTheirDeadlineThoughEveryByteEndsTheStall) {
  const std::string package = installer_package();
  publish("0.3.0", package, signer.signature_file(package), "trickle");
  const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  const UpdateTarget platform = running_update_target();
  struct Row {
    const char* name;
    std::string endpoint;
    TransferDeadline release;
    TransferDeadline package;
    std::string line;
  };
  // The rows are built before the loop changes `config`. So row two's endpoint is the /files/ one
  // from SetUp, and each row keeps the other transfer's default deadline. In row one the record
  // trickles and is cut by its 1000 ms total. In row two the package (published under "trickle")
  // is cut by the 1000 B/s floor.
  const Row rows[] = {
      {"release record", server->url("/trickle/" + platform.target + "-" + platform.arch + "-" + test + ".json"),
       {std::chrono::milliseconds(1000), 0}, config.package_deadline,
       "[updater] check failed: the transfer did not finish within 1000 ms\n"},
      {"package", config.endpoints.front(), config.release_deadline, {std::chrono::milliseconds(1000), 1000},
       "[updater] download failed: the transfer fell below 1000 bytes per second on average after its first "
       "1000 ms\n"},
  };
  // One byte every 400 ms: each byte ends a stall long before the stall time-out.
  options.stall_timeout = std::chrono::seconds(5);
  for (const Row& row : rows) {
    config.endpoints = {row.endpoint};
    config.release_deadline = row.release;
    config.package_deadline = row.package;
    auto state = make_state();
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const UpdateSnapshot answer = app_release_check(app, *state);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.line) << row.name;
    EXPECT_EQ(answer.phase, "error") << row.name;
    // The deadline plus the progress check's period and room for a loaded machine; the trickle
    // itself would take minutes.
    EXPECT_LT(took, std::chrono::seconds(4)) << row.name;
    EXPECT_FALSE(has_pending_update(*state)) << row.name;
  }
}

// Listens on 127.0.0.1 without ever accepting, to show whether anything connected.
class SilentListener {
 public:
  // The non-blocking socket lets accept4 return at once with no connection instead of waiting.
  // Port 0 lets the kernel choose a free port.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Takes one waiting connection, if any came.
  bool connected() {
    const int peer = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return false;
    ::close(peer);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// refuse_option makes the fetcher act as if libcurl refused that option. For each option in the
// list, the refusal must produce its own text and leave no connection. That shows every one of
// them is set before the transfer starts.
TEST_F(UpdateLoopbackTest, AnOptionLibcurlRefusesRefusesTheTransferBeforeItStarts) {
  SilentListener listener;
  options.connect_timeout = std::chrono::milliseconds(300);
  auto fetch = [&](FetchOptions with) {
    bool fed = false;
    auto result = make_curl_fetcher(std::move(with))
                      ->get(listener.url("/release.json"), 1000, config.release_deadline, [&](std::string_view, auto) {
                        fed = true;
                        return std::optional<std::string>();
                      });
    EXPECT_FALSE(fed);
    return result ? std::string("ok") : result.error();
  };
  // Without a refusal the transfer does reach the peer (and then times out in its handshake).
  EXPECT_TRUE(fetch(options).starts_with("request failed: "));
  // This takes the baseline connection from the queue, so the checks in the loop see only new
  // ones.
  EXPECT_TRUE(listener.connected());

  for (const char* name : {"CURLOPT_URL", "CURLOPT_PROTOCOLS_STR", "CURLOPT_REDIR_PROTOCOLS_STR",
                           "CURLOPT_FOLLOWLOCATION", "CURLOPT_MAXREDIRS", "CURLOPT_SSL_VERIFYPEER",
                           "CURLOPT_SSL_VERIFYHOST", "CURLOPT_CAINFO", "CURLOPT_NOSIGNAL", "CURLOPT_CONNECTTIMEOUT_MS",
                           "CURLOPT_WRITEFUNCTION", "CURLOPT_WRITEDATA", "CURLOPT_NOPROGRESS",
                           "CURLOPT_XFERINFOFUNCTION", "CURLOPT_XFERINFODATA"}) {
    FetchOptions refusing = options;
    refusing.refuse_option = [name](std::string_view option) { return option == name; };
    const std::string error = fetch(refusing);
    EXPECT_TRUE(error.starts_with(std::string("the HTTP client refused the option ") + name + " ("))
        << name << ": " << error;
    EXPECT_TRUE(error.ends_with("), so nothing was fetched")) << name << ": " << error;
    EXPECT_FALSE(listener.connected()) << name << ": the transfer started anyway";
  }
}

TEST_F(UpdateLoopbackTest, FetcherRefusalsHaveClearTexts) {
  // big.json is 2002 bytes, over the 1000-byte limit used below.
  write_file(server->www() / "big.json", std::string(2000, ' ') + "{}");
  write_file(server->www() / "small.json", "{}");
  auto fetch = [&](const std::string& url, FetchOptions with, std::uint64_t max = 1000) {
    std::string body;
    auto result = make_curl_fetcher(std::move(with))
                      ->get(url, max, config.release_deadline, [&](std::string_view chunk, auto) {
                        body += chunk;
                        return std::optional<std::string>();
                      });
    return result ? "ok " + body : result.error();
  };
  EXPECT_EQ(fetch(server->url("/files/small.json"), options), "ok {}");
  EXPECT_EQ(fetch(server->url("/redirect/files/small.json"), options), "ok {}");
  // Six redirects exceed the limit of five, while one is followed.
  EXPECT_TRUE(fetch(server->url("/redirect/redirect/redirect/redirect/redirect/redirect/files/small.json"), options)
                  .starts_with("request failed: "))
      << "at most five redirects";
  EXPECT_TRUE(fetch(server->url("/to-http/files/small.json"), options).starts_with("request failed: "))
      << "no redirect to plain http";
  EXPECT_EQ(fetch(server->url("/status/404"), options), "the server answered with HTTP status 404");
  // A 204 is refused as well, so a success status alone is not enough.
  EXPECT_EQ(fetch(server->url("/status/204"), options), "the server answered with HTTP status 204");
  EXPECT_EQ(fetch(server->url("/files/big.json"), options), "the answer is larger than 1000 bytes");
  // The limit applies whether the size is announced (/files/) or only known from the bytes
  // received (/nolength/).
  EXPECT_EQ(fetch(server->url("/nolength/big.json"), options), "the answer is larger than 1000 bytes");

  FetchOptions untrusted = options;
  untrusted.ca_file = server->root / "other-ca.pem";
  EXPECT_TRUE(fetch(server->url("/files/small.json"), untrusted).starts_with("request failed: ")) << "CA not trusted";
  EXPECT_TRUE(fetch("http://127.0.0.1:" + std::to_string(server->port) + "/files/small.json", options)
                  .starts_with("request failed: "))
      << "plain http is refused";

  FetchOptions cancelled = options;
  // A flag that is already set cancels the transfer and gives the application-ending text.
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(fetch(server->url("/files/small.json"), cancelled),
            "the transfer was cancelled because the application is ending");

  UpdaterConfig plain = config;
  // A plain-http endpoint, or no endpoint at all, keeps the updater from being built.
  plain.endpoints = {"http://127.0.0.1/release.json"};
  EXPECT_FALSE(make_https_updater(plain, make_curl_fetcher(options)));
  plain.endpoints.clear();
  EXPECT_FALSE(make_https_updater(plain, make_curl_fetcher(options)));
}

}  // namespace
}  // namespace orvanti::desktop::update
