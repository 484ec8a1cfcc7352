#include "desktop_shell/access_control.h"

#include <gtest/gtest.h>

namespace orvanti::desktop {
namespace {

TEST(UrlOrigin, ReadsSchemeHostAndPortTheWayBrowsersDo) {
  struct Row {
    const char* url;
    std::optional<UrlOrigin> origin;
  };
  const Row rows[] = {
      {"http://127.0.0.1:5173/", UrlOrigin{"http", "127.0.0.1", 5173}},
      {"HTTP://LocalHost/a?b#c", UrlOrigin{"http", "localhost", 80}},
      {"https://example.com:443", UrlOrigin{"https", "example.com", 443}},
      {"http://127.0.0.1:80@evil.example:8080/x", UrlOrigin{"http", "evil.example", 8080}},
      {"http://evil.example\\@127.0.0.1/", UrlOrigin{"http", "evil.example", 80}},
      {"http://[::1]:9000/", UrlOrigin{"http", "[::1]", 9000}},
      {"app://localhost/index.html", UrlOrigin{"app", "localhost", 0}},
      {"about:blank", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"http://127.0.0.1:99999/", std::nullopt},
      {"http://127.0.0.1:8a/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(url_origin(row.url), row.origin) << row.url;
  }
}

TEST(UrlPattern, AnyPortPatternMatchesOnlyThatSchemeAndHost) {
  auto pattern = UrlPattern::compile("http://127.0.0.1:*");
  ASSERT_TRUE(pattern);
  struct Row {
    const char* url;
    bool matches;
  };
  const Row rows[] = {
      {"http://127.0.0.1:5173/", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1:1/deep/path?q=1", true},
      {"https://127.0.0.1:5173/", false},
      {"http://localhost:5173/", false},
      {"http://127.0.0.2:5173/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1:80@evil.example/", false},
      {"app://localhost/index.html", false},
      {"about:blank", false},
  };
  for (const Row& row : rows) EXPECT_EQ(pattern->matches(row.url), row.matches) << row.url;
}

TEST(UrlPattern, PortAndPathPrefixPatterns) {
  auto exact = UrlPattern::compile("https://example.com:8443/app/*");
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->matches("https://example.com:8443/app/x"));
  EXPECT_FALSE(exact->matches("https://example.com:8443/other"));
  EXPECT_FALSE(exact->matches("https://example.com/app/x"));
  EXPECT_FALSE(UrlPattern::compile("no-scheme"));
  EXPECT_FALSE(UrlPattern::compile("http://host:port/"));
}

AccessControl stand_in_grant() {
  AccessControl access;
  access.own_commands = {"ui_get_zoom", "python_runner_snapshot"};
  access.grants.push_back(
      CommandGrant{"python_runner_snapshot", {"main"}, true, {*UrlPattern::compile("http://127.0.0.1:*")}});
  return access;
}

TEST(AccessControl, GrantsByCommandWindowAndContent) {
  const AccessControl access = stand_in_grant();
  struct Row {
    const char* command;
    const char* window;
    const char* url;
    bool allowed;
  };
  const Row rows[] = {
      {"python_runner_snapshot", "main", "http://127.0.0.1:5173/", true},
      {"python_runner_snapshot", "main", "app://localhost/index.html", true},
      {"python_runner_snapshot", "other", "http://127.0.0.1:5173/", false},
      {"python_runner_snapshot", "main", "http://localhost:5173/", false},
      {"python_runner_snapshot", "main", "about:blank", false},
      {"python_runner_snapshot", "main", "", false},
      {"ui_get_zoom", "main", "http://127.0.0.1:5173/", false},
      {"ui_get_zoom", "main", "app://localhost/index.html", false},
      // Not an own command: the access check leaves it to whoever handles it.
      {"plugin:app|version", "other", "about:blank", true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(access.allows(row.command, row.window, row.url), row.allowed)
        << row.command << " " << row.window << " " << row.url;
  }
  EXPECT_EQ(not_allowed_text("ui_get_zoom"), "Command ui_get_zoom not allowed by ACL");
}

}  // namespace
}  // namespace orvanti::desktop
