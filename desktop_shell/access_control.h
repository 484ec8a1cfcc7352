// Which command a page may invoke, decided from the calling window's label and the page's URL.
// Pure; any thread (the data is read-only after start).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvanti::desktop {

// The scheme under which the program's own content is served to its windows.
inline constexpr std::string_view kLocalScheme = "app";
inline constexpr std::string_view kLocalStartUrl = "app://localhost/index.html";

// The origin of a hierarchical URL: lower-case scheme and host, and the port (the scheme's default
// when none is written; 0 for schemes without one).
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::uint32_t port = 0;
  bool operator==(const UrlOrigin&) const = default;
};

// Nothing for a URL without "scheme://host" (about:, data:, a malformed text): such a URL has an
// opaque origin that equals no other.
std::optional<UrlOrigin> url_origin(std::string_view url);

// A URL with a path, for matching against a pattern.
struct ParsedUrl {
  UrlOrigin origin;
  std::string path;  // starts with "/"
};
std::optional<ParsedUrl> parse_url(std::string_view url);

// A remote-content pattern such as "http://127.0.0.1:*": exact scheme and host, a port or "*"
// (any port), and an optional path that may end in "*" (a prefix). Without a path any path matches.
class UrlPattern {
 public:
  static std::optional<UrlPattern> compile(std::string_view pattern);
  bool matches(std::string_view url) const;

 private:
  std::string scheme_;
  std::string host_;
  std::optional<std::uint32_t> port_;  // nothing: any port
  std::string path_;                   // empty: any path
  bool path_prefix_ = false;
};

// One grant: a command allowed to windows with these labels, for local content and/or for remote
// content matching one of the patterns.
struct CommandGrant {
  std::string command;
  std::vector<std::string> windows;
  bool local = false;
  std::vector<UrlPattern> remote;
};

struct AccessControl {
  // The application's own commands: each is refused unless a grant admits the caller.
  std::vector<std::string> own_commands;
  std::vector<CommandGrant> grants;

  bool is_own_command(std::string_view command) const;
  // True when `command` may be invoked from the window `window_label` showing `page_url`.
  // Commands outside `own_commands` are not this check's business and pass.
  bool allows(std::string_view command, std::string_view window_label, std::string_view page_url) const;
};

// The refusal text for a command that no grant admits.
std::string not_allowed_text(std::string_view command);

}  // namespace orvanti::desktop
