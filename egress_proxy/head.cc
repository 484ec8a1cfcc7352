// Head reader, request-line parser and status lines. Pure.
#include "egress_proxy/head.h"

#include "common/text/ascii.h"
#include "common/text/utf8.h"
#include "egress_proxy/args.h"

namespace orvanti::egress {

std::size_t HeadReader::wanted() const {
  // Up to one byte past kMaxHeadBytes is asked for, so that a single extra byte is enough to tell
  // that a head is too large.
  if (done()) return 0;
  return kMaxHeadBytes + 1 - head_.size();
}

std::size_t HeadReader::feed(std::string_view data) {
  std::size_t taken = 0;
  // Bytes are taken one at a time so that whatever follows the blank line stays untaken and is
  // left for the body.
  while (state_ == State::kNeedMore && !finished_ && taken < data.size()) {
    if (head_.size() > kMaxHeadBytes) break;
    char c = data[taken++];
    head_.push_back(c);
    if (c == '\r') {
      // matched_ counts progress through CR LF CR LF: 1 after CR, 2 after CR LF, 3 after CR LF CR,
      // 4 at the end. A CR anywhere else starts over at 1, and LF LF without CRs never completes.
      matched_ = matched_ == 2 ? 3 : 1;
    } else if (c == '\n') {
      matched_ = matched_ == 1 ? 2 : matched_ == 3 ? 4 : 0;
    } else {
      matched_ = 0;
    }
    if (matched_ == 4) state_ = State::kComplete;
  }
  // A head is too large only if it is still unfinished once it holds more than kMaxHeadBytes
  // bytes.
  if (state_ == State::kNeedMore && head_.size() > kMaxHeadBytes) state_ = State::kTooLarge;
  return taken;
}

void HeadReader::finish() { finished_ = true; }

std::optional<RequestLine> parse_request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!utf8::is_valid(line)) return std::nullopt;
  for (char c : line) {
    // Control bytes are refused here so that the splitting below sees only printable text.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // There must be exactly two spaces, so the method, target and version are each non-empty only if
  // the spaces are not adjacent.
  if (line.find(' ', second + 1) != std::string_view::npos) return std::nullopt;
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (version.substr(0, 5) != "HTTP/") return std::nullopt;

  RequestLine result;
  result.method.assign(method);
  for (char& c : result.method) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // rfind splits "[::1]:443" at its last colon. A suffix that is not a non-zero port leaves the
  // connect fields unset without refusing the line.
  std::size_t colon = target.rfind(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::optional<std::uint16_t> port = parse_u16(target.substr(colon + 1));
    if (port && *port != 0) {
      result.connect_host = text::ascii_lower(target.substr(0, colon));
      result.connect_port = *port;
    }
  }
  return result;
}

std::string status_line(std::uint16_t code, std::string_view reason) {
  std::string line = "HTTP/1.1 " + std::to_string(code) + " ";
  line.append(reason);
  line += "\r\ncontent-length: 0\r\n\r\n";
  return line;
}

}  // namespace orvanti::egress
