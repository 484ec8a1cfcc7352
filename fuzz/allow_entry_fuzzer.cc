// Fuzzes the allow-list entry parser and matching. Properties:
// - the accept decision and the entry agree with a reference written from the entry rules
//   (Unicode-trimmed text; "host" or "host:port" split at the last colon; digits-only port in
//   1..65535; brackets dropped from a colon-free host; host characters a-z 0-9 - . : _);
// - an accepted entry written back in its normal form parses to the same entry, matches its
//   own host in any ASCII case on each of its ports and nothing else, and is kept once when
//   added twice;
// - a refusal quotes the text so that the message is one line of well-formed UTF-8.
#include <optional>
#include <string>
#include <vector>

#include "egress_proxy/allow.h"
#include "egress_proxy/text.h"
#include "fuzz/fuzz_support.h"

namespace {

using orvanti::egress::AllowEntry;
using orvanti::fuzz::fail;

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
}

enum class Verdict { kAccept, kExpected, kRange };

Verdict reference(std::string_view text, AllowEntry& out) {
  const std::string_view trimmed = orvanti::egress::trim_unicode(text);
  if (trimmed.empty()) return Verdict::kExpected;
  std::string_view host_part = trimmed;
  std::vector<std::uint16_t> ports{443, 80};
  const std::size_t colon = trimmed.rfind(':');
  if (colon != std::string_view::npos) {
    if (colon + 1 == trimmed.size() || trimmed.front() == '[') return Verdict::kExpected;
    const std::string_view port_text = trimmed.substr(colon + 1);
    for (char c : port_text) {
      if (c < '0' || c > '9') return Verdict::kExpected;
    }
    std::size_t first = port_text.find_first_not_of('0');
    const std::string_view significant = first == std::string_view::npos ? "" : port_text.substr(first);
    if (significant.empty() || significant.size() > 5 || std::stoul(std::string(significant)) > 65535) {
      return Verdict::kRange;
    }
    ports = {static_cast<std::uint16_t>(std::stoul(std::string(significant)))};
    host_part = trimmed.substr(0, colon);
  }
  std::string host;
  for (char c : host_part) host.push_back(orvanti::fuzz::lower_ascii(c));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return Verdict::kExpected;
  for (char c : host) {
    if (!host_char(c)) return Verdict::kExpected;
  }
  out = AllowEntry{host, ports};
  return Verdict::kAccept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = orvanti::egress::parse_allow_entry(text);
  AllowEntry expected;
  const Verdict verdict = reference(text, expected);

  if (!parsed) {
    const std::string& error = parsed.error();
    const std::string prefix = "invalid allow entry " + orvanti::egress::quoted(text) + ": ";
    const char* reason = verdict == Verdict::kRange ? "port out of range" : "expected host or host:port";
    if (verdict == Verdict::kAccept) fail("valid entry refused", text, error);
    if (error != prefix + reason) fail("refusal text differs", text, error);
    if (!orvanti::fuzz::well_formed_utf8(error)) fail("refusal text is not UTF-8", text, error);
    for (char c : error) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fail("refusal text holds a control character", text, error);
    }
    return 0;
  }
  const AllowEntry& entry = *parsed;
  if (verdict != Verdict::kAccept || !(entry == expected)) fail("entry differs from the reference", text, entry.host);

  const bool default_ports = entry.ports == std::vector<std::uint16_t>{443, 80};
  const std::string normal = default_ports ? entry.host : entry.host + ":" + std::to_string(entry.ports[0]);
  auto again = orvanti::egress::parse_allow_entry(normal);
  if (!again || !(*again == entry)) fail("normal form does not read back", text, normal);

  std::string shouted;
  for (char c : entry.host) shouted.push_back(orvanti::fuzz::upper_ascii(c));
  for (std::uint16_t port : {std::uint16_t{1}, std::uint16_t{80}, std::uint16_t{443}, entry.ports.front()}) {
    bool listed = false;
    for (std::uint16_t p : entry.ports) listed |= p == port;
    if (entry.matches(shouted, port) != listed || entry.matches(entry.host, port) != listed) {
      fail("match differs from the entry's ports", text, normal);
    }
  }
  if (entry.matches(entry.host + "x", entry.ports.front()) || entry.matches("x" + entry.host, entry.ports.front())) {
    fail("entry matches another host", text, normal);
  }

  auto list = orvanti::egress::AllowList::create({"static.example:1"});
  if (!list) fail("fixed list refused", text, list.error());
  if (!list->add(text) || !list->add(normal) || list->dynamic_size() != 1) fail("equal entries kept twice", text, normal);
  if (!list->allows(shouted, entry.ports.front())) fail("added entry not allowed", text, normal);
  return 0;
}
