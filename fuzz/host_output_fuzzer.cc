// Fuzzes the host's output path: the line splitter and the readiness record. Properties:
// - lines do not depend on how the stream is cut into reads; none is longer than the limit (the
//   stream's unterminated last line may end in one carriage return past it); the
//   lines with their removed line ends give back the stream; a line that was cut ends on a
//   character boundary whenever the bytes after the cut are well-formed UTF-8;
// - a record is read only from valid JSON, and then equals the host and port of that value;
//   the written record reads back equal; every refusal names a line and column inside the text.
#include <string>
#include <vector>

#include "common/json/json.h"
#include "desktop_shell/host/host_output.h"
#include "desktop_shell/host/ready_record.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace orvanti::desktop::host;
using orvanti::fuzz::fail;
using orvanti::fuzz::refusal_names_a_place;
using Lines = std::vector<std::string>;

Lines split(std::string_view text, std::size_t max_line, std::size_t read_size) {
  LineSplitter splitter(max_line);
  Lines out;
  for (std::size_t at = 0; at < text.size(); at += read_size) {
    for (auto& line : splitter.feed(text.substr(at, read_size))) out.push_back(std::move(line));
  }
  if (auto last = splitter.finish()) out.push_back(*last);
  return out;
}

void check_lines(std::string_view stream, std::size_t max_line, std::size_t read_size) {
  const Lines whole = split(stream, max_line, stream.size() + 1);
  if (split(stream, max_line, read_size) != whole) fail("lines depend on the read size", stream);
  if (split(stream, max_line, 1) != whole) fail("lines differ when read byte by byte", stream);
  // Walk the stream along the lines: each line is followed by "\n", "\r\n", the end, or is a piece
  // cut from a longer line and followed directly by the next line's bytes.
  std::size_t at = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const std::string& line = whole[i];
    const bool last_with_cr = i + 1 == whole.size() && at + line.size() == stream.size() && line.ends_with('\r');
    if (line.size() > max_line + (last_with_cr ? 1 : 0)) fail("line longer than the limit", stream, line);
    if (stream.substr(at, line.size()) != line) fail("line is not the stream's next bytes", stream, line);
    at += line.size();
    if (stream.substr(at, 1) == "\n") {
      ++at;
    } else if (stream.substr(at, 2) == "\r\n") {
      at += 2;
    } else if (at < stream.size()) {
      if (line.size() < max_line - 3) fail("line ended early without a line feed", stream, line);
      const std::string_view rest = stream.substr(at, stream.find('\n', at) - at);
      const std::string_view joined = stream.substr(at - line.size(), line.size() + rest.size());
      if (orvanti::fuzz::well_formed_utf8(joined) && !orvanti::fuzz::well_formed_utf8(line)) {
        fail("a cut splits a character", stream, line);
      }
    }
  }
  if (at != stream.size()) fail("lines do not cover the stream", stream);
}

void check_record(std::string_view text) {
  using orvanti::json::Value;
  const auto record = parse_ready_record(text);
  const auto value = orvanti::json::parse(text);
  if (!record) {
    if (!refusal_names_a_place(record.error(), text)) fail("refusal names no place in the text", text, record.error());
    return;
  }
  if (!value) fail("record read from text that is not JSON", text, value.error());
  const Value* host = nullptr;
  const Value* port = nullptr;
  if (value->is_object()) {
    host = orvanti::json::find(*value, "host");
    port = orvanti::json::find(*value, "port");
  } else if (value->is_array() && value->size() == 2) {
    host = &(*value)[0];
    port = &(*value)[1];
  }
  if (host == nullptr || port == nullptr || !host->is_string() || !port->is_number_unsigned() ||
      host->get<std::string>() != record->host || port->get<std::uint64_t>() != record->port) {
    fail("record differs from the JSON value", text, record->host);
  }
  const std::string written = ready_record_json(*record);
  const auto again = parse_ready_record(written);
  if (!again || !(*again == *record)) fail("written record does not read back", text, written);
  const std::string ready_line = std::string(kReadyMarker) + " " + written;
  const auto line = readiness_payload(ready_line);
  if (!line || *line != written) fail("readiness line does not carry the record", text, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The first byte picks the line limit and the read size, so that small inputs reach the cuts.
  check_lines(text, 4 + (data[0] & 0x1F), 1 + (data[0] >> 5));
  check_record(text);
  if (auto payload = readiness_payload(text)) check_record(*payload);
  return 0;
}
