// Fuzzes the control API's request judgement and body reading. Input: the token up to the first
// line feed, then the head up to the bytes FF FE, then the body. Properties:
// - every refusal is one of the API's answers (400, 401, 404 with their reason texts);
// - a head is let through only when it is a POST to /allow whose text carries "Bearer " and the
//   token, and then with a body length of 1 to 4096 bytes;
// - the token comparison equals plain equality;
// - the body's host is read exactly when the body is a JSON object with a string "host", and an
//   entry made from it is answered with a 200 whose content-length is its body's length and whose
//   body is JSON naming the entry's host and its ports, ascending.
#include <algorithm>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "common/text/utf8.h"
#include "egress_proxy/allow.h"
#include "egress_proxy/control.h"
#include "egress_proxy/text.h"
#include "fuzz/fuzz_support.h"

namespace {

using orvanti::fuzz::fail;

void check_answer(std::string_view input, const orvanti::egress::AllowEntry& entry) {
  const std::string answer = orvanti::egress::allow_answer(entry);
  const std::string_view prefix = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: ";
  if (!answer.starts_with(prefix)) fail("answer head differs", input, answer);
  const std::size_t blank = answer.find("\r\n\r\n");
  if (blank == std::string::npos) fail("answer has no blank line", input, answer);
  const std::string length = answer.substr(prefix.size(), blank - prefix.size());
  const std::string body = answer.substr(blank + 4);
  if (length != std::to_string(body.size())) fail("content-length differs from the body", input, answer);
  auto value = orvanti::json::parse(body);
  if (!value || !value->is_object()) fail("answer body is not a JSON object", input, answer);
  std::vector<std::uint16_t> ports = entry.ports;
  std::sort(ports.begin(), ports.end());
  std::string joined;
  for (std::uint16_t port : ports) joined += (joined.empty() ? "" : ",") + std::to_string(port);
  const auto* allowed = orvanti::json::find(*value, "allowed");
  const auto* listed = orvanti::json::find(*value, "ports");
  if (allowed == nullptr || *allowed != entry.host || listed == nullptr || *listed != joined) {
    fail("answer body names another entry", input, answer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos || line_end == 0) return 0;  // a configured token is never empty
  const std::string_view token = input.substr(0, line_end);
  std::string_view rest = input.substr(line_end + 1);
  const std::size_t split = rest.find("\xff\xfe");
  const std::string_view head = rest.substr(0, split);
  const std::string_view body = split == std::string_view::npos ? std::string_view() : rest.substr(split + 2);

  const std::string expected_token = std::string(token);
  const std::string other = std::string(head.substr(0, token.size()));
  if (orvanti::egress::constant_time_equals(other, expected_token) != (other == expected_token)) {
    fail("token comparison differs from equality", input);
  }

  const auto judged = orvanti::egress::judge_control_head(head, token);
  if (judged.refusal) {
    const auto& r = *judged.refusal;
    const bool known = (r.code == 400 && r.reason == "Bad Request") || (r.code == 401 && r.reason == "Unauthorized") ||
                       (r.code == 404 && r.reason == "Not Found");
    if (!known) fail("unknown refusal", input, r.reason);
  } else {
    const std::string text = orvanti::utf8::to_valid(head);
    const bool routed = text.starts_with("POST /allow") &&
                        (text.size() == 11 || text[11] == ' ' || text.compare(11, 2, "\r\n") == 0);
    if (!routed) fail("a head other than POST /allow let through", input);
    if (text.find("Bearer " + expected_token) == std::string::npos) fail("let through without the token", input);
    if (judged.body_length < 1 || judged.body_length > orvanti::egress::kMaxControlBodyBytes) {
      fail("body length outside 1..4096 let through", input);
    }
  }

  const auto host = orvanti::egress::control_body_host(body);
  auto value = orvanti::json::parse(body);
  const orvanti::json::Value* member = value && value->is_object() ? orvanti::json::find(*value, "host") : nullptr;
  const bool has_host = member != nullptr && member->is_string();
  if (host.has_value() != has_host) fail("body host read wrongly", input);
  if (host && *host != member->get<std::string>()) fail("body host differs", input, *host);
  if (host) {
    if (auto entry = orvanti::egress::parse_allow_entry(*host)) check_answer(input, *entry);
  }
  return 0;
}
