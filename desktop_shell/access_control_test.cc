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
      // IPv4 addresses in every form a browser accepts come out in dotted decimal.
      {"http://2130706433/", UrlOrigin{"http", "127.0.0.1", 80}},
      {"http://0x7f.1:8080/", UrlOrigin{"http", "127.0.0.1", 8080}},
      {"http://0177.0.0.1/", UrlOrigin{"http", "127.0.0.1", 80}},
      {"http://127.0.0.1./", UrlOrigin{"http", "127.0.0.1", 80}},
      {"http://127.0.0.%31/", UrlOrigin{"http", "127.0.0.1", 80}},
      {"http:127.0.0.1:0080/", UrlOrigin{"http", "127.0.0.1", 80}},
      {" \thttp://127.0.0.1/\n", UrlOrigin{"http", "127.0.0.1", 80}},
      {"http://256.0.0.1/", std::nullopt},
      {"http://1.2.3.08/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"about:blank", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"http://127.0.0.1:99999/", std::nullopt},
      {"http://127.0.0.1:8a/", std::nullopt},
      {"http://exa mple/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(url_origin(row.url), row.origin) << row.url;
  }
}

TEST(UrlPattern, LoopbackAnyPortPatternAcceptsOnlyHttpOn127001) {
  auto pattern = UrlPattern::compile("http://127.0.0.1:*");
  ASSERT_TRUE(pattern) << pattern.error();
  struct Row {
    const char* url;
    bool matches;
  };
  const Row rows[] = {
      {"http://127.0.0.1:5173/x", true},
      {"http://127.0.0.1/", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:1/deep/path?q=1#frag", true},
      {"HTTP://127.0.0.1:8080/", true},
      {"http://user:secret@127.0.0.1:9/", true},
      {"http://2130706433:5173/", true},
      {"https://127.0.0.1:5173/", false},
      {"ws://127.0.0.1:5173/", false},
      {"http://localhost:5173/", false},
      {"http://127.0.0.2:5173/", false},
      {"http://[::1]:5173/", false},
      {"http://127.0.0.1.evil.example/", false},
      {"http://127.0.0.1:80@evil.example/", false},
      {"http://127.0.0.1:65536/", false},
      {"app://localhost/index.html", false},
      {"about:blank", false},
  };
  for (const Row& row : rows) EXPECT_EQ(pattern->matches(row.url), row.matches) << row.url;
}

TEST(UrlPattern, CompletesMissingPartsAndRefusesSyntaxItDoesNotSupport) {
  struct Row {
    const char* pattern;
    const char* url;
    bool matches;
  };
  const Row rows[] = {
      // A host without a port stands for the default port; a missing path, query or fragment for any.
      {"https://example.com", "https://example.com/a/b?c#d", true},
      {"https://example.com", "https://example.com:443/", true},
      {"https://example.com", "https://example.com:8443/", false},
      {"https://example.com/", "https://example.com/deep", true},
      {"https://example.com:8443/app/*", "https://example.com:8443/app/x", true},
      {"https://example.com:8443/app/*", "https://example.com:8443/other", false},
      {"https://example.com:8443/app/*", "https://example.com/app/x", false},
      {"http://*.example:*", "http://a.b.example:1/", true},
      {"http://h/x?a=1", "http://h/x?a=1#z", true},
      {"http://h/x?a=1", "http://h/x?a=2", false},
      {"http://h/x#top", "http://h/x#other", false},
      {"http://me@h", "http://me@h/", true},
      {"http://me@h", "http://you@h/", false},
  };
  for (const Row& row : rows) {
    auto pattern = UrlPattern::compile(row.pattern);
    ASSERT_TRUE(pattern) << row.pattern << ": " << pattern.error();
    EXPECT_EQ(pattern->matches(row.url), row.matches) << row.pattern << " against " << row.url;
  }
  for (const char* bad : {"no-scheme", "http:h", "http://", "http://:80/", "http://host:port/", "http://h:99999/",
                          "http://h/:id", "http://h/(a|b)", "http://h/{x}", "http://h/a+"}) {
    EXPECT_FALSE(UrlPattern::compile(bad)) << bad;
  }
}

TEST(GlobPattern, MatchesWholeLabelsCaseSensitively) {
  struct Row {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Row rows[] = {
      {"main", "main", true},   {"main", "Main", false},  {"main", "main2", false}, {"main", "mai", false},
      {"main", "", false},      {"*", "", true},          {"*", "anything", true},  {"ma?n", "mabn", true},
      {"ma?n", "man", false},   {"?", "\xc3\xa9", true},  {"m*n", "main", true},    {"m*n", "mainx", false},
      {"\\*", "*", true},       {"\\*", "x", false},
  };
  for (const Row& row : rows) {
    auto pattern = GlobPattern::compile(row.pattern);
    ASSERT_TRUE(pattern) << row.pattern;
    EXPECT_EQ(pattern->matches(row.label), row.matches) << row.pattern << " against " << row.label;
  }
  EXPECT_FALSE(GlobPattern::compile("[ab]"));
  EXPECT_FALSE(GlobPattern::compile("main\\"));
}

CommandGrant grant(GrantOrigin origin, std::vector<std::string> windows, std::vector<std::string> webviews = {}) {
  CommandGrant made{std::move(origin), {}, {}, std::nullopt};
  for (const auto& w : windows) made.windows.push_back(*GlobPattern::compile(w));
  for (const auto& w : webviews) made.webviews.push_back(*GlobPattern::compile(w));
  return made;
}

RemoteOrigin loopback() { return RemoteOrigin{std::make_shared<const UrlPattern>(*UrlPattern::compile("http://127.0.0.1:*"))}; }

TEST(Admits, MatchesOriginAndLabelsAndLetsDenialsWin) {
  AccessControl access;
  access.grants["python_runner_snapshot"] = {grant(LocalOrigin{}, {"main"}), grant(loopback(), {"main"})};
  access.grants["plugin:window|title"] = {grant(loopback(), {"nomatch"}, {"view-*"})};
  access.grants["host_read_clipboard"] = {grant(LocalOrigin{}, {"main"}), grant(loopback(), {"main"})};
  access.denied["host_read_clipboard"] = {grant(loopback(), {"main"})};
  struct Row {
    const char* key;
    const char* window;
    const char* webview;
    const char* url;
    bool admitted;
  };
  const Row rows[] = {
      {"python_runner_snapshot", "main", "main", "app://localhost/index.html", true},
      {"python_runner_snapshot", "main", "main", "http://127.0.0.1:4000/", true},
      // A local grant never admits a remote page, and a remote grant never a local one.
      {"python_runner_snapshot", "main", "main", "http://localhost:4000/", false},
      {"python_runner_snapshot", "other", "main", "app://localhost/index.html", false},
      // A web-view label pattern admits on its own.
      {"plugin:window|title", "main", "view-1", "http://127.0.0.1:4000/", true},
      {"plugin:window|title", "main", "main", "http://127.0.0.1:4000/", false},
      {"plugin:window|title", "main", "view-1", "app://localhost/index.html", false},
      {"host_read_clipboard", "main", "main", "http://127.0.0.1:4000/", false},
      {"host_read_clipboard", "main", "main", "app://localhost/index.html", true},
      {"ui_get_zoom", "main", "main", "app://localhost/index.html", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(admits(access, row.key, row.window, row.webview, row.url), row.admitted)
        << row.key << " " << row.window << "/" << row.webview << " " << row.url;
  }
  // Without enforcement, own commands pass for local content; framework keys never skip the check.
  access.app_permissions_enforced = false;
  EXPECT_TRUE(admits(access, "ui_get_zoom", "main", "main", "app://localhost/index.html"));
  EXPECT_FALSE(admits(access, "ui_get_zoom", "main", "main", "http://127.0.0.1:4000/"));
  EXPECT_FALSE(admits(access, "plugin:window|close", "main", "main", "app://localhost/index.html"));
  EXPECT_EQ(not_allowed_text("ui_get_zoom"), "Command ui_get_zoom not allowed by ACL");
}

}  // namespace
}  // namespace orvanti::desktop
