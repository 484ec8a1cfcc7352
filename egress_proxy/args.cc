// Command-line parsing for the proxy. Pure: the environment comes in through EnvLookup.
#include "egress_proxy/args.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "common/text/utf8.h"
#include "egress_proxy/text.h"

namespace orvanti::egress {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }


// Holds the injection options while the loop runs; they are checked against each other and turned
// into an InjectRule only after every argument is read, so their order on the command line does
// not matter.
struct OptionValues {
  std::optional<std::string> inject_host;
  std::optional<std::uint16_t> inject_port;
  std::string inject_header = "Authorization";
  std::string inject_scheme = "https";
  std::optional<std::string> inject_secret_env;
  std::optional<std::string> control_token_env;
};

}  // namespace

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  // One leading '+' is dropped before the emptiness test, so "+" alone is refused just like "".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Stopping as soon as the value passes 65535 keeps the 32-bit total from wrapping on long
    // inputs such as twenty nines; leading zeros keep it at 0 and are accepted, so "0080" gives
    // 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<double> parse_seconds(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // The sign has already been removed, so "-Infinity" gives negative infinity; "nan" returns a NaN
  // whatever its sign.
  if (equals_ignoring_ascii_case(rest, "inf") || equals_ignoring_ascii_case(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++digits;
  }
  // At least one digit is needed on either side of the point: ".5" and "5." pass, "." and "e5" do
  // not.
  if (digits == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  // The grammar above is a subset of what strtod reads, so strtod sees only decimal forms here.
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

Expected<InjectRule> InjectRule::create(std::string host, std::string secret, std::string header,
                                        std::string scheme, std::optional<std::uint16_t> port) {
  if (host.empty()) return Unexpected{"InjectRule.host is required"};
  if (secret.empty()) return Unexpected{"InjectRule.secret is required (fail-closed)"};
  if (scheme != "https" && scheme != "http") {
    return Unexpected{"InjectRule.scheme must be https|http, got " + quoted(scheme)};
  }
  // The header line is built from these two; anything that could end it early would let a client
  // or a stray byte split the secret off into a body or a second request.
  if (!is_http_token(header)) {
    return Unexpected{"InjectRule.header must be an HTTP token, got " + quoted(header)};
  }
  // The explicit length 3 matters: a view built from the literal alone would stop at its NUL and
  // never search for that byte.
  if (secret.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Unexpected{"InjectRule.secret must not contain CR, LF or NUL"};
  }
  return InjectRule{std::move(host), std::move(secret), std::move(header), std::move(scheme), port};
}

std::variant<ProxyConfig, ArgsExit> parse_args(const std::vector<std::string>& args,
                                               const EnvLookup& env) {
  ProxyConfig config;
  OptionValues values;
  std::optional<std::string> record_path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (!utf8::is_valid(name)) {
      return ArgsExit{2, "error: argument is not valid UTF-8: " + quoted(name)};
    }
    static constexpr std::string_view kOptions[] = {
        "--bind",          "--allow",          "--inject-host",         "--inject-port",
        "--inject-header", "--inject-scheme",  "--inject-secret-env",   "--control-token-env",
        "--control-port",  "--connect-timeout", "--record-requests"};
    bool known = false;
    for (std::string_view option : kOptions) known = known || name == option;
    if (!known) return ArgsExit{2, "error: unknown argument " + name};
    // Every known option takes a value; a known name in last place ends the parse with status 2
    // and no message.
    if (i + 1 == args.size()) return ArgsExit{2, std::nullopt};
    // The next argument is taken as the value whatever it looks like, so "--bind --allow" sets
    // bind_text to "--allow".
    const std::string& value = args[++i];
    if (!utf8::is_valid(value)) {
      return ArgsExit{2, "error: value of " + name + " is not valid UTF-8: " + quoted(value)};
    }
    if (name == "--bind") {
      config.bind_text = value;
    } else if (name == "--allow") {
      config.allow_texts.push_back(value);
    } else if (name == "--inject-host") {
      values.inject_host = value;
    } else if (name == "--inject-port") {
      values.inject_port = parse_u16(value);
      if (!values.inject_port) return ArgsExit{2, std::nullopt};
    } else if (name == "--inject-header") {
      values.inject_header = value;
    } else if (name == "--inject-scheme") {
      values.inject_scheme = value;
    } else if (name == "--inject-secret-env") {
      values.inject_secret_env = value;
    } else if (name == "--control-token-env") {
      values.control_token_env = value;
    } else if (name == "--control-port") {
      std::optional<std::uint16_t> port = parse_u16(value);
      if (!port) return ArgsExit{2, std::nullopt};
      config.control_port = *port;
    } else if (name == "--connect-timeout") {
      std::optional<double> seconds = parse_seconds(value);
      if (!seconds) return ArgsExit{2, std::nullopt};
      config.connect_timeout_seconds = *seconds;
    } else {
      // Only --record-requests can reach this branch once the known-name check has passed.
      record_path = value;
    }
  }

  // These cross checks run after the whole loop, so an unknown or malformed argument anywhere is
  // reported before a missing partner option.
  if (values.inject_host.has_value() != values.inject_secret_env.has_value()) {
    return ArgsExit{2, "error: --inject-host and --inject-secret-env must come together"};
  }
  if (values.inject_host) {
    std::optional<std::string> secret = env(*values.inject_secret_env);
    // A value that is not valid UTF-8 gets the same "empty or unset" message; only the variable's
    // name is quoted, never its value.
    if (!secret || secret->empty() || !utf8::is_valid(*secret)) {
      return ArgsExit{2, "error: inject secret env var " + quoted(*values.inject_secret_env) +
                             " is empty or unset"};
    }
    Expected<InjectRule> rule =
        InjectRule::create(*values.inject_host, std::move(*secret), values.inject_header,
                           values.inject_scheme, values.inject_port);
    if (!rule) return ArgsExit{2, "error: " + rule.error()};
    config.inject = std::move(*rule);
  } else if (record_path) {
    return ArgsExit{2, "error: --record-requests requires --inject-host"};
  }
  config.record_path = std::move(record_path);
  if (values.control_token_env) {
    std::optional<std::string> token = env(*values.control_token_env);
    if (!token || token->empty() || !utf8::is_valid(*token)) {
      return ArgsExit{2, "error: control token env var " + quoted(*values.control_token_env) +
                             " is empty or unset"};
    }
    config.control_token = std::move(*token);
  }
  return config;
}

Expected<BindAddress> parse_bind(std::string_view text) {
  auto failure = [&] { return Unexpected{"--bind must be host:port, got " + quoted(text)}; };
  std::size_t colon = text.rfind(':');
  // No colon means no port, and a colon at index 0 would leave an empty host; a port of 0 is still
  // accepted.
  if (colon == std::string_view::npos || colon == 0) return failure();
  std::optional<std::uint16_t> port = parse_u16(text.substr(colon + 1));
  if (!port) return failure();
  // The host keeps any brackets: "[::1]:8899" gives host "[::1]".
  return BindAddress{std::string(text.substr(0, colon)), *port};
}

Expected<std::chrono::nanoseconds> connect_timeout_duration(double seconds) {
  // 2^64 exactly, the first value no duration of whole seconds can hold.
  constexpr double kLimit = 18446744073709551616.0;
  // NaN fails every comparison, so it needs its own test; positive infinity is caught by the upper
  // bound.
  if (std::isnan(seconds) || seconds < 0 || seconds >= kLimit) {
    return Unexpected{"--connect-timeout must be a finite number of seconds from 0 to below 2^64"};
  }
  constexpr double kCentury = 100.0 * 365.25 * 24 * 3600;
  // A century is about 3.156e9 seconds, 3.156e18 ns, inside int64_t's limit of about 9.22e18, so
  // the cast below cannot overflow. Example: 2.5 seconds becomes llround(2.5e9) = 2500000000 ns.
  if (seconds > kCentury) seconds = kCentury;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

}  // namespace orvanti::egress
