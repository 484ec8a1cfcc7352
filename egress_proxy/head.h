// Request heads and status lines: the head reader as a push parser fed by its connection, the
// request-line parser and the fixed status-line form. Pure, any thread; one reader per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanti::egress {

// A head may hold at most this many bytes before its terminator is required; one more byte is read
// to tell a head that ends exactly at the limit from one that is too large.
inline constexpr std::size_t kMaxHeadBytes = 16384;

// Collects a request head up to and including CR LF CR LF. It takes no byte past the terminator, so
// whatever follows (tunnel data, a body) stays with the connection. Work is linear in the bytes fed.
class HeadReader {
 public:
  enum class State { kNeedMore, kComplete, kTooLarge };

  // The most bytes the connection may offer next: never more than the limit leaves room for.
  std::size_t wanted() const;

  // Takes bytes from the front of `data` until the head is complete or the limit is reached;
  // returns how many it took. The rest is not part of the head.
  std::size_t feed(std::string_view data);

  // The peer closed its side: whatever arrived so far is the head (possibly empty).
  void finish();

  State state() const { return state_; }
  bool done() const { return state_ != State::kNeedMore || finished_; }
  const std::string& head() const { return head_; }
  std::string take_head() { return std::move(head_); }

 private:
  std::string head_;
  int matched_ = 0;  // bytes of CR LF CR LF matched at the end of head_
  State state_ = State::kNeedMore;
  bool finished_ = false;
};

struct RequestLine {
  std::string method;                      // ASCII letters upper-cased; may be empty
  std::optional<std::string> connect_host;  // ASCII lower-cased; present with connect_port
  std::optional<std::uint16_t> connect_port;  // never 0
};

// Parses the head's first line: "method target HTTP/...", split at single spaces. Nothing for an
// unusable line, which includes any control character inside it (a bare CR, NUL, a tab): such bytes
// would otherwise travel into status lines and upstream heads.
std::optional<RequestLine> parse_request_line(std::string_view head);

// "HTTP/1.1 {code} {reason}\r\ncontent-length: 0\r\n\r\n".
std::string status_line(std::uint16_t code, std::string_view reason);

}  // namespace orvanti::egress
