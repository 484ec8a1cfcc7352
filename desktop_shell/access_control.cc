// URL reading, label and URL patterns, and the access check for the web UI's commands. Pure.
#include "desktop_shell/access_control.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/text/ascii.h"

namespace orvanti::desktop {
namespace {

using text::ascii_lower;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool is_scheme_char(char c, bool first) {
  return is_alpha(c) || (!first && (is_digit(c) || c == '+' || c == '-' || c == '.'));
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::uint32_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// A port as written: digits only, at most 65535. Nothing for anything else.
std::optional<std::uint32_t> read_port(std::string_view text) {
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return port;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return base == 16 ? std::optional<std::uint64_t>(0) : std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = -1;
    if (base == 16 && is_hex(c)) digit = hex_value(c);
    if (base == 10 && is_digit(c)) digit = c - '0';
    if (base == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; stop growing
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number is an IPv4 address or no valid host at all.
bool ends_in_a_number(std::string_view host) {
  const auto parts = split_dots(host);
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_hex);
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  const auto parts = split_dots(host);
  if (parts.size() > 4) return std::nullopt;
  std::array<std::uint64_t, 4> numbers{};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto number = ipv4_number(parts[i]);
    if (!number) return std::nullopt;
    numbers[i] = *number;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers[parts.size() - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return std::nullopt;
  std::uint64_t address = last;
  for (size_t i = 0; i + 1 < parts.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The canonical host: lower case, an IPv4 address in dotted decimal. Nothing for an invalid host.
std::optional<std::string> canonical_host(std::string_view written, bool special) {
  if (!written.empty() && written.front() == '[') {
    if (written.back() != ']' || written.size() < 3) return std::nullopt;
    return ascii_lower(written);
  }
  const std::string host = ascii_lower(special ? percent_decode(written) : std::string(written));
  if (host.empty()) return std::nullopt;
  static constexpr std::string_view kForbidden = std::string_view(" #/:<>?@[\\]^|%\0", 15);
  for (unsigned char c : host) {
    if (c < 0x20 || c == 0x7F || kForbidden.find(static_cast<char>(c)) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (special && ends_in_a_number(host)) return parse_ipv4(host);
  return host;
}

// Where a host ends inside "host[:port]": at the first colon outside brackets.
size_t host_end(std::string_view hostport) {
  bool bracket = false;
  for (size_t i = 0; i < hostport.size(); ++i) {
    if (hostport[i] == '[') bracket = true;
    if (hostport[i] == ']') bracket = false;
    if (hostport[i] == ':' && !bracket) return i;
  }
  return std::string_view::npos;
}

// "*" in `pattern` (where `wild` says so) stands for any run of characters, "?" for one character;
// everything else matches itself.
bool wildcard_match(std::string_view pattern, const std::vector<bool>& wild, std::string_view text) {
  size_t p = 0;
  size_t t = 0;
  size_t star_p = std::string_view::npos;
  size_t star_t = 0;
  auto next_char = [&](size_t at) {
    // One UTF-8 sequence: the byte at `at` and its continuation bytes.
    size_t end = at + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return end;
  };
  while (t < text.size()) {
    if (p < pattern.size() && wild[p] && pattern[p] == '*') {
      star_p = p++;
      star_t = t;
    } else if (p < pattern.size() && wild[p] && pattern[p] == '?') {
      ++p;
      t = next_char(t);
    } else if (p < pattern.size() && !wild[p] && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      t = star_t = next_char(star_t);
    } else {
      return false;
    }
  }
  while (p < pattern.size() && wild[p] && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A URL pattern component: "*" is its only wildcard.
bool component_matches(const std::string& pattern, std::string_view value) {
  if (pattern == "*") return true;
  std::vector<bool> wild(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) wild[i] = pattern[i] == '*';
  return wildcard_match(pattern, wild, value);
}

Expected<std::string> pattern_component(std::string_view text, std::string_view name, bool colon_allowed) {
  for (char c : text) {
    if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '\\' || (c == ':' && !colon_allowed)) {
      return Unexpected{"unsupported pattern syntax '" + std::string(1, c) + "' in the " + std::string(name)};
    }
  }
  return std::string(text);
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line breaks anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  std::string_view url = cleaned;

  size_t i = 0;
  while (i < url.size() && is_scheme_char(url[i], i == 0)) ++i;
  if (i == 0 || i >= url.size() || url[i] != ':') return std::nullopt;
  const std::string scheme = ascii_lower(url.substr(0, i));
  const bool special = is_special_scheme(scheme);
  std::string_view rest = url.substr(i + 1);
  if (special && scheme != "file") {
    // Browsers read "http:\\host", "http:/host" and "http:host" as "http://host".
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
  }
  const size_t authority_end = rest.find_first_of(special ? "/?#\\" : "/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  ParsedUrl parsed;
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const size_t colon = userinfo.find(':');
    parsed.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) parsed.password = std::string(userinfo.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  const size_t colon = host_end(authority);
  auto host = canonical_host(authority.substr(0, colon), special);
  if (!host) return std::nullopt;
  parsed.origin.scheme = scheme;
  parsed.origin.host = *host;
  parsed.origin.port = default_port(scheme);
  if (colon != std::string_view::npos && colon + 1 < authority.size()) {
    auto port = read_port(authority.substr(colon + 1));
    if (!port) return std::nullopt;
    parsed.origin.port = *port;
    if (*port != default_port(scheme)) parsed.port = std::to_string(*port);
  }

  const size_t hash = after.find('#');
  if (hash != std::string_view::npos) {
    parsed.fragment = std::string(after.substr(hash + 1));
    after = after.substr(0, hash);
  }
  const size_t question = after.find('?');
  if (question != std::string_view::npos) {
    parsed.query = std::string(after.substr(question + 1));
    after = after.substr(0, question);
  }
  parsed.path = std::string(after);
  if (special) std::replace(parsed.path.begin(), parsed.path.end(), '\\', '/');
  if (parsed.path.empty()) parsed.path = "/";
  return parsed;
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  return parsed->origin;
}

// --- GlobPattern ----------------------------------------------------------------------------------

Expected<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  GlobPattern compiled;
  compiled.source_ = std::string(pattern);
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 == pattern.size()) return Unexpected{"a label pattern cannot end with an escape"};
      compiled.literal_.push_back(pattern[++i]);
      compiled.special_.push_back(false);
    } else if (c == '[' || c == ']') {
      return Unexpected{"character classes are not supported in a label pattern"};
    } else {
      compiled.literal_.push_back(c);
      compiled.special_.push_back(c == '*' || c == '?');
    }
  }
  return compiled;
}

bool GlobPattern::matches(std::string_view label) const { return wildcard_match(literal_, special_, label); }

// --- UrlPattern -----------------------------------------------------------------------------------

Expected<UrlPattern> UrlPattern::compile(std::string_view constructor) {
  UrlPattern compiled;
  compiled.source_ = std::string(constructor);
  const size_t colon = constructor.find(':');
  if (colon == std::string_view::npos || colon == 0) return Unexpected{"a URL pattern needs a scheme"};
  const std::string_view protocol = constructor.substr(0, colon);
  if (protocol != "*") {
    for (size_t i = 0; i < protocol.size(); ++i) {
      if (!is_scheme_char(protocol[i], i == 0)) return Unexpected{"invalid scheme in URL pattern"};
    }
  }
  compiled.protocol_ = ascii_lower(protocol);
  std::string_view rest = constructor.substr(colon + 1);
  if (!rest.starts_with("//")) return Unexpected{"a URL pattern needs a host after \"//\""};
  rest.remove_prefix(2);

  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  compiled.username_ = "*";
  compiled.password_ = "*";
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const size_t user_colon = userinfo.find(':');
    auto user = pattern_component(userinfo.substr(0, user_colon), "username", false);
    if (!user) return Unexpected{user.error()};
    compiled.username_ = *user;
    compiled.password_.clear();
    if (user_colon != std::string_view::npos) {
      auto password = pattern_component(userinfo.substr(user_colon + 1), "password", false);
      if (!password) return Unexpected{password.error()};
      compiled.password_ = *password;
    }
    authority.remove_prefix(at + 1);
  }
  const size_t port_colon = host_end(authority);
  const std::string_view host = authority.substr(0, port_colon);
  if (host.empty()) return Unexpected{"a URL pattern needs a host"};
  auto host_text = pattern_component(host, "host", host.front() == '[');
  if (!host_text) return Unexpected{host_text.error()};
  if (host_text->find('*') != std::string::npos) {
    compiled.hostname_ = ascii_lower(*host_text);
  } else {
    auto canonical = canonical_host(*host_text, is_special_scheme(compiled.protocol_));
    if (!canonical) return Unexpected{"invalid host in URL pattern: " + *host_text};
    compiled.hostname_ = *canonical;
  }
  // A written host without a port stands for the default port, not for any.
  compiled.port_.clear();
  if (port_colon != std::string_view::npos) {
    const std::string_view port = authority.substr(port_colon + 1);
    if (port == "*") {
      compiled.port_ = "*";
    } else if (!port.empty()) {
      auto number = read_port(port);
      if (!number) return Unexpected{"invalid port in URL pattern: " + std::string(port)};
      if (*number != default_port(compiled.protocol_)) compiled.port_ = std::to_string(*number);
    }
  }

  std::string_view hash;
  std::string_view search;
  const size_t hash_at = after.find('#');
  if (hash_at != std::string_view::npos) {
    hash = after.substr(hash_at + 1);
    after = after.substr(0, hash_at);
  }
  const size_t search_at = after.find('?');
  if (search_at != std::string_view::npos) {
    search = after.substr(search_at + 1);
    after = after.substr(0, search_at);
  }
  auto path = pattern_component(after, "path", false);
  auto query = pattern_component(search, "query", false);
  auto fragment = pattern_component(hash, "fragment", false);
  if (!path) return Unexpected{path.error()};
  if (!query) return Unexpected{query.error()};
  if (!fragment) return Unexpected{fragment.error()};
  compiled.pathname_ = path->empty() || *path == "/" ? "*" : *path;
  compiled.search_ = query->empty() ? "*" : *query;
  compiled.hash_ = fragment->empty() ? "*" : *fragment;
  return compiled;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parsed = parse_url(url);
  if (!parsed) return false;
  return component_matches(protocol_, parsed->origin.scheme) && component_matches(username_, parsed->username) &&
         component_matches(password_, parsed->password) && component_matches(hostname_, parsed->origin.host) &&
         component_matches(port_, parsed->port) && component_matches(pathname_, parsed->path) &&
         component_matches(search_, parsed->query) && component_matches(hash_, parsed->fragment);
}

// --- The access check -----------------------------------------------------------------------------

bool is_framework_key(std::string_view key) { return key.starts_with(kFrameworkKeyPrefix); }

namespace {

bool is_local_content(std::string_view page_url) {
  auto origin = url_origin(page_url);
  return origin && origin->scheme == kLocalScheme;
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const GlobPattern& p) { return p.matches(label); });
}

bool grant_matches(const CommandGrant& grant, bool local, std::string_view window_label,
                   std::string_view webview_label, std::string_view page_url) {
  const bool origin_matches =
      std::holds_alternative<LocalOrigin>(grant.origin)
          ? local
          : !local && std::get<RemoteOrigin>(grant.origin).pattern->matches(page_url);
  return origin_matches && (any_matches(grant.webviews, webview_label) || any_matches(grant.windows, window_label));
}

bool table_matches(const CommandGrantTable& table, std::string_view key, bool local, std::string_view window_label,
                   std::string_view webview_label, std::string_view page_url) {
  auto found = table.find(key);
  if (found == table.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](const CommandGrant& grant) {
    return grant_matches(grant, local, window_label, webview_label, page_url);
  });
}

}  // namespace

bool admits(const AccessControl& access, std::string_view key, std::string_view window_label,
            std::string_view webview_label, std::string_view page_url) {
  const bool local = is_local_content(page_url);
  if (table_matches(access.denied, key, local, window_label, webview_label, page_url)) return false;
  if (!is_framework_key(key) && local && !access.app_permissions_enforced) return true;
  return table_matches(access.grants, key, local, window_label, webview_label, page_url);
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace orvanti::desktop
