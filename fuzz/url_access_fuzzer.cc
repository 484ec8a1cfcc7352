// Fuzzes the access check's readers: page URLs, URL patterns and label patterns. Properties:
// - a page URL that reads has an origin equal to url_origin's, and its canonical text reads back
//   to the same parts (reading is idempotent) unless a part holds a control byte, a blank or a
//   byte above 0x7F: the reader keeps those raw where browsers percent-encode them, so a trailing
//   one would be trimmed on the second reading (the engine hands over page URLs already encoded);
// - a URL pattern judges the URL as read, not as spelled: a URL and its canonical text get the
//   same verdict, and only a URL that reads can match;
// - the product's "http://127.0.0.1:*" admits exactly the http URLs whose host reads as 127.0.0.1;
// - on UTF-8 text, a label pattern matches exactly as a reference matcher of "*", "?" and "\"
//   escapes over characters does.
#include <string>
#include <vector>

#include "desktop_shell/access_control.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvanti::desktop;
using orvanti::fuzz::fail;

std::string canonical(const ParsedUrl& url) {
  std::string out = url.origin.scheme + "://";
  if (!url.username.empty() || !url.password.empty()) {
    out += url.username;
    if (!url.password.empty()) out += ":" + url.password;
    out += "@";
  }
  out += url.origin.host;
  if (!url.port.empty()) out += ":" + url.port;
  out += url.path;
  if (!url.query.empty()) out += "?" + url.query;
  if (!url.fragment.empty()) out += "#" + url.fragment;
  return out;
}

bool same(const ParsedUrl& a, const ParsedUrl& b) {
  return a.origin == b.origin && a.username == b.username && a.password == b.password && a.port == b.port &&
         a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

// Code points of well-formed UTF-8, as whole byte sequences.
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// "*" any run of characters, "?" one character, "\" the next character literally; the whole
// label. Over characters, so defined for well-formed UTF-8 (window labels come from our code).
bool glob_reference(std::string_view pattern, std::string_view label) {
  const auto chars = characters(pattern);
  const auto text = characters(label);
  std::vector<std::pair<std::string_view, bool>> items;  // character, wildcard
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == "\\" && i + 1 < chars.size()) items.emplace_back(chars[++i], false);
    else items.emplace_back(chars[i], chars[i] == "*" || chars[i] == "?");
  }
  // can[j]: the items so far match the label's first j characters.
  std::vector<bool> can(text.size() + 1, false);
  can[0] = true;
  for (const auto& [c, wild] : items) {
    std::vector<bool> next(text.size() + 1, false);
    for (std::size_t j = 0; j <= text.size(); ++j) {
      if (wild && c == "*") next[j] = can[j] || (j > 0 && next[j - 1]);
      else if (j > 0) next[j] = can[j - 1] && (wild || text[j - 1] == c);
    }
    can = std::move(next);
  }
  return can[text.size()];
}

void check_url(std::string_view url) {
  static const UrlPattern loopback = *UrlPattern::compile("http://127.0.0.1:*");
  const auto parsed = parse_url(url);
  const auto origin = url_origin(url);
  if (parsed.has_value() != origin.has_value() || (parsed && !(parsed->origin == *origin))) {
    fail("origin differs from the parsed URL's", url, origin ? origin->host : "none");
  }
  const bool admitted = parsed && parsed->origin.scheme == "http" && parsed->origin.host == "127.0.0.1";
  if (loopback.matches(url) != admitted) fail("loopback pattern verdict differs", url);
  if (!parsed) return;
  if (parsed->path.empty() || parsed->path[0] != '/') fail("path does not start with a slash", url, parsed->path);
  for (const std::string* part : {&parsed->username, &parsed->password, &parsed->path, &parsed->query, &parsed->fragment}) {
    for (char c : *part) {
      if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return;
    }
  }
  const std::string text = canonical(*parsed);
  const auto again = parse_url(text);
  if (!again || !same(*again, *parsed)) fail("canonical text reads differently", url, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_url(text);
  const std::size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view pattern = text.substr(0, newline);
  const std::string_view subject = text.substr(newline + 1);
  check_url(subject);

  if (auto compiled = UrlPattern::compile(pattern)) {
    const bool verdict = compiled->matches(subject);
    const auto parsed = parse_url(subject);
    if (verdict && !parsed) fail("pattern matches a URL that does not read", text);
    if (parsed && compiled->matches(canonical(*parsed)) != verdict) fail("verdict depends on the spelling", text);
  }
  const bool text_labels = orvanti::fuzz::well_formed_utf8(pattern) && orvanti::fuzz::well_formed_utf8(subject);
  if (auto glob = GlobPattern::compile(pattern); glob && text_labels) {
    if (glob->matches(subject) != glob_reference(pattern, subject)) fail("label match differs from the reference", text);
  }
  return 0;
}
