// Fuzzes the proxy's head reader and request-line parser. Properties:
// - the head reader gives the same head, state and byte count whether the bytes arrive at once
//   or in pieces of any size, never takes a byte past CR LF CR LF, and never holds more than
//   the limit plus one byte;
// - parse_request_line agrees with a reference written from the request-line rules: one line,
//   well-formed UTF-8 without control characters, exactly three parts split at single spaces,
//   a version starting "HTTP/", the method upper-cased, and a connect host and non-zero port
//   only for a target "host:port" with a non-empty host.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>
#include <vector>

#include "egress_proxy/head.h"
#include "fuzz/fuzz_support.h"

namespace {

using orvanti::egress::HeadReader;
using orvanti::egress::kMaxHeadBytes;
using orvanti::egress::RequestLine;
using orvanti::fuzz::fail;

std::optional<RequestLine> reference_request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!orvanti::fuzz::well_formed_utf8(line)) return std::nullopt;
  for (char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == ' ') {
      parts.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() != 3 || !parts[2].starts_with("HTTP/")) return std::nullopt;
  RequestLine out;
  for (char c : parts[0]) out.method.push_back(orvanti::fuzz::upper_ascii(c));
  const std::string_view target = parts[1];
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return out;
  std::string_view port_text = target.substr(colon + 1);
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  if (port_text.empty()) return out;
  unsigned long value = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return out;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return out;
  }
  if (value == 0) return out;
  std::string host;
  for (char c : target.substr(0, colon)) host.push_back(orvanti::fuzz::lower_ascii(c));
  out.connect_host = host;
  out.connect_port = static_cast<std::uint16_t>(value);
  return out;
}

bool same(const std::optional<RequestLine>& a, const std::optional<RequestLine>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->method == b->method && a->connect_host == b->connect_host && a->connect_port == b->connect_port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::size_t piece = provider.ConsumeIntegralInRange<std::size_t>(1, 600);
  const bool near_limit = provider.ConsumeBool();
  std::string bytes = provider.ConsumeRemainingBytesAsString();
  if (near_limit) {
    // Brings the limit within reach of short inputs: the tail decides how the head ends.
    bytes = "CONNECT a:1 HTTP/1.1\r\nx: " + std::string(kMaxHeadBytes - 40, 'a') + bytes;
  }

  HeadReader whole;
  const std::size_t taken_whole = whole.feed(bytes);

  HeadReader pieces;
  std::size_t taken_pieces = 0;
  while (!pieces.done() && taken_pieces < bytes.size()) {
    const std::size_t offer = std::min({piece, pieces.wanted(), bytes.size() - taken_pieces});
    if (offer == 0) fail("reader wants nothing before it is done", bytes);
    const std::size_t taken = pieces.feed(std::string_view(bytes).substr(taken_pieces, offer));
    if (taken > offer) fail("reader took more than offered", bytes);
    taken_pieces += taken;
    if (taken < offer && !pieces.done()) fail("reader stopped short without being done", bytes);
  }
  if (taken_whole != taken_pieces || whole.head() != pieces.head() || whole.state() != pieces.state()) {
    fail("pieces and whole input disagree", bytes);
  }

  const std::string& head = whole.head();
  if (head != std::string_view(bytes).substr(0, taken_whole)) fail("head is not the bytes taken", bytes);
  if (head.size() > kMaxHeadBytes + 1) fail("head over the limit", bytes);
  const std::size_t terminator = head.find("\r\n\r\n");
  switch (whole.state()) {
    case HeadReader::State::kComplete:
      if (terminator == std::string::npos || terminator + 4 != head.size()) fail("complete head ends wrongly", bytes);
      break;
    case HeadReader::State::kTooLarge:
      if (terminator != std::string::npos || head.size() != kMaxHeadBytes + 1) fail("too-large head wrongly", bytes);
      break;
    case HeadReader::State::kNeedMore:
      if (terminator != std::string::npos || taken_whole != bytes.size() || head.size() > kMaxHeadBytes) {
        fail("reader wants more wrongly", bytes);
      }
      whole.finish();
      if (!whole.done() || whole.wanted() != 0) fail("finished reader still wants bytes", bytes);
      break;
  }

  if (!same(orvanti::egress::parse_request_line(head), reference_request_line(head))) {
    fail("request line differs from the reference", bytes);
  }
  return 0;
}
