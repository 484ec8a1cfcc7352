// Upstream head building and record lines. Pure.
#include "egress_proxy/forward.h"

#include <algorithm>
#include <vector>

#include "common/json/json.h"
#include "common/text/utf8.h"
#include "egress_proxy/text.h"

namespace orvanti::egress {
namespace {

// Control characters other than the horizontal tab would let a line end early or smuggle bytes
// into the upstream head; no client needs them.
bool has_control_character(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return true;
  }
  return false;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool is_all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

const std::set<std::string, std::less<>>& hop_by_hop_headers() {
  static const std::set<std::string, std::less<>> names{
      "connection", "keep-alive", "proxy-connection", "proxy-authorization", "te",
      "trailer",    "transfer-encoding", "upgrade",  "expect"};
  return names;
}

std::variant<UpstreamRequest, std::uint16_t> build_upstream_request(std::string_view head,
                                                                    const InjectRule& rule) {
  std::string text = utf8::to_valid(head);
  std::vector<std::string_view> lines = split_crlf(text);

  std::string_view request_line = lines.front();
  std::size_t first = request_line.find(' ');
  std::size_t second = first == std::string_view::npos ? first : request_line.find(' ', first + 1);
  if (second == std::string_view::npos ||
      request_line.find(' ', second + 1) != std::string_view::npos) {
    return std::uint16_t{400};
  }
  std::string_view method = request_line.substr(0, first);
  std::string_view target = request_line.substr(first + 1, second - first - 1);
  std::string_view version = request_line.substr(second + 1);
  if (version.substr(0, 5) != "HTTP/" || !is_http_token(method) ||
      has_control_character(request_line)) {
    return std::uint16_t{400};
  }

  constexpr std::string_view kScheme = "http://";
  if (target.substr(0, kScheme.size()) != kScheme) return std::uint16_t{403};
  std::string_view remainder = target.substr(kScheme.size());
  std::size_t slash = remainder.find('/');
  std::string_view authority = remainder.substr(0, slash);
  std::string path = slash == std::string_view::npos ? "/" : std::string(remainder.substr(slash));

  if (authority.empty()) return std::uint16_t{403};
  std::string_view host;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::uint16_t{403};
    host = authority.substr(1, close - 1);
  } else {
    std::size_t colon = authority.rfind(':');
    host = colon != std::string_view::npos && is_all_digits(authority.substr(colon + 1))
               ? authority.substr(0, colon)
               : authority;
  }
  if (host.empty() || !equals_ignoring_ascii_case(host, rule.host)) return std::uint16_t{403};

  UpstreamRequest request;
  request.method.assign(method);
  request.path = std::move(path);
  std::string secret_header = ascii_lower(rule.header);
  std::string kept;
  bool has_length = false;
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || has_control_character(line)) return std::uint16_t{400};
    std::string_view name = trim_unicode(line.substr(0, colon));
    std::string_view value = trim_unicode(line.substr(colon + 1));
    if (!is_http_token(name)) return std::uint16_t{400};
    std::string lower = ascii_lower(name);
    if (lower == "transfer-encoding" && ascii_lower(value).find("chunked") != std::string::npos) {
      request.chunked = true;
    }
    if (hop_by_hop_headers().contains(lower) || lower == secret_header) continue;
    if (lower == "content-length") {
      std::optional<std::uint64_t> length = parse_u64(value);
      if (!length) return std::uint16_t{400};
      // Lengths that disagree leave the body's end to whoever reads the request: the upstream
      // or a cache on the way might take another one than we do, and the rest would pass as a
      // second, smuggled request. Repeating the same value is harmless.
      if (has_length && *length != request.content_length) return std::uint16_t{400};
      has_length = true;
      request.content_length = *length;
      continue;
    }
    if (lower == "host") continue;
    kept.append(name).append(": ").append(value).append("\r\n");
  }

  request.head = request.method + " " + request.path + " HTTP/1.1\r\nHost: " + rule.host + "\r\n";
  request.head += kept;
  if (request.content_length > 0) {
    request.head += "Content-Length: " + std::to_string(request.content_length) + "\r\n";
  }
  request.head += rule.header + ": " + rule.secret + "\r\nConnection: close\r\n\r\n";
  return request;
}

namespace {

// The length of the front of `bytes` that ends on a character boundary: a sequence whose lead byte
// sits in the last three bytes and that needs more bytes than are left is held back, so that
// repairing the pieces one by one replaces exactly what repairing the whole would.
std::size_t whole_sequences_length(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xc0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t needed = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    return needed > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

}  // namespace

void write_record(const RequestRecord& record,
                  const std::function<void(std::string_view)>& sink, std::size_t piece_bytes) {
  piece_bytes = std::max<std::size_t>(piece_bytes, 4);
  sink("{\"body\":\"");
  std::string escaped;
  std::string_view rest = record.body;
  while (!rest.empty()) {
    std::string_view next = rest.substr(0, piece_bytes);
    // A cut inside a character moves before it; the end of the body itself holds nothing back.
    std::size_t take = next.size() == rest.size() ? next.size() : whole_sequences_length(next);
    escaped.clear();
    json::append_string_literal(escaped, utf8::to_valid(rest.substr(0, take)));
    sink(std::string_view(escaped).substr(1, escaped.size() - 2));  // without its quotes
    rest.remove_prefix(take);
  }
  std::string tail = "\",\"body_bytes\":" + std::to_string(record.body_bytes) + ",\"method\":";
  json::append_string_literal(tail, record.method);
  tail += ",\"path\":";
  json::append_string_literal(tail, record.path);
  tail += "}\n";
  sink(tail);
}

}  // namespace orvanti::egress
