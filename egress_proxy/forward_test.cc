/*
 * Tests the pure side of forwarding: build_upstream_request, which turns a client's absolute-form
 * head into the upstream head for one inject rule or into a refusal code; write_record, which
 * turns a RequestRecord into one JSON line handed to a sink in pieces; and the hop-by-hop header
 * set. `rule` and `built` make a rule and unwrap an accepted request, and `record_line` gathers a
 * record's pieces into one string. Expected heads and lines are spelled out byte for byte, so any
 * change in header order, casing or escaping shows up here.
 */
#include "egress_proxy/forward.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "common/json/json.h"
#include "common/text/utf8.h"
#include "egress_proxy/text.h"

namespace orvanti::egress {
namespace {

using namespace std::string_literals;

// Every rule carries the same secret value "Bearer s3cret" and scheme "https"; only the host and
// the header name vary. The result of create is dereferenced unchecked, so these arguments must be
// ones it accepts.
InjectRule rule(std::string host = "api.example.com", std::string header = "Authorization") {
  return *InjectRule::create(std::move(host), "Bearer s3cret", std::move(header), "https",
                             std::nullopt);
}

// On a refusal it adds a failure naming the code and the head, and returns a default request so
// that the caller's expectations fail as well instead of reading a missing alternative.
UpstreamRequest built(std::string_view head, const InjectRule& with = rule()) {
  auto result = build_upstream_request(head, with);
  if (auto* code = std::get_if<std::uint16_t>(&result)) {
    ADD_FAILURE() << "refused with " << *code << ": " << head;
    return {};
  }
  return std::get<UpstreamRequest>(result);
}

TEST(BuildUpstreamRequest, ExactHead) {
  // One head covers most rewrites at once: HTTP/1.0 becomes HTTP/1.1, the method keeps its case,
  // the fragment stays in the path, and Host is replaced by the rule's host without the port.
  // Header names and values are trimmed, the client's own Authorization and every hop-by-hop
  // header are dropped, the byte 0xff becomes U+FFFD, and the secret and "Connection: close" come
  // last.
  UpstreamRequest request = built(
      "post http://API.Example.com:8080/v1/x?q=1#f HTTP/1.0\r\n"
      "Host: elsewhere\r\n"
      "  X-Trace \t:  a b  \r\n"
      "authorization: Bearer client-own\r\n"
      "Connection: keep-alive\r\nProxy-Authorization: Basic x\r\nKeep-Alive: 5\r\nTE: trailers\r\n"
      "Upgrade: h2c\r\nExpect: 100-continue\r\nProxy-Connection: x\r\nTrailer: y\r\n"
      "Transfer-Encoding: gzip\r\n"
      "Content-Length: 7\r\nContent-Length: +7\r\n"
      "X-Trace: second\r\n"
      "X-Bytes: \xff!\r\n"
      "\r\n");
  EXPECT_EQ(request.method, "post");
  EXPECT_EQ(request.path, "/v1/x?q=1#f");
  // "7" and "+7" count as the same length, so the duplicate is merged into one header instead of
  // being refused.
  EXPECT_EQ(request.content_length, 7u);
  // Transfer-Encoding without chunked in its list does not mark the body as chunked.
  EXPECT_FALSE(request.chunked);
  EXPECT_EQ(request.head,
            "post /v1/x?q=1#f HTTP/1.1\r\n"
            "Host: api.example.com\r\n"
            "X-Trace: a b\r\n"
            "X-Trace: second\r\n"
            "X-Bytes: \xef\xbf\xbd!\r\n"
            "Content-Length: 7\r\n"
            "Authorization: Bearer s3cret\r\n"
            "Connection: close\r\n\r\n");
}

TEST(BuildUpstreamRequest, PathsAuthoritiesAndHeaderName) {
  EXPECT_EQ(built("GET http://api.example.com HTTP/1.1\r\n\r\n").path, "/");
  EXPECT_EQ(built("GET http://api.example.com:1/ HTTP/1.1\r\n\r\n").path, "/");
  // A bracketed IPv6 authority is matched against the rule's host without its brackets.
  EXPECT_EQ(built("GET http://[::1]:80/a HTTP/1.1\r\n\r\n", rule("::1")).path, "/a");
  // Text after the closing bracket that is not a port is passed over rather than refused.
  EXPECT_EQ(built("GET http://[::1]junk/a HTTP/1.1\r\n\r\n", rule("::1")).path, "/a");
  // No Content-Length (or 0) sends none; a custom secret header replaces the client's of that name.
  EXPECT_EQ(built("GET http://api.example.com/ HTTP/1.1\r\nx-api-key: mine\r\n"
                  "Content-Length: 0\r\n\r\n",
                  rule("api.example.com", "X-Api-Key"))
                .head,
            "GET / HTTP/1.1\r\nHost: api.example.com\r\nX-Api-Key: Bearer s3cret\r\n"
            "Connection: close\r\n\r\n");
  // A head cut short by the client's close still carries its lines.
  EXPECT_EQ(built("GET http://api.example.com/ HTTP/1.1\r\nA: b").head,
            "GET / HTTP/1.1\r\nHost: api.example.com\r\nA: b\r\n"
            "Authorization: Bearer s3cret\r\nConnection: close\r\n\r\n");
}

TEST(BuildUpstreamRequest, ChunkedIsMarked) {
  // chunked is found anywhere in the list and in any case, here after gzip and spelled "Chunked".
  EXPECT_TRUE(built("POST http://api.example.com/ HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n")
                  .chunked);
}

TEST(BuildUpstreamRequest, Refusals) {
  struct Case {
    const char* name;
    std::string head;
    std::uint16_t code;
  };
  // Malformed heads get 400; heads that are well formed but aim at anything other than plain http
  // to the rule's exact host get 403. The last two cases fix the precedence: a malformed line
  // outranks chunked, and chunked does not hide a wrong host.
  const Case cases[] = {
      {"two parts", "GET http://api.example.com/\r\n\r\n", 400},
      {"bad version", "GET http://api.example.com/ HTTX/1.1\r\n\r\n", 400},
      {"empty method", " http://api.example.com/ HTTP/1.1\r\n\r\n", 400},
      {"method not a token", "G(T http://api.example.com/ HTTP/1.1\r\n\r\n", 400},
      {"https target", "GET https://api.example.com/ HTTP/1.1\r\n\r\n", 403},
      {"origin form", "GET /x HTTP/1.1\r\n\r\n", 403},
      {"scheme in upper case", "GET HTTP://api.example.com/ HTTP/1.1\r\n\r\n", 403},
      {"other host", "GET http://other.example.com/ HTTP/1.1\r\n\r\n", 403},
      {"suffix host", "GET http://api.example.com.evil/ HTTP/1.1\r\n\r\n", 403},
      {"empty authority", "GET http:///x HTTP/1.1\r\n\r\n", 403},
      {"colon without digits", "GET http://api.example.com:/ HTTP/1.1\r\n\r\n", 403},
      {"user information", "GET http://u@api.example.com/ HTTP/1.1\r\n\r\n", 403},
      {"bracket not closed", "GET http://[api.example.com/ HTTP/1.1\r\n\r\n", 403},
      {"header without colon", "GET http://api.example.com/ HTTP/1.1\r\nnocolon\r\n\r\n", 400},
      {"content-length letter", "GET http://api.example.com/ HTTP/1.1\r\nContent-Length: 1a\r\n\r\n",
       400},
      {"content-length empty", "GET http://api.example.com/ HTTP/1.1\r\nContent-Length:\r\n\r\n",
       400},
      {"content-length too large",
       "GET http://api.example.com/ HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 400},
      // Two lengths that disagree would let the upstream end the body elsewhere than we do.
      {"content-lengths that disagree",
       "POST http://api.example.com/ HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\n",
       400},
      {"content-length 0 then another",
       "POST http://api.example.com/ HTTP/1.1\r\nContent-Length: 0\r\nX: y\r\ncontent-length: 1\r\n\r\n",
       400},
      // Bytes that would end the upstream line early, splitting the secret off the request.
      {"bare LF in a value",
       "GET http://api.example.com/ HTTP/1.1\r\nX: a\nAuthorization: evil\r\n\r\n", 400},
      {"bare CR in a value", "GET http://api.example.com/ HTTP/1.1\r\nX: a\rb\r\n\r\n", 400},
      {"NUL in a value", "GET http://api.example.com/ HTTP/1.1\r\nX: a\0b\r\n\r\n"s,
       400},
      {"bare LF in the target", "GET http://api.example.com/a\nb HTTP/1.1\r\n\r\n", 400},
      {"name not a token", "GET http://api.example.com/ HTTP/1.1\r\nX Y: z\r\n\r\n", 400},
      {"empty name", "GET http://api.example.com/ HTTP/1.1\r\n: z\r\n\r\n", 400},
      // Malformed before chunked: the malformation decides.
      {"chunked but malformed",
       "GET http://api.example.com/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nbad\r\n\r\n", 400},
      {"chunked but other host",
       "GET http://x/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 403},
  };
  for (const Case& c : cases) {
    auto result = build_upstream_request(c.head, rule());
    // ASSERT ends the test at the first accepted head, because the std::get on the next line would
    // throw for it.
    ASSERT_TRUE(std::holds_alternative<std::uint16_t>(result)) << c.name;
    EXPECT_EQ(std::get<std::uint16_t>(result), c.code) << c.name;
  }
  // A tab inside a value is ordinary.
  EXPECT_NE(built("GET http://api.example.com/ HTTP/1.1\r\nX: a\tb\r\n\r\n").head.find(
                "\r\nX: a\tb\r\n"),
            std::string::npos);
}

// Tests pass a small `piece_bytes` so that cuts fall inside short bodies.
std::string record_line(const RequestRecord& record, std::size_t piece_bytes = kRecordPieceBytes) {
  std::string line;
  write_record(record, [&line](std::string_view piece) { line.append(piece); }, piece_bytes);
  return line;
}

TEST(WriteRecord, ExactForm) {
  // Keys come in sorted order (body, body_bytes, method, path), and the line ends with a newline.
  EXPECT_EQ(record_line({"POST", "/x", "{\"a\":1}", 7}),
            "{\"body\":\"{\\\"a\\\":1}\",\"body_bytes\":7,\"method\":\"POST\",\"path\":\"/x\"}\n");
  EXPECT_EQ(record_line({"get", "/\xc3\xa9", std::string("\x01\n\xff\\", 4), 4}),
            "{\"body\":\"\\u0001\\n\xef\xbf\xbd\\\\\",\"body_bytes\":4,\"method\":\"get\","
            "\"path\":\"/\xc3\xa9\"}\n");
  // A kept prefix shorter than the body: body_bytes still counts every byte.
  EXPECT_EQ(record_line({"get", "/", "", 0}).substr(0, 25), "{\"body\":\"\",\"body_bytes\":0");
  EXPECT_NE(record_line({"get", "/", "abc", 100000000}).find("\"body_bytes\":100000000,"),
            std::string::npos);
}

// The body is repaired and escaped piece by piece; wherever the cuts fall (inside a character,
// inside an ill-formed sequence, right after a lead byte), the line must be the one that
// repairing and escaping the whole body at once gives, and no piece may outgrow its bound.
TEST(WriteRecord, PiecesMatchTheWholeBodyAndStayBounded) {
  // ASCII that must be escaped, complete multi-byte characters, stray lead and continuation bytes,
  // and truncated or ill-formed sequences, so that random joins put cut points at every kind of
  // boundary.
  const std::string interesting[] = {
      "a", "\"", "\\", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac",
      "\xf0\x9f\x98\x80", "\x80", "\xbf", "\xc0", "\xc2", "\xe0", "\xe0\xa0", "\xed\xa0\x80",
      "\xf0\x90", "\xf4\x90\x80\x80", "\xf5", "\xff"};
  std::uint32_t seed = 12345;
  // A fixed-seed linear congruential generator: every run sees the same 3000 bodies, so a failure
  // can be replayed.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int round = 0; round < 3000; ++round) {
    std::string body;
    // Zero to eleven fragments, so empty bodies are tested too.
    for (std::uint32_t parts = next() % 12; parts > 0; --parts) {
      body += interesting[next() % std::size(interesting)];
    }
    // The reference line repairs and escapes the whole body in one go.
    std::string expected = "{\"body\":";
    json::append_string_literal(expected, utf8::to_valid(body));
    expected += ",\"body_bytes\":" + std::to_string(body.size()) + ",\"method\":\"PUT\",\"path\":\"/\"}\n";
    // Small piece sizes that are not multiples of any character length move the cuts across every
    // position in a sequence.
    for (std::size_t piece_bytes : {4, 5, 6, 7, 11}) {
      std::string line;
      std::size_t largest = 0;
      write_record({"PUT", "/", body, body.size()},
                   [&](std::string_view piece) {
                     line.append(piece);
                     largest = std::max(largest, piece.size());
                   },
                   piece_bytes);
      ASSERT_EQ(line, expected) << "body " << testing::PrintToString(body) << " in pieces of "
                                << piece_bytes;
      EXPECT_LE(largest, std::max<std::size_t>(6 * piece_bytes, 64));
    }
  }
}

// A large body of control bytes, the worst case for escaping, never sits whole in escaped form.
TEST(WriteRecord, ControlBytesLeaveInBoundedPieces) {
  // One MiB of 0x01, each byte of which escapes to six bytes.
  std::string body(1 << 20, '\x01');
  std::size_t total = 0;
  std::size_t largest = 0;
  write_record({"POST", "/", body, body.size()}, [&](std::string_view piece) {
    total += piece.size();
    largest = std::max(largest, piece.size());
  });
  // The empty-body line carries the same body_bytes number, so its digits match and only the
  // escaped body makes up the difference.
  EXPECT_EQ(total, 6 * body.size() + record_line({"POST", "/", "", body.size()}).size());
  // With the default piece size no 64-byte floor is needed.
  EXPECT_LE(largest, 6 * kRecordPieceBytes);
}

TEST(HopByHop, NineNames) {
  // Exactly these nine lower-case names; std::less<> allows lookup by string_view.
  EXPECT_EQ(hop_by_hop_headers(),
            (std::set<std::string, std::less<>>{"connection", "keep-alive", "proxy-connection",
                                                "proxy-authorization", "te", "trailer",
                                                "transfer-encoding", "upgrade", "expect"}));
}

}  // namespace
}  // namespace orvanti::egress
