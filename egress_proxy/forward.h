// The secret-injecting forwarder's decisions apart from its sockets: the upstream head, the
// hop-by-hop names and the record line. Pure, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// What one record line tells of a forwarded request: no head, so the secret never gets near it.
struct RequestRecord {
  std::string method;
  std::string path;
  std::string body;  // the kept part, at most kMaxRecordedBodyBytes
  std::uint64_t body_bytes = 0;
};

// How many body bytes are repaired and escaped at a time; an escaped piece is at most six times
// as long (a control byte becomes \u00xx).
inline constexpr std::size_t kRecordPieceBytes = 65536;

// Hands one record line, LF included, to `sink` in order:
// {"body":…,"body_bytes":…,"method":…,"path":…}. The body is taken `piece_bytes` at a time (at
// least 4), so that memory beyond the kept body stays that small whatever the body holds; the
// pieces together are the body as UTF-8 with each ill-formed sequence replaced, JSON-escaped.
void write_record(const RequestRecord& record,
                  const std::function<void(std::string_view)>& sink,
                  std::size_t piece_bytes = kRecordPieceBytes);

}  // namespace orvanti::egress
