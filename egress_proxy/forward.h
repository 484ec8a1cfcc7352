// The secret-injecting forwarder's decisions apart from its sockets: the upstream head, the
// hop-by-hop names and the record line. Pure, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "egress_proxy/args.h"

namespace orvanti::egress {

// What a recorded body keeps at most; body_bytes still counts every byte, and the whole body is
// still forwarded.
inline constexpr std::size_t kMaxRecordedBodyBytes = std::size_t{64} << 20;

struct UpstreamRequest {
  std::string method;  // as sent
  std::string path;    // always begins with "/"
  std::string head;    // the bytes sent upstream
  std::uint64_t content_length = 0;
  bool chunked = false;
};

// The nine lower-case header names that never go upstream.
const std::set<std::string, std::less<>>& hop_by_hop_headers();

// Rewrites a client's head for the rule's host, or gives the status to refuse it with (400, 403).
std::variant<UpstreamRequest, std::uint16_t> build_upstream_request(std::string_view head,
                                                                    const InjectRule& rule);

// One record line, LF included: {"body":…,"body_bytes":…,"method":…,"path":…}.
std::string record_line(const UpstreamRequest& request, std::string_view body,
                        std::uint64_t body_bytes);

}  // namespace orvanti::egress
