// The control API's request judgement and answer, apart from its socket. Pure, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "egress_proxy/allow.h"

namespace orvanti::egress {

inline constexpr std::size_t kMaxControlBodyBytes = 4096;

struct ControlRefusal {
  std::uint16_t code = 400;
  std::string reason;
};

// What to do after the head: refuse, or read exactly `body_length` bytes of body.
struct ControlHead {
  std::optional<ControlRefusal> refusal;
  std::size_t body_length = 0;
};

// Judges a control head in the API's order: request line, bearer token, route, body length.
ControlHead judge_control_head(std::string_view head, std::string_view token);

// The "host" string of the allow request's JSON body, or an error when the body is not an object
// with a string member "host".
Expected<std::string> control_body_host(std::string_view body);

// Decimal texts of the ports, in list order.
std::vector<std::string> format_ports(const std::vector<std::uint16_t>& ports);

// The whole 200 answer for an added entry, its ports ascending in one string.
std::string allow_answer(const AllowEntry& entry);

// Compares without a timing difference that depends on where the texts first differ.
bool constant_time_equals(std::string_view given, std::string_view expected);

}  // namespace orvanti::egress
