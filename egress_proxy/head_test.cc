/*
 * Checks the head reader, the request-line parser and the status-line form against fixed inputs.
 * The reader tests drive it through feed_in_steps, which behaves like a connection: it offers at
 * most what wanted() allows and stops once the reader is done or takes less than it was offered.
 * The count it returns is therefore exactly the number of bytes the head consumed. The parser test
 * is a table pairing each line with its expected method, host and port, or with being unusable.
 */
#include "egress_proxy/head.h"

#include <gtest/gtest.h>

namespace orvanti::egress {
namespace {

// Feeds `input` in pieces of `step` bytes, as a connection would offer them, and returns the
// number of bytes the reader took.
std::size_t feed_in_steps(HeadReader& reader, std::string_view input, std::size_t step) {
  std::size_t taken = 0;
  while (!reader.done() && taken < input.size()) {
    // Each offer is capped three ways. With step 4096 and the CONNECT input below, the whole input
    // is offered in one call and the reader takes only the head.
    std::size_t offer = std::min({step, reader.wanted(), input.size() - taken});
    std::size_t got = reader.feed(input.substr(taken, offer));
    taken += got;
    // A short take means the reader stopped at the terminator or the limit. The bytes left over
    // belong to the connection, so they are not offered again.
    if (got < offer) break;
  }
  return taken;
}

TEST(HeadReader, TakesNothingPastTheTerminator) {
  const std::string head = "CONNECT h:443 HTTP/1.1\r\nX: y\r\n\r\n";
  const std::string input = head + "\x16\x03\x01 early TLS bytes";
  // Steps 1, 3 and 7 split the terminator across feeds. Step 4096 delivers the early TLS bytes in
  // the same call as the head, and they must be left untaken.
  for (std::size_t step : {1u, 3u, 7u, 4096u}) {
    HeadReader reader;
    EXPECT_EQ(feed_in_steps(reader, input, step), head.size()) << step;
    EXPECT_EQ(reader.state(), HeadReader::State::kComplete) << step;
    EXPECT_EQ(reader.head(), head) << step;
    EXPECT_EQ(reader.wanted(), 0u);
  }
}

TEST(HeadReader, TerminatorMatchingAcrossLookalikes) {
  struct Case {
    const char* input;
    bool complete;
  };
  // The first and fourth cases need matching to restart on a CR after a partial match. The second
  // has CR LF CR CR LF, which never forms the four bytes. Bare LF pairs never count.
  for (const Case& c : {Case{"\r\r\n\r\n", true}, {"a\r\n\r\r\n", false}, {"a\n\n", false},
                        {"a\r\n\n\r\n\r\n", true}, {"a\r\nb\r\n", false}}) {
    HeadReader reader;
    reader.feed(c.input);
    EXPECT_EQ(reader.state() == HeadReader::State::kComplete, c.complete) << c.input;
  }
}

TEST(HeadReader, LimitIsOneByteBeyondMaxHeadBytes) {
  // Terminator ending exactly at byte 16,385: accepted whole.
  std::string fits = "GET / HTTP/1.1\r\nX: " ;
  // The prefix is 19 bytes, so the filler is 16385 - 19 - 4 = 16362 'a's, followed by the 4
  // terminator bytes.
  fits += std::string(kMaxHeadBytes + 1 - fits.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(fits.size(), kMaxHeadBytes + 1);
  HeadReader accepted;
  EXPECT_EQ(feed_in_steps(accepted, fits, 1000), fits.size());
  EXPECT_EQ(accepted.state(), HeadReader::State::kComplete);

  // Still open at byte 16,385: too large, and the 16,386th byte is never taken.
  std::string endless(kMaxHeadBytes + 100, 'a');
  HeadReader refused;
  // 16385 bytes are taken, one past kMaxHeadBytes, which is exactly enough to know the head cannot
  // have ended within the limit.
  EXPECT_EQ(feed_in_steps(refused, endless, 1000), kMaxHeadBytes + 1);
  EXPECT_EQ(refused.state(), HeadReader::State::kTooLarge);
  // Once refused, the reader takes nothing more.
  EXPECT_EQ(refused.feed("more"), 0u);
}

TEST(HeadReader, EndOfStreamHandsOverWhatArrived) {
  HeadReader empty;
  empty.finish();
  EXPECT_TRUE(empty.done());
  // Finishing makes the reader done while its state stays kNeedMore, so callers must test done()
  // to see end of stream.
  EXPECT_EQ(empty.state(), HeadReader::State::kNeedMore);
  EXPECT_EQ(empty.head(), "");

  HeadReader half;
  half.feed("CONNECT h:443 HTTP/1.1\r\n");
  half.finish();
  EXPECT_EQ(half.take_head(), "CONNECT h:443 HTTP/1.1\r\n");
}

TEST(ParseRequestLine, Table) {
  struct Case {
    std::string head;
    bool usable;
    std::string method;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
  };
  // The port is split off at the last ':', so "::1" gives host ":" and port 1, and a '+' sign is
  // accepted. A zero, empty or out-of-range port, an empty host, or no colon at all still leaves
  // the line usable, only without host and port.
  const Case cases[] = {
      {"CONNECT Example.COM:443 HTTP/1.1\r\n\r\n", true, "CONNECT", "example.com", 443},
      {"connect h:443 HTTP/1.0\r\n", true, "CONNECT", "h", 443},
      {"CONNECT [::1]:443 HTTP/1.1", true, "CONNECT", "[::1]", 443},
      {"CONNECT ::1 HTTP/1.1", true, "CONNECT", ":", 1},
      {"CONNECT h:+8080 HTTP/1.1", true, "CONNECT", "h", 8080},
      {"CONNECT h:0 HTTP/1.1", true, "CONNECT", std::nullopt, std::nullopt},
      {"CONNECT :443 HTTP/1.1", true, "CONNECT", std::nullopt, std::nullopt},
      {"CONNECT h: HTTP/1.1", true, "CONNECT", std::nullopt, std::nullopt},
      {"CONNECT h:99999 HTTP/1.1", true, "CONNECT", std::nullopt, std::nullopt},
      {"CONNECT h HTTP/1.1", true, "CONNECT", std::nullopt, std::nullopt},
      {"GET http://h:8080/x HTTP/1.1", true, "GET", std::nullopt, std::nullopt},
      {"GET http://h:8080 HTTP/1.1", true, "GET", "http://h", 8080},  // split at the last ':'
      {"get / HTTP/", true, "GET", std::nullopt, std::nullopt},
      {"GET / HTTP/1.1\nHost: x\n\n", true, "GET", std::nullopt, std::nullopt},
      {" / HTTP/1.1", true, "", std::nullopt, std::nullopt},
      {"", false, "", std::nullopt, std::nullopt},
      {"CONNECT  h:443 HTTP/1.1", false, "", std::nullopt, std::nullopt},
      {"CONNECT h:443 HTTP/1.1 ", false, "", std::nullopt, std::nullopt},
      {"CONNECT h:443", false, "", std::nullopt, std::nullopt},
      {"CONNECT h:443 FTP/1.1", false, "", std::nullopt, std::nullopt},
      {"CONNECT\th:443 HTTP/1.1", false, "", std::nullopt, std::nullopt},
      {"CONNECT h\xff:443 HTTP/1.1", false, "", std::nullopt, std::nullopt},
      // Control characters in the line never reach a status line or a log.
      {"CONNECT a\rb:443 HTTP/1.1\r\n", false, "", std::nullopt, std::nullopt},
      {std::string("CONNECT a\0b:443 HTTP/1.1", 24), false, "", std::nullopt, std::nullopt},
      {"CONNECT a\x1b[0mb:443 HTTP/1.1", false, "", std::nullopt, std::nullopt},
      {"CONNECT a\x7f:443 HTTP/1.1", false, "", std::nullopt, std::nullopt},
      // A control byte on a later line does not concern the request line.
      {"CONNECT h:443 HTTP/1.1\r\nX: \xff\x01\r\n", true, "CONNECT", "h", 443},
  };
  for (const Case& c : cases) {
    std::optional<RequestLine> line = parse_request_line(c.head);
    // A mismatch in usability ends the test. Unusable lines skip the field checks.
    ASSERT_EQ(line.has_value(), c.usable) << c.head;
    if (!line) continue;
    EXPECT_EQ(line->method, c.method) << c.head;
    EXPECT_EQ(line->connect_host, c.host) << c.head;
    EXPECT_EQ(line->connect_port, c.port) << c.head;
  }
}

TEST(StatusLine, FixedForm) {
  // The reason text, ';' and ':' included, appears unchanged in the line.
  EXPECT_EQ(status_line(403, "Forbidden; egress denied for h:80"),
            "HTTP/1.1 403 Forbidden; egress denied for h:80\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(status_line(200, "Connection Established"),
            "HTTP/1.1 200 Connection Established\r\ncontent-length: 0\r\n\r\n");
}

}  // namespace
}  // namespace orvanti::egress
