// Allow-list entries and matching. Pure.
#include "egress_proxy/allow.h"

#include <functional>
#include <optional>

#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "egress_proxy/text.h"

namespace orvanti::egress {
namespace {

// Runs on text that is already lower-cased, so upper-case letters never reach this test; ':' lets
// colon-separated literal forms through and '_' lets names like host_name through.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
         c == '_';
}

}  // namespace

bool AllowEntry::matches(std::string_view candidate, std::uint16_t port) const {
  // Equal length first lets the loop index both strings safely; hosts built by parse_allow_entry
  // are already lower-case, so only the candidate is folded here.
  if (candidate.size() != host.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (to_ascii_lower(candidate[i]) != host[i]) return false;
  }
  // A port counts only when it is listed: an entry whose text named no port lists 443 and 80, so
  // example.com allows 80 but not 8443.
  for (std::uint16_t allowed : ports) {
    if (allowed == port) return true;
  }
  return false;
}

std::size_t AllowEntryHash::operator()(const AllowEntry& entry) const {
  std::size_t hash = std::hash<std::string>{}(entry.host);
  // Folds the ports in order, as operator== compares the vectors in order, so equal entries always
  // hash alike.
  for (std::uint16_t port : entry.ports) hash = hash * 31 + port;
  return hash;
}

Expected<AllowEntry> parse_allow_entry(std::string_view text) {
  auto expected_error = [&] {
    return Unexpected{"invalid allow entry " + quoted(text) + ": expected host or host:port"};
  };
  std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return expected_error();
  std::string_view host_part = trimmed;
  std::vector<std::uint16_t> ports{443, 80};
  // The last colon splits off the port, so "a:b:443" gives host "a:b" and port 443, and "::1"
  // gives host ":" and port 1.
  std::size_t colon = trimmed.rfind(':');
  if (colon != std::string_view::npos) {
    // A trailing colon is refused, as is any colon in text that starts with a bracket, so
    // "[::1]:443" fails here while "[example.com]" passes on to bracket stripping.
    if (colon + 1 == trimmed.size() || trimmed.front() == '[') return expected_error();
    std::string_view port_text = trimmed.substr(colon + 1);
    std::uint32_t value = 0;
    bool overflow = false;
    for (char c : port_text) {
      if (c < '0' || c > '9') return expected_error();
      // Once past 65535 the value stops growing, so a twenty-digit port cannot wrap the 32-bit
      // total, yet every remaining character is still checked as a digit.
      if (!overflow) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        overflow = value > 65535;
      }
    }
    if (overflow || value == 0) {
      return Unexpected{"invalid allow entry " + quoted(text) + ": port out of range"};
    }
    ports = {static_cast<std::uint16_t>(value)};
    host_part = trimmed.substr(0, colon);
  }
  std::string host = ascii_lower(host_part);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return expected_error();
  for (char c : host) {
    if (!is_host_char(c)) return expected_error();
  }
  return AllowEntry{std::move(host), std::move(ports)};
}

Expected<AllowList> AllowList::create(const std::vector<std::string>& texts) {
  if (texts.empty()) {
    return Unexpected{
        "allow-list is empty: an egress proxy with no entries is either a mistake or should not be "
        "run at all"};
  }
  AllowList list;
  for (const std::string& text : texts) {
    Expected<AllowEntry> entry = parse_allow_entry(text);
    if (!entry) return Unexpected{entry.error()};
    list.static_.push_back(std::move(*entry));
  }
  return list;
}

bool AllowList::allows(std::string_view host, std::uint16_t port) const {
  std::string lowered = ascii_lower(host);
  for (const AllowEntry& entry : static_) {
    if (entry.matches(lowered, port)) return true;
  }
  for (const AllowEntry& entry : dynamic_) {
    if (entry.matches(lowered, port)) return true;
  }
  return false;
}

Expected<AllowEntry> AllowList::add(std::string_view text) {
  Expected<AllowEntry> entry = parse_allow_entry(text);
  if (!entry) return entry;
  // An entry equal to one already in dynamic_ is not inserted again; the static entries are not
  // consulted, so a copy of one of them is still added.
  dynamic_.insert(*entry);
  return entry;
}

}  // namespace orvanti::egress
