/*
 * Checks the pure launch decisions against fixed expectations: the paths laid out under an install
 * root and a flavor, the removal of verbatim prefixes, the sidecar Python search order, the exit,
 * timeout and spawn-file texts, the runtime JSON, the host's environment and command, and the
 * readiness URL check. Only the sidecar search and the runtime-file test touch the file system,
 * through a temporary directory. Every other test compares returned values alone, so it needs no
 * files or processes.
 */
#include "desktop_shell/host/host_launch_plan.h"

#include <gtest/gtest.h>

#include "desktop_shell/host/node_host_launch.h"
#include "desktop_shell/host/packaged_layout.h"
#include "desktop_shell/testing/temp_dir.h"

namespace orvanti::desktop::host {
namespace {

using testing::TempDir;
using testing::write_file;

// Every path hangs off the install root. Only the product directory and the server script take the
// flavor as a path part, so this test catches a change to any of the ten locations.
TEST(PackagedLayout, EveryPathOfTheHost) {
  const HostPaths paths = host_paths("/opt/nuvari", "nuvari");
  EXPECT_EQ(paths.host_dir, "/opt/nuvari/node-host");
  EXPECT_EQ(paths.app_root, "/opt/nuvari/node-host/app-dist");
  EXPECT_EQ(paths.product_dir, "/opt/nuvari/node-host/app-dist/products/nuvari");
  EXPECT_EQ(paths.server_script, "/opt/nuvari/node-host/app-dist/products/nuvari/server.js");
  EXPECT_EQ(paths.web_dist, "/opt/nuvari/node-host/web-dist");
  EXPECT_EQ(paths.engine_dir, "/opt/nuvari/engine");
  EXPECT_EQ(paths.packaged_node, "/opt/nuvari/engine/node.exe");
  EXPECT_EQ(paths.sidecar_runtime_dir, "/opt/nuvari/python-runtime/win32-x64");
  EXPECT_EQ(paths.egress_proxy, "/opt/nuvari/engine/orvanti-egress-proxy.exe");
  EXPECT_EQ(paths.spawn_helper, "/opt/nuvari/engine/win-spawn-helper/win-spawn-helper.exe");
}

// The expected results: the drive-letter verbatim form loses its prefix, the UNC verbatim form
// becomes a double-backslash share path, paths without the prefix pass through unchanged, and the
// bare prefix leaves an empty string.
TEST(PackagedLayout, VerbatimPrefixesAreRemoved) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\\?\C:\Program Files\Nuvari)", R"(C:\Program Files\Nuvari)"},
      {R"(\\?\UNC\server\share\Nuvari)", R"(\\server\share\Nuvari)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {"/opt/nuvari", "/opt/nuvari"},
      {R"(\\?\)", ""},
  };
  // Streaming the input into the failure message names the case that went wrong.
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_verbatim_prefix(in), out) << in;
}

// The asserts are ordered so that each new file outranks the previous winner. bin/python.exe is
// found when it stands alone; then python.exe beats it; then python/python.exe beats both once it
// is a regular file. Among these three the order is therefore python/python.exe, python.exe,
// bin/python.exe.
TEST(PackagedLayout, TheFirstExistingSidecarCandidateWins) {
  TempDir dir;
  EXPECT_EQ(find_sidecar_python(dir.path()), std::nullopt);
  std::filesystem::create_directories(dir / "python/python.exe");  // a directory is no candidate
  write_file(dir / "bin/python.exe", "");
  EXPECT_EQ(find_sidecar_python(dir.path()), dir / "bin/python.exe");
  write_file(dir / "python.exe", "");
  EXPECT_EQ(find_sidecar_python(dir.path()), dir / "python.exe");
  // The directory has to go before a regular file can take its path.
  std::filesystem::remove(dir / "python/python.exe");
  write_file(dir / "python/python.exe", "");
  EXPECT_EQ(find_sidecar_python(dir.path()), dir / "python/python.exe");
}

// The cases straddle the top bit. 0x7fffffff is the largest code printed in decimal, 0x80000000 is
// the smallest printed in hexadecimal, and 0xc0000005 checks that the hex digits are lower case.
TEST(HostLaunchTexts, ExitCodesAndTimeOut) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "exit code: 0"},
      {3, "exit code: 3"},
      {0x7fffffff, "exit code: 2147483647"},
      {0x80000000, "exit code: 0x80000000"},
      {0xc0000005, "exit code: 0xc0000005"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(exit_code_text(code), text);
  EXPECT_EQ(host_exited_text(3), "Node host exited before reporting readiness: exit code: 3");
  EXPECT_EQ(host_timeout_text(std::chrono::seconds(30)), "Node host did not become ready within 30 seconds");
}

