/*
 * Tests command-line parsing for the egress proxy: parse_args with an injected fake environment,
 * the two number parsers, connect_timeout_duration and parse_bind. Accepted command lines go
 * through expect_config, which turns a refusal into a test failure. Refusals sit in one table that
 * gives the exact message, or none for a silent refusal, and expects status 2 for each. Several
 * cases pin the order in which parse_args runs its checks, so moving a check changes which message
 * a test sees.
 */
#include "egress_proxy/args.h"

#include <cmath>
#include <map>

#include <gtest/gtest.h>

namespace orvanti::egress {
namespace {

// The map is captured by value, so the lookup outlives the caller's map; a name missing from it
// reads as unset, and an empty value as set but empty.
EnvLookup fake_env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// On refusal it records a failure and returns a default config, so the test goes on with its
// remaining expectations instead of failing on std::get.
ProxyConfig expect_config(const std::vector<std::string>& args,
                          std::map<std::string, std::string> env = {}) {
  auto result = parse_args(args, fake_env(std::move(env)));
  EXPECT_TRUE(std::holds_alternative<ProxyConfig>(result));
  if (auto* exit = std::get_if<ArgsExit>(&result)) {
    ADD_FAILURE() << "refused: " << exit->message.value_or("(silent)");
    return {};
  }
  return std::get<ProxyConfig>(result);
}

TEST(ParseArgs, DefaultsAndRepeatedOptions) {
  ProxyConfig defaults = expect_config({});
  EXPECT_EQ(defaults.bind_text, "127.0.0.1:8899");
  EXPECT_TRUE(defaults.allow_texts.empty());
  EXPECT_FALSE(defaults.inject || defaults.record_path || defaults.control_token);
  EXPECT_EQ(defaults.connect_timeout_seconds, 10.0);
  EXPECT_EQ(defaults.control_port, 0);

  // Repeated --allow values accumulate in order, while repeated --bind keeps the last value.
  ProxyConfig config = expect_config({"--allow", "a", "--bind", "x:1", "--allow", "b", "--bind",
                                      "y:2", "--bind", "--allow", "--connect-timeout", "1e3"});
  EXPECT_EQ(config.allow_texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(config.bind_text, "--allow");  // a value is taken verbatim, even when it looks like a name
  EXPECT_EQ(config.connect_timeout_seconds, 1000.0);
}

TEST(ParseArgs, InjectionRuleAndControlToken) {
  // Every optional injection field is given here, so each can be checked against what was passed;
  // "+443" and "0080" go through parse_u16.
  ProxyConfig config = expect_config(
      {"--inject-host", "api.example", "--inject-secret-env", "S", "--inject-port", "+443",
       "--inject-header", "X-Key", "--inject-scheme", "http", "--record-requests", "/tmp/r.jsonl",
       "--control-token-env", "T", "--control-port", "0080"},
      {{"S", "s3cret"}, {"T", " x "}});
  ASSERT_TRUE(config.inject);
  EXPECT_EQ(config.inject->host, "api.example");
  EXPECT_EQ(config.inject->secret, "s3cret");
  EXPECT_EQ(config.inject->header, "X-Key");
  EXPECT_EQ(config.inject->scheme, "http");
  EXPECT_EQ(config.inject->port, 443);
  EXPECT_EQ(config.record_path, "/tmp/r.jsonl");
  EXPECT_EQ(config.control_token, " x ");  // environment values are never trimmed
  EXPECT_EQ(config.control_port, 80);

  // Without --inject-header, --inject-scheme or --inject-port the rule takes "Authorization",
  // "https" and no port.
  ProxyConfig defaults = expect_config({"--inject-host", "h", "--inject-secret-env", "S"},
                                       {{"S", "v"}});
  EXPECT_EQ(defaults.inject->header, "Authorization");
  EXPECT_EQ(defaults.inject->scheme, "https");
  EXPECT_FALSE(defaults.inject->port);

  // Options whose user is absent are accepted and ignored.
  ProxyConfig ignored = expect_config({"--inject-scheme", "ftp", "--inject-port", "1",
                                       "--inject-header", "", "--control-port", "5"});
  // Scheme and header are checked by InjectRule::create, which runs only with --inject-host, so
  // "ftp" and an empty header pass here.
  EXPECT_FALSE(ignored.inject);
  EXPECT_FALSE(ignored.control_token);
}

TEST(ParseArgs, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> message;  // nullopt: refused silently
  };
  // "bad number before unknown" is refused silently at --inject-port before the loop reaches
  // --bogus; "unknown before cross checks" shows an unknown name reported ahead of the missing
  // --inject-secret-env. "token empty" uses a variable name with a line feed to show it escaped in
  // the message.
  const Case cases[] = {
      {"unknown", {"--help"}, {}, "error: unknown argument --help"},
      {"joined form", {"--bind=127.0.0.1:80"}, {}, "error: unknown argument --bind=127.0.0.1:80"},
      {"missing value", {"--allow", "a", "--bind"}, {}, std::nullopt},
      {"port too large", {"--inject-port", "65536"}, {}, std::nullopt},
      {"negative port", {"--inject-port", "-1"}, {}, std::nullopt},
      {"empty control port", {"--control-port", ""}, {}, std::nullopt},
      {"lone plus", {"--control-port", "+"}, {}, std::nullopt},
      {"bad timeout", {"--connect-timeout", "abc"}, {}, std::nullopt},
      {"hex timeout", {"--connect-timeout", "0x10"}, {}, std::nullopt},
      {"bad number before unknown", {"--inject-port", "x", "--bogus"}, {}, std::nullopt},
      {"unknown before cross checks",
       {"--inject-host", "h", "--bogus"},
       {},
       "error: unknown argument --bogus"},
      {"host without secret",
       {"--inject-host", "h"},
       {},
       "error: --inject-host and --inject-secret-env must come together"},
      {"secret without host",
       {"--inject-secret-env", "S"},
       {{"S", "v"}},
       "error: --inject-host and --inject-secret-env must come together"},
      {"secret unset",
       {"--inject-host", "h", "--inject-secret-env", "SECRET_VAR"},
       {},
       "error: inject secret env var \"SECRET_VAR\" is empty or unset"},
      {"secret empty",
       {"--inject-host", "h", "--inject-secret-env", "S"},
       {{"S", ""}},
       "error: inject secret env var \"S\" is empty or unset"},
      {"empty host",
       {"--inject-host", "", "--inject-secret-env", "S"},
       {{"S", "v"}},
       "error: InjectRule.host is required"},
      {"scheme",
       {"--inject-host", "h", "--inject-secret-env", "S", "--inject-scheme", "HTTPS"},
       {{"S", "v"}},
       "error: InjectRule.scheme must be https|http, got \"HTTPS\""},
      {"secret header not a token",
       {"--inject-host", "h", "--inject-secret-env", "S", "--inject-header", "X-Key\r\nX-Other"},
       {{"S", "v"}},
       "error: InjectRule.header must be an HTTP token, got \"X-Key\\r\\nX-Other\""},
      {"empty secret header",
       {"--inject-host", "h", "--inject-secret-env", "S", "--inject-header", ""},
       {{"S", "v"}},
       "error: InjectRule.header must be an HTTP token, got \"\""},
      // The secret itself never appears in a message.
      {"secret with line feed",
       {"--inject-host", "h", "--inject-secret-env", "S"},
       {{"S", "abc\nHost: x"}},
       "error: InjectRule.secret must not contain CR, LF or NUL"},
      {"secret with NUL",
       {"--inject-host", "h", "--inject-secret-env", "S"},
       {{"S", std::string("a\0b", 3)}},
       "error: InjectRule.secret must not contain CR, LF or NUL"},
      {"record without rule",
       {"--record-requests", "r"},
       {},
       "error: --record-requests requires --inject-host"},
      {"token unset",
       {"--control-token-env", "T"},
       {},
       "error: control token env var \"T\" is empty or unset"},
      {"token empty",
       {"--control-token-env", "T\n"},
       {{"T\n", ""}},
       "error: control token env var \"T\\n\" is empty or unset"},
      {"argument not UTF-8",
       {"--allow", "\xff"},
       {},
       "error: value of --allow is not valid UTF-8: \"\\x{ff}\""},
  };
  // Comparing the optionals also checks that a silent refusal carries no message at all.
  for (const Case& c : cases) {
    auto result = parse_args(c.args, fake_env(c.env));
    ASSERT_TRUE(std::holds_alternative<ArgsExit>(result)) << c.name;
    const ArgsExit& exit = std::get<ArgsExit>(result);
    EXPECT_EQ(exit.status, 2) << c.name;
    EXPECT_EQ(exit.message, c.message) << c.name;
  }
}

TEST(ParseArgs, NumberForms) {
  struct U16Case {
    const char* text;
    std::optional<std::uint16_t> value;
  };
  // Accepted forms include a plus sign and a long run of leading zeros; refused forms include a
  // lone plus, a minus, a leading blank, hexadecimal, an underscore and values past 65535.
  for (const U16Case& c : {U16Case{"0", 0}, {"+443", 443}, {"0080", 80}, {"65535", 65535},
                           {"000000000000065535", 65535}, {"65536", std::nullopt},
                           {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
                           {" 1", std::nullopt}, {"0x10", std::nullopt}, {"1_0", std::nullopt},
                           {"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(parse_u16(c.text), c.value) << c.text;
  }
  struct SecondsCase {
    const char* text;
    std::optional<double> value;
  };
  // "-0" compares equal to 0.0 even though strtod returns negative zero; infinities and NaN are
  // checked separately below because NaN never compares equal, not even to itself.
  for (const SecondsCase& c :
       {SecondsCase{"10", 10.0}, {"2.5", 2.5}, {".5", 0.5}, {"5.", 5.0}, {"+1e3", 1000.0},
        {"2.5E-1", 0.25}, {"-0", 0.0}, {"-3", -3.0}, {"", std::nullopt}, {".", std::nullopt},
        {"e5", std::nullopt}, {"1e", std::nullopt}, {"1 ", std::nullopt}, {"0x1p3", std::nullopt},
        {"1,5", std::nullopt}, {"infinit", std::nullopt}}) {
    EXPECT_EQ(parse_seconds(c.text), c.value) << c.text;
  }
  EXPECT_TRUE(std::isinf(*parse_seconds("INF")));
  EXPECT_TRUE(std::isinf(*parse_seconds("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_seconds("nAn")));
}

TEST(ConnectTimeout, RangeOfDurations) {
  EXPECT_EQ(*connect_timeout_duration(2.5), std::chrono::milliseconds(2500));
  // Negative zero passes because it is not less than 0.
  EXPECT_EQ(*connect_timeout_duration(-0.0), std::chrono::nanoseconds(0));
  // 1e-9 times 1e9 is 1.0, so llround gives one nanosecond.
  EXPECT_EQ(*connect_timeout_duration(1e-9), std::chrono::nanoseconds(1));
  // Far beyond a century is held there rather than overflowing a clock addition.
  EXPECT_GT(*connect_timeout_duration(1.8e19), std::chrono::hours(24 * 365 * 99));
  // HUGE_VAL is positive infinity, and 18446744073709551616.0 is exactly 2^64, the first value the
  // upper bound refuses.
  for (double bad : {-1.0, std::nan(""), HUGE_VAL, 18446744073709551616.0}) {
    EXPECT_FALSE(connect_timeout_duration(bad)) << bad;
  }
}

TEST(ParseBind, SplitsAtTheLastColon) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::uint16_t>> result;
  };
  for (const Case& c : {Case{"127.0.0.1:8899", {{"127.0.0.1", 8899}}},
                        {"host:0", {{"host", 0}}},
                        {"::1:8899", {{"::1", 8899}}},
                        {"[::1]:8899", {{"[::1]", 8899}}},
                        {"127.0.0.1", std::nullopt},
                        {":8899", std::nullopt},
                        {"host:", std::nullopt},
                        {"host:65536", std::nullopt}}) {
    Expected<BindAddress> bind = parse_bind(c.text);
    ASSERT_EQ(bind.has_value(), c.result.has_value()) << c.text;
    if (bind) {
      EXPECT_EQ(bind->host, c.result->first) << c.text;
      EXPECT_EQ(bind->port, c.result->second) << c.text;
    } else {
      // The expected message wraps the text in plain quotes, which matches quoted() because none
      // of these texts holds a byte it would escape.
      EXPECT_EQ(bind.error(), "--bind must be host:port, got \"" + std::string(c.text) + "\"");
    }
  }
}

}  // namespace
}  // namespace orvanti::egress
