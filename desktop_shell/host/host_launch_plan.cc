#include "desktop_shell/host/host_launch_plan.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>

#include "common/json/json.h"
#include "common/text/utf8.h"
#include "desktop_shell/python_runner/path_text.h"

namespace orvanti::desktop::host {
namespace {

using python_runner::path_text;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A URL parser reads a host whose last label is a number as an IPv4 address and rewrites it
// ("127.1" and "0x7f.0.0.1" become "127.0.0.1"); only the dotted-decimal form is kept as written.
bool is_canonical_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= host.size()) {
    std::size_t end = host.find('.', pos);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(pos, end - pos);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), is_digit)) return false;
    if (part.size() > 1 && part.front() == '0') return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    pos = end + 1;
  }
  return parts == 4;
}

bool looks_numeric(std::string_view label) {
  if (label.empty()) return false;
  if (std::all_of(label.begin(), label.end(), is_digit)) return true;
  return (label.starts_with("0x") || label.starts_with("0X")) &&
         std::all_of(label.begin() + 2, label.end(), is_hex);
}

// True when `host` is written the way a URL parser would write it back: a bracketed IPv6 address,
// a dotted-decimal IPv4 address, or a name of letters, digits, '-', '_' and '.'.
bool is_plain_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    // The address must be written the way a URL parser writes it back: the longest run of zero
    // groups compressed, lower case, no leading zeros, no embedded IPv4 part.
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr address{};
    char canonical[INET6_ADDRSTRLEN];
    if (inner.find('.') != std::string::npos || ::inet_pton(AF_INET6, inner.c_str(), &address) != 1 ||
        ::inet_ntop(AF_INET6, &address, canonical, sizeof canonical) == nullptr) {
      return false;
    }
    return inner == canonical;
  }
  if (!std::all_of(host.begin(), host.end(), [](char c) { return is_alnum(c) || c == '-' || c == '_' || c == '.'; })) {
    return false;
  }
  std::string_view trimmed = host;
  if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  const std::size_t dot = trimmed.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? trimmed : trimmed.substr(dot + 1);
  if (looks_numeric(last)) return is_canonical_ipv4(host);
  return std::none_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
  out += out.size() == 1 ? "\n  " : ",\n  ";
  json::append_string_literal(out, key);
  out += ": ";
  json::append_string_literal(out, value);
}

}  // namespace

std::string exit_code_text(std::uint32_t code) {
  if ((code & 0x80000000u) == 0) return "exit code: " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", code);
  return "exit code: 0x" + std::string(hex);
}

std::string host_exited_text(std::uint32_t code) { return std::string(kHostExitedText) + ": " + exit_code_text(code); }

std::string host_timeout_text(std::chrono::seconds timeout) {
  return "Node host did not become ready within " + std::to_string(timeout.count()) + " seconds";
}

std::string host_spawn_text(const std::filesystem::path& node, const HostPaths& paths) {
  return "node=" + path_text(node) + "\nserver=" + path_text(paths.server_script) + "\napp_root=" +
         path_text(paths.app_root) + "\nweb_dist=" + path_text(paths.web_dist) + "\n";
}

std::vector<std::pair<std::string, std::string>> host_environment(const HostEnvironmentInputs& inputs) {
  // Paths go to the host as their bytes: a child takes the environment as the system gives it.
  std::vector<std::pair<std::string, std::string>> env = {
      {"APP_FLAVOR", inputs.flavor},
      {"VITE_APP_FLAVOR", inputs.flavor},
      {"VELMORA_BS_HOST", "127.0.0.1"},
      {"VELMORA_BS_PORT", "0"},
      {"VELMORA_WEB_DIST", inputs.web_dist.native()},
      {"VELMORA_USER_DATA_DIR", inputs.user_data_dir.native()},
      {"TMPDIR", inputs.host_temp_dir.native()},
      {"TMP", inputs.host_temp_dir.native()},
      {"TEMP", inputs.host_temp_dir.native()},
      {"ORVANTI_HOST_PARENT_PID", std::to_string(inputs.parent_pid)},
      {"ORVANTI_SIDECAR_PYTHON", inputs.sidecar_python.native()},
  };
  if (inputs.egress_proxy) env.emplace_back("ORVANTI_EGRESS_PROXY_BIN", inputs.egress_proxy->native());
  if (inputs.spawn_helper) env.emplace_back("VELMORA_WIN_SPAWN_HELPER", inputs.spawn_helper->native());
  if (inputs.active_runner) env.emplace_back("ORVANTI_PYTHON", inputs.active_runner->native());
  return env;
}

ChildCommand host_command(const std::filesystem::path& node, const HostPaths& paths,
                          std::vector<std::pair<std::string, std::string>> environment) {
  ChildCommand command;
  command.program = node.native();
  command.args = {paths.server_script.native()};
  command.working_dir = paths.app_root;
  command.env = std::move(environment);
  command.stdin_mode = Stdio::kNull;
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  return command;
}

std::string host_runtime_text(const HostRuntimeFiles& files) {
  const auto valid = [](const std::optional<std::filesystem::path>& path) {
    return !path || utf8::is_valid(path->native());
  };
  if (!utf8::is_valid(files.web_dist.native()) || !valid(files.sidecar_python) || !valid(files.python) ||
      !valid(files.egress_proxy) || !valid(files.spawn_helper)) {
    return "{}";
  }
  std::string out = "{";
  if (files.egress_proxy) append_member(out, "egressProxyBin", files.egress_proxy->native());
  if (files.python) append_member(out, "python", files.python->native());
  if (files.sidecar_python) append_member(out, "sidecarPython", files.sidecar_python->native());
  append_member(out, "webDist", files.web_dist.native());
  if (files.spawn_helper) append_member(out, "winSpawnHelper", files.spawn_helper->native());
  out += "\n}";
  return out;
}

Expected<std::pair<std::string, UrlOrigin>> host_url(const ReadyRecord& record) {
  std::string url = "http://" + record.host + ":" + std::to_string(record.port) + "/";
  auto parsed = parse_url(url);
  if (!is_plain_host(record.host) || !parsed || parsed->origin.scheme != "http" || parsed->origin.host != record.host ||
      parsed->origin.port != record.port || parsed->path != "/") {
    std::string quoted;
    json::append_string_literal(quoted, record.host);
    return Unexpected{"invalid host URL: the readiness record's host " + quoted + " and port " +
                      std::to_string(record.port) + " do not form an http URL"};
  }
  return std::make_pair(std::move(url), std::move(parsed->origin));
}

}  // namespace orvanti::desktop::host