// One key=value line per path, each ending in a line feed, in the order node, server, app_root,
// web_dist.
TEST(HostLaunchTexts, SpawnFile) {
  EXPECT_EQ(host_spawn_text("/usr/bin/node", host_paths("/opt/n", "nuvari")),
            "node=/usr/bin/node\n"
            "server=/opt/n/node-host/app-dist/products/nuvari/server.js\n"
            "app_root=/opt/n/node-host/app-dist\n"
            "web_dist=/opt/n/node-host/web-dist\n");
  // A node path byte that is not valid UTF-8 becomes U+FFFD rather than failing the text. The 11
  // bytes compared are the 7 of "node=/n", the 3 of U+FFFD in UTF-8 and the line feed.
  EXPECT_EQ(host_spawn_text("/n\xff", host_paths("/r", "f")).substr(0, 11), "node=/n\uFFFD\n");
}

// With only webDist set, the object has one member and no trailing comma. Adding the four optional
// paths shows that keys come out sorted rather than in field order, and that non-ASCII UTF-8 in a
// path is kept as it is.
TEST(HostLaunchTexts, RuntimeFileKeysAreSortedAndOnlyPresentWhenGiven) {
  HostRuntimeFiles files;
  files.web_dist = "/r/node-host/web-dist";
  EXPECT_EQ(host_runtime_text(files), "{\n  \"webDist\": \"/r/node-host/web-dist\"\n}");
  files.sidecar_python = "/r/python-runtime/win32-x64/python/python.exe";
  files.python = "/u/运行器/python.exe";
  files.egress_proxy = "/r/engine/orvanti-egress-proxy.exe";
  files.spawn_helper = "/r/engine/win-spawn-helper/win-spawn-helper.exe";
  EXPECT_EQ(host_runtime_text(files),
            "{\n"
            "  \"egressProxyBin\": \"/r/engine/orvanti-egress-proxy.exe\",\n"
            "  \"python\": \"/u/运行器/python.exe\",\n"
            "  \"sidecarPython\": \"/r/python-runtime/win32-x64/python/python.exe\",\n"
            "  \"webDist\": \"/r/node-host/web-dist\",\n"
            "  \"winSpawnHelper\": \"/r/engine/win-spawn-helper/win-spawn-helper.exe\"\n"
            "}");
  // A single path that is not UTF-8 turns the whole object into "{}" rather than dropping just
  // that key.
  files.python = "/u/\xff/python";
  EXPECT_EQ(host_runtime_text(files), "{}");
}

// At first nothing exists and only webDist is written, so web_dist is named without a check. After
// the sidecar Python and the egress proxy are created, only the sidecar is added. The runner is a
// directory, and the engine directory is passed as nullopt, so the proxy file there is never
// looked at.
TEST(HostLaunchTexts, RuntimeFileNamesOnlyExistingRegularFiles) {
  TempDir dir;
  EXPECT_EQ(host_runtime_json(dir / "web-dist", dir / "python.exe", dir / "runner", dir / "engine"),
            "{\n  \"webDist\": \"" + (dir / "web-dist").string() + "\"\n}");
  write_file(dir / "python.exe", "");
  write_file(dir / "engine/orvanti-egress-proxy.exe", "");
  std::filesystem::create_directories(dir / "runner");  // a directory is left out
  EXPECT_EQ(host_runtime_json(dir / "web-dist", dir / "python.exe", dir / "runner", std::nullopt),
            "{\n  \"sidecarPython\": \"" + (dir / "python.exe").string() + "\",\n  \"webDist\": \"" +
                (dir / "web-dist").string() + "\"\n}");
}

