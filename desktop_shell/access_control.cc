// URL origins, remote-content patterns and the access check for the web UI's commands. Pure.
#include "desktop_shell/access_control.h"

#include <algorithm>
#include <charconv>

namespace orvanti::desktop {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

bool is_scheme_char(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

std::uint32_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

std::optional<std::uint32_t> read_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return port;
}

// Splits "host[:port]" (the host possibly a bracketed IPv6 literal) from an authority without
// user information. `port_text` is left empty when no port is written.
bool split_host_port(std::string_view hostport, std::string_view& host, std::string_view& port_text) {
  port_text = {};
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(0, close + 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
    return true;
  }
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    host = hostport;
  } else {
    host = hostport.substr(0, colon);
    port_text = hostport.substr(colon + 1);
  }
  return true;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view url) {
  size_t i = 0;
  while (i < url.size() && is_scheme_char(url[i], i == 0)) ++i;
  if (i == 0 || i >= url.size() || url[i] != ':') return std::nullopt;
  const std::string scheme = lower(url.substr(0, i));
  std::string_view rest = url.substr(i + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  // A backslash ends the authority as a slash does, the way browsers read special URLs.
  const size_t authority_end = rest.find_first_of("/?#\\");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port_text;
  if (!split_host_port(authority, host, port_text) || host.empty()) return std::nullopt;
  ParsedUrl parsed;
  parsed.origin.scheme = scheme;
  parsed.origin.host = lower(host);
  if (port_text.empty()) {
    parsed.origin.port = default_port(scheme);
  } else {
    auto port = read_port(port_text);
    if (!port) return std::nullopt;
    parsed.origin.port = *port;
  }
  const size_t path_end = after.find_first_of("?#");
  std::string path(after.substr(0, path_end));
  std::replace(path.begin(), path.end(), '\\', '/');
  parsed.path = path.empty() ? "/" : path;
  return parsed;
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  return parsed->origin;
}

std::optional<UrlPattern> UrlPattern::compile(std::string_view pattern) {
  const size_t sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlPattern compiled;
  compiled.scheme_ = lower(pattern.substr(0, sep));
  std::string_view rest = pattern.substr(sep + 3);
  const size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    if (path.ends_with("*")) {
      compiled.path_prefix_ = true;
      path.remove_suffix(1);
    }
    compiled.path_ = std::string(path);
  }
  std::string_view host;
  std::string_view port_text;
  if (!split_host_port(hostport, host, port_text) || host.empty()) return std::nullopt;
  compiled.host_ = lower(host);
  if (port_text == "*") {
    compiled.port_ = std::nullopt;
  } else if (port_text.empty()) {
    compiled.port_ = default_port(compiled.scheme_);
  } else {
    compiled.port_ = read_port(port_text);
    if (!compiled.port_) return std::nullopt;
  }
  return compiled;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  if (parsed->origin.scheme != scheme_ || parsed->origin.host != host_) return false;
  if (port_ && parsed->origin.port != *port_) return false;
  if (path_.empty()) return true;
  return path_prefix_ ? parsed->path.starts_with(path_) : parsed->path == path_;
}

bool AccessControl::is_own_command(std::string_view command) const {
  return std::find(own_commands.begin(), own_commands.end(), command) != own_commands.end();
}

bool AccessControl::allows(std::string_view command, std::string_view window_label,
                           std::string_view page_url) const {
  if (!is_own_command(command)) return true;
  auto parsed = parse_url(page_url);
  const bool local = parsed && parsed->origin.scheme == kLocalScheme;
  for (const CommandGrant& grant : grants) {
    if (grant.command != command) continue;
    if (std::find(grant.windows.begin(), grant.windows.end(), window_label) == grant.windows.end()) continue;
    if (local && grant.local) return true;
    if (!local && std::any_of(grant.remote.begin(), grant.remote.end(),
                              [&](const UrlPattern& p) { return p.matches(page_url); })) {
      return true;
    }
  }
  return false;
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace orvanti::desktop
