// Fuzzes the forwarder's head rewriting. Input: one byte choosing the rule's host and header
// name, then the client's head. Properties of every head sent upstream:
// - it starts with the request line and the rule's Host line and ends with the injected secret
//   line and "Connection: close", with exactly one blank line, at its end;
// - it holds no CR or LF outside the line ends and no control character but the tab, so no
//   client byte can end a line early or smuggle a second request;
// - no client line of the secret's header, Host, Content-Length or a hop-by-hop name survives,
//   and the secret appears exactly once;
// - it is well-formed UTF-8, and the path begins with "/".
// And of the decision: a refusal is 400 or 403; a target that does not start with "http://"
// followed by the rule's host is never forwarded.
#include <string>
#include <vector>

#include "common/text/utf8.h"
#include "egress_proxy/forward.h"
#include "egress_proxy/text.h"
#include "fuzz/fuzz_support.h"

namespace {

using orvanti::fuzz::fail;

std::vector<std::string_view> lines_of(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    lines.push_back(head.substr(0, end));
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 2);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kHosts[] = {"api.example.com", "127.0.0.1", "Upstream.Test"};
  static const char* const kHeaders[] = {"Authorization", "x-api-key", "Proxy-Authorization", "Host"};
  orvanti::egress::InjectRule rule;
  rule.host = kHosts[data[0] % 3];
  rule.header = kHeaders[(data[0] / 3) % 4];
  rule.secret = "s3cret-\xe2\x98\x83-value";
  rule.scheme = "http";
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto result = orvanti::egress::build_upstream_request(input, rule);
  if (const auto* code = std::get_if<std::uint16_t>(&result)) {
    if (*code != 400 && *code != 403) fail("refusal other than 400 or 403", input);
    return 0;
  }
  const auto& request = std::get<orvanti::egress::UpstreamRequest>(result);
  const std::string& head = request.head;

  // The decision: only absolute-form targets naming the rule's host get here.
  const std::string text = orvanti::utf8::to_valid(input);
  const std::string_view request_line = std::string_view(text).substr(0, text.find("\r\n"));
  const std::size_t target_start = request_line.find(' ') + 1;
  const std::string_view target = request_line.substr(target_start, request_line.find(' ', target_start) - target_start);
  if (!target.starts_with("http://")) fail("forwarded a target without http://", input);
  std::string lowered_target = orvanti::egress::ascii_lower(target.substr(7));
  const std::string lowered_host = orvanti::egress::ascii_lower(rule.host);
  if (!lowered_target.starts_with(lowered_host) && !lowered_target.starts_with("[" + lowered_host + "]")) {
    fail("forwarded a target naming another host", input);
  }

  // The shape of the head.
  const std::string first = request.method + " " + request.path + " HTTP/1.1\r\nHost: " + rule.host + "\r\n";
  const std::string last = rule.header + ": " + rule.secret + "\r\nConnection: close\r\n\r\n";
  if (!head.starts_with(first)) fail("head does not start with the request and Host lines", input, head);
  if (!head.ends_with(last)) fail("head does not end with the secret and Connection lines", input, head);
  if (head.find("\r\n\r\n") != head.size() - 4) fail("blank line inside the head", input, head);
  if (request.path.empty() || request.path.front() != '/') fail("path without a leading slash", input, head);
  if (!orvanti::fuzz::well_formed_utf8(head)) fail("head is not UTF-8", input, head);
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    const bool line_end = (c == '\r' && i + 1 < head.size() && head[i + 1] == '\n') || (c == '\n' && i > 0 && head[i - 1] == '\r');
    if (((c < 0x20 && c != '\t') || c == 0x7f) && !line_end) fail("control byte inside a head line", input, head);
  }
  if (input.find(rule.secret) == std::string_view::npos) {
    const std::size_t at = head.find(rule.secret);
    if (at == std::string::npos || head.find(rule.secret, at + 1) != std::string::npos) {
      fail("secret not exactly once", input, head);
    }
  }

  // The client's lines that went upstream.
  const std::vector<std::string_view> lines = lines_of(std::string_view(head).substr(first.size(), head.size() - first.size() - last.size()));
  const std::string secret_name = orvanti::egress::ascii_lower(rule.header);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos || colon == 0) fail("kept line without a name", input, head);
    const std::string name = orvanti::egress::ascii_lower(line.substr(0, colon));
    const bool composed_length = i + 1 == lines.size() && request.content_length > 0 &&
                                 line == "Content-Length: " + std::to_string(request.content_length);
    if (composed_length) continue;
    if (name == secret_name || name == "host" || name == "content-length" ||
        orvanti::egress::hop_by_hop_headers().contains(name)) {
      fail("a line that must not go upstream went", input, std::string(line));
    }
  }
  return 0;
}