// Compares whole vectors, so the order of the variables is checked as well as their values. The
// same temporary directory is expected under TMPDIR, TMP and TEMP.
TEST(HostCommand, ArgumentsWorkingDirectoryAndEnvironment) {
  const HostPaths paths = host_paths("/r", "nuvari");
  HostEnvironmentInputs inputs;
  inputs.flavor = "nuvari";
  inputs.web_dist = paths.web_dist;
  inputs.user_data_dir = "/home/u/.nuvari";
  inputs.host_temp_dir = "/home/u/.nuvari/sidecar/tmp";
  inputs.parent_pid = 4242;
  inputs.sidecar_python = "/r/python-runtime/win32-x64/python/python.exe";
  using Env = std::vector<std::pair<std::string, std::string>>;
  const Env always = {
      {"APP_FLAVOR", "nuvari"},
      {"VITE_APP_FLAVOR", "nuvari"},
      {"VELMORA_BS_HOST", "127.0.0.1"},
      {"VELMORA_BS_PORT", "0"},
      {"VELMORA_WEB_DIST", "/r/node-host/web-dist"},
      {"VELMORA_USER_DATA_DIR", "/home/u/.nuvari"},
      {"TMPDIR", "/home/u/.nuvari/sidecar/tmp"},
      {"TMP", "/home/u/.nuvari/sidecar/tmp"},
      {"TEMP", "/home/u/.nuvari/sidecar/tmp"},
      {"ORVANTI_HOST_PARENT_PID", "4242"},
      {"ORVANTI_SIDECAR_PYTHON", "/r/python-runtime/win32-x64/python/python.exe"},
  };
  EXPECT_EQ(host_environment(inputs), always);

  inputs.active_runner = "/py/python3";
  inputs.egress_proxy = paths.egress_proxy;
  inputs.spawn_helper = paths.spawn_helper;
  // The three optional variables follow the eleven that are always set, in the order egress proxy,
  // spawn helper, Python runner. This is not the field order of HostEnvironmentInputs.
  Env full = always;
  full.emplace_back("ORVANTI_EGRESS_PROXY_BIN", "/r/engine/orvanti-egress-proxy.exe");
  full.emplace_back("VELMORA_WIN_SPAWN_HELPER", "/r/engine/win-spawn-helper/win-spawn-helper.exe");
  full.emplace_back("ORVANTI_PYTHON", "/py/python3");
  EXPECT_EQ(host_environment(inputs), full);

  // host_command is expected to keep the given environment unchanged, as the env comparison below
  // checks.
  const ChildCommand command = host_command("/usr/bin/node", paths, full);
  EXPECT_EQ(command.program, "/usr/bin/node");
  EXPECT_EQ(command.args, std::vector<std::string>{"/r/node-host/app-dist/products/nuvari/server.js"});
  EXPECT_EQ(command.working_dir, std::filesystem::path("/r/node-host/app-dist"));
  EXPECT_EQ(command.env, full);
  EXPECT_EQ(command.stdin_mode, Stdio::kNull);
  EXPECT_EQ(command.stdout_mode, Stdio::kPipe);
  EXPECT_EQ(command.stderr_mode, Stdio::kPipe);
}

// Regression: the URL was built by interpolation, so a host text such as "evil.com#" moved the
// origin the window trusts to evil.com.
TEST(HostUrl, AcceptsOnlyARecordThatParsesBackUnchanged) {
  // Each accepted host is already in the form a URL parser writes back. Each refused host would
  // change on parsing, contain a character that moves the authority or the origin, or is
  // malformed.
  const struct {
    std::string host;
    std::uint16_t port;
    std::string url;  // empty: refused
  } cases[] = {
      {"127.0.0.1", 5173, "http://127.0.0.1:5173/"},
      {"localhost", 80, "http://localhost:80/"},
      {"[::1]", 8080, "http://[::1]:8080/"},
      {"127.0.0.1", 0, "http://127.0.0.1:0/"},
      {"[fe80:0:0:1::2]", 9, "http://[fe80:0:0:1::2]:9/"},
      {"[fe80::1:0:0:0:2]", 9, ""},  // the longer run of zeros is the one compressed
      {"[0:0::1]", 9, ""},  // a parser compresses it to [::1]
      {"[::FFFF]", 9, ""},
      {"[::ffff:127.0.0.1]", 9, ""},
      {"[::1", 9, ""},
      {"evil.com#", 5173, ""},
      {"evil.com/x", 5173, ""},
      {"evil.com?", 5173, ""},
      {"127.0.0.1@evil.com", 5173, ""},
      {"evil.com:80", 5173, ""},
      {"a\\b", 5173, ""},
      {"::1", 5173, ""},  // IPv6 without brackets
      {"", 5173, ""},
      {"127.0.0.1 ", 5173, ""},
      {"LOCALHOST", 5173, ""},  // a parser writes it back in lower case
      {"127.1", 5173, ""},      // a parser rewrites short and hexadecimal IPv4 forms
      {"0x7f.0.0.1", 5173, ""},
      {"127.000.0.1", 5173, ""},
      {"bücher.example", 5173, ""},
  };
  for (const auto& c : cases) {
    // The readiness record is built directly from the case, so no JSON parsing is involved here.
    auto url = host_url(ReadyRecord{c.host, c.port});
    if (c.url.empty()) {
      ASSERT_FALSE(url) << c.host;
      EXPECT_TRUE(url.error().starts_with("invalid host URL: the readiness record's host ")) << url.error();
    } else {
      ASSERT_TRUE(url) << c.host << ": " << url.error();
      EXPECT_EQ(url->first, c.url);
      // The origin must carry the host text verbatim, which is why only canonical forms can pass.
      EXPECT_EQ(url->second, (UrlOrigin{"http", c.host, c.port}));
    }
  }
  // The full refusal text quotes the host as given and names the port.
  auto refused = host_url(ReadyRecord{"evil.com#", 5173});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid host URL: the readiness record's host \"evil.com#\" and port 5173 do not form an http URL");
}

}  // namespace
}  // namespace orvanti::desktop::host
