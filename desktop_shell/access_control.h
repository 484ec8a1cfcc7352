// URLs and their origins, label and URL patterns, the access-control data of the built-in context
// (permission catalogue and command grant table) and the access check that admits or refuses each
// command a page invokes. Pure; any thread (the data is read-only after start).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "common/json/json.h"

namespace orvanti::desktop {

// The scheme under which the program's own content is served to its windows. A page under it is
// the application's own (local) content; every other page is remote.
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

// A "scheme://authority/path?query#fragment" URL in its canonical parts, read the way browsers
// read them: scheme and host in lower case, an IPv4 host in dotted decimal whatever its written
// form ("http://2130706433/" is 127.0.0.1), a backslash as a slash in special schemes, the
// scheme's default port dropped.
struct ParsedUrl {
  UrlOrigin origin;
  std::string username;
  std::string password;
  std::string port;      // as written without leading zeros; empty for none or the default
  std::string path;      // starts with "/"
  std::string query;     // without "?"
  std::string fragment;  // without "#"
};
std::optional<ParsedUrl> parse_url(std::string_view url);

// A pattern on window and web-view labels: "*" stands for any run of characters and "?" for one;
// "\" takes the next character literally. Case-sensitive, over the whole label.
class GlobPattern {
 public:
  static Expected<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  std::string literal_;        // the pattern with escapes resolved
  std::vector<bool> special_;  // per character of literal_: a wildcard, not a literal
};

// A URL pattern in the constructor-string form of the URL Pattern standard
// ("http://127.0.0.1:*"), limited to literal components and the "*" wildcard (any run of
// characters within its component); other pattern syntax does not compile. Missing components
// follow the standard (username and password: any; port after a host: the default one), and a
// missing or empty query and fragment, and a missing, empty or "/" path, accept anything.
class UrlPattern {
 public:
  static Expected<UrlPattern> compile(std::string_view constructor);
  bool matches(std::string_view url) const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  std::string protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

// --- Permission catalogue -----------------------------------------------------------------------

struct PermissionEntry {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<json::Value>> allowed_scopes;
  std::optional<std::vector<json::Value>> denied_scopes;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;  // never 0 when present
};

struct PermissionSetEntry {
  std::string identifier;
  std::string description;
  // In their fixed order: an identifier of the same manifest, or "{manifest key}:{identifier}".
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSetEntry> default_set;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionSetEntry> permission_sets;
  std::optional<json::Value> global_scope_schema;
};

// Keys compare byte by byte, a prefix first (std::string's order).
using PermissionCatalogue = std::map<std::string, PermissionManifest, std::less<>>;

// --- Command grants -------------------------------------------------------------------------------

// The application's own content.
struct LocalOrigin {};
// A page whose URL the pattern accepts. Copies of a grant share the compiled pattern.
struct RemoteOrigin {
  std::shared_ptr<const UrlPattern> pattern;
};
using GrantOrigin = std::variant<LocalOrigin, RemoteOrigin>;

struct CommandGrant {
  GrantOrigin origin;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

// Command key as a page invokes it ("python_runner_cancel", "plugin:window|title") to its grants.
using CommandGrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessControl {
  PermissionCatalogue catalogue;
  CommandGrantTable grants;
  // Refuses a command for the pages its grants match, before any grant is consulted.
  CommandGrantTable denied;
  std::map<std::uint64_t, std::vector<json::Value>> command_scopes;
  std::map<std::string, std::vector<json::Value>> global_scopes;
  // When false, the application's own commands skip the check for local content.
  bool app_permissions_enforced = true;
};

// Framework commands are invoked as "plugin:{group}|{command}"; every other key names an own command.
inline constexpr std::string_view kFrameworkKeyPrefix = "plugin:";
bool is_framework_key(std::string_view key);

// True when a page at `page_url`, in the web view `webview_label` of the window `window_label`,
// may invoke `key`: no denial matches and at least one of the key's grants matches, by origin
// (local content, or a remote URL its pattern accepts) and by a web-view or window label pattern.
bool admits(const AccessControl& access, std::string_view key, std::string_view window_label,
            std::string_view webview_label, std::string_view page_url);

// The refusal text for a command that no grant admits.
std::string not_allowed_text(std::string_view command);

}  // namespace orvanti::desktop
