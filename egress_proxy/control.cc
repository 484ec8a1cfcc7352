// Control API request judgement. Pure.
#include "egress_proxy/control.h"

#include <algorithm>
#include <limits>

#include "common/json/json.h"
#include "common/text/utf8.h"
#include "egress_proxy/text.h"

namespace orvanti::egress {
namespace {

// An unsigned decimal (an optional "+", then digits); 0 when malformed or too large.
std::size_t content_length_or_zero(std::string_view value) {
  // A lone "+" leaves an empty value and so gives 0, the same as a missing header.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so number * 10 + digit never wraps; "99999999999999999999999"
    // returns 0 here and is then refused as a body length below 1.
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    number = number * 10 + digit;
  }
  // Where size_t is narrower than 64 bits, a value that fits uint64_t but not size_t also becomes
  // 0.
  return number > std::numeric_limits<std::size_t>::max() ? 0 : static_cast<std::size_t>(number);
}

}  // namespace

bool constant_time_equals(std::string_view given, std::string_view expected) {
  // A size mismatch is noted but the loop still covers all of expected, so the work depends on
  // expected's length, not on where the texts first differ.
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Past the end of given a zero byte is compared; the size flag already makes the answer false.
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
  }
  return difference == 0;
}

ControlHead judge_control_head(std::string_view head, std::string_view token) {
  std::string text = utf8::to_valid(head);
  std::vector<std::string_view> lines = split_crlf(text);
  std::string_view request_line = lines.front();
  std::size_t first_blank = request_line.find(' ');
  // A request line with no blank, such as "POST", is refused before the token is looked at.
  if (first_blank == std::string_view::npos) return {ControlRefusal{400, "Bad Request"}, 0};
  std::string_view method = request_line.substr(0, first_blank);
  std::string_view path = request_line.substr(first_blank + 1);
  // With two blanks after the method the path is empty, which the route check answers with 404.
  path = path.substr(0, path.find(' '));

  std::optional<std::string> authorization;
  std::size_t body_length = 0;
  // Each later header of the same name overwrites the earlier one, so the last one wins.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ascii_lower(trim_unicode(lines[i].substr(0, colon)));
    std::string_view value = trim_unicode(lines[i].substr(colon + 1));
    if (name == "content-length") body_length = content_length_or_zero(value);
    if (name == "authorization") authorization.emplace(value);
  }
  std::string expected = "Bearer ";
  expected.append(token);
  // The token is checked before the route, so a wrong token gives 401 whatever the method and
  // path. The scheme word must be exactly "Bearer", since "bearer tok" differs.
  if (!authorization || !constant_time_equals(*authorization, expected)) {
    return {ControlRefusal{401, "Unauthorized"}, 0};
  }
  if (method != "POST" || path != "/allow") return {ControlRefusal{404, "Not Found"}, 0};
  // A missing, zero, malformed or overflowing Content-Length leaves 0 and lands here, as does
  // anything above 4096.
  if (body_length < 1 || body_length > kMaxControlBodyBytes) {
    return {ControlRefusal{400, "Bad Request"}, 0};
  }
  return {std::nullopt, body_length};
}

Expected<std::string> control_body_host(std::string_view body) {
  Expected<json::Value> value = json::parse(body);
  if (!value || !value->is_object()) return Unexpected{"body is not a JSON object"};
  const json::Value* host = json::find(*value, "host");
  if (host == nullptr || !host->is_string()) return Unexpected{"body has no string \"host\""};
  return host->get<std::string>();
}

std::vector<std::string> format_ports(const std::vector<std::uint16_t>& ports) {
  std::vector<std::string> texts;
  texts.reserve(ports.size());
  for (std::uint16_t port : ports) texts.push_back(std::to_string(port));
  return texts;
}

std::string allow_answer(const AllowEntry& entry) {
  std::vector<std::uint16_t> ports = entry.ports;
  // A sorted copy leaves the entry unchanged; ports 443 and 80 come out as "80,443".
  std::sort(ports.begin(), ports.end());
  std::string joined;
  for (const std::string& text : format_ports(ports)) {
    if (!joined.empty()) joined += ',';
    joined += text;
  }
  // The ports go out as one comma-joined string, not as a JSON array.
  std::string body = "{\"allowed\": \"" + entry.host + "\", \"ports\": \"" + joined + "\"}";
  // The length counts the body's bytes; example.com with ports 80 and 443 gives 45.
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace orvanti::egress
