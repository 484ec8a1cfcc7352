// The proxy's configuration: its command line, the two environment variables that the command line
// names, and the texts that its messages quote. Pure functions, any thread; nothing here prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.h"

namespace orvanti::egress {

// The secret-injection rule: the one upstream host that the forwarder serves and the header that
// carries the secret there. The secret lives only in memory and is never printed.
struct InjectRule {
  std::string host;
  std::string secret;
  std::string header = "Authorization";
  std::string scheme = "https";
  std::optional<std::uint16_t> port;

  static Expected<InjectRule> create(std::string host, std::string secret, std::string header,
                                     std::string scheme, std::optional<std::uint16_t> port);
};

struct ProxyConfig {
  std::string bind_text = "127.0.0.1:8899";
  std::vector<std::string> allow_texts;
  std::optional<InjectRule> inject;
  std::optional<std::string> record_path;
  std::optional<std::string> control_token;
  double connect_timeout_seconds = 10.0;
  std::uint16_t control_port = 0;
};

// A refusal of the command line: the process ends with `status`, writing `message` (a whole line
// without its line feed) to standard error first when there is one.
struct ArgsExit {
  int status = 2;
  std::optional<std::string> message;
};

// Reads one environment variable; nullopt when it is unset. Injected so that tests need no real
// environment.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Parses the arguments (without the program name) and reads the variables they name.
std::variant<ProxyConfig, ArgsExit> parse_args(const std::vector<std::string>& args,
                                               const EnvLookup& env);

struct BindAddress {
  std::string host;
  std::uint16_t port = 0;
};

// Splits "host:port" at its last colon; the host is handed to the resolver unchanged.
Expected<BindAddress> parse_bind(std::string_view text);

// The connect time-out as a duration. Refuses what no duration can hold (negative, nan, infinite,
// 2^64 seconds or more); values beyond what a steady clock can add without overflowing are held at
// a century, which no connection attempt outlives.
Expected<std::chrono::nanoseconds> connect_timeout_duration(double seconds);

// An unsigned 16-bit decimal: an optional "+", then one or more ASCII digits, at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view text);

// The decimal text form of a double: sign, digits with an optional fraction, an optional exponent,
// or inf / infinity / nan in any letter case. Nothing else (no blanks, no hexadecimal).
std::optional<double> parse_seconds(std::string_view text);

}  // namespace orvanti::egress
